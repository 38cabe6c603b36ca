#!/usr/bin/env python3
"""Generate engine/crystal/electron_tables.inc: the elastic and absorptive electron scattering
tables of the 98 elements H to Cf used by the electron scattering factor (scattering.cpp).

Method and sources: tools/electron_tables.md.  Run from anywhere:

    python3 tools/gen_electron_tables.py [--data DIR] [--out FILE] [--report]

--data names the directory with peng_4323.csv and wk1995.csv; --report prints the agreement of
the regenerated values with the reference rows that the table keeps verbatim.
"""
import argparse
import csv
import pathlib
import sys

import numpy as np
from table_check import write_or_check

ROOT = pathlib.Path(__file__).resolve().parent.parent

SYMBOLS = ("H HE LI BE B C N O F NE NA MG AL SI P S CL AR K CA SC TI V CR MN FE CO NI CU ZN GA GE "
           "AS SE BR KR RB SR Y ZR NB MO TC RU RH PD AG CD IN SN SB TE I XE CS BA LA CE PR ND PM SM "
           "EU GD TB DY HO ER TM YB LU HF TA W RE OS IR PT AU HG TL PB BI PO AT RN FR RA AC TH PA U "
           "NP PU AM CM BK CF").split()
assert len(SYMBOLS) == 98

# Grids: S = sin(theta)/lambda (1/A), Debye-Waller M (A^2), M*S^2.
S_GRID = np.array([0, 0.05, 0.1, 0.15, 0.2, 0.25, 0.3, 0.35, 0.4, 0.45, 0.5, 0.6, 0.7, 0.8, 0.9,
                   1.0, 1.2, 1.4, 1.6, 1.8, 2.0, 2.5, 3.0, 3.5, 4.0, 5.0, 6.0])
M_GRID = np.array([0.05, 0.15, 0.3, 0.7, 1.3, 2.0])
X_GRID = np.array([0, 0.005, 0.025, 0.07, 0.2, 0.5, 1.2, 2.0, 3.5, 6.0])

MOTT_BETHE = 0.023934     # m0 e^2 / (8 pi eps0 h^2) = 1/(8 pi^2 a0), in A
COMPTON = 0.0242631       # h / (m0 c), A
BLEND = (0.15, 0.30)      # S range (1/A) over which the five-Gaussian fit hands over to Mott-Bethe

# Reference values kept verbatim: elastic rows (0.001 A) ...
FE_REF = {
    "H": [529, 510, 450, 382, 311, 249, 199, 160, 130, 107, 89, 64, 48, 37, 29, 24, 17, 12, 10, 8,
          7, 4, 3, 2, 1, 1, 1],
    "C": [2509, 2406, 2138, 1796, 1460, 1168, 932, 748, 606, 497, 413, 297, 223, 175, 141, 117, 85,
          64, 51, 41, 34, 22, 16, 12, 9, 6, 4],
    "FE": [7165, 6669, 5558, 4436, 3562, 2928, 2461, 2104, 1818, 1584, 1388, 1080, 854, 686, 561,
           466, 336, 255, 202, 165, 136, 91, 65, 48, 37, 24, 17],
    "CF": [16841, 15850, 13200, 10716, 8850, 7466, 6393, 5528, 4815, 4222, 3726, 2957, 2400, 1987,
           1673, 1427, 1076, 843, 679, 560, 469, 316, 225, 168, 132, 87, 61],
}
# ... the absorptive table of H, rows over M*S^2, each over M ...
TA_REF_H = np.array([
    [264, 307, 358, 457, 563, 657], [311, 343, 387, 478, 578, 667], [460, 473, 495, 556, 637, 715],
    [663, 676, 681, 704, 748, 797], [837, 937, 948, 939, 942, 954], [716, 921, 999, 985, 978, 983],
    [608, 379, 479, 563, 571, 585], [156, 0, 121, 226, 236, 256],
    [23.2, 54.5, 26.8, 89.2, 107, 106], [168, 184, 125, 169, 181, 180]])
# ... and the scale pairs (IA, IB).
SCALE_REF = {"H": (3459366, 672), "C": (653425, 2832), "SI": (289074, 6202), "FE": (157491, 11124),
             "AU": (53582, 30143), "CF": (43537, 35963)}


def read_gaussians(path, with_constant):
    rows = [line for line in open(path) if not line.startswith("#")]
    out = []
    for z, r in enumerate(csv.DictReader(rows), start=1):
        if int(r["Z"]) != z or r["symbol"].upper() != SYMBOLS[z - 1]:
            sys.exit(f"{path}: row {z} is {r['Z']} {r['symbol']}, expected {SYMBOLS[z - 1]}")
        a = np.array([float(r[f"a{i}"]) for i in range(1, 6)])
        b = np.array([float(r[f"b{i}"]) for i in range(1, 6)])
        out.append((a, b, float(r["c"]) if with_constant else 0.0))
    if len(out) != 98:
        sys.exit(f"{path}: {len(out)} elements, expected 98")
    return out


def gauss(coef, s):
    a, b, c = coef
    s2 = np.asarray(s, float)[..., None] ** 2
    return (a * np.exp(-b * s2)).sum(-1) + c


def elastic_row(z, peng, wk):
    """f(S) in A on S_GRID: the five-Gaussian electron fit at small S, blended smoothly into the
    Mott-Bethe transform of the X-ray form factor, which holds at large S."""
    s = S_GRID
    t = np.clip((s - BLEND[0]) / (BLEND[1] - BLEND[0]), 0.0, 1.0)
    t = t * t * (3 - 2 * t)
    with np.errstate(divide="ignore", invalid="ignore"):
        mb = np.where(s > 0, MOTT_BETHE * (z - gauss(wk, s)) / np.where(s > 0, s, 1) ** 2, 0.0)
    return (1 - t) * gauss(peng, s) + t * mb


# ---- the engine's interpolation of an elastic row --------------------------------------------

def lagrange4(x, t, y):
    out = np.zeros_like(t)
    for k in range(4):
        term = y[..., k].copy()
        for m in range(4):
            if m != k:
                term = term * (t - x[..., m]) / (x[..., k] - x[..., m])
        out = out + term
    return out


def interp_row(fe_row, s):
    """f(s) in A from an integer row in 0.001 A, with the four-point choice of the engine."""
    s = np.asarray(s, float)
    f = np.asarray(fe_row, float) / 1000.0
    k = np.minimum(np.searchsorted(S_GRID[3:26], s, side="left") + 4, 26)  # 1-based, 4..26
    k = np.where(s <= 0.1, 3, k)
    idx = np.stack([k - 3, k - 2, k - 1, k], -1)
    return lagrange4(S_GRID[idx], s, f[idx])


class ElasticFunction:
    """The row as the engine interpolates it up to 6/A, continued as Z/s^2 (Mott-Bethe limit)."""

    def __init__(self, fe_row, z, n=120001):
        self.z = z
        self.grid = np.linspace(0.0, 6.0, n)
        self.values = interp_row(fe_row, self.grid)

    def __call__(self, s):
        s = np.asarray(s, float)
        tail = MOTT_BETHE * self.z / np.maximum(s, 1e-30) ** 2
        return np.where(s <= 6.0, np.interp(s, self.grid, self.values), tail)


# ---- absorptive factor -----------------------------------------------------------------------

def _gauss_legendre(edges, n):
    x, w = np.polynomial.legendre.leggauss(n)
    xs, ws = [], []
    for a, b in zip(edges[:-1], edges[1:]):
        xs.append((a + b) / 2 + (b - a) / 2 * x)
        ws.append((b - a) / 2 * w)
    return np.concatenate(xs), np.concatenate(ws)


RHO_EDGES = np.concatenate([S_GRID, [8, 11, 15, 20, 28, 40, 60, 90, 140, 200, 400]])


def tds_integral(f, s, m, nr=32, nphi=160):
    """I(S, M) = int d2s' f(|s'|) f(|S - s'|) [1 - exp(-2M s'.(s' - S))] over the plane.

    The integrand is symmetric under s' -> S - s'; with the partition of unity
    w = |S - s'|^2 / (|s'|^2 + |S - s'|^2) the integral is twice that of w times the integrand in
    polar coordinates about the origin, where w removes the second peak at s' = S."""
    rho, wr = _gauss_legendre(RHO_EDGES, nr)
    phi, wp = _gauss_legendre(np.array([0.0, np.pi]), nphi)
    r = rho[:, None]
    c = np.cos(phi)[None, :]
    d2 = r * r + s * s - 2 * r * s * c
    d = np.sqrt(np.maximum(d2, 0.0))
    w = d2 / (r * r + d2) if s > 0 else 0.5
    bracket = -np.expm1(-2 * m * (r * r - r * s * c))
    integrand = 2 * w * f(r) * f(d) * bracket
    total = 2 * np.sum(integrand * r * wr[:, None] * wp[None, :])   # 2: phi over (-pi, pi)
    tail = MOTT_BETHE * f.z                                           # beyond the last edge
    return total + np.pi * tail * tail / RHO_EDGES[-1] ** 2


def absorptive_ratio(fe_row, z):
    """r(j, i) = beta*FP/F at M_GRID(j), M*S^2 = X_GRID(i) (Einstein model of thermal diffuse
    scattering; beta*FP = 2 lambda_C exp(-M S^2) I(S, M), F = f(S) exp(-M S^2))."""
    f = ElasticFunction(fe_row, z)
    r = np.zeros((6, 10))
    for j, m in enumerate(M_GRID):
        for i, x in enumerate(X_GRID):
            s = np.sqrt(x / m)
            r[j, i] = 2 * COMPTON * tds_integral(f, s, m) / f(s)
    return r


def scale_pair(r):
    x = r * np.exp(-X_GRID)[None, :]
    lo, hi = x.min(), x.max()
    return int(round(9990.0 / (hi - lo))), int(round(-lo * 1e6))


def encode(r, ia, ib):
    v = (r * np.exp(-X_GRID)[None, :] + ib * 1e-6) * ia / 10.0
    return np.where(np.abs(v) >= 99.95, np.round(v), np.round(v, 1))


def decode(v, ia, ib):
    return (np.asarray(v) * 10.0 / ia - ib * 1e-6) * np.exp(X_GRID)[None, :]


# ---- tables ----------------------------------------------------------------------------------

def build(data_dir):
    peng = read_gaussians(data_dir / "peng_4323.csv", False)
    wk = read_gaussians(data_dir / "wk1995.csv", True)
    fe = np.zeros((98, 27), dtype=np.int64)
    ta = np.zeros((98, 6, 10))
    ia = np.zeros(98, dtype=np.int64)
    ib = np.zeros(98, dtype=np.int64)
    computed = {}
    for z in range(1, 99):
        sym = SYMBOLS[z - 1]
        row = np.round(1000 * elastic_row(z, peng[z - 1], wk[z - 1])).astype(np.int64)
        computed[sym] = {"fe": row.copy()}
        if sym in FE_REF:
            row = np.array(FE_REF[sym])
        fe[z - 1] = row
        r = absorptive_ratio(row, z)
        own = scale_pair(r)
        computed[sym].update(r=r, scale=own)
        a, b = SCALE_REF.get(sym, own)
        ia[z - 1], ib[z - 1] = a, b
        ta[z - 1] = TA_REF_H.T if sym == "H" else encode(r, a, b)
    return fe, ta, ia, ib, computed


def fmt_ta(v):
    return f"{v:.0f}.f" if abs(v) >= 99.95 else f"{v:.1f}f"


def write_inc(path, fe, ta, ia, ib):
    out = ["// Generated by tools/gen_electron_tables.py (method and sources: tools/electron_tables.md).",
           "// Do not edit by hand.",
           "// kElasticTable[Z-1][k-1]: elastic electron scattering factor at S(k), 0.001 A.",
           "// kAbsorptiveTable[Z-1][i-1][j-1]: normalised ratio at M*S^2 point i and M point j.",
           "// kAbsorptiveScaleA/B[Z-1]: the pair that turns a stored value back into the ratio.",
           "",
           "static constexpr int32_t kElasticTable[98][27] = {"]
    for z in range(98):
        out.append(f"    {{{', '.join(str(int(x)) for x in fe[z])}}},  // {SYMBOLS[z]}")
    out += ["};", "", "static constexpr float kAbsorptiveTable[98][10][6] = {"]
    for z in range(98):
        rows = ", ".join("{" + ", ".join(fmt_ta(ta[z, j, i]) for j in range(6)) + "}"
                         for i in range(10))
        out.append(f"    {{{rows}}},  // {SYMBOLS[z]}")
    out += ["};", "", "static constexpr int32_t kAbsorptiveScaleA[98] = {"]
    out += [f"    {', '.join(str(int(x)) for x in ia[k:k + 10])}," for k in range(0, 98, 10)]
    out += ["};", "", "static constexpr int32_t kAbsorptiveScaleB[98] = {"]
    out += [f"    {', '.join(str(int(x)) for x in ib[k:k + 10])}," for k in range(0, 98, 10)]
    out += ["};", ""]
    path.write_text("\n".join(out))


def report(fe, computed):
    print("Elastic rows, regenerated vs reference (relative deviation, %):")
    for sym in ("C", "FE", "CF"):
        ref = np.array(FE_REF[sym], float)
        dev = np.abs(computed[sym]["fe"] - ref) / ref * 100
        print(f"  {sym:2s}  S<=2: max {dev[S_GRID <= 2].max():.2f}   S<=6: max {dev.max():.2f}")
    ia_h, ib_h = SCALE_REF["H"]
    r_ref = decode(TA_REF_H.T, ia_h, ib_h)
    units = np.abs(computed["H"]["r"] - r_ref) * np.exp(-X_GRID)[None, :] * ia_h / 10.0
    s = np.sqrt(X_GRID[None, :] / M_GRID[:, None])
    inside = s <= 2.0
    print("Absorptive table of H from its reference elastic row (stored units):")
    print(f"  S<=2: median {np.median(units[inside]):.2f}, max {units[inside].max():.2f};"
          f"  all points: median {np.median(units):.2f}, max {units.max():.2f}")
    print("Scale pairs IA, IB, regenerated vs reference:")
    for sym, (a, b) in SCALE_REF.items():
        ga, gb = computed[sym]["scale"]
        print(f"  {sym:2s}  IA {ga:8d} vs {a:8d} ({(ga - a) / a * 100:+.1f} %)"
              f"   IB {gb:6d} vs {b:6d} ({(gb - b) / b * 100:+.1f} %)")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--data", type=pathlib.Path, default=ROOT.parent / "shared" / "data")
    ap.add_argument("--out", type=pathlib.Path, default=ROOT / "engine" / "crystal" / "electron_tables.inc")
    ap.add_argument("--report", action="store_true")
    ap.add_argument("--check", action="store_true",
                    help="regenerate into a temporary file and compare with the committed table")
    args = ap.parse_args()
    fe, ta, ia, ib, computed = build(args.data)
    status = write_or_check(lambda path: write_inc(pathlib.Path(path), fe, ta, ia, ib), args.out,
                            args.check)
    if args.report:
        report(fe, computed)
    return status


if __name__ == "__main__":
    sys.exit(main())
