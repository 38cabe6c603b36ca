"""Lattice-vector list, zone list, zone-axis search and the zone and tilt frames.

Oracles: gemmi (reciprocal lengths, metric tensors, centring absences) and brute-force searches.
"""
import math

import gemmi
import numpy as np
import pytest

from test_kinematic_probe import run_probe, values

CELLS = {
    "cubic": (5, 5, 5, 90, 90, 90),
    "hexagonal": (3, 3, 5, 90, 90, 120),
    "triclinic": (5, 6, 7, 80, 95, 105),
    "orthorhombic": (4, 5, 6, 90, 90, 90),
}
# a space group of each lattice letter whose only absences come from the centring
CENTRING_GROUP = {"P": "P m m m", "F": "F m m m", "I": "I m m m", "C": "C m m m",
                  "A": "A m m m", "B": "B m m m", "R": "R -3 m:H"}


def setup(cell, letter="P"):
    return f"cell {' '.join(map(str, cell))}\nsyst {letter}\n"


def half_space(n):
    for l in range(0, n + 1):
        for h in range(-n, n + 1):
            for k in range(-n, n + 1):
                if l > 0 or h > 0 or (h == 0 and k > 0):
                    yield (h, k, l)


def glist(cpp_program, cell, letter, gctl, nds0=0):
    results, out = run_probe(cpp_program, setup(cell, letter) +
                             f"set gctl {gctl}\nsetgls {nds0}\ndump glist")
    return [tuple(g) for g in values(results, "glist")[0]], out


@pytest.mark.parametrize("cell, letter, gctl", [
    ("cubic", "P", 6.0), ("cubic", "P", 1.0), ("hexagonal", "P", 1.5),
    ("triclinic", "P", 1.2), ("cubic", "F", 2.6), ("orthorhombic", "I", 2.3),
    ("orthorhombic", "C", 2.2), ("orthorhombic", "A", 2.0), ("orthorhombic", "B", 2.0),
    ("hexagonal", "R", 1.9),
])
def test_glist_matches_brute_force(cpp_program, cell, letter, gctl):
    uc = gemmi.UnitCell(*CELLS[cell])
    got, out = glist(cpp_program, CELLS[cell], letter, gctl, nds0=1)  # a short capacity grows
    assert out == []
    # the letter R, like A and B, keeps every triplet: only F, I and C are tested
    ops = gemmi.SpaceGroup(CENTRING_GROUP[letter if letter in "FIC" else "P"]).operations()
    length = {g: math.sqrt(uc.calculate_1_d2(g)) for g in half_space(int(gctl))}
    expected = {g for g, L in length.items()
                if L <= gctl * (1 + 1e-7) and not ops.is_systematically_absent(list(g))}
    assert set(got) == expected and len(got) == len(expected)
    lengths = [length[g] for g in got]
    assert all(b >= a * (1 - 1e-6) for a, b in zip(lengths, lengths[1:]))
    if cell == "cubic":  # equal lengths are exact here: they keep the visiting order (l, h, k)
        for g1, g2 in zip(got, got[1:]):
            if abs(length[g1] - length[g2]) < 1e-9:
                assert (g1[2], g1[0], g1[1]) < (g2[2], g2[0], g2[1])


def test_glist_primitive_cubic_example(cpp_program):
    got, _ = glist(cpp_program, CELLS["cubic"], "P", 6.0)
    assert len(got) == 1098 and got[:3] == [(0, 1, 0), (1, 0, 0), (0, 0, 1)]


@pytest.mark.parametrize("letter, kept, dropped", [
    ("F", [(1, 1, 1), (2, 0, 0)], [(1, 0, 0), (1, 1, 0)]),
    ("I", [(1, 1, 0)], [(1, 0, 0)]),
    ("A", [(1, 0, 0), (1, 1, 0)], []),
    ("R", [(1, 0, 0), (1, 1, 0)], []),
])
def test_glist_centring_examples(cpp_program, letter, kept, dropped):
    got = set(glist(cpp_program, CELLS["cubic"], letter, 3.0)[0])
    assert set(kept) <= got and not set(dropped) & got


@pytest.mark.parametrize("ctype, g, ir", [
    ("F", (1, 1, 1), 1), ("f", (2, 0, 0), 1), ("F", (1, 0, 0), 0), ("F", (1.2, 0.9, 1.1), 1),
    ("I", (1, 1, 0), 1), ("i", (1, 0, 0), 0), ("I", (0.9, 0.9, 0.9), 1),
    ("C", (1, 1, 5), 1), ("c", (1, 0, 1), 0), ("P", (1, 0, 0), 1), ("R", (1, 0, 0), 1),
])
def test_crule(cpp_program, ctype, g, ir):
    results, _ = run_probe(cpp_program, f"crule {ctype} {' '.join(map(str, g))}")
    assert values(results, "ir") == [ir]


def zone_list(cpp_program, zonctl):
    results, out = run_probe(cpp_program, f"set zonctl {zonctl}\nzonlis\ndump znlist")
    return [tuple(z) for z in values(results, "znlist")[0]], out


def test_zone_list(cpp_program):
    small, _ = zone_list(cpp_program, 1)
    assert small == [(-1, 0, 0), (0, -1, 0), (0, 1, 0), (1, 0, 0), (0, 0, 1)]
    zones, out = zone_list(cpp_program, 5)
    assert out == [] and zones[0] == (-5, 0, 0)
    expected = {(u, v, w) for w in range(6) for u in range(-5, 6) for v in range(-5, 6)
                if 0 < u * u + v * v + w * w <= 25}
    assert set(zones) == expected and len(zones) == len(expected)
    assert (0, 0, 2) in zones and (0, 0, -1) not in zones


def _metric(cell):
    uc = gemmi.UnitCell(*cell)
    return (np.array(uc.metric_tensor().as_mat33().tolist()),
            np.array(uc.reciprocal_metric_tensor().as_mat33().tolist()))


@pytest.mark.parametrize("cell", ["triclinic", "hexagonal"])
def test_getzon_matches_brute_force(cpp_program, cell):
    G, Gr = _metric(CELLS[cell])
    rng = np.random.default_rng(5)
    beams = rng.normal(size=(6, 3))
    zones = np.array([(u, v, w) for w in range(6) for u in range(-5, 6) for v in range(-5, 6)
                      if 0 < u * u + v * v + w * w <= 25], dtype=float)
    script = setup(CELLS[cell]) + "set zonctl 5\nzonlis\n"
    script += "".join(f"getzon {n} {b[0]} {b[1]} {b[2]}\n" for b in beams for n in (1, 2, 3))
    results, out = run_probe(cpp_program, script)
    assert out == []
    found = iter(values(results, "zone"))

    def cosine(v, z):
        return v @ G @ z / math.sqrt(v @ G @ v) / math.sqrt(z @ G @ z)

    for b in beams:
        v = Gr @ np.array(b, dtype=np.float32)
        c = np.array([cosine(v, z) for z in zones])
        ranked = np.sort(np.abs(c))[::-1]
        for n in (1, 2, 3):
            r = next(found)
            indz = np.array(r["indz"], dtype=float)
            assert r["status"] == 0 and math.gcd(*map(int, r["indz"])) == 1
            assert cosine(v, indz) == pytest.approx(ranked[n - 1], abs=1e-6)
            if n == 1:
                best = zones[np.argmax(np.abs(c))]
                assert np.allclose(np.cross(best, indz), 0)


@pytest.mark.parametrize("beam, n, indz", [
    ((1, 0, 0), 1, [1, 0, 0]), ((0, 0, -1), 1, [0, 0, -1]), ((1, 1, 0), 1, [1, 1, 0]),
    ((1, 0, 0), 10**9, None),  # a huge n ends: the passes stop after the list
])
def test_getzon_cubic_examples(cpp_program, beam, n, indz):
    results, _ = run_probe(cpp_program, setup(CELLS["cubic"]) +
                           f"set zonctl 5\nzonlis\ngetzon {n} {' '.join(map(str, beam))}")
    (r,) = values(results, "zone")
    assert r["status"] == 0
    if indz is not None:
        assert r["indz"] == indz


@pytest.mark.parametrize("cell, zone", [
    ("cubic", (0, 0, 1)), ("cubic", (1, 1, 1)), ("cubic", (1, 2, 3)), ("hexagonal", (0, 0, 1)),
    ("hexagonal", (1, 0, 0)), ("triclinic", (1, -1, 2)), ("triclinic", (0, 1, 0)),
])
def test_base_vectors_and_zone_frame(cpp_program, cell, zone):
    G, Gr = _metric(CELLS[cell])
    z = " ".join(map(str, zone))
    results, out = run_probe(cpp_program, setup(CELLS[cell]) +
                             f"set gctl 6\nsetgls 0\ndump glist\ngetg {z}")
    assert out == []
    gl = [tuple(g) for g in values(results, "glist")[0]]
    (r,) = values(results, "getg")
    assert r["ierr"] == 0
    gx, gy, gz = (np.array(r["g"][i:i + 3]) for i in (0, 3, 6))
    u = np.array(zone)
    assert u @ gx == 0 and u @ gy == 0 and np.any(np.cross(gx, gy))
    in_zone = [g for g in gl if np.dot(u, g) == 0]
    assert tuple(gx) == in_zone[0]  # the shortest vector of the zero layer
    assert abs(u @ gz) == min(abs(np.dot(u, g)) for g in gl if np.dot(u, g))
    if cell == "cubic" and zone == (0, 0, 1):
        assert (tuple(gx), tuple(gy), tuple(gz)) == ((0, 1, 0), (1, 0, 0), (0, 0, 1))

    results, out = run_probe(cpp_program, setup(CELLS[cell]) +
                             f"getamt {z} {' '.join(map(str, gx))}")
    amt = np.array(values(results, "amt")[0]).reshape(3, 3, order="F")
    assert np.allclose(amt.T @ Gr @ amt, np.eye(3), atol=1e-6)  # orthonormal
    assert np.linalg.det(amt) * math.sqrt(np.linalg.det(Gr)) == pytest.approx(1, abs=1e-6)
    def unit(v):
        return v / np.linalg.norm(v)
    assert np.allclose(unit(amt[:, 0]), unit(gx), atol=1e-6)  # x along gx
    assert np.allclose(unit(amt[:, 2]), unit(G @ u), atol=1e-6)  # z along the zone axis


@pytest.mark.parametrize("tiltx, tilty, fi", [(0, 0, 0), (90, 0, 0), (10, -25, 0), (30, 40, 50)])
def test_tilt_matrix_is_the_rotation_rz_rx_ry(cpp_program, tiltx, tilty, fi):
    results, _ = run_probe(cpp_program, setup(CELLS["cubic"]) +
                           f"set tiltx {tiltx}\nset tilty {tilty}\nset fi {fi}\ngetbmt")
    bmt = np.array(values(results, "bmt")[0]).reshape(3, 3, order="F")
    x, y, f = np.radians([tiltx, tilty, fi])
    rx = np.array([[1, 0, 0], [0, np.cos(x), -np.sin(x)], [0, np.sin(x), np.cos(x)]])
    ry = np.array([[np.cos(y), 0, np.sin(y)], [0, 1, 0], [-np.sin(y), 0, np.cos(y)]])
    rz = np.array([[np.cos(f), -np.sin(f), 0], [np.sin(f), np.cos(f), 0], [0, 0, 1]])
    assert np.allclose(bmt, rz @ rx @ ry, atol=1e-7)  # angles pass through single precision
    if (tiltx, tilty, fi) == (0, 0, 0):
        assert np.array_equal(bmt, np.eye(3))
