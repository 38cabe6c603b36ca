// Readers of a Bloch-wave run, the component's defaults, its print-outs.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "crystal/crystal_state.h"
#include "crystal/util.h"
#include "dynamical/bloch.h"
#include "dynamical/bloch_internal.h"
#include "kinematic/dif.h"
#include "kinematic/dif_mem.h"

namespace kyros::bloch {

namespace {

// Number of sampling points whose indices the run holds.
int32_t points_held() {
    // Gives ntilt only when SAMPTS has two rows and at least ntilt columns, and -1 otherwise, so
    // callers can skip reading SAMPTS. For example, 20 columns with ntilt = 21 give -1.
    return SAMPTS.extent(1) == 2 && ntilt >= 0 && SAMPTS.extent(2) >= ntilt ? ntilt : -1;
}

// Fortran Gw.d editing of a real: fixed notation in w - 4 characters and four blanks for
// magnitudes from 0.1 to 10^d (after rounding to d significant digits), Ew.d otherwise.
std::string fmt_G(double x, int w, int d) {
    const double a = std::fabs(x);
    // Zero takes the fixed form with d - 1 decimals, because the loop below would not place it.
    if (x == 0.0) return fmt_F(x, w - 4, d - 1) + "    ";
    // The lower bound subtracts half a unit of the (d+1)th digit, so a value that rounds up to 0.1
    // still takes the fixed form. Infinities and NaN fall through to the E form.
    if (std::isfinite(a) && a >= 0.1 - 0.5 * std::pow(10.0, -d - 1)) {
        // k is the number of digits before the point: the first power of ten that a stays below
        // after rounding. Then d - k decimals keep d significant digits. Example: 3.2 with w = 13
        // and d = 5 stops at k = 1 and gives fmt_F(3.2, 9, 4) followed by four blanks.
        for (int k = 0; k <= d; ++k)
            if (a < std::pow(10.0, k) - 0.5 * std::pow(10.0, k - d)) return fmt_F(x, w - 4, d - k) + "    ";
    }
    return fmt_E(x, w, d);
}

template <class T>
void put(FreeLine& line, const T* v, int n) {
    // Each value goes through FreeLine's own stream formatting, one field per element.
    for (int i = 0; i < n; ++i) line << v[i];
}

// The line of a sampling reader whose arrays do not have one column per sampling point.
void say_points_differ(const char* who, int32_t columns) {
    // When SAMPTS does not hold the run's points, the run is reported as having 0 points.
    FreeLine() << who + std::string(": the arrays have ") + std::to_string(columns) + " columns, the run " +
                      std::to_string(points_held() < 0 ? 0 : ntilt) + " sampling points";
}

}  // namespace

int32_t get_nsampling() { return ntilt; }

int32_t getncalcbeams() { return nout; }

void get_samplingpoints(int32_t* neto, int32_t* nsam, int32_t* ret) {
    // *nsam is in and out. It brings the caller's column count and returns ntilt.
    const int32_t columns = *nsam;
    *ret = columns == ntilt ? 0 : -1;
    *nsam = ntilt;
    if (*ret != 0) say_points_differ("get_samplingpoints", columns);
    const int32_t held = points_held();
    // A count mismatch still fills neto when the caller's array has room for every held point.
    // Nothing is written when it is too small, so a short array is never overrun.
    if (held < 0 || columns < held) return;
    for (int32_t k = 1; k <= held; ++k) {
        neto[2 * (k - 1)] = SAMPTS(1, k);
        neto[2 * (k - 1) + 1] = SAMPTS(2, k);
    }
}

void getibinfo(int32_t* neto, double* tilto, int32_t n, int32_t* ret) {
    // Unlike get_samplingpoints, the column count must equal ntilt exactly, and SAMPTS must hold
    // all the points.
    if (n != ntilt || points_held() != ntilt) {
        say_points_differ("getibinfo", n);
        *ret = -1;
        return;
    }
    *ret = 0;
    for (int32_t k = 1; k <= n; ++k) {
        neto[2 * (k - 1)] = SAMPTS(1, k);
        neto[2 * (k - 1) + 1] = SAMPTS(2, k);
        float t[3];
        // The point's tangential wave vector is tilt0's first column plus kx xtilt plus ky ytilt.
        // tilto takes three reals per point.
        point_tilt(k, t);
        for (int i = 0; i < 3; ++i) tilto[3 * (k - 1) + i] = t[i];
    }
}

void getcalcbeams(int32_t* bhkl, int32_t m, int32_t n, int32_t* ret) {
    // bhkl is read as 3 by n, column-major, one output beam per column.
    if (m != 3) {
        FreeLine() << "The first input array dimension must be 3";
        *ret = 1;
        return;
    }
    if (n < nout2) {
        FreeLine() << "The seocnd input array dimension must be larger than";
        FreeLine() << "or equal to: " << nout2;
        *ret = 1;
        return;
    }
    // Every aperture entry must still name a beam of the kinematic list held, so that HKL.column
    // below stays in range.
    bool ok = APLIST.size() >= nout2;
    for (int32_t k = 1; ok && k <= nout2; ++k)
        ok = APLIST(k) >= 1 && APLIST(k) <= dif::work.nhkl();
    if (!ok) {
        FreeLine() << "getcalcbeams: the output beams of the run are no longer held; run diffract and dobloch again";
        *ret = 1;
        return;
    }
    // With no output beams nothing is read, so the run-list check is skipped and ret becomes 0.
    if (nout2 > 0 && !detail::run_list_current("getcalcbeams")) {
        *ret = 1;
        return;
    }
    for (int32_t k = 1; k <= nout2; ++k) {
        const int32_t* h = dif::work.HKL.column(APLIST(k));
        for (int i = 0; i < 3; ++i) bhkl[3 * (k - 1) + i] = h[i];
    }
    *ret = 0;
}

// Fixed defaults. These readers touch no run state.
void get_sam_defs(int32_t* start, int32_t* end, int32_t* step) {
    *start = 200;
    *end = 200;
    *step = 100;
}

void get_mic_defs(double* aper_def) { *aper_def = 1.0; }

void get_sim_defs(int32_t* sam, int32_t* pix, int32_t* det, int32_t* dep, int32_t* omg) {
    *sam = 8;
    *pix = 25;
    *det = 512;
    *dep = 200;
    *omg = 10;
}

void bloch_print() {
    FreeLine() << "GMX: ";
    print_matrix8(metric.gmx.a, 3, 3);
    FreeLine() << "GMXR: ";
    print_matrix8(metric.gmxr.a, 3, 3);
}

void bloch_print_inherit() {
    FreeLine() << "------diff inherited variables: ";
    FreeLine() << "xdef,ydef,cl,kv:" << dif::xdef << dif::ydef << dif::cl << dif::kv;
    {
        FreeLine l;
        l << "startzn,gx0,disks: ";
        put(l, dif::startzn, 3);
        put(l, dif::gx0, 3);
        l << dif::disks;
    }
    {
        FreeLine l;
        l << "tiltkt,ratio,wavel: ";
        put(l, dif::tiltkt, 3);
        put(l, crystal::scale.ratio, 4);  // of whichever of diffract / generate_sf / generate_powder ran last
        l << dif::wavel;
    }
    FreeLine() << "sgmax,sgmin,gmax,bmin,: " << dif::sgmax << dif::sgmin << dif::gmax << dif::bmin;
    {
        FreeLine l;
        l << "bigk,indz0: " << dif::bigk;
        put(l, dif::indz0, 3);
    }
    FreeLine() << "pi,twopi" << crystal::pi << crystal::twopi;
    FreeLine() << "-------bloch global variables: ";
    FreeLine() << "aper,abs,omgmax: " << aper << omgmax;
    FreeLine() << "abm,disk,alpha,dkv: " << abm << disk << alpha << dkv;
    {
        FreeLine l;
        l << "tilt0,v0";
        put(l, tilt0, 9);
        l << v0;
    }
    FreeLine() << "omega,sampling,pixsize" << omega << sampling << pixsize;
    FreeLine() << "thickness,beamsel3" << thickness << beamsel3;
    FreeLine() << "nbeams,nref,ntilt,nx2,nout:" << nbeams << nref << ntilt << nx2 << nout;
    FreeLine() << "tstart, tfinal, tstep" << tstart << tfinal << tstep;
    FreeLine() << "bigkn,bigkz,bigk" << bigkn << bigkz << dif::bigk;
    {
        FreeLine l;
        l << "gvx,gvy";
        put(l, gvx, 3);
        put(l, gvy, 3);
    }
    {
        FreeLine l;
        l << "snorm,zone";
        put(l, snorm, 3);
        put(l, zone, 3);
    }
}

void print_matrix(const char* desc, int32_t m, int32_t n, const cfloat* a, int32_t ncol, int32_t desc_len) {
    // Refused when more columns are asked than the caller says the matrix has; nothing is printed
    // but this line.
    if (n > ncol) {
        FreeLine() << "print_matrix: " << n << " columns asked of a matrix of " << ncol;
        return;
    }
    put_text(" \n");  // an empty free-format line
    // A negative description length prints an empty description.
    FreeLine().text(desc, std::max(desc_len, 0));
    for (int64_t i = 0; i < m; ++i) {
        std::string line;
        for (int64_t j = 0; j < n; ++j) {
            // Element (i, j) is read column-major with leading dimension m, not ncol.
            const cfloat z = a[i + int64_t{m} * j];
            line += '(';
            // Each element is printed as (re,im), both parts in G13.5.
            line += fmt_G(z.real(), 13, 5);
            line += ',';
            line += fmt_G(z.imag(), 13, 5);
            line += ')';
            // The row is broken after every 70 elements, but never after its last one.
            if ((j + 1) % 70 == 0 && j + 1 < n) line += "\n";
        }
        line += "\n";
        put_text(line);
    }
}

}  // namespace kyros::bloch
