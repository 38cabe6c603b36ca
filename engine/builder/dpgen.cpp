// Pattern-database generation: one kinematic spot pattern per beam direction of the mesh,
// stored through the database writer.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "builder/dpdb.h"
#include "builder/dpgen.h"
#include "crystal/crystal_state.h"
#include "crystal/interrupt.h"
#include "crystal/metric.h"
#include "crystal/util.h"
#include "crystal/vec3.h"
#include "kinematic/dif.h"

namespace kyros::dpgen {

namespace {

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
        matvec3(ad, v, t);
        xy[3 * e] = t[0] / (t[2] + 1.0f);
        xy[3 * e + 1] = t[1] / (t[2] + 1.0f);
    }
    dpdb::set_dpdb_stereo_points(xy, ns);
    dpdb::set_dpdb_ad(ad.a);
    dpdb::set_dpdb_metric(metric.gmx.a, metric.gmxr.a);
    dpdb::set_dpdb_grid_bounds(imin - 1, imax + 1, jmin - 1, jmax + 1);
    return true;
}

// Pattern frame a0 (columns x, y, z) and its inverse a0t from the beam frame f: x along the
// in-plane part of the first axis of the run's frame, y across it; false after a message.
bool set_pattern_frame(const dif::BeamFrame& f) {
    Mat3 F, Ft;
    auto set_frame = [&](const float* x, const float* y) {
        for (int k = 0; k < 3; ++k) {
            F(k + 1, 1) = x[k];
            F(k + 1, 2) = y[k];
            F(k + 1, 3) = f.z[k];
        }
        return inv3(F, Ft);
    };
    if (!set_frame(f.x, f.y)) return false;
    const float ax[3] = {static_cast<float>(dif::a(1, 1)), static_cast<float>(dif::a(2, 1)),
                         static_cast<float>(dif::a(3, 1))};
    float w[3], xh[3], yh[3], t[3];
    matvec3(Ft, ax, w);
    for (int k = 0; k < 3; ++k) xh[k] = w[0] * f.x[k] + w[1] * f.y[k];
    // A zone along that axis leaves no in-plane part: the frame then keeps the zone's own x.
    if (!(vlength(1, xh) > 1e-6)) std::copy(f.x, f.x + 3, xh);
    if (!normalise(1, xh)) return false;
    cross3(f.z, xh, t);
    matvec3(metric.gmx, t, yh);
    if (!normalise(1, yh) || !set_frame(xh, yh)) return false;
    a0 = F;
    a0t = Ft;
    return true;
}

// Zone, tilt, beam list and intensities (the kinematic chain), pattern frame and spot list of
// one beam direction (direct components, unit length); false after a message.
bool pattern(const float* dir) {
    // The beam direction in reciprocal components, as the zone search and the tilt take it.
    float b[3];
    matvec3(metric.gmx, dir, b);
    // The x axis of each pattern is its own zone's first base vector; a range of 0 is searched.
    const dif::DirectionRules rules{nullptr, true, 0, true};
    dif::BeamFrame frame;
    if (!dif::beam_direction(b, rules, frame) || !set_pattern_frame(frame)) return false;
    dif::free_dlist();
    dif::getdlist_dp();
    return dif::work.ndlist() >= 1;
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
    // The mesh's arguments are checked before the generation changes any state.
    const float step = static_cast<float>(1.0 / dx0);
    float corners[12] = {}, normal[4][3];
    for (int32_t k = 0; k < 3 * ns0; ++k) corners[k] = static_cast<float>(spoints0[k]);
    if (!mesh_arguments_valid(corners, ns0, step, normal)) return -1;
    dx = step;
    ns = ns0;
    std::copy(corners, corners + 3 * ns0, spoints);

    int32_t smesh_err = 0;
    build_mesh(normal, &smesh_err);
    if (smesh_err != 0) {
        dpdb::free_dp_list();
        return -1;
    }
    if (!fill_header()) {
        dpdb::free_dp_list();
        return -1;
    }
    for (int32_t k = 1; k <= ndp; ++k) {
        if (interrupted()) {  // Ctrl-C: no file, as any other failed run
            dpdb::free_dp_list();
            return -1;
        }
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
        dpdb::set_dp_header(k - 1, dif::work.ndlist() - 1, r.ix, r.iy, r.X, r.Y, r.dir);
        int32_t ret = 0;
        write_dp(24, k, dif::work.ndlist(), &ret);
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
    if (n < 0 || n > work.ndlist() || !work.DLIST.allocated()) {
        FreeLine() << "Error: the spot list holds fewer entries than" << n;
        *ret = -1;
        return;
    }
    std::vector<int32_t> idx(static_cast<size_t>(n));
    std::vector<float> dist(static_cast<size_t>(n));
    for (int32_t j = 1; j <= n; ++j) {
        const int32_t u = work.DLIST(1, j);
        if (u < 1 || u > work.nhkl() || u > work.AMP2.size()) {
            FreeLine() << "Error: spot list entry outside the beam list:" << u;
            *ret = -1;
            return;
        }
        idx[static_cast<size_t>(j - 1)] = u;
        dist[static_cast<size_t>(j - 1)] = static_cast<float>(ilength(1, work.HKL.column(u)));
    }
    if (n >= 1) sort_carry(dist.data(), idx.data(), n, 2);
    float imax_amp = 0.0f;
    for (int32_t j = 2; j <= n; ++j) imax_amp = std::max(imax_amp, work.AMP2(idx[static_cast<size_t>(j - 1)]));
    if (imax_amp < 1e-17f) {
        FreeLine() << "amplititude is too small for DP #: " << l;
        *ret = -1;
        return;
    }
    // The lowest 32-bit pattern number has no predecessor: its lines go to pattern index -1 (refused).
    const int32_t pattern = l > INT32_MIN ? l - 1 : -1;
    for (int32_t j = 2; j <= n; ++j) {
        const int32_t u = idx[static_cast<size_t>(j - 1)];
        const int32_t* g = work.HKL.column(u);
        const float gf[3] = {static_cast<float>(g[0]), static_cast<float>(g[1]), static_cast<float>(g[2])};
        float p[3];
        matvec3(a0t, gf, p);
        const float inten = static_cast<float>(100.0 * work.AMP2(u) / imax_amp);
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
