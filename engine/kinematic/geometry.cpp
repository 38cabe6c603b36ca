// Screen geometry of a kinematic pattern: intensity levels of the Kikuchi, HOLZ and spot lists,
// the line of a reflection, clipping to the screen window, chords of HOLZ lines in the disks,
// and the line and disk records.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "crystal/metric.h"
#include "crystal/util.h"
#include "kinematic/dif.h"
#include "kinematic/internal.h"

namespace kyros::dif {

using detail::plain_dot;
using detail::to_real;

namespace {

// True when the beam list and its intensities are there to be graded.
bool beams_graded_ready(const char* what) {
    // Only whether AMP2 covers the beam list is tested; the message names the list that cannot be
    // graded.
    if (work.amp2_covers_beams()) return true;
    FreeLine() << (std::string("Error: no beam intensities for the ") + what);
    return false;
}

// Level lists are (beam, level) pairs; rows of a 2 x n array.
void store_pairs(FArray<int32_t>& list, void (*alloc)(int32_t),
                 const std::vector<int32_t>& pairs) {
    // Pairs come flattened as beam, level, beam, level: {5, 2, 9, 0} gives columns (5, 2) and (9,
    // 0). An odd last element is dropped, and alloc runs even when n is 0.
    const int32_t n = static_cast<int32_t>(pairs.size() / 2);
    alloc(n);
    for (int32_t i = 1; i <= n; ++i) {
        list(1, i) = pairs[2 * static_cast<size_t>(i - 1)];
        list(2, i) = pairs[2 * static_cast<size_t>(i - 1) + 1];
    }
}

// Key of an index triplet for the search of Friedel partners.
struct TripletHash {
    size_t operator()(const std::array<int32_t, 3>& t) const {
        // Each index, taken as its 32-bit pattern, is xored in and then multiplied, so both sign
        // and position enter the key.
        uint64_t h = 1469598103934665603ull;
        for (const int32_t v : t) h = (h ^ static_cast<uint32_t>(v)) * 1099511628211ull;
        return static_cast<size_t>(h);
    }
};

// Both intersections of the circle (x0, y0, r) with y = k x + c; false when they do not meet.
bool circle_chord(float x0, float y0, float r, float c, float k, float x[2], float y[2]) {
    // Putting y = k x + c with e = c - y0 into the circle gives a x^2 + b x + (x0^2 + e^2 - r^2) =
    // 0; for the unit circle at the origin with k = 0 and c = 0.5, d = 3 and x = ±0.866 at y =
    // 0.5.
    double d;
    // Slopes of 1e10 or more are treated as vertical, which matches reflection_line's slope of
    // 1e20 with an intercept scaled by the same 1e20.
    if (std::fabs(k) < 1e10f) {
        const double e = static_cast<double>(c) - y0, a = static_cast<double>(k) * k + 1.0,
                     b = 2.0 * (static_cast<double>(k) * e - x0);
        d = b * b - 4.0 * a * (static_cast<double>(x0) * x0 - static_cast<double>(r) * r + e * e);
        // A tangent (d = 0) or a NaN discriminant counts as no meeting.
        if (!(d > 0.0)) return false;
        const double root = std::sqrt(d), xa = (root - b) * 0.5 / a, xb = -(b + root) * 0.5 / a;
        x[0] = static_cast<float>(xa);
        x[1] = static_cast<float>(xb);
        y[0] = static_cast<float>(k * xa + c);
        y[1] = static_cast<float>(c + k * xb);
        return true;
    }
    // -c / k undoes the 1e20 scaling and gives the line's x, which is written even when the circle
    // is missed.
    x[0] = x[1] = -c / k;
    d = static_cast<double>(r) * r - static_cast<double>(x[0] - x0) * (x[0] - x0);
    if (!(d > 0.0)) return false;
    y[0] = static_cast<float>(y0 + std::sqrt(d));
    y[1] = static_cast<float>(y0 - std::sqrt(d));
    return true;
}

// The bounds are strict, so a point on the window edge counts as outside.
bool inside_window(float x, float y) { return xmn < x && x < xmx && ymn < y && y < ymx; }

// Entries of a level list ordered weakest level first, list order within a level.
std::vector<int32_t> weakest_first(const FArray<int32_t>& list) {
    // Column numbers 1..n are sorted by descending level value, so levels {1, 3, 1} give 2, 1, 3.
    const int32_t n = columns_of(list);
    std::vector<int32_t> order(static_cast<size_t>(std::max(n, 0)));
    for (int32_t i = 0; i < n; ++i) order[static_cast<size_t>(i)] = i + 1;
    std::stable_sort(order.begin(), order.end(),
                     [&](int32_t p, int32_t q) { return list(2, p) > list(2, q); });
    return order;
}

// The line of an entry drawn through its own spot: the intercept shifted by the spot position.
float partner_intercept(float c, float k, int32_t beam) {
    // Moving y = k x + c by the spot's screen offset (scaler x_b, scaler y_b) keeps the slope and
    // adds scaler (y_b - k x_b) to the intercept.
    return c + scaler * (work.BEAMPOS(2, beam) - k * work.BEAMPOS(1, beam));
}

}  // namespace

// ---- intensity levels ---------------------------------------------------------------------------

void getklist() {
    // Beam 1 is never graded here. The 1e-15 test also drops zero and NaN intensities, and amp =
    // 0.1 enters intensity_level as -2 - intz0.
    if (!beams_graded_ready("Kikuchi lines")) return;
    std::vector<int32_t> pairs;
    std::unordered_set<std::array<int32_t, 3>, TripletHash> kept;
    for (int32_t u = 2; u <= work.nhkl(); ++u) {
        const float amp = work.AMP2(u);
        if (!(amp > 1e-15f)) continue;
        const int32_t level =
            intensity_level(static_cast<double>(std::log10(100.0f * amp)) - 3.0 - intz0);
        if (level < 0) continue;
        const int32_t* g = work.HKL.column(u);
        // The first of each +g / -g pair in beam order draws the line.
        if (kept.count({-g[0], -g[1], -g[2]}) != 0) continue;
        // Only stored beams enter kept, so a -g whose +g failed the intensity or level test is
        // still stored.
        kept.insert({g[0], g[1], g[2]});
        pairs.push_back(u);
        pairs.push_back(level);
    }
    if (pairs.empty()) FreeLine() << "Info: No Kikuchi lines found" << work.nhkl();
    store_pairs(work.KLIST, alloc_klist, pairs);
}

// No Friedel partner is removed, and the value given to intensity_level is 3 larger than for a
// Kikuchi line of the same intensity.
void gethlist() {
    if (!beams_graded_ready("HOLZ lines")) return;
    std::vector<int32_t> pairs;
    detail::for_each_graded_beam([&](const detail::GradedBeam& b) {
        // The line crosses the disk when the excitation changes sign between the tilts
        // tilt - f g and tilt + f g, 1.05 disk radii either side of the centre.
        if (!(b.len > 0.0)) return;
        // f is 1.05 disk radii in units of |g|: with disks = 0.5 and len = 2, f = 0.2625. w1 and
        // w2 are 2 (tilt ∓ f g) + g.
        const float f = static_cast<float>(1.05 * static_cast<double>(disks) / b.len);
        const float along = static_cast<float>(2.0 * bigkz * static_cast<double>(plain_dot(b.g, zone)));
        float w1[3], w2[3];
        for (int i = 0; i < 3; ++i) {
            w1[i] = 2.0f * tilt[i] + (1.0f - 2.0f * f) * b.gr[i];
            w2[i] = 2.0f * tilt[i] + (1.0f + 2.0f * f) * b.gr[i];
        }
        const float e1 = static_cast<float>(static_cast<double>(along) - vdot(metric.gmxr, w1, b.gr));
        const float e2 = static_cast<float>(static_cast<double>(along) - vdot(metric.gmxr, w2, b.gr));
        // A product of exactly zero keeps the beam; a NaN product drops it.
        if (!(e2 * e1 <= 0.0f)) return;
        const int32_t level =
            intensity_level(static_cast<double>(std::log10(100.0f * b.amp)) - intz0);
        if (level < 0) return;
        pairs.push_back(b.u);
        pairs.push_back(level);
    });
    store_pairs(work.HLIST, alloc_hlist, pairs);
}

// ret becomes 0 only when AMP2 does not cover the beams or no beam gets a level.
void getdlist(int32_t* ret) {
    *ret = 1;
    if (!beams_graded_ready("spots")) {
        *ret = 0;
        return;
    }
    const int32_t n = work.nhkl();
    std::vector<int32_t> level(static_cast<size_t>(std::max(n, 0)), -1);
    // Beam 1 gets level 0 without grading, so it stays a spot unless a HOLZ entry overwrites it.
    if (n >= 1) level[0] = 0;
    detail::for_each_graded_beam([&](const detail::GradedBeam& b) {
        const float sg = central_excitation(b.g);
        // This equals amp^2 / (sg^2 + amp): at sg = 0 it is amp, and with amp = 0.01 and sg = 0.1
        // it is 0.01 / 2 = 0.005.
        const float inten = b.amp / (sg * sg / b.amp + 1.0f);
        const int32_t lv = intensity_level(static_cast<double>(std::log10(10000.0f * inten)) - intz0);
        if (lv >= 0) level[static_cast<size_t>(b.u - 1)] = lv;
    });
    // In mode 2 a beam on the HOLZ list takes its HOLZ level in place of the spot level; beam
    // numbers outside 1..n are skipped.
    if (mode == 2 && work.nhlist() > 0)
        for (int32_t i = 1; i <= work.nhlist(); ++i) {
            const int32_t b = work.HLIST(1, i);
            if (b >= 1 && b <= n) level[static_cast<size_t>(b - 1)] = work.HLIST(2, i);
        }
    if (!detail::store_levels(level)) {
        FreeLine() << "Error: calculating diffracted beams";
        *ret = 0;
    }
}

// ---- lines, clipping and circles ---------------------------------------------------------------

bool reflection_line(const float* g, float* slope, float* intercept) {
    // With v = at g, the line is v1 x + v2 y + q / 2 = 0, where q = g.g - 2 bigkz v3; solving for
    // y gives the slope and intercept.
    float v[3];
    matvec3(at, g, v);
    const float q = static_cast<float>(vdot(metric.gmxr, g, g) - 2.0 * bigkz * static_cast<double>(v[2]));
    if (std::fabs(v[1]) > 1e-7f) {
        *slope = -v[0] / v[1];
        *intercept = -(0.5f * q) / v[1];
        return true;
    }
    // For v[1] = 0, v[0] = 2 and q = 4 the line is x = -1; it is stored as slope 1e20 and
    // intercept 1e20, and -c / k gives back -1.
    if (std::fabs(v[0]) > 1e-7f) {  // a vertical line at x = -q / (2 v1)
        *slope = 1e20f;
        *intercept = (0.5f * q / v[0]) * 1e20f;
        return true;
    }
    *slope = *intercept = 0.0f;  // the reflection lies along the beam
    return false;
}

// The return value is dropped, so a caller sees zero slope and intercept for a reflection along
// the beam.
void lineq(const float* g, float* ap, float* bp) { reflection_line(g, ap, bp); }

// Edges are tested bottom, right, top, then left with inclusive bounds, and only the first two
// hits are kept; on a window of ±1 the line y = 0.5 hits (1, 0.5) and (-1, 0.5).
void getlin(float c0, float k0, float* xl, float* yl, int32_t* lstat) {
    // A near-horizontal line skips the bottom and top edges, where dividing by k0 would blow up.
    const bool horizontal = std::fabs(k0) < 1e-12f;
    int hits = 0;
    auto hit = [&](float x, float y) {
        if (hits < 2) {
            xl[hits] = x;
            yl[hits] = y;
        }
        ++hits;
    };
    if (!horizontal) {
        const float x = (ymn - c0) / k0;
        if (xmn <= x && x <= xmx) hit(x, ymn);
    }
    {
        const float y = k0 * xmx + c0;
        if (ymn <= y && y <= ymx) hit(xmx, y);
    }
    if (!horizontal) {
        const float x = (ymx - c0) / k0;
        if (xmn <= x && x <= xmx) hit(x, ymx);
    }
    {
        const float y = k0 * xmn + c0;
        if (ymn <= y && y <= ymx) hit(xmn, y);
    }
    if (hits == 1) {  // a line touching a corner: both ends at the one point
        xl[1] = xl[0];
        yl[1] = yl[0];
    }
    *lstat = hits > 0 ? 1 : 0;
}

// id is 1 when the line's y at x1 lies in [y1, y2], which needs y1 <= y2.
void xxy(float x1, float y1, float y2, float c, float s, float* x, float* y, int32_t* id) {
    *x = x1;
    *y = s * x1 + c;
    *id = (y1 <= *y && *y <= y2) ? 1 : 0;
}

// A near-horizontal slope returns id 0 and leaves x and y unwritten.
void yxy(float y1, float x1, float x2, float c, float s, float* x, float* y, int32_t* id) {
    if (std::fabs(s) < 1e-12f) {
        *id = 0;
        return;
    }
    *x = (y1 - c) / s;
    *y = y1;
    *id = (x1 <= *x && *x <= x2) ? 1 : 0;
}

// On a miss, a vertical line still writes its x into both x1 entries and leaves y1 alone; a
// non-vertical miss writes neither.
void xcirc(float x0, float y0, float r, float c, float k, float* x1, float* y1, int32_t* id) {
    float x[2], y[2];
    const bool meet = circle_chord(x0, y0, r, c, k, x, y);
    if (std::fabs(k) >= 1e10f) x1[0] = x1[1] = x[0];
    if (meet) {
        x1[0] = x[0];
        x1[1] = x[1];
        y1[0] = y[0];
        y1[1] = y[1];
    }
    *id = meet ? 1 : 0;
}

// ---- records ----------------------------------------------------------------------------------

namespace detail {

// Levels {0, -1, 3} give the pairs (1, 0) and (3, 3).
bool store_levels(const std::vector<int32_t>& level) {
    std::vector<int32_t> pairs;
    for (size_t u = 0; u < level.size(); ++u)
        if (level[u] >= 0) {
            pairs.push_back(static_cast<int32_t>(u) + 1);
            pairs.push_back(level[u]);
        }
    if (pairs.empty()) return false;
    store_pairs(work.DLIST, alloc_dlist, pairs);
    return true;
}

// slope and intercept are written at each column i of list, so they need at least that many
// entries; list(1, i) is a column of HKL.
std::vector<uint8_t> line_params(const FArray<int32_t>& list, FArray<float>& slope, FArray<float>& intercept) {
    const int32_t n = columns_of(list);
    std::vector<uint8_t> has_line(static_cast<size_t>(std::max(n, 0)), 0);
    for (int32_t i = 1; i <= n; ++i) {
        float g[3];
        to_real(work.HKL.column(list(1, i)), g);
        has_line[static_cast<size_t>(i - 1)] = reflection_line(g, &slope(i), &intercept(i)) ? 1 : 0;
    }
    return has_line;
}

// Each entry can give two records, its line and the copy through its own spot, so the capacity is
// twice the list length, capped at INT32_MAX; trim_klines then cuts it to the count made.
void kikuchi_records(const std::vector<uint8_t>& has_line) {
    alloc_klines(static_cast<int32_t>(std::min<int64_t>(2 * int64_t{work.nklist()}, INT32_MAX)));
    int32_t n = 0;
    for (const int32_t i : weakest_first(work.KLIST)) {
        if (!has_line[static_cast<size_t>(i - 1)]) continue;
        const int32_t b = work.KLIST(1, i), level = work.KLIST(2, i);
        // Only the intercept is scaled, because scaling both screen axes by scaler keeps the
        // slope.
        const float k = work.KLPAR_K(i), c = scaler * work.KLPAR_C(i);
        float xl[2], yl[2];
        int32_t visible = 0;
        for (const float cc : {c, partner_intercept(c, k, b)}) {
            getlin(cc, k, xl, yl, &visible);
            if (visible == 1) kline_list(++n) = make_line(xl[0], yl[0], xl[1], yl[1], level);
        }
    }
    trim_klines(n);
}

void disk_records() {
    // The capacity is one slot more than DLIST; only spots whose centre lies strictly inside the
    // window get a record.
    alloc_disks(work.ndlist() + 1);
    const float radius = disks * scaler;
    int32_t n = 0;
    for (int32_t i = 1; i <= work.ndlist(); ++i) {
        const int32_t b = work.DLIST(1, i), level = work.DLIST(2, i);
        const float x = scaler * work.BEAMPOS(1, b), y = scaler * work.BEAMPOS(2, b);
        if (!inside_window(x, y)) continue;
        // In mode 2 every disk has the same radius, disks * scaler; otherwise the radius comes
        // from the level.
        const float r = mode == 2 ? radius : spot_radius(level);
        disk_list(++n) = make_disk(x, y, r, work.HKL(1, b), work.HKL(2, b), work.HKL(3, b));
    }
    trim_disks(n);
}

void holz_records(const std::vector<uint8_t>& has_line) {
    alloc_hlines(static_cast<int32_t>(std::min<int64_t>(2 * int64_t{work.nhlist()}, INT32_MAX)));
    const float radius = disks * scaler;
    // The central chord needs the screen origin inside the window, and the chord ends themselves
    // are not clipped.
    const bool centre_visible = inside_window(0.0f, 0.0f);
    int32_t n = 0;
    for (const int32_t i : weakest_first(work.HLIST)) {
        if (!has_line[static_cast<size_t>(i - 1)]) continue;
        const int32_t b = work.HLIST(1, i), level = work.HLIST(2, i);
        const float k = work.HLPAR_K(i), c = scaler * work.HLPAR_C(i);
        float x[2], y[2];
        if (centre_visible && circle_chord(0.0f, 0.0f, radius, c, k, x, y))
            hline_list(++n) = make_line(x[0], y[0], x[1], y[1], level);
        const float xb = scaler * work.BEAMPOS(1, b), yb = scaler * work.BEAMPOS(2, b);
        // The second chord lies in the beam's own disk, cut by the line moved to that disk's
        // centre.
        if (inside_window(xb, yb) && circle_chord(xb, yb, radius, partner_intercept(c, k, b), k, x, y))
            hline_list(++n) = make_line(x[0], y[0], x[1], y[1], level);
    }
    trim_hlines(n);
}

}  // namespace detail

}  // namespace kyros::dif
