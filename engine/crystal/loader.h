// The crystal loader: cell, sites, atom types, symmetry and the atoms of the structure-factor sum.
#pragma once

#include <cstdint>

namespace kyros::crystal {

// Largest number of input sites one load accepts.
constexpr int64_t kMaxSites = 1000000;
// Largest atom capacity of the full-cell expansion (sites x operators x centrings x inversion).
constexpr int64_t kMaxCellAtoms = int64_t{1} << 24;

// Bounds of a site's temperature factor (A^2).  The largest: |B| (and |8 pi^2 U_ij|) at most
// 1e4 A^2, a root-mean-square displacement of 11 A, about a hundred times the temperature factors
// of real structures; the products of the exponent then stay finite in single precision for
// every reflection.  The smallest: an equivalent isotropic B (the B of the structure-factor sum,
// 4/3 sum beta_ij gmx_ij) of -2 A^2; the Debye-Waller factor exp(-B s^2) is then below
// exp(72) = 2e31 up to s = 6 1/A, where the scattering-factor tables end, leaving seven decades to
// the single-precision limit for the sum over the atoms.  Slightly negative refined values load.
constexpr float kMaxTemperatureFactor = 1e4f;
constexpr float kMinEquivalentB = -2.0f;

// Loads a crystal.  cel: a, b, c (A), alpha, beta, gamma (degrees).  att is column-major
// (na rows, nac columns): x, y, z, then with ndw = 1 B in column 4 and the occupancy in column 5,
// otherwise U11 U22 U33 U12 U13 U23 in columns 4-9 and the occupancy in column 10.
// aarr holds na labels of 10 characters each, label i at aarr + 10*(i-1).
// spg: space-group number and setting.  nocc = 1 sets every occupancy to 1.  cty = 0 keeps the
// input sites weighted by their share of the general position; any other value expands the
// whole cell.
// ret: 0 success, 1 failure.  A call that is refused or fails leaves the previous crystal as it
// was.  Refused: a cell constant, coordinate, temperature factor or (read) occupancy that is not
// finite, a negative occupancy, a temperature factor outside the bounds above.
void loadcrystal(const float cel[6], const float* att, const char* aarr, const int32_t spg[2],
                 int32_t ndw, int32_t nocc, int32_t cty, int32_t* ret, int32_t na, int32_t nac);

// The loader proper, for arguments already checked.
void load_crystal_data(const float cel[6], int32_t na, int32_t nac, const float* att,
                       const char* aarr, const int32_t spg[2], int32_t ndw, int32_t nocc,
                       int32_t cty, int32_t* ret);

// Reads row i of att into XYZ(1..10, i); status 1.
void xatoms(int32_t na, int32_t nac, const float* att, int32_t i, int32_t ndw, int32_t nocc,
            int32_t* status);

// Asymmetric-unit mode: SMULT(i) := share of the general position that site i occupies.
// mode 0 merges images modulo the centring translations (the loader's mode).
void expand_sites(int32_t mode, int64_t nmax);

// Full-cell mode: every distinct atom of the cell into ATPAR, ITYPE, SMULT (allocated for nmax).
void expand_sites_full(int64_t nmax);

}  // namespace kyros::crystal
