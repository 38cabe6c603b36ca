"""Stereograms of the zone axes: projection geometry against the crystal metric."""
import math
from functools import reduce

import numpy as np
import pytest

kyros = pytest.importorskip("kyros")
from test_mxtal import CRYSTALS, load, metric_of  # noqa: E402

dif, stereo = kyros.dif, kyros.stereo


def run(name, zone, tilt=(0.0, 0.0), zonctl=5.0):
    load(name)
    dif.initcontrols()
    dif.setzone(*zone)
    dif.setsamplecontrols(*tilt)
    dif.setzctl(zonctl)
    assert dif.diffract() == 1


def zone_list(zonctl):
    """Index triplets of the zone list in their order: w outer, then u, then v."""
    m = int(zonctl)
    out = []
    for w in range(m + 1):
        for u in range(-m, m + 1):
            for v in range(-m, m + 1):
                n = math.sqrt(u * u + v * v + w * w)
                if 1e-7 < n <= zonctl + 1e-6:
                    out.append((u, v, w))
    return out


def primitive(t):
    g = reduce(math.gcd, (abs(x) for x in t))
    return tuple(x // g for x in t)


def unproject(x, y):
    r2 = x * x + y * y
    return np.array([2 * x, 2 * y, 1 - r2]) / (1 + r2)


@pytest.mark.parametrize("name,zone,tilt", [("silicon", (0, 0, 1), (0, 0)), ("corundum", (0, 0, 1), (3, 2)),
                                            ("monoclinic", (1, 1, 0), (-4, 1.5))])
def test_stereogram_geometry(name, zone, tilt):
    """One column per distinct direction of the zone list, in order of first occurrence; points
    in the upper hemisphere whose angles are the crystal's angles between the directions."""
    run(name, zone, tilt)
    zones = zone_list(5.0)
    n = stereo.get_stereolimit()
    assert n == len(zones)
    at0 = dif.at.copy()
    g = metric_of(CRYSTALS[name][0])
    so = np.full((6, n), 7.0, order="F")
    so, nz, ret = stereo.do_stereogram(so)
    assert ret == 1
    seen, kept = set(), []
    for t in zones:
        if primitive(t) not in seen:
            seen.add(primitive(t))
            kept.append(t)
    assert nz == len(kept)
    idx = so[3:6, :nz].T
    for (u, v, w), got in zip(kept, idx):
        assert tuple(got) in ((u, v, w), (-u, -v, -w))
    assert (so[:, nz:] == 7.0).all()
    pts = np.array([unproject(x, y) for x, y in so[:2, :nz].T])
    assert (pts[:, 2] > -2e-4).all()
    dirs = idx / np.sqrt(np.einsum("ij,jk,ik->i", idx, g, idx))[:, None]
    np.testing.assert_allclose(pts @ pts.T, dirs @ g @ dirs.T, atol=2e-5)
    m = np.abs(idx).max(axis=1)
    np.testing.assert_allclose(so[2, :nz], np.maximum(0.004, 0.02 / m), rtol=1e-6)
    # The orientation is replaced; the next stereogram starts from it and differs.
    np.testing.assert_allclose(dif.at, np.linalg.inv(at0 @ kyros.metric.gmx), rtol=1e-12, atol=1e-15)
    again, _, ret = stereo.do_stereogram(np.zeros((6, n), order="F"))
    assert ret == 1 and not np.allclose(again[:2, :nz], so[:2, :nz])


def test_beam_direction_at_the_centre():
    run("silicon", (0, 0, 1))
    so, nz, _ = stereo.do_stereogram(np.zeros((6, stereo.get_stereolimit()), order="F"))
    col = [q for q in range(nz) if tuple(so[3:6, q]) == (0, 0, 1)]
    assert len(col) == 1 and np.abs(so[:2, col[0]]).max() < 1e-6
    # [-500] and [100] (first of their directions in the list) both stay, on the rim.
    rim = [q for q in range(nz) if so[3, q] != 0 and so[4, q] == 0 and so[5, q] == 0]
    assert sorted(so[3, rim]) == [-5, 1] and np.allclose(np.hypot(*so[:2, rim]), 1, atol=1e-6)


@pytest.mark.parametrize("rows,extra,ok", [(5, 0, False), (7, 0, False), (6, -1, False), (6, 0, True),
                                           (6, 3, True)])
def test_shape_of_the_result(rows, extra, ok):
    run("corundum", (0, 0, 1))
    n = stereo.get_stereolimit()
    at0 = dif.at.copy()
    so = np.full((rows, n + extra), 3.0, order="F")
    out, nz, ret = stereo.do_stereogram(so)
    assert out is so
    assert ret == (1 if ok else -1)
    if not ok:
        assert nz == 0 and (so == 3.0).all() and (dif.at == at0).all()


def test_row_major_result_is_a_copy():
    run("silicon", (0, 1, 1))
    n = stereo.get_stereolimit()
    so = np.zeros((6, n))  # row-major: converted
    out, nz, ret = stereo.do_stereogram(so)
    assert ret == 1 and nz > 0 and out is not so
    assert not so.any() and out[2, :nz].min() >= 0.004


def test_empty_zone_list_and_singular_orientation(capfd):
    run("silicon", (0, 0, 1))
    dif.diff_internaldelete(0)
    assert stereo.get_stereolimit() == 0
    capfd.readouterr()
    _, nz, ret = stereo.do_stereogram(np.zeros((6, 0), order="F"))
    assert (nz, ret) == (0, 1)
    assert capfd.readouterr().out.strip() == "The number of values to be sorted is not positive."
    dif.at = np.zeros((3, 3))
    _, nz, ret = stereo.do_stereogram(np.zeros((6, 0), order="F"))
    assert (nz, ret) == (0, -1)
    assert capfd.readouterr().out.strip() == "INVERTING A MATRIX FAILED, QUITTING..."
