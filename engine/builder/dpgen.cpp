// Pattern-database generation: one kinematic spot pattern per beam direction of the mesh,
// stored through the database writer.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "builder/dpdb.h"
#include "builder/dpgen.h"
#include "crystal/crystal_state.h"
#include "crystal/metric.h"
#include "crystal/util.h"
#include "kinematic/dif.h"

namespace kyros::dpgen {

namespace {

Mat3 mat(const double* m) {
    Mat3 r;
    std::memcpy(r.a, m, sizeof r.a);
    return r;
}

void cross(const float* a, const float* b, float* c) {
    c[0] = a[1] * b[2] - a[2] * b[1];
    c[1] = a[2] * b[0] - a[0] * b[2];
    c[2] = a[0] * b[1] - a[1] * b[0];
}

// v / |v| in the metric of `space` (double quotient, single result); false for a zero or
// non-finite length.
bool normalise(int32_t space, float* v) {
    const double len = vlength(space, v);
    if (!(len > 0.0) || !std::isfinite(len)) return false;
    for (int k = 0; k < 3; ++k) v[k] = static_cast<float>(v[k] / len);
    return true;
}

// The database file name: the base name without trailing blanks, then ".bin".
std::string file_name(const char* fn, int32_t fn_len) {
    std::string base(fn, static_cast<size_t>(std::max(fn_len, 0)));
    base.resize(static_cast<size_t>(lentrim(base.data(), static_cast<int32_t>(base.size()))));
    return base + ".bin";
}

// The text up to its last non-blank character.
std::string trimmed(const char* s, int32_t len) {
    return std::string(s, static_cast<size_t>(std::max(lentrim(s, std::max(len, 0)), 0)));
}

// Stereographic points of the corners in the sampling frame, the header fields of the writer
// and the mesh bounds (steps shared by do_dpgen and set_dpheader); false after a message.
bool fill_header() {
    if (ns < 0 || ns > 4) {
        FreeLine() << "Error: number of corner directions out of range:" << ns;
        return false;
    }
    // The header holds the bounds widened by one step in 32-bit fields.
    if (imin == INT32_MIN || jmin == INT32_MIN || imax == INT32_MAX || jmax == INT32_MAX) {
        FreeLine() << "Error: mesh bounds out of range:" << imin << imax << jmin << jmax;
        return false;
    }
    if (dpdb::init_dp_list(ns, ndp, dx) != 0) return false;
    dpdb::set_dpdb_spoints(spoints, ns);
    const Mat3 A = mat(ad);
    float xy[12] = {};
    for (int32_t e = 0; e < ns; ++e) {
        float v[3] = {spoints[3 * e], spoints[3 * e + 1], spoints[3 * e + 2]};
        const double len = vlength(0, v);
        if (len <= 1e-17) {
            FreeLine() << "Faltal error: code DPDB002";
            return false;
        }
        for (int k = 0; k < 3; ++k) v[k] = static_cast<float>(v[k] / len);
        float t[3];
        matvec3(A, v, t);
        xy[3 * e] = t[0] / (t[2] + 1.0f);
        xy[3 * e + 1] = t[1] / (t[2] + 1.0f);
    }
    dpdb::set_dpdb_stereo_points(xy, ns);
    dpdb::set_dpdb_ad(ad);
    dpdb::set_dpdb_metric(metric.gmx.a, metric.gmxr.a);
    dpdb::set_dpdb_grid_bounds(imin - 1, imax + 1, jmin - 1, jmax + 1);
    return true;
}

// Zone, tilt, pattern frame, beam list, intensities and spot list of one beam direction
// (direct components, unit length); false after a message.
bool pattern(const float* dir) {
    using namespace dif;
    // The beam direction in reciprocal components, as the zone search and the tilt take it.
    float b[3];
    matvec3(metric.gmx, dir, b);

    int32_t indz[3] = {0, 0, 0}, gx[3] = {0, 0, 0};
    if (!dif::find_beam_zone(b, indz, gx)) {
        FreeLine() << "ERROR: finding zone axis: ";
        return false;
    }
    float zf[3] = {static_cast<float>(indz[0]), static_cast<float>(indz[1]),
                   static_cast<float>(indz[2])};
    std::copy(indz, indz + 3, indz0);
    std::copy(zf, zf + 3, zone);
    if (!normalise(0, zone)) return false;

    float z[3];
    matvec3(metric.gmx, zone, z);
    double c = 0.0;
    if (!vcosang(1, z, b, c)) return false;
    bigkz = bigk * c;
    const double lb = vlength(1, b);
    if (!normalise(1, z) || !(lb > 0.0)) return false;
    for (int k = 0; k < 3; ++k) {
        tilt[k] = static_cast<float>(bigkz * z[k] - bigk * b[k] / lb);
        tiltkt[k] = tilt[k];
    }

    float g1[3] = {static_cast<float>(gx[0]), static_cast<float>(gx[1]), static_cast<float>(gx[2])};
    glen = static_cast<float>(vlength(1, g1));
    if (!normalise(1, g1)) return false;
    float g2[3], t[3];
    cross(z, g1, t);
    matvec3(metric.gmx, t, g2);
    if (!normalise(1, g2)) return false;

    // Rows of the tilt array: the central tilt and the tilts at the edge of the spot.
    float tlt[9];
    const float step = disks / glen;
    for (int k = 0; k < 3; ++k) {
        tlt[0 + 3 * k] = tilt[k];
        tlt[1 + 3 * k] = tilt[k] + step * g1[k];
        tlt[2 + 3 * k] = tilt[k] + step * g2[k];
    }

    // Pattern frame: x along the in-plane part of the first axis of the run's frame.
    Mat3 F, Ft;
    auto set_frame = [&](const float* x, const float* y) {
        for (int k = 0; k < 3; ++k) {
            F.a[k] = x[k];
            F.a[3 + k] = y[k];
            F.a[6 + k] = z[k];
        }
        return inv3(F, Ft);
    };
    if (!set_frame(g1, g2)) return false;
    const float ax[3] = {static_cast<float>(a[0]), static_cast<float>(a[1]), static_cast<float>(a[2])};
    float w[3], xh[3], yh[3];
    matvec3(Ft, ax, w);
    for (int k = 0; k < 3; ++k) xh[k] = w[0] * g1[k] + w[1] * g2[k];
    // A zone along that axis leaves no in-plane part: the frame then keeps the zone's own x.
    if (!(vlength(1, xh) > 1e-6)) std::copy(g1, g1 + 3, xh);
    if (!normalise(1, xh)) return false;
    cross(z, xh, t);
    matvec3(metric.gmx, t, yh);
    if (!normalise(1, yh) || !set_frame(xh, yh)) return false;
    std::memcpy(a0, F.a, sizeof a0);
    std::memcpy(a0t, Ft.a, sizeof a0t);

    int32_t b1[3] = {1, 0, 0}, b2[3] = {0, 1, 0}, b3[3] = {0, 0, 1};
    centering_basis(b1, b2, b3);
    int32_t imx = -1, jmx = -1, kmx = -1;
    beams_est(b1, b2, b3, &imx, &jmx, &kmx);
    if (imx < 0 || jmx < 0 || kmx < 0) {
        FreeLine() << "Failed to estimate number of beams";
        return false;
    }
    const int64_t nmax = std::min<int64_t>(beam_box_size(imx, jmx, kmx), INT32_MAX - 1) + 1;
    // A failed selection leaves the previous direction's beams: that pattern is not this one.
    // ratio(3) of whichever of diffract / generate_sf / generate_powder ran last.
    if (select_beams(b1, b2, b3, tlt, crystal::scale.ratio[2], 1, 0, imx, jmx, kmx,
                     static_cast<int32_t>(nmax)) != 0)
        return false;
    if (!alloc_amp2(nhkl)) return false;
    sfact0();
    free_dlist();
    getdlist_dp();
    return ndlist >= 1;
}

}  // namespace

int32_t get_lowres() { return res_low; }
int32_t get_highres() { return res_high; }

int32_t readbin_new(const char*, int32_t) { return 0; }

int32_t do_dpgen(double dx0, const double* spoints0, int32_t ns0, const char* fn, int32_t fn_len) {
    if (!(dx0 >= res_low && dx0 <= res_high)) {
        FreeLine() << "Resolution out of range" << res_high << res_low;
        return -1;
    }
    if (ns0 < 0 || ns0 > 4) {
        FreeLine() << "Error: number of corner directions out of range:" << ns0;
        return -1;
    }
    const std::string name = file_name(fn, fn_len);
    if (lentrim(fn, std::max(fn_len, 0)) <= 0) {  // no base name: refused before anything is done
        FreeLine() << "Error: no base name for the database file";
        return 4;
    }
    dx = static_cast<float>(1.0 / dx0);
    ns = ns0;
    for (int32_t k = 0; k < 3 * ns0; ++k) spoints[k] = static_cast<float>(spoints0[k]);

    int32_t smesh_err = 0;
    smeshg(&smesh_err);
    if (smesh_err != 0) {
        dpdb::free_dp_list();
        return -1;
    }
    if (!fill_header()) {
        dpdb::free_dp_list();
        return -1;
    }
    for (int32_t k = 1; k <= ndp; ++k) {
        float dir[3];
        int32_t status = 0;
        get_dpdir(k, dir, &status);
        if (status != 0) {
            FreeLine() << "ERROR Retriving DP data!";
            dpdb::free_dp_list();
            return status;
        }
        if (!pattern(dir)) {
            FreeLine() << "Error: no diffraction pattern for beam direction #:" << k;
            dpdb::free_dp_list();
            return -1;
        }
        const dp_rec& r = DPRECS(k);
        dpdb::set_dp_header(k - 1, dif::ndlist - 1, r.ix, r.iy, r.X, r.Y, r.dir);
        int32_t ret = 0;
        write_dp(24, k, dif::ndlist, &ret);
        if (ret != 0) {
            FreeLine() << "got here with error while writing .dat file";
            dpdb::free_dp_list();
            return -1;
        }
    }
    smesh_err = dpdb::write_dpdb_file(name.c_str());
    if (smesh_err != 0) FreeLine() << "ERROR Writing DPDB file!";
    dpdb::free_dp_list();
    return smesh_err;
}

void write_dp(int32_t /*no*/, int32_t l, int32_t n, int32_t* ret) {
    using namespace dif;
    *ret = 0;
    if (n < 0 || n > ndlist || !DLIST.allocated() || n > DLIST.extent(2)) {
        FreeLine() << "Error: the spot list holds fewer entries than" << n;
        *ret = -1;
        return;
    }
    std::vector<int32_t> idx(static_cast<size_t>(n));
    std::vector<float> dist(static_cast<size_t>(n));
    for (int32_t j = 1; j <= n; ++j) {
        const int32_t u = DLIST(1, j);
        if (u < 1 || u > nhkl || !HKL.allocated() || u > AMP2.size()) {
            FreeLine() << "Error: spot list entry outside the beam list:" << u;
            *ret = -1;
            return;
        }
        idx[static_cast<size_t>(j - 1)] = u;
        dist[static_cast<size_t>(j - 1)] = static_cast<float>(ilength(1, HKL.column(u)));
    }
    if (n >= 1) sort_carry(dist.data(), idx.data(), n, 2);
    float imax_amp = 0.0f;
    for (int32_t j = 2; j <= n; ++j) imax_amp = std::max(imax_amp, AMP2(idx[static_cast<size_t>(j - 1)]));
    if (imax_amp < 1e-17f) {
        FreeLine() << "amplititude is too small for DP #: " << l;
        *ret = -1;
        return;
    }
    const Mat3 T = mat(a0t);
    // The lowest 32-bit pattern number has no predecessor: its lines go to pattern index -1 (refused).
    const int32_t pattern = l > INT32_MIN ? l - 1 : -1;
    for (int32_t j = 2; j <= n; ++j) {
        const int32_t u = idx[static_cast<size_t>(j - 1)];
        const int32_t* g = HKL.column(u);
        const float gf[3] = {static_cast<float>(g[0]), static_cast<float>(g[1]), static_cast<float>(g[2])};
        float p[3];
        matvec3(T, gf, p);
        const float inten = static_cast<float>(100.0 * AMP2(u) / imax_amp);
        const float v[5] = {dist[static_cast<size_t>(j - 1)], p[0], p[1], inten, p[2]};
        dpdb::set_dp_line(pattern, j - 2, g, v);
    }
}

void set_dpheader(int32_t* ret) {
    *ret = fill_header() ? 0 : -1;
}

int32_t dpbin_direct(const char* ifn, int32_t ifn_len) {
    const std::string name = trimmed(ifn, ifn_len);
    return dpdb::write_dpdb_file(name.c_str());
}

void cleanup() {
    dif::diff_internaldelete(0);
    dif::diff_delete();
    free_gf();
    free_dprecs();
}

}  // namespace kyros::dpgen
