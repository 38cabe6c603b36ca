/*
 * Builds a table of reflections within s_max that are distinct up to crystal symmetry, sorted by
 * s, and fills it with structure factors. index_ranges turns s_max into index extents over the
 * centering basis, prepare_box tightens and checks them, and build_sfhkl walks the box, drops
 * symmetry equivalents and stores the rest in SFHKL, setting nsf. generate_sf then sizes SFLIST by
 * nsf, fills records 2..nsf through fill_table and frees SFHKL; get_sf reads SFLIST back. SFHKL,
 * SFLIST and nsf are shared by every routine, so a table must be built before it is filled or
 * read.
 */
#include "dynamical/csf.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>
#include <string>
#include <unordered_set>

#include "crystal/constants.h"
#include "crystal/crystal_state.h"
#include "crystal/metric.h"
#include "crystal/strfac.h"
#include "crystal/util.h"
#include "crystal/vec3.h"

namespace kyros::csf {

// Reflections kept by build_sfhkl in the order of stable_order over their s; generate_sf and
// sfact_csf release it once SFLIST is filled.
FArray<hkl_rec> SFHKL;
FArray<sf_rec> SFLIST;
int32_t nsf = 0;
int32_t ap_type = 0, sf_type = 0, smax = 0;

// ---- storage unit ------------------------------------------------------------------------------------

void alloc_sfhkl(int32_t n) {
    // The count is cleared before allocating, so a build that fails leaves nsf at 0; set_nsf
    // records the count only after SFHKL is filled.
    nsf = 0;
    SFHKL.allocate(n);  // zero-filled: (0, 0, 0)
}

int32_t count_sf() { return nsf; }
void set_nsf(int32_t n) { nsf = n; }
void free_sfhkl() { SFHKL.release(); }

sf_rec make_sfrec(const hkl_rec& hkl, float s, float rs, const ampphase_rec& ap) {
    return {hkl.h, hkl.k, hkl.l, s, rs, ap};
}

void alloc_sflist() {
    SFLIST.allocate(nsf);
    // fill_table writes only records 2..nsf, so record 1 keeps this placeholder: indices (0, 0,
    // 0), s = 1 and rs = 0.5 / s = 0.5.
    for (int64_t i = 1; i <= SFLIST.size(); ++i) SFLIST(i) = make_sfrec({0, 0, 0}, 1.0f, 0.5f, {0.0f, 0.0f});
}

void free_sflist() { SFLIST.release(); }

void print_sfrec(const sf_rec& r, int32_t flag) {
    if (flag == 1) {
        FreeLine() << r.h << r.k << r.l << r.s << r.rs << r.ap.a << r.ap.b;
        return;
    }
    // Fixed columns: three 5-wide integers, two 12.6 floats and two 15.6 exponent fields, 69
    // characters before the newline.
    put_text(fmt_I(r.h, 5) + fmt_I(r.k, 5) + fmt_I(r.l, 5) + fmt_F(r.s, 12, 6) + fmt_F(r.rs, 12, 6) +
             fmt_E(r.ap.a, 15, 6) + fmt_E(r.ap.b, 15, 6) + "\n");
}

void print_sfhkl(const hkl_rec& hkl) { FreeLine() << hkl.h << hkl.k << hkl.l; }

// ---- shared helpers -------------------------------------------------------------------------------------

double half_length(const int32_t hkl[3]) { return 0.5 * ilength(1, hkl); }

namespace {

// Nearest integer, half away from zero, held within a range that keeps the box arithmetic exact.
int32_t to_range(double x) {
    // 2^30 keeps 2 * im + 1 inside int32 for the box sizes; NaN becomes 0.
    constexpr double kMax = 1 << 30;
    if (std::isnan(x)) return 0;
    return static_cast<int32_t>(std::round(std::clamp(x, -kMax, kMax)));
}

struct HklHash {
    size_t operator()(const std::array<int32_t, 3>& v) const {
        // Multiplies and xors the three components in turn, then folds the high bits down so
        // nearby indices spread over buckets.
        uint64_t x = static_cast<uint32_t>(v[0]);
        x = x * 0x9E3779B97F4A7C15ull ^ static_cast<uint32_t>(v[1]);
        x = x * 0x9E3779B97F4A7C15ull ^ static_cast<uint32_t>(v[2]);
        return static_cast<size_t>(x ^ (x >> 29));
    }
};

// Index j of a rotated reflection: nearest integer of sum_k R(k, j) h(k); false when out of range.
bool rotated(int64_t op, const int32_t hkl[3], int32_t sign, std::array<int32_t, 3>& out) {
    const FArray<double>& GP = crystal::state.GP;
    for (int j = 0; j < 3; ++j) {
        // GP row op holds a 3x3 operator in nine slots; slots 1..3, 4..6 and 7..9 multiply h, k
        // and l.
        const double v = std::round(GP(op, 1 + j) * hkl[0] + GP(op, 4 + j) * hkl[1] + GP(op, 7 + j) * hkl[2]);
        // Written as !(<=) so a NaN is rejected as well as a value beyond int32.
        if (!(std::fabs(v) <= INT32_MAX)) return false;
        out[static_cast<size_t>(j)] = sign * static_cast<int32_t>(v);
    }
    return true;
}

void report_limit(int32_t limit) { FreeLine() << "Number of beams can not exceed limit: " << limit; }

// Builds SFHKL; 0, or 3 when more reflections than the limit (est, at most 32767) are kept.
int32_t build_sfhkl(float smax, int32_t im, int32_t jm, int32_t km, int32_t est, const int32_t* gx,
                    const int32_t* gy, const int32_t* gz) {
    // For example est = 500 keeps at most 500 reflections; a negative est keeps none.
    const int32_t limit = std::clamp(est, 0, kMaxReflections);
    ReflectionBox box{smax, im, jm, km, {gx[0], gx[1], gx[2]}, {gy[0], gy[1], gy[2]}, {gz[0], gz[1], gz[2]},
                      false};
    // prepare_box fails only when the box has more than 2^28 candidates; that is reported against
    // kMaxReflections rather than est.
    if (!prepare_box(box)) {
        report_limit(kMaxReflections);
        free_sfhkl();
        nsf = 0;
        return 3;
    }
    const double tol = static_cast<double>(1.0e-6f);
    const int64_t nops = crystal::state.operators();
    std::vector<hkl_rec> kept;
    std::vector<double> kept_s;
    std::unordered_set<std::array<int32_t, 3>, HklHash> kept_set;
    std::multiset<double> s_values;
    bool overflow = false;

    walk_box(box, [&](const int32_t hkl[3], double s) {
        // A kept reflection of (nearly) the same s makes the candidate a suspect equivalent.
        bool near = false;
        // Only kept s values within 2 tol are scanned, and only those closer than tol mark the
        // candidate for the costlier symmetry test.
        for (auto it = s_values.lower_bound(s - 2 * tol); it != s_values.end() && *it <= s + 2 * tol; ++it)
            if (std::fabs(*it - s) < tol) { near = true; break; }
        if (near) {
            std::array<int32_t, 3> e;
            // Both signs test each operator image and its inverse, so a reflection whose negative
            // image is already kept is also skipped.
            for (int32_t sign : {1, -1})
                for (int64_t op = 1; op <= nops; ++op)
                    if (rotated(op, hkl, sign, e) && kept_set.count(e)) return true;  // an equivalent is kept
        }
        // With limit 100, the 101st new reflection sets overflow and returns false instead of
        // being kept.
        if (static_cast<int32_t>(kept.size()) >= limit) {
            overflow = true;
            return false;
        }
        kept.push_back({hkl[0], hkl[1], hkl[2]});
        kept_s.push_back(s);
        kept_set.insert({hkl[0], hkl[1], hkl[2]});
        s_values.insert(s);
        return true;
    });
    if (overflow) {
        report_limit(limit);
        free_sfhkl();
        nsf = 0;
        return 3;
    }
    const int32_t count = static_cast<int32_t>(kept.size());
    alloc_sfhkl(count);
    const std::vector<int32_t> order = stable_order(kept_s.data(), count);
    // kept_s and kept share indices, so order rearranges the records by their s.
    for (int32_t i = 0; i < count; ++i) SFHKL(i + 1) = kept[static_cast<size_t>(order[static_cast<size_t>(i)])];
    set_nsf(count);
    return 0;
}

// Records 2..nsf of SFLIST from SFHKL: kind 4 stores the absorptive pair of kind 3.  0, or -1
// after a line that begins with `who`.
int32_t fill_table(const char* who, int32_t sftype, int32_t iflag) {
    // The absorptive kind asks strfac for kind csf_u and takes its second output pair (o3, o4) in
    // place of (o1, o2).
    const int32_t kind = sftype == csf_a ? csf_u : sftype;
    // Bounded by all three sizes so a count larger than either array reads no record past its end.
    const int64_t n = std::min<int64_t>({nsf, SFHKL.size(), SFLIST.size()});
    for (int64_t i = 2; i <= n; ++i) {
        const hkl_rec r = SFHKL(i);
        const float hr[3] = {static_cast<float>(r.h), static_cast<float>(r.k), static_cast<float>(r.l)};
        double o1 = 0.0, o2 = 0.0, o3 = 0.0, o4 = 0.0;
        crystal::strfac(kind, hr, centering_factor(r.h, r.k, r.l), &o1, &o2, &o3, &o4, iflag);
        if (iflag < 0) {
            FreeLine() << who << ": the output form iflag must not be negative";
            return -1;
        }
        const bool absorptive = sftype == csf_a;
        const ampphase_rec ap = dif::make_ampphase(static_cast<float>(absorptive ? o3 : o1),
                                                   static_cast<float>(absorptive ? o4 : o2));
        // s = sqrt(g . G* . g) / 2, half the reciprocal length of the reflection.
        float s = std::sqrt(static_cast<float>(0.25 * vdot(metric.gmxr, hr, hr)));
        // For kinds above 1 s is floored at 1e-7, so rs = 0.5 / s stays finite: s = 1e-9 becomes
        // 1e-7 and rs = 5e6.
        if (s < 1.0e-7f && kind > 1) s = 1.0e-7f;
        SFLIST(i) = make_sfrec(r, s, 0.5f / s, ap);
    }
    return 0;
}

}  // namespace

IndexRanges index_ranges(float s_max) {
    IndexRanges r;
    centering_basis(r.gx, r.gy, r.gz);
    const double lx = ilength(1, r.gx), ly = ilength(1, r.gy);
    const double c = icosang(1, r.gx, r.gy);
    int32_t n[3];
    cross3(r.gx, r.gy, n);
    const double ln = ilength(0, n);
    const double t = std::fabs(static_cast<double>(n[0] * r.gz[0] + n[1] * r.gz[1] + n[2] * r.gz[2]));
    // 2 s_max is the largest |g| in the table, widened by 10%.
    const double a = static_cast<double>(2.0f * s_max) * static_cast<double>(1.1f);
    const double sine = std::sqrt(1.0 - c * c);
    // Dividing by the sine of the gx-gy angle widens the range for oblique bases.
    r.im = to_range(a / sine / lx);
    r.jm = to_range(a / sine / ly);
    r.km = to_range(a * ln / t);
    // The first two indices run over -m..m and the third over 0..km; im = jm = km = 2 gives 5 * 5
    // * 3 + 1 = 76.
    const double est = (2.0 * r.im + 1) * (2.0 * r.jm + 1) * (r.km + 1.0) + 1.0;
    r.est = static_cast<int32_t>(std::clamp(est, -1.0 * INT32_MAX, 1.0 * INT32_MAX));
    return r;
}

bool prepare_box(ReflectionBox& b) {
    // A negative or NaN smax marks an empty box, which is not a failure.
    if (!(b.smax >= 0.0f)) {
        b.im = b.jm = b.km = -1;
        return true;
    }
    // With B = (gx gy gz), (i, j, l) = adj(B) hkl / det B.  A row u of adj(B) is a direct-space
    // vector, and |u . hkl| <= |u| |g| <= |u| 2 smax bounds each coefficient of a reachable g.
    const int32_t* g[3] = {b.gx, b.gy, b.gz};
    auto B = [&](int r, int c) { return static_cast<double>(g[c][r]); };
    double adj[3][3];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            // Cyclic indices give the signed cofactor of B(c, r) with no sign factor, so adj is
            // the adjugate directly.
            const int r1 = (c + 1) % 3, r2 = (c + 2) % 3, c1 = (r + 1) % 3, c2 = (r + 2) % 3;
            adj[r][c] = B(r1, c1) * B(r2, c2) - B(r1, c2) * B(r2, c1);
        }
    // Expanding along row 0 with column 0 of adj gives det B.
    const double det = B(0, 0) * adj[0][0] + B(0, 1) * adj[1][0] + B(0, 2) * adj[2][0];
    int64_t* range[3] = {&b.im, &b.jm, &b.km};
    if (det != 0.0) {
        for (int r = 0; r < 3; ++r) {
            double uu = 0.0;
            for (int p = 0; p < 3; ++p)
                for (int q = 0; q < 3; ++q) uu += adj[r][p] * metric.gmx(p + 1, q + 1) * adj[r][q];
            const double bound = 2.0 * b.smax * std::sqrt(std::fmax(uu, 0.0)) / std::fabs(det);
            // Ranges only shrink; a singular basis or a bound of 1e12 or more keeps the given
            // extents, and the 1e-6 margin plus 1 keeps rounding from cutting off a boundary
            // index.
            if (bound < 1e12) *range[r] = std::min<int64_t>(*range[r], static_cast<int64_t>(bound * (1 + 1e-6)) + 1);
        }
    }
    double candidates = 1.0;
    for (int r = 0; r < 3; ++r) {
        if (*range[r] < 0) {  // empty box: no direction is walked
            b.im = b.jm = b.km = -1;
            return true;
        }
        candidates *= static_cast<double>(r < 2 ? 2 * *range[r] + 1 : *range[r] + 1);
    }
    // The product counts candidate reflections; 2^28 is about 2.7e8.
    return candidates <= static_cast<double>(int64_t{1} << 28);
}

// ---- routines -------------------------------------------------------------------------------------

void est_sfbeams(float s_max, int32_t* im, int32_t* jm, int32_t* km, int32_t* est, int32_t* gx, int32_t* gy,
                 int32_t* gz) {
    // Copies the ranges out so a caller can hand them, possibly changed, to setsfgls.
    const IndexRanges r = index_ranges(s_max);
    *im = r.im;
    *jm = r.jm;
    *km = r.km;
    *est = r.est;
    for (int c = 0; c < 3; ++c) {
        gx[c] = r.gx[c];
        gy[c] = r.gy[c];
        gz[c] = r.gz[c];
    }
}

void setsfgls(float s_max, int32_t im, int32_t jm, int32_t km, int32_t est, const int32_t* gx, const int32_t* gy,
              const int32_t* gz) {
    // The status of build_sfhkl is not passed on; callers see the result only through count_sf.
    build_sfhkl(s_max, im, jm, km, est, gx, gy, gz);
}

void sfsortin(double* dstar, int32_t nb, int32_t ndstar) {
    // nb must fit both dstar and SFHKL.
    if (nb > ndstar || nb > SFHKL.size()) {
        FreeLine() << "Error in sfsortin call: " << nb;
        return;
    }
    if (nb < 2) return;
    const std::vector<int32_t> order = stable_order(dstar, nb);
    // Keys and records are copied first because the permutation is applied in place and would
    // otherwise overwrite entries not yet moved.
    const std::vector<double> key(dstar, dstar + nb);
    const std::vector<hkl_rec> rec(SFHKL.data(), SFHKL.data() + nb);
    for (int32_t i = 0; i < nb; ++i) {
        const size_t from = static_cast<size_t>(order[static_cast<size_t>(i)]);
        dstar[i] = key[from];
        SFHKL(i + 1) = rec[from];
    }
}

void generate_sf(float kv, float s_max, int32_t sftype, int32_t iflag, int32_t* nb, int32_t* ret) {
    if (!crystal::state.loaded()) {
        FreeLine() << "Error: no crystal loaded";
        *ret = 1;
        return;
    }
    // The electron kinds scale with the voltage; the X-ray kind does not use it.
    const bool voltage_ok = constants::usable_voltage(kv);
    // Kinds csf_v to csf_a need a usable voltage; csf_xray can proceed without one.
    if (!voltage_ok && sftype >= csf_v && sftype <= csf_a) {
        FreeLine() << "generate_sf: the voltage kv of the electron kinds 2 to 4 must be positive "
                      "and finite, not"
                   << kv;
        *ret = 2;
        return;
    }
    // The table is computed at its own voltage, which every later structure factor then uses; a
    // table that needs none leaves the voltage of the last run.
    if (voltage_ok) crystal::set_scale(kv, crystal::ScaleSetter::table);
    const IndexRanges r = index_ranges(s_max);
    if (build_sfhkl(s_max, r.im, r.jm, r.km, r.est, r.gx, r.gy, r.gz) != 0) {
        *ret = 3;
        return;
    }
    if (sftype < csf_xray || sftype > csf_a) {
        FreeLine() << "generate_sf: the kind sftype must be 1 to 4, not " + std::to_string(sftype);
        *ret = 2;
        return;
    }
    // SFLIST is sized by the nsf just set by build_sfhkl.
    alloc_sflist();
    *ret = fill_table("generate_sf", sftype, iflag);
    // SFHKL is released on success and failure alike; *nb is only written on success.
    free_sfhkl();
    if (*ret == 0) *nb = nsf;
}

void sfact_csf(int32_t id, int32_t iflag, int32_t* istatus) {
    *istatus = 0;
    // generate_sf releases SFHKL, so this needs a table rebuilt by setsfgls with SFLIST allocated
    // for the same nsf.
    if (!SFHKL.allocated() || !SFLIST.allocated() || SFHKL.size() < nsf || SFLIST.size() < nsf) {
        FreeLine() << "Error retrieving structure factor data ";
        *istatus = 2;
        return;
    }
    *istatus = fill_table("sfact_csf", id, iflag);
    free_sfhkl();
}

void get_sf(int32_t ith, int32_t* ret, int32_t* h, int32_t* k, int32_t* l, double* s, double* rs, double* ap1,
            double* ap2) {
    // Indices are 1-based and must lie within the current nsf.
    if (ith < 1 || ith > nsf) {
        *ret = 1;
        FreeLine() << "Index error: " << ith;
        return;
    }
    if (!SFLIST.allocated() || ith > SFLIST.size()) {
        FreeLine() << "Error retrieving structure factor data ";
        *ret = 2;
        return;
    }
    const sf_rec& r = SFLIST(ith);
    *ret = 0;
    *h = r.h;
    *k = r.k;
    *l = r.l;
    *s = r.s;
    *rs = r.rs;
    *ap1 = r.ap.a;
    *ap2 = r.ap.b;
}

void delete_sfmem() {
    // Only SFLIST and the count are dropped; SFHKL, if still allocated, is left as it is.
    free_sflist();
    nsf = 0;
}

}  // namespace kyros::csf
