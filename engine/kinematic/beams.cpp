// Beam estimation and selection, excitation values, kinematic intensities and spot levels.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "crystal/constants.h"
#include "crystal/crystal_state.h"
#include "crystal/metric.h"
#include "crystal/util.h"
#include "crystal/vec3.h"
#include "kinematic/dif.h"
#include "kinematic/internal.h"

namespace kyros::dif {

using detail::plain_dot;
using detail::stable_order;
using detail::to_real;

// Computes 2 kz (g . zn) minus (2t + g)^T G g, where G is metric.gmxr. g . zn is a plain component
// sum without the metric; the subtraction is done in double and the result returned as float.
float excitation(const float g[3], const float t[3], const float zn[3], float kz) {
    const float gz = g[0] * zn[0] + g[1] * zn[1] + g[2] * zn[2];
    const float along = 2.0f * kz * gz;
    const float w[3] = {2.0f * t[0] + g[0], 2.0f * t[1] + g[1], 2.0f * t[2] + g[2]};
    return static_cast<float>(static_cast<double>(along) - vdot(metric.gmxr, w, g));
}

// Same as excitation for integer g, with the globals bigkz, zone and tilt in place of the
// arguments.
float central_excitation(const int32_t* g) {
    float gr[3];
    to_real(g, gr);
    const float along = static_cast<float>(2.0 * bigkz * static_cast<double>(plain_dot(g, zone)));
    const float w[3] = {2.0f * tilt[0] + gr[0], 2.0f * tilt[1] + gr[1], 2.0f * tilt[2] + gr[2]};
    return static_cast<float>(static_cast<double>(along) - vdot(metric.gmxr, w, gr));
}

// Gives (2 imx + 1)(2 jmx + 1)(2 kmx + 1), saturating at the int64 maximum instead of overflowing.
// Example: 2, 3, 0 give 5 x 7 x 1 = 35.
int64_t beam_box_size(int32_t imx, int32_t jmx, int32_t kmx) {
    if (imx < 0 || jmx < 0 || kmx < 0) return 0;  // empty in some direction, whatever the others
    int64_t box = 1;
    for (const int32_t m : {imx, jmx, kmx}) {
        const int64_t side = 2 * int64_t{m} + 1;
        if (box > std::numeric_limits<int64_t>::max() / side) return std::numeric_limits<int64_t>::max();
        box *= side;
    }
    return box;
}

// Maps x to -round(x), clamped below at 0 and -1 above intctl or on NaN. Example: x = -2.5 gives
// 3, x = 0.4 or 1.7 gives 0.
int32_t intensity_level(double x) {
    if (std::isnan(x)) return -1;
    double level = -std::round(x);  // halves away from zero
    if (level < 0.0) level = 0.0;
    if (level > static_cast<double>(intctl)) return -1;
    return static_cast<int32_t>(level);
}

// All three outputs are -1 until the end, so any refusal leaves them -1.
void beams_est(const int32_t* gx, const int32_t* gy, const int32_t* gz, int32_t* imx,
               int32_t* jmx, int32_t* kmx) {
    *imx = *jmx = *kmx = -1;
    const double lx = ilength(1, gx), ly = ilength(1, gy), lz = ilength(1, gz);
    const double c = icosang(1, gx, gy);
    // A cosine of magnitude 1 (parallel gx and gy) or NaN leaves no area to measure across.
    if (!(std::fabs(c) < 1.0)) {
        FreeLine() << "Fatal error in computing diffracted beams: code 2001";
        return;
    }
    const double s = std::sqrt(1.0 - c * c);
    if (!(s * lx > 1e-17)) {
        FreeLine() << "Fatal error in computing diffracted beams: code 2002";
        return;
    }
    if (!(s * ly > 1e-17)) {
        FreeLine() << "Fatal error in computing diffracted beams: code 2003";
        return;
    }
    const int64_t u[3] = {gx[0], gx[1], gx[2]}, v[3] = {gy[0], gy[1], gy[2]};
    int64_t n[3];
    // The cross product is formed in int64 so products of large indices cannot overflow int32.
    cross3(u, v, n);
    const float t[3] = {static_cast<float>(n[0]), static_cast<float>(n[1]), static_cast<float>(n[2])};
    const double area = vlength(0, t) * lz;
    if (!(std::fabs(area) > 1e-17)) {
        FreeLine() << "Fatal error in computing diffracted beams: code 2004";
        return;
    }
    // 1.1 gives a margin over gmax; the product is formed in float.
    const double d = static_cast<double>(1.1f * gmax);
    const double gzt = std::fabs(gz[0] * static_cast<double>(t[0]) +
                                 gz[1] * static_cast<double>(t[1]) +
                                 gz[2] * static_cast<double>(t[2]));
    // Each range is how many steps of its vector reach d across the other directions. Example: d =
    // 2.2, s = 1 and lx = 0.5 give 4.4 along gx, truncated to 4.
    const double range[3] = {d / s / lx, d / s / ly, d / (gzt / area * lz)};
    int32_t r[3];
    for (int i = 0; i < 3; ++i) {
        // The negated test also rejects NaN and infinity before the conversion to int32.
        if (!(std::fabs(range[i]) < 1.0e9)) {
            FreeLine() << "Error: beam search exceeds resource limit";
            return;
        }
        r[i] = static_cast<int32_t>(range[i]);
    }
    if (beam_box_size(r[0], r[1], r[2]) > max_beam_candidates) {
        FreeLine() << "Error: beam search exceeds resource limit";
        return;
    }
    *imx = r[0];
    *jmx = r[1];
    *kmx = r[2];
}

namespace {

// Acceptance of one reflection; the arrays are known to hold what the call needs.
int32_t accept_beam(const int32_t* g, const float* zn, const float* tlt, float kz, float z0,
                    const float* rs, int32_t nty, int32_t ichk) {
    // The origin and reflections longer than gmax are never accepted.
    const double len = ilength(1, g);
    if (len == 0.0 || len > static_cast<double>(gmax)) return 0;
    float gr[3];
    to_real(g, gr);
    float t[3][3];  // the three rows of tlt
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) t[r][c] = tlt[r + 3 * c];
    float extra[2][3];
    int nextra;
    // With ichk 1, t0 - t1 and t0 - t2 are mirrored through t0 to give two extra tilts; otherwise
    // one extra tilt t1 + t2 - t0 completes the parallelogram.
    if (ichk == 1) {
        for (int c = 0; c < 3; ++c) {
            extra[0][c] = 2.0f * t[0][c] - t[1][c];
            extra[1][c] = 2.0f * t[0][c] - t[2][c];
        }
        nextra = 2;
    } else {
        for (int c = 0; c < 3; ++c) extra[0][c] = t[1][c] + t[2][c] - t[0][c];
        nextra = 1;
    }
    // The initial bounds are replaced by the first excitation taken.
    float vmax = -100000.0f, vmin = 100000.0f;
    auto take = [&](const float* tv) {
        const float v = excitation(gr, tv, zn, kz);
        vmax = std::max(vmax, v);
        vmin = std::min(vmin, v);
    };
    for (int r = 0; r < 3; ++r) take(t[r]);
    for (int e = 0; e < nextra; ++e) take(extra[e]);

    const float nearest = std::min(std::fabs(vmax), std::fabs(vmin));
    double f;
    // A sign change across the tilts, or an excitation within sgmax, counts as strongly excited
    // (10000); otherwise the screened-scattering sum over the nty types, divided by the smallest
    // excitation magnitude, is used.
    if (vmax * vmin <= 0.0f || nearest <= sgmax) {
        f = 10000.0;
    } else {
        double sum = 0.0;
        for (int32_t j = 0; j < nty; ++j)
            sum += constants::kWentzelMottBethe / (static_cast<double>(rs[j]) + len * len / 4.0) / nearest;
        f = static_cast<double>(z0) * sum;
    }
    // Acceptance means f exceeds bmin strictly.
    return static_cast<double>(bmin) < f ? 1 : 0;
}

// Narrows [klo, khi] to the k for which i gx + j gy + k gz can lie within gmax (with a margin
// of one step on each side); the reflections outside are rejected by their length anyway.
void layer_span(int64_t i, int64_t j, const int32_t* gx, const int32_t* gy, const int32_t* gz,
                int64_t& klo, int64_t& khi) {
    const double limit = static_cast<double>(gmax);
    if (!std::isfinite(limit)) return;
    double g0[3], d[3];
    for (int c = 0; c < 3; ++c) {
        g0[c] = static_cast<double>(i) * gx[c] + static_cast<double>(j) * gy[c];
        d[c] = gz[c];
    }
    // Solves a k^2 + b k + c0 <= reach^2, the squared metric length of g0 + k gz. Example: a = 1,
    // b = 0, c0 = 0 and reach 2.5 give roots -2.5 and 2.5, widened to the span -4..4.
    const Mat3& G = metric.gmxr;
    double a = 0.0, b = 0.0, c0 = 0.0;
    for (int p = 1; p <= 3; ++p)
        for (int q = 1; q <= 3; ++q) {
            a += d[p - 1] * G(p, q) * d[q - 1];
            b += 2.0 * g0[p - 1] * G(p, q) * d[q - 1];
            c0 += g0[p - 1] * G(p, q) * g0[q - 1];
        }
    // The relative and absolute slack keep a reflection lying exactly at gmax from being lost to
    // rounding.
    const double reach = limit * (1.0 + 1e-6) + 1e-9;
    const double cc = c0 - reach * reach;
    // A degenerate or non-finite quadratic leaves the span unchanged, so the full k range is
    // walked.
    if (!(a > 0.0) || !std::isfinite(a) || !std::isfinite(b) || !std::isfinite(cc)) return;
    const double disc = b * b - 4.0 * a * cc;
    if (disc < 0.0) {
        khi = klo - 1;  // this row of the lattice stays outside gmax
        return;
    }
    const double root = std::sqrt(disc);
    const double k1 = (-b - root) / (2.0 * a) - 1.0, k2 = (-b + root) / (2.0 * a) + 1.0;
    // Bounds only shrink; a root beyond the other end gives an empty span with khi = klo - 1.
    if (k1 > static_cast<double>(klo))
        klo = k1 >= static_cast<double>(khi + 1) ? khi + 1 : static_cast<int64_t>(std::floor(k1));
    if (k2 < static_cast<double>(khi))
        khi = k2 <= static_cast<double>(klo - 1) ? klo - 1 : static_cast<int64_t>(std::ceil(k2));
}

}  // namespace

int32_t igcheck(const int32_t* g, const float* zn, const float* tlt, float kz, float z0,
                const float* rs, int32_t nty, int32_t ichk, int32_t ng, int32_t nrs) {
    // ng must hold three indices and nrs must cover the nty screening values.
    if (ng < 3 || nty < 0 || nrs < nty) {
        FreeLine() << "Error: reflection or screening values shorter than given:" << ng << nrs
                   << nty;
        return 0;
    }
    return accept_beam(g, zn, tlt, kz, z0, rs, nty, ichk);
}

void excit(const float* h, const float* tlt, const float* zn, float kz, float* sg) {
    *sg = excitation(h, tlt, zn, kz);
}

void gselct(const int32_t* gx, const int32_t* gy, const int32_t* gz, const float* tlt,
            float ratio3, int32_t ichk, int32_t izolz, int32_t imx, int32_t jmx, int32_t kmx,
            int32_t hkl_est) {
    // The status of select_beams is dropped.
    select_beams(gx, gy, gz, tlt, ratio3, ichk, izolz, imx, jmx, kmx, hkl_est);
}

int32_t select_beams(const int32_t* gx, const int32_t* gy, const int32_t* gz, const float* tlt,
                     float ratio3, int32_t ichk, int32_t izolz, int32_t imx, int32_t jmx,
                     int32_t kmx, int32_t hkl_est) {
    const int32_t nty = static_cast<int32_t>(crystal::state.types());
    if (!crystal::state.ZT.allocated()) {
        FreeLine() << "Error: no crystal loaded";
        return 1;
    }
    const int64_t box = beam_box_size(imx, jmx, kmx);
    if (box > max_beam_candidates) {
        FreeLine() << "Error: beam search exceeds resource limit";
        return 1;
    }
    std::vector<float> rs(static_cast<size_t>(nty));
    float ztsum = 0.0f;
    for (int32_t j = 1; j <= nty; ++j) {
        const float zt = crystal::state.ZT(j);
        // Each type's screening value is 1/q^2, with q = kFourBohrRadii pi /
        // ZT^kScreeningExponent; z0 scales the summed ZT by ratio3.
        const float q = constants::kFourBohrRadii * crystal::pi / std::pow(zt, constants::kScreeningExponent);
        rs[static_cast<size_t>(j - 1)] = 1.0f / (q * q);
        ztsum += zt;
    }
    const float z0 = ratio3 * ztsum;
    const float t1[3] = {tlt[0], tlt[3], tlt[6]};
    // kz is the remaining normal component of 1/lambda after the metric square of tilt row t1 (tlt
    // elements 0, 3, 6).
    const double k2 = 1.0 / (wavel * wavel) - vdot(metric.gmxr, t1, t1);
    const float kz = static_cast<float>(std::sqrt(k2));
    // An infinite wavelength (a voltage of 0) has no Ewald sphere to select beams on.
    if (!(wavel > 0.0) || !std::isfinite(wavel) || !std::isfinite(kz)) {
        FreeLine() << "Error: electron wavelength not set";
        return 1;
    }

    // The list starts with (0, 0, 0); beyond max_beams + 1 entries reflections are only counted.
    std::vector<int32_t> list = {0, 0, 0};
    list.reserve(3 * static_cast<size_t>(std::clamp<int32_t>(hkl_est, 1, max_beams + 1)));
    int64_t found = 1;
    // An empty index range in any direction leaves nothing to visit: the others are not walked.
    for (int64_t i = -int64_t{imx}; box > 0 && i <= imx; ++i)
        for (int64_t j = -int64_t{jmx}; j <= jmx; ++j) {
            int64_t klo = -int64_t{kmx}, khi = kmx;
            layer_span(i, j, gx, gy, gz, klo, khi);
            for (int64_t k = klo; k <= khi; ++k) {
                int32_t g[3];
                bool fits = true;
                for (int c = 0; c < 3; ++c) {
                    const int64_t v = i * gx[c] + j * gy[c] + k * gz[c];
                    // Components outside int32 are skipped rather than wrapped.
                    fits = fits && v >= INT32_MIN && v <= INT32_MAX;
                    g[c] = static_cast<int32_t>(v);
                }
                if (!fits) continue;
                // With izolz 1 only zero-order reflections, with g . zone within 1e-6, are kept.
                if (izolz == 1 && !(std::fabs(plain_dot(g, zone)) <= 1e-6f)) continue;
                if (accept_beam(g, zone, tlt, kz, z0, rs.data(), nty, ichk) != 1) continue;
                ++found;
                // Reflections are counted beyond the stored ones, so the error below can report
                // the true total.
                if (found <= int64_t{max_beams} + 1) list.insert(list.end(), g, g + 3);
            }
        }
    // Only the origin found, or more than max_beams, is refused.
    if (found > max_beams || found < 2) {
        FreeLine() << "Fatal error in kinematic diffraction module: code 2";
        FreeLine() << "# of beams found: " << static_cast<int32_t>(found);
        return 1;
    }
    const int32_t n = static_cast<int32_t>(found);
    alloc_hkl(n);
    // The cell is copied so run_fits_crystal can detect a crystal changed after this list; the
    // counter is shared by every list made in the process.
    std::copy_n(crystal::state.cell, 6, work.cell);
    static uint64_t lists_made = 0;
    work.beam_list_id = ++lists_made;
    for (int32_t c = 1; c <= n; ++c)
        for (int r = 1; r <= 3; ++r) work.HKL(r, c) = list[3 * static_cast<size_t>(c - 1) + (r - 1)];

    // Zero-order layer first, in scan order, then sort that block by length.
    int32_t zlast = 1;
    // Zero-order columns are swapped forward; the rest lose their order. Example: [0, A zero, B
    // not, C zero] becomes [0, A, C, B].
    for (int32_t c = 2; c <= n; ++c) {
        if (!(std::fabs(plain_dot(work.HKL.column(c), zone)) < 1e-6f)) continue;
        ++zlast;
        for (int r = 1; r <= 3; ++r) std::swap(work.HKL(r, c), work.HKL(r, zlast));
    }
    std::vector<float> len(static_cast<size_t>(zlast));
    for (int32_t c = 1; c <= zlast; ++c)
        len[static_cast<size_t>(c - 1)] = static_cast<float>(ilength(1, work.HKL.column(c)));
    // The stable sort keeps the origin first, because every other stored reflection has nonzero
    // length.
    const std::vector<int32_t> order = stable_order(len);
    std::vector<int32_t> block(work.HKL.column(1), work.HKL.column(1) + 3 * static_cast<size_t>(zlast));
    for (int32_t c = 1; c <= zlast; ++c)
        for (int r = 1; r <= 3; ++r)
            work.HKL(r, c) = block[3 * static_cast<size_t>(order[static_cast<size_t>(c - 1)]) + (r - 1)];
    return 0;
}

void sortin(int32_t* gindex, float* dstar, int32_t nb, int32_t ncols, int32_t ndstar) {
    // nb must fit both the column count and dstar; fewer than two entries need no sorting.
    if (nb > ncols || nb > ndstar) {
        FreeLine() << "Error: sort count exceeds the arrays:" << nb << ncols << ndstar;
        return;
    }
    if (nb < 2) return;
    const size_t n = static_cast<size_t>(nb);
    const std::vector<float> key(dstar, dstar + n);
    const std::vector<int32_t> cols(gindex, gindex + 3 * n);
    const std::vector<int32_t> order = stable_order(key);
    for (size_t c = 0; c < n; ++c) {
        const size_t from = static_cast<size_t>(order[c]);
        dstar[c] = key[from];
        for (size_t r = 0; r < 3; ++r) gindex[3 * c + r] = cols[3 * from + r];
    }
}

namespace {

// True when a crystal is loaded and, while `held`, its cell is `cell`; otherwise prints why.
bool crystal_has_cell(const char* who, bool held, const float* cell) {
    if (!crystal::state.loaded() || crystal::state.atoms() < 1) {
        FreeLine() << who << ": no crystal loaded";
        return false;
    }
    // The six cell values are compared exactly.
    if (held && !std::equal(cell, cell + 6, crystal::state.cell)) {
        FreeLine() << who << ": the loaded crystal's cell differs from that of the kinematic run; run diffract again";
        return false;
    }
    return true;
}

}  // namespace

// Only a beam list that is held must match the cell; otherwise a loaded crystal suffices.
bool run_fits_crystal(const char* who) { return crystal_has_cell(who, work.HKL.allocated(), work.cell); }

bool orientation_fits_crystal(const char* who) {
    return crystal_has_cell(who, work.oriented, work.orientation_cell);
}

void getdlist_dp() {
    if (!work.amp2_covers_beams()) {
        FreeLine() << "Error: beam intensities missing for the beam list";
        return;
    }
    const int32_t n = work.nhkl();
    // Beams the walk does not grade keep level -1, and the origin gets level 0.
    std::vector<int32_t> level(static_cast<size_t>(std::max(n, 0)), -1);
    if (n >= 1) level[0] = 0;
    const float w0 = static_cast<float>(disks * wavel);
    detail::for_each_graded_beam([&](const detail::GradedBeam& b) {
        const float sg = central_excitation(b.g);
        const float w = static_cast<float>(w0 * b.len);
        // sp is 0 when |sg| < w, and sg - w otherwise, so large negative excitations also damp.
        const float sp = (sg + w) * (sg - w) < 0.0f ? 0.0f : sg - w;
        const float damp = sp * sp / b.amp + 1.0f;
        // The amplitude is scaled by glen over the beam length and reduced by damp, which is 1
        // when sp is 0.
        const float amp = static_cast<float>(10000.0 * (b.amp / (b.len / static_cast<double>(glen))) / damp);
        work.AMP2(b.u) = amp;
        // Levels outside 0..intctl leave the beam at -1.
        const int32_t lv = intensity_level(static_cast<double>(std::log10(amp)) - intz0);
        if (lv >= 0) level[static_cast<size_t>(b.u - 1)] = lv;
    });
    // The levels are stored only through store_levels; a refusal is only reported.
    if (!detail::store_levels(level)) FreeLine() << "Error: code DPDB001";
}

}  // namespace kyros::dif
