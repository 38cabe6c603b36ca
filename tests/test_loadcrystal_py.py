"""kyros.dif.loadcrystal from Python: known crystals, the print-out, and refused input."""
import numpy as np
import pytest

kyros = pytest.importorskip("kyros")
if not hasattr(getattr(kyros, "dif", None), "loadcrystal"):
    pytest.skip("kyros.dif.loadcrystal is not exposed", allow_module_level=True)
dif = kyros.dif

HEX_OF_RHOMB = np.array([[2, -1, -1], [1, 1, -2], [1, 1, 1]]) / 3.0


def labels(names):
    return np.array([list(n.ljust(10)) for n in names], dtype="S1").reshape(len(names), 10)


def sites(rows, ncol=5):
    """rows of (x, y, z[, B, occ]) -> a Fortran-ordered float32 (na, ncol) array."""
    att = np.zeros((len(rows), ncol), dtype=np.float32, order="F")
    for i, r in enumerate(rows):
        att[i, :len(r)] = r
        if len(r) == 3 and ncol == 5:
            att[i, 3:5] = (0.5, 1.0)
    return att


def corundum_rhombohedral():
    a, c = 4.7589, 12.991
    ar = np.sqrt(3 * a * a + c * c) / 3
    alpha = np.degrees(2 * np.arcsin(3 * a / (2 * np.sqrt(3 * a * a + c * c))))
    to_r = np.linalg.inv(HEX_OF_RHOMB)
    return (ar, ar, ar, alpha, alpha, alpha), [to_r @ (0, 0, .35216), to_r @ (.30624, 0, .25)]


RHOMB_CELL, RHOMB_XYZ = corundum_rhombohedral()

CRYSTALS = {
    "silicon": ((5.431, 5.431, 5.431, 90, 90, 90), (227, 2), ["Si"], [(.125, .125, .125)],
                "F", 24, 4, 1, [8 / 192]),
    "corundum hexagonal": ((4.7589, 4.7589, 12.991, 90, 90, 120), (167, 1), ["Al", "O"],
                           [(0, 0, .35216), (.30624, 0, .25)], "R", 6, 3, 1, [1 / 3, 1 / 2]),
    "corundum rhombohedral": (RHOMB_CELL, (167, 2), ["Al", "O"], RHOMB_XYZ, "P", 6, 1, 1,
                              [1 / 3, 1 / 2]),
    "rutile": ((4.5937, 4.5937, 2.9587, 90, 90, 90), (136, 1), ["Ti", "O"],
               [(0, 0, 0), (.3049, .3049, 0)], "P", 8, 1, 1, [1 / 8, 1 / 4]),
    "P21/c": ((5.1, 6.2, 7.3, 90, 101.5, 90), (14, 1), ["Fe", "O#1"],
              [(.11, .23, .37), (0, 0, 0)], "P", 2, 1, 1, [1.0, 0.5]),
}


def load(cell, spg, names, xyz, **kw):
    return dif.loadcrystal(np.array(cell, np.float32), sites(xyz), labels(names),
                           np.array(spg, np.int32), **kw)


def printall(capfd):
    capfd.readouterr()
    dif.crystal_printall()
    return capfd.readouterr().out.splitlines()


def after(lines, title, n=1):
    i = lines.index(" " + title)
    return lines[i + 1:i + 1 + n]


@pytest.mark.parametrize("name", CRYSTALS)
def test_known_crystals(capfd, name):
    cell, spg, names, xyz, syst, ngp, ncsub, centro, smult = CRYSTALS[name]
    assert load(cell, spg, names, xyz) == 0
    out = printall(capfd)
    assert f" NUM SITE: {len(names):12d}" in out
    assert f" NUM GP: {ngp:12d}" in out
    assert f" syst: {syst}" in out
    assert f" nspg,nset,centro: {spg[0]:12d}{spg[1]:12d}{centro:12d}" in out
    assert f" CSUB4: {ncsub:12d}" in out
    assert [float(v) for v in after(out, "SMULT: ")[0].split()] == pytest.approx(smult, abs=1e-6)
    assert [float(v) for v in after(out, "DW: ")[0].split()] == pytest.approx([0.5] * len(names))
    assert out[out.index(" LABELS: " + "".join(n.upper().split("#")[0].ljust(10) for n in names))]


def test_silicon_printout(capfd):
    cell, spg, names, xyz = CRYSTALS["silicon"][:4]
    assert load(cell, spg, names, xyz) == 0
    out = printall(capfd)
    line = next(x for x in out if x.startswith(" aspg, alag: "))
    assert line[13] == "F" and line[23:] == "CUBIC (M3M)         "  # aspg(2:10) is not set here
    assert after(out, "ZT: ") == ["     14.0000000"]
    assert after(out, "XYZ: ", 2)[0].split()[:3] == ["0.1250000"] * 3
    assert out[-1].split()[-1] == "160.191498"  # a^3


def test_full_cell_mode():
    cell, spg, names, xyz = CRYSTALS["corundum hexagonal"][:4]
    assert load(cell, spg, names, xyz, cty=1) == 0


@pytest.mark.parametrize("case,message", [
    ("element", "Error validating input crystal data"),
    ("setting", "Error in space group look up"),
    ("cell", "INVERTING A MATRIX FAILED, QUITTING..."),
    ("columns", "loadcrystal: att has"),
])
def test_bad_input_keeps_crystal(capfd, case, message):
    cell, spg, names, xyz = CRYSTALS["rutile"][:4]
    assert load(cell, spg, names, xyz) == 0
    before = printall(capfd)
    cel, att, aarr, sp = np.array(cell, np.float32), sites(xyz), labels(names), np.array(spg, np.int32)
    if case == "element":
        aarr = labels(["Ti", "Xq"])
    elif case == "setting":
        sp = np.array([136, 2], np.int32)
    elif case == "cell":
        cel = np.array([0, 4, 3, 90, 90, 90], np.float32)
    else:
        att = np.asfortranarray(att[:, :4])
    capfd.readouterr()
    assert dif.loadcrystal(cel, att, aarr, sp) == 1
    assert capfd.readouterr().out.splitlines()[0].startswith(" " + message)
    assert printall(capfd) == before
