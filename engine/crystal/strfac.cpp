#include "strfac.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <new>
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

}  // namespace

void strfac(int32_t kind, const float hkl[3], int32_t cf, double* out1, double* out2, double* out3,
            double* out4, int32_t iflag) {
    double re = 0.0, im = 0.0, rea = 0.0, ima = 0.0;
    const bool valid_kind = kind >= 1 && kind <= 4;
    const bool electron = kind > 1;
    struct Extent {
        int64_t ntype, natom, ngp;
    };
    const Extent n = {state.types(), state.atoms(), state.operators()};
    // Work storage, kept between calls (the engine runs on one thread) to spare an allocation per
    // reflection.
    static std::vector<float> factor, hrot, offset;
    bool ready = valid_kind;
    try {
        factor.resize(static_cast<size_t>(n.ntype));
        hrot.resize(static_cast<size_t>(3 * n.ngp));
        offset.resize(static_cast<size_t>(n.ngp));
    } catch (const std::bad_alloc&) {
        ready = false;  // no storage: the result is zero
    }

    if (ready) {
        // Length of the reflection: s = |g| / 2.
        const double g2 = vdot(metric.gmxr, hkl, hkl);
        const double s2 = 0.25 * g2;
        double s = std::sqrt(s2);
        const bool origin = s < 1e-7;
        if (origin && electron) s = 1e-7;

        // Rotated indices and phase offset of each operator.
        const double h = hkl[0], k = hkl[1], l = hkl[2];
        for (int64_t p = 1; p <= n.ngp; ++p) {
            float* hp = &hrot[static_cast<size_t>(3 * (p - 1))];
            hp[0] = static_cast<float>(state.GP(p, 1) * h + state.GP(p, 4) * k + state.GP(p, 7) * l);
            hp[1] = static_cast<float>(state.GP(p, 2) * h + state.GP(p, 5) * k + state.GP(p, 8) * l);
            hp[2] = static_cast<float>(state.GP(p, 3) * h + state.GP(p, 6) * k + state.GP(p, 9) * l);
            float phi = static_cast<float>(state.GP(p, 10) * h);
            phi = static_cast<float>(phi + state.GP(p, 11) * k);
            phi = static_cast<float>(phi + state.GP(p, 12) * l);
            offset[static_cast<size_t>(p - 1)] = phi;
        }

        // Form factor of each atom type: X-ray, or electron by Mott-Bethe.
        for (int64_t t = 1; t <= n.ntype; ++t) {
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
            factor[static_cast<size_t>(t - 1)] = f;
        }

        for (int64_t j = 1; j <= n.natom; ++j) {
            const int32_t type = state.ITYPE(j);
            assert(type >= 1 && type <= n.ntype);
            const float* at = state.ATPAR.column(j);
            const double occw = static_cast<double>(at[9]) * state.SMULT(j);

            double a = 0.0;
            if (electron) {
                double m = std::max(0.05, static_cast<double>(state.DW(j)));
                double fe = 0.0, fp = 0.0;
                int32_t ierr = 0;
                atoms(state.LABELS(type).c, &m, s, scale.dkv, &fe, &fp, &ierr);
                a = -fp * std::exp(s * s * m);
            }

            double sc = 0.0, ss = 0.0;
            for (int64_t p = 0; p < n.ngp; ++p) {
                const float* hp = &hrot[static_cast<size_t>(3 * p)];
                const float q = at[3] * hp[0] * hp[0] + at[4] * hp[1] * hp[1] + at[5] * hp[2] * hp[2] +
                                2.0f * at[6] * hp[0] * hp[1] + 2.0f * at[7] * hp[0] * hp[2] +
                                2.0f * at[8] * hp[1] * hp[2];
                const float theta = twopi * (at[0] * hp[0] + at[1] * hp[1] + at[2] * hp[2] +
                                             offset[static_cast<size_t>(p)]);
                const double e = std::exp(-static_cast<double>(q));
                sc += e * std::cos(static_cast<double>(theta));
                ss += e * std::sin(static_cast<double>(theta));
            }
            const double f = factor[static_cast<size_t>(type - 1)];
            if (state.centro == 1) {
                re += 2.0 * sc * f * occw;
                rea += 2.0 * sc * a * occw;
            } else {
                re += sc * f * occw;
                im += ss * f * occw;
                rea += sc * a * occw;
                ima += ss * a * occw;
            }
        }

        // The scale of whichever of the kinematic run, the structure-factor table and the powder
        // profile ran last (set_scale).
        const double factor_scale = static_cast<double>(cf) * scale.ratio[kind - 1];
        re *= factor_scale;
        im *= factor_scale;
        rea *= factor_scale;
        ima *= factor_scale;
    }

    if (iflag == 0) {
        *out1 = re;
        *out2 = im;
        *out3 = rea;
        *out4 = ima;
        return;
    }
    const double amp = std::sqrt(re * re + im * im);
    *out1 = amp;
    *out2 = phase_degrees(re, im, amp);
    if (electron || !valid_kind) {
        const double ampa = std::sqrt(rea * rea + ima * ima);
        *out3 = ampa;
        *out4 = phase_degrees(rea, ima, ampa);
    }
}

}  // namespace crystal
}  // namespace kyros
