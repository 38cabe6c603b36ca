// Structure factor of one reflection of the loaded crystal.
#pragma once

#include <cstdint>

namespace kyros {
namespace crystal {

// Kinds of structure factor.
enum : int32_t { kSfXray = 1, kSfPotential = 2, kSfU = 3, kSfElectron = 4 };

// Structure factor of the reflection hkl (reals, integral in practice) of kind 1 (X-ray),
// 2 (electron potential V), 3 (U) or 4 (electron scattering, unscaled), for lattice-centring factor
// cf (0 for an extinct reflection), scaled by cf * ratio(kind).  out1, out2: elastic part; out3,
// out4: absorptive part (0 for kind 1).  iflag = 0 gives (real, imaginary), any other value
// (amplitude, phase in degrees in (-180, 180]); kind 1 then leaves out3 and out4 as passed.
// At s = |g|/2 below 1e-7 (the reflection 000) kinds 2 to 4 use the zero-angle limit of the
// Mott-Bethe factor of each atom type, 0.023933753 * sum(a_i b_i) A, so that kind 2 gives the mean
// inner potential.  A kind outside 1..4 gives zeros.
void strfac(int32_t kind, const float hkl[3], int32_t cf, double* out1, double* out2, double* out3,
            double* out4, int32_t iflag);

}  // namespace crystal
}  // namespace kyros
