/*
 * Thin wrappers that turn loose vector components into metric transforms, angles and lengths, plus
 * the inversion that maps direct-lattice directions into the frame of the last run.
 */
#include "dif_metric.h"

#include <cmath>

#include "crystal/constants.h"
#include "crystal/crystal_state.h"
#include "crystal/metric.h"
#include "kinematic/dif.h"

namespace kyros::dif {

using constants::kPi;

void drtrans(float x, float y, float z, int32_t ty, float* zd) {
    if (ty != 0 && ty != 1) return;
    const float v[3] = {x, y, z};
    matvec3(metric_of(ty), v, zd);
}

float ang(float x0, float y0, float z0, float x1, float y1, float z1, int32_t ty) {
    const float u[3] = {x0, y0, z0}, v[3] = {x1, y1, z1};
    double c = 0.0;
    if (!vcosang(ty, u, v, c)) return 0.0f;  // zero vector: the message is printed, the angle is 0
    // Rounding can push the cosine just past ±1, where acos would return NaN.
    c = std::fmax(-1.0, std::fmin(1.0, c));
    return static_cast<float>(std::acos(c) * 180.0 / kPi);
}

double vlen(double x0, double y0, double z0, int32_t ty) {
    const float u[3] = {static_cast<float>(x0), static_cast<float>(y0), static_cast<float>(z0)};
    return vlength(ty, u);
}

bool invert_at_times_gmx(Mat3& product) {
    // The product must be formed from the old at before inv3 overwrites it.
    product = product3(at, metric.gmx);
    return inv3(product, at);
}

}  // namespace kyros::dif
