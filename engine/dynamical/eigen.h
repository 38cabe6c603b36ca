// The complex eigen-solver and inverse of the Bloch-wave calculation, on single-precision
// complex LAPACK (CGEEV, CGETRF, CGETRI).  Both report LAPACK's INFO through `info` and never
// stop the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "dynamical/bloch_storage.h"

namespace kyros::bloch {

// Status of a call refused before or after the LAPACK work (arrays too small, order too large,
// no LAPACK loaded, work storage unavailable); a line saying why has been printed.
constexpr int32_t kEigenRefused = -1000;

// Largest order handled: LAPACK indexes an n x n matrix with 32-bit integers.
constexpr int32_t kEigenMaxOrder = 46340;

// Storage for LAPACK operands on 64-byte boundaries: the library's kernels then take the same
// path for every copy of a problem, wherever its storage lies, so equal inputs give equal bits.
template <class T>
struct AlignedAllocator {
    using value_type = T;
    static constexpr std::align_val_t kAlign{64};
    AlignedAllocator() = default;
    template <class U>
    AlignedAllocator(const AlignedAllocator<U>&) {}
    T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kAlign)); }
    void deallocate(T* p, size_t) { ::operator delete(p, kAlign); }
    template <class U>
    bool operator==(const AlignedAllocator<U>&) const { return true; }
};
template <class T>
using AlignedVector = std::vector<T, AlignedAllocator<T>>;

// Work arrays of the eigen-solver and the inverse, kept by a caller that solves many problems.
struct EigenWork {
    AlignedVector<cfloat> w, vr, work;  // eigenvalues, right eigenvectors (nd x nd), LAPACK workspace
    std::vector<float> rwork;
    std::vector<int32_t> ipiv;
};

// CGEEV of the nd x nd column-major matrix aa (overwritten): eigenvalues in k.w(0..nd-1), right
// eigenvectors in k.vr (leading dimension nd).  Returns false without running LAPACK when the
// call is refused (info -3 for a negative order, otherwise kEigenRefused after a line); true
// when CGEEV ran, with its INFO in info.
bool eigen_solve(int32_t nd, cfloat* aa, EigenWork& k, int32_t* info);

// Inverse of the n x n column-major matrix a (leading dimension n), in place, by CGETRF and
// CGETRI; info is the INFO of the last LAPACK call (or kEigenRefused), every failure prints its
// line, and a holds the inverse only when info is 0.
void invert_in_place(int32_t n, cfloat* a, EigenWork& k, int32_t* info);

// Eigenvalues and right eigenvectors of the nd x nd column-major matrix aa (overwritten):
// EIGVAL(1..nd) and the leading nd x nd block of EIGVEC, column j for eigenvalue j, copied
// whatever INFO is.  info: INFO of CGEEV (0 success, < 0 illegal argument, > 0 no convergence),
// or kEigenRefused when the eigen arrays cannot hold order nd (aa is overwritten all the same).
void kyros_cgeev(int32_t nd, cfloat* aa, int32_t* info);

// kyros_cgeev for a matrix of ncol columns, as handed over from Python: refuses, with a line,
// a matrix of fewer than nd columns.
void kyros_cgeev_checked(int32_t nd, cfloat* aa, int32_t* info, int32_t ncol);

// Inverts the leading n x n block of EIGINV in place.  info: INFO of CGETRF, or of CGETRI when
// CGETRF succeeded; kEigenRefused when n exceeds the allocated order.  EIGINV changes only on
// success; failures print a line.
void inverse_eigen(int32_t n, int32_t* info);

}  // namespace kyros::bloch
