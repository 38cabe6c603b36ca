// Kinematic intensities of the beam list.
#include <cstdint>

#include "crystal/metric.h"
#include "crystal/util.h"
#include "kinematic/dif.h"

#if __has_include("crystal/strfac.h")
#include "crystal/strfac.h"
#define KYROS_HAVE_STRFAC 1
#endif

namespace kyros::dif {

void sfact0() {
#ifdef KYROS_HAVE_STRFAC
    if (!work.HKL.allocated()) return;
    // AMP2 grows to the beam list when it was released or sized for fewer beams.
    if (!work.amp2_covers_beams() && !alloc_amp2(work.nhkl())) return;
    for (int32_t u = 2; u <= work.nhkl(); ++u) {
        const int32_t* g = work.HKL.column(u);
        const float hkl[3] = {static_cast<float>(g[0]), static_cast<float>(g[1]),
                              static_cast<float>(g[2])};
        const int32_t cf = centering_factor(g[0], g[1], g[2]);
        double re = 0.0, im = 0.0, are = 0.0, aim = 0.0;
        crystal::strfac(3, hkl, cf, &re, &im, &are, &aim, 0);
        work.AMP2(u) = static_cast<float>(re * re + im * im);
    }
#else
    FreeLine() << "Error: structure factors are not available";
#endif
}

}  // namespace kyros::dif
