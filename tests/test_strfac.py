"""Structure factor of one reflection, against full-cell sums from an independent symmetry
expansion (gemmi's space-group operators, numpy)."""
import itertools
import math

import gemmi
import numpy as np
import pytest

import kyros

MOTT_BETHE = 0.023933753
VOLTAGE = 200.0


def metric(cell):
    a, b, c, al, be, ga = cell
    ca, cb, cg = (math.cos(math.radians(v)) for v in (al, be, ga))
    g = np.array([[a * a, a * b * cg, a * c * cb], [a * b * cg, b * b, b * c * ca],
                  [a * c * cb, b * c * ca, c * c]])
    return g, np.linalg.inv(g)


class Crystal:
    """A crystal set up for the engine from an asymmetric unit: operators (halved by the
    inversion through the origin when asked), the sites weighted by their share of the general
    position, and the full cell for the oracle."""

    def __init__(self, cell, hm, sites, fold_inversion=False):
        self.cell = cell
        self.g, self.gr = metric(cell)
        self.vol = math.sqrt(np.linalg.det(self.g))
        ops = gemmi.SpaceGroup(hm).operations()
        self.sym = [(np.array(o.rot) / 24.0, np.array(o.tran) / 24.0) for o in ops.sym_ops]
        self.cen = [np.array(c) / 24.0 for c in ops.cen_ops]
        self.centro = 0
        self.ops = self.sym
        if fold_inversion:
            kept = []
            for r, t in self.sym:
                if not any(np.allclose(r, -r2) and self._lattice(t + t2) for r2, t2 in kept):
                    kept.append((r, t))
            assert 2 * len(kept) == len(self.sym), "no inversion through the origin"
            self.ops, self.centro = kept, 1
        self.sites = [dict(el=el, xyz=np.array(xyz, float), b=b, occ=occ, aniso=aniso)
                      for el, xyz, b, occ, *aniso in sites]
        self.types = sorted({s["el"] for s in self.sites}, key=[s["el"] for s in self.sites].index)
        ngen = len(self.sym) * len(self.cen)
        for s in self.sites:
            s["images"] = self.images(s["xyz"])
            s["weight"] = len(s["images"]) / ngen

    def _lattice(self, t):
        return any(np.allclose(((t - c + 0.5) % 1.0) - 0.5, 0, atol=1e-6) for c in self.cen)

    def images(self, xyz):
        out = []
        for (r, t), c in itertools.product(self.sym, self.cen):
            p = (r @ xyz + t + c) % 1.0
            if not any(np.allclose(((p - q + 0.5) % 1.0) - 0.5, 0, atol=1e-5) for q in out):
                out.append(p)
        return out

    def cf(self, hkl):
        return len(self.cen) if all(abs(np.dot(hkl, c) - round(np.dot(hkl, c))) < 1e-6
                                    for c in self.cen) else 0

    def betas(self, site):
        if site["aniso"]:
            return list(site["aniso"][0])
        g = self.gr * site["b"] / 4.0
        return [g[0, 0], g[1, 1], g[2, 2], g[0, 1], g[0, 2], g[1, 2]]

    def engine_input(self, reflections, full_cell=False, ratio=(1.0, 1.0, 1.0, 1.0)):
        lines = ["cell " + " ".join(map(repr, self.cell)), f"centro {self.centro}",
                 f"ngp {len(self.ops)}"]
        lines += [" ".join(repr(float(v)) for v in list(r.flatten()) + list(t)) for r, t in self.ops]
        lines.append(f"ntype {len(self.types)}")
        for el in self.types:
            it = gemmi.Element(el).it92
            coef = [v for ab in zip(it.a, it.b) for v in ab] + [it.c]
            lines.append(f"{el.upper()} {gemmi.Element(el).atomic_number} " + " ".join(map(repr, coef)))
        atoms = []
        for s in self.sites:
            t = self.types.index(s["el"]) + 1
            xyzs = s["images"] if full_cell else [s["xyz"]]
            for p in xyzs:
                w = 1.0 if full_cell else s["weight"]
                atoms.append(f"{t} {w!r} {s['b']!r} " + " ".join(repr(float(v)) for v in p) + " "
                             + " ".join(repr(float(v)) for v in self.betas(s)) + f" {s['occ']!r}")
        lines += [f"natom {len(atoms)}"] + atoms
        lines += ["ratio " + " ".join(map(repr, ratio)), f"dkv {VOLTAGE!r}", f"refl {len(reflections)}"]
        for kind, hkl, cf, iflag, o3, o4 in reflections:
            lines.append(f"{kind} {hkl[0]} {hkl[1]} {hkl[2]} {cf} {iflag} {o3!r} {o4!r}")
        return "\n".join(lines) + "\n"

    def s2(self, hkl):
        h = np.asarray(hkl, float)
        return 0.25 * h @ self.gr @ h

    def oracle(self, hkl, factor):
        """Full-cell sum: factor(element, s^2) times occupancy, temperature factor and phase of
        every distinct atom of the cell."""
        h = np.asarray(hkl, float)
        total = 0j
        for s in self.sites:
            f = factor(s["el"], self.s2(h)) * s["occ"]
            for (r, t), c in itertools.product(self.sym, self.cen):
                # every operator image, weighted so that each distinct atom counts once
                hr = r.T @ h
                b = self.betas(s)
                beta = np.array([[b[0], b[3], b[4]], [b[3], b[1], b[5]], [b[4], b[5], b[2]]])
                q = hr @ beta @ hr
                total += s["weight"] * f * math.exp(-q) * np.exp(2j * math.pi * (hr @ s["xyz"] + h @ (t + c)))
        return total

    def oracle_isotropic(self, hkl, factor):
        """Full-cell sum over the distinct atoms of the cell (isotropic sites only)."""
        h = np.asarray(hkl, float)
        s2 = self.s2(h)
        return sum(factor(s["el"], s2) * s["occ"] * math.exp(-s["b"] * s2)
                   * sum(np.exp(2j * math.pi * (h @ p)) for p in s["images"]) for s in self.sites)


def xray(el, s2):
    return gemmi.Element(el).it92.calculate_sf(s2)


def run(cpp_program, crystal, reflections, **kw):
    out = cpp_program("scattering_probe", "strfac", input=crystal.engine_input(reflections, **kw))
    return np.array([[float(v) for v in line.split()] for line in out.splitlines()])


HKL = [h for h in itertools.product(range(-3, 4), repeat=3) if any(h)]

CRYSTALS = {
    "rock salt": ((5.6402, 5.6402, 5.6402, 90, 90, 90), "F m -3 m",
                  [("Na", (0, 0, 0), 1.6, 1.0), ("Cl", (0.5, 0.5, 0.5), 1.2, 1.0)], True),
    "silicon, origin 1": ((5.431, 5.431, 5.431, 90, 90, 90), "F d -3 m:1",
                          [("Si", (0, 0, 0), 0.47, 1.0)], False),
    "silicon, origin 2": ((5.431, 5.431, 5.431, 90, 90, 90), "F d -3 m:2",
                          [("Si", (0.125, 0.125, 0.125), 0.47, 1.0)], True),
    "rutile": ((4.594, 4.594, 2.959, 90, 90, 90), "P 42/m n m",
               [("Ti", (0, 0, 0), 0.4, 1.0), ("O", (0.3048, 0.3048, 0), 0.6, 1.0)], True),
    "corundum": ((4.759, 4.759, 12.993, 90, 90, 120), "R -3 c:H",
                 [("Al", (0, 0, 0.3523), 0.3, 1.0), ("O", (0.3064, 0, 0.25), 0.35, 1.0)], True),
    "zincite": ((3.2498, 3.2498, 5.2066, 90, 90, 120), "P 63 m c",
                [("Zn", (1 / 3, 2 / 3, 0), 0.55, 1.0), ("O", (1 / 3, 2 / 3, 0.3819), 0.7, 1.0)], False),
    "P21/c": ((7.1, 9.3, 8.2, 90, 104.5, 90), "P 1 21/c 1",
              [("Fe", (0.12, 0.34, 0.21), 0.8, 1.0), ("O", (0.41, 0.07, 0.33), 1.1, 0.75),
               ("C", (0.5, 0.5, 0.5), 1.3, 1.0)], True),
    "C2/c": ((9.7, 8.9, 5.3, 90, 105.8, 90), "C 1 2/c 1",
             [("Si", (0.29, 0.09, 0.23), 0.5, 1.0), ("Mg", (0, 0.27, 0.25), 0.6, 1.0),
              ("O", (0.11, 0.08, 0.14), 0.7, 1.0)], True),
}


@pytest.mark.parametrize("name", CRYSTALS)
def test_xray_structure_factors_match_full_cell_sum(cpp_program, name):
    cell, hm, sites, fold = CRYSTALS[name]
    for folded in {False, fold}:
        cr = Crystal(cell, hm, sites, fold_inversion=folded)
        got = run(cpp_program, cr, [(1, h, cr.cf(h), 0, 0.0, 0.0) for h in HKL])
        want = np.array([cr.oracle_isotropic(h, xray) for h in HKL])
        scale = sum(len(s["images"]) * gemmi.Element(s["el"]).atomic_number for s in cr.sites)
        np.testing.assert_allclose(got[:, 0] + 1j * got[:, 1], want, atol=2e-5 * scale, rtol=1e-5)
        assert (got[:, 2:] == 0).all()
        if folded:
            assert (got[:, 1] == 0).all()


def test_anisotropic_temperature_factors(cpp_program):
    cell = (7.1, 9.3, 8.2, 90, 104.5, 90)
    sites = [("Fe", (0.12, 0.34, 0.21), 0.8, 1.0, (0.004, 0.002, 0.003, 0.0005, 0.001, -0.0004)),
             ("O", (0.41, 0.07, 0.33), 1.1, 1.0, (0.006, 0.003, 0.002, -0.001, 0.0, 0.0007))]
    cr = Crystal(cell, "P 1 21/c 1", sites, fold_inversion=True)
    got = run(cpp_program, cr, [(1, h, 1, 0, 0.0, 0.0) for h in HKL])
    want = np.array([cr.oracle(h, xray) for h in HKL])
    np.testing.assert_allclose(got[:, 0], want.real, atol=1e-3, rtol=1e-5)
    np.testing.assert_allclose(want.imag, 0, atol=1e-9)


def test_invariants(cpp_program):
    # Friedel pairs, systematic absences and a change of origin.
    cr1 = Crystal(*CRYSTALS["silicon, origin 1"][:3])
    cr2 = Crystal(*CRYSTALS["silicon, origin 2"][:3], fold_inversion=True)
    refl = lambda cr: [(1, h, cr.cf(h), 1, 0.0, 0.0) for h in HKL]
    a1, a2 = run(cpp_program, cr1, refl(cr1)), run(cpp_program, cr2, refl(cr2))
    np.testing.assert_allclose(a1[:, 0], a2[:, 0], atol=1e-4)
    # (200) and (222) are forbidden by the diamond glide, (400) is not.
    for h in [(2, 0, 0), (2, 2, 2), (0, 0, 2)]:
        assert a1[HKL.index(h), 0] < 1e-4
    assert a1[HKL.index((1, 1, 1)), 0] > 10

    zno = Crystal(*CRYSTALS["zincite"][:3])
    got = run(cpp_program, zno, [(1, h, 1, 0, 0.0, 0.0) for h in HKL])
    f = got[:, 0] + 1j * got[:, 1]
    friedel = np.array([f[HKL.index(tuple(-v for v in h))] for h in HKL])
    np.testing.assert_allclose(friedel, np.conj(f), atol=1e-4)
    assert np.abs(f.imag).max() > 1          # non-centrosymmetric: genuinely complex
    p21c = Crystal(*CRYSTALS["P21/c"][:3])
    got = run(cpp_program, p21c, [(1, h, 1, 1, 0.0, 0.0) for h in HKL])
    for h, (amp, *_rest) in zip(HKL, got):
        if (h[0] == 0 and h[2] == 0 and h[1] % 2) or (h[1] == 0 and h[2] % 2):
            assert amp < 1e-4, h


def test_full_cell_load_multiplies_by_the_group_order(cpp_program):
    cr = Crystal(*CRYSTALS["corundum"][:3], fold_inversion=True)
    refl = [(k, h, cr.cf(h), 0, 0.0, 0.0) for h in HKL[:60] for k in (1, 3)]
    asym = run(cpp_program, cr, refl, ratio=(1.0, 1.0, 0.01, 1.0))
    full = run(cpp_program, cr, refl, full_cell=True, ratio=(1.0, 1.0, 0.01, 1.0))
    order = len(cr.ops) * (cr.centro + 1) * len(cr.cen)
    assert order == 36
    np.testing.assert_allclose(full, order * asym, rtol=2e-5, atol=1e-5 * order * np.abs(asym).max())


def test_electron_kinds(cpp_program):
    # Elastic part: Mott-Bethe transform of the X-ray factors; absorptive part: the atoms' own
    # absorptive factors (from the scattering-factor probe) without their Debye-Waller damping.
    cell, hm, sites, _ = CRYSTALS["rutile"]
    cr = Crystal(cell, hm, sites, fold_inversion=True)
    ratios = (1.0, 47.87801 / cr.vol, (1 + 0.001956934 * VOLTAGE) / (math.pi * cr.vol), 1.0)
    hkls = HKL[::7]
    refl = [(k, h, 1, 0, 0.0, 0.0) for h in hkls for k in (2, 3, 4)]
    got = run(cpp_program, cr, refl, ratio=ratios).reshape(len(hkls), 3, 4)

    probe = "".join(f"{s['el'].upper():2.2s}|{max(0.05, s['b'])!r}|{math.sqrt(cr.s2(h))!r}|{VOLTAGE!r}|0\n"
                    for h in hkls for s in cr.sites)
    fp = np.array([float(l.split()[1]) for l in
                   cpp_program("scattering_probe", "atoms", input=probe).splitlines()])
    fp = fp.reshape(len(hkls), len(cr.sites))
    for n, h in enumerate(hkls):
        s2 = cr.s2(h)
        elastic = cr.oracle_isotropic(h, lambda el, s2: MOTT_BETHE * (gemmi.Element(el).atomic_number - xray(el, s2)) / s2)
        absorb = {s["el"]: -fp[n, i] * math.exp(s2 * max(0.05, s["b"])) for i, s in enumerate(cr.sites)}
        absorptive = cr.oracle_isotropic(h, lambda el, s2: absorb[el])
        for k in range(3):
            r = ratios[k + 1]
            np.testing.assert_allclose(got[n, k, 0], r * elastic.real, rtol=1e-4, atol=1e-4 * r)
            np.testing.assert_allclose(got[n, k, 2], r * absorptive.real, rtol=1e-4, atol=1e-6 * r)
            assert got[n, k, 1] == got[n, k, 3] == 0     # centrosymmetric setting


def one_carbon(centro, x=0.0, b=0.0, *aniso):
    return Crystal((4.0, 5.0, 6.0, 90, 90, 90), "P -1" if centro else "P 1",
                   [("C", (x, 0, 0), b, 1.0, *aniso)], fold_inversion=bool(centro))


@pytest.mark.parametrize("centro", [0, 1])
def test_single_carbon_atom(cpp_program, centro):
    cr = one_carbon(centro)
    if centro:
        assert cr.sites[0]["weight"] == 0.5
    got = run(cpp_program, cr, [(1, (1, 0, 0), 1, 0, 0.0, 0.0), (1, (1, 0, 0), 0, 1, 0.0, 0.0)])
    assert got[0, 0] == pytest.approx(xray("C", 1 / 64), rel=1e-6)
    assert got[0, 1] == 0
    assert list(got[1, :2]) == [0.0, 0.0]          # extinct: amplitude 0, phase 0


def test_amplitude_and_phase_form(cpp_program):
    # One atom at x = 1/2 gives (-f, 0): phase 180; at x = 3/4 gives (0, -f): phase -90.  The
    # absorptive part of U has the opposite sign.
    for x, phase in [(0.5, 180.0), (0.75, -90.0), (0.25, 90.0), (0.125, 45.0), (0.625, -135.0)]:
        cr = one_carbon(0, x=x)
        got = run(cpp_program, cr, [(1, (1, 0, 0), 1, 1, 123.0, 456.0), (3, (1, 0, 0), 1, 1, 0, 0)])
        assert got[0, 0] == pytest.approx(xray("C", 1 / 64), rel=1e-6)
        assert got[0, 1] == pytest.approx(phase, abs=1e-4)
        assert list(got[0, 2:]) == [123.0, 456.0]   # X-ray leaves the absorptive pair alone
        assert got[1, 1] == pytest.approx(phase, abs=1e-4)
        assert got[1, 3] == pytest.approx(phase - 180 if phase > 0 else phase + 180, abs=1e-4)


def test_absorptive_part_edge_cases(cpp_program):
    # An absorptive amplitude below 1e-7 gets phase 0; a temperature factor below 0.05 A^2 still
    # gets an absorptive factor, computed at M = 0.05.
    cr = one_carbon(0, x=0.3)
    extinct = run(cpp_program, cr, [(3, (1, 0, 0), 0, 1, 77.0, 88.0)])
    assert list(extinct[0]) == [0.0, 0.0, 0.0, 0.0]
    zero = (0.0,) * 6   # no temperature factor on the elastic sum: B only sets M
    low = run(cpp_program, one_carbon(0, 0.3, 0.01, zero), [(4, (1, 1, 0), 1, 0, 0, 0)])
    none = run(cpp_program, one_carbon(0, 0.3, 0.0, zero), [(4, (1, 1, 0), 1, 0, 0, 0)])
    at_floor = run(cpp_program, one_carbon(0, 0.3, 0.05, zero), [(4, (1, 1, 0), 1, 0, 0, 0)])
    assert low[0, 2] != 0
    np.testing.assert_array_equal(low[0, 2:], none[0, 2:])
    np.testing.assert_allclose(low[0, 2:], at_floor[0, 2:], rtol=1e-6)


def test_reflection_000_of_the_electron_kinds_is_the_mean_inner_potential(cpp_program):
    cell, hm, sites, _ = CRYSTALS["rock salt"]
    cr = Crystal(cell, hm, sites, fold_inversion=True)
    r2 = 47.87801 / cr.vol
    got = run(cpp_program, cr, [(2, (0, 0, 0), 4, 0, 0.0, 0.0), (2, (0, 0, 0), 4, 1, 0.0, 0.0)],
              ratio=(1.0, r2, 1.0, 1.0))
    assert np.isfinite(got).all()
    # zero-angle limit of Mott-Bethe: 0.023934 * sum(a_i b_i) per atom, 4 formula units
    f0 = {el: MOTT_BETHE * sum(a * b for a, b in zip(gemmi.Element(el).it92.a, gemmi.Element(el).it92.b))
          for el in ("Na", "Cl")}
    v0 = r2 * 4 * (f0["Na"] + f0["Cl"])
    assert got[0, 0] == pytest.approx(v0, rel=1e-5)
    assert 5 < v0 < 20            # volts: the mean inner potential of an ionic crystal
    assert got[0, 1] == 0 and got[1, 1] == 0
    assert got[0, 2] < 0          # absorptive part of the mean potential


# Settings of the engine's space-group table for the crystals above.
SETTINGS = {"rock salt": (225, 1), "silicon, origin 1": (227, 1), "silicon, origin 2": (227, 2),
            "rutile": (136, 1), "corundum": (167, 1), "zincite": (186, 1), "P21/c": (14, 1),
            "C2/c": (15, 1)}


def run_loaded(cpp_program, name, cty, reflections, ratio=(1.0, 1.0, 1.0, 1.0)):
    cell, _, sites, _ = CRYSTALS[name]
    lines = ["cell " + " ".join(map(repr, cell)), f"sites {len(sites)}"]
    lines += [f"{el}#{n + 1} {xyz[0]!r} {xyz[1]!r} {xyz[2]!r} {b!r} {occ!r}"
              for n, (el, xyz, b, occ) in enumerate(sites)]
    lines += ["spg %d %d" % SETTINGS[name], f"cty {cty}", "ratio " + " ".join(map(repr, ratio)),
              f"dkv {VOLTAGE!r}", f"refl {len(reflections)}"]
    lines += [f"{k} {h[0]} {h[1]} {h[2]} {iflag}" for k, h, iflag in reflections]
    out = cpp_program("scattering_probe", "load", input="\n".join(lines) + "\n").splitlines()
    natom, ngp, centro, ncsub = map(int, out[0].split())
    return (natom, ngp, centro, ncsub), np.array([[float(v) for v in l.split()] for l in out[1:]])


@pytest.mark.parametrize("name", SETTINGS)
def test_loaded_crystals(cpp_program, name):
    # The crystal loader's expansion, in both modes, against the full-cell sum.
    cell, hm, sites, fold = CRYSTALS[name]
    cr = Crystal(cell, hm, sites)
    want = np.array([cr.oracle_isotropic(h, xray) for h in HKL])
    scale = sum(len(s["images"]) * gemmi.Element(s["el"]).atomic_number for s in cr.sites)
    (natom, ngp, centro, ncsub), asym = run_loaded(cpp_program, name, 0, [(1, h, 0) for h in HKL])
    assert natom == len(sites)
    np.testing.assert_allclose(asym[:, 0] + 1j * asym[:, 1], want, atol=2e-5 * scale, rtol=1e-5)
    (natom, _, _, _), full = run_loaded(cpp_program, name, 1, [(1, h, 0) for h in HKL])
    assert natom == sum(len(s["images"]) for s in cr.sites)
    order = ngp * (centro + 1) * ncsub
    assert order == len(cr.sym) * len(cr.cen)
    np.testing.assert_allclose(full[:, :2], order * asym[:, :2], rtol=2e-5, atol=2e-5 * order * scale)


def test_released_crystal_gives_zero(cpp_program):
    out = cpp_program("scattering_probe", "released").split()
    assert [float(v) for v in out] == [0, 0, 9, 9, 0, 0, 0, 0]


def test_shared_absorptive_factors_sum_bit_for_bit(cpp_program):
    # Atoms of one type with one temperature factor share their absorptive factor: the table of
    # a crystal whose atoms share types and temperature factors (B below 0.05 counting as 0.05,
    # B above 2 as 2 in the absorptive factor) is, bit for bit, the sum in atom order of the
    # values of each atom alone.
    sites = [("Si", (0.1, 0.2, 0.3), 0.5, 1.0), ("Si", (0.6, 0.1, 0.7), 0.5, 1.0),
             ("O", (0.3, 0.8, 0.1), 0.01, 1.0), ("Si", (0.2, 0.4, 0.9), 0.9, 0.5),
             ("O", (0.7, 0.7, 0.4), 0.03, 1.0), ("O", (0.9, 0.3, 0.6), 0.5, 1.0),
             ("Fe", (0.4, 0.5, 0.2), 3.0, 1.0), ("Fe", (0.8, 0.9, 0.8), 2.5, 1.0)]
    cell = (5.1, 6.3, 7.2, 92, 97, 101)
    refl = [(k, h, 1, 0, 0.0, 0.0) for h in HKL[::11] for k in (2, 3, 4)]
    together = run(cpp_program, Crystal(cell, "P 1", sites), refl)
    alone = [run(cpp_program, Crystal(cell, "P 1", [s]), refl) for s in sites]
    summed = np.zeros_like(together)
    for part in alone:
        summed = summed + part
    assert np.array_equal(together, summed)
    assert np.all(together[:, 2] != 0)


def test_absorptive_factors_follow_a_new_temperature_factor():
    # A table after another crystal with the same atom types but other temperature factors is
    # the table of the crystal itself.
    def table(b):
        att = np.array([[0.1, 0.2, 0.3, b, 1.0], [0.6, 0.1, 0.7, b, 1.0]], np.float32, order="F")
        labels = np.array([list("Si".ljust(10))] * 2, dtype="S1")
        assert kyros.dif.loadcrystal(np.array((5.1, 6.3, 7.2, 90, 90, 90), np.float32), att, labels,
                                     np.array([1, 1], np.int32)) == 0
        nb, ret = kyros.csf.generate_sf(200.0, 0.6, 4, 0)
        assert ret == 0
        return np.array([kyros.csf.get_sf(i)[6:] for i in range(2, nb + 1)])

    first, other, again = table(0.5), table(1.5), table(0.5)
    assert np.array_equal(first, again)
    assert not np.allclose(first, other, rtol=1e-3)
