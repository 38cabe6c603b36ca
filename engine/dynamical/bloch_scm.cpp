// The scattering matrix of one incident direction: the complex matrix that takes the strong-beam
// amplitudes at the entrance surface to those at a given thickness, for a displaced crystal.
#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include "crystal/crystal_state.h"
#include "crystal/util.h"
#include "dynamical/bloch.h"
#include "dynamical/bloch_internal.h"
#include "kinematic/dif_mem.h"

namespace kyros::bloch {

void compute_scm(const int32_t* net_sampling, int32_t* ndiag, int32_t* ret) {
    nsolved = 0;
    const int32_t held = SAMPTS.extent(1) == 2 ? static_cast<int32_t>(std::min<int64_t>(ntilt, SAMPTS.extent(2))) : 0;
    for (int32_t k = 1; k <= held; ++k)
        if (SAMPTS(1, k) == net_sampling[0] && SAMPTS(2, k) == net_sampling[1]) {
            compute_bwave(k, ndiag, ret);
            return;
        }
    *ret = -1;
}

void getscm(float thickness, const double* rvec, int32_t ndiag, cfloat* scm, cfloat* eigenv, int32_t* beams,
            int32_t* ret) {
    *ret = 0;
    const size_t n = static_cast<size_t>(std::max(ndiag, 0));
    detail::Propagation prop;
    prop.set(thickness, ndiag);
    std::vector<double> phase(n);
    for (size_t i = 0; i < n; ++i) {
        const int32_t* h = dif::HKL.column(BLIST(static_cast<int64_t>(i) + 1));
        phase[i] = static_cast<double>(crystal::twopi) * (h[0] * rvec[0] + h[1] * rvec[1] + h[2] * rvec[2]);
    }
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = 0; j < n; ++j) {
            double re = 0.0, im = 0.0;
            prop.element(static_cast<int32_t>(i) + 1, static_cast<int32_t>(j) + 1, &re, &im);
            const std::complex<double> sum(static_cast<float>(re), static_cast<float>(im));
            const std::complex<double> v = sum * std::polar(1.0, phase[i]) * std::polar(1.0, phase[j]);
            scm[i + n * j] = cfloat(static_cast<float>(v.real()), static_cast<float>(v.imag()));
        }
        const int32_t* h = dif::HKL.column(BLIST(static_cast<int64_t>(i) + 1));
        for (int k = 0; k < 3; ++k) beams[3 * i + static_cast<size_t>(k)] = h[k];
    }
    for (size_t m = 0; m < n; ++m) eigenv[m] = EIGVAL(static_cast<int64_t>(m) + 1);
}

void getscm_checked(float thickness, const double* rvec, int32_t ndiag, cfloat* scm, cfloat* eigenv,
                    int32_t* beams, int32_t* ret, int32_t ncol) {
    // Only the solution of the last point solved, with its beam list still present, is used.
    bool ok = ndiag >= 0 && ndiag <= nsolved && ncol >= ndiag && nsolved <= detail::eigen_capacity() &&
              BLIST.size() >= ndiag;
    for (int32_t i = 1; ok && i <= ndiag; ++i) ok = BLIST(i) >= 1 && BLIST(i) <= dif::nhkl && BLIST(i) <= dif::HKL.extent(2);
    if (!ok) {
        FreeLine() << "getscm: no solved point holds " << ndiag << " strong beams in a matrix of " << ncol
                   << " columns; run compute_scm first";
        *ret = -1;
        return;
    }
    getscm(thickness, rvec, ndiag, scm, eigenv, beams, ret);
}

namespace detail {

void Propagation::set(float thickness, int32_t ndiag) {
    const size_t n = static_cast<size_t>(std::max(ndiag, 0));
    phase.resize(n);
    amp.resize(n);
    const float pt = crystal::pi * thickness;
    for (size_t m = 0; m < n; ++m) {
        const cfloat lam = EIGVAL(static_cast<int64_t>(m) + 1);
        const double theta = static_cast<double>(lam.real() * pt) / -bigkn;
        amp[m] = std::exp(static_cast<double>(lam.imag() * pt) / bigkn);
        phase[m] = cfloat(static_cast<float>(std::cos(theta)), static_cast<float>(std::sin(theta)));
    }
}

void Propagation::element(int32_t i, int32_t j, double* re, double* im) const {
    for (size_t m = 0; m < phase.size(); ++m) {
        const int64_t col = static_cast<int64_t>(m) + 1;
        const cfloat t = mul(mul(EIGVEC(i, col), phase[m]), EIGINV(col, j));
        *re += static_cast<double>(static_cast<float>(t.real() * amp[m]));
        *im += static_cast<double>(static_cast<float>(t.imag() * amp[m]));
    }
}

}  // namespace detail

}  // namespace kyros::bloch
