/*
 * Holds the process's single crystal `state`, the structure-factor `scale` and the pi and twopi
 * copies, with an allocate and a release helper for each array of `state` and a print-out of the
 * whole crystal. The loader calls the alloc helpers while it fills `state`, and
 * free_crystal_arrays drops every array in one call. set_scale reads the volume of the loaded
 * crystal, so its values mean something only after a load. crystal_printall caps every print by
 * what each array holds, so it also runs after a release.
 */
#include "crystal_state.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "constants.h"
#include "util.h"

namespace kyros {
namespace crystal {

Crystal state;
Scale scale;
float pi, twopi;

// Example: vol = 100 A^3 and kv = 200 give ratio[1] = 47.87801 / 100 = 0.4788 and, with gamma = 1
// + 0.001956934 * 200 = 1.3914, ratio[2] = 1.3914 / (pi * 100) = 0.00443.
void set_scale(float kv, ScaleSetter who) {
    scale.dkv = kv;
    scale.ratio[0] = 1.0f;
    scale.ratio[1] = constants::potential_scale(state.vol);
    scale.ratio[2] = constants::u_scale(kv, state.vol);
    // The kinematic run leaves ratio[3] at whatever the last table or powder call stored, or 0 if
    // there was none.
    if (who == ScaleSetter::table) scale.ratio[3] = 1.0f;
}

// nsite is zeroed before the allocation and set only after it, so if the allocation throws, nsite
// does not claim columns that XYZ lacks.
void alloc_xyz(int32_t n) { state.nsite = 0; state.XYZ.allocate(10, n); state.nsite = n; }
void alloc_abx(int32_t n) { state.ABX.allocate(9, n); }
void alloc_atpar(int64_t n) { state.ATPAR.allocate(10, n); }
void alloc_jtype(int32_t n) { state.JTYPE.allocate(n); }
void alloc_itype(int64_t n) { state.ITYPE.allocate(n); }
void alloc_zt(int32_t n) { state.ZT.allocate(n); }
void alloc_smult(int64_t n) { state.SMULT.allocate(n); }
void alloc_dw(int64_t n) { state.DW.allocate(n); }
void alloc_labels(int32_t n) { state.LABELS.allocate(n); }
void alloc_atom_names(int32_t n) { state.ATOM_NAMES.allocate(n); }
// Same order as alloc_xyz: ngp turns n only once GP holds n rows of 12 entries.
void alloc_gp(int32_t n) { state.ngp = 0; state.GP.allocate(n, 12); state.ngp = n; }

void free_xyz() { state.XYZ.release(); }
void free_abx() { state.ABX.release(); }
void free_atpar() { state.ATPAR.release(); }
void free_jtype() { state.JTYPE.release(); }
void free_itype() { state.ITYPE.release(); }
void free_zt() { state.ZT.release(); }
void free_smult() { state.SMULT.release(); }
void free_dw() { state.DW.release(); }
void free_labels() { state.LABELS.release(); }
void free_atom_names() { state.ATOM_NAMES.release(); }
void free_gp() { state.GP.release(); state.ngp = 0; }

// free_gp is the only release here that also zeroes a count (ngp); nsite, ntype and natom keep
// their values, which is why readers go through types(), atoms() and operators().
void free_crystal_arrays() {
    free_xyz();
    free_abx();
    free_atpar();
    free_jtype();
    free_itype();
    free_zt();
    free_labels();
    free_gp();
    free_smult();
    free_dw();
    free_atom_names();
}

// The loader calls this before it turns cell angles into cosines; until then pi and twopi are 0.
void init_constants() {
    pi = constants::kPi;
    twopi = constants::kTwoPi;
}

namespace {

// The number of entries of an array that a print-out may show: never more than it holds.
int64_t shown(const FArray<float>& a, int64_t want) { return std::min<int64_t>(want, a.size()); }
// After a release size() is 0, so the print shows nothing whatever the counts say.
int64_t shown(const FArray<int32_t>& a, int64_t want) { return std::min<int64_t>(want, a.size()); }

// Columns of a (rows x n) array that may be shown.
int64_t shown_columns(const FArray<float>& a, int64_t rows, int64_t want) {
    // Whole columns present: XYZ with 10 rows and 30 entries gives 3 columns even when nsite is 5;
    // rows of 0 gives 0.
    return std::min<int64_t>(want, rows > 0 ? a.size() / rows : 0);
}

// Labels are 10 blank-padded characters without a terminator, so each is written with an explicit
// width.
void print_labels(const char* title, const FArray<Label10>& a) {
    FreeLine line;
    line << title;
    for (int64_t i = 1; i <= a.size(); ++i) line.text(a(i).c, 10);
}

}  // namespace

void crystal_printall() {
    const Crystal& c = state;
    FreeLine() << "GMX: ";
    print_matrix8(metric.gmx.a, 3, 3);
    FreeLine() << "GMXR: ";
    print_matrix8(metric.gmxr.a, 3, 3);
    FreeLine() << "NUM SITE: " << c.nsite;
    FreeLine() << "XYZ: ";
    // XYZ and ATPAR have 10 rows and ABX 9; all three are shown up to nsite columns.
    print_matrix4(c.XYZ.data(), 10, shown_columns(c.XYZ, 10, c.nsite));
    FreeLine() << "ABX: ";
    print_matrix4(c.ABX.data(), 9, shown_columns(c.ABX, 9, c.nsite));
    FreeLine() << "ATPAR: ";
    print_matrix4(c.ATPAR.data(), 10, shown_columns(c.ATPAR, 10, c.nsite));
    FreeLine() << "NUM GP: " << c.ngp;
    FreeLine() << "GP: ";
    // GP is (ngp, 12) column-major, so it prints with extent(1) = ngp rows and 12 columns, and
    // with 0 columns once released.
    print_matrix8(c.GP.data(), c.GP.extent(1), c.GP.allocated() ? 12 : 0);
    FreeLine() << "NUM TYPE: " << c.ntype;
    FreeLine() << "SMULT: ";
    // These vectors are shown up to ntype entries, capped by what each array holds.
    print_vector4(c.SMULT.data(), shown(c.SMULT, c.ntype));
    FreeLine() << "DW: ";
    print_vector4(c.DW.data(), shown(c.DW, c.ntype));
    FreeLine() << "JTYPE: ";
    print_ivector(c.JTYPE.data(), shown(c.JTYPE, c.ntype));
    FreeLine() << "ITYPE: ";
    print_ivector(c.ITYPE.data(), shown(c.ITYPE, c.ntype));
    FreeLine() << "ZT: ";
    print_vector4(c.ZT.data(), shown(c.ZT, c.ntype));
    print_labels("LABELS: ", c.LABELS);
    print_labels("ATOM NAMES: ", c.ATOM_NAMES);
    FreeLine() << "-----Space Group info----";
    // syst is one character, and aspg and alag are fixed-width fields that need not be terminated,
    // so they print with set widths.
    FreeLine().text("syst: ", 6).text(&c.syst, 1);
    FreeLine().text("aspg, alag: ", 12).text(c.aspg, 10).text(c.alag, 20);
    FreeLine() << "nspg,nset,centro: " << c.nspg << c.nset << c.centro;
    FreeLine() << "CSUB4: " << c.ncsub;
    print_matrix8(c.CSUB4, 3, 4);
    FreeLine() << "-----Crystal & Misc Info-----";
    FreeLine() << "cell constants & vol: " << c.cell[0] << c.cell[1] << c.cell[2] << c.cell[3] << c.cell[4]
               << c.cell[5] << c.vol;
}

}  // namespace crystal
}  // namespace kyros
