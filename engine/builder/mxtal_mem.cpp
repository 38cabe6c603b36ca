/*
 * Holds the builder's atom arrays for the cell, the block and the sample, plus a table of
 * blank-filled symbols, and maps slot codes to them. The lookups xyz_of, rval_of, dws_of and
 * itype_of return a family's array for a code or null, so the alloc, reset and free routines do
 * nothing for a code without such an array. The grow routines only enlarge the sample arrays and
 * the symbols, keeping the first mx_nsample atoms or mx_ntype symbols, so those counts must be
 * current before a grow. mx_grow_atoms grows all five sample families by the same m.
 */
#include "builder/mxtal_mem.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace kyros::mxtal {

FArray<double> cell_xyz, sample_xyz, block_xyz, spare_xyz;
FArray<double> sample_z, block_z;
FArray<double> cell_dw, sample_dw, block_dw;
FArray<int32_t> cell_type, sample_type, block_type;
FArray<int32_t> sample_block;
FArray<Symbol10> symbols;

int32_t mx_ncell = 0, mx_nblock = 0, mx_nsample = 0, mx_ntype = 0, mx_nplace = 0;

namespace {

// Of the four families, only coordinates have a spare slot; any other code gives null.
FArray<double>* xyz_of(int32_t code) {
    switch (code) {
        case kCell: return &cell_xyz;
        case kSample: return &sample_xyz;
        case kBlock: return &block_xyz;
        case kSpare: return &spare_xyz;
        default: return nullptr;
    }
}
// Only the sample and the block carry atomic numbers, so kCell gives null here.
FArray<double>* rval_of(int32_t code) {
    return code == kSample ? &sample_z : code == kBlock ? &block_z : nullptr;
}
FArray<double>* dws_of(int32_t code) {
    return code == kCell ? &cell_dw : code == kSample ? &sample_dw : code == kBlock ? &block_dw : nullptr;
}
FArray<int32_t>* itype_of(int32_t code) {
    return code == kCell ? &cell_type : code == kSample ? &sample_type : code == kBlock ? &block_type : nullptr;
}

const Symbol10 kBlank = {{' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}};

// Keeps the first `keep` entries (as far as the array holds them) and makes room for m more.
template <class T, class Saved = T>
void grow(FArray<T>& a, int64_t rows, int32_t keep, int32_t m, const T& fill = T{}) {
    // At most a.size() / rows columns can be kept: with rows 3 and 30 entries, keep 12 becomes 10.
    // An unallocated array keeps nothing.
    const int64_t kept = a.allocated() ? std::clamp<int64_t>(keep, 0, a.size() / rows) : 0;
    // The kept entries are copied out first because allocate drops the old contents.
    std::vector<Saved> saved(static_cast<size_t>(kept * rows));
    for (int64_t i = 0; i < kept * rows; ++i) saved[static_cast<size_t>(i)] = static_cast<Saved>(a.data()[i]);
    // A negative m shrinks the array, but never below zero entries.
    const int64_t n = std::max<int64_t>(kept + m, 0);
    if (rows == 1) a.allocate(n);
    else a.allocate(rows, n);
    // Every entry gets the fill before the kept ones are copied back, so only the new tail keeps
    // it (blanks for symbols).
    for (int64_t i = 1; i <= a.size(); ++i) a(i) = fill;
    // min(kept, n) stops the copy-back from running past the array when a negative m shrinks it
    // below kept.
    for (int64_t i = 0; i < std::min<int64_t>(kept, n) * rows; ++i)
        a.data()[i] = static_cast<T>(saved[static_cast<size_t>(i)]);
}

}  // namespace

void mx_alloc_xyz(int32_t n, int32_t code) {
    // A negative n gives an empty array, not a failure.
    if (FArray<double>* a = xyz_of(code)) a->allocate(3, std::max<int32_t>(n, 0));
}
void mx_alloc_rval(int32_t n, int32_t code) {
    if (FArray<double>* a = rval_of(code)) a->allocate(std::max<int32_t>(n, 0));
}
void mx_alloc_dws(int32_t n, int32_t code) {
    if (FArray<double>* a = dws_of(code)) a->allocate(std::max<int32_t>(n, 0));
}
void mx_alloc_itype(int32_t n, int32_t code) {
    if (FArray<int32_t>* a = itype_of(code)) a->allocate(std::max<int32_t>(n, 0));
}
void mx_alloc_ival(int32_t n) { sample_block.allocate(std::max<int32_t>(n, 0)); }
void mx_alloc_symtab(int32_t n) {
    symbols.allocate(std::max<int32_t>(n, 0));
    // New symbol entries start blank, not zeroed.
    for (int64_t i = 1; i <= symbols.size(); ++i) symbols(i) = kBlank;
}

// Saved is float, so the kept sample coordinates lose precision on every grow.
void mx_grow_xyz(int32_t m) { grow<double, float>(sample_xyz, 3, mx_nsample, m); }
void mx_grow_rval(int32_t m) { grow(sample_z, 1, mx_nsample, m); }
void mx_grow_dws(int32_t m) { grow(sample_dw, 1, mx_nsample, m); }
void mx_grow_itype(int32_t m) { grow(sample_type, 1, mx_nsample, m); }
void mx_grow_ival(int32_t m) { grow(sample_block, 1, mx_nsample, m); }
// Symbols keep mx_ntype entries, not mx_nsample, because the table is indexed by type.
void mx_grow_symtab(int32_t m) { grow(symbols, 1, mx_ntype, m, kBlank); }

void mx_reset_xyz(int32_t n, int32_t code) {
    if (code == kSample) mx_alloc_xyz(n, code);
}
void mx_reset_rval(int32_t n, int32_t code) {
    if (code == kSample) mx_alloc_rval(n, code);
}
void mx_reset_dws(int32_t n, int32_t code) {
    if (code == kSample) mx_alloc_dws(n, code);
}
void mx_reset_itype(int32_t n, int32_t code) {
    if (code == kSample) mx_alloc_itype(n, code);
}

void mx_free_xyz(int32_t code) {
    if (FArray<double>* a = xyz_of(code)) a->release();
}
void mx_free_xyz3() { spare_xyz.release(); }
void mx_free_rval(int32_t code) {
    if (FArray<double>* a = rval_of(code)) a->release();
}
void mx_free_dws(int32_t code) {
    if (FArray<double>* a = dws_of(code)) a->release();
}
void mx_free_itype(int32_t code) {
    if (FArray<int32_t>* a = itype_of(code)) a->release();
}
void mx_free_ival() { sample_block.release(); }
void mx_free_symtab() { symbols.release(); }

void mx_grow_atoms(int32_t m, int32_t k) {
    mx_grow_xyz(m);
    mx_grow_ival(m);
    mx_grow_itype(m);
    mx_grow_dws(m);
    mx_grow_rval(m);
    mx_grow_symtab(k);
}

void mx_free_atoms() {
    mx_free_symtab();
    mx_free_ival();
    // Codes kCell to kBlock cover the three slots with all four families; the spare coordinates
    // are released separately.
    for (int32_t code = kCell; code <= kBlock; ++code) {
        mx_free_itype(code);
        mx_free_dws(code);
        mx_free_xyz(code);
        mx_free_rval(code);
    }
    mx_free_xyz3();
}

}  // namespace kyros::mxtal
