#include "kinematic/dif_mem.h"

#include <new>

#include "crystal/util.h"

namespace kyros::dif {

FArray<int32_t> GList;
FArray<int32_t> ZNLIST;
FArray<int32_t> HKL;
FArray<float> BEAMPOS;
FArray<float> AMP2;
FArray<float> KLPAR_K;
FArray<float> KLPAR_C;
FArray<float> HLPAR_K;
FArray<float> HLPAR_C;
FArray<int32_t> KLIST;
FArray<int32_t> HLIST;
FArray<int32_t> DLIST;
int32_t nglist = 0, nznlist = 0, nhkl = 0, nklist = 0, nhlist = 0, ndlist = 0;

namespace {
int32_t extent_of(int32_t n) { return n > 0 ? n : 0; }

// Allocate a counted array of `rows` x n; the count is 0 during the allocation, n afterwards.
void alloc_counted(FArray<int32_t>& a, int32_t& count, int64_t rows, int32_t n) {
    count = 0;
    a.allocate(rows, extent_of(n));
    count = extent_of(n);
}
void free_counted(FArray<int32_t>& a, int32_t& count) {
    a.release();
    count = 0;
}
}  // namespace

void alloc_glist(int32_t n) { alloc_counted(GList, nglist, 3, n); }
void alloc_znlist(int32_t n) { alloc_counted(ZNLIST, nznlist, 3, n); }
void alloc_hkl(int32_t n) { alloc_counted(HKL, nhkl, 3, n); }
void alloc_beampos(int32_t n) { BEAMPOS.allocate(3, extent_of(n)); }
bool alloc_amp2(int32_t n) {
    try {
        AMP2.allocate(extent_of(n));
    } catch (const std::bad_alloc&) {
        AMP2.release();
        FreeLine() << "Memory allocation error!";
        return false;
    }
    return true;
}
void alloc_klparams(int32_t n) {
    KLPAR_K.allocate(extent_of(n));
    KLPAR_C.allocate(extent_of(n));
}
void alloc_hlparams(int32_t n) {
    HLPAR_K.allocate(extent_of(n));
    HLPAR_C.allocate(extent_of(n));
}
void alloc_klist(int32_t n) { alloc_counted(KLIST, nklist, 2, n); }
void alloc_hlist(int32_t n) { alloc_counted(HLIST, nhlist, 2, n); }
void alloc_dlist(int32_t n) { alloc_counted(DLIST, ndlist, 2, n); }

void free_glist() { free_counted(GList, nglist); }
void free_znlist() { free_counted(ZNLIST, nznlist); }
void free_hkl() { free_counted(HKL, nhkl); }
void free_beampos() { BEAMPOS.release(); }
void free_amp2() { AMP2.release(); }
void free_klparams() {
    KLPAR_K.release();
    KLPAR_C.release();
}
void free_hlparams() {
    HLPAR_K.release();
    HLPAR_C.release();
}
void free_klist() { free_counted(KLIST, nklist); }
void free_hlist() { free_counted(HLIST, nhlist); }
void free_dlist() { free_counted(DLIST, ndlist); }

int32_t count_hkl() { return nhkl; }
int32_t count_klist() { return nklist; }
int32_t count_hlist() { return nhlist; }
int32_t count_dlist() { return ndlist; }

void free_diff_arrays(int32_t iflag) {
    free_glist();
    free_znlist();
    if (iflag != 1) free_hkl();
    free_amp2();
    free_klparams();
    free_hlparams();
    free_klist();
    free_hlist();
    free_dlist();
    free_beampos();
}

bool amp2_covers_beams() { return AMP2.allocated() && AMP2.size() >= nhkl; }

}  // namespace kyros::dif
