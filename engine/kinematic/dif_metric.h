// Metric conveniences of the dif component: vector transform, angle and length.
#pragma once

#include <cstdint>

#include "crystal/farray.h"

namespace kyros::dif {

// zd := gmx (x,y,z) for ty = 0, gmxr (x,y,z) for ty = 1; other ty leave zd unwritten.
void drtrans(float x, float y, float z, int32_t ty, float* zd);
// Angle in degrees between two vectors in the metric of ty (0 direct, 1 reciprocal).
float ang(float x0, float y0, float z0, float x1, float y1, float z1, int32_t ty);
// Length of (x0,y0,z0), each component first taken to single precision, in the metric of ty.
double vlen(double x0, double y0, double z0, int32_t ty);

// Replaces dif.at by the inverse of dif.at·gmx, which takes direct-lattice directions to the
// frame of the last run; `product` receives dif.at·gmx.  When the product is singular the
// inversion message is printed, dif.at stays and the result is false.
bool invert_at_times_gmx(Mat3& product);

}  // namespace kyros::dif
