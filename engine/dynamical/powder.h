// The component `powder`: electron powder-diffraction profiles of the loaded crystal.
//
// One line per distinct lattice-plane spacing within the s limit, weighted by the normalised
// kinematic intensity |U|^2 / lambda^2 (optionally less the absorptive part), spread by a
// pseudo-Voigt peak at its Bragg angle on an even 2-theta grid, plus an optional background.
#pragma once

#include <cstdint>

#include "crystal/farray.h"
#include "kinematic/records.h"

namespace kyros::powder {

// One powder line: the first reflection enumerated with that s and the number of reflections
// (g and -g both counted) that share it.
struct phkl_rec {
    int32_t h, k, l;
    int32_t mult;
};
static_assert(sizeof(phkl_rec) == 16);

// ---- storage unit (1-based) ----------------------------------------------------------------------
extern FArray<phkl_rec> PHKL;  // the lines in ascending s
extern FArray<float> PINT;     // intensity per line
extern FArray<double> PS;      // s = |g|/2 per line (1/A)
extern int32_t npref;          // number of lines

phkl_rec make_phkl(const dif::hkl_rec& hkl, int32_t mult);
void alloc_phkl(int32_t n);  // npref := 0, n records (0, 0, 0, 0)
int32_t get_npref();
void set_npref(int32_t n);
void double_pmult();         // every line counts g and -g
void free_phkl();
void alloc_pint();           // npref entries, all 0
void norm_pint();            // the strongest line from entry 2 on becomes 100
void free_pint();
void alloc_ps(int32_t n);
void free_ps();
void print_pint();
void print_phkl();
void print_ivec3(const int32_t hkl[3]);

// ---- variables seen from Python ------------------------------------------------------------------
extern float wavel;      // electron wavelength of the last profile (A)
extern int32_t isabsp;   // absorption flag of the last profile
inline constexpr int32_t theta2min = 0;
inline constexpr int32_t theta2max = 1;

// ---- routines -------------------------------------------------------------------------------------
// The profile into p (2 x n, column-major): p(1, k) the 2-theta grid (radians), p(2, k) the
// intensity.  0 on success, 1 on failure.
int32_t generate_powder(float* p, int32_t d0, int32_t d1, float kv, float t2max, float smax, float eta,
                        float gamma, int32_t isab, int32_t isbgdon, float bamp, float bgamma, float bmfact);
// Builds PHKL, PS and npref for the box of index ranges; est bounds the number of lines.
void setpwdgls(float smax, int32_t im, int32_t jm, int32_t km, int32_t est, const int32_t* gx,
               const int32_t* gy, const int32_t* gz);
void est_pbeams(float smax, int32_t* im, int32_t* jm, int32_t* km, int32_t* est, int32_t* gx,
                int32_t* gy, int32_t* gz);
// Stable sort of PHKL(1..nb) and PS(1..nb) by s.
void sortphkl(int32_t nb);
// PINT for the current PHKL with the current wavel and isabsp, normalised; releases PHKL.
void sfact_powder();
// Background at xp: bamp times the Pearson VII function of half width bgamma and exponent bmfact.
float bkgd(float xp, float bamp, float bgamma, float bmfact);

}  // namespace kyros::powder
