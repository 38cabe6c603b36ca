// Peak shapes of the powder profiles: Gaussian, Lorentzian, their unit-area pseudo-Voigt mixture
// and the Pearson VII-type background, all in single precision.
//
// A width or denominator too small to divide by is refused: the function prints its message,
// sets *ierr to 1 (when ierr is given) and returns 0.
#pragma once

#include <cstdint>

namespace kyros {

// H times the unit-area Gaussian of full width at half maximum H; 0 beyond six widths.
float gauss_pk(float x, float x0, float h, int32_t* ierr = nullptr);
// H times the unit-area Lorentzian of full width at half maximum H.
float lorentz_pk(float x, float x0, float h, int32_t* ierr = nullptr);
// ((1 - eta) Gaussian + eta Lorentzian) / H: unit area for every eta.
float pvoigt_pk(float x, float x0, float eta, float h, int32_t* ierr = nullptr);
// 1 at x0, 1/2 at |x - x0| = w, decaying with the exponent m; not normalised.
float pearson7_pk(float x, float x0, float w, float m);

}  // namespace kyros
