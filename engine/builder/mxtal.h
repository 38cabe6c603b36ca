// The crystal builder `mxtal`: transformed cells, blocks of cells, and oriented placement of
// blocks into an accumulated atom sample.
//
// Routines reachable from Python take inputs by value, arrays as pointers and outputs by pointer.
// Statuses: 1 success and -1 failure (transform, place, get_xyzdata, get_symdata); do_mxtal 1,
// -1 (cell), -2 (margin), -3 (placement); get_cellconst 0 or -1.
#pragma once

#include <cstdint>

#include "builder/mxtal_mem.h"

namespace kyros::mxtal {

// Largest number of cells of a cell estimate, of candidate atoms of a transformed cell, and of
// atoms in the sample.
inline constexpr int32_t kMaxAtoms = 500000;
// Duplicate tolerance of the transformed cell.
inline constexpr float kSameTol = 1e-5f;
// Largest number of cell-atom visits one block may take.
inline constexpr int64_t kMaxBlockVisits = int64_t{1} << 27;

// ---- state (seen from Python) ------------------------------------------------------------------
extern float pcell[9];      // transformation: row j = new vector j on the old basis; after place,
                            // the placement frame (columns x, y, z)
extern float t0[3];         // origin shift (old fractional coordinates)
extern Mat3 qcell;          // transpose of pcell (after place: the placement frame)
extern Mat3 tcell;          // inverse of qcell
extern int32_t ig1[3], ig2[3];  // old-cell index bounds covering the new cell
extern float cella[6];      // (50, 50, 50, 90, 90, 90) after a reset
extern float cellb[6];      // block edge lengths (A) and angles
extern float cella0[3], p0[3], pc[3];
extern int32_t idebug;
// Not read by any routine.
extern int32_t errmsg, ith, jth, kth, ih, ik, il;
extern float xd[3], yd[3], zd[3], z0[3], radius, gh[3], gg[3], gl[3], a0[3], znumber, rmin, rmax;
extern double temp;

// ---- routines ------------------------------------------------------------------------------------
void init_mxtal();
// Cell estimate of the stored pcell (arguments not read): the number of old cells covering the
// new cell plus one; -1 when pcell cannot be inverted.
int32_t mx_estimate(const float* pcell0, const float* t00);
void transform(const float* pcell0, const float* t00, int32_t* ret);
// Builds the transformed cell with at most nn translations and nm candidate atoms.
void mxtrans(int32_t nn, int32_t nm, int32_t* ret);
// xpl is ma0 x 3 (x, y, z in columns); nit, ndws: lengths of itype0 and dws.
void sortin(int32_t na, float* xpl, int32_t* itype0, float* dws, int32_t ma0, int32_t nit, int32_t ndws);
void squeeze(float* xpl, int32_t* mit, float* dws, int32_t* na, int32_t ma0, int32_t nit, int32_t ndws);
int32_t isinbox(float x, float y, float z, int32_t fnx0, int32_t fny0, int32_t fnz0, int32_t fnx1,
                int32_t fny1, int32_t fnz1);
void box(int32_t fnx0, int32_t fny0, int32_t fnz0, int32_t fnx1, int32_t fny1, int32_t fnz1);
void box0(float delta, int32_t nx0, int32_t ny0, int32_t nz0, int32_t nx1, int32_t ny1, int32_t nz1);
// gg, gl: the x and z directions of the frame (direct components; gl is overwritten by the
// frame's y direction); t: shift in cell units; r: shift in A.
void place(float* vg, float* vl, float* t, const float* r, int32_t* ret);
void do_mxtal(const float* tmat, const float* tv, const int32_t* bvs1, const int32_t* bvs2, const float* px,
              float* pz, const float* pt, const float* pr, float dist, int32_t* ret);
int32_t get_nxyz();
void get_xyzdata(int32_t n, double* xyz, int32_t* ret);
// sym: m characters, 10 per sample atom.
void get_symdata(char* sym, int32_t* ret, int32_t m);
void get_cellconst(int32_t n, double* c, int32_t* ret);
void cleanup();

}  // namespace kyros::mxtal
