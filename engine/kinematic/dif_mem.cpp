/*
 * Owns the single process-wide set of kinematic work arrays and the routines that size and release
 * them. Each list's count comes from its allocated column extent, so allocating sets it and
 * freeing clears it. free_diff_arrays releases everything at the end of a run, optionally keeping
 * the beam list. same_frame lets later components test whether a beam list still matches the
 * orientation it was made on.
 */
#include "kinematic/dif_mem.h"

#include <algorithm>
#include <new>

#include "crystal/util.h"

namespace kyros::dif {

WorkArrays work;

bool same_frame(const OrientationFrame& x, const OrientationFrame& y) {
    // Exact element-wise equality: a frame that differs only by rounding counts as a different
    // frame.
    auto same = [](const auto& u, const auto& v) { return std::equal(std::begin(u), std::end(u), std::begin(v)); };
    return same(x.a.a, y.a.a) && x.bigk == y.bigk && same(x.startzn, y.startzn) && same(x.gx0, y.gx0) &&
           same(x.indz0, y.indz0) && same(x.tiltkt, y.tiltkt);
}

void alloc_glist(int32_t n) { work.GList.allocate(3, n); }
void alloc_znlist(int32_t n) { work.ZNLIST.allocate(3, n); }
void alloc_hkl(int32_t n) { work.HKL.allocate(3, n); }
void alloc_beampos(int32_t n) { work.BEAMPOS.allocate(3, n); }
bool alloc_amp2(int32_t n) {
    // Only AMP2 turns an allocation failure into a message and false; the other allocators do not
    // catch it here.
    try {
        work.AMP2.allocate(n);
    } catch (const std::bad_alloc&) {
        work.AMP2.release();
        FreeLine() << "Memory allocation error!";
        return false;
    }
    return true;
}
void alloc_klparams(int32_t n) {
    work.KLPAR_K.allocate(n);
    work.KLPAR_C.allocate(n);
}
void alloc_hlparams(int32_t n) {
    work.HLPAR_K.allocate(n);
    work.HLPAR_C.allocate(n);
}
void alloc_klist(int32_t n) { work.KLIST.allocate(2, n); }
void alloc_hlist(int32_t n) { work.HLIST.allocate(2, n); }
void alloc_dlist(int32_t n) { work.DLIST.allocate(2, n); }

void free_glist() { work.GList.release(); }
void free_znlist() { work.ZNLIST.release(); }
void free_hkl() { work.HKL.release(); }
void free_beampos() { work.BEAMPOS.release(); }
void free_amp2() { work.AMP2.release(); }
void free_klparams() {
    work.KLPAR_K.release();
    work.KLPAR_C.release();
}
void free_hlparams() {
    work.HLPAR_K.release();
    work.HLPAR_C.release();
}
void free_klist() { work.KLIST.release(); }
void free_hlist() { work.HLIST.release(); }
void free_dlist() { work.DLIST.release(); }

void free_diff_arrays(int32_t iflag) {
    free_glist();
    free_znlist();
    // With iflag 1, HKL survives, but AMP2 and BEAMPOS, which are sized by it, are still freed.
    if (iflag != 1) free_hkl();
    free_amp2();
    free_klparams();
    free_hlparams();
    free_klist();
    free_hlist();
    free_dlist();
    free_beampos();
}

}  // namespace kyros::dif
