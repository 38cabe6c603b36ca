"""Electron scattering factor with absorptive part, and the Lagrange interpolation helpers."""
import math

import gemmi
import numpy as np
import pytest

S_GRID = [0, 0.05, 0.1, 0.15, 0.2, 0.25, 0.3, 0.35, 0.4, 0.45, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0, 1.2,
          1.4, 1.6, 1.8, 2.0, 2.5, 3.0, 3.5, 4.0, 5.0, 6.0]
M_GRID = [0.05, 0.15, 0.3, 0.7, 1.3, 2.0]
X_GRID = [0, 0.005, 0.025, 0.07, 0.2, 0.5, 1.2, 2.0, 3.5, 6.0]

# Reference rows of the elastic factor (0.001 A).
ELASTIC = {
    "H ": [529, 510, 450, 382, 311, 249, 199, 160, 130, 107, 89, 64, 48, 37, 29, 24, 17, 12, 10,
           8, 7, 4, 3, 2, 1, 1, 1],
    "C ": [2509, 2406, 2138, 1796, 1460, 1168, 932, 748, 606, 497, 413, 297, 223, 175, 141, 117,
           85, 64, 51, 41, 34, 22, 16, 12, 9, 6, 4],
    "FE": [7165, 6669, 5558, 4436, 3562, 2928, 2461, 2104, 1818, 1584, 1388, 1080, 854, 686, 561,
           466, 336, 255, 202, 165, 136, 91, 65, 48, 37, 24, 17],
    "CF": [16841, 15850, 13200, 10716, 8850, 7466, 6393, 5528, 4815, 4222, 3726, 2957, 2400, 1987,
           1673, 1427, 1076, 843, 679, 560, 469, 316, 225, 168, 132, 87, 61],
}
# Reference absorptive table of hydrogen: rows over M*S^2, each over M, with its scale pair.
H_ABSORPTIVE = [[264, 307, 358, 457, 563, 657], [311, 343, 387, 478, 578, 667],
                [460, 473, 495, 556, 637, 715], [663, 676, 681, 704, 748, 797],
                [837, 937, 948, 939, 942, 954], [716, 921, 999, 985, 978, 983],
                [608, 379, 479, 563, 571, 585], [156, 0, 121, 226, 236, 256],
                [23.2, 54.5, 26.8, 89.2, 107, 106], [168, 184, 125, 169, 181, 180]]
H_IA, H_IB = 3459366, 672

SYMBOLS = ("H HE LI BE B C N O F NE NA MG AL SI P S CL AR K CA SC TI V CR MN FE CO NI CU ZN GA GE "
           "AS SE BR KR RB SR Y ZR NB MO TC RU RH PD AG CD IN SN SB TE I XE CS BA LA CE PR ND PM SM "
           "EU GD TB DY HO ER TM YB LU HF TA W RE OS IR PT AU HG TL PB BI PO AT RN FR RA AC TH PA U "
           "NP PU AM CM BK CF").split()


def beta(kv):
    """Electron speed over the speed of light, from the rest energy 510.999 keV."""
    gamma = 1 + kv / 510.999
    return math.sqrt(1 - 1 / gamma ** 2)


@pytest.fixture(scope="module")
def atoms(cpp_program):
    """atoms([(symbol, M, S, kV, ierr), ...]) -> list of (F, FP, M after, ierr after)."""
    def run(cases):
        text = "".join(f"{sym:2.2s}|{m!r}|{s!r}|{kv!r}|{ierr}\n" for sym, m, s, kv, ierr in cases)
        out = cpp_program("scattering_probe", "atoms", input=text)
        rows = [line.split() for line in out.splitlines() if line.strip() and "rror" not in line
                and "terminated" not in line]
        return [(float(a), float(b), float(c), int(d)) for a, b, c, d in rows]
    return run


def test_reference_elastic_rows_at_the_nodes(atoms):
    # The grid points are single-precision numbers.
    cases = [(sym, 0.0, float(np.float32(s)), 200.0, 0) for sym in ELASTIC for s in S_GRID]
    got = np.array([r[0] for r in atoms(cases)]).reshape(len(ELASTIC), 27)
    np.testing.assert_allclose(got, np.array(list(ELASTIC.values())) / 1000, rtol=1e-12, atol=1e-12)


def test_reference_absorptive_table_of_hydrogen_at_the_nodes(atoms):
    # At a node (M, M S^2) of the grid, beta*FP/F is the stored ratio itself.
    expected, cases = [], []
    for i, x in enumerate(X_GRID):
        for j, m in enumerate(M_GRID):
            s = math.sqrt(x / m)
            if s > 6:
                continue
            v = np.float32(H_ABSORPTIVE[i][j])
            r = (v * np.float32(10) / np.float32(H_IA) - np.float32(H_IB) * np.float32(1e-6)) \
                * np.exp(np.float32(x))
            expected.append(float(r))
            cases.append(("H", m, s, 300.0, 0))
    got = np.array([fp * beta(300.0) / f for f, fp, _, _ in atoms(cases)])
    scale = np.abs(expected).max()
    np.testing.assert_allclose(got, expected, rtol=1e-4, atol=1e-5 * scale)


def test_elastic_tables_follow_mott_bethe_for_all_elements(atoms):
    # Independent oracle: Mott-Bethe transform of the IT92 X-ray form factors (gemmi), valid to
    # S = 2; and the small-angle electron fits of ITC Table 4.3.2.2 (gemmi's c4322).
    s_mb = [0.5, 0.8, 1.2, 1.6, 2.0]
    s_small = [0.0, 0.1, 0.2]
    cases = [(sym, 0.0, s, 200.0, 0) for sym in SYMBOLS for s in s_mb + s_small]
    got = np.array([r[0] for r in atoms(cases)]).reshape(98, len(s_mb) + len(s_small))
    for z, sym in enumerate(SYMBOLS, start=1):
        if z == 1:
            continue  # the hydrogen row is the reference row (bonded hydrogen)
        el = gemmi.Element(z)
        mb = [0.023934 * (z - el.it92.calculate_sf(s * s)) / (s * s) for s in s_mb]
        # 3 % for the fits, plus the half unit of the table's last digit
        np.testing.assert_allclose(got[z - 1, :len(s_mb)], mb, rtol=0.03, atol=6e-4, err_msg=sym)
        small = [el.c4322.calculate_sf(s * s) for s in s_small]
        np.testing.assert_allclose(got[z - 1, len(s_mb):], small, rtol=0.05, err_msg=sym)


def test_absorptive_factor_is_physical_for_all_elements(atoms):
    # At S = 0 the absorptive factor is positive, grows with M and with Z (at fixed M).
    cases = [(sym, m, 0.0, 200.0, 0) for sym in SYMBOLS for m in (0.1, 0.5, 1.0)]
    fp = np.array([r[1] for r in atoms(cases)]).reshape(98, 3)
    assert (fp > 0).all()
    assert (np.diff(fp, axis=1) > 0).all()
    heavy, light = fp[60:, 1], fp[:10, 1]
    assert heavy.min() > light.max()


@pytest.mark.parametrize("sym", ["H", "C", "SI", "FE", "AU", "CF"])
def test_absorptive_factor_is_continuous(atoms, sym):
    # Scans through every branch of the interpolation (small and large M S^2, all M brackets):
    # no jump between neighbouring points is much larger than the typical step.
    for m in (0.05, 0.1, 0.3, 1.0, 1.9):
        s = np.linspace(0.0, min(6.0, math.sqrt(6.0 / m)) * 0.999, 400)
        res = atoms([(sym, m, float(v), 200.0, 0) for v in s])
        fp = np.array([r[1] for r in res])
        steps = np.abs(np.diff(fp))
        assert steps.max() < 0.03 * np.abs(fp).max() + 1e-9, (sym, m)


def test_status_codes_and_clipping(atoms):
    cases = [
        # symbol, M, S, kV, ierr in -> ierr out, M out
        (("C", 0.5, 1.0, 200.0, 0), 0, 0.5),
        (("C", 0.5, 1.0, 200.0, 7), 0, 0.5),
        (("XX", 0.5, 1.0, 200.0, 0), 1, 0.5),
        (("CV", 0.5, 1.0, 200.0, 0), 1, 0.5),
        ((" C", 0.5, 1.0, 200.0, 0), 1, 0.5),        # not boron: symbols match whole cells
        (("C", -0.1, 1.0, 200.0, 0), 2, -0.1),
        (("C", 0.5, -1.0, 200.0, 0), 3, 0.5),
        (("C", 0.5, 1.0, 0.0, 0), 4, 0.5),
        (("C", 0.5, 1.0, 10001.0, 0), 4, 0.5),
        (("XX", -1.0, -1.0, 0.0, 0), 4, -1.0),        # the highest-numbered failed check decides
        (("XX", 3.0, -1.0, 200.0, 0), 3, 2.0),         # M is clipped even when a check fails
        (("C", 3.0, 1.0, 200.0, 0), 0, 2.0),
        (("C", 0.5, 1.0, 200.0, -6), -6, 0.5),          # valid input keeps a negative ierr
        (("C", 0.5, -1.0, 200.0, -6), 3, 0.5),          # message printed, status returned
        (("C", 0.5, 6.5, 200.0, 0), 0, 0.5),            # beyond the tables: zeros, status 0
    ]
    got = atoms([c for c, _, _ in cases])
    for (case, ierr, m), (f, fp, m_out, ierr_out) in zip(cases, got):
        assert (ierr_out, m_out) == (ierr, m), case
        if ierr > 0 or case[2] > 6:
            assert (f, fp) == (0.0, 0.0), case


def test_fatal_message_is_printed_and_the_call_returns(cpp_program):
    out = cpp_program("scattering_probe", "atoms", input="C |0.5|1.0|0|-6\n")
    assert out.splitlines() == ["", " Fatal error - KVOLTS out of range.", "",
                                " Execution terminated.", "", "0 0 0.5 4"]


def test_edge_cases_of_the_tables(atoms):
    (h0, h0p, _, _), (c3, c3p, c3m, _), (c2, _, _, _), (c2x, c2xp, _, _), (e6, _, _, _), \
        (e6x, e6xp, _, _), (low, lowp, _, _) = atoms([
            ("H", 0.05, 0.0, 200.0, 0),
            ("C", 3.0, 0.5, 200.0, 0), ("C", 2.0, 0.5, 200.0, 0),
            ("C", 2.0, math.sqrt(0.375), 200.0, 0),   # same M S^2 = 0.75 as M = 3, S = 0.5
            ("C", 0.1, 6.0, 200.0, 0), ("C", 0.1, 6.0 + 1e-9, 200.0, 0),
            ("C", 0.04, 0.5, 200.0, 0)])
    assert h0 == pytest.approx(0.529, abs=1e-12) and h0p > 0
    # M = 3: the damping uses 3.0, the absorptive interpolation 2.0, the caller sees 2.0.
    assert c3m == 2.0
    assert c3 == pytest.approx(c2 * math.exp(-(3.0 - 2.0) * 0.25), rel=1e-12)
    assert c3p / c3 == pytest.approx(c2xp / c2x, rel=1e-9)
    assert e6 == pytest.approx(0.004 * math.exp(-0.1 * 36), rel=1e-9)
    assert (e6x, e6xp) == (0.0, 0.0)
    assert low > 0 and lowp == 0.0


def test_absorptive_factor_scales_as_one_over_beta(atoms):
    kvs = [20.0, 100.0, 200.0, 300.0, 1000.0, 3000.0]
    for sym, m, s in [("SI", 0.4, 0.3), ("AU", 0.8, 1.1), ("O", 1.5, 1.2)]:
        res = atoms([(sym, m, s, kv, 0) for kv in kvs])
        f = [r[0] for r in res]
        assert max(f) == min(f)
        scaled = [r[1] * beta(kv) for r, kv in zip(res, kvs)]
        np.testing.assert_allclose(scaled, scaled[0], rtol=1e-4)


def test_lagrange_helpers_reproduce_polynomials(cpp_program):
    rng = np.random.default_rng(7)
    num = lambda vals: " ".join(repr(float(v)) for v in np.ravel(vals))
    lines, expected = [], []
    for _ in range(20):
        c = rng.normal(size=4)
        x = np.sort(rng.uniform(0, 3, 4))
        t = rng.uniform(-1, 4)
        lines.append(f"4 {num(x)} {num(t)} {num([np.polyval(c, v) for v in x])}")
        expected.append(np.polyval(c, t))
        x3 = x[:3]
        lines.append(f"3 {num(x3)} {num(t)} {num([np.polyval(c[1:], v) for v in x3])}")
        expected.append(np.polyval(c[1:], t))
        # Quadratic in both variables; w is a 4 x 4 column-major block, columns over q.
        a = rng.normal(size=(3, 3))
        xp, xq = np.sort(rng.uniform(0, 2, 3)), np.sort(rng.uniform(0, 2, 3))
        poly = lambda p, q: sum(a[i, k] * p ** i * q ** k for i in range(3) for k in range(3))
        w = np.zeros((4, 4))
        for i in range(3):
            for k in range(3):
                w[i, k] = poly(xp[i], xq[k])
        p, q = rng.uniform(0, 2, 2)
        lines.append(f"9 {num([p, q])} {num(xp)} {num(xq)} {num(w.flatten(order='F'))}")
        expected.append(poly(p, q))
    got = [float(v) for v in cpp_program("scattering_probe", "lagrange", input="\n".join(lines)).split()]
    np.testing.assert_allclose(got, expected, rtol=1e-5, atol=1e-5 * np.abs(expected).max())
