// Peak search: the diffraction spots of the experimental image found by template correlation,
// refined by background correction and centroiding, into the experimental peak list.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <new>
#include <numeric>
#include <vector>

#include "dp_records.h"
#include "image_store.h"
#include "xidex_routines.h"

namespace xidex {

namespace {

constexpr int64_t max_maxima = 10000;

// A float image of rows x cols values in row-major order.
struct Plane {
    int64_t rows = 0, cols = 0;
    std::vector<float> v;
    float &at(int64_t r, int64_t c) { return v[static_cast<size_t>(r * cols + c)]; }
    float at(int64_t r, int64_t c) const { return v[static_cast<size_t>(r * cols + c)]; }
};

// Sizes a plane; false (after the message) when the storage cannot be obtained.
bool make_plane(Plane &p, int64_t rows, int64_t cols) {
    try {
        p.rows = rows > 0 ? rows : 0;
        p.cols = cols > 0 ? cols : 0;
        p.v.assign(static_cast<size_t>(p.rows * p.cols), 0.0f);
        return true;
    } catch (const std::exception &) {
        std::cout << "Insufficient memory for this operation" << std::endl;
        return false;
    }
}

// The first ncol * nrow values of an image as 32-bit reals; false when it does not hold them.
bool plane_of(const IMAGE &img, Plane &p) {
    const int64_t n = int64_t{img.h.ncol} * img.h.nrow;
    const ImageElements e = image_elements(img);
    if (!e || e.count < n) return false;
    if (!make_plane(p, img.h.nrow, img.h.ncol)) return false;
    for (int64_t i = 0; i < n; ++i) p.v[static_cast<size_t>(i)] = e.value(i);
    return true;
}

// The W x W work matrix of the centroiding; empty after the messages when it cannot be had.
bool matrix(std::vector<float> &m, int64_t rows, int64_t cols) {
    try {
        m.assign(static_cast<size_t>((rows + 1) * (cols + 1)), 0.0f);
        return true;
    } catch (const std::exception &) {
        std::cout << "Numerical Recipes run-time error... " << std::endl;
        std::cout << "allocation failure 2 in matrix()" << std::endl;
        std::cout << "...now exiting to system... " << std::endl;
        return false;
    }
}

// Pearson correlation of the template with every window of the image (template's top-left
// corner on the window's top-left pixel); 0 where the window is blank or constant.
void correlate_normalized(const Plane &img, const Plane &t, Plane &out) {
    const int64_t n = t.rows * t.cols;
    double tsum = 0.0;
    for (float x : t.v) tsum += x;
    const double tmean = tsum / static_cast<double>(n);
    double tvar = 0.0;
    for (float x : t.v) tvar += (x - tmean) * (x - tmean);
    const double tnorm = std::sqrt(tvar);
    for (int64_t r = 0; r < out.rows; ++r) {
        for (int64_t c = 0; c < out.cols; ++c) {
            double sv = 0.0, svv = 0.0, svt = 0.0;
            for (int64_t i = 0; i < t.rows; ++i) {
                for (int64_t j = 0; j < t.cols; ++j) {
                    const double v = img.at(r + i, c + j);
                    sv += v;
                    svv += v * v;
                    svt += v * t.at(i, j);
                }
            }
            const double var = svv - sv * sv / static_cast<double>(n);
            const double den = (var > 0.0 ? std::sqrt(var) : 0.0) * tnorm;
            out.at(r, c) = (svv <= 1e-7 || !(den > 0.0)) ? 0.0f
                                                          : static_cast<float>((svt - tmean * sv) / den);
        }
    }
}

// Template-weighted window sums divided by the template's absolute sum.
void correlate_sum_normalized(const Plane &img, const Plane &t, Plane &out) {
    double tabs = 0.0;
    for (float x : t.v) tabs += std::fabs(x);
    for (int64_t r = 0; r < out.rows; ++r) {
        for (int64_t c = 0; c < out.cols; ++c) {
            double s = 0.0;
            for (int64_t i = 0; i < t.rows; ++i)
                for (int64_t j = 0; j < t.cols; ++j) s += static_cast<double>(img.at(r + i, c + j)) * t.at(i, j);
            out.at(r, c) = tabs > 0.0 ? static_cast<float>(s / tabs) : 0.0f;
        }
    }
}

struct Maximum {
    int64_t r, c;
    float a;
};

// Strict local maxima of the correlation map above tau, inside the mask, at most 2.
void find_local_maxima(const Plane &a, const Plane &mask, float tau, std::vector<Maximum> &out) {
    for (int64_t r = 1; r + 1 < a.rows; ++r) {
        for (int64_t c = 1; c + 1 < a.cols; ++c) {
            const float v = a.at(r, c);
            if (!(v > tau) || !(mask.at(r, c) > 0.01f) || !(v <= 2.0f)) continue;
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

}  // namespace

// Centroid of the values above the mean of the block's border, and the block's maximum (0 when
// all values are smaller).
static void WPeakPosition(const float *block, int64_t cols, int64_t rows, float *x, float *y, float *max) {
    if (rows < 1 || cols < 1) {
        std::cout << "WPeakPosition: invalid nrow, ncol " << rows << " " << cols << std::endl;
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

struct PassResult {
    float x = 0.0f, y = 0.0f;  // reference peak (column, row), first pass
};

int search_pass(bool first, float a, float tau, float cx, float cy, PassResult *ref) {
    if (xmask.h.type != Q_FLOAT) {
        std::cout << "Input mask image Type = " << xmask.h.type
                  << " is not supported ! accept real*4 image. " << std::endl;
        return -1;
    }
    if (xtmpl.h.type != Q_FLOAT) {
        std::cout << "Template image Type = " << xtmpl.h.type
                  << " is not supported ! accept images in real 4 Byte. " << std::endl;
        return -1;
    }
    if (xmask.h.ncol != ximg.h.ncol || xmask.h.nrow != ximg.h.nrow) {
        std::cout << "Mask image size must be same as input image size" << std::endl;
        return -1;
    }
    Plane img, mask, tmpl;
    if (!plane_of(ximg, img) || !plane_of(xmask, mask) || !plane_of(xtmpl, tmpl)) {
        std::cout << "Insufficient memory for this operation" << std::endl;
        return -1;
    }
    const int64_t nrow = img.rows, ncol = img.cols, th = tmpl.rows, tw = tmpl.cols;
    const int64_t w = static_cast<int64_t>(a + 0.5), half = w / 2;
    const int64_t orows = nrow - th, ocols = ncol - tw;

    Plane crop, work, amap, bmap, gmap;
    if (!make_plane(crop, orows, ocols)) return -1;
    for (int64_t r = 0; r < crop.rows; ++r)
        for (int64_t c = 0; c < crop.cols; ++c) crop.at(r, c) = mask.at(r + th, c + tw);
    if (!make_plane(work, nrow, ncol)) return -1;
    work.v = img.v;  // same size: no new storage
    if (!make_plane(amap, orows, ocols) || !make_plane(bmap, orows, ocols) || !make_plane(gmap, orows, ocols))
        return -1;
    correlate_normalized(work, tmpl, amap);
    std::vector<Maximum> maxima;
    try {
        maxima.reserve(static_cast<size_t>(max_maxima));
    } catch (const std::bad_alloc &) {
        std::cout << "Insufficient memory for this operation" << std::endl;
        return -1;
    }
    find_local_maxima(amap, crop, tau, maxima);
    correlate_sum_normalized(work, tmpl, bmap);

    // Erase every spot from the working copy with the image's own background around it.
    for (const Maximum &m : maxima) {
        if (m.r + th > nrow || m.c + tw > ncol) continue;
        double sum = 0.0;
        int64_t count = 0;
        for (int64_t i = 0; i < th; ++i)
            for (int64_t j = 0; j < tw; ++j)
                if (tmpl.at(i, j) < 0.001f) {
                    sum += img.at(m.r + i, m.c + j);
                    ++count;
                }
        const float b = count > 0 ? static_cast<float>(sum / static_cast<double>(count)) : 0.0f;
        for (int64_t i = 0; i < th; ++i)
            for (int64_t j = 0; j < tw; ++j) work.at(m.r + i, m.c + j) = b;
    }
    correlate_sum_normalized(work, tmpl, gmap);
    for (size_t i = 0; i < bmap.v.size(); ++i) bmap.v[i] -= gmap.v[i];  // the difference map
    const Plane &dmap = bmap;

    std::vector<float> block;
    if (!maxima.empty() && !matrix(block, w, w)) {
        std::cout << "Insufficient memory for image anaysis" << std::endl;
        return -1;
    }
    const size_t np = maxima.size();
    std::vector<float> value(np, 0.0f), row(np), col(np), dist(np);
    for (size_t k = 0; k < np; ++k) {
        const Maximum &m = maxima[k];
        const int64_t r0 = m.r - half, c0 = m.c - half;
        float rr = static_cast<float>(m.r), rc = static_cast<float>(m.c);  // unrefined when off the map
        if (w >= 1 && r0 >= 0 && c0 >= 0 && r0 + w <= orows && c0 + w <= ocols) {
            for (int64_t i = 0; i < w; ++i)
                for (int64_t j = 0; j < w; ++j) block[static_cast<size_t>(i * w + j)] = dmap.at(r0 + i, c0 + j);
            float x = 0.0f, y = 0.0f, mx = 0.0f;
            WPeakPosition(block.data(), w, w, &x, &y, &mx);
            value[k] = mx;
            rr = static_cast<float>(r0) + y;
            rc = static_cast<float>(c0) + x;
        }
        row[k] = static_cast<float>(th / 2) + rr;
        col[k] = static_cast<float>(tw / 2) + rc;
        const float dy = row[k] - cy, dx = col[k] - cx;
        dist[k] = std::sqrt(dy * dy + dx * dx);
    }
    float v_ref = 0.0f;
    for (size_t k = 0; k < np; ++k)
        if (dist[k] > static_cast<float>(half) && value[k] > v_ref) v_ref = value[k];
    if (v_ref < 1e-37f) {
        std::cout << "Fatal error, cant continue" << std::endl;
        return -1;
    }
    std::vector<float> key(dist);
    std::vector<int64_t> idx(np);
    std::iota(idx.begin(), idx.end(), int64_t{0});
    sort_scores(key, idx);
    const int64_t kept = std::min<int64_t>(static_cast<int64_t>(np), MAX_XPEAKS);

    if (first) {
        int64_t best = -1;
        for (int64_t i = 0; i < kept; ++i)
            if (value[idx[i]] > 0.0f && (best < 0 || value[idx[i]] > value[idx[best]])) best = i;
        if (best < 0) {
            std::cout << "could not find phase max" << -1 << std::endl;
            return -1;
        }
        ref->x = col[idx[best]];
        ref->y = row[idx[best]];
    } else {
        std::cout << "Number of peaks found: " << kept << std::endl;
    }
    for (int64_t i = 0; i < kept; ++i) {
        const int64_t k = idx[i];
        DPLINE &p = xpeaks.peaks[i];
        p.h = p.k = p.l = 0;
        p.ktype = 0;
        p.gdist = dist[k];
        p.px = col[k] - cx;
        p.py = row[k] - cy;
        p.inten = 100.0f * value[k] / v_ref;
    }
    xpeaks.xc = cx;
    xpeaks.yc = cy;
    if (!first) {
        xpeaks.count = static_cast<int32_t>(kept);
        xpeaks.empty = kept <= 0;
    }
    return 0;
}

// Replaces the built template by the normalised, symmetrised image of the spot at (x, y).
int refine_kernel(float x, float y) {
    if (!image_plane_held(ximg)) {
        std::cout << "experimental image invalid" << std::endl;
        return -1;
    }
    const int64_t ncol = ximg.h.ncol, nrow = ximg.h.nrow;
    if (!(x >= 0.0f) || x > static_cast<float>(ncol)) {
        std::cout << "peak coordinate found invalid" << x << std::endl;
        return -1;
    }
    if (!(y >= 0.0f) || y > static_cast<float>(nrow)) {
        std::cout << "peak coordinate found invalid" << y << std::endl;
        return -1;
    }
    const int64_t n = xtmpl.h.ncol, h = n / 2;
    const ImageElements te = image_elements(xtmpl);
    if (xtmpl.h.type != Q_FLOAT || xtmpl.h.nrow != n || !te || te.count < n * n) {
        std::cout << "refining kernel failed" << std::endl;
        return -1;
    }
    float *t = static_cast<float *>(xtmpl.data);
    std::fill(t, t + n * n, 0.0f);
    if (x - h < 0 || y - h < 0 || x + h > ncol || y + h > nrow) {
        std::cout << "refining kernel failed" << std::endl;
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
        std::cout << "Invalid kernal values" << std::endl;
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
        std::cout << "The experimental image must be loaded, it is missing" << std::endl;
        return -1;
    }
    const int32_t ncol = ximg.h.ncol, nrow = ximg.h.nrow;
    if (!(cx - rad >= 0.0f) || cx + rad > ncol || !(cy - rad >= 0.0f) || cy + rad > nrow) {
        std::cout << "Experimental image mask input must not be out of bounds" << std::endl;
        return -1;
    }
    image_release(&xmask);
    auto *m = static_cast<float *>(image_alloc(&xmask, int64_t{ncol} * nrow, 4));
    if (m == nullptr) {
        std::cout << "Failed to allocate sufficient memory for image search" << std::endl;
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
        std::cout << "Image center input out of bound or exeed the maximum image size" << std::endl;
        return -1;
    }
    edc.img_center[0] = cx;
    edc.img_center[1] = cy;
    if (make_center_mask(cx, cy, rad) != 0) {
        std::cout << "Error creating mask images required by the search" << std::endl;
        return -1;
    }
    image_release(&xtmpl);
    if (kernel != nullptr) {
        std::cout << "kernel image file name: " << kernel << std::endl;
        return loadXTemplateMask(kernel, rows, cols);
    }
    const float sigma = edc.sigma;
    if (!(sigma > 0.0f) || !std::isfinite(sigma)) {
        std::cout << "Search kernel width sigma must be positive" << std::endl;
        return -1;
    }
    const double k = std::trunc(1.5 * static_cast<double>(sigma));
    int64_t n = k > 1e6 ? int64_t{DEF_KERNEL_SIZE} : 2 * static_cast<int64_t>(k) + 1;
    if (n <= 0 || n > ximg.h.ncol || n > ximg.h.nrow) n = DEF_KERNEL_SIZE;
    auto *t = static_cast<float *>(image_alloc(&xtmpl, n * n, 4));
    if (t == nullptr) {
        std::cout << "Failed to allocate sufficient memory for image search" << std::endl;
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
        std::cout << "No experiemental image loaded" << std::endl;
        return -1;
    }
    if (!image_elements(xmask)) {
        std::cout << "No experiemental mask image loaded" << std::endl;
        return -1;
    }
    if (!image_elements(xtmpl)) {
        std::cout << "No experiemental template image loaded" << std::endl;
        return -1;
    }
    if (!(a + 0.5f >= 1.0f) || !(a <= 4096.0f)) {
        std::cout << "Spot window must be 1 to 4096 pixels" << std::endl;
        return -1;
    }
    const float cx = edc.img_center[0], cy = edc.img_center[1];
    if (xtmpl.rmode == 1) {
        PassResult ref;
        if (search_pass(true, a, tau, cx, cy, &ref) != 0) {
            std::cout << "Error while searching the image peaks" << std::endl;
            return -1;
        }
        if (refine_kernel(ref.x, ref.y) != 0) {
            std::cout << "Error generating refined image kernel for the peak search" << std::endl;
            return -1;
        }
    }
    return search_pass(false, a, tau, cx, cy, nullptr);
}

extern "C" int getExpImagePeaks(void) {
    return (xpeaks.empty || xpeaks.count <= 0) ? -1 : xpeaks.count;
}
