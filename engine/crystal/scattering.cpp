/*
 * Computes the electron scattering factor of an element and its absorptive part. The element
 * symbol is mapped to its atomic number, and the inputs are checked. The elastic value is
 * interpolated from the per-element table over the S grid with a cubic Lagrange fit, then damped
 * by exp(-M S^2). The absorptive factor comes from a ratio table over the M and M S^2 grids,
 * interpolated in two dimensions, times F and divided by the speed ratio beta. Failed checks
 * report through fatal_message, depending on the sign of *ierr.
 */
#include "scattering.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "constants.h"
#include "report.h"

namespace kyros {
namespace crystal {

namespace {

#include "electron_tables.inc"

// Element symbols in cells of three characters, in order of atomic number.
constexpr char kElements[] =
    "H  HE LI BE B  C  N  O  F  NE NA MG AL SI P  S  CL AR K  CA SC TI V  CR MN FE CO NI CU ZN "
    "GA GE AS SE BR KR RB SR Y  ZR NB MO TC RU RH PD AG CD IN SN SB TE I  XE CS BA LA CE PR ND "
    "PM SM EU GD TB DY HO ER TM YB LU HF TA W  RE OS IR PT AU HG TL PB BI PO AT RN FR RA AC TH "
    "PA U  NP PU AM CM BK CF ";
// Fixes exactly 98 three-character cells, so element_number's indexing for z up to 98 stays inside
// the string.
static_assert(sizeof(kElements) - 1 == 98 * 3);

// Grids: S = sin(theta)/lambda (1/A), Debye-Waller parameter M (A^2), M*S^2.
constexpr float kS[27] = {0.0f, 0.05f, 0.1f, 0.15f, 0.2f, 0.25f, 0.3f, 0.35f, 0.4f,
                          0.45f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f, 1.0f, 1.2f, 1.4f,
                          1.6f, 1.8f, 2.0f, 2.5f, 3.0f, 3.5f, 4.0f, 5.0f, 6.0f};
constexpr float kMG[6] = {0.05f, 0.15f, 0.3f, 0.7f, 1.3f, 2.0f};
constexpr float kXG[10] = {0.0f, 0.005f, 0.025f, 0.07f, 0.2f, 0.5f, 1.2f, 2.0f, 3.5f, 6.0f};

constexpr char kMessages[4][21] = {"Unknown element.    ", "M out of range.     ",
                                   "S less than zero.   ", "KVOLTS out of range."};

// Ratio absorptive/elastic (times beta) at M point j (1..6) and M*S^2 point i (1..10), single
// precision.
float ratio_at(int32_t z, int j, int i) {
    // The table is indexed [element][M S^2 point][M point]; the value is rescaled by the two
    // per-element scales and multiplied by exp of the grid's M S^2.
    const float v = kAbsorptiveTable[z - 1][i - 1][j - 1];
    const float ia = static_cast<float>(kAbsorptiveScaleA[z - 1]);
    const float ib = static_cast<float>(kAbsorptiveScaleB[z - 1]);
    return (v * 10.0f / ia - ib * 1.0e-6f) * std::exp(kXG[i - 1]);
}

void fatal_message(int32_t unit, int32_t code) {
    char text[96];
    // %.20s bounds the copy, since each message fills 20 characters.
    std::snprintf(text, sizeof text, "\n Fatal error - %.20s\n\n Execution terminated.\n\n",
                  kMessages[code - 1]);
    if (unit == 0) {
        put_error(text);
    } else {
        put_text(text);
        flush_output();
    }
}

}  // namespace

namespace {

// Value at t of the polynomial of degree n-1 through (x(k), y(k)), k = 1..n.
double lagrange(const double* x, double t, const double* y, int n) {
    // The nodes x must be distinct, or a term divides by zero.
    double sum = 0.0;
    for (int k = 0; k < n; ++k) {
        double term = y[k];
        for (int m = 0; m < n; ++m)
            if (m != k) term *= (t - x[m]) / (x[k] - x[m]);
        sum += term;
    }
    return sum;
}

}  // namespace

double lagrange4(const double x[4], double t, const double y[4]) { return lagrange(x, t, y, 4); }

double lagrange3(const double x[3], double t, const double y[3]) { return lagrange(x, t, y, 3); }

double lagrange3x3(double p, double q, const double xp[3], const double xq[3], const double* w) {
    double at_p[3];
    for (int i = 0; i < 3; ++i)
        at_p[i] = static_cast<float>(lagrange3(xp, p, w + 4 * i));
    return lagrange3(xq, q, at_p);
}

int32_t element_number(const char symbol[2]) {
    // A linear scan. Lower-case or otherwise unlisted symbols give 0.
    for (int32_t z = 1; z <= 98; ++z) {
        const char* cell = kElements + 3 * (z - 1);
        if (cell[0] == symbol[0] && cell[1] == symbol[1] && cell[2] == ' ') return z;
    }
    return 0;
}

void atoms(const char symbol[2], double* M, double S, double kvolts, double* F, double* FP,
           int32_t* ierr) {
    // ms2 and the damping use M before it is clipped at 2.0. For M = 3 and S = 1, ms2 is 3 while
    // *M becomes 2.
    const double ms2 = *M * S * S;
    *F = 0.0;
    *FP = 0.0;
    const double damping = std::exp(-ms2);

    const int32_t z = element_number(symbol);
    int32_t code = z == 0 ? kAtomsUnknownElement : kAtomsOk;
    // Later checks overwrite earlier codes, so the last failed check is the one reported. For
    // example, a bad kvolts wins over an unknown element.
    if (!(*M >= 0.0)) code = kAtomsMOutOfRange;  // also NaN
    if (*M > 2.0) *M = 2.0;
    if (!(S >= 0.0)) code = kAtomsSNegative;
    if (!(kvolts >= 1e-17 && kvolts <= 10000.0)) code = kAtomsKvoltsOutOfRange;
    if (code != kAtomsOk) {
        if (*ierr < 0) fatal_message(-*ierr, code);
        *ierr = code;
        return;
    }
    if (*ierr >= 0) *ierr = kAtomsOk;

    // Beyond the tables both factors stay 0 and the status stays OK.
    if (!(ms2 <= 6.0) || S > 6.0) return;
    const double m = *M;
    const double beta = constants::electron_speed_ratio(kvolts);

    // Elastic factor: cubic through four points of the S grid around S.
    int k = 26;
    // The fit uses kS[k-3..k]. For S = 0.32 the loop stops at kk = 8 (0.35), giving the points
    // 0.25, 0.3, 0.35 and 0.4. For S in (5, 6], k stays 26 and the points are 3.5 to 6.0.
    if (S <= 0.1) {
        k = 3;
    } else {
        for (int kk = 4; kk <= 26; ++kk)
            if (S <= kS[kk - 1]) { k = kk; break; }
    }
    double xs[4], ys[4];
    for (int n = 0; n < 4; ++n) {
        xs[n] = kS[k - 3 + n];
        ys[n] = kElasticTable[z - 1][k - 3 + n];
    }
    *F = damping * lagrange4(xs, S, ys) / 1000.0;

    // Below the first M grid point FP stays 0.
    if (m < 0.05) return;
    // jm is the first grid index from 2 to 5 with m below its value, else 6. For m = 0.5, jm is 4.
    int jm = 6;
    for (int j = 2; j <= 5; ++j)
        if (m < kMG[j - 1]) { jm = j; break; }

    if (ms2 >= 2.0) {
        // jc is clamped to 3..5, so the M points jc-2..jc+1 stay within 1..6. For m = 0.5 they are
        // 0.15, 0.3, 0.7 and 1.3; the M S^2 points are the last four, 1.2 to 6.0.
        const int jc = jm < 3 ? 3 : (jm > 5 ? 5 : jm);
        double xm[4], xq[4], q[4];
        for (int n = 0; n < 4; ++n) xm[n] = kMG[jc - 3 + n];
        for (int i = 7; i <= 10; ++i) {
            double r[4];
            for (int n = 0; n < 4; ++n) r[n] = ratio_at(z, jc - 2 + n, i);
            xq[i - 7] = kXG[i - 1];
            q[i - 7] = static_cast<float>(lagrange4(xm, m, r));
        }
        *FP = *F / beta * lagrange4(xq, ms2, q);
        return;
    }

    // For ms2 = 0.1, im is 5 and the block spans M S^2 points 3 to 6.
    int im = 9;
    for (int i = 2; i <= 9; ++i)
        if (ms2 < kXG[i - 1]) { im = i; break; }
    // 4 x 4 block of ratios, j = jm-2 .. jm+1 (rows), i = im-2 .. im+1 (columns), column-major.
    double block[16] = {};
    double xm[4] = {}, xq[4] = {};
    for (int b = 0; b < 4; ++b) {
        const int j = jm - 2 + b, i = im - 2 + b;
        if (j >= 1 && j <= 6) xm[b] = kMG[j - 1];
        if (i >= 1) xq[b] = kXG[i - 1];
    }
    for (int bi = 0; bi < 4; ++bi)
        for (int bj = 0; bj < 4; ++bj) {
            const int j = jm - 2 + bj, i = im - 2 + bi;
            if (j >= 1 && j <= 6 && i >= 1) block[bj + 4 * bi] = ratio_at(z, j, i);
        }
    // Up to four overlapping 3x3 quadratic fits are averaged. Since jm is 2..6, at least one of
    // lo_j and hi_j holds, so count is never 0. Block entries left at 0 off the grid lie only in
    // fits that the guards skip.
    const bool lo_j = jm - 2 >= 1, hi_j = jm + 1 <= 6, lo_i = im - 2 >= 1;
    double sum = 0.0;
    int count = 0;
    if (lo_j && lo_i) { sum += lagrange3x3(m, ms2, xm, xq, block); ++count; }
    if (hi_j && lo_i) { sum += lagrange3x3(m, ms2, xm + 1, xq, block + 1); ++count; }
    if (lo_j) { sum += lagrange3x3(m, ms2, xm, xq + 1, block + 4); ++count; }
    if (hi_j) { sum += lagrange3x3(m, ms2, xm + 1, xq + 1, block + 5); ++count; }
    *FP = *F * sum / (beta * count);
}

}  // namespace crystal
}  // namespace kyros
