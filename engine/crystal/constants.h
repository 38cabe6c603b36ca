// Physical constants of the engine and the formulas built on them: electron wavelength,
// relativistic factors, the structure-factor scales and the screened-atom estimate of the beam
// selection.  Each value is written here once, in the precision and with the digits the results
// are computed with (changing a digit changes published results).
//
// Sources: the electron rest energy m0c^2 = 511.0 keV and the Bohr radius a0 = 0.5289 A as
// used by the tabulations of electron scattering factors (relativistic electron optics, e.g.
// Reimer & Kohl, Transmission Electron Microscopy, ch. 2; Hirsch, Howie, Nicholson, Pashley &
// Whelan, Electron Microscopy of Thin Crystals, app. 4); the Mott-Bethe formula and the
// conversion of scattering factors to potentials of International Tables for Crystallography
// Vol. C, sec. 4.3.1.
#pragma once

#include <cmath>

namespace kyros::constants {

// pi and 2 pi of the crystal model, in single precision.
inline constexpr float kPi = 3.1415927f;
inline constexpr float kTwoPi = 6.2831855f;

// ---- Electron wavelength -------------------------------------------------------------------------
// lambda = h / sqrt(2 m0 e V (1 + e V / (2 m0 c^2))): with V in kV,
// lambda (A) = 0.3878314 / sqrt(kV (1 + 0.000978467 kV)).
inline constexpr double kWavelengthAt1kV = 0.3878314;  // h / sqrt(2 m0 e * 1 kV), A
inline constexpr float kHalfInverseRestEnergy = 0.000978467f;  // 1 / (2 m0c^2), 1/kV
static_assert(static_cast<float>(kWavelengthAt1kV) == 0.3878314f);

// A voltage (kV) that gives electrons a wavelength: positive and finite.
inline bool usable_voltage(float kv) { return kv > 0.0f && std::isfinite(kv); }

// Wavelength (A) of the kinematic run: kV (1 + c kV) in single precision, the rest in double.
inline double electron_wavelength(float kv) {
    const float product = kv * (1.0f + kHalfInverseRestEnergy * kv);
    return kWavelengthAt1kV / std::sqrt(static_cast<double>(product));
}

// Wavelength (A) of the powder profile: the two constants in single precision, the expression in
// double precision, the result in single precision.
inline float electron_wavelength_single(float kv) {
    const double k = static_cast<float>(kWavelengthAt1kV);
    return static_cast<float>(
        k / std::sqrt(static_cast<double>(kv) * (1.0 + static_cast<double>(kHalfInverseRestEnergy) * kv)));
}

// ---- Relativistic factors ------------------------------------------------------------------------
// gamma = 1 + E / m0c^2 with E = kV (keV), 1 / m0c^2 = 1 / 511.0 keV.
inline constexpr float kInverseRestEnergy = 0.001956934f;  // 1 / m0c^2, 1/kV

inline float relativistic_gamma(float kv) { return 1.0f + kInverseRestEnergy * kv; }

// beta = v / c = sqrt(1 - 1 / gamma^2) = sqrt(1 - (m0c^2)^2 / (E (E + 2 m0c^2) + (m0c^2)^2)),
// E in keV, with (m0c^2)^2 = 261127 keV^2 (m0c^2 = 511.006 keV) and 2 m0c^2 = 1022 keV.
inline constexpr double kRestEnergySquared = 261127.0;  // (m0c^2)^2, keV^2
inline constexpr double kTwiceRestEnergy = 1022.0;      // 2 m0c^2, keV

inline double electron_speed_ratio(double kv) {
    return std::sqrt(1.0 - kRestEnergySquared / (kv * (kv + kTwiceRestEnergy) + kRestEnergySquared));
}

// ---- Scattering factors and structure-factor scales ----------------------------------------------
// Mott-Bethe formula: f_e(s) = m0 e^2 / (8 pi eps0 h^2) (Z - f_x(s)) / s^2 = (Z - f_x) / (8 pi^2 a0 s^2),
// with 1 / (8 pi^2 a0) = 0.023933753 A^-1 ... f_e in A for s in 1/A.
inline constexpr float kMottBethe = 0.023933753f;  // 1 / (8 pi^2 a0), 1/A

// Fourier coefficient of the crystal potential from the electron structure factor F (A):
// V_g = h^2 / (2 pi m0 e) F / Omega = 47.87801 F / Omega (V, Omega in A^3).
inline constexpr float kPotentialPerFactor = 47.87801f;  // h^2 / (2 pi m0 e), V A^2

// Scale of kind 2 (potential V): 47.87801 / Omega.
inline float potential_scale(float vol) { return kPotentialPerFactor / vol; }
// Scale of kind 3 (U = 2 m e V_g / h^2 = gamma F / (pi Omega)): gamma / (pi Omega).
inline float u_scale(float kv, float vol) { return relativistic_gamma(kv) / (kPi * vol); }

// Anisotropic temperature factor from U (A^2): beta_ij = 2 pi^2 U_ij a*_i a*_j, 2 pi^2 to four
// decimals.
inline constexpr float kTwoPiSquared = 19.7392f;

// ---- Screened-atom estimate of the beam selection ------------------------------------------------
// Wentzel atom, potential Z e^2 exp(-r/R) / r with R = a0 Z^(-1/3): its Mott-Bethe scattering
// factor is f(s) = Z / (8 pi^2 a0) / (s^2 + rs), rs = (1 / (4 pi R))^2 = (Z^(1/3) / (4 a0 pi))^2.
inline constexpr float kFourBohrRadii = 2.1156f;      // 4 a0, A
inline constexpr float kScreeningExponent = 0.3333f;  // 1/3 as the selection takes it
inline constexpr double kWentzelMottBethe = 0.02395;  // 1 / (8 pi^2 a0), 1/A, as the selection takes it

// ---- Screen -----------------------------------------------------------------------------------
// Half the side of the 150 mm square screen window (mm).
inline constexpr float kScreenHalfWidth = 75.0f;

}  // namespace kyros::constants
