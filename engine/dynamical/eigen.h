// The complex eigen-solver and inverse of the Bloch-wave calculation, on single-precision
// complex LAPACK (CGEEV, CGETRF, CGETRI).  Both report LAPACK's INFO through `info` and never
// stop the process.
#pragma once

#include <cstdint>

#include "dynamical/bloch_storage.h"

namespace kyros::bloch {

// Status of a call refused before or after the LAPACK work (arrays too small, order too large,
// no LAPACK loaded, work storage unavailable); a line saying why has been printed.
constexpr int32_t kEigenRefused = -1000;

// Largest order handled: LAPACK indexes an n x n matrix with 32-bit integers.
constexpr int32_t kEigenMaxOrder = 46340;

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
