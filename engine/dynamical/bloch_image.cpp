// Thickness sums over the sampling points and rendering of the convergent-beam disks, and the
// two routines through which Python opens and closes the image file.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "crystal/crystal_state.h"
#include "crystal/metric.h"
#include "crystal/util.h"
#include "dynamical/bloch.h"
#include "dynamical/bloch_internal.h"
#include "dynamical/imgfile.h"
#include "dynamical/workers.h"
#include "kinematic/dif.h"

namespace kyros::bloch {

namespace {

// Largest intensity buffer (values) of one image run.
constexpr int64_t kMaxBufferValues = int64_t{1} << 31;

// An entry index computed in 128 bits, saturated to the 64-bit range (where it is out of range of
// every buffer anyway).
int64_t saturate(__int128 e) {
    return static_cast<int64_t>(std::clamp<__int128>(e, INT64_MIN, INT64_MAX));
}

// IBUF(e, dep), or nullptr (after the range message) outside the buffer.
const float* buffer_value(int64_t e, int64_t dep) {
    const int64_t rows = IBUF.allocated() ? IBUF.extent(1) : 0;
    const __int128 w = 2 * __int128{nx2} + 1;
    const int64_t limit = saturate(std::min<__int128>(__int128{nout} * w * w, rows));
    if (e < 1 || e > limit) {
        FreeLine() << "Error: index out of range" << e << limit;
        return nullptr;
    }
    if (dep < 1 || dep > IBUF.extent(2)) {
        FreeLine() << "Error: index out of range" << dep << IBUF.extent(2);
        return nullptr;
    }
    return &IBUF(e, dep);
}

// A real truncated toward zero to an integer, within +-2^40 (not-a-number counts as 0).
int64_t trunc_index(double x) {
    if (!(x == x)) return 0;
    return static_cast<int64_t>(std::clamp(std::trunc(x), -1099511627776.0, 1099511627776.0));
}

void release_all() {
    free_bloch_b();
    free_bloch_a();
    free_ibuf();
    nsolved = 0;
}

// Intensities of the output beams at every thickness for a solved point into s.intensity, nout
// values per thickness.
void thickness_sums(detail::PointSolution& s, const int32_t* sth, int32_t ndeps) {
    const detail::EigenView e = detail::view(s);
    s.intensity.resize(static_cast<size_t>(nout) * static_cast<size_t>(std::max(ndeps, 0)));
    detail::Propagation prop;
    for (int32_t d = 1; d <= ndeps; ++d) {
        prop.set(static_cast<float>(sth[d - 1]), e, s.prep.bigkn);
        for (int32_t j = 1; j <= nout; ++j) {
            // Column 1 of the inverse: only the transmitted beam is excited at the entrance.
            double re = 0.0, im = 0.0;
            prop.element(e, s.outpos[static_cast<size_t>(j - 1)], 1, &re, &im);
            s.intensity[static_cast<size_t>(j - 1) + static_cast<size_t>(nout) * (d - 1)] =
                static_cast<float>(re * re + im * im);
        }
    }
}

// Stores a point's intensities in the buffer at its grid position (kx, ky); false, after a
// line, when one of them is not finite.
bool store_intensities(const std::vector<float>& v, int32_t kx, int32_t ky, const int32_t* sth, int32_t ndeps) {
    for (size_t e = 0; e < v.size(); ++e)
        if (!std::isfinite(v[e])) {
            FreeLine() << "getimage: the intensities at thickness" << sth[e / static_cast<size_t>(nout)]
                       << " are not finite";
            return false;
        }
    const int64_t w = 2 * int64_t{nx2} + 1;
    const int64_t cell = w * (ky + nx2) + (kx + nx2) + 1;
    for (int32_t d = 1; d <= ndeps; ++d)
        for (int32_t j = 1; j <= nout; ++j)
            IBUF(w * w * (j - 1) + cell, d) = v[static_cast<size_t>(j - 1) + static_cast<size_t>(nout) * (d - 1)];
    return true;
}

// The controls that give an image a scale: a positive pixel size, camera length and wave number.
bool controls_valid(int32_t pix) {
    const bool ok = pix > 0 && dif::cl > 0.0f && std::isfinite(dif::cl) && dif::bigk > 0.0 && std::isfinite(dif::bigk);
    if (!ok) FreeLine() << "getimage: the pixel size, camera length and voltage must be positive";
    return ok;
}

bool thicknesses_valid(const int32_t* sth, int32_t ndeps) {
    const bool ok = std::all_of(sth, sth + std::max(ndeps, 0), [](int32_t t) { return t >= 0; });
    if (!ok) FreeLine() << "getimage: a thickness must not be negative";
    return ok;
}

// The layers of one call fill an image file opened for them: det x det images, as many layers,
// none written yet.  False after a line when the open file was opened for other images or
// already holds its layers, so that a file never holds more layers than its header counts.  With
// no file open, the write reports it.
bool image_file_fits(int32_t det, int64_t layers) {
    int32_t nrow = 0, ncol = 0, nlayer = 0, written = 0;
    if (!imgfile::open_file_shape(&nrow, &ncol, &nlayer, &written)) return true;
    const bool shape = nrow == det && ncol == det && layers == nlayer;
    if (shape && written == 0) return true;
    if (shape)
        FreeLine() << "getimage: the image file already holds the " + std::to_string(nlayer) +
                          " layers it was opened for: close it and open another with bloch.openimgfile";
    else
        FreeLine() << "getimage: the image file was opened for " + std::to_string(nrow) + " x " +
                          std::to_string(ncol) + " x " + std::to_string(nlayer) +
                          ", not det x det x layers = " + std::to_string(det) + " x " +
                          std::to_string(det) + " x " + std::to_string(layers);
    return false;
}

// Solves every sampling point (on the worker threads) and fills the intensity buffer in point
// order; false when a point fails or the run is interrupted.
bool solve_points(const int32_t* sth, int32_t ndeps) {
    const int32_t nw = detail::point_workers();
    std::vector<detail::PointSolution> slots(static_cast<size_t>(workers::slots(nw)));
    // What is thrown, on a worker or here, comes back on this thread once the workers are stopped.
    return detail::for_each_point(
        nw, true,
        [&](int32_t k, int32_t i) {
            detail::PointSolution& s = slots[static_cast<size_t>(i)];
            detail::solve_point(k, s);
            if (s.ierr == 0) thickness_sums(s, sth, ndeps);
        },
        [&](int32_t k, int32_t i) {
            const detail::PointSolution& s = slots[static_cast<size_t>(i)];
            put_text(s.lines);
            detail::publish(s);
            return s.ierr == 0 && store_intensities(s.intensity, SAMPTS(1, k), SAMPTS(2, k), sth, ndeps);
        });
}

}  // namespace

int32_t jctst(int32_t i, int32_t j, int32_t nrow, int32_t ncol) {
    return (i >= 1 && i <= nrow && j >= 1 && j <= ncol) ? 1 : 0;
}

float tval(int32_t i, int32_t j, int32_t nx, int32_t ith, int32_t dep) {
    const int64_t e = saturate(__int128{nx} * (j + (__int128{ith} - 1) * nx - 1) + i);
    const float* v = buffer_value(e, dep);
    return v ? *v : 0.0f;
}

float tintp(float xx, float yy, float tgl, int32_t ith, int32_t dep) {
    const float h = static_cast<float>(int64_t{nx2} + 1);
    const float X = xx * tgl + h;
    const int64_t ix = trunc_index(X);
    const float fx = X - static_cast<float>(ix);
    const float Y = h + yy * tgl;
    const int64_t iy = trunc_index(Y);
    const float fy = Y - static_cast<float>(iy);
    const __int128 W = 2 * __int128{nx2} + 1;
    const __int128 R = iy + W * (__int128{ith} - 1);
    const __int128 e1 = W * (R - 1) + ix, e3 = W * R + ix;
    const int64_t entries[4] = {saturate(e1), saturate(e1 + 1), saturate(e3), saturate(e3 + 1)};
    // A neighbour of weight 0 is not looked up: at the last grid row or column of a beam it lies
    // beyond the beam's grid.
    const bool weighted[4] = {fx != 1.0f && fy != 1.0f, fx != 0.0f && fy != 1.0f, fx != 1.0f && fy != 0.0f,
                              fx != 0.0f && fy != 0.0f};
    float v[4];
    for (int k = 0; k < 4; ++k) {
        const float* p = weighted[k] ? buffer_value(entries[k], dep) : nullptr;
        v[k] = p ? *p : 0.0f;
    }
    return (v[0] * (1 - fy) + v[2] * fy) * (1 - fx) + ((1 - fy) * v[1] + fy * v[3]) * fx;
}

namespace {

// The image of getimage into ymo, saved when bsave is set; false after a line when it fails.
bool make_image(float teta, int32_t pix, int32_t det, int32_t bsave, int32_t blacbed,
                const int32_t* sth, int32_t ndeps, float* ymo, int32_t l, int32_t n,
                int32_t nodeps) {
    // Any nonzero blacbed renders one centred disk per thickness and beam.
    const int32_t centred = blacbed != 0 ? 1 : 0;
    const int64_t layers = centred ? int64_t{ndeps} * nout : ndeps;
    bool ok = l == n && l == det && det >= 0 && ndeps >= 0 && nodeps == layers;
    if (!ok)
        FreeLine() << "getimage: ymo is " + std::to_string(l) + " x " + std::to_string(n) + " x " + std::to_string(nodeps) +
                          ", not det x det x layers = " + std::to_string(det) + " x " + std::to_string(det) + " x " +
                          std::to_string(layers);
    ok = ok && (bsave == 0 || image_file_fits(det, layers));
    // The controls first: the run's check compares the wave number with the run's own.
    ok = ok && controls_valid(pix);
    ok = ok && detail::points_ready("getimage");
    const int64_t w = 2 * int64_t{nx2} + 1;
    bool grid_ok = ok;
    for (int32_t k = 1; grid_ok && k <= ntilt; ++k)
        grid_ok = std::abs(SAMPTS(1, k)) <= nx2 && std::abs(SAMPTS(2, k)) <= nx2;
    // A grid radius beyond 2^15 is refused before its buffer size is formed.
    grid_ok = grid_ok && nx2 >= 0 && nx2 <= 32768 && nout >= 0;
    const int64_t rows = grid_ok ? int64_t{nout} * w * w : 0;
    grid_ok = grid_ok && rows <= INT32_MAX && rows * std::max(ndeps, 1) <= kMaxBufferValues;
    if (ok && !grid_ok) FreeLine() << "getimage: the intensity grids of the run exceed the buffer the engine can hold";
    ok = grid_ok && thicknesses_valid(sth, ndeps);
    if (!ok) return false;
    pixsize = pix;
    int32_t status = 0;
    alloc_ibuf(static_cast<int32_t>(rows), ndeps, &status);
    if (status != 0) FreeLine() << "getimage: no memory for the intensity grids";
    if (status != 0 || !detail::fit_eigen_arrays_to_points() || !solve_points(sth, ndeps))
        return false;

    const float pi = crystal::pi;
    const double G = std::sqrt(vdot(metric.gmxr, gvx, gvx)), K = dif::bigk;
    const float xs = static_cast<float>(-static_cast<double>(dif::xdef * pi / 180.0f) * K / G);
    const float ys = static_cast<float>(-static_cast<double>(dif::ydef * pi / 180.0f) * K / G);
    const float pixmm = static_cast<float>(pix) * 0.001f;
    const float u = static_cast<float>(static_cast<double>(dif::cl) * G / K / static_cast<double>(pixmm));
    const float angle = teta * pi / 180.0f;
    const float s = std::sin(angle), c = std::cos(angle);
    // A disk wider than any image is cut to 2^31 - 1 pixels, so that squared offsets stay exact.
    const int64_t rad = std::clamp<int64_t>(trunc_index(disk * u), 0, INT32_MAX);
    const int64_t rad2 = rad * rad;
    const int32_t middle = det / 2;  // the image centre, in whole pixels
    const float cx = static_cast<float>(middle) + xs * static_cast<float>(1 - centred) * u;
    const float cy = static_cast<float>(middle) + ys * static_cast<float>(1 - centred) * u;
    const float tgl = nx2 == 0 ? 0.0f : static_cast<float>(nx2) / disk;
    const double a11 = vdot(metric.gmxr, gvx, gvx), a12 = vdot(metric.gmxr, gvx, gvy),
                 a22 = vdot(metric.gmxr, gvy, gvy), D = a11 * a22 - a12 * a12;
    const int64_t plane = int64_t{det} * det;

    // No pixel scale (a scale that rounds to 0 or overflows): nothing can be placed.
    const bool scale_ok = u > 0.0f && std::isfinite(u);
    for (int32_t d = 1; scale_ok && d <= ndeps; ++d)
        for (int32_t j = 1; j <= nout; ++j) {
            int64_t px, py, layer;
            if (!centred) {
                float g[3];
                detail::beam_vector(APLIST(j), g);
                const double b1 = vdot(metric.gmxr, g, gvx), b2 = vdot(metric.gmxr, g, gvy);
                const float x = static_cast<float>((b1 * a22 - a12 * b2) / D);
                const float y = static_cast<float>((a11 * b2 - b1 * a12) / D);
                px = trunc_index(cx + 0.5f + u * (c * x - s * y));
                py = trunc_index(cy + 0.5f + u * (s * x + c * y));
                layer = d;
            } else {
                px = trunc_index(cx);
                py = trunc_index(cy);
                layer = int64_t{d - 1} * nout + j;
            }
            // Only offsets that land inside the image: column px + dx and row det - py - dy.
            const int64_t dx0 = std::max(-rad, 1 - px), dx1 = std::min(rad, det - px);
            const int64_t dy0 = std::max(-rad, -py), dy1 = std::min(rad, det - py - 1);
            for (int64_t dx = dx0; dx <= dx1; ++dx)
                for (int64_t dy = dy0; dy <= dy1; ++dy) {
                    if (dx * dx + dy * dy > rad2) continue;
                    const int64_t q = px + dx, r = det - py - dy;
                    const float fdx = static_cast<float>(dx), fdy = static_cast<float>(dy);
                    const float xx = (c * fdx + s * fdy) / u, yy = (c * fdy - s * fdx) / u;
                    ymo[(r - 1) + det * (q - 1) + plane * (layer - 1)] += tintp(xx, yy, tgl, j, d);
                }
        }

    if (bsave != 0 && imgfile::write_image_layers(ymo, det, det, nodeps) != 0) {
        FreeLine line;
        line << "failed to write data at: ";
        for (int32_t d = 0; d < ndeps; ++d) line << sth[d];
        return false;
    }
    return true;
}

}  // namespace

void getimage(float teta, int32_t pix, int32_t det, int32_t bsave, int32_t blacbed,
              const int32_t* sth, int32_t ndeps, float* ymo, int32_t l, int32_t n, int32_t nodeps,
              int32_t* ret) {
    bool done = false;
    try {
        done = make_image(teta, pix, det, bsave, blacbed, sth, ndeps, ymo, l, n, nodeps);
    } catch (const std::bad_alloc&) {
        // Memory that ran out at any other step fails the image as the intensity grids do; the
        // run is released before the line is formed.
        release_all();
        try {
            FreeLine() << "getimage: no memory for the image run";
        } catch (const std::bad_alloc&) {}
    }
    *ret = done ? kImageDone : kImageFailed;
    // A failed image leaves no run behind; a finished one keeps it, without the intensity grids.
    if (done) free_ibuf();
    else release_all();
}

void openimgfile(int32_t detsize, int32_t dep, const char* fn, int32_t lfn, int32_t* ret, int32_t fn_len) {
    // A name never reaches beyond the characters passed.
    const int32_t len = lfn < imgfile::kMaxNameLength ? std::min(lfn, std::max(fn_len, 0)) : lfn;
    *ret = imgfile::open_image_file(detsize, detsize, dep, fn, len);
}

void closeimgfile(int32_t* ret) { *ret = imgfile::close_image_file(); }

}  // namespace kyros::bloch
