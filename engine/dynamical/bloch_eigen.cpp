// The eigen problem of one sampling point: preparation, the reduced matrix of the strong beams
// with the other beams folded in to second order, its diagonalisation, and the inverse of the
// back-scaled eigenvector matrix.
#include <algorithm>
#include <complex>
#include <vector>

#include "crystal/util.h"
#include "dynamical/bloch.h"
#include "dynamical/bloch_internal.h"
#include "dynamical/eigen.h"

namespace kyros::bloch {

namespace {

// (x y) s with the product and the scaling in single precision, added to a double sum.
inline void add_term(const cfloat& x, const cfloat& y, float s, double& re, double& im) {
    const cfloat p = detail::mul(x, y);
    re += static_cast<double>(p.real() * s);
    im += static_cast<double>(p.imag() * s);
}

// BLIST(1..nbeams) holds beam numbers of the run.
bool blist_valid(const char* who) {
    for (int32_t i = 1; i <= nbeams; ++i)
        if (BLIST(i) < 1 || BLIST(i) > nbeams) {
            FreeLine() << who << ": the beam list of the point is not set; run prepare_eigen first";
            return false;
        }
    return true;
}

}  // namespace

void prepare_eigen(const float* tilt, int32_t* ndiag, int32_t* npert, float* sgr, float* gn, int32_t* ierr) {
    *ierr = 0;
    int32_t nd = 0, np = 0;
    if (!detail::prepare_point(tilt, sgr, gn, &nd, &np)) {
        *ierr = -1;
        return;
    }
    *ndiag = nd;
    *npert = np;
}

void prepare_eigen_checked(const float* tilt, int32_t* ndiag, int32_t* npert, float* sgr, float* gn,
                           int32_t* ierr, int32_t ntiltv, int32_t nsgr, int32_t ngn) {
    *ierr = -1;
    if (!detail::run_ready("prepare_eigen")) return;
    if (ntiltv < 3 || nsgr < nbeams || ngn < nbeams) {
        FreeLine() << "prepare_eigen: tilt needs 3 values, sgr and gn " << nbeams << " each";
        return;
    }
    prepare_eigen(tilt, ndiag, npert, sgr, gn, ierr);
}

void eigen_cgeev(int32_t ndiag, int32_t /*npert*/, const float* sgr, const float* gn, int32_t* ierr) {
    const int32_t n = ndiag;
    if (n > detail::eigen_capacity()) {
        FreeLine() << "eigen_cgeev: " << n << " strong beams exceed the order " << detail::eigen_capacity()
                   << " of the eigen arrays; run dobloch again";
        *ierr = kEigenRefused;
        return;
    }
    *ierr = 0;
    const size_t nn = static_cast<size_t>(std::max(n, 0));
    const size_t np = static_cast<size_t>(nbeams - std::max(n, 0));
    // Rows A(p_i, w) and columns A(w, q_j) over the perturbing beams w, gathered contiguously.
    std::vector<cfloat> rows(nn * np), cols(nn * np);
    std::vector<float> s(np);
    for (size_t k = 0; k < np; ++k) s[k] = sgr[BLIST(static_cast<int64_t>(n + 1 + k)) - 1];
    for (size_t i = 0; i < nn; ++i) {
        const int32_t p = BLIST(static_cast<int64_t>(i) + 1);
        for (size_t k = 0; k < np; ++k) {
            const int32_t w = BLIST(static_cast<int64_t>(n + 1 + k));
            rows[i * np + k] = STRMAT(p, w);
            cols[i * np + k] = STRMAT(w, p);
        }
    }
    auto sum = [&](size_t i, size_t j) {
        double re = 0.0, im = 0.0;
        const cfloat* x = rows.data() + i * np;
        const cfloat* y = cols.data() + j * np;
        for (size_t k = 0; k < np; ++k) add_term(x[k], y[k], s[k], re, im);
        return std::complex<double>(re, im);
    };
    std::vector<cfloat> b(nn * nn);
    for (size_t i = 0; i < nn; ++i) {
        const int32_t p = BLIST(static_cast<int64_t>(i) + 1);
        for (size_t j = 0; j < i; ++j) {
            const int32_t q = BLIST(static_cast<int64_t>(j) + 1);
            const std::complex<double> sij = sum(i, j);
            const double f = static_cast<double>(gn[q - 1]) * gn[p - 1];
            const std::complex<double> lower = (std::complex<double>(STRMAT(p, q)) - sij) * f;
            // The upper element's own sum: with absorption it is not the conjugate of the lower one.
            const std::complex<double> upper = (std::complex<double>(STRMAT(q, p)) - sum(j, i)) * f;
            b[i + nn * j] = cfloat(static_cast<float>(lower.real()), static_cast<float>(lower.imag()));
            b[j + nn * i] = cfloat(static_cast<float>(upper.real()), static_cast<float>(upper.imag()));
        }
        const double g = gn[p - 1];
        const std::complex<double> d = (std::complex<double>(STRMAT(p, p)) - sum(i, i)) * (g * g);
        b[i + nn * i] = cfloat(static_cast<float>(d.real()), static_cast<float>(d.imag()));
    }
    kyros_cgeev(n, b.data(), ierr);
}

void eigen_cgeev_checked(int32_t ndiag, int32_t npert, const float* sgr, const float* gn, int32_t* ierr,
                         int32_t nsgr, int32_t ngn) {
    *ierr = kEigenRefused;
    if (!detail::run_ready("eigen_cgeev") || !blist_valid("eigen_cgeev")) return;
    if (nsgr < nbeams || ngn < nbeams || ndiag < 0 || ndiag > nbeams) {
        FreeLine() << "eigen_cgeev: sgr and gn need " << nbeams << " values each and ndiag at most as many";
        return;
    }
    eigen_cgeev(ndiag, npert, sgr, gn, ierr);
}

void compute_bwave(int32_t ith, int32_t* ndiag, int32_t* ierr) {
    nsolved = 0;
    if (ith < 1 || ith > ntilt) {
        *ierr = -1;
        return;
    }
    if (!detail::points_ready("compute_bwave")) {
        *ierr = -1;
        return;
    }
    std::vector<float> sgr(static_cast<size_t>(std::max(nbeams, 1))), gn(sgr.size());
    float t[3];
    point_tilt(ith, t);
    *ierr = 0;
    int32_t npert = 0;
    prepare_eigen(t, ndiag, &npert, sgr.data(), gn.data(), ierr);
    if (*ierr != 0) {
        FreeLine() << "Fatal error: code 4000";
        return;
    }
    eigen_cgeev(*ndiag, npert, sgr.data(), gn.data(), ierr);
    if (*ierr != 0) {
        FreeLine() << "Fatal error: code 4001";
        return;
    }
    const int32_t n = *ndiag;
    for (int32_t m = 1; m <= n; ++m)
        for (int32_t i = 1; i <= n; ++i) {
            EIGVEC(i, m) *= gn[BLIST(i) - 1];
            EIGINV(i, m) = EIGVEC(i, m);
        }
    // Row of each beam in the point's solution (output beams are always strong).
    std::vector<int32_t> row(static_cast<size_t>(nbeams) + 1, 0);
    for (int32_t i = 1; i <= n; ++i) row[static_cast<size_t>(BLIST(i))] = i;
    for (int32_t j = 1; j <= nout; ++j) OUTPOS(j) = static_cast<int16_t>(row[static_cast<size_t>(APLIST(j))]);
    inverse_eigen(n, ierr);
    if (*ierr != 0) {
        FreeLine() << "Fatal error: code 4002";
        return;
    }
    nsolved = n;
}

}  // namespace kyros::bloch
