#include "crystal_state.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "util.h"

namespace kyros {

MetricBlock metric{};

namespace crystal {

float cell[6];
float vol;
int32_t nspg, nset;
char syst = ' ';
double CSUB4[12];
int32_t ncsub;
int32_t centro;
char aspg[10];
char alag[20];
float pi, twopi;
int32_t nsite, ntype, natom, ngp;
double dkv;
float ratio[4];

FArray<float> XYZ;
FArray<Label10> ATOM_NAMES;
FArray<int32_t> JTYPE;
FArray<float> ABX;
FArray<float> ZT;
FArray<Label10> LABELS;
FArray<float> ATPAR;
FArray<int32_t> ITYPE;
FArray<float> SMULT;
FArray<float> DW;
FArray<double> GP;

void alloc_xyz(int32_t n) { nsite = 0; XYZ.allocate(10, n); nsite = n; }
void alloc_abx(int32_t n) { ABX.allocate(9, n); }
void alloc_atpar(int64_t n) { ATPAR.allocate(10, n); }
void alloc_jtype(int32_t n) { JTYPE.allocate(n); }
void alloc_itype(int64_t n) { ITYPE.allocate(n); }
void alloc_zt(int32_t n) { ZT.allocate(n); }
void alloc_smult(int64_t n) { SMULT.allocate(n); }
void alloc_dw(int64_t n) { DW.allocate(n); }
void alloc_labels(int32_t n) { LABELS.allocate(n); }
void alloc_atom_names(int32_t n) { ATOM_NAMES.allocate(n); }
void alloc_gp(int32_t n) { ngp = 0; GP.allocate(n, 12); ngp = n; }

void free_xyz() { XYZ.release(); }
void free_abx() { ABX.release(); }
void free_atpar() { ATPAR.release(); }
void free_jtype() { JTYPE.release(); }
void free_itype() { ITYPE.release(); }
void free_zt() { ZT.release(); }
void free_smult() { SMULT.release(); }
void free_dw() { DW.release(); }
void free_labels() { LABELS.release(); }
void free_atom_names() { ATOM_NAMES.release(); }
void free_gp() { GP.release(); ngp = 0; }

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

void init_constants() {
    pi = 3.1415927f;
    twopi = 6.2831855f;
}

namespace {

// The number of entries of an array that a print-out may show: never more than it holds.
int64_t shown(const FArray<float>& a, int64_t want) { return std::min<int64_t>(want, a.size()); }
int64_t shown(const FArray<int32_t>& a, int64_t want) { return std::min<int64_t>(want, a.size()); }

// Columns of a (rows x n) array that may be shown.
int64_t shown_columns(const FArray<float>& a, int64_t rows, int64_t want) {
    return std::min<int64_t>(want, rows > 0 ? a.size() / rows : 0);
}

void print_labels(const char* title, const FArray<Label10>& a) {
    FreeLine line;
    line << title;
    for (int64_t i = 1; i <= a.size(); ++i) line.text(a(i).c, 10);
}

}  // namespace

void crystal_printall() {
    FreeLine() << "GMX: ";
    print_matrix8(metric.gmx.a, 3, 3);
    FreeLine() << "GMXR: ";
    print_matrix8(metric.gmxr.a, 3, 3);
    FreeLine() << "NUM SITE: " << nsite;
    FreeLine() << "XYZ: ";
    print_matrix4(XYZ.data(), 10, shown_columns(XYZ, 10, nsite));
    FreeLine() << "ABX: ";
    print_matrix4(ABX.data(), 9, shown_columns(ABX, 9, nsite));
    FreeLine() << "ATPAR: ";
    print_matrix4(ATPAR.data(), 10, shown_columns(ATPAR, 10, nsite));
    FreeLine() << "NUM GP: " << ngp;
    FreeLine() << "GP: ";
    print_matrix8(GP.data(), GP.extent(1), GP.allocated() ? 12 : 0);
    FreeLine() << "NUM TYPE: " << ntype;
    FreeLine() << "SMULT: ";
    print_vector4(SMULT.data(), shown(SMULT, ntype));
    FreeLine() << "DW: ";
    print_vector4(DW.data(), shown(DW, ntype));
    FreeLine() << "JTYPE: ";
    print_ivector(JTYPE.data(), shown(JTYPE, ntype));
    FreeLine() << "ITYPE: ";
    print_ivector(ITYPE.data(), shown(ITYPE, ntype));
    FreeLine() << "ZT: ";
    print_vector4(ZT.data(), shown(ZT, ntype));
    print_labels("LABELS: ", LABELS);
    print_labels("ATOM NAMES: ", ATOM_NAMES);
    FreeLine() << "-----Space Group info----";
    FreeLine().text("syst: ", 6).text(&syst, 1);
    FreeLine().text("aspg, alag: ", 12).text(aspg, 10).text(alag, 20);
    FreeLine() << "nspg,nset,centro: " << nspg << nset << centro;
    FreeLine() << "CSUB4: " << ncsub;
    print_matrix8(CSUB4, 3, 4);
    FreeLine() << "-----Crystal & Misc Info-----";
    FreeLine() << "cell constants & vol: " << cell[0] << cell[1] << cell[2] << cell[3] << cell[4]
               << cell[5] << vol;
}

}  // namespace crystal
}  // namespace kyros
