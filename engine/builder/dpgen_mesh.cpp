// Beam-direction records and the stereographic mesh of the pattern-database generator.
#include <algorithm>
#include <cmath>
#include <new>
#include <string>

#include "builder/dpgen.h"
#include "crystal/crystal_state.h"
#include "crystal/metric.h"
#include "crystal/util.h"
#include "crystal/vec3.h"
#include "kinematic/dif.h"
#include "kinematic/dif_metric.h"

namespace kyros::dpgen {

FArray<dp_rec> DPRECS;
int32_t ndp = 0;

Mat3 ad{};
Mat3 att{};
float dx = 0.0f;
float spoints[12] = {};
int32_t ns = 0;
Mat3 a0{};
Mat3 a0t{};
int32_t imin = 0, imax = 0, jmin = 0, jmax = 0;

// ---- records ------------------------------------------------------------------------------

dp_rec make_dprec(int32_t flag, int32_t ix, int32_t iy, float x, float y, const float* dir) {
    // Fields follow dp_rec's order (ix, iy, flag), not the argument order, which puts flag first.
    return {ix, iy, flag, x, y, {dir[0], dir[1], dir[2]}};
}

void alloc_dprecs(int32_t n) {
    free_dprecs();
    // The old list is released first, so no records of an earlier mesh survive; ndp counts all n
    // slots until set_ndp lowers it.
    DPRECS.allocate(n > 0 ? n : 0);
    ndp = n;
}

void free_dprecs() {
    DPRECS.release();
    ndp = 0;
}

void set_ndp(int32_t n) {
    // Without a list the count is forced to 0, so every reader reports status 1 instead of
    // indexing storage that does not exist.
    if (DPRECS.allocated()) {
        ndp = n;
    } else {
        FreeLine() << "ERROR: DATA AVAILABLE";
        ndp = 0;
    }
}

namespace {

// Record i, or null (status 1, with the message when the index is valid but no list exists).
const dp_rec* record(int32_t i, int32_t* status) {
    *status = 1;
    // An index outside 1..ndp fails quietly; only a valid index with no storage behind it prints a
    // message.
    if (i < 1 || i > ndp) return nullptr;
    if (!DPRECS.allocated() || i > DPRECS.size()) {
        FreeLine() << "ERROR: RETRIEVING DATA WHILE GENERATING DIFFRACTION PATTERNS:" << i;
        return nullptr;
    }
    *status = 0;
    // DPRECS is indexed from 1 like the record numbers, so record i is DPRECS(i).
    return &DPRECS(i);
}

}  // namespace

void get_dpdir(int32_t i, float* dir, int32_t* status) {
    if (const dp_rec* r = record(i, status))
        for (int k = 0; k < 3; ++k) dir[k] = r->dir[k];
}

void get_dpij(int32_t i, int32_t* ij, int32_t* status) {
    if (const dp_rec* r = record(i, status)) {
        ij[0] = r->ix;
        ij[1] = r->iy;
    }
}

void get_dpxy(int32_t i, float* xy, int32_t* status) {
    if (const dp_rec* r = record(i, status)) {
        xy[0] = r->X;
        xy[1] = r->Y;
    }
}

void print_dprec(int32_t i, int32_t unit, int32_t* status) {
    const dp_rec* r = record(i, status);
    if (r == nullptr) return;
    // One fixed-width line: ix and iy 5 wide, X and Y 11 wide with 6 decimals, then the three
    // direction components 10 wide, 62 characters before the newline.
    std::string line = fmt_I(r->ix, 5) + fmt_I(r->iy, 5) + fmt_F(r->X, 11, 6) + fmt_F(r->Y, 11, 6);
    for (int k = 0; k < 3; ++k) line += fmt_F(r->dir[k], 10, 6);
    line += '\n';
    if (!channel_write(unit, line.data(), line.size())) *status = 1;
}

// ---- the mesh -------------------------------------------------------------------------------

int32_t inmask(const float* zp, const float* kpoints, int32_t n) {
    // No normals means no edge constraints, so every point counts as inside.
    if (n <= 0) return 1;
    if (n > 4) {
        FreeLine() << "Error: number of plane normals out of range:" << n;
        return 0;
    }
    for (int32_t l = 0; l < n; ++l) {
        const float* k = kpoints + 3 * l;
        const float d = k[0] * zp[0] + k[1] * zp[1] + k[2] * zp[2];
        // kpoints holds n consecutive triples. A point is outside once it lies more than 1e-4 on
        // the wrong side of any edge plane, so points on an edge count as inside.
        if (d < -1e-4f) return 0;
    }
    return 1;
}

bool mesh_arguments_valid(const float* corners, int32_t n, float step, float normal[4][3]) {
    if (!dif::orientation_fits_crystal("smeshg")) return false;
    // The orientation of the last run must have the inverse that smeshg puts in its place.
    Mat3 inverse;
    if (!inv3(product3(dif::at, metric.gmx), inverse)) return false;
    if (n < 0 || n > 4) {
        FreeLine() << "Error: number of corner directions out of range:" << n;
        return false;
    }
    // One unit normal per polygon edge (reciprocal components, unit in the reciprocal metric).
    for (int32_t e = 0; e < n; ++e) {
        const float* s = corners + 3 * e;
        // Edge e runs from corner e to the next, the last back to the first. With n = 1 a corner
        // is crossed with itself and the zero length rejects it. With n = 2 the two edges have
        // opposite normals, so only directions within the tolerance of the plane of the two
        // corners pass.
        const float* t = corners + 3 * ((e + 1) % n);
        float v[3];
        cross3(s, t, v);
        const double len = vlength(1, v);
        if (len == 0.0 || !std::isfinite(len)) {
            FreeLine() << "Error: corner directions " + std::to_string(e + 1) + " and " +
                              std::to_string((e + 1) % n + 1) +
                              " are parallel, of zero length or not finite: they make no edge";
            return false;
        }
        for (int k = 0; k < 3; ++k) normal[e][k] = static_cast<float>(v[k] / len);
    }
    // The negated comparisons also reject a NaN step. 1/step <= 1000 means step >= 0.001; for
    // example, step 0.01 gives a half-width of 100.
    if (!(step > 0.0f) || !(1.0f / step <= static_cast<float>(max_mesh_half_width))) {
        FreeLine() << "Error: mesh step out of range:" << step;
        return false;
    }
    return true;
}

void smeshg(int32_t* ret) {
    *ret = -1;
    float normal[4][3] = {};
    // When validation fails, *ret stays -1 and no state changes.
    if (mesh_arguments_valid(spoints, ns, dx, normal)) build_mesh(normal, ret);
}

void build_mesh(const float normal[4][3], int32_t* ret) {
    *ret = -1;
    // ad := at * gmx; at := inverse of ad.  The mesh point v of the sampling frame then has the
    // direct components at * v.
    att = dif::at;
    // att keeps the orientation of the last run because this call overwrites dif::at.
    if (!dif::invert_at_times_gmx(ad)) return;
    *ret = 0;

    const float inv = 1.0f / dx;
    // Truncation: dx = 0.3 gives 1/dx of about 3.33 and m = 3, so indices run from -3 to 3 and the
    // outermost X is 0.9.
    const int32_t m = static_cast<int32_t>(inv);
    // The bounds start inverted (minimum at m, maximum at -m) so the first kept point sets them;
    // if no point is kept they stay inverted.
    imin = jmin = m;
    imax = jmax = -m;
    try {
        // Room for every point of the (2m+1) square plus one; m = 1000 asks for 4,004,002 records.
        alloc_dprecs((2 * m + 1) * (2 * m + 1) + 1);
    } catch (const std::bad_alloc&) {
        free_dprecs();
        FreeLine() << "Insufficient memory for the mesh of beam directions";
        *ret = -1;
        return;
    }
    int32_t count = 0;
    // j walks X and is stored as ix; i walks Y and is stored as iy.
    for (int32_t j = -m; j <= m; ++j)
        for (int32_t i = -m; i <= m; ++i) {
            const float x = static_cast<float>(j) * dx, y = static_cast<float>(i) * dx;
            const float r2 = x * x + y * y;
            // Only the closed unit disk maps onto the upper hemisphere; the negated test also
            // skips a NaN radius.
            if (!(r2 <= 1.0f)) continue;
            // The upper-hemisphere unit vector whose projection from (0, 0, -1) is (x, y).
            const double d = 1.0 + static_cast<double>(r2);
            // At (0, 0) this gives (0, 0, 1); at (1, 0) it gives (1, 0, 0) on the equator.
            const float v[3] = {static_cast<float>(2.0 * x / d), static_cast<float>(2.0 * y / d),
                                static_cast<float>((1.0 - static_cast<double>(r2)) / d)};
            float p[3];
            matvec3(dif::at, v, p);
            // The direction is normalized in the direct metric (vlength with 0), as the record's
            // dir requires.
            const double len = vlength(0, p);
            if (len == 0.0 || !std::isfinite(len)) {
                *ret = -1;
                return;
            }
            for (int k = 0; k < 3; ++k) p[k] = static_cast<float>(p[k] / len);
            bool inside = true;
            for (int32_t l = 0; l < ns && inside; ++l) {
                // normal holds reciprocal components and p holds direct ones, so the plain
                // component sum is their true scalar product. The test is the same as inmask's,
                // applied with ns normals.
                const float dot = normal[l][0] * p[0] + normal[l][1] * p[1] + normal[l][2] * p[2];
                inside = !(dot < -1e-4f);
            }
            if (!inside) continue;
            imin = std::min(imin, j);
            imax = std::max(imax, j);
            jmin = std::min(jmin, i);
            jmax = std::max(jmax, i);
            ++count;
            // count is raised first because the records are numbered from 1.
            DPRECS(count) = make_dprec(0, j, i, x, y, p);
        }
    set_ndp(count);
}

}  // namespace kyros::dpgen
