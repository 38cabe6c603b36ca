// The Bloch-wave component `bloch`: dynamical convergent-beam intensities by eigen-decomposition
// of the structure matrix of the strong beams, one incident direction (sampling point) at a time.
//
// A run follows a kinematic run (dif::diffract), whose beam list HKL and geometry it reads:
// dobloch sets the run up; getimage solves every sampling point and renders the disks for a list
// of thicknesses; compute_scm / getscm give the scattering matrix of one point; free_bloch
// releases the run.  Arrays live in bloch_storage.h; routines reachable from Python take inputs
// by value, arrays as pointers and outputs by pointer.
#pragma once

#include <cstdint>

#include "dynamical/bloch_storage.h"

namespace kyros::bloch {

// ---- constants --------------------------------------------------------------------------------
inline constexpr float def_aper = 1.0f;
inline constexpr float def_gcutoff = 1.0f;
inline constexpr float def_excitation = 1.5f;
inline constexpr float def_abs = 0.0f;
inline constexpr int32_t def_omega = 10;
inline constexpr int32_t def_sampling = 8;
inline constexpr int32_t def_pixsize = 25;
inline constexpr int32_t def_thickness = 200;
inline constexpr int32_t max_depth = 200;
inline constexpr int32_t def_beamsel3 = 0;
inline constexpr int32_t def_det = 512;
inline constexpr int32_t nsmap = 1048576;
inline constexpr int32_t eigen_maxdim = 1500;

// Largest sampling radius a run accepts: the grid indices are 16-bit and one intensity grid of
// (2 samp + 1)^2 values per beam and thickness must stay addressable.
inline constexpr int32_t max_sampling = 2000;
// Beam numbers are held in 16-bit entries.
inline constexpr int32_t max_run_beams = 32767;

// ---- component state ----------------------------------------------------------------------------
extern int32_t nbeams, sampling, omega, nref, ntilt, nx2, pixsize, nout, nout2, ndiag_max;
extern float omgmax, aper, abm, v0, disk, alpha;
extern float gvx[3], gvy[3], zone[3], snorm[3];
extern float tilt0[9];  // (3,3): row 1 the centre tilt, rows 2 and 3 the tilts at the disk edge
extern float xtilt[3], ytilt[3];
extern double bigkz, bigkn;
// Set by no routine; printed or only exposed.
extern float hv, dkv;
extern int32_t thickness, beamsel3, tstart, tfinal, tstep, bfunit;
extern char bfn[256];

// Number of strong beams of the last point solved by compute_bwave / compute_scm (0 when the
// solution is not complete); what getscm may use.
extern int32_t nsolved;

// ---- set-up -----------------------------------------------------------------------------------
// ret: 0 success, 3 allocation failure (everything released), -100 no strong beam,
// -200 problem too large.  bm3 and scm are not used.
void dobloch(float apr, int32_t omeg, int32_t samp, int32_t bm3, int32_t scm, int32_t* ret);
// Refills the structure matrix from the crystal now loaded (same cell).  The points of the new
// matrix may need more strong beams than the run's eigen arrays hold: the next image run grows
// them, once, to the largest number over its points, and compute_bwave, compute_scm and
// eigen_cgeev to what their point needs (never beyond eigen_maxdim).
void setugh(int32_t* ret);
void bmchk(const float* sg, int32_t* ndiag, int32_t* npert);
// The same, for an sg of nsg values handed over from Python.
void bmchk_checked(const float* sg, int32_t* ndiag, int32_t* npert, int32_t nsg);
int32_t prepare_bloch_session();
void cnvtab(const float* t0, const float* gg, const float* gh, float* xshift, float* yshift, const double* gmxr);

// Tangential wave vector of sampling point k (1-based), as the run lays them out.
void point_tilt(int32_t k, float t[3]);

// ---- per-point eigen problem ---------------------------------------------------------------------
void prepare_eigen(const float* tilt, int32_t* ndiag, int32_t* npert, float* sgr, float* gn, int32_t* ierr);
void eigen_cgeev(int32_t ndiag, int32_t npert, const float* sgr, const float* gn, int32_t* ierr);
void compute_bwave(int32_t ith, int32_t* ndiag, int32_t* ierr);
// Python entries: the trailing counts are the numbers of values of the caller's arrays.
void prepare_eigen_checked(const float* tilt, int32_t* ndiag, int32_t* npert, float* sgr, float* gn,
                           int32_t* ierr, int32_t ntiltv, int32_t nsgr, int32_t ngn);
void eigen_cgeev_checked(int32_t ndiag, int32_t npert, const float* sgr, const float* gn, int32_t* ierr,
                         int32_t nsgr, int32_t ngn);

// ---- thickness sums and images ---------------------------------------------------------------------
// Status of getimage: every failure releases the whole run (the Bloch-wave arrays and the
// kinematic beam list).
enum ImageStatus : int32_t { kImageDone = 0, kImageFailed = -3 };
// The sampling points are solved on KYROS_NUM_THREADS worker threads (by default one per usable
// core), with results, printed lines and the state left behind as solving them one by one.
void getimage(float teta, int32_t pix, int32_t det, int32_t bsave, int32_t blacbed, const int32_t* sth,
              int32_t ndeps, float* ymo, int32_t l, int32_t n, int32_t nodeps, int32_t* ret);
float tintp(float xx, float yy, float tgl, int32_t ith, int32_t dep);
float tval(int32_t i, int32_t j, int32_t nx, int32_t ith, int32_t dep);
int32_t jctst(int32_t i, int32_t j, int32_t nrow, int32_t ncol);
void openimgfile(int32_t detsize, int32_t dep, const char* fn, int32_t lfn, int32_t* ret, int32_t fn_len);
void closeimgfile(int32_t* ret);

// ---- scattering matrix ---------------------------------------------------------------------------
void compute_scm(const int32_t* net_sampling, int32_t* ndiag, int32_t* ret);
void getscm(float depth, const double* rvec, int32_t ndiag, cfloat* scm, cfloat* eigenv, int32_t* beams,
            int32_t* ret);
// Python entry: ncol is the number of columns of the caller's scm.
void getscm_checked(float depth, const double* rvec, int32_t ndiag, cfloat* scm, cfloat* eigenv,
                    int32_t* beams, int32_t* ret, int32_t ncol);

// ---- readers, defaults, print-out, release -------------------------------------------------------
int32_t get_nsampling();
int32_t getncalcbeams();
void get_samplingpoints(int32_t* neto, int32_t* nsam, int32_t* ret);
void getibinfo(int32_t* neto, double* tilto, int32_t n, int32_t* ret);
void getcalcbeams(int32_t* bhkl, int32_t m, int32_t n, int32_t* ret);
void get_sam_defs(int32_t* start, int32_t* end, int32_t* step);
void get_mic_defs(double* aper);
void get_sim_defs(int32_t* sam, int32_t* pix, int32_t* det, int32_t* dep, int32_t* omg);
void bloch_print();
void bloch_print_inherit();
// a: m x ncol complex, column-major; n values of each row are printed.
void print_matrix(const char* desc, int32_t m, int32_t n, const cfloat* a, int32_t ncol, int32_t desc_len);
void free_bloch();

}  // namespace kyros::bloch
