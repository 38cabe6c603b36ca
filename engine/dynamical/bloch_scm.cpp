// The scattering matrix of one incident direction: the complex matrix that takes the strong-beam
// amplitudes at the entrance surface to those at a given thickness, for a displaced crystal.
#include <algorithm>
#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "crystal/crystal_state.h"
#include "crystal/util.h"
#include "dynamical/bloch.h"
#include "dynamical/bloch_internal.h"
#include "dynamical/eigen.h"
#include "dynamical/lapack.h"
#include "kinematic/dif.h"
#include "kinematic/dif_mem.h"

namespace kyros::bloch {

// nsolved is cleared first, so a failed search leaves no point marked as solved. ret stays -1
// unless compute_bwave sets it.
void compute_scm(const int32_t* net_sampling, int32_t* ndiag, int32_t* ret) {
    nsolved = 0;
    *ret = -1;
    if (!detail::points_ready("compute_scm")) return;
    // The search is bounded by SAMPTS's columns, so a short array is never read past. The first
    // point with matching indices is the one solved.
    const int32_t held = SAMPTS.extent(1) == 2 ? static_cast<int32_t>(std::min<int64_t>(ntilt, SAMPTS.extent(2))) : 0;
    for (int32_t k = 1; k <= held; ++k)
        if (SAMPTS(1, k) == net_sampling[0] && SAMPTS(2, k) == net_sampling[1]) {
            compute_bwave(k, ndiag, ret);
            return;
        }
    FreeLine() << "compute_scm: no sampling point of the run has the indices (" + std::to_string(net_sampling[0]) +
                      ", " + std::to_string(net_sampling[1]) + ")";
}

// The checks are left to the caller: ndiag must be the order of the stored solution, and BLIST
// must name beams of the list held.
void getscm(float depth, const double* rvec, int32_t ndiag, cfloat* scm, cfloat* eigenv, int32_t* beams,
            int32_t* ret) {
    *ret = 0;
    // A negative ndiag acts as 0. Then only ret is set, and nothing is written.
    const int32_t n = std::max(ndiag, 0);
    const size_t nn = static_cast<size_t>(n);
    if (n > 0) {
        const detail::EigenView e = detail::stored_solution(n);
        detail::Propagation prop;
        prop.set(depth, e, bigkn);
        // S = M diag(a_m E_m) M^-1: the columns of M scaled in single precision, then one product.
        AlignedVector<cfloat> scaled(nn * nn), inv(nn * nn), s(nn * nn);
        // Column m of scaled is M(:, m) E_m a_m, rounded to single precision. EIGINV's columns are
        // copied into a packed n by n array, since its leading dimension can exceed n.
        for (int32_t m = 1; m <= n; ++m) {
            const size_t col = static_cast<size_t>(m - 1) * nn;
            const double a = prop.amp[static_cast<size_t>(m - 1)];
            const cfloat phase = prop.phase[static_cast<size_t>(m - 1)];
            for (int32_t i = 1; i <= n; ++i) {
                const cfloat t = detail::mul(e.M(i, m), phase);
                scaled[col + static_cast<size_t>(i - 1)] =
                    cfloat(static_cast<float>(t.real() * a), static_cast<float>(t.imag() * a));
            }
            std::copy_n(EIGINV.column(m), n, &inv[col]);
        }
        {
            // The linear-algebra library is held to one thread while the product runs.
            const lapack::SingleThreaded one_thread;
            lapack::cgemm("N", "N", n, n, n, cfloat(1.0f, 0.0f), scaled.data(), n, inv.data(), n, cfloat(0.0f, 0.0f),
                          s.data(), n);
        }
        // The crystal displaced by r: U_g becomes U_g exp(-2 pi i g.r), and the matrix that couples
        // beam j at the entrance to beam i at the exit S_ij exp(2 pi i (g_i - g_j).r).
        std::vector<std::complex<double>> shift(nn);
        // shift_i is exp(2 pi i g_i.r) for strong beam i. beams gets the indices of the strong
        // beams in BLIST order, three per beam.
        for (size_t i = 0; i < nn; ++i) {
            const int32_t* h = dif::work.HKL.column(BLIST(static_cast<int64_t>(i) + 1));
            const double phi = static_cast<double>(crystal::twopi) * (h[0] * rvec[0] + h[1] * rvec[1] + h[2] * rvec[2]);
            shift[i] = std::polar(1.0, phi);
            for (int k = 0; k < 3; ++k) beams[3 * i + static_cast<size_t>(k)] = h[k];
        }
        for (size_t j = 0; j < nn; ++j)
            for (size_t i = 0; i < nn; ++i) {
                // shift_i conj(shift_j) gives exp(2 pi i (g_i - g_j).r), applied in double
                // precision and then rounded. With r = 0 every shift is 1, and scm equals S.
                const std::complex<double> v = std::complex<double>(s[i + nn * j]) * shift[i] * std::conj(shift[j]);
                scm[i + nn * j] = cfloat(static_cast<float>(v.real()), static_cast<float>(v.imag()));
            }
    }
    // The eigenvalues are returned unchanged by depth or displacement.
    for (size_t m = 0; m < nn; ++m) eigenv[m] = EIGVAL(static_cast<int64_t>(m) + 1);
}

void getscm_checked(float depth, const double* rvec, int32_t ndiag, cfloat* scm, cfloat* eigenv,
                    int32_t* beams, int32_t* ret, int32_t ncol) {
    *ret = -1;
    if (!detail::run_list_current("getscm")) return;
    // The comparison with zero is false for NaN, so NaN is refused here too.
    if (!(depth >= 0.0f) || !std::isfinite(depth)) {
        FreeLine() << "getscm: the thickness must be finite and not negative";
        return;
    }
    // The two fill counters differ when setugh ran after the last solve, so the stored
    // eigenvectors belong to an older matrix.
    if (nsolved > 0 && detail::solved_matrix_fill != detail::matrix_fill) {
        FreeLine() << "getscm: setugh refilled the structure matrix after the last point was solved; run "
                      "compute_scm first";
        return;
    }
    // Only the whole solution of the last point solved, with its beam list still present.
    bool ok = ndiag == nsolved && ncol >= ndiag && nsolved <= detail::eigen_capacity() && BLIST.size() >= ndiag;
    for (int32_t i = 1; ok && i <= ndiag; ++i) ok = BLIST(i) >= 1 && BLIST(i) <= dif::work.nhkl();
    if (!ok) {
        FreeLine() << "getscm: no solved point holds " << ndiag << " strong beams in a matrix of " << ncol
                   << " columns; run compute_scm first";
        return;
    }
    getscm(depth, rvec, ndiag, scm, eigenv, beams, ret);
}

namespace detail {

EigenView stored_solution(int32_t ndiag) {
    // The leading dimensions are the arrays' extents, which can exceed ndiag after the arrays have
    // grown.
    return {ndiag, &EIGVAL(1), &EIGVEC(1, 1), EIGVEC.extent(1), &EIGINV(1, 1), EIGINV.extent(1)};
}

EigenView view(const PointSolution& s) {
    // The point's own arrays are packed, with leading dimension ndiag.
    return {s.ndiag, s.eig.w.data(), s.eig.vr.data(), s.ndiag, s.inv.data(), s.ndiag};
}

void Propagation::set(float thickness, const EigenView& e, double kn) {
    const size_t n = static_cast<size_t>(std::max(e.n, 0));
    phase.resize(n);
    amp.resize(n);
    const float pt = crystal::pi * thickness;
    for (size_t m = 0; m < n; ++m) {
        const cfloat lam = e.val[m];
        // Re(lambda) times pi t is formed in single precision before the division in double.
        // Example: thickness 0 gives theta 0, amp 1 and phase (1, 0), so the propagation reduces
        // to M M^-1.
        const double theta = static_cast<double>(lam.real() * pt) / -kn;
        amp[m] = std::exp(static_cast<double>(lam.imag() * pt) / kn);
        phase[m] = cfloat(static_cast<float>(std::cos(theta)), static_cast<float>(std::sin(theta)));
    }
}

void Propagation::element(const EigenView& e, int32_t i, int32_t j, double* re, double* im) const {
    // The terms are added to *re and *im as they stand, so the caller must set both first.
    for (size_t m = 0; m < phase.size(); ++m) {
        const int32_t col = static_cast<int32_t>(m) + 1;
        const cfloat t = mul(mul(e.M(i, col), phase[m]), e.Minv(col, j));
        *re += static_cast<double>(static_cast<float>(t.real() * amp[m]));
        *im += static_cast<double>(static_cast<float>(t.imag() * amp[m]));
    }
}

}  // namespace detail

}  // namespace kyros::bloch
