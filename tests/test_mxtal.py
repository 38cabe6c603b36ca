"""Crystal builder: transformed cells, blocks and placements against independent geometry."""
import itertools
import math

import gemmi
import numpy as np
import pytest

from crystal_loading import load_sites
from crystal_oracle import images, periodic_distance

kyros = pytest.importorskip("kyros")
dif, mx = kyros.dif, kyros.mxtal

# name: cell, (space group, setting), [(label, x, y, z)]
CRYSTALS = {
    "silicon": ((5.431, 5.431, 5.431, 90, 90, 90), (227, 2), [("Si", .125, .125, .125)]),
    "nacl": ((5.64, 5.64, 5.64, 90, 90, 90), (225, 1), [("Na", 0, 0, 0), ("Cl", .5, .5, .5)]),
    "corundum": ((4.7589, 4.7589, 12.991, 90, 90, 120), (167, 1),
                 [("Al", 0, 0, .35216), ("O", .30624, 0, .25)]),
    "monoclinic": ((5.1, 6.2, 7.3, 90, 101.5, 90), (14, 1), [("Fe", .11, .23, .37), ("O", 0, 0, 0)]),
    "polonium": ((3.35, 3.35, 3.35, 90, 90, 90), (221, 1), [("Po", 0, 0, 0)]),
    "large": ((250, 250, 260, 90, 90, 90), (221, 1), [("Po", 0, .5, .5)]),
}


def load(name):
    """Loads a crystal with every atom of its cell (the builder's mode; also the stereogram's)."""
    load_sites(*CRYSTALS[name], cty=1)


def full_cell(name):
    """(label, fractional position) of every atom of the cell, from gemmi's operators."""
    _, (g, s), sites = CRYSTALS[name]
    return [(lab.upper(), p) for lab, *xyz in sites for p in images(g, s, xyz)]


def metric_of(cell):
    orth = np.array(gemmi.UnitCell(*cell).orth.mat)
    return orth.T @ orth


def cell_of(g):
    a, b, c = np.sqrt(np.diag(g))
    ang = [math.degrees(math.acos(g[i, j] / math.sqrt(g[i, i] * g[j, j]))) for i, j in ((1, 2), (2, 0), (0, 1))]
    return (a, b, c, *ang)


def sample():
    """Coordinates (n x 3) and symbols of the sample."""
    n = mx.get_nxyz()
    xyz, ret = mx.get_xyzdata(n)
    assert ret == 1 and xyz.shape == (3, n) and xyz.dtype == np.float64
    sym, ret = mx.get_symdata(np.zeros(10 * n, "S1"))
    assert ret == 1
    text = sym.tobytes().decode()
    return xyz.T, [text[10 * i:10 * i + 10].strip() for i in range(n)]


def frac_of(cell, xyz):
    frac = np.array(gemmi.UnitCell(*cell).frac.mat)
    return xyz @ frac.T


def same_atoms(got, want, tol=2e-4):
    """Both lists of (label, fractional position) hold the same atoms, up to cell translations."""
    assert len(got) == len(want)
    left = list(want)
    for lab, p in got:
        k = next((i for i, (l2, q) in enumerate(left) if l2 == lab and periodic_distance(p, q) < tol), None)
        assert k is not None, (lab, p)
        left.pop(k)


TRANSFORMS = [
    ("nacl", np.eye(3), (0, 0, 0)),
    ("nacl", np.eye(3), (0.2, 0, 0)),
    ("nacl", 2 * np.eye(3), (0, 0, 0)),
    ("nacl", [[0, .5, .5], [.5, 0, .5], [.5, .5, 0]], (0, 0, 0)),
    ("nacl", [[1, -1, 0], [1, 1, 0], [0, 0, 1]], (0.25, 0.25, 0)),
    ("corundum", [[1, 0, 0], [1, 2, 0], [0, 0, 1]], (0, 0, 0)),
    ("corundum", [[2, 1, 0], [-1, 1, 0], [0, 0, 1]], (0, 0, 0.1)),
    ("monoclinic", [[1, 0, 1], [0, 1, 0], [-1, 0, 0]], (0.1, 0.2, 0.3)),
]


@pytest.mark.parametrize("name,p,t", TRANSFORMS)
def test_transformed_cell(name, p, t):
    """The new cell's metric is P G P^t, its atoms are the old ones re-expressed, |det P| times as
    many; placed with x along a' and z along c*', the block is gemmi's orthogonal frame."""
    p = np.array(p, float)
    load(name)
    g_old = metric_of(CRYSTALS[name][0])
    g_new = p @ g_old @ p.T
    new_cell = cell_of(g_new)
    pz = np.linalg.inv(g_new)[:, 2]
    ret = mx.do_mxtal(p, t, [0, 0, 0], [1, 1, 1], [1, 0, 0], pz, [0, 0, 0], [0, 0, 0])
    assert ret == 1
    np.testing.assert_allclose(kyros.metric.gmx, g_new, rtol=2e-6, atol=2e-5 * g_new.max())
    np.testing.assert_allclose(kyros.metric.gmx @ kyros.metric.gmxr, np.eye(3), atol=1e-6)
    np.testing.assert_allclose(mx.cellb, new_cell, rtol=1e-5)
    vol_ratio = math.sqrt(np.linalg.det(g_new) / np.linalg.det(g_old))
    assert vol_ratio == pytest.approx(abs(np.linalg.det(p)))

    xyz, sym = sample()
    got = list(zip(sym, frac_of(new_cell, xyz)))
    # Independent generation: every old atom plus lattice translations, in new coordinates.
    inv_q = np.linalg.inv(p.T)
    want = []
    for lab, x in full_cell(name):
        for n in itertools.product(range(-3, 4), repeat=3):
            f = inv_q @ (np.asarray(x) + n) - t
            if np.all(f > -1e-6) and np.all(f < 1 - 1e-6) and \
                    not any(l2 == lab and periodic_distance(f, q) < 1e-4 for l2, q in want):
                want.append((lab, f))
    assert len(want) == round(len(full_cell(name)) * vol_ratio)
    same_atoms(got, want)


def test_identity_keeps_the_cell():
    load("corundum")
    g = kyros.metric.gmx.copy()
    assert mx.transform(np.eye(3), np.zeros(3)) == 1
    np.testing.assert_allclose(kyros.metric.gmx, g, rtol=1e-6, atol=1e-5)
    assert mx.ig1.tolist() == [-1, -1, -1] and mx.ig2.tolist() == [2, 2, 2]
    # The stored matrix counts, not the arguments: 4 x 4 x 4 old cells cover the new one.
    assert mx.mx_estimate(2 * np.eye(3), np.zeros(3)) == 65


def test_origin_shift_folds_into_the_cell():
    """Shifted coordinates are folded to [-1e-6, 1): -1e-7 stays, -0.2 becomes 0.8 and
    0.9999999 becomes about -1e-7."""
    load("nacl")
    a = CRYSTALS["nacl"][0][0]
    assert mx.do_mxtal(np.eye(3), [1e-7, 0.2, -0.9999999], [0, 0, 0], [1, 1, 1], [1, 0, 0], [0, 0, 1],
                       [0, 0, 0], [0, 0, 0]) == 1
    xyz, sym = sample()
    d = np.abs(xyz / a - [-1e-7, 0.8, -1e-7]).max(axis=1)
    k = int(np.argmin(d))
    assert d[k] < 2e-7 and sym[k] == "NA"
    assert (xyz / a > -1.1e-6).all() and (xyz / a < 1).all()


@pytest.mark.parametrize("bvs1,bvs2,dist", [((0, 0, 0), (2, 3, 1), 0.0), ((-1, 0, 0), (1, 1, 1), 0.0),
                                            ((0, 0, 0), (1, 1, 1), 0.1), ((0, 0, 0), (2, 1, 1), 1.5),
                                            ((1, 1, 1), (1, 1, 1), 0.0)])
def test_blocks(bvs1, bvs2, dist):
    """A block holds every atom of the cells bvs1..bvs2 - 1 (dist 0) or of the box bvs1..bvs2
    grown by dist on every face."""
    load("nacl")
    a = CRYSTALS["nacl"][0][0]
    assert mx.do_mxtal(np.eye(3), np.zeros(3), bvs1, bvs2, [1, 0, 0], [0, 0, 1], [0, 0, 0], [0, 0, 0], dist) == 1
    xyz, sym = sample()
    want = []
    e = dist / a
    for lab, x in full_cell("nacl"):
        for n in itertools.product(range(-2, 5), repeat=3):
            f = np.asarray(x) + n
            lo, hi = np.array(bvs1) - 1e-5, np.array(bvs2) - 1e-5
            inside = np.all(f >= lo) and np.all(f < hi) if dist == 0 else \
                np.all(f > np.array(bvs1) - e) and np.all(f < np.array(bvs2) + e)
            if inside:
                want.append((lab, f))
    assert len(sym) == len(want)
    for lab, f in want:
        d = np.abs(xyz - f * a).max(axis=1)
        k = int(np.argmin(d))
        assert d[k] < 1e-4 and sym[k] == lab
    if dist == 0:
        np.testing.assert_allclose(mx.cellb, [(b2 - b1) * a for b1, b2 in zip(bvs1, bvs2)] + [90, 90, 90],
                                   rtol=1e-6)


def test_placements_accumulate():
    """A second placement of the same block: rotated rigidly by its frame, shifted by t cells and
    r Angstrom, with the crystal's labels again."""
    load("nacl")
    a = CRYSTALS["nacl"][0][0]
    assert mx.do_mxtal(np.eye(3), np.zeros(3), [0, 0, 0], [1, 1, 2], [1, 0, 0], [0, 0, 1], [0, 0, 0], [0, 0, 0]) == 1
    first, sym1 = sample()
    gg = np.array([0, 1, 0], np.float32)
    gl = np.array([0, 0, 1], np.float32)
    t = np.array([1, 0, 0], np.float32)
    r = np.array([10, 0, 0], np.float32)
    assert mx.place(gg, gl, t, r) == 1
    xyz, sym = sample()
    n = len(first)
    assert len(xyz) == 2 * n and sym == sym1 + sym1
    np.testing.assert_allclose(xyz[:n], first)
    moved = first + [a, 0, 0]
    np.testing.assert_allclose(xyz[n:], np.c_[moved[:, 1], -moved[:, 0], moved[:, 2]] + [10, 0, 0], atol=1e-4)
    # gl now holds the frame's y direction: normal to both given directions in the direct metric.
    g = kyros.metric.gmx
    assert abs(gl @ g @ gg) < 1e-6 and abs(gl @ g @ [0, 0, 1]) < 1e-6 and gl @ g @ [-1, 0, 0] > 0


def test_frame_of_a_large_cell():
    """The frame of a cell of more than 1e7 A^3 (components of its unit vectors near 1/250)."""
    load("large")
    assert mx.do_mxtal(np.eye(3), np.zeros(3), [0, 0, 0], [1, 1, 1], [0, 1, 0], [1, 0, 0], [0, 0, 0],
                       [0, 0, 0]) == 1
    xyz, sym = sample()
    # x along b, z along a, y along c: the three face centres.
    want = sorted([(125, 130, 0), (0, 130, 125), (125, 0, 125)])
    np.testing.assert_allclose(sorted(map(tuple, np.round(xyz, 4) + 0.0)), want, atol=1e-4)


def test_oblique_frame():
    """x along [110] and z along c* of a monoclinic cell: the block is the cell's atoms in the
    orthonormal frame built from those two directions."""
    load("monoclinic")
    cell = CRYSTALS["monoclinic"][0]
    g = metric_of(cell)
    gg = np.array([1, 1, 0], np.float32)
    gl = (np.linalg.inv(g) @ [0, 0, 1]).astype(np.float32)  # along c*, normal to [110]
    assert mx.do_mxtal(np.eye(3), np.zeros(3), [0, 0, 0], [1, 1, 1], gg, gl, [0, 0, 0], [0, 0, 0]) == 1
    xyz, sym = sample()
    orth = np.array(gemmi.UnitCell(*cell).orth.mat)  # a along x, c* along z
    e1 = orth @ [1, 1, 0]
    e1 /= np.linalg.norm(e1)
    e3 = np.array([0, 0, 1.0])
    rot = np.array([e1, np.cross(e3, e1), e3])
    want = [(lab, rot @ orth @ f) for lab, f in full_cell("monoclinic")]
    assert len(want) == len(sym)
    for lab, w in want:
        d = np.linalg.norm(xyz - w, axis=1)
        k = int(np.argmin(d))
        assert d[k] < 1e-4 and sym[k] == lab


def test_sample_limit(capfd):
    """500000 atoms are accepted; one more is refused with the four lines."""
    load("polonium")
    assert mx.do_mxtal(np.eye(3), np.zeros(3), [0, 0, 0], [100, 100, 50], [1, 0, 0], [0, 0, 1],
                       [0, 0, 0], [0, 0, 0]) == 1
    assert mx.get_nxyz() == 500000
    mx.box(0, 0, 0, 1, 1, 1)
    capfd.readouterr()
    assert mx.place(np.array([1, 0, 0], np.float32), np.array([0, 0, 1], np.float32),
                    np.zeros(3, np.float32), np.zeros(3, np.float32)) == -1
    lines = [s.split() for s in capfd.readouterr().out.splitlines()]
    assert lines == [["Number", "of", "atoms", "exceeds", "the", "maximum", "allowed"],
                     ["Number", "of", "atoms", "in", "a", ":", "500000"],
                     ["Number", "of", "atoms", "to", "be", "placed", ":", "1"],
                     ["Maximum", ":", "500000"]]
    assert mx.get_nxyz() == 500000
    mx.cleanup()
    assert mx.get_nxyz() == 0
    xyz, ret = mx.get_xyzdata(0)
    assert xyz.shape == (3, 0) and xyz.dtype == np.float64 and ret == 1


FAILURES = [
    # tmat, tv, bvs2, dist, expected status, message, metric factor (None: unchanged)
    (2 * np.eye(3), (0, 0, 0), (1, 1, 1), -1.0, -2, None, 4.0),
    (2 * np.eye(3), (0, 0, 0), (1, 1, 1), math.nan, -2, None, 4.0),
    ([[1, 0, 0], [0, 1, 0], [1, 1, 0]], (0, 0, 0), (1, 1, 1), 0.0, -1, "INVERTING A MATRIX FAILED", None),
    (100 * np.eye(3), (0, 0, 0), (1, 1, 1), 0.0, -1, None, None),
    (np.eye(3), (math.nan, 0, 0), (1, 1, 1), 0.0, -1, None, None),
    (np.eye(3), (0, 0, 0), (2**31 - 1,) * 3, 0.0, -3, "Number of atoms exceeds the maximum allowed", 1.0),
    (np.eye(3), (0, 0, 0), (0, 0, 0), 0.0, 1, None, 1.0),
]


@pytest.mark.parametrize("tmat,tv,bvs2,dist,status,message,factor", FAILURES)
def test_do_mxtal_statuses(capfd, tmat, tv, bvs2, dist, status, message, factor):
    load("nacl")
    g = kyros.metric.gmx.copy()
    capfd.readouterr()
    assert mx.do_mxtal(tmat, tv, [0, 0, 0], bvs2, [1, 0, 0], [0, 0, 1], [0, 0, 0], [0, 0, 0], dist) == status
    out = capfd.readouterr().out
    assert (message in out) if message else out == ""
    np.testing.assert_allclose(kyros.metric.gmx, g * (factor or 1.0), rtol=1e-5, atol=1e-4)
    assert mx.get_nxyz() == 0


def test_place_refusals(capfd):
    load("nacl")
    mx.init_mxtal()
    mx.box(0, 0, 0, 1, 1, 1)
    z = np.zeros(3, np.float32)
    capfd.readouterr()
    assert mx.place(z.copy(), np.array([0, 0, 1], np.float32), z.copy(), z.copy()) == -1
    assert capfd.readouterr().out.strip() == "Faltal error: code MTRC001"
    assert mx.place(np.array([1, 1, 0], np.float32), np.array([2, 2, 0], np.float32), z.copy(), z.copy()) == -1
    assert mx.get_nxyz() == 0
    with pytest.raises(TypeError, match="1st argument `gg' of kyros.mxtal.place"):
        mx.place([1, 0, 0], [0, 0, 1], [0, 0, 0], [0, 0, 0])


def test_readers():
    load("nacl")
    mx.init_mxtal()
    assert mx.get_cellconst(6)[1] == 0
    np.testing.assert_array_equal(mx.get_cellconst(6)[0], [50, 50, 50, 90, 90, 90])
    c, ret = mx.get_cellconst(3)
    assert ret == -1 and c.tolist() == [0, 0, 0]
    assert mx.do_mxtal(np.eye(3), np.zeros(3), [0, 0, 0], [1, 1, 1], [1, 0, 0], [0, 0, 1], [0, 0, 0], [0, 0, 0]) == 1
    n = mx.get_nxyz()
    xyz, ret = mx.get_xyzdata(n + 1)
    assert ret == -1 and not xyz.any()
    assert mx.get_symdata(np.zeros(10 * n - 1, "S1"))[1] == -1
    sym, ret = mx.get_symdata(" " * (10 * n + 9))
    assert ret == 1 and sym.tobytes()[:20] in (b"NA        CL        ", b"CL        NA        ")
    with pytest.raises(ValueError, match="failed in converting hidden `xyz' of kyros.mxtal.get_xyzdata"):
        mx.get_xyzdata(-1)


@pytest.mark.parametrize("x,y,z,inside", [(0.999995, 0.5, 0.5, 0), (-0.000009, 0.5, 0.5, 1),
                                          (-0.00002, 0.5, 0.5, 0), (0.5, 0.5, 0.99998, 1),
                                          (0.5, 1.5, 0.5, 0)])
def test_isinbox(x, y, z, inside):
    assert mx.isinbox(x, y, z, 0, 0, 0, 1, 1, 1) == inside


def test_sort_and_merge_from_python(capfd):
    """Atoms sorted by z carry their x, y, type and B; of atoms within 1e-5 in every coordinate
    only the first in z order stays, whatever its type."""
    xpl = np.asfortranarray(np.array([[.5, .5, .3], [.1, .2, .1], [.1, .2, .100004], [.7, .7, .2]],
                                     np.float32))
    types = np.array([1, 2, 3, 4], np.int32)
    dws = np.array([.1, .2, .3, .4], np.float32)
    mx.sortin(4, xpl, types, dws)
    np.testing.assert_array_equal(xpl[:, 2], np.float32([.1, .100004, .2, .3]))
    assert types.tolist() == [2, 3, 4, 1]
    np.testing.assert_array_equal(dws, np.float32([.2, .3, .4, .1]))
    mx.squeeze(xpl, types, dws, 4)
    np.testing.assert_array_equal(xpl[:3, 2], np.float32([.1, .2, .3]))
    assert types[:3].tolist() == [2, 4, 1]
    capfd.readouterr()
    mx.squeeze(xpl, types[:2], dws, 3)  # an array shorter than the atom count is refused
    assert "shorter than the number of atoms" in capfd.readouterr().out
    assert types[:3].tolist() == [2, 4, 1]
    with pytest.raises(kyros._kyros_error,
                       match=r"\(shape\(xpl,0\)==ma0\) failed for 1st keyword ma0: sortin:ma0=3"):
        mx.sortin(3, xpl, types, dws, 3)


def test_estimate_without_matrix(capfd):
    mx.pcell = np.zeros((3, 3))
    assert mx.mx_estimate(np.eye(3), np.zeros(3)) == -1
    assert "INVERTING A MATRIX FAILED, QUITTING..." in capfd.readouterr().out


def test_storage_unit(cpp_program):
    import json
    r = json.loads(cpp_program("mxtal_probe"))
    assert r["empty"] == [1, 0, 0]
    assert r["fresh"]["z"] == [0] * 5 and r["fresh"]["xyz"] == [0] * 15 and r["fresh"]["symbols"] == [" " * 10] * 2
    grown = r["grown"]
    # Coordinates come back through single precision, the other values exactly.
    assert grown["xyz"][:9] == [float(np.float32(0.1 * i)) for i in range(1, 10)] and grown["xyz"][9:] == [0] * 15
    assert grown["xyz"][0] == 0.100000001490116119384765625
    assert grown["dw"] == [0.1, 0.2, 0.1 * 3] + [0] * 5
    assert grown["z"] == [11, 12, 13] + [0] * 5
    assert grown["type"] == [101, 102, 103] + [0] * 5 and grown["block"] == [201, 202, 203] + [0] * 5
    assert grown["symbols"] == ["Fe" + " " * 8, " " * 10]
    assert r["reset"] == [0, 0] and r["freed"] == 1


def test_metric_is_one_storage():
    load("nacl")
    for other in (mx.gmx, kyros.csf.gmx, kyros.metric.gmx):
        assert np.shares_memory(other, kyros.metric.gmx)
    assert mx.transform(np.diag([1, 1, 2]), np.zeros(3)) == 1
    assert kyros.metric.gmx[2, 2] == pytest.approx(4 * 5.64**2, rel=1e-6)
