// Work arrays of a kinematic run: lattice vectors, zones, beams, line parameters, level lists.
#pragma once

#include <cstdint>

#include "crystal/farray.h"

namespace kyros::dif {

// The orientation frame of a pattern run: what the geometry of its beam list rests on besides the
// cell.  A later run that follows the beam list (the Bloch-wave set-up) reads all of it.
struct OrientationFrame {
    Mat3 a = {};                 // amt bmt: start zone, x-axis reflection and sample tilts
    double bigk = 0.0;           // wave number of the voltage
    int32_t startzn[3] = {};     // start zone, the crystal-surface normal
    int32_t gx0[3] = {};         // x-axis reflection
    int32_t indz0[3] = {};       // zone axis found for the beam
    float tiltkt[3] = {};        // beam tilt across that zone axis
};
bool same_frame(const OrientationFrame& x, const OrientationFrame& y);

// Columns a list holds: its second extent while allocated, 0 once released.
template <class T>
int32_t columns_of(const FArray<T>& list) {
    return list.allocated() ? static_cast<int32_t>(list.extent(2)) : 0;
}

// The work arrays of the process's kinematic run.  Each list's count is the number of columns
// it holds, so an allocate sets it and a free clears it; BEAMPOS and AMP2 are sized by the
// beam list they were made for, the line parameters by their level list.
struct WorkArrays {
    FArray<int32_t> GList;    // (3, n) reciprocal-lattice vectors by increasing length
    FArray<int32_t> ZNLIST;   // (3, n) zone axes [u v w]
    FArray<int32_t> HKL;      // (3, n) beam list, column 1 = (0, 0, 0)
    FArray<float> BEAMPOS;    // (3, beams) in-plane beam positions (rows 1, 2)
    FArray<float> AMP2;       // (beams) beam intensities; element 1 not computed
    FArray<float> KLPAR_K;    // (Kikuchi entries) slopes of the Kikuchi lines
    FArray<float> KLPAR_C;    // (Kikuchi entries) intercepts of the Kikuchi lines
    FArray<float> HLPAR_K;    // (HOLZ entries) slopes of the HOLZ lines
    FArray<float> HLPAR_C;    // (HOLZ entries) intercepts of the HOLZ lines
    FArray<int32_t> KLIST;    // (2, n) beam, level
    FArray<int32_t> HLIST;    // (2, n) beam, level
    FArray<int32_t> DLIST;    // (2, n) beam, level
    // Cell constants (a, b, c, alpha, beta, gamma) of the crystal the beam list was made for:
    // the beams' geometry holds only for a crystal of this cell.
    float cell[6] = {};
    // Cell constants of the crystal that the orientation (a, at) was last set for, and whether a
    // run has set it: every run that reaches the orientation frames, also one that stops there.
    float orientation_cell[6] = {};
    bool oriented = false;
    // Which beam list HKL holds: a new number each time a run fills it, so that a later
    // component can tell whether the list it was built on is still the one held.
    uint64_t beam_list_id = 0;
    // The beam list the last pattern run (diffract) made, by its number, and the orientation
    // frame it was made on.  A database generation or a beam selection alone replaces the list
    // with one of another frame; diffract(2) and (3) and the controls rewrite parts of the frame.
    uint64_t pattern_list_id = 0;
    OrientationFrame pattern_frame;

    int32_t nglist() const { return columns_of(GList); }
    int32_t nznlist() const { return columns_of(ZNLIST); }
    int32_t nhkl() const { return columns_of(HKL); }
    int32_t nklist() const { return columns_of(KLIST); }
    int32_t nhlist() const { return columns_of(HLIST); }
    int32_t ndlist() const { return columns_of(DLIST); }

    // True when the beam list is held and AMP2 holds an intensity for every beam of it.
    bool amp2_covers_beams() const { return HKL.allocated() && AMP2.allocated() && AMP2.size() >= nhkl(); }
};

// The work arrays of the process (filled by the kinematic run, read by the Bloch-wave run,
// the pattern-database generator and the stereogram).
extern WorkArrays work;

// Each allocate drops the old contents and zero-fills n columns (an n below 0 counts as 0).
void alloc_glist(int32_t n);
void alloc_znlist(int32_t n);
void alloc_hkl(int32_t n);
void alloc_beampos(int32_t n);
// Prints "Memory allocation error!" and returns false (AMP2 left released) when it fails.
bool alloc_amp2(int32_t n);
void alloc_klparams(int32_t n);
void alloc_hlparams(int32_t n);
void alloc_klist(int32_t n);
void alloc_hlist(int32_t n);
void alloc_dlist(int32_t n);

void free_glist();
void free_znlist();
void free_hkl();
void free_beampos();
void free_amp2();
void free_klparams();
void free_hlparams();
void free_klist();
void free_hlist();
void free_dlist();

// Releases every work array; with iflag = 1 the beam list HKL is kept.
void free_diff_arrays(int32_t iflag);

}  // namespace kyros::dif
