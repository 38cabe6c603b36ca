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

float profile_correlation(const float *a, int64_t na, const float *b, int64_t nb) {
    if (na != nb) return 0.0f;
    const float na2 = norm(a, na), nb2 = norm(b, nb);
    if (na2 * nb2 < 1e-10f) return 0.0f;
    double s = 0.0;
    for (int64_t i = 0; i < na; ++i) s += static_cast<double>(a[i]) * b[i];
    return static_cast<float>(s / (static_cast<double>(na2) * nb2));
}

// Minus the correlation of ea with pa turned by theta degrees (kept in `shifted`).
double shifted_profile_correlation(double theta, const float *ea, const float *pa, int64_t m) {
    const double per_bin = 360.0 / static_cast<double>(m);
    theta = std::fmod(theta, 360.0);
    if (theta < 0.0) theta += 360.0;
    const double steps = theta / per_bin;
    const auto k = static_cast<int64_t>(steps);
    const auto fr = static_cast<float>(steps - static_cast<double>(k));
    for (int64_t i = 0; i < m; ++i)
        shifted[i] = (1.0f - fr) * pa[(i + k) % m] + fr * pa[(i + k + 1) % m];
    double cross = 0.0;
    for (int64_t i = 0; i < m; ++i) cross += static_cast<double>(shifted[i]) * ea[i];
    const double scl = static_cast<double>(norm(shifted, m)) * norm(ea, m);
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
    auto f = [&](double theta) { return shifted_profile_correlation(theta, ea, original.data(), m); };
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

struct Args {
    float rmin, rmax, foption, sel, layer, gx, gy, grows, grad, smooth;
};

int index_peaks_engine(float *fit, int64_t n, float *map, float xc, float yc, float cc, float sigma,
                       const Args &a) {
    DPSESSION &s = dpsession;
    const auto smooth = static_cast<int32_t>(trunc_clamped(a.smooth + 0.5, 0, 3));
    const int64_t layer = trunc_clamped(a.layer, INT32_MIN, INT32_MAX);
    if (layer != 1) {
        print_line("Number exceeds pre-allocated index memory : ", layer - 1, ", limit ", 1);
        return -1;
    }
    if (xpeaks.count < 3) {
        print_line("Number of experimental peaks too small for indexing : ", xpeaks.count);
        s.bestdp = -1;
        s.angle = 0.0f;
        s.seldp = -1;
        return -1;
    }
    const int64_t f = trunc_clamped(static_cast<double>(a.foption) + 0.5, INT32_MIN, INT32_MAX);
    const int64_t units = f % 10, tens = f / 10;
    if (units < 0 || units > 5 || tens < 0 || tens > 5) {
        print_line(units < 0 || units > 5 ? "The first digit of foption must be in range: ("
                                              : "The second digit of foption must be in range: (",
                   0, ",", 5, ")");
        return -1;
    }
    const auto mode_db = static_cast<int32_t>(units), mode_x = static_cast<int32_t>(tens);
    const bool threshold_mode = a.sel > 0.0f && a.sel < 1.0f;
    const float theta_s = threshold_mode ? a.sel : 0.1f;
    const int64_t nsp = s.hdr.nsp;
    int64_t k = threshold_mode ? 0 : trunc_clamped(static_cast<double>(a.sel) + 0.5, 0, INT64_MAX / 2);

    float *er = fit + 2 * n * n, *pr = er + n, *ea = pr + n, *pa = ea + n;
    const DPLINE *peaks = xpeaks.peaks;
    const int64_t np = xpeaks.count;
    radial_profile(peaks, np, er, n, 1.0f, sigma, a.rmin, a.rmax, mode_x);

    std::vector<float> score;
    std::vector<int64_t> idx;
    try {
        score.resize(static_cast<size_t>(nsp));
        idx.resize(static_cast<size_t>(nsp));
    } catch (const std::exception &) {
        print_line("Failed to allocate sufficient memory for the operation");
        return -1;
    }
    for (int64_t j = 0; j < nsp; ++j) {
        const DPENTRY &p = s.dps[j];
        radial_profile(p.lines.data(), p.head.nlines, pr, n, cc, sigma, a.rmin, a.rmax, mode_db);
        score[j] = profile_correlation(er, n, pr, n);
        idx[j] = j;
    }
    sort_scores(score, idx);
    if (threshold_mode)
        while (k < nsp && score[nsp - 1 - k] > theta_s) ++k;
    if (k > nsp) {
        print_line("Error: unknown error occurred");
        return -1;
    }
    {
        const DPENTRY &top = s.dps[idx[nsp - 1]];
        radial_profile(top.lines.data(), top.head.nlines, pr, n, cc, sigma, a.rmin, a.rmax, mode_db);
    }
    float *xdraw = fit, *pdraw = fit + n * n;
    render_dp_image(peaks, np, xc, yc, xdraw, n, n, 0.0f, 1.0f, sigma, mode_x);
    angular_profile(peaks, np, ea, n, 1.0f, sigma, a.rmin, a.rmax, mode_x);

    const double b0 = s.hdr.bound[0], b2 = s.hdr.bound[2], b3 = s.hdr.bound[3];
    const double ex = std::trunc(static_cast<double>(a.gx) + 0.5) + b0;
    const double ey = std::trunc(static_cast<double>(a.grows) - std::trunc(static_cast<double>(a.gy) + 0.5) - 1.0) + b2;

    float best_d = 0.0f;
    int64_t best = 0;
    for (int64_t c = 0; c < k; ++c) {
        const int64_t pos = nsp - 1 - c, q = idx[pos];
        const DPENTRY &p = s.dps[q];
        float d = 0.0f;
        const double dx = p.head.ix - ex, dy = p.head.iy - ey;
        if (!(a.grad > 0.0f) || std::sqrt(dx * dx + dy * dy) <= a.grad) {
            angular_profile(p.lines.data(), p.head.nlines, pa, n, cc, sigma, a.rmin, a.rmax, mode_db);
            float phi = 0.0f;
            const float c1 = find_rotation_angle(ea, pa, n, &phi);
            render_dp_image(p.lines.data(), p.head.nlines, xc, yc, pdraw, n, n, phi, cc, sigma, mode_db);
            const float c2 = profile_correlation(xdraw, n * n, pdraw, n * n);
            const float c3 = score[pos];
            d = std::sqrt((c1 * c1 + c2 * c2 + c3 * c3) / 3.0f);
        }
        if (d > best_d) {
            best_d = d;
            best = q;
        }
        score[pos] = d;
    }

    const int64_t rows = dp_grid_rows(), cols = dp_grid_cols();
    auto cell = [&](const DPHEAD &h) { return (static_cast<int64_t>(b3) - h.iy) * cols + (h.ix - static_cast<int64_t>(b0)); };
    std::fill(map, map + rows * cols, 0.0f);
    for (int64_t j = 0; j < nsp; ++j) map[cell(s.dps[j].head)] = 0.0001f;
    for (int64_t c = 0; c < k; ++c) map[cell(s.dps[idx[nsp - 1 - c]].head)] = score[nsp - 1 - c];
    smooth_fit_map(map, rows, cols, smooth);
    const MapMaximum mx = find_fit_map_max(map, rows, cols, theta_s);

    int64_t answer = best;
    for (int64_t j = 0; j < nsp; ++j)
        if (cell(s.dps[j].head) == mx.r1 * cols + mx.c1) {
            answer = j;
            break;
        }
    print_line("\n-----------------Diffraction Pattern(DP) Indexing Results--------------------");
    print_line("***** DP stack loaded and indexed: ", layer);
    print_line("***** Best matching database DP: ", answer);

    const DPENTRY &ans = s.dps[answer];
    angular_profile(ans.lines.data(), ans.head.nlines, pa, n, cc, sigma, a.rmin, a.rmax, mode_db);
    float phi = 0.0f;
    find_rotation_angle(ea, pa, n, &phi);
    render_dp_image(ans.lines.data(), ans.head.nlines, xc, yc, pdraw, n, n, phi, cc, sigma, mode_db);
    float e = 0.0f;  // no peak matched: no distance
    const int32_t nidx = match_peaks_to_lines(xpeaks.peaks, np, ans.lines.data(), ans.head.nlines, phi, cc, sigma, &e);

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
    s.npeaks = static_cast<int16_t>(np);
    s.nindexed = static_cast<int16_t>(nidx);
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
    if (!ensure_image(fitimg, n, fit_rows) || !ensure_image(fitmap, dp_grid_cols(), dp_grid_rows())) {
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
