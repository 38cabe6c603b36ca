"""The crystal loader, driven through the engine test program: site weights and full-cell atoms
against gemmi, temperature factors, atom types and the refusal of bad input."""
import json

import gemmi
import numpy as np
import pytest

from crystal_oracle import images, operators, periodic_distance

CUBIC_SI = (5.431, 5.431, 5.431, 90, 90, 90)
RUTILE = (4.5937, 4.5937, 2.9587, 90, 90, 90)
CORUNDUM_HEX = (4.7589, 4.7589, 12.991, 90, 90, 120)
# Rhombohedral (obverse) basis vectors in hexagonal fractional coordinates.
HEX_OF_RHOMB = np.array([[2, -1, -1], [1, 1, -2], [1, 1, 1]]) / 3.0


def corundum_rhombohedral():
    a, c = CORUNDUM_HEX[0], CORUNDUM_HEX[2]
    ar = np.sqrt(3 * a * a + c * c) / 3
    alpha = np.degrees(2 * np.arcsin(3 * a / (2 * np.sqrt(3 * a * a + c * c))))
    to_r = np.linalg.inv(HEX_OF_RHOMB)
    al = to_r @ np.array([0, 0, 0.35216])
    o = to_r @ np.array([0.30624, 0, 0.25])
    return (ar, ar, ar, alpha, alpha, alpha), [("Al", *al), ("O", *o)]


def script(cell, g, s, sites, ndw=1, nocc=1, cty=0, nac=None, na=None):
    """A load command; sites are (label, x, y, z, further columns...)."""
    ncol = nac if nac is not None else (5 if ndw == 1 else 10)
    lines = ["load " + " ".join(map(str, (*cell, g, s, ndw, nocc, cty,
                                          len(sites) if na is None else na, ncol)))]
    for site in sites:
        vals = list(site[1:]) + [0.0] * ncol
        if ndw == 1 and len(site) < 6:
            vals = list(site[1:4]) + [0.5, 1.0]
        lines.append(" ".join([site[0]] + [repr(float(v)) for v in vals[:ncol]]))
    return "\n".join(lines) + "\n"


@pytest.fixture
def run(cpp_program):
    """run(text) -> (list of dumps, list of other printed lines)."""
    def go(text):
        out = cpp_program("crystal_probe", "run", input=text)
        dumps, lines = [], []
        for line in out.splitlines():
            (dumps if line.startswith("{") else lines).append(json.loads(line) if line.startswith("{") else line)
        return dumps, lines
    return go


def load(run, *args, **kw):
    dumps, lines = run(script(*args, **kw) + "dump\n")
    return dumps[-1], lines


RHOMB_CELL, RHOMB_SITES = corundum_rhombohedral()

# name, cell, setting, sites, published weights (Wyckoff multiplicity / general multiplicity)
WYCKOFF = [
    ("Cu Fm-3m 4a", (3.615,) * 3 + (90,) * 3, (225, 1), [("Cu", 0, 0, 0)], [4 / 192]),
    ("Si origin 1", CUBIC_SI, (227, 1), [("Si", 0, 0, 0)], [8 / 192]),
    ("Si origin 2", CUBIC_SI, (227, 2), [("Si", .125, .125, .125)], [8 / 192]),
    ("rutile", RUTILE, (136, 1), [("Ti", 0, 0, 0), ("O", .3049, .3049, 0)], [2 / 16, 4 / 16]),
    ("corundum hexagonal", CORUNDUM_HEX, (167, 1),
     [("Al", 0, 0, .35216), ("O", .30624, 0, .25)], [12 / 36, 18 / 36]),
    ("corundum rhombohedral", RHOMB_CELL, (167, 2), RHOMB_SITES, [4 / 12, 6 / 12]),
    ("P-1 origin", (3, 4, 5, 80, 85, 95), (2, 1), [("C", 0, 0, 0)], [0.5]),
    ("P1 general", (3, 4, 5, 80, 85, 95), (1, 1), [("C", .1, .2, .3)], [1.0]),
    ("P21/c general and 2a", (5.1, 6.2, 7.3, 90, 101.5, 90), (14, 1),
     [("Fe", .11, .23, .37), ("O", 0, 0, 0), ("N", .5, 0, .5)], [1.0, 0.5, 0.5]),
    ("P1121/a general", (5.1, 6.2, 7.3, 90, 90, 101.5), (14, 4), [("S", .11, .23, .37)], [1.0]),
]


@pytest.mark.parametrize("name,cell,setting,sites,weights", WYCKOFF, ids=[w[0] for w in WYCKOFF])
def test_site_weights(run, name, cell, setting, sites, weights):
    d, lines = load(run, cell, *setting, sites)
    assert d["ret"] == 0 and lines == []
    assert d["natom"] == d["nsite"] == len(sites)
    assert d["smult"] == pytest.approx(weights, abs=1e-7)
    nops = len(operators(*setting))
    for site, w in zip(sites, weights):  # gemmi's orbit agrees with the published weight
        assert len(images(*setting, site[1:4])) / nops == pytest.approx(w)
    assert np.array(d["atpar"])[:, :3] == pytest.approx(np.array([s[1:4] for s in sites], float), abs=1e-7)


@pytest.mark.parametrize("name,cell,setting,sites,weights", WYCKOFF, ids=[w[0] for w in WYCKOFF])
def test_full_cell_atoms(run, name, cell, setting, sites, weights):
    d, _ = load(run, cell, *setting, sites, cty=1)
    assert d["ret"] == 0
    expected = [(i + 1, q) for i, site in enumerate(sites) for q in images(*setting, site[1:4])]
    assert d["natom"] == len(expected)
    assert d["smult"] == [1.0] * d["natom"]
    types = {s[0].upper(): k + 1 for k, s in enumerate(dict.fromkeys(x[0] for x in sites).items())}
    for atom, itype in zip(d["atpar"], d["itype"]):
        assert all(0 <= v < 1 for v in atom[:3])
        matches = [t for t, q in expected if periodic_distance(atom[:3], q) < 1e-4]
        assert len(matches) == 1 and d["jtype"][matches[0] - 1] == itype
        assert types[sites[matches[0] - 1][0].upper()] == itype
    # every expected image is present exactly once
    for _, q in expected:
        assert sum(periodic_distance(a[:3], q) < 1e-4 for a in d["atpar"]) == 1


def test_cell_metric_and_volume(run):
    cell = (5.1, 6.2, 7.3, 81.0, 101.5, 95.0)
    d, _ = load(run, cell, 1, 1, [("C", .1, .2, .3)])
    uc = gemmi.UnitCell(*cell)
    g = np.array(d["gmx"]).reshape(3, 3, order="F")
    ref = np.array(uc.orth.mat.tolist())
    assert g == pytest.approx(ref.T @ ref, rel=1e-5)  # entries formed in single precision
    assert np.array(d["gmxr"]).reshape(3, 3) @ g == pytest.approx(np.eye(3), abs=1e-12)
    assert d["vol"] == pytest.approx(uc.volume, rel=1e-6)


@pytest.mark.parametrize("cell", [CUBIC_SI, CORUNDUM_HEX, (5.1, 6.2, 7.3, 81.0, 101.5, 95.0)])
def test_isotropic_b_gives_dw_b(run, cell):
    d, _ = load(run, cell, 1, 1, [("C", .1, .2, .3, 0.73, 1.0), ("N", .3, .2, .1, 0.0, 1.0)])
    assert d["dw"] == pytest.approx([0.73, 0.0], abs=1e-6)
    gr = np.array(d["gmxr"]).reshape(3, 3)
    beta = 0.25 * 0.73 * gr[[0, 1, 2, 0, 0, 1], [0, 1, 2, 1, 2, 2]]
    beta[np.abs(beta) < 1e-7] = 0
    assert d["xyz"][0][3:9] == pytest.approx(beta, rel=1e-6, abs=1e-12)
    assert d["xyz"][1][3:9] == [0.0] * 6


def test_anisotropic_u_gives_equivalent_b(run):
    """Isotropic U written as a hexagonal U tensor (U12 = U/2) has B_eq = 8 pi^2 U."""
    u = 0.0125
    site = ("O", .30624, 0, .25, u, u, u, u / 2, 0, 0, 0.8)
    d, _ = load(run, CORUNDUM_HEX, 167, 1, [site], ndw=0, nocc=0)
    assert d["dw"][0] == pytest.approx(8 * np.pi ** 2 * u, rel=1e-4)
    assert d["xyz"][0][9] == pytest.approx(0.8)


@pytest.mark.parametrize("nocc,expected", [(1, 1.0), (0, 0.4), (2, 0.4)])
def test_occupancy_column(run, nocc, expected):
    d, _ = load(run, CUBIC_SI, 1, 1, [("Si", .1, .2, .3, 0.5, 0.4)], nocc=nocc)
    assert d["xyz"][0][9] == pytest.approx(expected)


def test_atom_types(run):
    sites = [("Fe", 0, 0, 0), ("fe", .1, 0, 0), ("Fe#1", .2, 0, 0), ("FE#23", .3, 0, 0),
             ("Fe+2", .4, 0, 0), ("Fe2+", .5, 0, 0), ("Cval", .6, 0, 0), ("SIVALX", .7, 0, 0),
             ("o-2", .8, 0, 0), ("<nul>", .9, 0, 0)]
    d, _ = load(run, CUBIC_SI, 1, 1, sites)
    assert d["ret"] == 0
    assert d["labels"] == [x.ljust(10) for x in ["FE", "FE+2", "FE2+", "CVAL", "SIVALX", "O-2", "SI"]]
    assert d["jtype"] == [1, 1, 1, 1, 2, 3, 4, 5, 6, 7]
    assert d["atom_names"][:4] == ["FE        ", "FE        ", "FE#1      ", "FE#23     "]
    assert d["atom_names"][9] == "SI        "
    assert d["zt"] == [26, 26, 26, 6, 14, 8, 14]
    assert d["abx"][1] == d["abx"][2]  # both ion notations give FE+2
    assert d["abx"][3] == pytest.approx([2.26069, 22.6907, 1.56165, 0.656665, 1.05075, 9.75618,
                                         0.839259, 55.5949, 0.286977])
    assert d["abx"][5] == pytest.approx([1.5774, 55.4041, 3.7626, 19.1605, 2.7959, 6.6451,
                                         1.5084, 0.385, 0.3557])


# Rows printed in the published table (a1 b1 a2 b2 a3 b3 a4 b4 c, Z).
PUBLISHED_ROWS = {
    "H": ([0.489918, 20.6593, 0.262003, 7.74039, 0.196767, 49.5519, 0.049879, 2.20159, 0.001305], 1),
    "H-1": ([0.897661, 53.1368, 0.565616, 15.187, 0.415815, 186.576, 0.116973, 3.56709, 0.002389], 1),
    "C": ([2.31, 20.8439, 1.02, 10.2075, 1.5886, 0.5687, 0.865, 51.6512, 0.2156], 6),
    "CVAL": ([2.26069, 22.6907, 1.56165, 0.656665, 1.05075, 9.75618, 0.839259, 55.5949, 0.286977], 6),
    "O-2": ([1.5774, 55.4041, 3.7626, 19.1605, 2.7959, 6.6451, 1.5084, 0.385, 0.3557], 8),
    "FE": ([11.7695, 4.7611, 7.3573, 0.3072, 3.5222, 15.3535, 2.3045, 76.8805, 1.0369], 26),
    "AU": ([16.8819, 0.4611, 18.5913, 8.6216, 25.5582, 1.4826, 5.86, 36.3956, 12.0658], 79),
    "CF": ([36.9185, 0.437533, 25.1995, 3.00775, 18.3317, 12.4044, 4.24391, 83.7881, 13.2674], 98),
}


def test_form_factor_table(cpp_program):
    rows = [json.loads(x) for x in cpp_program("crystal_probe", "species").splitlines()]
    assert len(rows) == 212
    names = [r["name"].strip() for r in rows]
    assert names[:14] == ["H", "H-1", "HE", "LI", "LI+1", "BE", "BE+2", "B", "C", "CVAL", "N",
                          "O", "O-1", "O-2"] and names[-4:] == ["AM", "CM", "BK", "CF"]
    by_name = {r["name"].strip(): r for r in rows}
    for name, (coef, z) in PUBLISHED_ROWS.items():
        assert by_name[name]["coef"] == coef and by_name[name]["z"] == z
    # f(0) = a1 + a2 + a3 + a4 + c is the electron count of the species.
    for r in rows:
        name = r["name"].strip()
        charge = 0
        for sign in "+-":
            if sign in name:
                charge = int(name.split(sign)[1]) * (1 if sign == "+" else -1)
        f0 = sum(r["coef"][0:8:2]) + r["coef"][8]
        assert f0 == pytest.approx(r["z"] - charge, abs=0.08), name
        assert gemmi.Element(name.rstrip("+-0123456789").replace("VAL", "").capitalize()).atomic_number == r["z"]


def test_element_sfcoef(cpp_program):
    out = [json.loads(x) for x in cpp_program("crystal_probe", "sfcoef", "FE+2", "FE2+", "Fe",
                                              "SIVALX", "XX").splitlines()]
    assert out[0]["status"] == out[1]["status"] == 0 and out[0]["coef"] == out[1]["coef"]
    assert out[0]["z"] == 26
    assert out[2]["status"] == -1  # taken as it stands: no upper-casing
    assert out[3]["status"] == 0 and out[3]["z"] == 14
    assert out[4]["status"] == -1


SI = script(CUBIC_SI, 227, 2, [("Si", .125, .125, .125)])


@pytest.mark.parametrize("bad,message", [
    (script(CUBIC_SI, 227, 2, [("Si", 0, 0, 0), ("Fe1", .1, .1, .1)]), "Error validating input crystal data"),
    (script(CUBIC_SI, 227, 2, [("#1", 0, 0, 0)]), "Error validating input crystal data"),
    (script(CUBIC_SI, 227, 2, [("<empty>", 0, 0, 0)]), "Error validating input crystal data"),
    (script(CUBIC_SI, 3, 3, [("Si", 0, 0, 0)]), "Error in space group look up"),
    (script(CUBIC_SI, 235, 1, [("Si", 0, 0, 0)]), "Error in space group look up"),
    (script(CUBIC_SI, -3, 1, [("Si", 0, 0, 0)]), "Error in space group look up"),
    (script((0, 5, 5, 90, 90, 90), 1, 1, [("Si", 0, 0, 0)]), "INVERTING A MATRIX FAILED, QUITTING..."),
    (script((5, 5, 5, 0, 0, 0), 1, 1, [("Si", 0, 0, 0)]), "INVERTING A MATRIX FAILED, QUITTING..."),
    (script(CUBIC_SI, 1, 1, [("Si", 0, 0, 0)], nac=4), "loadcrystal: att has"),
    (script(CUBIC_SI, 1, 1, [("Si", 0, 0, 0)], ndw=0, nac=9), "loadcrystal: att has"),
    (script(CUBIC_SI, 1, 1, [], na=-1), "loadcrystal: number of sites"),
    (script(CUBIC_SI, 1, 1, [("Si", 0, 0, 0)], na=1000001) + "end\n", "loadcrystal: number of sites"),
    (script(CUBIC_SI, 225, 1, [("Cu", .1, .2, .3)], na=87382, cty=1) + "end\n",
     "Too many atoms in the cell:"),
])
def test_failed_load_keeps_previous_crystal(run, bad, message):
    dumps, lines = run(SI + "dump\n" + bad + "dump\n")
    before, after = dumps
    assert before["ret"] == 0 and after["ret"] == 1
    assert len(lines) == 1 and lines[0].startswith(" " + message)
    after["ret"] = 0
    assert after == before


@pytest.mark.parametrize("g,xyz,atoms", [
    (2, (0, 0, 0), [(0, 0, 0)]),
    (225, (0, 0, 0), [(0, 0, 0), (0, .5, .5), (.5, 0, .5), (.5, .5, 0)]),
])
def test_full_cell_order(run, g, xyz, atoms):
    """Images come centring translation by centring translation, the first of equal ones kept."""
    d, _ = load(run, (3.6,) * 3 + (90,) * 3, g, 1, [("Cu", *xyz)], cty=1)
    assert [a[:3] for a in d["atpar"]] == [list(a) for a in atoms]


def test_full_cell_reduces_coordinates_and_empty_load(run):
    d, _ = load(run, CUBIC_SI, 1, 1, [("Si", 1.0, -0.25, 0.5)], cty=1)
    assert d["atpar"][0][:3] == [0.0, 0.75, 0.5]
    d, lines = load(run, CUBIC_SI, 225, 1, [])
    assert d["ret"] == 0 and lines == []
    assert (d["nsite"], d["ntype"], d["natom"], d["ngp"]) == (0, 0, 0, 24)


def test_reload_replaces_and_delete_is_harmless(run):
    dumps, lines = run(SI + "dump\n" + script(RUTILE, 136, 1, [("Ti", 0, 0, 0), ("O", .3049, .3049, 0)])
                       + "dump\ndelete\ndelete\nprint\n")
    assert dumps[1]["ngp"] == 8 and dumps[1]["labels"] == ["TI        ", "O         "]
    assert " NUM SITE:            2" in lines
