"""kyros.csf: structure-factor tables against full-cell sums from an independent symmetry
expansion (gemmi's operators, numpy), the reduction to one reflection per symmetry class, the
kinds of structure factor, and the readers' refusals."""
import itertools
import math

import gemmi
import numpy as np
import pytest

from crystal_oracle import images, operators

kyros = pytest.importorskip("kyros")
dif, csf = kyros.dif, kyros.csf

# name: cell, (space group, setting), sites (label, x, y, z, B)
CRYSTALS = {
    "silicon": ((5.431, 5.431, 5.431, 90, 90, 90), (227, 2), [("Si", .125, .125, .125, 0.47)]),
    "rock salt": ((5.6402, 5.6402, 5.6402, 90, 90, 90), (225, 1),
                  [("Na", 0, 0, 0, 1.6), ("Cl", .5, .5, .5, 1.2)]),
    "corundum": ((4.7589, 4.7589, 12.991, 90, 90, 120), (167, 1),
                 [("Al", 0, 0, .35216, 0.3), ("O", .30624, 0, .25, 0.35)]),
    "zincite": ((3.2498, 3.2498, 5.2066, 90, 90, 120), (186, 1),
                [("Zn", 1 / 3, 2 / 3, 0, 0.55), ("O", 1 / 3, 2 / 3, .3819, 0.7)]),
    "P21/c": ((7.1, 9.3, 8.2, 90, 104.5, 90), (14, 1),
              [("Fe", .12, .34, .21, 0.8), ("O", .41, .07, .33, 1.1)]),
}
SMAX = 0.62  # 1/A; no reflection of these crystals lies within 1e-4 of it


def load(name, b_scale=1.0):
    cell, spg, sites = CRYSTALS[name]
    att = np.zeros((len(sites), 5), np.float32, order="F")
    for i, (_, x, y, z, b) in enumerate(sites):
        att[i] = (x, y, z, b * b_scale, 1.0)
    names = np.array([list(s[0].ljust(10)) for s in sites], dtype="S1")
    assert dif.loadcrystal(np.array(cell, np.float32), att, names, np.array(spg, np.int32)) == 0


def table(kv, smax, kind, iflag):
    nb, ret = csf.generate_sf(kv, smax, kind, iflag)
    assert ret == 0
    rows = [csf.get_sf(i) for i in range(1, nb + 1)]
    assert all(r[0] == 0 for r in rows)
    return np.array([r[1:4] for r in rows], int), np.array([r[4:] for r in rows])


def half_length(cell, hkl):
    return 0.5 / gemmi.UnitCell(*cell).calculate_d(list(map(int, hkl))) if any(hkl) else 0.0


def oracle_xray(name, hkl):
    """F(hkl) summed over every distinct atom of the cell (IT92 form factors from gemmi)."""
    cell, spg, sites = CRYSTALS[name]
    s2 = half_length(cell, hkl) ** 2
    total = 0j
    for label, x, y, z, b in sites:
        f = gemmi.Element(label).it92.calculate_sf(s2) * math.exp(-b * s2)
        total += f * sum(np.exp(2j * math.pi * np.dot(hkl, p)) for p in images(*spg, (x, y, z)))
    return total


def classes(name, smax):
    """Independent enumeration: the reflections the lattice centring allows with s <= smax,
    grouped into orbits under the point group and Friedel's law."""
    cell, spg, _ = CRYSTALS[name]
    ops = operators(*spg)
    rots = {r for r, _ in ops}
    centring = {t for r, t in ops if r == (1, 0, 0, 0, 1, 0, 0, 0, 1)}
    n = int(2 * smax * max(cell[:3])) + 2
    orbits = {}
    for hkl in itertools.product(range(-n, n + 1), repeat=3):
        if any(sum(h * c for h, c in zip(hkl, t)) % 24 for t in centring):
            continue  # extinct by the centring
        if half_length(cell, hkl) > smax:
            continue
        orbit = frozenset(tuple(sign * int(v) for v in np.array(r).reshape(3, 3).T @ hkl)
                          for r in rots for sign in (1, -1))
        orbits[orbit] = orbit
    return set(orbits)


@pytest.mark.parametrize("name", CRYSTALS)
def test_xray_table_matches_full_cell_sum(name):
    load(name)
    hkl, ri = table(200.0, SMAX, csf.csf_xray, 0)
    _, ap = table(200.0, SMAX, csf.csf_xray, 1)
    want = np.array([oracle_xray(name, h) for h in hkl[1:]])
    scale = np.abs(want).max()
    np.testing.assert_allclose(ri[1:, 2] + 1j * ri[1:, 3], want, atol=3e-6 * scale, rtol=2e-5)
    # amplitude and phase describe the same value
    np.testing.assert_allclose(ap[1:, 2] * np.exp(1j * np.radians(ap[1:, 3])), want, atol=3e-6 * scale, rtol=2e-5)
    assert ((ap[:, 3] > -180) & (ap[:, 3] <= 180)).all()


@pytest.mark.parametrize("name", CRYSTALS)
def test_one_reflection_per_symmetry_class(name):
    load(name)
    cell = CRYSTALS[name][0]
    hkl, val = table(200.0, SMAX, csf.csf_xray, 0)
    # origin first, with its initial record; then ascending s with s and d of the metric
    assert tuple(hkl[0]) == (0, 0, 0) and tuple(val[0]) == (1.0, 0.5, 0.0, 0.0)
    s = val[1:, 0]
    assert (np.diff(s) >= -1e-6).all() and s.max() <= SMAX
    np.testing.assert_allclose(s, [half_length(cell, h) for h in hkl[1:]], rtol=1e-6)
    np.testing.assert_allclose(val[1:, 1], 0.5 / s, rtol=1e-6)
    # every class of the independent enumeration exactly once
    orbits = classes(name, SMAX)
    hit = [next(o for o in orbits if tuple(h) in o) for h in hkl]
    assert len(hit) == len(set(hit)) == len(orbits)


def test_scales_of_the_electron_kinds():
    load("rock salt")
    kv = 120.0
    hkl2, v = table(kv, 0.5, csf.csf_v, 0)
    hkl3, u = table(kv, 0.5, csf.csf_u, 0)
    assert (hkl2 == hkl3).all()
    vol = 5.6402 ** 3
    ratio2 = np.float32(47.87801) / np.float32(vol)
    ratio3 = (1 + np.float32(0.001956934) * np.float32(kv)) / (np.float32(math.pi) * np.float32(vol))
    np.testing.assert_allclose(u[1:, 2], v[1:, 2] * float(ratio3 / ratio2), rtol=2e-5, atol=1e-9)
    # s of the electron kinds is that of the metric, as for X-rays
    np.testing.assert_allclose(u[1:, 0], v[1:, 0])


@pytest.mark.parametrize("name", ["silicon", "rock salt", "corundum"])
def test_absorptive_part(name):
    ratios = []
    for b_scale in (0.5, 1.0, 2.0):
        load(name, b_scale)
        _, u = table(200.0, 0.5, csf.csf_u, 1)
        _, a = table(200.0, 0.5, csf.csf_a, 1)
        strong = u[1:, 2] > 1e-3 * u[1:, 2].max()
        assert strong.sum() >= 5
        assert (a[1:, 2][strong] > 0).all() and (a[1:, 2][strong] < u[1:, 2][strong]).all()
        ratios.append(a[1:, 2][strong] / u[1:, 2][strong])
    # absorption from thermal diffuse scattering grows with the temperature factor
    assert (np.diff(ratios, axis=0) > 0).all()


def test_limits_of_the_list(capfd):
    load("silicon")
    assert csf.generate_sf() == (0, 2)            # kind 0 refused
    assert csf.generate_sf(200.0, -0.1, 1, 0) == (0, 0)
    assert csf.generate_sf(200.0, 0.0, 3, 0) == (1, 0)
    assert csf.get_sf(1) == (0, 0, 0, 0, 1.0, 0.5, 0.0, 0.0)
    assert csf.generate_sf(200.0, 0.5, 5, 0) == (0, 2)
    nb, ret = csf.generate_sf(200.0, 0.5, 1, -1)
    assert (nb, ret) == (0, -1)
    assert csf.get_sf(2)[4:] == (1.0, 0.5, 0.0, 0.0)  # left as initialised
    capfd.readouterr()
    # more than 32767 classes: a triclinic cell of 1500 A^3
    cell = np.array((10.0, 11.0, 13.7, 80, 85, 95), np.float32)
    att = np.array([[0.1, 0.2, 0.3, 0.5, 1.0]], np.float32, order="F")
    assert dif.loadcrystal(cell, att, np.array([list("C".ljust(10))], "S1"), np.array((1, 1), np.int32)) == 0
    nb, ret = csf.generate_sf(200.0, 1.5, 1, 0)
    assert (nb, ret) == (0, 3)
    assert capfd.readouterr().out.startswith(" Number of beams can not exceed limit:        32767")
    assert csf.get_sf(1)[0] == 1


def test_readers_and_calls_out_of_order(capfd):
    load("rock salt")
    csf.delete_sfmem()
    capfd.readouterr()
    assert csf.get_sf(0) == (1, 0, 0, 0, 0.0, 0.0, 0.0, 0.0)
    assert csf.get_sf(1)[0] == 1
    csf.sfact_csf(1, 0, 0)
    assert capfd.readouterr().out.splitlines() == [" Index error:            0", " Index error:            1",
                                                   " Error retrieving structure factor data "]
    # a failed call leaves a longer reflection list than the table it kept
    nb, _ = csf.generate_sf(200.0, 0.3, 1, 0)
    assert csf.generate_sf(200.0, 0.6, 0, 0) == (0, 2)
    capfd.readouterr()
    assert csf.get_sf(nb)[0] == 0
    assert csf.get_sf(nb + 1) == (2, 0, 0, 0, 0.0, 0.0, 0.0, 0.0)
    assert capfd.readouterr().out == " Error retrieving structure factor data \n"


def test_recompute_and_resort_a_table(capfd):
    load("corundum")
    smax = 0.45
    hkl1, x = table(200.0, smax, csf.csf_xray, 0)
    ranges = csf.est_sfbeams(smax)
    assert [list(g) for g in ranges[4:]] == [[0, -1, 1], [1, 0, 1], [-1, 1, 1]]
    # same ranges again, then the U table from the reflection list
    csf.setsfgls(smax, *ranges)
    csf.sfact_csf(3, 0, 0)
    got = np.array([csf.get_sf(i)[1:] for i in range(1, len(hkl1) + 1)])
    _, u = table(200.0, smax, csf.csf_u, 0)
    np.testing.assert_allclose(got[:, 3:], u, rtol=1e-6)
    # reverse the order by keys sorted in place, and recompute
    csf.setsfgls(smax, *ranges)
    keys = -np.arange(len(hkl1), dtype=np.float64)
    csf.sfsortin(keys, len(hkl1))
    assert (keys == np.sort(keys)).all()
    csf.sfact_csf(1, 0, 0)
    got = np.array([csf.get_sf(i)[1:4] for i in range(2, len(hkl1) + 1)])
    assert (got == hkl1[::-1][1:]).all()
    # a count beyond the keys is refused
    csf.setsfgls(smax, *ranges)
    capfd.readouterr()
    keys = np.zeros(3)
    csf.sfsortin(keys, 4)
    assert capfd.readouterr().out.startswith(" Error in sfsortin call:")
    # a capacity below the number kept is refused, leaving no list
    csf.setsfgls(smax, *ranges[:3], 5, *ranges[4:])
    assert capfd.readouterr().out == " Number of beams can not exceed limit:            5\n"
    csf.sfact_csf(1, 0, 0)
    assert "Error retrieving" in capfd.readouterr().out
