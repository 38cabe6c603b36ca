// Module variables of the kinematic component and the routines that set its controls.
#include <cmath>
#include <cstdint>

#include "kinematic/dif.h"

namespace kyros::dif {

float cl, kv, gmax, bmin, sgmax;
// Default start zone; initcontrols and get_sam_defs read it through truncate, so (0, 0, 1) gives a
// start zone of (0, 0, 1).
float zone0[3] = {0.0f, 0.0f, 1.0f};
float zonctl, sgmin, disks, tiltx, tilty, fi, gctl, xdef, ydef;
int32_t intctl;
int32_t indz0[3];
int32_t mode;
int32_t startzn[3];
int32_t isgx0;
char indexw[4], center[4], lindex[4];

Mat3 a, at, amt, bmt;
double bigk, wavel, bigkz, intz0;
float tilt[3], zone[3];
float u0, glen, scaler, xc, yc, xmn, xmx, ymn, ymx;
float tiltkt[3];
// Radii by intensity level 0..9, shrinking with the level and flat at 0.1 from level 6 on; read
// through spot_radius.
float spot[10] = {2.0f, 1.5f, 1.0f, 0.5f, 0.25f, 0.125f, 0.1f, 0.1f, 0.1f, 0.1f};
int32_t gx0[3];

namespace {
// A real truncated toward zero into a 32-bit integer; values beyond the range saturate and a
// value that is not a number gives 0.
int32_t truncate(float x) {
    // NaN must be caught first: it fails both range tests below, and casting it to an integer
    // would be undefined.
    if (std::isnan(x)) return 0;
    // 2147483647.0f rounds to 2^31 in float, so this test also catches 2^31 itself, which the cast
    // could not hold.
    if (x >= 2147483647.0f) return INT32_MAX;
    if (x <= -2147483648.0f) return INT32_MIN;
    return static_cast<int32_t>(x);
}
}  // namespace

float spot_radius(int32_t level) {
    constexpr int32_t last = static_cast<int32_t>(sizeof spot / sizeof spot[0]) - 1;
    // Clamped index: level -3 reads spot[0] = 2.0 and level 12 reads spot[9] = 0.1.
    return spot[level < 0 ? 0 : (level > last ? last : level)];
}

void initcontrols() {
    mode = def_mode;
    disks = norm_disk_size;
    gctl = def_gctl;
    zonctl = def_zonctl;
    sgmin = def_sgmin;
    sgmax = def_sgmax;
    gmax = def_gmax;
    bmin = def_bmin;
    intctl = def_intctl;
    intz0 = def_intz0;
    cl = def_cl;
    kv = def_kv;
    tiltx = tilty = def_tilt;
    xdef = ydef = 0.0f;
    for (int i = 0; i < 3; ++i) {
        // Truncating zone0 puts the start zone back to the import default, replacing whatever
        // setzone stored.
        startzn[i] = truncate(zone0[i]);
        gx0[i] = 0;
    }
    isgx0 = def_isgx0;
}

// Any other value, such as 0 or 3, falls back to the spot-pattern mode 1.
void setmode(int32_t m) { mode = (m == 1 || m == 2) ? m : 1; }

void setdisksize(float dsize) {
    // The size is accepted only in mode 2, so setmode must come first; in any other mode disks is
    // forced to the normal spot size.
    if (mode != 2) {
        disks = norm_disk_size;
        return;
    }
    // Clamped to [0.01, 0.5]: 0.7 gives 0.5 and 0.005 gives 0.01; a NaN fails both tests and is
    // stored as given.
    disks = dsize < cbed_disk_min ? cbed_disk_min : (dsize > cbed_disk_max ? cbed_disk_max : dsize);
}

float getdisksize() { return disks; }
void setgctl(float gc) { gctl = gc; }
void setzctl(float zc) { zonctl = zc; }
void setexcitation(float sgmn, float sgmx) {
    sgmin = sgmn;
    sgmax = sgmx;
}
void setglen(float gm) { gmax = gm; }
void setgcutoff(float bm) { bmin = bm; }
void setintensities(int32_t intc, float int0) {
    intctl = intc;
    intz0 = static_cast<double>(int0);
}
void setzone(float z1, float z2, float z3) {
    // Truncation toward zero: 1.9 gives 1, -1.9 gives -1 and NaN gives 0.
    startzn[0] = truncate(z1);
    startzn[1] = truncate(z2);
    startzn[2] = truncate(z3);
}
void setemcontrols(float camlen, float volt) {
    cl = camlen;
    kv = volt;
}
void setsamplecontrols(float tx0, float ty0, float dx0, float dy0) {
    tiltx = tx0;
    tilty = ty0;
    xdef = dx0;
    ydef = dy0;
}
void set_xaxis(int32_t isgx, int32_t gx01, int32_t gx02, int32_t gx03) {
    isgx0 = isgx;
    gx0[0] = gx01;
    gx0[1] = gx02;
    gx0[2] = gx03;
}

// Reports the compile-time defaults, not the current settings; every pointer is written, so none
// may be null.
void get_sim_defs(float* sgmn, float* sgmx, float* gmx, float* bmn, int32_t* intc, float* intz,
                  float* gc, float* zc, int32_t* md) {
    *sgmn = def_sgmin;
    *sgmx = def_sgmax;
    *gmx = def_gmax;
    *bmn = def_bmin;
    *intc = def_intctl;
    *intz = def_intz0;
    *gc = def_gctl;
    *zc = def_zonctl;
    *md = def_mode;
}

void get_sam_defs(int32_t* zn1, int32_t* zn2, int32_t* zn3, float* tlt0, int32_t* xax0) {
    *zn1 = truncate(zone0[0]);
    *zn2 = truncate(zone0[1]);
    *zn3 = truncate(zone0[2]);
    *tlt0 = def_tilt;
    *xax0 = def_isgx0;
}

void get_mic_defs(float* camlen, float* volt, float* nds, float* cds, float* dsmin,
                  float* dsmax) {
    *camlen = def_cl;
    *volt = def_kv;
    *nds = norm_disk_size;
    *cds = cbed_disk_size;
    *dsmin = cbed_disk_min;
    *dsmax = cbed_disk_max;
}

}  // namespace kyros::dif
