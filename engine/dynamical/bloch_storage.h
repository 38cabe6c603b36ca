// Arrays of the Bloch-wave simulation that outlive one routine call: sampling points, aperture
// beams, structure matrix, per-point beam list, output-beam positions, the eigen arrays and the
// intensity buffer.  One allocate operation per array (old contents dropped, status returned,
// message printed on failure), one free operation per array and two group releases.
#pragma once

#include <complex>
#include <cstdint>

#include "crystal/farray.h"

namespace kyros::bloch {

using cfloat = std::complex<float>;  // two 32-bit reals, real part first

extern FArray<int16_t> SAMPTS;  // (2, n) grid indices (kx, ky) of the sampling points
extern FArray<int16_t> APLIST;  // (n) beam numbers of the beams inside the aperture
extern FArray<cfloat> STRMAT;   // (n, n) structure matrix of all beams, zero-filled
extern FArray<int16_t> OUTPOS;  // (n) position of each output beam in the point's beam list
extern FArray<int16_t> BLIST;   // (n) beam numbers of the current point's calculation
extern FArray<cfloat> EIGVAL;   // (n) eigenvalues of the current reduced matrix
extern FArray<cfloat> EIGVEC;   // (m, n) right eigenvectors, column j for eigenvalue j
extern FArray<cfloat> EIGINV;   // (m, n) inverse of the eigenvector matrix, inverted in place
extern FArray<float> IBUF;      // (m, n) intensities, one column per thickness, zero-filled

// Order of STRMAT: 0 while an allocation is under way or failed, n after a successful one.
extern int32_t nstrmat;

// Status of a failed allocation (any nonzero status means failure to the callers).
constexpr int32_t kAllocFailed = 1;

// Each allocation releases the old array, allocates the given extents (a negative extent
// counts as 0) and sets *status to 0, or to kAllocFailed after printing its message.
void alloc_sampts(int32_t n, int32_t* status);           // (2, n)
void alloc_aplist(int32_t n, int32_t* status);
void alloc_strmat(int32_t n, int32_t* status);           // (n, n)
void alloc_outpos(int32_t n, int32_t* status);
void alloc_blist(int32_t n, int32_t* status);
void alloc_eigval(int32_t n, int32_t* status);
void alloc_eigvec(int32_t m, int32_t n, int32_t* status);
void alloc_eiginv(int32_t m, int32_t n, int32_t* status);
void alloc_ibuf(int32_t m, int32_t n, int32_t* status);  // silent on failure

void free_sampts();
void free_aplist();
void free_strmat();  // nstrmat keeps its value
void free_outpos();
void free_blist();
void free_eigval();
void free_eigvec();
void free_eiginv();
void free_ibuf();

// Sets every element of BLIST to 0 (nothing when it is not allocated).
void zero_blist();

// APLIST, STRMAT and BLIST.
void free_bloch_a();
// SAMPTS, OUTPOS, EIGINV, EIGVEC and EIGVAL, then the kinematic beam list HKL and its count.
void free_bloch_b();

}  // namespace kyros::bloch
