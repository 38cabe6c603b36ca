#include "dynamical/bloch_storage.h"

#include <cstddef>
#include <new>
#include <stdexcept>

#include "crystal/util.h"
#include "kinematic/dif_mem.h"

namespace kyros::bloch {

FArray<int16_t> SAMPTS;
FArray<int16_t> APLIST;
FArray<cfloat> STRMAT;
FArray<int16_t> OUTPOS;
FArray<int16_t> BLIST;
FArray<cfloat> EIGVAL;
FArray<cfloat> EIGVEC;
FArray<cfloat> EIGINV;
FArray<float> IBUF;
int32_t nstrmat = 0;

namespace {

// Allocates a to n1 x n2 elements (negative extents count as 0).  Returns 0, or kAllocFailed
// with the array released when the request exceeds the address space or the heap refuses it;
// `message`, when given, is printed on failure.
template <class T>
int32_t allocate(FArray<T>& a, int32_t n1, int32_t n2, const char* message) {
    a.release();
    const int64_t e1 = n1 > 0 ? n1 : 0, e2 = n2 > 0 ? n2 : 0;
    const int64_t count = e1 * e2;  // both below 2^31: no overflow
    bool ok = count <= static_cast<int64_t>(PTRDIFF_MAX / sizeof(T));
    if (ok) {
        try {
            a.allocate(e1, e2);
        } catch (const std::bad_alloc&) {
            ok = false;
        } catch (const std::length_error&) {
            ok = false;
        }
    }
    if (ok) return 0;
    a.release();
    if (message != nullptr) FreeLine() << message;
    return kAllocFailed;
}

}  // namespace

// FArray zero-fills every allocation, so the arrays that need it (STRMAT, IBUF) are zero-filled
// and the others start from zeros as well.
void alloc_sampts(int32_t n, int32_t* status) { *status = allocate(SAMPTS, 2, n, "Insufficient memory: code 5010"); }
void alloc_aplist(int32_t n, int32_t* status) { *status = allocate(APLIST, n, 1, "Insufficient memory: code 5011"); }
void alloc_strmat(int32_t n, int32_t* status) {
    nstrmat = 0;
    *status = allocate(STRMAT, n, n, "Insufficient memory: code 5009");
    if (*status == 0) nstrmat = n;
}
void alloc_outpos(int32_t n, int32_t* status) { *status = allocate(OUTPOS, n, 1, "Insufficient memory: code 5002"); }
void alloc_blist(int32_t n, int32_t* status) { *status = allocate(BLIST, n, 1, "Insufficient memory: code 5004"); }
void alloc_eigval(int32_t n, int32_t* status) { *status = allocate(EIGVAL, n, 1, "Insufficient memory: code 5007"); }
void alloc_eigvec(int32_t m, int32_t n, int32_t* status) {
    *status = allocate(EIGVEC, m, n, "Insufficient memory: code 5008");
}
void alloc_eiginv(int32_t m, int32_t n, int32_t* status) {
    *status = allocate(EIGINV, m, n, "Insufficient memory: code 5007");
}
void alloc_ibuf(int32_t m, int32_t n, int32_t* status) { *status = allocate(IBUF, m, n, nullptr); }

void free_sampts() { SAMPTS.release(); }
void free_aplist() { APLIST.release(); }
void free_strmat() { STRMAT.release(); }
void free_outpos() { OUTPOS.release(); }
void free_blist() { BLIST.release(); }
void free_eigval() { EIGVAL.release(); }
void free_eigvec() { EIGVEC.release(); }
void free_eiginv() { EIGINV.release(); }
void free_ibuf() { IBUF.release(); }

void zero_blist() {
    for (int64_t i = 1; i <= BLIST.size(); ++i) BLIST(i) = 0;
}

void free_bloch_a() {
    free_aplist();
    free_strmat();
    free_blist();
}

void free_bloch_b() {
    free_sampts();
    free_outpos();
    free_eiginv();
    free_eigvec();
    free_eigval();
    dif::free_hkl();
}

}  // namespace kyros::bloch
