// Atom lists of the crystal builder: the current cell, the current block of cells, and the
// accumulated sample with its table of element symbols.
#pragma once

#include <cstdint>

#include "crystal/farray.h"

namespace kyros::mxtal {

using Symbol10 = FText<10>;

// Slot codes of the array families.
inline constexpr int32_t kCell = 0;
inline constexpr int32_t kSample = 1;
inline constexpr int32_t kBlock = 2;
inline constexpr int32_t kSpare = 3;

extern FArray<double> cell_xyz, sample_xyz, block_xyz, spare_xyz;  // (3, n)
extern FArray<double> sample_z, block_z;                            // (n) atomic numbers
extern FArray<double> cell_dw, sample_dw, block_dw;                 // (n) B values
extern FArray<int32_t> cell_type, sample_type, block_type;          // (n) type indices
extern FArray<int32_t> sample_block;                                // (n) placement number
extern FArray<Symbol10> symbols;                                    // (n) blank-filled symbols

// Counts of the lists (the grows keep the first mx_nsample atoms and mx_ntype symbols).
extern int32_t mx_ncell, mx_nblock, mx_nsample, mx_ntype, mx_nplace;

// Allocate n (at least 0) zeroed entries of the array of a slot code, dropping the old contents.
// A code without an array of that family does nothing.
void mx_alloc_xyz(int32_t n, int32_t code);
void mx_alloc_rval(int32_t n, int32_t code);
void mx_alloc_dws(int32_t n, int32_t code);
void mx_alloc_itype(int32_t n, int32_t code);
void mx_alloc_ival(int32_t n);
void mx_alloc_symtab(int32_t n);

// Grow the sample array of a family by m entries, keeping the first mx_nsample (mx_ntype for
// the symbols).  Coordinates are kept through single precision.
void mx_grow_xyz(int32_t m);
void mx_grow_rval(int32_t m);
void mx_grow_dws(int32_t m);
void mx_grow_itype(int32_t m);
void mx_grow_ival(int32_t m);
void mx_grow_symtab(int32_t m);

// With the sample code: release and allocate n zeroed entries.  Other codes do nothing.
void mx_reset_xyz(int32_t n, int32_t code);
void mx_reset_rval(int32_t n, int32_t code);
void mx_reset_dws(int32_t n, int32_t code);
void mx_reset_itype(int32_t n, int32_t code);

void mx_free_xyz(int32_t code);
void mx_free_xyz3();
void mx_free_rval(int32_t code);
void mx_free_dws(int32_t code);
void mx_free_itype(int32_t code);
void mx_free_ival();
void mx_free_symtab();

// Grows the five sample arrays by m entries and the symbols by k entries.
void mx_grow_atoms(int32_t m, int32_t k);
// Releases every array of the unit.
void mx_free_atoms();

}  // namespace kyros::mxtal
