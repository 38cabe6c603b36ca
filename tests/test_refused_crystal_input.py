"""Crystal input that describes no crystal is refused, with the previous crystal kept; a
structure-factor table without a crystal is refused."""
import subprocess
import sys

import numpy as np
import pytest

import kyros

dif, csf = kyros.dif, kyros.csf

RUTILE_CELL = (4.594, 4.594, 2.959, 90, 90, 90)
RUTILE = [("Ti", 0, 0, 0), ("O", 0.3048, 0.3048, 0)]
NAN, INF = float("nan"), float("inf")


def load(cell=RUTILE_CELL, site=None, ndw=1, nocc=0):
    """Rutile with the values of site 2 replaced by `site` (a dict of column -> value)."""
    ncol = 5 if ndw == 1 else 10
    att = np.zeros((2, ncol), np.float32, order="F")
    for i, (_, x, y, z) in enumerate(RUTILE):
        att[i, :3] = (x, y, z)
        if ndw == 1:
            att[i, 3] = 0.5
        else:
            att[i, 3:6] = 0.006
        att[i, ncol - 1] = 1.0
    for col, v in (site or {}).items():
        att[1, col] = v
    labels = np.array([list(s[0].ljust(10)) for s in RUTILE], dtype="S1")
    return dif.loadcrystal(np.array(cell, np.float32), att, labels, np.array([136, 1], np.int32),
                           ndw=ndw, nocc=nocc)


def printall(capfd):
    capfd.readouterr()
    dif.crystal_printall()
    return capfd.readouterr().out


B_RANGE = "has a temperature factor outside -2.00000000 to 10000.0000"

# name, arguments of load, message ("" for a load that is accepted)
CASES = [
    ("NaN coordinate", dict(site={0: NAN}), "loadcrystal: site 2 has a value that is not finite"),
    ("infinite coordinate", dict(site={2: -INF}), "loadcrystal: site 2 has a value that is not finite"),
    ("infinite cell length", dict(cell=(INF, 4.594, 2.959, 90, 90, 90)),
     "loadcrystal: cell constants not finite"),
    ("NaN cell angle", dict(cell=(4.594, 4.594, 2.959, 90, NAN, 90)),
     "loadcrystal: cell constants not finite"),
    ("NaN B", dict(site={3: NAN}), "loadcrystal: site 2 has a value that is not finite"),
    ("infinite U23", dict(site={8: INF}, ndw=0), "loadcrystal: site 2 has a value that is not finite"),
    ("NaN occupancy", dict(site={4: NAN}), "loadcrystal: site 2 has a value that is not finite"),
    ("negative occupancy", dict(site={4: -0.5}), "loadcrystal: site 2 has a negative occupancy"),
    ("B = -1e30", dict(site={3: -1e30}), "loadcrystal: site 2 " + B_RANGE),
    ("B = 2e4", dict(site={3: 2e4}), "loadcrystal: site 2 " + B_RANGE),
    ("B = -3", dict(site={3: -3.0}), "loadcrystal: site 2 " + B_RANGE),
    ("U11 = 200", dict(site={3: 200.0}, ndw=0), "loadcrystal: site 2 " + B_RANGE),
    ("U = -0.05 on the diagonal", dict(site={3: -0.05, 4: -0.05, 5: -0.05}, ndw=0),
     "loadcrystal: site 2 " + B_RANGE),
    # accepted: an occupancy that is not read, a slightly negative refined B, a negative U12 of a
    # positive definite U
    ("ignored NaN occupancy", dict(site={4: NAN}, nocc=1), ""),
    ("ignored negative occupancy", dict(site={4: -0.5}, nocc=1), ""),
    ("B = -1.5", dict(site={3: -1.5}), ""),
    ("negative U12", dict(site={6: -0.004}, ndw=0), ""),
]


@pytest.mark.parametrize("kw, message", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_refused_crystal_input_keeps_the_crystal(capfd, kw, message):
    assert load() == 0
    before = printall(capfd)
    ret = load(**kw)
    out = [" ".join(ln.split()) for ln in capfd.readouterr().out.splitlines()]
    if message:
        assert ret == 1 and out == [message]
        assert printall(capfd) == before
    else:
        assert ret == 0 and out == []
        nb, ret = csf.generate_sf(200.0, 3.0, 3, 1)   # up to s = 3 1/A: every value finite
        assert ret == 0
        assert all(np.isfinite(csf.get_sf(i)[6:]).all() for i in range(1, nb + 1))


def test_table_without_crystal_is_refused(capfd):
    assert load() == 0
    nb, ret = csf.generate_sf(200.0, 0.5, 3, 0)
    table = [csf.get_sf(i) for i in range(1, nb + 1)]
    dif.diff_printall(0)
    scales = [ln for ln in capfd.readouterr().out.splitlines() if ln.startswith((" dkv", " ratio"))]
    dif.crystaldelete()
    assert csf.generate_sf(100.0, 0.8, 2, 0)[1] == 1
    assert capfd.readouterr().out == " Error: no crystal loaded\n"
    # the previous table and the structure-factor scale are as they were
    assert [csf.get_sf(i) for i in range(1, nb + 1)] == table
    dif.diff_printall(0)
    assert [ln for ln in capfd.readouterr().out.splitlines() if ln.startswith((" dkv", " ratio"))] == scales


def test_table_before_any_crystal_is_refused():
    code = "import kyros; print(kyros.csf.generate_sf(200.0, 1.0, 1, 0))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.splitlines() == [" Error: no crystal loaded", "(0, 1)"]
