"""Beam estimation and selection, excitation values, kinematic intensities and spot levels.

Oracles: gemmi (lengths, centring absences, electron scattering factors) and the geometry of
the Ewald sphere.
"""
import math

import gemmi
import numpy as np
import pytest

from test_kinematic_probe import run_probe, values

CU = "load 225 1 3.615 3.615 3.615 90 90 90 1 Cu 0 0 0 0.5 1\n"
A_CU = 3.615
F_BASIS = "-1 1 1 1 -1 1 1 1 -1"
FLAT_TILTS = "0 0.001 0 0 0 0.001 0 0 0"  # rows: centre, two edge tilts (column-major)


def beams_est(cpp_program, setup, basis):
    results, out = run_probe(cpp_program, setup + f"beams_est {basis}")
    return values(results, "ranges")[0], out


@pytest.mark.parametrize("basis, ranges, message", [
    ("1 0 0 0 1 0 0 0 1", [15, 15, 15], None),  # 1.1 * 3.5 * 4 = 15.4
    ("1 0 0 2 0 0 0 0 1", [-1, -1, -1], "code 2001"),  # parallel in-plane vectors
    ("0 0 0 0 1 0 0 0 1", [-1, -1, -1], "code 2002"),
    ("1 0 0 0 0 0 0 0 1", [-1, -1, -1], "code 2003"),
    ("1 0 0 0 1 0 0 0 0", [-1, -1, -1], "code 2004"),
])
def test_beams_est(cpp_program, basis, ranges, message):
    got, out = beams_est(cpp_program, "cell 4 4 4 90 90 90\nset gmax 3.5\n", basis)
    assert got == ranges
    if message:
        assert out == [f"Fatal error in computing diffracted beams: {message}"]
    else:
        assert out == []


def test_beams_est_reaches_gmax_on_an_oblique_basis(cpp_program):
    """Every lattice vector within gmax has indices within the ranges on the primitive basis."""
    cell = (5, 6, 7, 80, 95, 105)
    basis = np.array([[1, 1, 0], [-1, 1, 0], [0, 0, 1]])  # a C-centred primitive basis
    ranges, out = beams_est(cpp_program, f"cell {' '.join(map(str, cell))}\nset gmax 1.5\n",
                            " ".join(map(str, basis.ravel())))
    uc = gemmi.UnitCell(*cell)
    inv = np.linalg.inv(basis.T.astype(float))
    for h in range(-12, 13):
        for k in range(-12, 13):
            for l in range(-12, 13):
                if (h + k) % 2 or math.sqrt(uc.calculate_1_d2([h, k, l])) > 1.5:
                    continue
                ijk = np.abs(np.rint(inv @ (h, k, l)))
                assert np.all(ijk <= ranges), (h, k, l)


def select(cpp_program, izolz, extra="", cell_again=""):
    """Cu at [001], no tilt: ranges from beams_est, then the selection."""
    setup = CU + cell_again + (f"initcontrols\nset sgmax 100\nset wavel 0.0250793\n"
                               f"set zone 0 0 {1 / A_CU}\n{extra}")
    ranges, _ = beams_est(cpp_program, setup, F_BASIS)
    r = " ".join(map(str, ranges))
    results, out = run_probe(cpp_program, setup +
                             f"gselct {F_BASIS} {FLAT_TILTS} 0.01 1 {izolz} {r} 0\ndump hkl")
    return [tuple(g) for g in values(results, "hkl")[0]], out


def test_zone_axis_selection_holds_every_allowed_zero_layer_reflection(cpp_program):
    got, out = select(cpp_program, izolz=1)
    assert out == []
    uc = gemmi.UnitCell(A_CU, A_CU, A_CU, 90, 90, 90)
    ops = gemmi.SpaceGroup("F m -3 m").operations()
    expected = {(h, k, 0) for h in range(-13, 14) for k in range(-13, 14)
                if 0 < math.sqrt(uc.calculate_1_d2([h, k, 0])) <= 3.5
                and not ops.is_systematically_absent([h, k, 0])}
    assert got[0] == (0, 0, 0)
    assert set(got[1:]) == expected and len(got) == len(expected) + 1
    lengths = [math.sqrt(uc.calculate_1_d2(list(g))) for g in got]
    assert all(b >= a * (1 - 1e-6) for a, b in zip(lengths, lengths[1:]))


def test_beam_list_order(cpp_program):
    # an exactly cubic metric, so that equal lengths are equal in single precision too
    got, out = select(cpp_program, izolz=0, cell_again="cell 3.615 3.615 3.615 90 90 90\n")
    zero, _ = select(cpp_program, izolz=1)
    uc = gemmi.UnitCell(A_CU, A_CU, A_CU, 90, 90, 90)
    ops = gemmi.SpaceGroup("F m -3 m").operations()
    nz = sum(1 for g in got if g[2] == 0)
    assert got[0] == (0, 0, 0) and all(g[2] == 0 for g in got[:nz])
    assert set(got[:nz]) == set(zero) and len(got) > nz  # higher layers follow
    assert not any(ops.is_systematically_absent(list(g)) for g in got[1:])
    # zero layer by length; equal lengths in the order of the scan over the basis indices
    inv = np.linalg.inv(np.array(F_BASIS.split(), dtype=float).reshape(3, 3).T)
    key = [(round(math.sqrt(uc.calculate_1_d2(list(g))), 9), *np.rint(inv @ g).astype(int))
           for g in got[:nz]]
    assert key == sorted(key)


def test_selection_that_keeps_nothing_leaves_the_beam_list(cpp_program):
    got, out = select(cpp_program, izolz=0, extra="hkl 2 0 0 0 1 1 1\nset bmin 10000\n")
    assert got == [(0, 0, 0), (1, 1, 1)]
    assert out == ["Fatal error in kinematic diffraction module: code 2", "# of beams found: 1"]


TILTS = "0 0.01 0 0 0 0.01 0 0 0"


@pytest.mark.parametrize("g, kz, z0, bmin, sgmax, accepted", [
    ("0 0 0", 1, 0, 0.1, 2, 0),          # the direct beam is not a reflection
    ("0 0 8", 1, 0, 0.1, 0.01, 1),       # on the Ewald sphere: accepted whatever its amplitude
    ("0 0 8", 1, 0, 1e5, 0.01, 0),       # ... unless bmin exceeds the sphere mark
    ("1 0 0", 1, 0, 0.1, 0.01, 0),       # far from the sphere, no scattering estimate
    ("1 0 0", 1, 1e6, 0.1, 0.01, 1),     # far from the sphere, strong estimate
    ("1 0 0", 1, 0, 0.1, 2, 1),          # within the excitation limit
    ("0 0 16", 2, 0, 0.1, 2, 0),         # beyond gmax
])
def test_igcheck(cpp_program, g, kz, z0, bmin, sgmax, accepted):
    results, out = run_probe(cpp_program, f"cell 4 4 4 90 90 90\ninitcontrols\n"
                             f"set bmin {bmin}\nset sgmax {sgmax}\n"
                             f"igcheck {g} 0 0 0.25 {TILTS} {kz} {z0} 1 1 3 1 0.2")
    assert values(results, "igcheck") == [accepted] and out == []


def test_excitation_vanishes_on_the_ewald_sphere(cpp_program):
    uc = gemmi.UnitCell(4, 4, 4, 90, 90, 90)
    results, _ = run_probe(cpp_program, "cell 4 4 4 90 90 90\n"
                           "excit 0 0 8 0 0 0 0 0 0.25 1\n"   # g on the sphere of K = 1
                           "excit 4 0 4 0 0 0 0 0 0.25 1\n"
                           "excit 2 1 0 0 0 0 0 0 0.25 1\n")  # zero layer: -|g|^2
    on1, on2, flat = values(results, "sg")
    assert on1 == pytest.approx(0, abs=1e-6) and on2 == pytest.approx(0, abs=1e-6)
    assert flat == pytest.approx(-uc.calculate_1_d2([2, 1, 0]), rel=1e-6)


def test_sortin_is_stable(cpp_program):
    results, out = run_probe(cpp_program, "sortin 5 6 6  1 0 0 2 0 0 3 0 0 4 0 0 5 0 0 6 0 0"
                             "  0.5 0.2 0.5 0.1 0.2 0.0")
    (r,) = values(results, "sorted")
    assert r["d"] == pytest.approx([0.1, 0.2, 0.2, 0.5, 0.5, 0.0])
    assert r["g"][0::3] == [4, 2, 5, 1, 3, 6] and out == []


def test_sfact0_intensities(cpp_program):
    results, out = run_probe(cpp_program, CU + "scale 200\n"
                             "hkl 6 0 0 0 1 1 1 -1 -1 -1 1 -1 1 2 0 0 1 0 0\nsfact0\ndump amp2")
    amp2 = values(results, "amp2")[0]
    assert amp2[2] == pytest.approx(amp2[1], rel=1e-5)  # equivalents are equal
    assert amp2[3] == pytest.approx(amp2[1], rel=1e-5)
    assert amp2[5] == 0  # 100 is extinct
    gamma, vol = 1 + 200 / 510.999, A_CU ** 3
    cu = gemmi.Element("Cu").c4322
    for i, hkl in ((1, (1, 1, 1)), (4, (2, 0, 0))):
        s2 = sum(x * x for x in hkl) / A_CU ** 2 / 4
        u = gamma / (math.pi * vol) * 4 * cu.calculate_sf(s2) * math.exp(-0.5 * s2)
        assert amp2[i] == pytest.approx(u * u, rel=0.02)


# Beams on the Ewald sphere of K = 1 along [001] of a 4 A cubic cell are not attenuated.
SPHERE = ("cell 4 4 4 90 90 90\ninitcontrols\nset wavel 0.025\nset bigkz 1\n"
          "set zone 0 0 0.25\nset glen 1.41421356\n"
          "hkl 6 0 0 0 4 0 4 0 4 4 -4 0 4 0 -4 4 1 0 0\n")


# Beam 6, (1 0 0), lies off the sphere: s = -|g|^2 - disks*wavel*|g| attenuates its 1e-4 by
# 1 + s^2/1e-4 = 40.4 while |g| = glen/5.66 raises it: 10000 * 1e-4 * 5.66 / 40.4 = 0.14.
@pytest.mark.parametrize("extra, dlist", [
    ("", [[1, 0], [2, 0], [3, 2], [5, 0], [6, 1]]),
    ("setintensities 1 0", [[1, 0], [2, 0], [5, 0], [6, 1]]),
    ("setintensities 5 1", [[1, 0], [2, 1], [3, 3], [5, 0], [6, 2]]),
])
def test_getdlist_dp_levels(cpp_program, extra, dlist):
    amp2 = "1 1e-4 1e-6 1e-16 1e-3 1e-4"  # 1e-16: too weak to be a spot
    results, out = run_probe(cpp_program, SPHERE + f"amp2 6 {amp2}\n{extra}\ngetdlist_dp\n"
                             "dump dlist\ndump amp2")
    assert values(results, "dlist")[0] == dlist and out == []
    assert values(results, "amp2")[0][1] == pytest.approx(1.0, rel=1e-5)


def test_getdlist_dp_direct_beam_only(cpp_program):
    results, out = run_probe(cpp_program, "initcontrols\nhkl 1 0 0 0\namp2 1 0\ngetdlist_dp\n"
                             "dump dlist\ndump counts")
    assert values(results, "dlist") == [[[1, 0]]]
    assert values(results, "counts")[0]["n"][5] == 1
