// The one crystal the engine holds: cell, sites, atom types, symmetry, and the metric block.
#pragma once

#include <cstdint>

#include "farray.h"

namespace kyros {

// Metric block, shared by every component (and seen from Python as kyros.metric).
struct MetricBlock {
    Mat3 gmx;   // direct metric tensor
    Mat3 gmxr;  // reciprocal metric tensor, the inverse of gmx
};
extern MetricBlock metric;

using Label10 = FText<10>;

namespace crystal {

// Scalars
extern float cell[6];        // a, b, c (A), alpha, beta, gamma (degrees)
extern float vol;            // cell volume (A^3)
extern int32_t nspg, nset;   // space-group number and setting as supplied
extern char syst;            // lattice-centring letter P A B C F I R V
extern double CSUB4[12];     // (3,4) centring translations, one per column; column 1 = 0
extern int32_t ncsub;        // number of centring translations in use (1..4)
extern int32_t centro;       // 1 when the operator list holds half of the inversion pairs
extern char aspg[10];        // first character: lattice letter of the setting
extern char alag[20];        // Laue-class name
extern float pi, twopi;
extern int32_t nsite, ntype, natom, ngp;
extern double dkv;           // accelerating voltage (kV) for the electron scattering factor
extern float ratio[4];       // structure-factor scale per kind 1..4

// Arrays (column-major, 1-based)
extern FArray<float> XYZ;           // (10, nsite): x y z b11 b22 b33 b12 b13 b23 occ
extern FArray<Label10> ATOM_NAMES;  // (nsite)
extern FArray<int32_t> JTYPE;       // (nsite)
extern FArray<float> ABX;           // (9, nsite): a1 b1 a2 b2 a3 b3 a4 b4 c per atom type
extern FArray<float> ZT;            // (nsite): atomic number per atom type
extern FArray<Label10> LABELS;      // (nsite): element or ion symbol per atom type
extern FArray<float> ATPAR;         // (10, capacity): atoms of the structure-factor sum
extern FArray<int32_t> ITYPE;       // (capacity)
extern FArray<float> SMULT;         // (capacity)
extern FArray<float> DW;            // (natom): isotropic B
extern FArray<double> GP;           // (ngp, 12): R by rows, then t

// Storage unit: each allocate drops the old contents first.
void alloc_xyz(int32_t n);  // nsite := 0 before, n after
void alloc_abx(int32_t n);
void alloc_atpar(int64_t n);
void alloc_jtype(int32_t n);
void alloc_itype(int64_t n);
void alloc_zt(int32_t n);
void alloc_smult(int64_t n);
void alloc_dw(int64_t n);
void alloc_labels(int32_t n);
void alloc_atom_names(int32_t n);
void alloc_gp(int32_t n);   // ngp := 0 before, n after

void free_xyz();
void free_abx();
void free_atpar();
void free_jtype();
void free_itype();
void free_zt();
void free_smult();
void free_dw();
void free_labels();
void free_atom_names();
void free_gp();             // also ngp := 0

// Releases every crystal array (dif.crystaldelete).  Counts, scalars and metric stay.
void free_crystal_arrays();

// pi and twopi.
void init_constants();

// Diagnostic print-out of the whole crystal (dif.crystal_printall).
void crystal_printall();

}  // namespace crystal
}  // namespace kyros
