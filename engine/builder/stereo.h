// The stereogram `stereo`: the zone axes of the last kinematic run seen along the beam.
#pragma once

#include <cstdint>

namespace kyros::stereo {

// Fills the first nz columns of so (m x n, column-major): stereographic x, y, marker size, and
// the indices u, v, w of each distinct zone axis, turned to the upper hemisphere.  ret 1, or -1
// (nothing changed) when so is not 6 x (at least the zone-list length) or the orientation
// cannot be inverted.  Replaces dif.at by the inverse of dif.at * gmx.
void do_stereogram(double* so, int32_t* nz, int32_t* ret, int32_t m, int32_t n);
// Number of columns so must have.
int32_t get_stereolimit();

}  // namespace kyros::stereo
