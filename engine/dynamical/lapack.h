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
// C = alpha op(A) op(B) + beta C, op given by "N", "T" or "C" (BLAS CGEMM of the same library).
void cgemm(const char* transa, const char* transb, int32_t m, int32_t n, int32_t k, cfloat alpha, const cfloat* a,
           int32_t lda, const cfloat* b, int32_t ldb, cfloat beta, cfloat* c, int32_t ldc);

// While an object of this type lives, the library runs each call on the calling thread alone
// (its own worker threads would compete with ours and busy-wait); the former thread count comes
// back when it ends.  Nothing happens with a library that has no thread control.
class SingleThreaded {
public:
    SingleThreaded();
    ~SingleThreaded();
    SingleThreaded(const SingleThreaded&) = delete;
    SingleThreaded& operator=(const SingleThreaded&) = delete;

private:
    int saved_ = 0;
};

}  // namespace kyros::lapack
