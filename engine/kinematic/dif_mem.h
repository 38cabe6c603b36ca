// Work arrays of a kinematic run: lattice vectors, zones, beams, line parameters, level lists.
#pragma once

#include <cstdint>

#include "crystal/farray.h"

namespace kyros::dif {

extern FArray<int32_t> GList;    // (3, nglist) reciprocal-lattice vectors by increasing length
extern FArray<int32_t> ZNLIST;   // (3, nznlist) zone axes [u v w]
extern FArray<int32_t> HKL;      // (3, nhkl) beam list, column 1 = (0, 0, 0)
extern FArray<float> BEAMPOS;    // (3, nhkl) in-plane beam positions (rows 1, 2)
extern FArray<float> AMP2;       // (nhkl) beam intensities; element 1 not computed
extern FArray<float> KLPAR_K;    // (nklist) slopes of the Kikuchi lines
extern FArray<float> KLPAR_C;    // (nklist) intercepts of the Kikuchi lines
extern FArray<float> HLPAR_K;    // (nhlist) slopes of the HOLZ lines
extern FArray<float> HLPAR_C;    // (nhlist) intercepts of the HOLZ lines
extern FArray<int32_t> KLIST;    // (2, nklist) beam, level
extern FArray<int32_t> HLIST;    // (2, nhlist) beam, level
extern FArray<int32_t> DLIST;    // (2, ndlist) beam, level
extern int32_t nglist, nznlist, nhkl, nklist, nhlist, ndlist;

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

int32_t count_hkl();
int32_t count_klist();
int32_t count_hlist();
int32_t count_dlist();

// Releases every work array; with iflag = 1 the beam list HKL and nhkl are kept.
void free_diff_arrays(int32_t iflag);

// True when AMP2 holds an intensity for every beam of HKL.
bool amp2_covers_beams();

}  // namespace kyros::dif
