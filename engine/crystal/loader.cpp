/*
 * Turns the arguments of one load into the crystal `state`. loadcrystal first rejects missing or
 * unphysical input; load_crystal_data then sets the previous crystal aside, builds the metric and
 * volume from the cell, fills one XYZ column per site through xatoms, assigns atom types through
 * lookup_element and the symmetry through spg_ops. With cty 0 the sites stay as given and
 * expand_sites gives each its site multiplicity; otherwise expand_sites_full writes every distinct
 * atom of the cell. DW is filled last from the atoms' anisotropic coefficients, and any failure
 * puts the previous crystal back with *ret = 1.
 */
#include "loader.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "atom_types.h"
#include "constants.h"
#include "crystal_state.h"
#include "metric.h"
#include "spacegroups.h"
#include "util.h"

namespace kyros::crystal {

namespace {

// v + 2 - trunc(v + 2): a coordinate brought into [0, 1) for |v| < 2.
double reduce(double v) {
    // Examples: v = -0.25 gives w = 1.75 and 0.75; v = 1.3 gives 3.3 and 0.3.
    const double w = v + 2.0;
    return w - std::trunc(w);
}
float reduce(float v) {
    const float w = v + 2.0f;
    return w - std::trunc(w);
}

// The image R_k p + t_k of operator k of GP.
void apply(int32_t k, const double p[3], double out[3]) {
    // Row k of GP holds R by rows in columns 1..9 and t in 10..12, so component j takes columns
    // 3j-2..3j and 9+j; j = 2 uses 4, 5, 6 and 11.
    for (int j = 1; j <= 3; ++j)
        out[j - 1] = state.GP(k, 3 * j - 2) * p[0] + state.GP(k, 3 * j - 1) * p[1] + state.GP(k, 3 * j) * p[2] +
                     state.GP(k, 9 + j);
}

// Columns of att that a mode reads.
int32_t columns_needed(int32_t ndw) { return ndw == 1 ? 5 : 10; }

// Equivalent isotropic temperature factor B = 4/3 sum beta_ij gmx_ij of the six coefficients
// b11 b22 b33 b12 b13 b23 (the B of the structure-factor sum).
float equivalent_b(const float* b) {
    // Round trip with xatoms: a cubic cell with a = 4 has gmx(i,i) = 16, and B = 0.64 stored as
    // beta_ii = 0.16 / 16 = 0.01 sums to 0.48, giving 4/3 * 0.48 = 0.64 again.
    const Mat3& g = metric.gmx;
    const double sum = static_cast<double>(b[0]) * g(1, 1) + static_cast<double>(b[1]) * g(2, 2) +
                       static_cast<double>(b[2]) * g(3, 3) + 2.0 * static_cast<double>(b[3]) * g(1, 2) +
                       2.0 * static_cast<double>(b[4]) * g(1, 3) + 2.0 * static_cast<double>(b[5]) * g(2, 3);
    return static_cast<float>(sum) * 4.0f / 3.0f;
}

void report_temperature_factor(int32_t site) {
    FreeLine() << "loadcrystal: site" << site << " has a temperature factor outside" << kMinEquivalentB << "to"
               << kMaxTemperatureFactor;
}

// False (after its message) when a value of the input cannot describe a crystal: a cell constant,
// coordinate, temperature factor or read occupancy that is not finite, a negative occupancy, or a
// temperature factor beyond kMaxTemperatureFactor.
bool input_is_physical(const float cel[6], const float* att, int32_t na, int32_t ndw, int32_t nocc) {
    if (!std::all_of(cel, cel + 6, [](float v) { return std::isfinite(v); })) {
        FreeLine() << "loadcrystal: cell constants not finite";
        return false;
    }
    // One B column or six U columns follow x y z; the occupancy sits in column 5 or 10.
    const int32_t ntemp = ndw == 1 ? 1 : 6;
    const int32_t occ_column = columns_needed(ndw);
    // B, or 8 pi^2 U for the six U.
    const float to_b = ndw == 1 ? 1.0f : 4.0f * constants::kTwoPiSquared;
    for (int32_t i = 1; i <= na; ++i) {
        auto a = [&](int32_t col) { return att[(i - 1) + static_cast<int64_t>(na) * (col - 1)]; };
        bool finite = true;
        for (int32_t col = 1; col <= 3 + ntemp; ++col) finite = finite && std::isfinite(a(col));
        // With nocc 1 the occupancy column is never read, since xatoms stores 1 for every site.
        if (nocc != 1) finite = finite && std::isfinite(a(occ_column));
        if (!finite) {
            FreeLine() << "loadcrystal: site" << i << " has a value that is not finite";
            return false;
        }
        if (nocc != 1 && a(occ_column) < 0.0f) {
            FreeLine() << "loadcrystal: site" << i << " has a negative occupancy";
            return false;
        }
        for (int32_t col = 4; col <= 3 + ntemp; ++col)
            if (!(std::fabs(static_cast<double>(to_b) * a(col)) <= kMaxTemperatureFactor)) {
                report_temperature_factor(i);
                return false;
            }
    }
    return true;
}

}  // namespace

// Fills column i of XYZ: x y z, six anisotropic coefficients b11 b22 b33 b12 b13 b23, then
// occupancy. status is always 1.
void xatoms(int32_t na, int32_t nac, const float* att, int32_t i, int32_t ndw, int32_t nocc,
            int32_t* status) {
    auto a = [&](int32_t col) { return att[(i - 1) + static_cast<int64_t>(na) * (col - 1)]; };
    float* x = state.XYZ.column(i);
    x[0] = a(1);
    x[1] = a(2);
    x[2] = a(3);
    const Mat3& G = metric.gmxr;
    if (ndw == 1) {
        // Isotropic B becomes beta_ij = (B / 4) gmxr_ij; magnitudes under 1e-7 are stored as an
        // exact 0.
        const float u = 0.25f * a(4);
        const double du = u;
        const double g[6] = {G(1, 1), G(2, 2), G(3, 3), G(1, 2), G(1, 3), G(2, 3)};
        for (int c = 0; c < 6; ++c) {
            float b = static_cast<float>(du * g[c]);
            if (std::fabs(b) < 1e-7f) b = 0.0f;
            x[3 + c] = b;
        }
    } else {
        // beta_ij = 2 pi^2 U_ij a*_i a*_j with a*_i = sqrt(gmxr_ii), so the diagonal terms use
        // gmxr_ii itself.
        const float w = constants::kTwoPiSquared;
        float wu[6];
        for (int c = 0; c < 6; ++c) wu[c] = w * a(4 + c);
        const double s1 = std::sqrt(G(1, 1)), s2 = std::sqrt(G(2, 2)), s3 = std::sqrt(G(3, 3));
        x[3] = static_cast<float>(wu[0] * G(1, 1));
        x[4] = static_cast<float>(wu[1] * G(2, 2));
        x[5] = static_cast<float>(wu[2] * G(3, 3));
        x[6] = static_cast<float>(wu[3] * s1 * s2);
        x[7] = static_cast<float>(wu[4] * s1 * s3);
        x[8] = static_cast<float>(wu[5] * s2 * s3);
    }
    const float occ = a(ndw == 1 ? 5 : 10);
    x[9] = nocc == 1 ? 1.0f : occ;
    *status = 1;
}

// Keeps the sites as atoms (ATPAR already holds their copy) and sets SMULT(i) to the fraction of
// the n images that stay distinct: with n = 8 and a site whose images pair up, 4 remain and SMULT
// is 0.5.
void expand_sites(int32_t mode, int64_t nmax) {
    alloc_smult(state.nsite);
    state.natom = state.nsite;
    // Images of p under every operator, plus those of -p when centro is 1.
    const int32_t n = state.ngp * (state.centro + 1);
    std::vector<int32_t> flag(static_cast<size_t>(n > 0 ? n : 0));
    std::vector<double> pos(static_cast<size_t>(3 * (n > 0 ? n : 0)));
    const double tol = static_cast<double>(5e-6f);
    auto P = [&](int32_t m) { return &pos[static_cast<size_t>(3 * (m - 1))]; };

    for (int32_t i = 1; i <= state.nsite; ++i) {
        const double p[3] = {state.XYZ(1, i), state.XYZ(2, i), state.XYZ(3, i)};
        const double minus_p[3] = {-p[0], -p[1], -p[2]};
        for (int32_t k = 1; k <= state.ngp; ++k) {
            apply(k, p, P(k));
            if (state.centro == 1) apply(k, minus_p, P(state.ngp + k));
        }
        for (int32_t m = 1; m <= n; ++m) {
            flag[m - 1] = 1;
            for (int c = 0; c < 3; ++c) P(m)[c] = reduce(P(m)[c]);
        }
        for (int32_t m = 1; m <= n; ++m) {
            if (flag[m - 1] != 1) continue;
            if (mode == 0) {
                // Column 1 of CSUB4 is the zero translation, so c = 1 drops plain duplicates of
                // image m, and the other columns drop images that differ from it by a centring
                // vector.
                for (int32_t c = 1; c <= state.ncsub; ++c) {
                    double q[3];
                    for (int j = 0; j < 3; ++j) q[j] = reduce(P(m)[j] + state.CSUB4[3 * (c - 1) + j]);
                    for (int32_t l = 1; l <= n; ++l) {
                        if (l == m) continue;
                        const double d = std::fabs(P(l)[0] - q[0]) + std::fabs(P(l)[1] - q[1]) +
                                         std::fabs(P(l)[2] - q[2]);
                        if (d < tol) flag[l - 1] = 0;
                    }
                }
            } else {
                // Any other mode compares images directly and never uses the centrings.
                for (int32_t l = 1; l <= n; ++l) {
                    if (l == m || flag[l - 1] != 1) continue;
                    const double d = std::fabs(P(l)[0] - P(m)[0]) + std::fabs(P(l)[1] - P(m)[1]) +
                                     std::fabs(P(l)[2] - P(m)[2]);
                    if (d < tol) flag[l - 1] = 0;
                }
            }
        }
        int32_t kept = 0;
        for (int32_t m = 1; m <= n; ++m) kept += flag[m - 1];
        state.SMULT(i) = n > 0 ? static_cast<float>(kept) / static_cast<float>(n) : 0.0f;
    }
}

void expand_sites_full(int64_t nmax) {
    state.natom = 0;
    const int32_t n = state.ncsub * state.ngp * (state.centro + 1);
    struct Record {
        float v[10];
        int32_t type;
        float flag;
    };
    std::vector<Record> rec(static_cast<size_t>(n > 0 ? n : 0));

    for (int32_t i = 1; i <= state.nsite; ++i) {
        int32_t r = 0;
        const double p[3] = {state.XYZ(1, i), state.XYZ(2, i), state.XYZ(3, i)};
        const double minus_p[3] = {-p[0], -p[1], -p[2]};
        // The loop order fills exactly n records per site, so each site overwrites every record of
        // the previous one.
        for (int32_t m = 1; m <= state.ncsub; ++m) {
            const double* c = &state.CSUB4[3 * (m - 1)];
            for (int sign = 0; sign <= state.centro; ++sign) {
                const double* q = sign == 0 ? p : minus_p;
                for (int32_t k = 1; k <= state.ngp; ++k) {
                    Record& x = rec[static_cast<size_t>(r++)];
                    for (int j = 1; j <= 3; ++j)
                        x.v[j - 1] = static_cast<float>(state.GP(k, 3 * j - 2) * q[0] + state.GP(k, 3 * j - 1) * q[1] +
                                                        state.GP(k, 3 * j) * q[2] + c[j - 1] + state.GP(k, 9 + j));
                    // Temperature coefficients and occupancy come from rows 4..10 of the site as
                    // they stand.
                    for (int j = 3; j < 10; ++j) x.v[j] = state.XYZ(j + 1, i);
                    x.type = state.JTYPE(i);
                }
            }
        }
        // Flags are reset per site because the records are reused.
        for (Record& x : rec) {
            x.flag = 1.0f;
            for (int j = 0; j < 3; ++j) x.v[j] = reduce(x.v[j]);
        }
        for (int32_t m = 0; m < n; ++m) {
            if (rec[m].flag != 1.0f) continue;
            for (int32_t l = 0; l < n; ++l) {
                if (l == m || rec[l].flag != 1.0f) continue;
                const float d = std::fabs(rec[l].v[0] - rec[m].v[0]) +
                                std::fabs(rec[l].v[1] - rec[m].v[1]) +
                                std::fabs(rec[l].v[2] - rec[m].v[2]);
                if (d < 0.005f) rec[l].flag = 0.0f;
            }
        }
        for (const Record& x : rec) {
            // With the caller's nmax, one more than the largest possible image count, this cap is
            // never reached.
            if (x.flag != 1.0f || state.natom >= nmax) continue;
            ++state.natom;
            for (int j = 0; j < 10; ++j) state.ATPAR(j + 1, state.natom) = x.v[j];
            state.ITYPE(state.natom) = x.type;
            state.SMULT(state.natom) = 1.0f;
        }
    }
}

void load_crystal_data(const float cel[6], int32_t na, int32_t nac, const float* att,
                       const char* aarr, const int32_t spg[2], int32_t ndw, int32_t nocc,
                       int32_t cty, int32_t* ret) {
    // The previous crystal is set aside whole; a failed load puts it back.
    Crystal saved = std::exchange(state, Crystal{});
    auto fail = [&](const char* message) {
        if (message != nullptr) FreeLine() << message;
        state = std::move(saved);
        *ret = 1;
    };

    std::memcpy(state.cell, cel, sizeof state.cell);
    float cosines[3];
    for (int j = 0; j < 3; ++j) {
        // Degrees to radians; this relies on init_constants, without which pi is 0 and every
        // cosine is 1.
        const float x = pi * state.cell[3 + j];
        cosines[j] = static_cast<float>(std::cos(static_cast<double>(x) / 180.0));
    }
    const float p[6] = {state.cell[0], state.cell[1], state.cell[2], cosines[0], cosines[1], cosines[2]};
    if (!set_metric(p)) {  // the inversion message is printed
        fail(nullptr);
        return;
    }
    const float ca = cosines[0], cb = cosines[1], cg = cosines[2];
    // Example: a cubic cell with a = 4 and all angles 90 gives vol close to 64.
    state.vol = state.cell[0] * state.cell[1] * state.cell[2] *
          std::sqrt(1.0f - ca * ca - cb * cb - cg * cg + 2.0f * ca * cb * cg);

    // alloc_xyz sets nsite = na; ntype starts at 0 because lookup_element appends each new type.
    alloc_xyz(na);
    alloc_abx(na);
    alloc_jtype(na);
    alloc_zt(na);
    alloc_labels(na);
    alloc_atom_names(na);
    state.ntype = 0;
    for (int32_t i = 1; i <= state.nsite; ++i) {
        char* label = state.ATOM_NAMES(i).c;
        // Label i occupies 10 characters of aarr; NULs become blanks so that symbol parsing sees
        // blank-padded text.
        std::memcpy(label, aarr + 10 * static_cast<int64_t>(i - 1), 10);
        for (int c = 0; c < 10; ++c)
            if (label[c] == '\0') label[c] = ' ';  // text fields are blank-padded
        int32_t status = 0;
        xatoms(na, nac, att, i, ndw, nocc, &status);
        // The negated comparison also catches a NaN B.
        if (!(equivalent_b(state.XYZ.column(i) + 3) >= kMinEquivalentB)) {
            report_temperature_factor(i);
            fail(nullptr);
            return;
        }
        // Reuses status, which xatoms always leaves at 1, for the type lookup result.
        lookup_element(i, &state.ntype, &status);
        if (status == 0) {
            fail("Error validating input crystal data");
            return;
        }
    }

    state.nspg = spg[0];
    state.nset = spg[1];
    int32_t status = 0;
    spg_ops(state.nspg, state.nset, &state.syst, state.CSUB4, &state.ncsub, &state.centro, state.aspg, state.alag, &status);
    if (status != 0) {
        fail("Error in space group look up");
        return;
    }

    // cty 0 keeps the asymmetric sites: ATPAR copies XYZ and ITYPE copies JTYPE before
    // multiplicities are computed.
    if (cty == 0) {
        alloc_atpar(state.nsite);
        alloc_itype(state.nsite);
        for (int32_t i = 1; i <= state.nsite; ++i) {
            state.ITYPE(i) = state.JTYPE(i);
            for (int j = 1; j <= 10; ++j) state.ATPAR(j, i) = state.XYZ(j, i);
        }
        expand_sites(0, static_cast<int64_t>(state.centro + 1) * state.ngp * state.nsite + 1);
    } else {
        // Example: centro 1, 4 sites, 24 operators and 2 centrings give 2 * 4 * 24 * 2 + 1 = 385.
        const int64_t nmax = static_cast<int64_t>(state.centro + 1) * state.nsite * state.ngp * state.ncsub + 1;
        if (nmax > kMaxCellAtoms) {
            FreeLine() << "Too many atoms in the cell:" << nmax << "at most" << kMaxCellAtoms;
            fail(nullptr);
            return;
        }
        alloc_atpar(nmax);
        alloc_itype(nmax);
        alloc_smult(nmax);
        expand_sites_full(nmax);
    }

    alloc_dw(state.natom);
    // Each atom's isotropic B comes from rows 4..9 of its ATPAR column.
    for (int32_t j = 1; j <= state.natom; ++j) state.DW(j) = equivalent_b(state.ATPAR.column(j) + 3);
}

void loadcrystal(const float cel[6], const float* att, const char* aarr, const int32_t spg[2],
                 int32_t ndw, int32_t nocc, int32_t cty, int32_t* ret, int32_t na, int32_t nac) {
    // With no place to report, the call does nothing; otherwise *ret stays 1 until every check has
    // passed.
    if (ret == nullptr) return;
    *ret = 1;
    // att and aarr may be null only when there are no sites.
    if (cel == nullptr || spg == nullptr || (na > 0 && (att == nullptr || aarr == nullptr))) {
        FreeLine() << "loadcrystal: missing argument";
        return;
    }
    if (na < 0 || na > kMaxSites) {
        FreeLine() << "loadcrystal: number of sites" << na << "outside 0 to"
                   << static_cast<int32_t>(kMaxSites);
        return;
    }
    if (na > 0 && nac < columns_needed(ndw)) {
        FreeLine() << "loadcrystal: att has" << nac << "columns, this mode reads"
                   << columns_needed(ndw);
        return;
    }
    if (!input_is_physical(cel, att, na, ndw, nocc)) return;
    *ret = 0;
    init_constants();
    load_crystal_data(cel, na, nac, att, aarr, spg, ndw, nocc, cty, ret);
}

}  // namespace kyros::crystal
