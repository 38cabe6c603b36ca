// The single-precision complex LAPACK routines the engine uses.  By default they are taken from
// the OpenBLAS library of the scipy-openblas32 package, located and loaded when the module is
// imported; a build with a system LAPACK links them directly.
#pragma once

#include <complex>
#include <cstdint>
#include <string>

namespace kyros::lapack {

using cfloat = std::complex<float>;

// Loads the library file `path` (a no-op with a linked LAPACK).  On failure returns false and
// says why in `why`.
bool load(const std::string& path, std::string& why);
// True when the routines can be called.
bool available();
// Whether the build links a system LAPACK (then nothing needs to be loaded).
bool linked();

void cgeev(const char* jobvl, const char* jobvr, int32_t n, cfloat* a, int32_t lda, cfloat* w, cfloat* vl,
           int32_t ldvl, cfloat* vr, int32_t ldvr, cfloat* work, int32_t lwork, float* rwork, int32_t* info);
void cgetrf(int32_t m, int32_t n, cfloat* a, int32_t lda, int32_t* ipiv, int32_t* info);
void cgetri(int32_t n, cfloat* a, int32_t lda, const int32_t* ipiv, cfloat* work, int32_t lwork, int32_t* info);

}  // namespace kyros::lapack
