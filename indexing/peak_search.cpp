// Peak search: the diffraction spots of the experimental image found by template correlation,
// refined by background correction and centroiding, into the experimental peak list.
//
// Cost: the correlation sweeps over the image dominate.  Every window sum is formed in double
// precision in the order of a window-by-window loop (template rows, then columns), so the maps
// are the same to the bit however the loops are arranged: the sweeps run along image rows,
// sixteen window positions at a time, in clones for the vector units of the machine.  The image
// is converted once per search, the storage is made once for both passes, and the background map
// of the erased copy is formed only where the centroiding reads it.
#include "interrupt.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <numeric>
#include <vector>

#include "dp_records.h"
#include "image_store.h"
#include "report.h"
#include "xidex_routines.h"

namespace xidex {

namespace {

constexpr int64_t max_maxima = 10000;
constexpr int pass_interrupted = -2;  // a pass stopped by Ctrl-C: no message, the error is pending

// A float image of rows x cols values in row-major order.
struct Plane {
    int64_t rows = 0, cols = 0;
    std::vector<float> v;
    float &at(int64_t r, int64_t c) { return v[static_cast<size_t>(r * cols + c)]; }
    float at(int64_t r, int64_t c) const { return v[static_cast<size_t>(r * cols + c)]; }
    const float *row(int64_t r) const { return v.data() + r * cols; }
    float *row(int64_t r) { return v.data() + r * cols; }  // no element read: fine with no columns
};

// Sizes a plane (storage kept when it is large enough); false (after the message) when the
// storage cannot be obtained.
bool make_plane(Plane &p, int64_t rows, int64_t cols) {
    try {
        p.rows = rows > 0 ? rows : 0;
        p.cols = cols > 0 ? cols : 0;
        p.v.assign(static_cast<size_t>(p.rows * p.cols), 0.0f);
        return true;
    } catch (const std::exception &) {
        print_line("Insufficient memory for this operation");
        return false;
    }
}

// The first ncol * nrow values of an image as 32-bit reals; false when it does not hold them.
bool plane_of(const IMAGE &img, Plane &p) {
    const int64_t n = int64_t{img.h.ncol} * img.h.nrow;
    const ImageElements e = image_elements(img);
    if (!e || e.count < n) return false;
    if (!make_plane(p, img.h.nrow, img.h.ncol)) return false;
    if (img.h.type == Q_FLOAT)
        std::memcpy(p.v.data(), e.base, static_cast<size_t>(n) * sizeof(float));
    else
        for (int64_t i = 0; i < n; ++i) p.v[static_cast<size_t>(i)] = e.value(i);
    return true;
}

// The W x W work matrix of the centroiding; empty after the messages when it cannot be had.
bool matrix(std::vector<float> &m, int64_t rows, int64_t cols) {
    try {
        m.assign(static_cast<size_t>((rows + 1) * (cols + 1)), 0.0f);
        return true;
    } catch (const std::exception &) {
        print_line("Numerical Recipes run-time error... ");
        print_line("allocation failure 2 in matrix()");
        print_line("...now exiting to system... ");
        return false;
    }
}

// The search template with the sums of its values that the correlations use.
struct Kernel {
    Plane t;
    double mean = 0.0;  // mean value
    double norm = 0.0;  // sqrt of the sum of squared deviations from the mean
    double abs_sum = 0.0;

    explicit Kernel(Plane p) : t(std::move(p)) {
        double sum = 0.0;
        for (float x : t.v) sum += x;
        mean = sum / static_cast<double>(t.rows * t.cols);
        double var = 0.0;
        for (float x : t.v) var += (x - mean) * (x - mean);
        norm = std::sqrt(var);
        for (float x : t.v) abs_sum += std::fabs(x);
    }
};

// Sums over the windows of one row of positions, for the columns c0 .. c0 + n - 1.
struct WindowSums {
    std::vector<double> v, vv, vt;  // sums of v, v*v and v*t
};

// Storage of one search, sized by its first pass and reused by the second.
struct SearchWork {
    Plane img, mask;            // the experimental image and the mask as float planes
    Plane amap, bmap;           // Pearson correlation; template-weighted sums
    Plane erased;               // working copy of the image with the found spots erased
    Plane gmap;                 // background map of the erased copy, where the centroiding reads it
    std::vector<uint8_t> read;  // positions the centroiding reads
    WindowSums sums;
};

// The window sums at positions (r, c0) .. (r, c0 + n - 1): over the template's window with
// top-left pixel (r, c), the sums of v, v*v and v*t in template order (rows, then columns), into
// elements 0 .. n - 1 of s.  The products of two single-precision values are exact in double
// precision, so a fused multiply-add rounds as the separate product and sum do, and every clone
// gives the same sums to the bit.  Columns are taken eight at a time, two such groups at once,
// their sums held in registers.
using float8 = float __attribute__((vector_size(32)));
using double8 = double __attribute__((vector_size(64)));
constexpr int64_t sweep_block = 16;  // window positions summed at once: two vectors of eight

__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
void window_sums(const Plane &img, int64_t r, int64_t c0, int64_t n, const Plane &t, WindowSums &s) {
    int64_t q = 0;
    for (; q + sweep_block <= n; q += sweep_block) {
        double8 a0 = {}, a1 = {}, b0 = {}, b1 = {}, d0 = {}, d1 = {};
        for (int64_t i = 0; i < t.rows; ++i) {
            const float *src = img.row(r + i) + c0 + q;
            for (int64_t j = 0; j < t.cols; ++j) {
                const double tv = t.at(i, j);
                float8 f0, f1;
                std::memcpy(&f0, src + j, sizeof f0);
                std::memcpy(&f1, src + j + 8, sizeof f1);
                const double8 v0 = __builtin_convertvector(f0, double8), v1 = __builtin_convertvector(f1, double8);
                a0 += v0;
                a1 += v1;
                b0 += v0 * v0;
                b1 += v1 * v1;
                d0 += v0 * tv;
                d1 += v1 * tv;
            }
        }
        std::memcpy(&s.v[q], &a0, sizeof a0);
        std::memcpy(&s.v[q + 8], &a1, sizeof a1);
        std::memcpy(&s.vv[q], &b0, sizeof b0);
        std::memcpy(&s.vv[q + 8], &b1, sizeof b1);
        std::memcpy(&s.vt[q], &d0, sizeof d0);
        std::memcpy(&s.vt[q + 8], &d1, sizeof d1);
    }
    for (; q < n; ++q) {
        double a = 0.0, b = 0.0, d = 0.0;
        for (int64_t i = 0; i < t.rows; ++i) {
            const float *src = img.row(r + i) + c0 + q;
            for (int64_t j = 0; j < t.cols; ++j) {
                const double v = src[j];
                a += v;
                b += v * v;
                d += v * static_cast<double>(t.at(i, j));
            }
        }
        s.v[q] = a;
        s.vv[q] = b;
        s.vt[q] = d;
    }
}

// Template-weighted window sums over the template's absolute sum, from the sums of n positions.
// Division and square root are correctly rounded in every clone; products are not fused with
// sums here, as their rounding would then change.
__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"), optimize("fp-contract=off")))
void weighted_means(const WindowSums &s, int64_t n, const Kernel &k, float *out) {
    for (int64_t q = 0; q < n; ++q) out[q] = k.abs_sum > 0.0 ? static_cast<float>(s.vt[q] / k.abs_sum) : 0.0f;
}

// Pearson correlation of window and template from the sums of n positions; 0 where the window
// is blank or constant.
__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"), optimize("fp-contract=off")))
void pearson(const WindowSums &s, int64_t n, const Kernel &k, float *out) {
    const double count = static_cast<double>(k.t.rows * k.t.cols);
    for (int64_t q = 0; q < n; ++q) {
        const double var = s.vv[q] - s.v[q] * s.v[q] / count;
        const double den = (var > 0.0 ? std::sqrt(var) : 0.0) * k.norm;
        out[q] = (s.vv[q] <= 1e-7 || !(den > 0.0)) ? 0.0f : static_cast<float>((s.vt[q] - k.mean * s.v[q]) / den);
    }
}

// The correlation maps of every window position (template's top-left corner on pixel (r, c)):
// amap the Pearson correlation, bmap the template-weighted means.  False when interrupted.
bool correlate_maps(const Kernel &k, SearchWork &w) {
    const int64_t oc = w.amap.cols;
    for (int64_t r = 0; r < w.amap.rows; ++r) {
        if (xidex_interrupted()) return false;
        window_sums(w.img, r, 0, oc, k.t, w.sums);
        pearson(w.sums, oc, k, w.amap.row(r));
        weighted_means(w.sums, oc, k, w.bmap.row(r));
    }
    return true;
}

struct Maximum {
    int64_t r, c;
    float a;
};

// Strict local maxima of the correlation map above tau, where the mask (offset by the template
// size) is set, at most 2; in scan order, at most max_maxima.
void find_local_maxima(const Plane &a, const Plane &mask, int64_t th, int64_t tw, float tau,
                       std::vector<Maximum> &out) {
    for (int64_t r = 1; r + 1 < a.rows; ++r) {
        for (int64_t c = 1; c + 1 < a.cols; ++c) {
            const float v = a.at(r, c);
            if (!(v > tau) || !(mask.at(r + th, c + tw) > 0.01f) || !(v <= 2.0f)) continue;
            bool peak = true;
            for (int64_t i = -1; i <= 1 && peak; ++i)
                for (int64_t j = -1; j <= 1; ++j)
                    if ((i != 0 || j != 0) && !(v > a.at(r + i, c + j))) {
                        peak = false;
                        break;
                    }
            if (!peak) continue;
            if (static_cast<int64_t>(out.size()) >= max_maxima) return;
            out.push_back(Maximum{r, c, v});
        }
    }
}

// The working copy of the image with every found spot's template block replaced, in list order,
// by the mean of the image under the template's near-zero pixels.  False when interrupted.
bool erase_spots(const Plane &img, const Plane &t, const std::vector<Maximum> &maxima, Plane &erased) {
    erased.v = img.v;  // same size: the storage is reused
    erased.rows = img.rows;
    erased.cols = img.cols;
    for (const Maximum &m : maxima) {
        if (xidex_interrupted()) return false;
        if (m.r + t.rows > img.rows || m.c + t.cols > img.cols) continue;
        double sum = 0.0;
        int64_t count = 0;
        for (int64_t i = 0; i < t.rows; ++i)
            for (int64_t j = 0; j < t.cols; ++j)
                if (t.at(i, j) < 0.001f) {
                    sum += img.at(m.r + i, m.c + j);
                    ++count;
                }
        const float b = count > 0 ? static_cast<float>(sum / static_cast<double>(count)) : 0.0f;
        for (int64_t i = 0; i < t.rows; ++i)
            std::fill_n(erased.v.begin() + (m.r + i) * erased.cols + m.c, t.cols, b);
    }
    return true;
}

// Marks the W x W centroid block of every maximum whose block fits in the maps; false when none.
bool mark_blocks(const std::vector<Maximum> &maxima, int64_t win, SearchWork &w) {
    std::fill(w.read.begin(), w.read.end(), uint8_t{0});
    bool any = false;
    for (const Maximum &m : maxima) {
        const int64_t r0 = m.r - win / 2, c0 = m.c - win / 2;
        if (win < 1 || r0 < 0 || c0 < 0 || r0 + win > w.gmap.rows || c0 + win > w.gmap.cols) continue;
        for (int64_t i = 0; i < win; ++i)
            std::fill_n(w.read.begin() + (r0 + i) * w.gmap.cols + c0, win, uint8_t{1});
        any = true;
    }
    return any;
}

// The background map: template-weighted means of the erased copy, at the positions the
// centroiding reads, formed a block of the sweep at a time.  False when interrupted.
bool form_background(const std::vector<Maximum> &maxima, const Kernel &k, int64_t win, SearchWork &w) {
    if (!mark_blocks(maxima, win, w)) return true;
    const int64_t cols = w.gmap.cols;
    for (int64_t r = 0; r < w.gmap.rows; ++r) {
        if (xidex_interrupted()) return false;
        const uint8_t *mark = w.read.data() + r * cols;
        for (int64_t c = 0; c < cols;) {
            if (!mark[c]) {
                ++c;
                continue;
            }
            // a full block of the sweep from here: positions not read cost less than a short run
            const int64_t n = std::min(sweep_block, cols - c);
            window_sums(w.erased, r, c, n, k.t, w.sums);
            weighted_means(w.sums, n, k, w.gmap.row(r) + c);
            c += n;
        }
    }
    return true;
}

// The found peaks in list order: value, image position (template centre) and distance from the
// centre.
struct Peaks {
    std::vector<float> value, row, col, dist;
};

}  // namespace

// Centroid of the values above the mean of the block's border, and the block's maximum (0 when
// all values are smaller).
static void WPeakPosition(const float *block, int64_t cols, int64_t rows, float *x, float *y, float *max) {
    if (rows < 1 || cols < 1) {
        print_line("WPeakPosition: invalid nrow, ncol ", rows, " ", cols);
        return;
    }
    auto at = [&](int64_t r, int64_t c) { return block[r * cols + c]; };
    double border = 0.0;
    for (int64_t c = 0; c < cols; ++c) border += at(0, c) + at(rows - 1, c);
    for (int64_t r = 0; r < rows; ++r) border += at(r, 0) + at(r, cols - 1);
    const float bg = static_cast<float>(border / static_cast<double>(2 * cols + 2 * rows));
    double s = 0.0, sy = 0.0, sx = 0.0;
    float m = 0.0f;
    for (int64_t r = 0; r < rows; ++r) {
        for (int64_t c = 0; c < cols; ++c) {
            const float v = at(r, c);
            m = std::max(m, v);
            const float d = v - bg;
            if (d > 0.0f) {
                s += d;
                sy += static_cast<double>(r) * d;
                sx += static_cast<double>(c) * d;
            }
        }
    }
    if (std::fabs(s) <= 1e-7) {
        *y = static_cast<float>(rows) * 0.5f;
        *x = static_cast<float>(cols) * 0.5f;
    } else {
        *y = static_cast<float>(sy / s);
        *x = static_cast<float>(sx / s);
    }
    *max = m;
}

// Stable ascending sort of values carrying idx.
void sort_scores(std::vector<float> &values, std::vector<int64_t> &idx) {
    std::vector<size_t> order(values.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return values[a] < values[b]; });
    std::vector<float> v(values.size());
    std::vector<int64_t> k(idx.size());
    for (size_t i = 0; i < order.size(); ++i) {
        v[i] = values[order[i]];
        k[i] = idx[order[i]];
    }
    values.swap(v);
    idx.swap(k);
}

namespace {

// Centroids each maximum in its W x W block of the difference map (value 0 and the unrefined
// position when the block does not fit in the map).  -1 when the block matrix cannot be had.
int locate_peaks(const std::vector<Maximum> &maxima, const Kernel &k, SearchWork &w, int64_t win, float cx,
                 float cy, Peaks &p) {
    std::vector<float> block;
    if (!maxima.empty() && !matrix(block, win, win)) {
        print_line("Insufficient memory for image anaysis");
        return -1;
    }
    const int64_t half = win / 2, orows = w.bmap.rows, ocols = w.bmap.cols;
    const size_t np = maxima.size();
    p.value.assign(np, 0.0f);
    p.row.assign(np, 0.0f);
    p.col.assign(np, 0.0f);
    p.dist.assign(np, 0.0f);
    for (size_t n = 0; n < np; ++n) {
        if (xidex_interrupted()) return pass_interrupted;
        const Maximum &m = maxima[n];
        const int64_t r0 = m.r - half, c0 = m.c - half;
        float rr = static_cast<float>(m.r), rc = static_cast<float>(m.c);  // unrefined when off the map
        if (win >= 1 && r0 >= 0 && c0 >= 0 && r0 + win <= orows && c0 + win <= ocols) {
            for (int64_t i = 0; i < win; ++i)
                for (int64_t j = 0; j < win; ++j)
                    block[static_cast<size_t>(i * win + j)] = w.bmap.at(r0 + i, c0 + j) - w.gmap.at(r0 + i, c0 + j);
            float x = 0.0f, y = 0.0f, mx = 0.0f;
            WPeakPosition(block.data(), win, win, &x, &y, &mx);
            p.value[n] = mx;
            rr = static_cast<float>(r0) + y;
            rc = static_cast<float>(c0) + x;
        }
        p.row[n] = static_cast<float>(k.t.rows / 2) + rr;
        p.col[n] = static_cast<float>(k.t.cols / 2) + rc;
        const float dy = p.row[n] - cy, dx = p.col[n] - cx;
        p.dist[n] = std::sqrt(dy * dy + dx * dx);
    }
    return 0;
}

// The largest peak value farther than `half` from the centre (0 when none is positive).
float reference_value(const Peaks &p, int64_t half) {
    float v = 0.0f;
    for (size_t n = 0; n < p.value.size(); ++n)
        if (p.dist[n] > static_cast<float>(half) && p.value[n] > v) v = p.value[n];
    return v;
}

// Peak numbers by distance from the centre, equal distances in list order.
std::vector<int64_t> distance_order(const Peaks &p) {
    std::vector<float> key(p.dist);
    std::vector<int64_t> idx(key.size());
    std::iota(idx.begin(), idx.end(), int64_t{0});
    sort_scores(key, idx);
    return idx;
}

// Writes the first `kept` peaks in distance order into the peak list, intensities in percent of
// v_ref.
void store_peaks(const Peaks &p, const std::vector<int64_t> &order, int64_t kept, float v_ref, float cx, float cy) {
    for (int64_t i = 0; i < kept; ++i) {
        const int64_t n = order[static_cast<size_t>(i)];
        DPLINE &d = xpeaks.peaks[i];
        d.h = d.k = d.l = 0;
        d.ktype = 0;
        d.gdist = p.dist[n];
        d.px = p.col[n] - cx;
        d.py = p.row[n] - cy;
        d.inten = 100.0f * p.value[n] / v_ref;
    }
    xpeaks.xc = cx;
    xpeaks.yc = cy;
}

// The element types and sizes of the mask and the template; prints and gives false when refused.
bool pass_images_accepted() {
    if (xmask.h.type != Q_FLOAT) {
        print_line("Input mask image Type = ", xmask.h.type,
                   " is not supported ! accept real*4 image. ");
        return false;
    }
    if (xtmpl.h.type != Q_FLOAT) {
        print_line("Template image Type = ", xtmpl.h.type,
                   " is not supported ! accept images in real 4 Byte. ");
        return false;
    }
    if (xmask.h.ncol != ximg.h.ncol || xmask.h.nrow != ximg.h.nrow) {
        print_line("Mask image size must be same as input image size");
        return false;
    }
    return true;
}

// Sizes the storage of a pass with a th x tw template; false after the message when refused.
bool size_pass_work(SearchWork &w, int64_t th, int64_t tw) {
    if (w.img.v.empty() && (!plane_of(ximg, w.img) || !plane_of(xmask, w.mask))) {
        print_line("Insufficient memory for this operation");
        return false;
    }
    const int64_t orows = w.img.rows - th, ocols = w.img.cols - tw;
    if (!make_plane(w.amap, orows, ocols) || !make_plane(w.bmap, orows, ocols) ||
        !make_plane(w.gmap, orows, ocols))
        return false;
    try {
        w.read.assign(w.gmap.v.size(), 0);
        w.sums.v.assign(static_cast<size_t>(w.amap.cols), 0.0);
        w.sums.vv.assign(w.sums.v.size(), 0.0);
        w.sums.vt.assign(w.sums.v.size(), 0.0);
    } catch (const std::bad_alloc &) {
        print_line("Insufficient memory for this operation");
        return false;
    }
    return true;
}

struct PassResult {
    float x = 0.0f, y = 0.0f;  // reference peak (column, row), first pass
};

// The first of the kept peaks, in distance order, with the largest positive value: the spot the
// kernel is refined on; false (printed) when no kept peak is positive.
bool reference_peak(const Peaks &p, const std::vector<int64_t> &order, int64_t kept, PassResult &ref) {
    int64_t best = -1;
    for (int64_t i = 0; i < kept; ++i)
        if (p.value[order[i]] > 0.0f && (best < 0 || p.value[order[i]] > p.value[order[best]])) best = i;
    if (best < 0) {
        print_line("could not find phase max", -1);
        return false;
    }
    ref.x = p.col[order[best]];
    ref.y = p.row[order[best]];
    return true;
}

// One pass of the search with the template held: the peak list (final pass) or the reference
// peak for the kernel refinement (first pass).  0, -1 after the messages, or pass_interrupted.
int search_pass(bool first, float a, float tau, float cx, float cy, SearchWork &w, PassResult *ref) {
    if (!pass_images_accepted()) return -1;
    Plane tmpl;
    if (!plane_of(xtmpl, tmpl)) {
        print_line("Insufficient memory for this operation");
        return -1;
    }
    const Kernel k(std::move(tmpl));
    if (!size_pass_work(w, k.t.rows, k.t.cols)) return -1;
    if (!correlate_maps(k, w)) return pass_interrupted;
    std::vector<Maximum> maxima;
    try {
        maxima.reserve(static_cast<size_t>(max_maxima));
    } catch (const std::bad_alloc &) {
        print_line("Insufficient memory for this operation");
        return -1;
    }
    find_local_maxima(w.amap, w.mask, k.t.rows, k.t.cols, tau, maxima);
    const int64_t win = static_cast<int64_t>(a + 0.5);
    if (!erase_spots(w.img, k.t, maxima, w.erased) || !form_background(maxima, k, win, w))
        return pass_interrupted;

    Peaks p;
    if (const int s = locate_peaks(maxima, k, w, win, cx, cy, p); s != 0) return s;
    const float v_ref = reference_value(p, win / 2);
    if (v_ref < 1e-37f) {
        print_line("Fatal error, cant continue");
        return -1;
    }
    const std::vector<int64_t> order = distance_order(p);
    const int64_t kept = std::min<int64_t>(static_cast<int64_t>(order.size()), MAX_XPEAKS);

    if (first && !reference_peak(p, order, kept, *ref)) return -1;
    if (!first) print_line("Number of peaks found: ", kept);
    store_peaks(p, order, kept, v_ref, cx, cy);
    if (!first) {
        xpeaks.count = static_cast<int32_t>(kept);
        xpeaks.empty = kept <= 0;
    }
    return 0;
}

// Replaces the built template by the normalised, symmetrised image of the spot at (x, y).
int refine_kernel(float x, float y) {
    if (!image_plane_held(ximg)) {
        print_line("experimental image invalid");
        return -1;
    }
    const int64_t ncol = ximg.h.ncol, nrow = ximg.h.nrow;
    if (!(x >= 0.0f) || x > static_cast<float>(ncol)) {
        print_line("peak coordinate found invalid", x);
        return -1;
    }
    if (!(y >= 0.0f) || y > static_cast<float>(nrow)) {
        print_line("peak coordinate found invalid", y);
        return -1;
    }
    const int64_t n = xtmpl.h.ncol, h = n / 2;
    const ImageElements te = image_elements(xtmpl);
    if (xtmpl.h.type != Q_FLOAT || xtmpl.h.nrow != n || !te || te.count < n * n) {
        print_line("refining kernel failed");
        return -1;
    }
    float *t = static_cast<float *>(xtmpl.data);
    std::fill(t, t + n * n, 0.0f);
    if (x - h < 0 || y - h < 0 || x + h > ncol || y + h > nrow) {
        print_line("refining kernel failed");
        return -1;
    }
    const ImageElements ie = image_elements(ximg);
    float m = 0.0f;
    for (int64_t i = 0; i < n; ++i) {
        for (int64_t j = 0; j < n; ++j) {
            const auto r = static_cast<int64_t>(static_cast<float>(i) + y - static_cast<float>(h));
            const auto c = static_cast<int64_t>(static_cast<float>(j) + x - static_cast<float>(h));
            // a pixel just past the last row or column of the image reads as 0
            const float v = (r < nrow && c < ncol) ? ie.value(r * ncol + c) : 0.0f;
            t[i * n + j] = v;
            m = std::max(m, v);
        }
    }
    if (static_cast<double>(m) < 1e-100) {
        print_line("Invalid kernal values");
        return -1;
    }
    for (int64_t i = 0; i < n * n; ++i) t[i] /= m;
    for (int64_t i = 0; i < h; ++i)
        for (int64_t j = 0; j < n; ++j) {
            const float mean = (t[i * n + j] + t[(n - 1 - i) * n + j]) / 2.0f;
            t[i * n + j] = t[(n - 1 - i) * n + j] = mean;
        }
    for (int64_t i = 0; i < n; ++i)
        for (int64_t j = 0; j < h; ++j) {
            const float mean = (t[i * n + j] + t[i * n + n - 1 - j]) / 2.0f;
            t[i * n + j] = t[i * n + n - 1 - j] = mean;
        }
    return 0;
}

// The mask of the central beam: 0 inside the circle of radius rad about (cx, cy), 1 outside.
int make_center_mask(float cx, float cy, float rad) {
    if (!image_plane_held(ximg)) {
        print_line("The experimental image must be loaded, it is missing");
        return -1;
    }
    const int32_t ncol = ximg.h.ncol, nrow = ximg.h.nrow;
    if (!(cx - rad >= 0.0f) || cx + rad > ncol || !(cy - rad >= 0.0f) || cy + rad > nrow) {
        print_line("Experimental image mask input must not be out of bounds");
        return -1;
    }
    image_release(&xmask);
    auto *m = static_cast<float *>(image_alloc(&xmask, int64_t{ncol} * nrow, 4));
    if (m == nullptr) {
        print_line("Failed to allocate sufficient memory for image search");
        return -1;
    }
    for (int32_t i = 0; i < nrow; ++i)
        for (int32_t j = 0; j < ncol; ++j) {
            const float dy = static_cast<float>(i) - cy, dx = static_cast<float>(j) - cx;
            m[int64_t{i} * ncol + j] = std::sqrt(dy * dy + dx * dx) <= rad ? 0.0f : 1.0f;
        }
    xmask.data = m;
    xmask.h = HEADER{static_cast<unsigned short>(ncol), static_cast<unsigned short>(nrow), 1, Q_FLOAT};
    xmask.ilayer = 0;
    xmask.rmode = 1;
    return 0;
}

}  // namespace

}  // namespace xidex

using namespace xidex;

extern "C" int prepareSearch(float cx, float cy, float rad, int *rows, int *cols, const char *kernel) {
    if (!(cx >= 0.0f && cx <= 512.0f && cy >= 0.0f && cy <= 512.0f)) {
        print_line("Image center input out of bound or exeed the maximum image size");
        return -1;
    }
    edc.img_center[0] = cx;
    edc.img_center[1] = cy;
    if (make_center_mask(cx, cy, rad) != 0) {
        print_line("Error creating mask images required by the search");
        return -1;
    }
    image_release(&xtmpl);
    if (kernel != nullptr) {
        print_line("kernel image file name: ", kernel);
        return loadXTemplateMask(kernel, rows, cols);
    }
    const float sigma = edc.sigma;
    if (!(sigma > 0.0f) || !std::isfinite(sigma)) {
        print_line("Search kernel width sigma must be positive");
        return -1;
    }
    const double k = std::trunc(1.5 * static_cast<double>(sigma));
    int64_t n = k > 1e6 ? int64_t{DEF_KERNEL_SIZE} : 2 * static_cast<int64_t>(k) + 1;
    if (n <= 0 || n > ximg.h.ncol || n > ximg.h.nrow) n = DEF_KERNEL_SIZE;
    auto *t = static_cast<float *>(image_alloc(&xtmpl, n * n, 4));
    if (t == nullptr) {
        print_line("Failed to allocate sufficient memory for image search");
        return -1;
    }
    const int64_t h = n / 2;
    const float s2 = sigma * sigma;
    for (int64_t i = 0; i < n; ++i)
        for (int64_t j = 0; j < n; ++j) {
            const auto di = static_cast<float>(i - h), dj = static_cast<float>(j - h);
            const float q = (di * di + dj * dj) / s2;
            t[i * n + j] = q > 10.0f ? 0.0f : std::exp(-2.7725887f * q);
        }
    xtmpl.data = t;
    xtmpl.h = HEADER{static_cast<unsigned short>(n), static_cast<unsigned short>(n), 1, Q_FLOAT};
    xtmpl.ilayer = 0;
    xtmpl.rmode = 1;
    if (rows) *rows = static_cast<int>(n);
    if (cols) *cols = static_cast<int>(n);
    return 0;
}

extern "C" void getImageCenter(float *x, float *y) {
    if (x) *x = edc.img_center[0];
    if (y) *y = edc.img_center[1];
}

extern "C" int searchXPeaks(float a, float tau) {
    if (!image_plane_held(ximg)) {
        print_line("No experiemental image loaded");
        return -1;
    }
    if (!image_elements(xmask)) {
        print_line("No experiemental mask image loaded");
        return -1;
    }
    if (!image_elements(xtmpl)) {
        print_line("No experiemental template image loaded");
        return -1;
    }
    if (!(a + 0.5f >= 1.0f) || !(a <= 4096.0f)) {
        print_line("Spot window must be 1 to 4096 pixels");
        return -1;
    }
    const float cx = edc.img_center[0], cy = edc.img_center[1];
    SearchWork work;
    if (xtmpl.rmode == 1) {
        PassResult ref;
        if (const int s = search_pass(true, a, tau, cx, cy, work, &ref); s != 0) {
            if (s != pass_interrupted) print_line("Error while searching the image peaks");
            return -1;
        }
        if (refine_kernel(ref.x, ref.y) != 0) {
            print_line("Error generating refined image kernel for the peak search");
            return -1;
        }
    }
    return search_pass(false, a, tau, cx, cy, work, nullptr) == 0 ? 0 : -1;
}

extern "C" int getExpImagePeaks(void) {
    if (xpeaks.empty || xpeaks.count <= 0) {
        print_line(peak_list_empty_text);
        return -1;
    }
    return xpeaks.count;
}
