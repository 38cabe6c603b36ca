// Lattice-vector list, zone list, zone-axis search, base vectors and orientation matrices.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <vector>

#include "crystal/crystal_state.h"
#include "crystal/metric.h"
#include "crystal/util.h"
#include "crystal/vec3.h"
#include "kinematic/dif.h"
#include "kinematic/internal.h"

namespace kyros::dif {

using detail::stable_order;
using detail::to_real;

namespace {

// Index range of a list limit: the limit truncated toward zero; -1 (nothing to visit) for a
// negative limit or one that is not a number, -2 when the visits would exceed max_index_visits.
int64_t index_range(float limit, int64_t (*visits)(int64_t)) {
    // A NaN or negative limit gives -1. Limits of 1e6 and above are refused before the cast to an
    // integer. Otherwise the limit is truncated: a limit of 3.7 gives n = 3, and for the g-list
    // that means (7*7*7 - 1)/2 = 171 visits, which are checked against max_index_visits.
    if (std::isnan(limit) || limit < 0.0f) return -1;
    if (limit >= 1.0e6f) return -2;
    const int64_t n = static_cast<int64_t>(limit);
    return visits(n) > max_index_visits ? -2 : n;
}
// Half of the (2n+1)^3 cube without the origin, matching the loops in setgls, which visit one of
// each ±g pair. For n = 1 that is 1 + 3 + 9 = 13.
int64_t glist_visits(int64_t n) { return ((2 * n + 1) * (2 * n + 1) * (2 * n + 1) - 1) / 2; }
// Matches the zonlis loops: w from 0 to m, with u and v each over 2m+1 values. For m = 1 that is
// 2*9 = 18.
int64_t zone_visits(int64_t n) { return (n + 1) * (2 * n + 1) * (2 * n + 1); }

// Used on whole numbers only; a negative even value gives -0.0, which still compares equal to 0.
bool even(float x) { return std::fmod(x, 2.0f) == 0.0f; }

int64_t idot3(const int32_t* u, const int32_t* v) {
    // The indices are widened to 64 bits before multiplying, so the products of 32-bit indices
    // cannot overflow.
    return int64_t{u[0]} * v[0] + int64_t{u[1]} * v[1] + int64_t{u[2]} * v[2];
}

// Unit vector of v in the reciprocal metric; false for a vector of zero or undefined length.
bool unit_reciprocal(const float v[3], float out[3]) {
    const double len = vlength(1, v);
    // The negated comparison also rejects a NaN length, so the division below never runs with a
    // zero, NaN or infinite divisor.
    if (!(len > 0.0) || !std::isfinite(len)) return false;
    for (int i = 0; i < 3; ++i) out[i] = static_cast<float>(v[i] / len);
    return true;
}

}  // namespace

void crule(const char* ctype, const float* g, int32_t* ir, int32_t ctype_len) {
    // A null or empty type string counts as ' ', which falls to the last branch and allows every
    // reflection.
    const char c = (ctype != nullptr && ctype_len > 0) ? ctype[0] : ' ';
    if (c == 'F' || c == 'f') {
        const float s1 = g[0] + g[1], s2 = g[1] + g[2], s3 = g[0] + g[2];
        *ir = (even(std::round(s1)) && even(std::round(s2)) && even(std::round(s3))) ? 1 : 0;
    } else if (c == 'I' || c == 'i') {
        *ir = even(std::trunc(g[0] + g[1] + g[2])) ? 1 : 0;
    } else if (c == 'C' || c == 'c') {
        *ir = even(std::trunc(g[0] + g[1])) ? 1 : 0;
    } else {
        *ir = 1;
    }
}

void setgls(int32_t nds0) {
    // A limit of -1 makes all loops empty, so the "resource limit" error below is printed for a
    // negative or NaN gctl as well.
    const int64_t n = index_range(gctl, glist_visits);
    if (n == -2) {
        FreeLine() << "Error: calculation exceeds resource limit";
        return;
    }
    const char letter = crystal::state.syst;
    std::vector<int32_t> hkl;
    std::vector<float> len;
    // nds0 is only a capacity hint and is clamped to [0, 2^20]; the list length comes from the
    // vectors that are kept.
    const size_t hint = static_cast<size_t>(std::clamp<int64_t>(nds0, 0, 1 << 20));
    hkl.reserve(3 * hint);
    len.reserve(hint);
    auto visit = [&](int64_t h, int64_t k, int64_t l) {
        const int32_t g[3] = {static_cast<int32_t>(h), static_cast<int32_t>(k),
                              static_cast<int32_t>(l)};
        float gr[3];
        to_real(g, gr);
        const double L = ilength(1, g);
        // The negated comparison also drops NaN lengths.
        if (!(L <= static_cast<double>(gctl))) return;
        int32_t ir = 1;
        // The system letter is passed as a one-character type, so only its first character
        // matters.
        crule(&letter, gr, &ir, 1);
        if (ir != 1) return;
        hkl.insert(hkl.end(), g, g + 3);
        len.push_back(static_cast<float>(L));
    };
    // One vector of each ±g pair is visited: k > 0 on the k axis, h > 0 in the l = 0 plane, and
    // all h, k for l > 0.
    for (int64_t k = 1; k <= n; ++k) visit(0, k, 0);
    for (int64_t h = 1; h <= n; ++h)
        for (int64_t k = -n; k <= n; ++k) visit(h, k, 0);
    for (int64_t l = 1; l <= n; ++l)
        for (int64_t h = -n; h <= n; ++h)
            for (int64_t k = -n; k <= n; ++k) visit(h, k, l);

    if (len.empty()) {
        FreeLine() << "Error: calculation exceeds resource limit";
        return;
    }
    const std::vector<int32_t> order = stable_order(len);
    alloc_glist(static_cast<int32_t>(len.size()));
    // Column c+1 of the 1-based GList receives the triplet at position order[c] of the collected
    // vectors.
    for (size_t c = 0; c < order.size(); ++c)
        for (int i = 0; i < 3; ++i)
            work.GList(i + 1, static_cast<int64_t>(c) + 1) = hkl[3 * static_cast<size_t>(order[c]) + i];
}

void zonlis() {
    const int64_t m = index_range(zonctl, zone_visits);
    if (m == -2) {
        FreeLine() << "Error: computing resource limit reached";
        return;
    }
    // Length is measured in plain index space, not through a metric. The 1e-7 bound drops only the
    // origin.
    auto keep = [](int64_t u, int64_t v, int64_t w) {
        const float fu = static_cast<float>(u), fv = static_cast<float>(v),
                    fw = static_cast<float>(w);
        const float len = std::sqrt(fu * fu + fv * fv + fw * fw);
        return len <= zonctl && len > 1e-7f;
    };
    int32_t count = 0;
    // The first pass only counts, so the allocation matches exactly; the second pass repeats the
    // same loop order to fill it. For zonctl 1 this keeps (±1,0,0), (0,±1,0) and (0,0,1), so the
    // count is 5. With w = 0, both (u,v,0) and (-u,-v,0) are kept.
    for (int64_t w = 0; w <= m; ++w)
        for (int64_t u = -m; u <= m; ++u)
            for (int64_t v = -m; v <= m; ++v)
                if (keep(u, v, w)) ++count;
    if (count == 0) {
        FreeLine() << "Error: computing resource limit reached";
        return;
    }
    alloc_znlist(count);
    int64_t c = 0;
    for (int64_t w = 0; w <= m; ++w)
        for (int64_t u = -m; u <= m; ++u)
            for (int64_t v = -m; v <= m; ++v)
                if (keep(u, v, w)) {
                    ++c;
                    work.ZNLIST(1, c) = static_cast<int32_t>(u);
                    work.ZNLIST(2, c) = static_cast<int32_t>(v);
                    work.ZNLIST(3, c) = static_cast<int32_t>(w);
                }
}

bool zone_candidates(const float* bmdir, int64_t limit, ZoneCandidates& z) {
    z.cosine.clear();
    z.order.clear();
    z.nonzero = 0;
    if (work.nznlist() < 1) {
        FreeLine() << "Error: no zone list to search";
        return false;
    }
    float v[3];
    // The beam direction goes through the reciprocal metric matrix before its cosine with each
    // zone axis is taken. A failing cosine aborts the whole search.
    matvec3(metric.gmxr, bmdir, v);
    z.cosine.resize(static_cast<size_t>(work.nznlist()));
    for (int32_t i = 1; i <= work.nznlist(); ++i) {
        float w[3];
        to_real(work.ZNLIST.column(i), w);
        if (!vcosang(0, v, w, z.cosine[static_cast<size_t>(i - 1)])) return false;
    }
    // Each pass picks the largest remaining |cosine| (the first of equals) and sets it to 0 for
    // the next one; cosines of 0 are never picked after the first pass.
    for (int32_t i = 0; i < work.nznlist(); ++i)
        if (std::fabs(z.cosine[static_cast<size_t>(i)]) > 0.0) z.order.push_back(i);
    // nonzero is counted before truncation, so zone_candidate can tell when n passes the last
    // non-zero cosine.
    z.nonzero = static_cast<int64_t>(z.order.size());
    const auto by_cosine = [&](int32_t p, int32_t q) {
        const double cp = std::fabs(z.cosine[static_cast<size_t>(p)]),
                     cq = std::fabs(z.cosine[static_cast<size_t>(q)]);
        return cp > cq || (cp == cq && p < q);
    };
    // Only the first limit entries are sorted; with limit 3 and 10 non-zero cosines, only the best
    // 3 remain in order.
    const int64_t keep = std::clamp<int64_t>(limit, 0, z.nonzero);
    std::partial_sort(z.order.begin(), z.order.begin() + keep, z.order.end(), by_cosine);
    z.order.resize(static_cast<size_t>(keep));
    return true;
}

void zone_candidate(const ZoneCandidates& z, int64_t n, int32_t* indz) {
    size_t b = 0;
    bool flip = false;
    // With no non-zero cosine, b stays 0 and the first zone-list entry is returned unflipped.
    if (z.nonzero > 0) {
        // Beyond the non-zero cosines the passes return the last winner, whose cosine is then 0.
        const int64_t pass = std::min<int64_t>(n, z.nonzero);
        b = static_cast<size_t>(z.order[static_cast<size_t>(pass - 1)]);
        // A negative cosine flips the axis so that the returned axis has a positive cosine with
        // the beam.
        flip = n <= z.nonzero && z.cosine[b] < 0.0;
    }
    int32_t v[3];
    for (int i = 0; i < 3; ++i) {
        v[i] = work.ZNLIST(i + 1, static_cast<int64_t>(b) + 1);
        if (flip) v[i] = -v[i];
    }
    // Common factors from 10 down to 2 are each tried once, in descending order. For example,
    // (12,24,0) is divided by 6 to give (2,4,0), then by 2 to give (1,2,0). Factors above 10 are
    // kept.
    for (int32_t f = 10; f >= 2; --f)
        if (v[0] % f == 0 && v[1] % f == 0 && v[2] % f == 0)
            for (int i = 0; i < 3; ++i) v[i] /= f;
    for (int i = 0; i < 3; ++i) indz[i] = v[i];
}

int32_t find_zone(int32_t n, const float* bmdir, int32_t* indz) {
    if (work.nznlist() < 1) {
        FreeLine() << "Error: no zone list to search";
        return 1;
    }
    if (n < 1) {
        FreeLine() << "Error: zone candidate number must be at least 1:" << n;
        return 1;
    }
    ZoneCandidates z;
    // n is also the sort limit, so only the first n candidates are ordered.
    if (!zone_candidates(bmdir, n, z)) return 1;
    zone_candidate(z, n, indz);
    return 0;
}

void getzon(int32_t n, const float* bmdir, int32_t* indz) {
    // On any failure the output is set to (0,0,0), so callers never see partial indices.
    if (find_zone(n, bmdir, indz) != 0) indz[0] = indz[1] = indz[2] = 0;
}

void getg(const int32_t* indz, int32_t* gx, int32_t* gy, int32_t* gz, int32_t* ierr) {
    *ierr = 1;
    if (work.nglist() < 1) return;
    const int32_t z[3] = {indz[0], indz[1], indz[2]};
    int64_t ix = 0;
    // ix is the first listed vector lying in the zone (indz·g = 0). If it is also the last vector
    // in the list, no second one can follow, and the function fails.
    for (int64_t c = 1; c <= work.nglist() && ix == 0; ++c)
        if (idot3(z, work.GList.column(c)) == 0) ix = c;
    if (ix == 0 || ix == work.nglist()) return;

    float fx[3];
    to_real(work.GList.column(ix), fx);
    int64_t iy = 0;
    for (int64_t c = ix + 1; c <= work.nglist() && iy == 0; ++c) {
        if (idot3(z, work.GList.column(c)) != 0) continue;
        float fg[3];
        to_real(work.GList.column(c), fg);
        double cosang = 0.0;
        if (!vcosang(1, fx, fg, cosang)) return;
        const float cf = static_cast<float>(cosang);
        // The sine is derived from the cosine in the metric, so parallel and antiparallel vectors
        // are skipped. A cosine just above 1 in magnitude makes the square root NaN, and that
        // vector is skipped too.
        if (std::sqrt(1.0f - cf * cf) > 1e-7f) iy = c;
    }
    if (iy == 0) return;

    // The nearest layer: the smallest positive |indz . g|, first in list order.
    int64_t iz = 0, best = 0;
    for (int64_t c = 1; c <= work.nglist(); ++c) {
        const int64_t d = std::llabs(idot3(z, work.GList.column(c)));
        if (d > 0 && (iz == 0 || d < best)) {
            iz = c;
            best = d;
        }
    }
    // ierr stays 1 unless all three vectors were found; the outputs are written only on success.
    if (iz == 0) return;
    for (int i = 0; i < 3; ++i) {
        gx[i] = work.GList(i + 1, ix);
        gy[i] = work.GList(i + 1, iy);
        gz[i] = work.GList(i + 1, iz);
    }
    *ierr = 0;
}

void getamt(const int32_t* izs, const int32_t* gx) {
    float g[3], z[3], x[3], zp[3], zh[3], y[3], yp[3], yh[3];
    to_real(gx, g);
    to_real(izs, z);
    // x is the unit reflection vector. z goes through the metric matrix gmx before normalising,
    // and y is their cross product, normalised the same way. amt's columns are x, yh and zh; on
    // any failure amt is left unchanged.
    bool ok = unit_reciprocal(g, x);
    matvec3(metric.gmx, z, zp);
    ok = ok && unit_reciprocal(zp, zh);
    if (ok) {
        cross3(zh, x, y);
        matvec3(metric.gmx, y, yp);
        ok = unit_reciprocal(yp, yh);
    }
    if (!ok) {
        FreeLine() << "Error: zone axis and x-axis reflection do not span a frame";
        return;
    }
    for (int i = 0; i < 3; ++i) {
        amt(i + 1, 1) = x[i];
        amt(i + 1, 2) = yh[i];
        amt(i + 1, 3) = zh[i];
    }
}

void getbmt() {
    const float pi = crystal::pi;
    // The degrees are converted to radians in float before being widened. With all three angles 0,
    // the nine entries form the identity: a[0], a[4] and a[8] are 1, and the rest are 0.
    const double x = static_cast<double>(tiltx * pi / 180.0f),
                 y = static_cast<double>(tilty * pi / 180.0f),
                 f = static_cast<double>(fi * pi / 180.0f);
    const double sx = std::sin(x), cx = std::cos(x), sy = std::sin(y), cy = std::cos(y),
                 sf = std::sin(f), cf = std::cos(f);
    bmt.a[0] = cy * cf - sx * sy * sf;
    bmt.a[1] = cy * sf + sx * sy * cf;
    bmt.a[2] = -cx * sy;
    bmt.a[3] = -cx * sf;
    bmt.a[4] = cx * cf;
    bmt.a[5] = sx;
    bmt.a[6] = sy * cf + sx * cy * sf;
    bmt.a[7] = sy * sf - sx * cy * cf;
    bmt.a[8] = cx * cy;
}

}  // namespace kyros::dif
