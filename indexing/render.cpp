// Spot lists drawn as images of Gaussian spots.
#include "render.h"

#include <algorithm>
#include <cmath>

namespace xidex {

namespace {
// log10(i) + 5, formed in double and kept in single precision.
float log_term(float i) { return static_cast<float>(std::log10(i) + 5.0); }

// Lower or upper window bound: trunc(v) clamped to lo .. hi without overflow.
int32_t window_bound(double v, int32_t lo, int32_t hi) {
    // NaN and any value at or below lo give lo, so the cast below only sees values inside lo ..
    // hi.
    if (!(v > lo)) return lo;
    if (v >= hi) return hi;
    return static_cast<int32_t>(v);
}
}  // namespace

// Intensity 100 in mode 2 gives 2 + 5 = 7. The log term is added only above 1e-5 (tested in
// double), and an unknown mode gives 1.
float transform_intensity(float i, int32_t mode) {
    const bool positive = static_cast<double>(i) > 1e-5;
    switch (mode) {
        case 0: return i;
        case 1: return std::sqrt(i);
        case 2: return positive ? log_term(i) : 0.0f;
        case 3: return positive ? i + log_term(i) : i;
        case 4: return positive ? std::sqrt(i) + log_term(i) : std::sqrt(i);
        default: return 1.0f;
    }
}

void add_gaussian_spot(float *img, int32_t ncol, int32_t nrow, float x, float y, float width,
                       float amplitude) {
    // Pixels are visited only within 3.5 widths of the centre. A zero, negative, NaN or infinite
    // radius draws nothing.
    const float r = 3.5f * width;
    if (!(r > 0.0f) || !std::isfinite(x) || !std::isfinite(y) || !std::isfinite(r)) return;
    // Bounds are truncated: y = 10 with r = 3.5 gives rows 6 through 12, because r1 = 13 is
    // exclusive.
    const int32_t r0 = window_bound(y - r, 0, nrow), r1 = window_bound(y + r, 0, nrow);
    const int32_t c0 = window_bound(x - r, 0, ncol), c1 = window_bound(x + r, 0, ncol);
    const float w2 = width * width;
    for (int32_t i = r0; i < r1; ++i) {
        float *row = img + static_cast<int64_t>(i) * ncol;
        const float dy = static_cast<float>(i) - y;
        for (int32_t j = c0; j < c1; ++j) {
            const float dx = static_cast<float>(j) - x;
            const float q = (dx * dx + dy * dy) / w2;
            // q is the squared distance over width squared; past 10 the pixel adds exactly 0
            // without calling exp.
            const float v = q > 10.0f ? 0.0f : std::exp(-2.7725887f * q);
            row[j] += v * amplitude;
        }
    }
}

void render_dp_image(const DPLINE *lines, int64_t n, float cx, float cy, float *img, int32_t ncol,
                     int32_t nrow, float angle, float scale, float width, int32_t mode) {
    // The image is zeroed first so that overlapping spots add up.
    if (img == nullptr || ncol <= 0 || nrow <= 0) return;
    std::fill(img, img + static_cast<int64_t>(ncol) * nrow, 0.0f);
    const float t = spot_rotation_radians(angle);
    const float c = std::cos(t), s = std::sin(t);
    for (int64_t k = 0; lines != nullptr && k < n; ++k) {
        const DPLINE &l = lines[k];
        // Only lines with ktype 0 are drawn.
        if (l.ktype != 0) continue;
        const float px = l.px, py = l.py;
        // Each line's position is rotated by t, scaled, then shifted to the centre cx, cy.
        const float x = (px * c + py * s) * scale + cx;
        const float y = (py * c - px * s) * scale + cy;
        add_gaussian_spot(img, ncol, nrow, x, y, width, transform_intensity(l.inten, mode));
    }
    // A faint spot of amplitude 0.2 marks the centre after every line is drawn.
    add_gaussian_spot(img, ncol, nrow, cx, cy, width, 0.2f);
}

}  // namespace xidex
