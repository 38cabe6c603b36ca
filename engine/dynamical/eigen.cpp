/*
 * Runs the single-precision complex LAPACK eigen-solver and inverse on the Bloch-wave arrays.
 * eigen_solve checks the library and the order, sizes the EigenWork arrays, asks CGEEV for its
 * workspace size with lwork -1 and then runs it. kyros_cgeev does this with a local EigenWork and
 * copies the results into EIGVAL and the columns of EIGVEC. inverse_eigen copies the leading block
 * of EIGINV into a packed buffer, has invert_in_place run CGETRF and then CGETRI after the same
 * kind of query, and writes the block back only when INFO is 0.
 */
#include "dynamical/eigen.h"

#include <algorithm>
#include <cmath>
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

// The limit is 46340 because 46340² = 2147395600 still fits a signed 32-bit index while 46341²
// does not; a negative n passes here, so callers reject it first.
bool order_in_range(const char* who, int32_t n, int32_t* info) {
    if (n <= kEigenMaxOrder) return true;
    FreeLine() << who << ": order " << std::to_string(n) << " exceeds the largest order handled, "
               << std::to_string(kEigenMaxOrder);
    *info = kEigenRefused;
    return false;
}

// Workspace size from the first element of a LAPACK workspace query, at least 0.
int32_t workspace_size(double value) {
    // NaN and non-positive values give 0, and values from 2147483647 up give INT32_MAX so the cast
    // cannot overflow, e.g. 3.0e9 becomes 2147483647.
    if (!(value > 0.0)) return 0;
    return value >= 2147483647.0 ? INT32_MAX : static_cast<int32_t>(value);
}

// Resizes every (vector, size) pair; false after the line "<who>: <what>" when memory runs out.
template <class... Pairs>
bool reserve(const char* who, const std::string& what, int32_t* info, Pairs&&... pairs) {
    // The fold resizes the pairs left to right; when one throws bad_alloc, those resized before it
    // keep their new size.
    try {
        (pairs.first.resize(pairs.second), ...);
        return true;
    } catch (const std::bad_alloc&) {
        FreeLine() << who << ": no memory for " << what;
        *info = kEigenRefused;
        return false;
    }
}

template <class V>
std::pair<V&, size_t> sized(V& v, size_t n) {
    return {v, n};
}

}  // namespace

bool eigen_solve(int32_t nd, cfloat* aa, EigenWork& k, int32_t* info) {
    *info = 0;
    if (!lapack_ready("kyros_cgeev", info)) return false;
    if (nd < 0) {  // CGEEV's own answer for a negative order, without its error handler
        *info = -3;
        return false;
    }
    if (!order_in_range("kyros_cgeev", nd, info)) return false;

    // LAPACK wants a leading dimension of at least 1, so order 0 uses 1 and w gets one element.
    const int32_t ld = std::max(nd, 1);
    const size_t n = static_cast<size_t>(nd);
    if (!reserve("kyros_cgeev", "the work arrays of order " + std::to_string(nd), info, sized(k.rwork, 2 * n),
                 sized(k.vr, n * static_cast<size_t>(ld)), sized(k.w, static_cast<size_t>(ld))))
        return false;
    // A one-element dummy with ldvl 1: job "N" computes no left eigenvectors.
    cfloat vl[1];
    cfloat query;
    // lwork -1 is a workspace query: CGEEV only stores the optimal workspace size in the real part
    // of query.
    lapack::cgeev("N", "V", nd, aa, ld, k.w.data(), vl, 1, k.vr.data(), ld, &query, -1, k.rwork.data(), info);
    const int32_t lwork = workspace_size(std::round(static_cast<double>(query.real())));
    if (!reserve("kyros_cgeev", "a workspace of " + std::to_string(lwork) + " elements", info,
                 sized(k.work, static_cast<size_t>(std::max(lwork, 1)))))
        return false;
    lapack::cgeev("N", "V", nd, aa, ld, k.w.data(), vl, 1, k.vr.data(), ld, k.work.data(), lwork, k.rwork.data(),
                  info);
    return true;
}

void kyros_cgeev(int32_t nd, cfloat* aa, int32_t* info) {
    EigenWork k;
    if (!eigen_solve(nd, aa, k, info) || nd == 0) return;
    // Checked after the solve, so aa is already overwritten when the arrays prove too small; the
    // line reports the smaller of the two capacities.
    if (EIGVAL.size() < nd || held_order(EIGVEC) < nd) {
        FreeLine() << "kyros_cgeev: the eigen arrays hold order "
                   << std::to_string(std::min<int64_t>(EIGVAL.size(), held_order(EIGVEC))) << ", not "
                   << std::to_string(nd);
        // A nonzero INFO from CGEEV is kept in preference to kEigenRefused.
        if (*info == 0) *info = kEigenRefused;
        return;
    }
    for (int32_t i = 1; i <= nd; ++i) EIGVAL(i) = k.w[static_cast<size_t>(i - 1)];
    // Column j of the solution starts at (j - 1) nd in k.vr, since its leading dimension equals nd
    // here.
    for (int32_t j = 1; j <= nd; ++j)
        std::copy_n(&k.vr[static_cast<size_t>(j - 1) * static_cast<size_t>(nd)], nd, EIGVEC.column(j));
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

void invert_in_place(int32_t n, cfloat* a, EigenWork& k, int32_t* info) {
    *info = 0;
    if (!reserve("inverse_eigen", "the work arrays of order " + std::to_string(n), info,
                 sized(k.ipiv, static_cast<size_t>(n))))
        return;
    lapack::cgetrf(n, n, a, n, k.ipiv.data(), info);
    if (*info < 0) {
        put_text(" LU decomposition:  illegal value \n");
        return;
    }
    // INFO k > 0 means U(k, k) is exactly zero: the matrix is singular and CGETRI is not
    // attempted.
    if (*info > 0) {
        put_text("LU decomposition: U(" + fmt_I(*info, 4) + "," + fmt_I(*info, 4) + ") = 0 \n");
        return;
    }
    cfloat query;
    lapack::cgetri(n, a, n, k.ipiv.data(), &query, -1, info);
    const int32_t lwork = workspace_size(std::trunc(static_cast<double>(query.real())));
    if (!reserve("inverse_eigen", "a workspace of " + std::to_string(lwork) + " elements", info,
                 sized(k.work, static_cast<size_t>(std::max(lwork, 1)))))
        return;
    lapack::cgetri(n, a, n, k.ipiv.data(), k.work.data(), lwork, info);
    if (*info < 0) FreeLine() << "Entry contains illegal value at: " << -*info;
    else if (*info > 0) FreeLine() << "The input matrix is singular not reversible: " << *info;
}

void inverse_eigen(int32_t n, int32_t* info) {
    *info = 0;
    if (!lapack_ready("inverse_eigen", info)) return;
    if (n < 0) {  // CGETRF's own answer for a negative order, without its error handler
        *info = -1;
        put_text(" LU decomposition:  illegal value \n");
        return;
    }
    if (n > held_order(EIGINV)) {
        FreeLine() << "inverse_eigen: order " << std::to_string(n) << " exceeds the allocated order "
                   << std::to_string(held_order(EIGINV)) << " of the eigen arrays";
        *info = kEigenRefused;
        return;
    }
    if (n == 0) return;  // the empty matrix is its own inverse

    // EIGINV's columns may be longer than n while invert_in_place expects leading dimension n,
    // hence the packed n x n copy.
    const size_t nn = static_cast<size_t>(n);
    EigenWork k;
    AlignedVector<cfloat> a;
    if (!reserve("inverse_eigen", "the work arrays of order " + std::to_string(n), info, sized(a, nn * nn)))
        return;
    for (int32_t j = 1; j <= n; ++j) std::copy_n(EIGINV.column(j), n, &a[static_cast<size_t>(j - 1) * nn]);
    invert_in_place(n, a.data(), k, info);
    // Only on success, so a failed inversion leaves EIGINV as it was.
    if (*info == 0)
        for (int32_t j = 1; j <= n; ++j) std::copy_n(&a[static_cast<size_t>(j - 1) * nn], n, EIGINV.column(j));
}

}  // namespace kyros::bloch
