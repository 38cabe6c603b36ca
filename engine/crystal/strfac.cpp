#include "strfac.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstring>
#include <map>
#include <new>
#include <utility>
#include <vector>

#include "constants.h"
#include "crystal_state.h"
#include "metric.h"
#include "scattering.h"

namespace kyros {
namespace crystal {

namespace {

// Phase in degrees of (re, im), in (-180, 180].
double phase_degrees(double re, double im, double amplitude) {
    double ph = 0.0;
    if (amplitude > 1e-7) ph = std::asin(std::clamp(im / amplitude, -1.0, 1.0)) * 180.0 / pi;
    if (re < 0.0) ph = (std::fabs(im) > 1e-6 && im < 0.0) ? std::fabs(ph) - 180.0 : 180.0 - std::fabs(ph);
    return ph;
}

// Work storage of one structure factor, kept between calls (the engine runs on one thread) to
// spare an allocation per reflection.
struct Work {
    std::vector<float> factor;       // elastic factor per atom type
    std::vector<float> hrot;         // rotated indices, three per operator
    std::vector<float> offset;       // phase offset per operator
    std::vector<double> absorptive;  // absorptive factor per absorption group
};

// Atoms of one atom type with one temperature factor share their absorptive factor, so it is
// evaluated once per such group and reflection.  The groups are made again only when the atoms'
// types or temperature factors differ from those they were made from.
class AbsorptionGroups {
public:
    // false: no storage.
    bool update(int64_t natom) {
        const int32_t* types = state.ITYPE.data();
        const float* dw = state.DW.data();
        const size_t n = static_cast<size_t>(natom);
        if (n == key_type_.size() &&
            (n == 0 || (std::equal(types, types + n, key_type_.begin()) &&
                        std::memcmp(dw, key_dw_.data(), n * sizeof(float)) == 0)))
            return true;
        try {
            rebuild(types, dw, n);
        } catch (const std::bad_alloc&) {
            clear();
            return false;
        }
        return true;
    }
    size_t count() const { return type_.size(); }
    int32_t group_of(int64_t j) const { return group_[static_cast<size_t>(j - 1)]; }
    int32_t type(size_t g) const { return type_[g]; }
    // Debye-Waller parameter M (A^2) of the absorptive factor: the atom's B, at least 0.05.
    double m(size_t g) const { return m_[g]; }

private:
    void rebuild(const int32_t* types, const float* dw, size_t n) {
        clear();
        key_type_.assign(types, types + n);
        key_dw_.assign(dw, dw + n);
        group_.resize(n);
        std::map<std::pair<int32_t, uint64_t>, int32_t> seen;
        for (size_t j = 0; j < n; ++j) {
            const double m = std::max(0.05, static_cast<double>(dw[j]));
            const auto [it, added] = seen.try_emplace({types[j], std::bit_cast<uint64_t>(m)},
                                                      static_cast<int32_t>(type_.size()));
            if (added) {
                type_.push_back(types[j]);
                m_.push_back(m);
            }
            group_[j] = it->second;
        }
    }
    void clear() {
        key_type_.clear();
        key_dw_.clear();
        group_.clear();
        type_.clear();
        m_.clear();
    }

    std::vector<int32_t> key_type_;
    std::vector<float> key_dw_;
    std::vector<int32_t> group_;  // per atom
    std::vector<int32_t> type_;   // per group
    std::vector<double> m_;       // per group
};

// Rotated indices h' = R^T h and phase offset t . h of each operator.
void rotate_indices(const float hkl[3], int64_t ngp, Work& w) {
    const FArray<double>& GP = state.GP;
    const double h = hkl[0], k = hkl[1], l = hkl[2];
    for (int64_t p = 1; p <= ngp; ++p) {
        float* hp = &w.hrot[static_cast<size_t>(3 * (p - 1))];
        hp[0] = static_cast<float>(GP(p, 1) * h + GP(p, 4) * k + GP(p, 7) * l);
        hp[1] = static_cast<float>(GP(p, 2) * h + GP(p, 5) * k + GP(p, 8) * l);
        hp[2] = static_cast<float>(GP(p, 3) * h + GP(p, 6) * k + GP(p, 9) * l);
        float phi = static_cast<float>(GP(p, 10) * h);
        phi = static_cast<float>(phi + GP(p, 11) * k);
        phi = static_cast<float>(phi + GP(p, 12) * l);
        w.offset[static_cast<size_t>(p - 1)] = phi;
    }
}

// Elastic factor of each atom type at s^2: X-ray, or electron by Mott-Bethe (at the origin its
// zero-angle limit).
void type_factors(double s2, bool origin, bool electron, int64_t ntype, Work& w) {
    for (int64_t t = 1; t <= ntype; ++t) {
        const float* c = state.ABX.column(t);
        float fx = c[8];
        for (int g = 0; g < 4; ++g)
            fx = static_cast<float>(fx + c[2 * g] * std::exp(-static_cast<double>(c[2 * g + 1]) * s2));
        float f = fx;
        if (electron) {
            if (origin) {
                float slope = 0.0f;
                for (int g = 0; g < 4; ++g) slope += c[2 * g] * c[2 * g + 1];
                f = constants::kMottBethe * slope;
            } else {
                const float num = (state.ZT(t) - fx) * constants::kMottBethe;
                f = static_cast<float>(num / s2);
            }
        }
        w.factor[static_cast<size_t>(t - 1)] = f;
    }
}

// Absorptive factor of each group at s: -FP exp(s^2 M), with M as the electron scattering factor
// leaves it (at most 2).  A symbol it does not know gives 0.
void absorptive_factors(double s, const AbsorptionGroups& groups, Work& w) {
    for (size_t g = 0; g < groups.count(); ++g) {
        double m = groups.m(g);
        double fe = 0.0, fp = 0.0;
        int32_t ierr = 0;
        // The voltage of whichever of the kinematic run, the structure-factor table and the
        // powder profile ran last (set_scale).
        atoms(state.LABELS(groups.type(g)).c, &m, s, scale.dkv, &fe, &fp, &ierr);
        w.absorptive[g] = -fp * std::exp(s * s * m);
    }
}

// Sum over the images of atom j: sum_p exp(-Q_p) (cos theta_p, sin theta_p).
void image_sum(const float* at, int64_t ngp, const Work& w, double& sc, double& ss) {
    sc = 0.0;
    ss = 0.0;
    for (int64_t p = 0; p < ngp; ++p) {
        const float* hp = &w.hrot[static_cast<size_t>(3 * p)];
        const float q = at[3] * hp[0] * hp[0] + at[4] * hp[1] * hp[1] + at[5] * hp[2] * hp[2] +
                        2.0f * at[6] * hp[0] * hp[1] + 2.0f * at[7] * hp[0] * hp[2] +
                        2.0f * at[8] * hp[1] * hp[2];
        const float theta = twopi * (at[0] * hp[0] + at[1] * hp[1] + at[2] * hp[2] +
                                     w.offset[static_cast<size_t>(p)]);
        const double e = std::exp(-static_cast<double>(q));
        sc += e * std::cos(static_cast<double>(theta));
        ss += e * std::sin(static_cast<double>(theta));
    }
}

// Elastic (re, im) and absorptive (rea, ima) sums, unscaled.
struct Sums {
    double re = 0.0, im = 0.0, rea = 0.0, ima = 0.0;
};

Sums atom_sums(bool electron, int64_t natom, int64_t ngp, const AbsorptionGroups& groups, const Work& w) {
    Sums r;
    for (int64_t j = 1; j <= natom; ++j) {
        const int32_t type = state.ITYPE(j);
        assert(type >= 1 && type <= static_cast<int64_t>(w.factor.size()));
        const float* at = state.ATPAR.column(j);
        const double occw = static_cast<double>(at[9]) * state.SMULT(j);
        const double a = electron ? w.absorptive[static_cast<size_t>(groups.group_of(j))] : 0.0;
        double sc, ss;
        image_sum(at, ngp, w, sc, ss);
        const double f = w.factor[static_cast<size_t>(type - 1)];
        if (state.centro == 1) {
            r.re += 2.0 * sc * f * occw;
            r.rea += 2.0 * sc * a * occw;
        } else {
            r.re += sc * f * occw;
            r.im += ss * f * occw;
            r.rea += sc * a * occw;
            r.ima += ss * a * occw;
        }
    }
    return r;
}

// The unscaled sums of a valid kind; zero when there is no storage for the work arrays.
Sums structure_sums(int32_t kind, const float hkl[3]) {
    static Work w;
    static AbsorptionGroups groups;
    const bool electron = kind > 1;
    const int64_t ntype = state.types(), natom = state.atoms(), ngp = state.operators();
    try {
        w.factor.resize(static_cast<size_t>(ntype));
        w.hrot.resize(static_cast<size_t>(3 * ngp));
        w.offset.resize(static_cast<size_t>(ngp));
        if (electron) {
            if (!groups.update(natom)) return {};
            w.absorptive.resize(groups.count());
        }
    } catch (const std::bad_alloc&) {
        return {};
    }

    // Length of the reflection: s = |g| / 2.
    const double s2 = 0.25 * vdot(metric.gmxr, hkl, hkl);
    double s = std::sqrt(s2);
    const bool origin = s < 1e-7;
    if (origin && electron) s = 1e-7;

    rotate_indices(hkl, ngp, w);
    type_factors(s2, origin, electron, ntype, w);
    if (electron) absorptive_factors(s, groups, w);
    return atom_sums(electron, natom, ngp, groups, w);
}

}  // namespace

void strfac(int32_t kind, const float hkl[3], int32_t cf, double* out1, double* out2, double* out3,
            double* out4, int32_t iflag) {
    const bool valid_kind = kind >= 1 && kind <= 4;
    const bool electron = kind > 1;
    Sums r;
    if (valid_kind) {
        r = structure_sums(kind, hkl);
        // The scale of whichever of the kinematic run, the structure-factor table and the powder
        // profile ran last (set_scale).
        const double factor_scale = static_cast<double>(cf) * scale.ratio[kind - 1];
        r.re *= factor_scale;
        r.im *= factor_scale;
        r.rea *= factor_scale;
        r.ima *= factor_scale;
    }

    if (iflag == 0) {
        *out1 = r.re;
        *out2 = r.im;
        *out3 = r.rea;
        *out4 = r.ima;
        return;
    }
    const double amp = std::sqrt(r.re * r.re + r.im * r.im);
    *out1 = amp;
    *out2 = phase_degrees(r.re, r.im, amp);
    if (electron || !valid_kind) {
        const double ampa = std::sqrt(r.rea * r.rea + r.ima * r.ima);
        *out3 = ampa;
        *out4 = phase_degrees(r.rea, r.ima, ampa);
    }
}

}  // namespace crystal
}  // namespace kyros
