// Atom types of the crystal: the X-ray form-factor table of 212 atomic and ionic species and the
// lookup of a site label's element or ion symbol.
#pragma once

#include <cstdint>

namespace kyros::crystal {

constexpr int32_t kSpeciesTotal = 212;

// Assigns the atom type of site i (1-based) of the crystal being loaded: upper-cases
// ATOM_NAMES(i) in place, takes its symbol (the text before the first '#', else the whole
// trimmed label), and finds it among LABELS(1..ntype) or adds it as type ntype + 1 with the
// species' coefficients in ABX and atomic number in ZT.  JTYPE(i) receives the type.
// status 1 found or added; 0 when the symbol is no species (the new type is counted all the same).
void lookup_element(int32_t i, int32_t* ntype, int32_t* status);

// The atomic number and nine coefficients (a1 b1 a2 b2 a3 b3 a4 b4 c) of the species named by
// the first 5 characters of symbol, taken as they stand (upper case, blank-padded).
// status 0, or -1 when it is no species.
void element_sfcoef(const char* symbol, int32_t* z, float* coef, int32_t* status);

// 1-based index of the species whose name (either ion notation) is the first 5 characters of
// key followed by a blank; 0 when there is none.
int32_t species_index(const char* key5);

// Name (notation A, 6 characters, blank-padded), coefficients and atomic number of species
// 1..212, for print-outs and tests.
const char* species_name(int32_t index);
const double* species_coefficients(int32_t index);
int32_t species_z(int32_t index);

}  // namespace kyros::crystal
