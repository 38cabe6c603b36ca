/*
 * Resolves four complex LAPACK and BLAS routines into function pointers and calls them in the
 * Fortran convention. With KYROS_LAPACK_LINKED the pointers take the linked symbols; otherwise
 * load opens a shared library and looks the symbols up under the "scipy_" prefix, then with none.
 * available() needs all four pointers. The wrappers pass each scalar by address and a hidden
 * length of 1 for each character argument, and SingleThreaded uses the OpenBLAS thread functions
 * when both were found.
 */
#include "lapack.h"

#include <dlfcn.h>

namespace kyros::lapack {

namespace {

// Fortran calling convention: every argument by reference, character lengths appended.
using cgeev_t = void (*)(const char*, const char*, const int32_t*, cfloat*, const int32_t*, cfloat*, cfloat*,
                         const int32_t*, cfloat*, const int32_t*, cfloat*, const int32_t*, float*, int32_t*,
                         size_t, size_t);
using cgetrf_t = void (*)(const int32_t*, const int32_t*, cfloat*, const int32_t*, int32_t*, int32_t*);
using cgetri_t = void (*)(const int32_t*, cfloat*, const int32_t*, const int32_t*, cfloat*, const int32_t*,
                          int32_t*);
using cgemm_t = void (*)(const char*, const char*, const int32_t*, const int32_t*, const int32_t*, const cfloat*,
                         const cfloat*, const int32_t*, const cfloat*, const int32_t*, const cfloat*, cfloat*,
                         const int32_t*, size_t, size_t);
using set_threads_t = void (*)(int);
using get_threads_t = int (*)();

// Null until load succeeds; the wrappers call through them unchecked, so available() must be true
// first.
cgeev_t p_cgeev = nullptr;
cgetrf_t p_cgetrf = nullptr;
cgetri_t p_cgetri = nullptr;
cgemm_t p_cgemm = nullptr;
set_threads_t p_set_threads = nullptr;
get_threads_t p_get_threads = nullptr;

// The OpenBLAS thread control, when the library (or, for a linked LAPACK, the process) has it.
void find_thread_control(void* lib, const std::string& prefix) {
    p_set_threads = reinterpret_cast<set_threads_t>(dlsym(lib, (prefix + "openblas_set_num_threads").c_str()));
    p_get_threads = reinterpret_cast<get_threads_t>(dlsym(lib, (prefix + "openblas_get_num_threads").c_str()));
    // Kept only as a pair, so SingleThreaded never reads the count without being able to restore
    // it.
    if (p_set_threads == nullptr || p_get_threads == nullptr) p_set_threads = nullptr, p_get_threads = nullptr;
}

}  // namespace

#ifdef KYROS_LAPACK_LINKED
extern "C" {
void cgeev_(const char*, const char*, const int32_t*, cfloat*, const int32_t*, cfloat*, cfloat*, const int32_t*,
            cfloat*, const int32_t*, cfloat*, const int32_t*, float*, int32_t*, size_t, size_t);
void cgetrf_(const int32_t*, const int32_t*, cfloat*, const int32_t*, int32_t*, int32_t*);
void cgetri_(const int32_t*, cfloat*, const int32_t*, const int32_t*, cfloat*, const int32_t*, int32_t*);
void cgemm_(const char*, const char*, const int32_t*, const int32_t*, const int32_t*, const cfloat*, const cfloat*,
            const int32_t*, const cfloat*, const int32_t*, const cfloat*, cfloat*, const int32_t*, size_t, size_t);
}
bool linked() { return true; }
bool load(const std::string&, std::string&) {
    p_cgeev = cgeev_;
    p_cgetrf = cgetrf_;
    p_cgetri = cgetri_;
    p_cgemm = cgemm_;
    // RTLD_DEFAULT searches the symbols already loaded in the process.
    find_thread_control(RTLD_DEFAULT, "");
    return true;
}
#else
bool linked() { return false; }
bool load(const std::string& path, std::string& why) {
    // Once all four routines are resolved, later calls return true without opening path.
    if (available()) return true;
    // RTLD_NOW resolves every symbol of the library at open time, so an unresolved dependency
    // fails here; RTLD_LOCAL keeps its symbols out of the global namespace.
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        why = dlerror();
        return false;
    }
    // scipy-openblas32 prefixes its symbols with "scipy_".
    for (const char* prefix : {"scipy_", ""}) {
        const std::string p = prefix;
        p_cgeev = reinterpret_cast<cgeev_t>(dlsym(lib, (p + "cgeev_").c_str()));
        p_cgetrf = reinterpret_cast<cgetrf_t>(dlsym(lib, (p + "cgetrf_").c_str()));
        p_cgetri = reinterpret_cast<cgetri_t>(dlsym(lib, (p + "cgetri_").c_str()));
        p_cgemm = reinterpret_cast<cgemm_t>(dlsym(lib, (p + "cgemm_").c_str()));
        // A prefix counts only when all four symbols resolve; otherwise the next prefix overwrites
        // the pointers.
        if (available()) {
            find_thread_control(lib, p);
            return true;
        }
    }
    why = "the library " + path + " has no cgeev, cgetrf, cgetri or cgemm";
    return false;
}
#endif

bool available() { return p_cgeev != nullptr && p_cgetrf != nullptr && p_cgetri != nullptr && p_cgemm != nullptr; }

void cgeev(const char* jobvl, const char* jobvr, int32_t n, cfloat* a, int32_t lda, cfloat* w, cfloat* vl,
           int32_t ldvl, cfloat* vr, int32_t ldvr, cfloat* work, int32_t lwork, float* rwork, int32_t* info) {
    p_cgeev(jobvl, jobvr, &n, a, &lda, w, vl, &ldvl, vr, &ldvr, work, &lwork, rwork, info, 1, 1);
}

void cgetrf(int32_t m, int32_t n, cfloat* a, int32_t lda, int32_t* ipiv, int32_t* info) {
    p_cgetrf(&m, &n, a, &lda, ipiv, info);
}

void cgetri(int32_t n, cfloat* a, int32_t lda, const int32_t* ipiv, cfloat* work, int32_t lwork, int32_t* info) {
    p_cgetri(&n, a, &lda, ipiv, work, &lwork, info);
}

// alpha and beta arrive by value so that their addresses can be handed to the Fortran routine.
void cgemm(const char* transa, const char* transb, int32_t m, int32_t n, int32_t k, cfloat alpha, const cfloat* a,
           int32_t lda, const cfloat* b, int32_t ldb, cfloat beta, cfloat* c, int32_t ldc) {
    p_cgemm(transa, transb, &m, &n, &k, &alpha, a, &lda, b, &ldb, &beta, c, &ldc, 1, 1);
}

SingleThreaded::SingleThreaded() {
    // saved_ stays 0 with no thread control; the count is set only when it differs from 1.
    if (p_get_threads == nullptr) return;
    saved_ = p_get_threads();
    if (saved_ != 1) p_set_threads(1);
}

SingleThreaded::~SingleThreaded() {
    // Restores only a saved count above 1: a count of 1 was never changed, and 0 means nothing was
    // recorded.
    if (p_set_threads != nullptr && saved_ > 1) p_set_threads(saved_);
}

}  // namespace kyros::lapack
