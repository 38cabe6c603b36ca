#include "dynamical/eigen.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "crystal/util.h"
#include "dynamical/lapack.h"

namespace kyros::bloch {

namespace {

// The order that both extents of a (rows x columns) eigen array can hold; 0 when unallocated.
int64_t held_order(const FArray<cfloat>& a) { return a.allocated() ? std::min(a.extent(1), a.extent(2)) : 0; }

bool lapack_ready(const char* who, int32_t* info) {
    if (lapack::available()) return true;
    FreeLine() << who << ": the linear-algebra library is not loaded";
    *info = kEigenRefused;
    return false;
}

bool order_in_range(const char* who, int32_t n, int32_t* info) {
    if (n <= kEigenMaxOrder) return true;
    FreeLine() << who << ": order " << std::to_string(n) << " exceeds the largest order handled, "
               << std::to_string(kEigenMaxOrder);
    *info = kEigenRefused;
    return false;
}

// Workspace size from the first element of a LAPACK workspace query, at least 0.
int32_t workspace_size(double value) {
    if (!(value > 0.0)) return 0;
    return value >= 2147483647.0 ? INT32_MAX : static_cast<int32_t>(value);
}

}  // namespace

void kyros_cgeev(int32_t nd, cfloat* aa, int32_t* info) {
    *info = 0;
    if (!lapack_ready("kyros_cgeev", info)) return;
    if (nd < 0) {  // CGEEV's own answer for a negative order, without its error handler
        *info = -3;
        return;
    }
    if (!order_in_range("kyros_cgeev", nd, info)) return;

    const int32_t ld = std::max(nd, 1);
    std::vector<float> rwork;
    std::vector<cfloat> vr, w, work;
    try {
        rwork.resize(static_cast<size_t>(2 * nd));
        vr.resize(static_cast<size_t>(nd) * static_cast<size_t>(ld));
        w.resize(static_cast<size_t>(ld));
    } catch (const std::bad_alloc&) {
        FreeLine() << "kyros_cgeev: no memory for the work arrays of order " << std::to_string(nd);
        *info = kEigenRefused;
        return;
    }
    cfloat vl[1];
    cfloat query;
    lapack::cgeev("N", "V", nd, aa, ld, w.data(), vl, 1, vr.data(), ld, &query, -1, rwork.data(), info);
    const int32_t lwork = workspace_size(std::round(static_cast<double>(query.real())));
    try {
        work.resize(static_cast<size_t>(std::max(lwork, 1)));
    } catch (const std::bad_alloc&) {
        FreeLine() << "kyros_cgeev: no memory for a workspace of " << std::to_string(lwork) << " elements";
        *info = kEigenRefused;
        return;
    }
    lapack::cgeev("N", "V", nd, aa, ld, w.data(), vl, 1, vr.data(), ld, work.data(), lwork, rwork.data(), info);
    if (nd == 0) return;

    if (EIGVAL.size() < nd || held_order(EIGVEC) < nd) {
        FreeLine() << "kyros_cgeev: the eigen arrays hold order "
                   << std::to_string(std::min<int64_t>(EIGVAL.size(), held_order(EIGVEC))) << ", not "
                   << std::to_string(nd);
        if (*info == 0) *info = kEigenRefused;
        return;
    }
    for (int32_t i = 1; i <= nd; ++i) EIGVAL(i) = w[static_cast<size_t>(i - 1)];
    for (int32_t j = 1; j <= nd; ++j)
        std::copy_n(&vr[static_cast<size_t>(j - 1) * static_cast<size_t>(nd)], nd, EIGVEC.column(j));
}

void kyros_cgeev_checked(int32_t nd, cfloat* aa, int32_t* info, int32_t ncol) {
    if (ncol < nd) {
        FreeLine() << "kyros_cgeev: the matrix has " << std::to_string(ncol) << " columns, fewer than its order "
                   << std::to_string(nd);
        *info = kEigenRefused;
        return;
    }
    kyros_cgeev(nd, aa, info);
}

void inverse_eigen(int32_t n, int32_t* info) {
    *info = 0;
    if (!lapack_ready("inverse_eigen", info)) return;
    if (n < 0) {  // CGETRF's own answer for a negative order, without its error handler
        *info = -1;
        std::printf(" LU decomposition:  illegal value \n");
        return;
    }
    if (n > held_order(EIGINV)) {
        FreeLine() << "inverse_eigen: order " << std::to_string(n) << " exceeds the allocated order "
                   << std::to_string(held_order(EIGINV)) << " of the eigen arrays";
        *info = kEigenRefused;
        return;
    }
    if (n == 0) return;  // the empty matrix is its own inverse

    std::vector<cfloat> a, work;
    std::vector<int32_t> ipiv;
    try {
        a.resize(static_cast<size_t>(n) * static_cast<size_t>(n));
        ipiv.resize(static_cast<size_t>(n));
    } catch (const std::bad_alloc&) {
        FreeLine() << "inverse_eigen: no memory for the work arrays of order " << std::to_string(n);
        *info = kEigenRefused;
        return;
    }
    for (int32_t j = 1; j <= n; ++j) std::copy_n(EIGINV.column(j), n, &a[static_cast<size_t>(j - 1) * n]);

    lapack::cgetrf(n, n, a.data(), n, ipiv.data(), info);
    if (*info < 0) {
        std::printf(" LU decomposition:  illegal value \n");
        return;
    }
    if (*info > 0) {
        std::printf("LU decomposition: U(%s,%s) = 0 \n", fmt_I(*info, 4).c_str(), fmt_I(*info, 4).c_str());
        return;
    }
    cfloat query;
    lapack::cgetri(n, a.data(), n, ipiv.data(), &query, -1, info);
    const int32_t lwork = workspace_size(std::trunc(static_cast<double>(query.real())));
    try {
        work.resize(static_cast<size_t>(std::max(lwork, 1)));
    } catch (const std::bad_alloc&) {
        FreeLine() << "inverse_eigen: no memory for a workspace of " << std::to_string(lwork) << " elements";
        *info = kEigenRefused;
        return;
    }
    lapack::cgetri(n, a.data(), n, ipiv.data(), work.data(), lwork, info);
    if (*info < 0) {
        FreeLine() << "Entry contains illegal value at: " << -*info;
    } else if (*info > 0) {
        FreeLine() << "The input matrix is singular not reversible: " << *info;
    } else {
        for (int32_t j = 1; j <= n; ++j) std::copy_n(&a[static_cast<size_t>(j - 1) * n], n, EIGINV.column(j));
    }
}

}  // namespace kyros::bloch
