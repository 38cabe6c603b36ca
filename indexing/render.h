// Spot lists drawn as images of Gaussian spots, and the intensity transform of spot intensities.
#pragma once

#include <cstdint>

#include "dp_records.h"

namespace xidex {

// Amplitude of a spot of intensity i under a transform mode: 0 i, 1 sqrt(i), 2 log10(i) + 5,
// 3 i + log10(i) + 5, 4 sqrt(i) + log10(i) + 5 (the log terms only above 1e-5), others 1.
float transform_intensity(float i, int32_t mode);

// Adds exp(-4 ln2 r^2 / width^2) * amplitude around (x, y) (x = column, y = row), cut to 0 where
// r^2 / width^2 > 10, over the window of 3.5 widths about the centre that lies in the image.
void add_gaussian_spot(float *img, int32_t ncol, int32_t nrow, float x, float y, float width,
                       float amplitude);

// Clears the nrow x ncol image, draws every record of kind 0, rotated by angle (degrees) and
// scaled about the centre (cx, cy), and marks the centre by a spot of amplitude 0.2.
void render_dp_image(const DPLINE *lines, int64_t n, float cx, float cy, float *img, int32_t ncol,
                     int32_t nrow, float angle, float scale, float width, int32_t mode);

// The rotation used for every spot list: angle in degrees with pi taken as 3.1415954.
inline float spot_rotation_radians(float angle) { return angle * 3.1415954f / 180.0f; }

}  // namespace xidex
