// The pattern-database generator `dpgen`: a stereographic mesh of beam directions inside a
// polygon of corner directions, one kinematic spot pattern per direction, the database file
// and its text header.
//
// It follows a kinematic run (dif.diffract) for the same crystal and controls: it reads the
// lattice-vector and zone lists, the controls and the orientation matrix dif.at that the run
// left, and replaces dif.at by the inverse of dif.at * gmx.  Matrices are 3x3 column-major
// doubles.  Routines reachable from Python take inputs by value, arrays as pointers and outputs
// by pointer.
#pragma once

#include <cstdint>

#include "crystal/farray.h"

namespace kyros::dpgen {

// ---- one sampled beam direction ------------------------------------------------------------
struct dp_rec {
    int32_t ix;      // mesh index along X (outer mesh loop)
    int32_t iy;      // mesh index along Y (inner mesh loop)
    int32_t flag;    // always 0
    float X, Y;      // stereographic position, ix * dx and iy * dx
    float dir[3];    // beam direction, unit length in the direct metric (direct components)
};

extern FArray<dp_rec> DPRECS;  // (allocation) records, the first ndp valid
extern int32_t ndp;

dp_rec make_dprec(int32_t flag, int32_t ix, int32_t iy, float x, float y, const float* dir);
void alloc_dprecs(int32_t n);
void free_dprecs();
void set_ndp(int32_t n);
// Readers of record i (1-based): status 0, or 1 when i is out of range or there is no list.
void get_dpdir(int32_t i, float* dir, int32_t* status);
void get_dpij(int32_t i, int32_t* ij, int32_t* status);
void get_dpxy(int32_t i, float* xy, int32_t* status);
void print_dprec(int32_t i, int32_t unit, int32_t* status);

// ---- component state (seen from Python) ---------------------------------------------------
inline constexpr int32_t res_low = 100;   // smallest accepted resolution
inline constexpr int32_t res_high = 300;  // largest accepted resolution
// Largest mesh half-width m = trunc(1/dx) that the mesh builder accepts.
inline constexpr int32_t max_mesh_half_width = 1000;

extern Mat3 ad;            // dif.at * gmx at the start of the mesh
extern Mat3 att;           // dif.at as it was before the mesh replaced it
extern float dx;           // mesh step of the stereographic plane
extern float spoints[12];  // (3,4) corner directions, one per column
extern int32_t ns;         // number of corner directions in use (0 to 4)
extern Mat3 a0;            // pattern frame: columns x, y, z in reciprocal-basis components
extern Mat3 a0t;           // inverse of a0: (h, k, l) to pattern-plane coordinates
extern int32_t imin, imax, jmin, jmax;  // extent of the kept mesh indices

// ---- routines ----------------------------------------------------------------------------
// True when a mesh can be built from the orientation of the last run, for the loaded crystal, the
// n corner directions (reciprocal components, three values each) and the mesh step `step`: the
// edge normals are then in normal[0 .. n-1].  Otherwise false after a line.  Changes no state.
bool mesh_arguments_valid(const float* corners, int32_t n, float step, float normal[4][3]);
// Builds the mesh of the corners spoints(:, 1..ns) with step dx (and replaces dif.at, see above).
void smeshg(int32_t* ret);
// The same for corners and a step that mesh_arguments_valid accepted, with their edge normals.
void build_mesh(const float normal[4][3], int32_t* ret);
int32_t inmask(const float* zp, const float* kpoints, int32_t n);
// fn: the base name of the database file, fn_len characters, blank-padded.
int32_t do_dpgen(double dx0, const double* spoints0, int32_t ns0, const char* fn, int32_t fn_len);
void write_dp(int32_t no, int32_t l, int32_t n, int32_t* ret);
void set_dpheader(int32_t* ret);
int32_t dpbin_direct(const char* ifn, int32_t ifn_len);
int32_t readbin_new(const char* binfn, int32_t binfn_len);
int32_t get_lowres();
int32_t get_highres();
void cleanup();

// ---- the text header and its output channels ----------------------------------------------
// Channel 6 is standard output, 0 standard error; any other number n is the text file
// "dmap_<n>.txt" in the working directory, created at the first write and kept open.
void write_dpheader(int32_t no, int32_t* ret);
// Appends text to a channel; false (after a message) when the channel's file cannot be opened.
bool channel_write(int32_t no, const char* text, size_t len);

// ---- the GF list -------------------------------------------------------------------------
extern FArray<float> GF;   // (11, ngf)
extern int32_t ngf;
extern float gfpar[9];
void alloc_gf(int32_t n);
void free_gf();
void free_gf2();
void print_gf();
void print_gfpar();

}  // namespace kyros::dpgen
