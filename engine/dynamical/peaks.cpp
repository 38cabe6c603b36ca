/*
 * Peak profiles of full width at half maximum h around x0: Gaussian, Lorentzian, pseudo-Voigt and
 * Pearson VII. A width or denominator not above 1e-17, NaN included, prints a code line, sets ierr
 * to 1 when given and yields 0.
 */
#include "dynamical/peaks.h"

#include <cmath>

#include "crystal/util.h"

namespace kyros {

namespace {

constexpr float kGaussWidth = 1.6651092f;    // 2 sqrt(ln 2)
constexpr float kGaussHeight = 0.9394373f;   // 2 sqrt(ln 2 / pi)
constexpr float kLorentzHeight = 0.6366198f;  // 2 / pi
constexpr float kTiny = 1.0e-17f;

float refuse(const char* message, int32_t* ierr) {
    FreeLine() << message;
    if (ierr != nullptr) *ierr = 1;
    return 0.0f;
}

float gauss_part(float d, float h) {
    // u² equals ln 2 at d = h/2, so the value halves there; beyond six widths u is about 10 and
    // the term is taken as 0.
    if (std::fabs(d) / h > 6.0f) return 0.0f;
    const float u = kGaussWidth * d / h;
    return kGaussHeight * std::exp(-(u * u));
}

}  // namespace

float gauss_pk(float x, float x0, float h, int32_t* ierr) {
    if (!(h > kTiny)) return refuse("Fatal error: code pk002", ierr);
    return gauss_part(x - x0, h);
}

float lorentz_pk(float x, float x0, float h, int32_t* ierr) {
    const float d = x - x0;
    const float den = 4.0f * d * d + h * h;
    if (!(den > kTiny)) return refuse("Fatal error: code pk003", ierr);
    return kLorentzHeight * h * h / den;
}

float pvoigt_pk(float x, float x0, float eta, float h, int32_t* ierr) {
    if (!(h > kTiny)) return refuse("Fatal error: code pk001", ierr);
    const float d = x - x0;
    const float g = gauss_part(d, h);
    const float den = 4.0f * d * d + h * h;
    if (!(den > kTiny)) return refuse("Fatal error: code pk003", ierr);
    // Dividing by h gives both shapes unit area.
    return ((1.0f - eta) * g + eta * (kLorentzHeight * h * h / den)) / h;
}

// Height 1 at x0 and 1/2 at |d| = w, since the base there is 2^(1/m), raised to m; w is the half
// width at half maximum.
float pearson7_pk(float x, float x0, float w, float m) {
    const float e = std::exp2(1.0f / m);
    const float d = x - x0;
    return 1.0f / std::pow((e - 1.0f) / (w * w) * (d * d) + 1.0f, m);
}

}  // namespace kyros
