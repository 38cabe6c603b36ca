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

using Label10 = FText<10>;

namespace crystal {

// A crystal: what one load writes, as one object, so that a load can set the previous crystal
// aside and put it back whole.  Counts and their arrays:
//   nsite  XYZ (10, nsite), ATOM_NAMES, JTYPE (nsite); ABX (9, nsite), ZT, LABELS (nsite) of
//          which columns 1..ntype hold the atom types
//   natom  ATPAR (10, capacity), ITYPE, SMULT (capacity), DW (natom): the atoms of the
//          structure-factor sum
//   ngp    GP (ngp, 12)
// The loader fills every array of a crystal before it is used; a release drops the arrays and
// keeps the counts, so readers take their extents from types(), atoms() and operators().
struct Crystal {
    float cell[6] = {};      // a, b, c (A), alpha, beta, gamma (degrees)
    float vol = 0.0f;        // cell volume (A^3)
    int32_t nspg = 0, nset = 0;  // space-group number and setting as supplied
    char syst = ' ';         // lattice-centring letter P A B C F I R V
    double CSUB4[12] = {};   // (3,4) centring translations, one per column; column 1 = 0
    int32_t ncsub = 0;       // number of centring translations in use (1..4)
    int32_t centro = 0;      // 1 when the operator list holds half of the inversion pairs
    char aspg[10] = {};      // first character: lattice letter of the setting
    char alag[20] = {};      // Laue-class name
    int32_t nsite = 0, ntype = 0, natom = 0, ngp = 0;
    MetricBlock metric{};    // seen from Python: its address never changes (see `metric`)

    FArray<float> XYZ;           // (10, nsite): x y z b11 b22 b33 b12 b13 b23 occ
    FArray<Label10> ATOM_NAMES;  // (nsite)
    FArray<int32_t> JTYPE;       // (nsite)
    FArray<float> ABX;           // (9, nsite): a1 b1 a2 b2 a3 b3 a4 b4 c per atom type
    FArray<float> ZT;            // (nsite): atomic number per atom type
    FArray<Label10> LABELS;      // (nsite): element or ion symbol per atom type
    FArray<float> ATPAR;         // (10, capacity): atoms of the structure-factor sum
    FArray<int32_t> ITYPE;       // (capacity)
    FArray<float> SMULT;         // (capacity)
    FArray<float> DW;            // (natom): isotropic B
    FArray<double> GP;           // (ngp, 12): R by rows, then t

    // True from a successful load until the release.
    bool loaded() const { return XYZ.allocated(); }
    // Extents a reader may use: the counts while the arrays are held, 0 after a release.
    int64_t types() const { return ZT.allocated() ? ntype : 0; }
    int64_t atoms() const { return ATPAR.allocated() ? natom : 0; }
    int64_t operators() const { return GP.allocated() ? ngp : 0; }
};

// The crystal of the process (the loader's, read by every component).
extern Crystal state;

// Structure-factor scale state: the accelerating voltage (kV) passed to the electron scattering
// factor and the scale of each kind 1..4.  It is not part of a crystal: the kinematic run,
// the structure-factor table and the powder profile each set it from their own voltage, and
// every later structure factor uses the values of whichever of them ran last (0 before any).
struct Scale {
    double dkv = 0.0;
    float ratio[4] = {};
};
extern Scale scale;

// Who sets the scale: the kinematic run writes kinds 1 to 3 only; the structure-factor table and
// the powder profile write all four.
enum class ScaleSetter { kinematic_run, table };
// Sets `scale` for the voltage kv (kV) and the cell volume of the loaded crystal.
void set_scale(float kv, ScaleSetter who);

extern float pi, twopi;  // 0 until init_constants

// Storage unit of `state`: each allocate drops the old contents first.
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

// The metric block of the crystal, under its shared name.
inline MetricBlock& metric = crystal::state.metric;

}  // namespace kyros
