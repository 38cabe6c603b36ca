/*
 * Builds the direct-space metric tensor from the cell and stores its inverse as the reciprocal
 * metric, both in the shared metric state that every length, angle and area routine reads through
 * metric_of. It also holds the 3x3 determinant, product and cofactor inverse, and the
 * lattice-centring rules, which read crystal::state.syst. set_metric must run before the metric
 * routines give meaningful results, and the centring letter must be set before centering_basis or
 * centering_factor is called.
 */
#include "metric.h"

#include <cmath>
#include <cstdio>

#include "util.h"

namespace kyros {

// p[3..5] are cosines, so g(1,2) = a b cos(gamma). For a cubic cell with a = 2 and cosines 0, gmx
// = diag(4,4,4) and gmxr = diag(0.25,0.25,0.25). gmx is overwritten before the inversion is tried,
// so on a degenerate cell gmxr keeps its previous value.
bool set_metric(const float p[6]) {
    Mat3& g = metric.gmx;
    for (int i = 1; i <= 3; ++i) g(i, i) = p[i - 1] * p[i - 1];
    g(1, 2) = g(2, 1) = p[0] * p[1] * p[5];
    g(1, 3) = g(3, 1) = p[0] * p[2] * p[4];
    g(2, 3) = g(3, 2) = p[1] * p[2] * p[3];
    return inv3(metric.gmx, metric.gmxr);
}

// Expansion along the first column.
double det3(const Mat3& A) {
    return (A(2, 2) * A(3, 3) - A(3, 2) * A(2, 3)) * A(1, 1) +
           (A(3, 2) * A(1, 3) - A(3, 3) * A(1, 2)) * A(2, 1) +
           (A(2, 3) * A(1, 2) - A(2, 2) * A(1, 3)) * A(3, 1);
}

Mat3 product3(const Mat3& A, const Mat3& B) {
    Mat3 C;
    for (int i = 1; i <= 3; ++i)
        for (int j = 1; j <= 3; ++j) {
            double s = 0.0;
            for (int k = 1; k <= 3; ++k) s += A(i, k) * B(k, j);
            C(i, j) = s;
        }
    return C;
}

bool inv3(const Mat3& A, Mat3& B) {
    const double det = A(1, 1) * (A(2, 2) * A(3, 3) - A(2, 3) * A(3, 2)) +
                       A(3, 1) * (A(2, 3) * A(1, 2) - A(2, 2) * A(1, 3)) -
                       A(2, 1) * (A(3, 3) * A(1, 2) - A(3, 2) * A(1, 3));
    // The negated comparison also rejects a NaN determinant. The 1e-7 bound is absolute, so a
    // matrix with all entries about 1e-3 fails as well.
    if (!(std::fabs(det) >= static_cast<double>(1e-7f))) {
        FreeLine() << "INVERTING A MATRIX FAILED, QUITTING...";
        return false;
    }
    Mat3 R;
    // Each entry is a cofactor of the transposed position divided by det.
    R(1, 1) = (A(2, 2) * A(3, 3) - A(2, 3) * A(3, 2)) / det;
    R(1, 2) = -(A(3, 3) * A(1, 2) - A(3, 2) * A(1, 3)) / det;
    R(1, 3) = (A(2, 3) * A(1, 2) - A(2, 2) * A(1, 3)) / det;
    R(2, 1) = -(A(3, 3) * A(2, 1) - A(2, 3) * A(3, 1)) / det;
    R(2, 2) = (A(3, 3) * A(1, 1) - A(1, 3) * A(3, 1)) / det;
    R(2, 3) = -(A(2, 3) * A(1, 1) - A(1, 3) * A(2, 1)) / det;
    R(3, 1) = (A(3, 2) * A(2, 1) - A(2, 2) * A(3, 1)) / det;
    R(3, 2) = -(A(3, 2) * A(1, 1) - A(3, 1) * A(1, 2)) / det;
    R(3, 3) = (A(2, 2) * A(1, 1) - A(1, 2) * A(2, 1)) / det;
    B = R;  // A and B may be the same matrix
    return true;
}

namespace {
// u.G.v summed with j outer and k inner, every term in double precision.
template <class T>
double dot_g(const Mat3& G, const T u[3], const T v[3]) {
    double s = 0.0;
    for (int j = 1; j <= 3; ++j)
        for (int k = 1; k <= 3; ++k)
            s += static_cast<double>(u[k - 1]) * G(k, j) * static_cast<double>(v[j - 1]);
    return s;
}
}  // namespace

double vdot(const Mat3& G, const float u[3], const float v[3]) { return dot_g(G, u, v); }

double idot(const Mat3& G, const int32_t iu[3], const int32_t iv[3]) { return dot_g(G, iu, iv); }

const Mat3& metric_of(int32_t space) { return space == 0 ? metric.gmx : metric.gmxr; }

double vlength(int32_t space, const float u[3]) { return std::sqrt(vdot(metric_of(space), u, u)); }

double ilength(int32_t space, const int32_t iu[3]) { return std::sqrt(idot(metric_of(space), iu, iu)); }

bool vcosang(int32_t space, const float u[3], const float v[3], double& out) {
    const Mat3& G = metric_of(space);
    const double c = vdot(G, u, v);
    const double lu = std::sqrt(vdot(G, u, u));
    const double lv = std::sqrt(vdot(G, v, v));
    const double tiny = static_cast<double>(1e-36f);
    // Written as negations so that NaN lengths also fail.
    if (!(lu >= tiny) || !(lv > tiny)) {
        FreeLine() << (space == 0 ? "Faltal error: code MTRC001" : "Faltal error: code MTRC002");
        return false;
    }
    out = c / (lu * lv);
    return true;
}

double icosang(int32_t space, const int32_t iu[3], const int32_t iv[3]) {
    const Mat3& G = metric_of(space);
    const double d = std::sqrt(idot(G, iu, iu)) * std::sqrt(idot(G, iv, iv));
    // A zero-length vector gives a cosine of 0 rather than a division by zero.
    return d > 0.0 ? idot(G, iu, iv) / d : 0.0;
}

double parea(int32_t space, const float u[3], const float v[3]) {
    const double lu = vlength(space, u), lv = vlength(space, v);
    if (lu == 0.0 || lv == 0.0) return 0.0;
    const double c = vdot(metric_of(space), u, v) / (lu * lv);
    // Rounding can make |c| slightly above 1, for example c = 1.0000001; fmax keeps 1 - c^2 from
    // going negative, which would make sqrt return NaN.
    return lu * std::sqrt(std::fmax(0.0, 1.0 - c * c)) * lv;
}

void matvec3(const Mat3& A, const float v[3], float out[3]) {
    for (int i = 1; i <= 3; ++i) {
        float s = 0.0f;
        for (int k = 1; k <= 3; ++k)
            s = static_cast<float>(s + A(i, k) * static_cast<double>(v[k - 1]));
        out[i - 1] = s;
    }
}

// Each row is a vector that the lattice allows. For C, (1,1,0), (-1,1,0) and (0,0,1) all have h +
// k even. A letter with no row returns without writing.
void centering_basis(int32_t g1[3], int32_t g2[3], int32_t g3[3]) {
    struct Basis { char letter; int32_t v[3][3]; };
    static const Basis table[] = {
        {'P', {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}},
        {'A', {{1, 0, 0}, {0, 1, 1}, {0, -1, 1}}},
        {'B', {{1, 0, 1}, {0, 1, 0}, {-1, 0, 1}}},
        {'C', {{1, 1, 0}, {-1, 1, 0}, {0, 0, 1}}},
        {'F', {{-1, 1, 1}, {1, -1, 1}, {1, 1, -1}}},
        {'I', {{0, 1, 1}, {1, 0, 1}, {1, 1, 0}}},
        {'R', {{0, -1, 1}, {1, 0, 1}, {-1, 1, 1}}},
        {'V', {{0, 1, 1}, {-1, 0, 1}, {1, -1, 1}}},
    };
    for (const Basis& b : table) {
        if (b.letter != crystal::state.syst) continue;
        for (int i = 0; i < 3; ++i) {
            g1[i] = b.v[0][i];
            g2[i] = b.v[1][i];
            g3[i] = b.v[2][i];
        }
        return;
    }
}

int32_t centering_factor(int32_t h, int32_t k, int32_t l) {
    auto even = [](int64_t s) { return s % 2 == 0; };
    auto by3 = [](int64_t s) { return s % 3 == 0; };
    // The indices are widened so that sums of three int32 values cannot overflow. In C++ a
    // negative multiple gives remainder 0, so the tests hold for negative indices. Example for I:
    // (1,1,0) gives 2; (1,0,0) gives 0.
    const int64_t H = h, K = k, L = l;
    switch (crystal::state.syst) {
        case 'A': return even(K + L) ? 2 : 0;
        case 'B': return even(H + L) ? 2 : 0;
        case 'C': return even(H + K) ? 2 : 0;
        case 'F': return (even(H + K) && even(K + L) && even(H + L)) ? 4 : 0;
        case 'I': return even(H + K + L) ? 2 : 0;
        case 'R': return by3(-H + K + L) ? 3 : 0;
        case 'V': return by3(H - K + L) ? 3 : 0;
        default: return 1;
    }
}

}  // namespace kyros
