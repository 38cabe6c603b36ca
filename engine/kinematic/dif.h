// The kinematic component `dif`: its module-level variables and its routines.
//
// Every variable below is plain static storage that Python sees as a live numpy view; matrices
// are 3x3 column-major doubles.  Routines reachable from Python take inputs by value, arrays as
// pointers and outputs by pointer, in the argument order of their call forms.
#pragma once

#include <cstdint>
#include <vector>

#include "crystal/farray.h"
#include "kinematic/dif_mem.h"
#include "kinematic/records.h"

namespace kyros::dif {

// ---- constants: the defaults and disk-size limits ---------------------------------------------
inline constexpr float norm_disk_size = 0.05f;   // spot size outside the convergent-beam mode
inline constexpr float cbed_disk_min = 0.01f;    // smallest disk size in mode 2
inline constexpr float cbed_disk_max = 0.5f;     // largest disk size in mode 2
inline constexpr float cbed_disk_size = 0.16f;   // suggested disk size in mode 2
inline constexpr float a0 = 0.5289f;
inline constexpr float def_gctl = 6.0f;
inline constexpr float def_zonctl = 5.0f;
inline constexpr float def_sgmax = 2.0f;
inline constexpr float def_gmax = 3.5f;
inline constexpr float def_bmin = 0.1f;
inline constexpr float def_intz0 = 0.0f;
inline constexpr float def_cl = 1000.0f;
inline constexpr float def_kv = 200.0f;
inline constexpr float def_tilt = 0.0f;
inline constexpr float def_sgmin = 0.3f;
inline constexpr float full_cbed_disk_max = 1.0f;
inline constexpr int32_t def_mode = 1;
inline constexpr int32_t def_intctl = 5;
inline constexpr int32_t def_isgx0 = 0;

// ---- settings (zero at import; initcontrols gives the defaults) --------------------------------
extern float cl;          // camera length (mm)
extern float kv;          // accelerating voltage (kV)
extern float gmax;        // largest length of a selected beam (1/A)
extern float bmin;        // amplitude threshold of the beam selection
extern float sgmax;       // excitation-error limit of the beam selection
extern float zone0[3];    // default start zone, (0, 0, 1) at import
extern float zonctl;      // length limit and index range of the zone list
extern float sgmin;       // excitation-error limit of the Bloch-wave set-up
extern float disks;       // spot size (mode 1) or disk radius in 1/A (mode 2)
extern float tiltx, tilty;  // sample tilts (degrees)
extern float fi;          // in-plane rotation of the tilt frame (degrees)
extern float gctl;        // length limit and index range of the lattice-vector list
extern float xdef, ydef;  // beam deflection (degrees)
extern int32_t intctl;    // largest intensity level kept
extern int32_t indz0[3];  // zone axis found for the beam
extern int32_t mode;      // 1 spot pattern, 2 convergent-beam pattern
extern int32_t startzn[3];  // start zone axis
extern int32_t isgx0;     // 0: the run chooses the x-axis reflection
extern char indexw[4], center[4], lindex[4];  // flag texts

// ---- derived values of a run ------------------------------------------------------------------
extern Mat3 a;            // amt * bmt
extern Mat3 at;           // inverse of a
extern Mat3 amt;          // zone frame: columns x, y, z in reciprocal-basis components
extern Mat3 bmt;          // sample-tilt matrix
extern double bigk;       // 1 / wavel (1/A)
extern double wavel;      // electron wavelength (A)
extern double bigkz;      // component of the wave vector along the zone axis
extern double intz0;      // offset of the intensity levels
extern float tilt[3];     // central beam tilt (reciprocal-basis components)
extern float zone[3];     // zone axis, unit length in the direct metric (direct components)
extern float u0;
extern float glen;        // reciprocal length of the x-axis reflection
extern float scaler;      // mm on the screen per 1/A
extern float xc, yc;      // screen-window centre (mm)
extern float xmn, xmx, ymn, ymx;  // screen window (mm)
extern float tiltkt[3];   // copy of tilt
extern float spot[10];    // spot radius (mm) per intensity level 0..9
extern int32_t gx0[3];    // x-axis reflection

// Spot radius of an intensity level; levels beyond the table take its last entry.
float spot_radius(int32_t level);

// ---- simulation controls ------------------------------------------------------------------------
void initcontrols();
void setmode(int32_t m);
void setdisksize(float dsize);
float getdisksize();
void setgctl(float gc);
void setzctl(float zc);
void setexcitation(float sgmn, float sgmx);
void setglen(float gm);
void setgcutoff(float bm);
void setintensities(int32_t intc, float int0);
void setzone(float z1, float z2, float z3);
void setemcontrols(float camlen, float volt);
void setsamplecontrols(float tx0, float ty0, float dx0, float dy0);
void set_xaxis(int32_t isgx, int32_t gx01, int32_t gx02, int32_t gx03);
void get_sim_defs(float* sgmn, float* sgmx, float* gmx, float* bmn, int32_t* intc, float* intz,
                  float* gc, float* zc, int32_t* md);
void get_sam_defs(int32_t* zn1, int32_t* zn2, int32_t* zn3, float* tlt0, int32_t* xax0);
void get_mic_defs(float* camlen, float* volt, float* nds, float* cds, float* dsmin,
                  float* dsmax);

// ---- lattice vectors, zones and frames ----------------------------------------------------------
// Upper bound on the index triplets that setgls or zonlis may visit.
inline constexpr int64_t max_index_visits = int64_t{1} << 22;

void setgls(int32_t nds0);
void zonlis();
// ctype: one character (ctype_len of them are readable).
void crule(const char* ctype, const float* g, int32_t* ir, int32_t ctype_len);
// The n-th zone axis nearest to the beam direction bmdir (reciprocal-basis components).  On
// failure (no zone list, n < 1, zero beam direction) indz becomes (0, 0, 0), which getg rejects.
void getzon(int32_t n, const float* bmdir, int32_t* indz);
// The same, returning 0 when a zone axis was found and 1 otherwise.
int32_t find_zone(int32_t n, const float* bmdir, int32_t* indz);
// Zone axes of the zone list in the order getzon visits them for n = 1, 2, ...: the cosines
// with the beam direction and the first `limit` list positions (0-based) by decreasing |cosine|.
struct ZoneCandidates {
    std::vector<double> cosine;
    std::vector<int32_t> order;
    int64_t nonzero = 0;  // number of cosines that are not 0
};
bool zone_candidates(const float* bmdir, int64_t limit, ZoneCandidates& z);
// The n-th candidate (n >= 1, within the limit given above) as getzon returns it.
void zone_candidate(const ZoneCandidates& z, int64_t n, int32_t* indz);
void getg(const int32_t* indz, int32_t* gx, int32_t* gy, int32_t* gz, int32_t* ierr);
void getamt(const int32_t* izs, const int32_t* gx);
void getbmt();

// ---- beams and intensities ----------------------------------------------------------------------
// Beam lists are limited to 32767 beams; the enumeration box to this many candidates.
inline constexpr int32_t max_beams = 32767;
inline constexpr int64_t max_beam_candidates = int64_t{1} << 28;

void beams_est(const int32_t* gx, const int32_t* gy, const int32_t* gz, int32_t* imx,
               int32_t* jmx, int32_t* kmx);
// The beam selection of gselct; returns 0 when HKL was filled, 1 when it was left as it was.
int32_t select_beams(const int32_t* gx, const int32_t* gy, const int32_t* gz, const float* tlt,
                     float ratio3, int32_t ichk, int32_t izolz, int32_t imx, int32_t jmx,
                     int32_t kmx, int32_t hkl_est);
void gselct(const int32_t* gx, const int32_t* gy, const int32_t* gz, const float* tlt,
            float ratio3, int32_t ichk, int32_t izolz, int32_t imx, int32_t jmx, int32_t kmx,
            int32_t hkl_est);
// Acceptance of reflection g (1 accept, 0 reject).  The two trailing arguments are hidden
// extents: ng and nrs are the numbers of elements the caller's g and rs hold; a call whose g
// holds fewer than 3 values or rs fewer than nty prints a message and rejects.
int32_t igcheck(const int32_t* g, const float* zn, const float* tlt, float kz, float z0,
                const float* rs, int32_t nty, int32_t ichk, int32_t ng, int32_t nrs);
void excit(const float* h, const float* tlt, const float* zn, float kz, float* sg);
void sfact0();
void getdlist_dp();
// Stable sort of the first nb columns of gindex with dstar, ascending by dstar.  The two trailing
// arguments are hidden extents: ncols is the number of columns of gindex (3 x ncols) and ndstar
// the number of values of dstar; an nb beyond either prints a message and sorts nothing.
void sortin(int32_t* gindex, float* dstar, int32_t nb, int32_t ncols, int32_t ndstar);

// Excitation value s(g, t) = 2 kz (g . zn) - (2t + g) . gmxr . g, in the precision the beam
// selection uses.
float excitation(const float g[3], const float t[3], const float zn[3], float kz);
// The same at the central tilt `tilt` of the last run, with kz = bigkz (the spot and HOLZ levels).
float central_excitation(const int32_t* g);
// Number of candidates of the enumeration box (2imx+1)(2jmx+1)(2kmx+1), saturating.
int64_t beam_box_size(int32_t imx, int32_t jmx, int32_t kmx);
// -nint(x) raised to 0, when it is at most intctl; -1 when it is above or x is not finite.
int32_t intensity_level(double x);

// ---- the kinematic chain of one beam direction ---------------------------------------------------
// What the pattern run and the database generator do differently along the chain.
struct DirectionRules {
    // x-axis reflection of the beam frame; null for the first base vector of the zone found.
    const int32_t* xaxis;
    // The tilt takes the unit zone axis as stored in single precision (else formed in double).
    bool single_precision_axis;
    // Smallest index range of the beam estimate that lets the selection go on.
    int32_t min_range;
    // Whether AMP2 is computed after the beam list.
    bool intensities;
};
// Unit axes of the beam frame (reciprocal components, unit in the reciprocal metric): x along the
// x-axis reflection, y across it in the zone plane, z along the zone axis.
struct BeamFrame {
    float x[3], y[3], z[3];
};
// For the beam direction b (reciprocal components): the nearest zone axis with base vectors
// (indz0, zone), the component of the wave vector along it (bigkz), the beam tilt (tilt, tiltkt),
// glen, the beam list HKL and, when the rules ask, the intensities AMP2.  Reads bigk, disks and
// the controls a run set.  False after a message; what the steps before the failure set stays.
bool beam_direction(const float b[3], const DirectionRules& rules, BeamFrame& frame);

// True when a crystal is loaded and, while a beam list is held, its cell is the one the beam list
// and the geometry of the last run were made for.  Otherwise prints why in one line beginning with
// `who` and returns false.
bool run_fits_crystal(const char* who);
// True when a crystal is loaded and, once a run has set the orientation (a, at) and the zone list,
// its cell is the one they were set for, whether or not a beam list is held.  Otherwise prints why
// in one line beginning with `who` and returns false.  Before any run the orientation is zero and
// the caller's inversion of it says so.
bool orientation_fits_crystal(const char* who);

// ---- the pattern driver -------------------------------------------------------------------------
// A kinematic pattern of the loaded crystal under the current controls; ret 1 done, 0 failed.
// iflag 1 stops after the beam list, 2 or 3 after the orientation frames.
void diffract(int32_t iflag, int32_t* ret);

// The orientation frame as the state holds it now.
OrientationFrame current_frame();
// True when the beam list held is the one the last pattern run made and the orientation frame is
// still the one it was made on.  Otherwise prints why in one line beginning with `who` and
// returns false.
bool beam_list_on_its_frame(const char* who);

// ---- screen geometry ------------------------------------------------------------------------
void getklist();
void gethlist();
void getdlist(int32_t* ret);
// Line y = ap x + bp (reciprocal-plane units) of reflection g; (0, 0) for a reflection along the
// beam, which has no line.
void lineq(const float* g, float* ap, float* bp);
// The same, telling whether the reflection has a line at all.
bool reflection_line(const float* g, float* slope, float* intercept);
// End points of y = k0 x + c0 clipped to the screen window; lstat 1 visible, 0 not.
void getlin(float c0, float k0, float* xl, float* yl, int32_t* lstat);
void xxy(float x1, float y1, float y2, float c, float s, float* x, float* y, int32_t* id);
void yxy(float y1, float x1, float x2, float c, float s, float* x, float* y, int32_t* id);
// Intersections of the circle (x0, y0, r) with the line y = k x + c; id 1 when they exist.
void xcirc(float x0, float y0, float r, float c, float k, float* x1, float* y1, int32_t* id);

// ---- readers, print-out and release ------------------------------------------------------------
int32_t getknum();
int32_t gethnum();
int32_t getdnum();
void get_kline(int32_t ith, float* x1, float* y1, float* x2, float* y2, int32_t* inten,
               int32_t* ierr);
void get_hline(int32_t ith, float* x1, float* y1, float* x2, float* y2, int32_t* inten,
               int32_t* ierr);
void get_disk(int32_t ith, float* x1, float* y1, float* r, int32_t* i1, int32_t* i2, int32_t* i3,
              int32_t* ierr);
// Whole lists into a column-major n x m array (m = 5 for lines, 6 for disks, n the count).
void get_klines(float* karr, int32_t n, int32_t m, int32_t* ierr);
void get_hlines(float* harr, int32_t n, int32_t m, int32_t* ierr);
void get_disks(float* darr, int32_t n, int32_t m, int32_t* ierr);
void get_shifts(double* sx, double* sy);
void get_nbeams(int32_t* beam_num);
void diff_delete();
void diff_internaldelete(int32_t iflag);
void diff_printall(int32_t iflag);

}  // namespace kyros::dif
