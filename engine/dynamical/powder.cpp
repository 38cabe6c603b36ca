/*
 * Builds the powder line list of the loaded crystal and turns it into a 2-theta intensity profile.
 * The arrays PHKL, PS and PINT, with the count npref, are shared state filled in a fixed order:
 * build_lines enumerates reflections within smax, merges those of equal s into one line, doubles
 * each multiplicity and sorts by s. line_intensities then fills PINT from structure factors using
 * wavel and isabsp, norm_pint scales it, and PHKL is released. generate_powder spreads each line
 * from entry 2 on as a pseudo-Voigt peak over the grid and finally releases PINT and PS.
 */
#include "dynamical/powder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "crystal/constants.h"
#include "crystal/crystal_state.h"
#include "crystal/metric.h"
#include "crystal/strfac.h"
#include "crystal/util.h"
#include "dynamical/csf.h"
#include "dynamical/peaks.h"

namespace kyros::powder {

FArray<phkl_rec> PHKL;
FArray<float> PINT;
FArray<double> PS;
int32_t npref = 0;
// Set by generate_powder and read by line_intensities; it keeps the value of the last profile
// after the call returns.
float wavel = 0.0f;
// Nonzero makes line_intensities subtract the absorptive part; generate_powder copies its isab
// argument here.
int32_t isabsp = 0;

// ---- storage unit ------------------------------------------------------------------------------------

phkl_rec make_phkl(const dif::hkl_rec& hkl, int32_t mult) { return {hkl.h, hkl.k, hkl.l, mult}; }

// npref is reset so that a count left from an earlier list never indexes the new array before
// set_npref is called.
void alloc_phkl(int32_t n) {
    npref = 0;
    PHKL.allocate(n);
}

int32_t get_npref() { return npref; }
void set_npref(int32_t n) { npref = n; }

// Bounded by both npref and the array size; each call doubles again, so it is called once per
// built list.
void double_pmult() {
    const int64_t n = std::min<int64_t>(npref, PHKL.size());
    for (int64_t i = 1; i <= n; ++i) PHKL(i).mult *= 2;
}

void free_phkl() { PHKL.release(); }
void alloc_pint() { PINT.allocate(npref); }

// With no positive intensity there is no strongest line to scale to, and the intensities stay
// as they are (a profile of zeros rather than of undefined values).
void norm_pint() {
    // Entry 1 takes no part in the maximum or the scaling. Example: PINT = {x, 3, 6} becomes {x,
    // 50, 100}.
    const int64_t n = std::min<int64_t>(npref, PINT.size());
    if (n < 2) return;
    float m = 0.0f;
    for (int64_t i = 2; i <= n; ++i) m = std::max(m, PINT(i));
    if (!(m > 0.0f)) return;
    for (int64_t i = 2; i <= n; ++i) PINT(i) = PINT(i) * 100.0f / m;
}

void free_pint() { PINT.release(); }
void alloc_ps(int32_t n) { PS.allocate(n); }
void free_ps() { PS.release(); }

void print_pint() {
    // Prints the whole array, not only the first npref entries.
    for (int64_t i = 1; i <= PINT.size(); ++i) FreeLine() << i << PINT(i);
}

void print_phkl() {
    FreeLine() << "number of beams: " << npref;
    const int64_t n = std::min<int64_t>(npref, PHKL.size());
    for (int64_t i = 1; i <= n; ++i) FreeLine() << i << PHKL(i).h << PHKL(i).k << PHKL(i).l << PHKL(i).mult;
}

void print_ivec3(const int32_t hkl[3]) { FreeLine() << hkl[0] << hkl[1] << hkl[2]; }

// ---- the line list -----------------------------------------------------------------------------------

namespace {

// Stable sort of the first nb entries of PS and PHKL by s; both are copied first because they are
// rewritten in place from the permutation.
void sort_lines(int32_t nb) {
    if (nb < 2) return;
    // Every entry but the first is stored and compared with its s in single precision.
    std::vector<double> key(PS.data(), PS.data() + nb);
    // Keys from the second on are rounded to float, so lines whose s differ only beyond float
    // precision keep their enumeration order, and the rounded value is what is written back to PS.
    for (size_t i = 1; i < key.size(); ++i) key[i] = static_cast<float>(key[i]);
    const std::vector<int32_t> order = csf::stable_order(key.data(), nb);
    const std::vector<phkl_rec> rec(PHKL.data(), PHKL.data() + nb);
    for (int32_t i = 0; i < nb; ++i) {
        const size_t from = static_cast<size_t>(order[static_cast<size_t>(i)]);
        PS(i + 1) = key[from];
        PHKL(i + 1) = rec[from];
    }
}

// Used after an overflow so that no partial list or stale count remains.
void clear_lines() {
    free_phkl();
    free_ps();
    npref = 0;
}

// Builds the line list; false (after the message) when it would hold more than est lines, or
// more than 32767.
bool build_lines(float smax, int32_t im, int32_t jm, int32_t km, int32_t est, const int32_t* gx,
                 const int32_t* gy, const int32_t* gz) {
    // A negative est gives a limit of 0, so the first new line already overflows.
    const int32_t limit = std::clamp(est, 0, csf::kMaxReflections);
    csf::ReflectionBox box{smax, im, jm, km, {gx[0], gx[1], gx[2]}, {gy[0], gy[1], gy[2]}, {gz[0], gz[1], gz[2]},
                           true};
    // A box that cannot be prepared is reported with the same overflow message.
    bool overflow = !csf::prepare_box(box);
    const double tol = static_cast<double>(1.0e-6f);
    std::vector<phkl_rec> lines;
    std::vector<double> line_s;
    // A reflection joins an existing line when its s is within tol; the window of 2 tol is only a
    // search range. Among several matches the lowest index wins: with lines at 0.5 (index 0) and
    // 0.5000008 (index 1), s = 0.5000004 joins index 0.
    std::multimap<double, int32_t> by_s;  // s -> position in lines

    if (!overflow) {
        csf::walk_box(box, [&](const int32_t hkl[3], double s) {
            int32_t first = -1;
            for (auto it = by_s.lower_bound(s - 2 * tol); it != by_s.end() && it->first <= s + 2 * tol; ++it)
                if (std::fabs(it->first - s) < tol && (first < 0 || it->second < first)) first = it->second;
            if (first >= 0) {
                ++lines[static_cast<size_t>(first)].mult;
                return true;
            }
            // The limit is checked only for new lines; reflections merged into existing lines are
            // always counted. Returning false ends the walk.
            if (static_cast<int32_t>(lines.size()) >= limit) {
                overflow = true;
                return false;
            }
            by_s.emplace(s, static_cast<int32_t>(lines.size()));
            lines.push_back({hkl[0], hkl[1], hkl[2], 1});
            line_s.push_back(s);
            return true;
        });
    }
    if (overflow) {
        FreeLine() << "PWDGLS: EXCEEDING THE LIMIT OF HKL LIST";
        clear_lines();
        return false;
    }
    const int32_t count = static_cast<int32_t>(lines.size());
    // alloc_phkl resets npref, so set_npref must follow the copies.
    alloc_phkl(count);
    alloc_ps(count);
    std::copy(lines.begin(), lines.end(), PHKL.data());
    std::copy(line_s.begin(), line_s.end(), PS.data());
    set_npref(count);
    // Doubling precedes sorting; it does not depend on order.
    double_pmult();
    sort_lines(count);
    return true;
}

// PINT(2..npref) := (|U|^2 [- |U'|^2]) / lambda^2 for the lines of PHKL.
void line_intensities() {
    // Entry 1 is not written here and keeps the value alloc_pint gives it.
    alloc_pint();
    const int64_t n = std::min<int64_t>({npref, PHKL.size(), PINT.size()});
    // The square is formed in single precision and then widened.
    const double lambda2 = wavel * wavel;
    for (int64_t j = 2; j <= n; ++j) {
        const phkl_rec& r = PHKL(j);
        const float hr[3] = {static_cast<float>(r.h), static_cast<float>(r.k), static_cast<float>(r.l)};
        double u = 0.0, phase = 0.0, ua = 0.0, phase_a = 0.0;
        crystal::strfac(crystal::kSfU, hr, centering_factor(r.h, r.k, r.l), &u, &phase, &ua, &phase_a, 1);
        // With isabsp nonzero the line weight is |U|^2 - |U'|^2, which can be negative.
        const double i = isabsp != 0 ? u * u - ua * ua : u * u;
        PINT(j) = static_cast<float>(i / lambda2);
    }
}

// Releases PINT and PS only; build_lines clears PHKL itself on overflow, and generate_powder has
// already released it after the intensities.
int32_t fail() {
    free_pint();
    free_ps();
    return 1;
}

}  // namespace

// ---- routines -------------------------------------------------------------------------------------

void setpwdgls(float smax, int32_t im, int32_t jm, int32_t km, int32_t est, const int32_t* gx, const int32_t* gy,
               const int32_t* gz) {
    // The result of build_lines is dropped; on failure the lists are cleared and npref is 0.
    build_lines(smax, im, jm, km, est, gx, gy, gz);
}

void est_pbeams(float smax, int32_t* im, int32_t* jm, int32_t* km, int32_t* est, int32_t* gx, int32_t* gy,
                int32_t* gz) {
    csf::est_sfbeams(smax, im, jm, km, est, gx, gy, gz);
}

void sortphkl(int32_t nb) {
    // nb is checked against both arrays but not against npref.
    if (nb > PHKL.size() || nb > PS.size()) {
        FreeLine() << "Error in sortphkl call: " << nb;
        return;
    }
    sort_lines(nb);
}

// Needs PHKL, wavel and isabsp set beforehand; afterwards only PS and PINT remain.
void sfact_powder() {
    line_intensities();
    norm_pint();
    free_phkl();
}

// The peak is centred at 0, so the background falls off from the start of the axis.
float bkgd(float xp, float bamp, float bgamma, float bmfact) { return bamp * pearson7_pk(xp, 0.0f, bgamma, bmfact); }

int32_t generate_powder(float* p, int32_t d0, int32_t d1, float kv, float t2max, float smax, float eta,
                        float gamma, int32_t isab, int32_t isbgdon, float bamp, float bgamma, float bmfact) {
    // A voltage without a wavelength is refused before anything is written.
    if (!constants::usable_voltage(kv)) {
        FreeLine() << "Error in generate_powder call: " << kv;
        return fail();
    }
    isabsp = isab;
    // Negative dimensions count as 0, so the fill length is never negative; p is zeroed even when
    // d0 is then refused.
    const int64_t rows = std::max(d0, 0), cols = std::max(d1, 0);
    std::fill(p, p + rows * cols, 0.0f);
    if (d0 != 2) {
        FreeLine() << "generate_powder: p must have 2 rows, not " + std::to_string(d0);
        return fail();
    }

    // The profile is computed at its own voltage, which every later structure factor then uses.
    crystal::set_scale(kv, crystal::ScaleSetter::table);
    // The wavelength follows from kv alone; smax then fixes the index box searched.
    wavel = constants::electron_wavelength_single(kv);
    const csf::IndexRanges r = csf::index_ranges(smax);
    if (!build_lines(smax, r.im, r.jm, r.km, r.est, r.gx, r.gy, r.gz)) return fail();
    line_intensities();
    norm_pint();
    free_phkl();

    const int32_t n = d1;
    // The grid divides by n - 1, so fewer than two points are refused; by this point the line list
    // has already been built.
    if (n < 2) {
        FreeLine() << "Fatal Error: input array is too small";
        return fail();
    }
    // Step t2max/(n-1), starting one step from 0: n = 3 and t2max = 0.3 give 0.15, 0.3 and 0.45.
    // Rows alternate in p because it is 2 x n column-major.
    for (int32_t k = 1; k <= n; ++k)
        p[2 * (k - 1)] = t2max * static_cast<float>(k) / static_cast<float>(n - 1);

    const int64_t nlines = std::min<int64_t>({npref, PS.size(), PINT.size()});
    for (int64_t j = 2; j <= nlines; ++j) {
        const double s = PS(j);
        // Any line after the first with s equal to 0 fails the whole profile.
        if (s == 0.0) {
            FreeLine() << "Error in generate_powder call: " << static_cast<int32_t>(j);
            return fail();
        }
        // Bragg's law: sin(theta) = lambda s.  A line beyond back-scattering has no angle.
        const double sine = static_cast<double>(wavel) * s;
        // The negated test also skips a NaN sine.
        if (!(sine <= 1.0)) continue;
        // Example: lambda = 0.0251 A and s = 0.5 give sine 0.01255 and 2-theta about 0.0251 rad.
        const float two_theta = static_cast<float>(2.0 * std::asin(sine));
        const double weight = PINT(j);
        for (int32_t k = 1; k <= n; ++k) {
            int32_t ierr = 0;
            const float shape = pvoigt_pk(p[2 * (k - 1)], two_theta, eta, gamma, &ierr);
            // A peak width pvoigt_pk refuses stops at the first point; the lines already added
            // stay in p.
            if (ierr != 0) return fail();
            float& y = p[2 * (k - 1) + 1];
            // Each addition is done in double and rounded back to float.
            y = static_cast<float>(static_cast<double>(y) + static_cast<double>(shape) * weight);
        }
    }
    // Only the value 1 turns the background on.
    if (isbgdon == 1)
        for (int32_t k = 1; k <= n; ++k) p[2 * (k - 1) + 1] += bamp * pearson7_pk(p[2 * (k - 1)], 0.0f, bgamma, bmfact);

    // PHKL was released before the profile loop, so only these two remain.
    free_pint();
    free_ps();
    return 0;
}

}  // namespace kyros::powder
