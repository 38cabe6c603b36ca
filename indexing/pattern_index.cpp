// Indexing of the experimental peak list against the pattern database: radial-profile ranking,
// rotation search on angular profiles, image correlation, the fit map and its best maximum.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <new>
#include <numeric>
#include <vector>

#include "dp_records.h"
#include "image_store.h"
#include "render.h"
#include "report.h"
#include "interrupt.h"
#include "xidex_routines.h"

namespace xidex {

namespace {

constexpr int64_t max_profile = 4096;
float shifted[max_profile];  // the shifted profile of the last rotation-search evaluation

// trunc(v) clamped to lo .. hi without overflow (NaN gives lo).
int64_t trunc_clamped(double v, int64_t lo, int64_t hi) {
    if (!(v > static_cast<double>(lo))) return lo;
    if (v >= static_cast<double>(hi)) return hi;
    return static_cast<int64_t>(v);
}

// Gaussian of full width w at half maximum, of unit area, at offset d; 0 beyond 6 widths.
float profile_gauss(float d, float w) {
    if (std::fabs(d) / w > 6.0f) return 0.0f;
    const float u = 1.6651092f * d / w;
    return 0.93943727f * std::exp(-(u * u));
}

// Distances of the records from the centre, rmin .. rmax, as a profile of m one-pixel bins.
void radial_profile(const DPLINE *rec, int64_t n, float *bins, int64_t m, float scale, float w,
                    float rmin, float rmax, int32_t mode) {
    std::fill(bins, bins + m, 0.0f);
    for (int64_t k = 0; rec != nullptr && k < n; ++k) {
        if (rec[k].ktype != 0) continue;
        const float r = scale * rec[k].gdist;
        if (!(rmin <= r && r <= rmax)) continue;
        const double c = std::trunc(static_cast<double>(r) + 0.5);
        const int64_t lo = trunc_clamped(c - 10.0 * w - 0.5, 0, m);
        const int64_t hi = trunc_clamped(c + 10.0 * w + 0.5, -1, m - 1);
        const float v = transform_intensity(rec[k].inten, mode);
        for (int64_t j = lo; j <= hi; ++j) {
            const float g = profile_gauss(static_cast<float>(j) - r, w);
            bins[j] = static_cast<float>(static_cast<double>(bins[j]) + g * v + 0.0001);
        }
    }
}

// Directions of the records about the centre as a profile of m bins over 360 degrees.
void angular_profile(const DPLINE *rec, int64_t n, float *bins, int64_t m, float scale, float w,
                     float rmin, float rmax, int32_t mode) {
    std::fill(bins, bins + m, 0.0f);
    const auto per_degree = static_cast<float>(static_cast<double>(m) / 360.0);
    for (int64_t k = 0; rec != nullptr && k < n; ++k) {
        const DPLINE &l = rec[k];
        if (l.ktype != 0) continue;
        const double r = static_cast<double>(scale) * l.gdist;
        if (!(rmin <= r && r <= rmax) || l.gdist == 0.0f) continue;  // no direction at the centre
        const double px = l.px, py = l.py;
        double alpha = std::asin(std::clamp(py / l.gdist, -1.0, 1.0)) * 180.0 / 3.141592654;
        if (px < 0.0) alpha = (std::fabs(py) > 1e-6 && py < 0.0) ? std::fabs(alpha) - 180.0
                                                                 : 180.0 - std::fabs(alpha);
        double a = alpha + 180.0;
        if (a < 0.0) a += 360.0;
        const auto t = static_cast<float>(a * per_degree);
        const double c = std::trunc(static_cast<double>(t) + 0.5);
        const int64_t lo = trunc_clamped(c - 10.0 * w - 0.5, 0, 2 * m);
        const int64_t hi = trunc_clamped(c + 10.0 * w + 0.5, -1, 2 * m - 1);  // one wrap at most
        const float v = transform_intensity(l.inten, mode);
        for (int64_t j = lo; j <= hi; ++j) {
            const float g = profile_gauss(static_cast<float>(j) - t, w);
            bins[j < m ? j : j - m] += g * v;
        }
    }
}

float norm(const float *a, int64_t n) {
    double s = 0.0;
    for (int64_t i = 0; i < n; ++i) s += static_cast<double>(a[i]) * a[i];
    return static_cast<float>(std::sqrt(s));
}

// The sums of a[i] * b[i] and of b[i] * b[i], each in index order, formed in one loop.
struct CrossSums {
    double ab = 0.0, bb = 0.0;
    float b_norm() const { return static_cast<float>(std::sqrt(bb)); }  // norm(b)
};

CrossSums cross_sums(const float *a, const float *b, int64_t n) {
    CrossSums s;
    for (int64_t i = 0; i < n; ++i) {
        s.ab += static_cast<double>(a[i]) * b[i];
        s.bb += static_cast<double>(b[i]) * b[i];
    }
    return s;
}

// The correlation of two profiles of n values, sum a * b / (|a| |b|), 0 when |a| |b| < 1e-10;
// a's norm is formed once by the caller, as a is compared with many.
float correlation_with(const float *a, float a_norm, const float *b, int64_t n) {
    const CrossSums s = cross_sums(a, b, n);
    const float b_norm = s.b_norm();
    if (a_norm * b_norm < 1e-10f) return 0.0f;
    return static_cast<float>(s.ab / (static_cast<double>(a_norm) * b_norm));
}

// Minus the correlation of ea (of norm ea_norm) with pa turned by theta degrees (kept in
// `shifted`).
double shifted_profile_correlation(double theta, const float *ea, float ea_norm, const float *pa,
                                   int64_t m) {
    const double per_bin = 360.0 / static_cast<double>(m);
    theta = std::fmod(theta, 360.0);
    if (theta < 0.0) theta += 360.0;
    const double steps = theta / per_bin;
    const auto k = static_cast<int64_t>(steps);
    const auto fr = static_cast<float>(steps - static_cast<double>(k));
    const int64_t k0 = k % m;  // bins i + k and i + k + 1 modulo m, without a division per bin
    for (int64_t i = 0; i < m; ++i) {
        const int64_t j0 = i + k0 < m ? i + k0 : i + k0 - m, j1 = j0 + 1 < m ? j0 + 1 : 0;
        shifted[i] = (1.0f - fr) * pa[j0] + fr * pa[j1];
    }
    const CrossSums s = cross_sums(ea, shifted, m);
    const double cross = s.ab, scl = static_cast<double>(s.b_norm()) * ea_norm;
    if (scl <= 1e-100) {
        print_line("Error: scl divident too small");
        return 0.0;
    }
    return -(cross / scl);
}

struct Minimum {
    double f, x;
};

// Brent's minimisation of f on [a, b] (golden-section steps with parabolic interpolation).
template <class F>
Minimum golden_section_refine(F f, double a, double b, double tol, double eps) {
    const double cgold = 0.381966;
    double x = a + cgold * (b - a), w = x, v = x;
    double fx = f(x), fw = fx, fv = fx;
    double d = 0.0, e = 0.0;
    for (;;) {
        const double xm = 0.5 * (a + b);
        const double tol1 = tol * std::fabs(x) + eps, tol2 = 2.0 * tol1;
        if (std::fabs(x - xm) <= tol2 - 0.5 * (b - a)) break;
        bool golden = true;
        if (std::fabs(e) > tol1) {
            double r = (x - w) * (fx - fv);
            double q = (x - v) * (fx - fw);
            double p = (x - v) * q - (x - w) * r;
            q = 2.0 * (q - r);
            if (q > 0.0) p = -p;
            q = std::fabs(q);
            r = e;
            e = d;
            if (!(std::fabs(p) >= std::fabs(0.5 * q * r) || p <= q * (a - x) || p >= q * (b - x))) {
                d = p / q;
                const double u = x + d;
                if (u - a < tol2 || b - u < tol2) d = xm - x >= 0.0 ? tol1 : -tol1;
                golden = false;
            }
        }
        if (golden) {
            e = x >= xm ? a - x : b - x;
            d = cgold * e;
        }
        const double u = std::fabs(d) >= tol1 ? x + d : x + (d >= 0.0 ? tol1 : -tol1);
        const double fu = f(u);
        if (fu <= fx) {
            if (u >= x) a = x; else b = x;
            v = w; fv = fw;
            w = x; fw = fx;
            x = u; fx = fu;
        } else {
            if (u < x) a = u; else b = u;
            if (fu <= fw || w == x) {
                v = w; fv = fw;
                w = u; fw = fu;
            } else if (fu <= fv || v == x || v == w) {
                v = u; fv = fu;
            }
        }
    }
    return Minimum{fx, x};
}

// Rotation (degrees) that best turns pa onto ea; pa is left holding the last shifted profile.
float find_rotation_angle(const float *ea, float *pa, int64_t m, float *phi) {
    if (m > max_profile) return -99999.0f;
    std::vector<float> original(pa, pa + m);
    const float ea_norm = norm(ea, m);
    auto f = [&](double theta) { return shifted_profile_correlation(theta, ea, ea_norm, original.data(), m); };
    double start = 0.0, lowest = 0.0;
    for (int32_t deg = 0; deg < 360; deg += 2) {
        const double v = f(deg);
        if (v < lowest) {
            lowest = v;
            start = deg;
        }
    }
    const Minimum best = golden_section_refine(f, start - 5.0, start + 5.0, 1e-7, 1e-5);
    *phi = static_cast<float>(best.x);
    std::copy(shifted, shifted + m, pa);
    return static_cast<float>(-best.f);
}

void smooth_fit_map(float *map, int64_t rows, int64_t cols, int32_t option) {
    static const float k1[9] = {0.1f, 0.1f, 0.1f, 0.1f, 0.2f, 0.1f, 0.1f, 0.1f, 0.1f};
    static const float k2[9] = {0.11111111f, 0.11111111f, 0.11111111f, 0.11111111f, 0.11111111f,
                                0.11111111f, 0.11111111f, 0.11111111f, 0.11111111f};
    static const float k3[25] = {1, 4, 7, 4, 1, 4, 16, 26, 16, 4, 7, 26, 41, 26, 7,
                                 4, 16, 26, 16, 4, 1, 4, 7, 4, 1};
    if (option < 1 || option > 3) return;
    const float *kernel = option == 1 ? k1 : option == 2 ? k2 : k3;
    const float div = option == 3 ? 273.0f : 1.0f;
    const int64_t size = option == 3 ? 5 : 3, h = size / 2;
    const std::vector<float> old(map, map + rows * cols);
    for (int64_t r = h; r + h < rows; ++r) {
        for (int64_t c = h; c + h < cols; ++c) {
            float &out = map[r * cols + c];
            if (!(old[r * cols + c] > 1e-5f)) {
                out = 0.0f;
                continue;
            }
            double sw = 0.0, swv = 0.0;
            for (int64_t i = -h; i <= h; ++i)
                for (int64_t j = -h; j <= h; ++j) {
                    const float v = old[(r + i) * cols + c + j];
                    if (!(v > 1e-5f)) continue;
                    const float wgt = kernel[(i + h) * size + (j + h)] / div;
                    sw += wgt;
                    swv += static_cast<double>(wgt) * v;
                }
            out = sw > 0.01 ? static_cast<float>(swv / sw) : 0.0f;
        }
    }
}

struct MapMaximum {
    float v1, v2;
    int64_t r1, c1, r2, c2;
};

MapMaximum find_fit_map_max(const float *map, int64_t rows, int64_t cols, float threshold) {
    const float lowest = *std::min_element(map, map + rows * cols);
    MapMaximum m{lowest, lowest, 0, 0, 0, 0};
    for (int64_t r = 1; r + 1 < rows; ++r) {
        for (int64_t c = 1; c + 1 < cols; ++c) {
            const float v = map[r * cols + c];
            if (!(v > threshold) || !(v > m.v2)) continue;
            bool peak = true;
            for (int64_t i = -1; i <= 1 && peak; ++i)
                for (int64_t j = -1; j <= 1; ++j)
                    if ((i || j) && !(v > map[(r + i) * cols + c + j])) peak = false;
            if (!peak) continue;
            if (v > m.v1) {
                m.v2 = m.v1; m.r2 = m.r1; m.c2 = m.c1;
                m.v1 = v; m.r1 = r; m.c1 = c;
            } else {
                m.v2 = v; m.r2 = r; m.c2 = c;
            }
        }
    }
    return m;
}

// Marks each peak by the first line of the pattern, turned by phi and scaled, that lies within
// tol of it; gives the count and the root-mean-square distance of the matches.
int32_t match_peaks_to_lines(DPLINE *peaks, int64_t np, const DPLINE *lines, int64_t nl, float phi,
                             float scale, float tol, float *e) {
    const float t = spot_rotation_radians(phi);
    const float c = std::cos(t), s = std::sin(t);
    int32_t count = 0;
    double sum = 0.0;
    for (int64_t i = 0; i < np; ++i) {
        DPLINE &p = peaks[i];
        for (int64_t j = 0; lines != nullptr && j < nl; ++j) {
            const DPLINE &l = lines[j];
            if (!(std::fabs(p.gdist - scale * l.gdist) < tol)) continue;
            const float lx = (l.px * c + l.py * s) * scale, ly = (l.py * c - l.px * s) * scale;
            const float dx = p.px - lx, dy = p.py - ly;
            const float delta = std::sqrt(dx * dx + dy * dy);
            if (!(delta < tol)) continue;
            p.ktype = 2;
            p.h = l.h;
            p.k = l.k;
            p.l = l.l;
            ++count;
            sum += static_cast<double>(delta) * delta;
            break;
        }
    }
    if (count > 0) *e = static_cast<float>(std::sqrt(sum / count));
    return count;
}

// Makes img a zeroed float image of ncol x nrow unless it already is one.
bool ensure_image(IMAGE &img, int64_t ncol, int64_t nrow) {
    const ImageElements e = image_elements(img);
    if (e && img.h.type == Q_FLOAT && img.h.ncol == ncol && img.h.nrow == nrow && e.count >= ncol * nrow)
        return true;
    image_release(&img);
    void *p = image_alloc(&img, ncol * nrow, 4);
    if (p == nullptr) return false;
    img.data = p;
    img.h = HEADER{static_cast<unsigned short>(ncol), static_cast<unsigned short>(nrow), 1, Q_FLOAT};
    img.ilayer = 0;
    img.rmode = 1;
    return true;
}

// The controls of one indexing as the caller gives them, with rmax from the image.
struct Args {
    float rmin, rmax, foption, sel, layer, gx, gy, grows, grad, smooth;
};

// The controls that the engine derives from the arguments.
struct Controls {
    int32_t smooth;      // fit-map smoothing option, 0 .. 3
    int64_t layer;       // indexed layer (1)
    int32_t mode_db;     // intensity transform of the database patterns
    int32_t mode_x;      // intensity transform of the experimental peaks
    bool threshold;      // candidates are the patterns whose radial score exceeds theta
    float theta;         // least radial score of a candidate (threshold mode) and of a map maximum
    int64_t candidates;  // count mode: the number of candidates
};

// One indexing: its inputs, and the drawings, profiles and scores it works with.  The drawings
// and profiles are what the fit image shows afterwards.
struct Run {
    const std::vector<DPENTRY> &dps;  // the database patterns
    const DPLINE *peaks;              // the experimental peaks
    int64_t np;
    int64_t n;                        // side of the square drawings, length of the profiles
    float xc, yc, cc, sigma;
    Args a;
    Controls c{};

    std::vector<float> x_image{}, p_image{};      // peaks, and a pattern turned onto them (n x n)
    float x_image_norm = 0.0f;
    std::vector<float> x_radial{}, p_radial{};    // radial profiles of the peaks and of a pattern
    std::vector<float> x_angular{}, p_angular{};  // angular profiles, the pattern's turned
    std::vector<float> score{};                   // per pattern: radial, then combined score
    std::vector<int64_t> idx{};                   // pattern of each score, ascending once ranked

    void radial(const DPENTRY &p) {
        radial_profile(p.lines.data(), p.head.nlines, p_radial.data(), n, cc, sigma, a.rmin, a.rmax,
                       c.mode_db);
    }
    void angular(const DPENTRY &p) {
        angular_profile(p.lines.data(), p.head.nlines, p_angular.data(), n, cc, sigma, a.rmin, a.rmax,
                        c.mode_db);
    }
    void draw(const DPENTRY &p, float phi) {
        render_dp_image(p.lines.data(), p.head.nlines, xc, yc, p_image.data(), static_cast<int32_t>(n),
                        static_cast<int32_t>(n), phi, cc, sigma, c.mode_db);
    }
    // The pattern of rank r from the top (0: the highest score).
    int64_t ranked(int64_t r) const { return idx[idx.size() - 1 - static_cast<size_t>(r)]; }
};

// Patterns profiled between two polls for Ctrl-C.
constexpr int64_t patterns_per_poll = 256;

// The controls of the arguments, or a refusal printed (false).
bool derive_controls(const Args &a, Controls &c) {
    c.smooth = static_cast<int32_t>(trunc_clamped(a.smooth + 0.5, 0, 3));
    c.layer = trunc_clamped(a.layer, INT32_MIN, INT32_MAX);
    if (c.layer != 1) {
        print_line("Number exceeds pre-allocated index memory : ", c.layer - 1, ", limit ", 1);
        return false;
    }
    if (xpeaks.count < 3) {
        print_line("Number of experimental peaks too small for indexing : ", xpeaks.count);
        dpsession.bestdp = -1;
        dpsession.angle = 0.0f;
        dpsession.seldp = -1;
        return false;
    }
    const int64_t f = trunc_clamped(static_cast<double>(a.foption) + 0.5, INT32_MIN, INT32_MAX);
    const int64_t units = f % 10, tens = f / 10;
    if (units < 0 || units > 5 || tens < 0 || tens > 5) {
        print_line(units < 0 || units > 5 ? "The first digit of foption must be in range: ("
                                          : "The second digit of foption must be in range: (",
                   0, ",", 5, ")");
        return false;
    }
    c.mode_db = static_cast<int32_t>(units);
    c.mode_x = static_cast<int32_t>(tens);
    c.threshold = a.sel > 0.0f && a.sel < 1.0f;
    c.theta = c.threshold ? a.sel : 0.1f;
    c.candidates =
        c.threshold ? 0 : trunc_clamped(static_cast<double>(a.sel) + 0.5, 0, INT64_MAX / 2);
    return true;
}

// Work storage of the run; false when it cannot be had.
bool make_work(Run &r) {
    const auto n = static_cast<size_t>(r.n), nsp = r.dps.size();
    try {
        r.x_image.assign(n * n, 0.0f);
        r.p_image.assign(n * n, 0.0f);
        for (auto *v : {&r.x_radial, &r.p_radial, &r.x_angular, &r.p_angular}) v->assign(n, 0.0f);
        r.score.assign(nsp, 0.0f);
        r.idx.assign(nsp, 0);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

// Every pattern scored by the correlation of its radial profile with the peaks', ranked
// ascending; false when Ctrl-C stopped it.
bool rank_by_radial_profile(Run &r) {
    radial_profile(r.peaks, r.np, r.x_radial.data(), r.n, 1.0f, r.sigma, r.a.rmin, r.a.rmax,
                   r.c.mode_x);
    const float x_norm = norm(r.x_radial.data(), r.n);
    for (size_t j = 0; j < r.dps.size(); ++j) {
        if (j % patterns_per_poll == 0 && xidex_interrupted()) return false;
        r.radial(r.dps[j]);
        r.score[j] = correlation_with(r.x_radial.data(), x_norm, r.p_radial.data(), r.n);
        r.idx[j] = static_cast<int64_t>(j);
    }
    sort_scores(r.score, r.idx);
    return true;
}

// The number of candidates: given, or the patterns above the threshold; -1 (printed) when that
// selects no pattern, or more patterns than there are.  Nothing is changed until then: the last
// indexing's results stay.
int64_t count_candidates(const Run &r) {
    const auto nsp = static_cast<int64_t>(r.dps.size());
    int64_t k = r.c.candidates;
    if (r.c.threshold)
        while (k < nsp && r.score[static_cast<size_t>(nsp - 1 - k)] > r.c.theta) ++k;
    if (k < 1) {
        if (r.c.threshold)
            print_line("No candidate pattern selected: no pattern's radial score is above the "
                       "threshold sel = ",
                       r.a.sel, " (the best is ", r.score.back(),
                       "); give a lower threshold or a count of candidates");
        else
            print_line("No candidate pattern selected: sel must be a threshold between 0 and 1 "
                       "or a count of at least 1, not ",
                       r.a.sel);
        return -1;
    }
    if (k > nsp) {
        print_line("Error: unknown error occurred");
        return -1;
    }
    return k;
}

// The peaks drawn and profiled by angle; the top-ranked pattern's radial profile for display.
void draw_peaks(Run &r) {
    r.radial(r.dps[static_cast<size_t>(r.ranked(0))]);
    render_dp_image(r.peaks, r.np, r.xc, r.yc, r.x_image.data(), static_cast<int32_t>(r.n),
                    static_cast<int32_t>(r.n), 0.0f, 1.0f, r.sigma, r.c.mode_x);
    r.x_image_norm = norm(r.x_image.data(), r.n * r.n);
    angular_profile(r.peaks, r.np, r.x_angular.data(), r.n, 1.0f, r.sigma, r.a.rmin, r.a.rmax,
                    r.c.mode_x);
}

// The combined score of a candidate: rotation fit, image correlation and radial score; 0 outside
// the expected grid radius.
float combined_score(Run &r, const DPENTRY &p, float radial_score, double ex, double ey) {
    const double dx = p.head.ix - ex, dy = p.head.iy - ey;
    if (r.a.grad > 0.0f && std::sqrt(dx * dx + dy * dy) > r.a.grad) return 0.0f;
    r.angular(p);
    float phi = 0.0f;
    const float c1 = find_rotation_angle(r.x_angular.data(), r.p_angular.data(), r.n, &phi);
    r.draw(p, phi);
    const float c2 = correlation_with(r.x_image.data(), r.x_image_norm, r.p_image.data(), r.n * r.n);
    return std::sqrt((c1 * c1 + c2 * c2 + radial_score * radial_score) / 3.0f);
}

// The k candidates from the top scored in detail (their scores replaced by the combined ones);
// the best one, or -1 when Ctrl-C stopped it.
int64_t score_candidates(Run &r, int64_t k, double b0, double b2) {
    const Args &a = r.a;
    const double ex = std::trunc(static_cast<double>(a.gx) + 0.5) + b0;
    const double gy = std::trunc(static_cast<double>(a.gy) + 0.5);
    const double ey = std::trunc(static_cast<double>(a.grows) - gy - 1.0) + b2;
    float best_d = 0.0f;
    int64_t best = 0;
    for (int64_t c = 0; c < k; ++c) {
        if (xidex_interrupted()) return -1;
        const auto pos = static_cast<size_t>(static_cast<int64_t>(r.idx.size()) - 1 - c);
        const int64_t q = r.idx[pos];
        const float d = combined_score(r, r.dps[static_cast<size_t>(q)], r.score[pos], ex, ey);
        if (d > best_d) {
            best_d = d;
            best = q;
        }
        r.score[pos] = d;
    }
    return best;
}

// The fit map: 0, 0.0001 at every pattern, the combined score at each candidate; smoothed.
void fill_fit_map(const Run &r, int64_t k, const Grid &g, float *map) {
    std::fill(map, map + g.rows * g.cols, 0.0f);
    for (const DPENTRY &p : r.dps) map[g.cell(p.head)] = 0.0001f;
    for (int64_t c = 0; c < k; ++c) {
        const auto pos = r.idx.size() - 1 - static_cast<size_t>(c);
        map[g.cell(r.dps[static_cast<size_t>(r.idx[pos])].head)] = r.score[pos];
    }
    smooth_fit_map(map, g.rows, g.cols, r.c.smooth);
}

// The pattern at the map maximum (first in pattern order), else the best candidate.
int64_t answer_at(const Run &r, const Grid &g, const MapMaximum &mx, int64_t best) {
    for (size_t j = 0; j < r.dps.size(); ++j)
        if (g.cell(r.dps[j].head) == mx.r1 * g.cols + mx.c1) return static_cast<int64_t>(j);
    return best;
}

// The answer turned onto the peaks, its peaks matched, the report printed and the result stored;
// the number of peaks it indexed.
int32_t report_answer(Run &r, int64_t answer, const MapMaximum &mx) {
    DPSESSION &s = dpsession;
    print_line("\n-----------------Diffraction Pattern(DP) Indexing Results--------------------");
    print_line("***** DP stack loaded and indexed: ", r.c.layer);
    print_line("***** Best matching database DP: ", answer);

    const DPENTRY &ans = r.dps[static_cast<size_t>(answer)];
    r.angular(ans);
    float phi = 0.0f;
    find_rotation_angle(r.x_angular.data(), r.p_angular.data(), r.n, &phi);
    r.draw(ans, phi);
    float e = 0.0f;  // no peak matched: no distance
    const int32_t nidx = match_peaks_to_lines(xpeaks.peaks, r.np, ans.lines.data(), ans.head.nlines,
                                              phi, r.cc, r.sigma, &e);

    xpeaks.indexed = true;
    xpeaks.score = mx.v1;
    s.bestdp = static_cast<int16_t>(answer);
    s.seldp = static_cast<int32_t>(answer);
    print_line("***** DP rotation angle: ", phi, " (degrees)");
    print_line("***** Number of diffraction peaks indexed: ", nidx);
    print_line("***** Experimental and database DP correlation maximum: ", e);
    print_line("***** Beam direction: ", ans.head.beamdir[0], " ", ans.head.beamdir[1], " ",
               ans.head.beamdir[2]);
    if (mx.v1 > 0.0f) {
        s.reliab = (1.0f - mx.v2 / mx.v1) * 100.0f;
        print_line("***** Reliability index (> 5.0): ", s.reliab);
    } else {
        s.reliab = 0.0f;
    }
    s.angle = phi;
    s.score = mx.v1;
    s.corrmax = e;
    s.npeaks = static_cast<int16_t>(r.np);
    s.nindexed = static_cast<int16_t>(nidx);
    return nidx;
}

// The fit image: the two drawings (rows 0 .. 2n-1), then the four profiles, one row each.
void store_fit_image(const Run &r, float *fit) {
    for (const auto *v :
         {&r.x_image, &r.p_image, &r.x_radial, &r.p_radial, &r.x_angular, &r.p_angular})
        fit = std::copy(v->begin(), v->end(), fit);
}

int index_peaks_engine(float *fit, int64_t n, float *map, float xc, float yc, float cc, float sigma,
                       const Args &a) {
    Run r{.dps = dpsession.dps, .peaks = xpeaks.peaks, .np = xpeaks.count, .n = n, .xc = xc,
          .yc = yc, .cc = cc, .sigma = sigma, .a = a};
    if (!derive_controls(a, r.c)) return -1;
    if (!make_work(r)) {
        print_line("Failed to allocate sufficient memory for the operation");
        return -1;
    }
    if (!rank_by_radial_profile(r)) return -1;
    const int64_t k = count_candidates(r);
    if (k < 0) return -1;
    draw_peaks(r);
    const DPDBHEADER &h = dpsession.hdr;
    const int64_t best = score_candidates(r, k, h.bound[0], h.bound[2]);
    if (best < 0) return -1;
    const Grid g = grid_of(h);
    fill_fit_map(r, k, g, map);
    const MapMaximum mx = find_fit_map_max(map, g.rows, g.cols, r.c.theta);
    const int64_t answer = answer_at(r, g, mx, best);
    const int32_t nidx = report_answer(r, answer, mx);
    store_fit_image(r, fit);
    // An answer that accounts for none of the peaks is no indexing, whatever its scores; it stays
    // selected, with the fit image and map, to be looked at.
    if (nidx == 0) {
        print_line("No peak indexed: the best pattern, ", answer, ", matches none of the ", r.np,
                   " peaks within sigma = ", r.sigma,
                   " pixels; check the calibration cc, the centre and the database");
        return -1;
    }
    return 0;
}

}  // namespace

}  // namespace xidex

using namespace xidex;

extern "C" int indexXPeaks(float rmin, float foption, float sel, float layer, float gx, float gy,
                           float grows, float grad, float smooth) {
    if (!dp_database_held() || dpsession.hdr.nsp <= 0) {
        print_line("DPDB must be loaded first");
        return -1;
    }
    if (!image_plane_held(ximg)) {
        print_line("No experimental image loaded");
        return -1;
    }
    if (xpeaks.empty) {
        print_line("Peak search must be completed first");
        return -1;
    }
    const float sigma = edc.sigma, cc = edc.cc;
    if (!(sigma > 0.0f) || !std::isfinite(sigma) || !std::isfinite(cc)) {
        print_line("Spot width sigma must be positive and the scale cc finite");
        return -1;
    }
    // The fit image holds two square drawings of ncol sides and four profiles; the fit map the grid.
    const int64_t n = ximg.h.ncol;
    const int64_t fit_rows = 2 * std::max<int64_t>(ximg.h.nrow, n) + 4;
    const Grid g = grid_of(dpsession.hdr);
    if (!ensure_image(fitimg, n, fit_rows) || !ensure_image(fitmap, g.cols, g.rows)) {
        print_line("Failed to allocate sufficient memory for the operation");
        return -1;
    }
    const float xc = xpeaks.xc, yc = xpeaks.yc;
    const float r = std::min({xc, static_cast<float>(ximg.h.ncol) - xc, yc, static_cast<float>(ximg.h.nrow) - yc});
    const float rmax = 2.0f * r / 3.0f;
    if (!(rmin < rmax)) {
        print_line("rmin measurement too large");
        return -1;
    }
    const Args a{rmin, rmax, foption, sel, layer, gx, gy, grows, grad, smooth};
    return index_peaks_engine(static_cast<float *>(fitimg.data), n, static_cast<float *>(fitmap.data), xc, yc,
                              edc.cc, sigma, a);
}

extern "C" int printIndexDetails(void) {
    if (xpeaks.empty || !xpeaks.indexed || xpeaks.count <= 3) {
        print_line("Indexing details are not available");
        return -1;
    }
    const auto x0 = static_cast<int64_t>(edc.img_center[0]), y0 = static_cast<int64_t>(edc.img_center[1]);
    int32_t number = 0;
    for (int32_t i = 0; i < xpeaks.count; ++i) {
        const DPLINE &p = xpeaks.peaks[i];
        if (p.ktype != 2) continue;
        print_formatted("%5d %5d %5d %5d %11.6f %11.6f %11.6f %10.5f\n", ++number, p.h, p.k, p.l,
                        static_cast<double>(p.gdist), static_cast<double>(x0 + p.px),
                        static_cast<double>(y0 + p.py), static_cast<double>(p.inten));
    }
    return 0;
}
