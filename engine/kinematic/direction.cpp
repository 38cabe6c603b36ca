// The kinematic chain of one beam direction: zone axis, beam frame and tilt, beam selection and
// intensities.  The pattern run (diffract) and the database generator (one pattern per mesh
// direction) both go through it.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "crystal/crystal_state.h"
#include "crystal/metric.h"
#include "crystal/util.h"
#include "crystal/vec3.h"
#include "kinematic/dif.h"
#include "kinematic/internal.h"

namespace kyros::dif {

using detail::to_real;

namespace {

// The nearest zone axis of the beam direction b that has base vectors (indz, and its first base
// vector gx), searched among the first nglist candidates.
bool find_beam_zone(const float b[3], int32_t indz[3], int32_t gx[3]) {
    // Candidates beyond the non-zero cosines repeat the last one, which getg has then refused.
    ZoneCandidates z;
    if (work.nglist() < 1 || !zone_candidates(b, work.nglist(), z)) return false;
    const int64_t last = std::min<int64_t>(work.nglist(), z.nonzero + 1);
    int32_t gy[3], gz[3], ierr = 1;
    for (int64_t n = 1; n <= last; ++n) {
        zone_candidate(z, n, indz);
        getg(indz, gx, gy, gz, &ierr);
        if (ierr == 0) return true;
    }
    return false;
}

// Zone axis indz (indz0, zone), the component of K along it (bigkz), the beam tilt across it
// (tilt, tiltkt), the x-axis length glen and the unit axes of the frame; tlt of the beam's
// convergence for the selection.  False after a message when the frame is degenerate.
bool set_beam_frame(const float b[3], const int32_t indz[3], const int32_t xaxis[3],
                    const DirectionRules& rules, BeamFrame& f, float tlt[9]) {
    std::copy(indz, indz + 3, indz0);
    float zf[3];
    to_real(indz, zf);
    const double zlen = vlength(0, zf);
    for (int i = 0; i < 3; ++i) zone[i] = static_cast<float>(zf[i] / zlen);

    float zr[3];  // the zone axis in reciprocal components
    matvec3(metric.gmx, zone, zr);
    double cosine = 0.0;
    if (!vcosang(1, zr, b, cosine)) return false;
    bigkz = bigk * cosine;
    const double zrlen = vlength(1, zr), blen = vlength(1, b);
    for (int i = 0; i < 3; ++i) f.z[i] = static_cast<float>(zr[i] / zrlen);
    // tilt = bigkz z^ - bigk b^: minus the part of the wave vector across the zone axis.
    for (int i = 0; i < 3; ++i) {
        const double along = rules.single_precision_axis ? bigkz * f.z[i] : bigkz * zr[i] / zrlen;
        tilt[i] = static_cast<float>(along - bigk * b[i] / blen);
        tiltkt[i] = tilt[i];
    }

    float xg[3], yp[3], ypp[3];
    to_real(xaxis, xg);
    const double xlen = vlength(1, xg);
    glen = static_cast<float>(xlen);
    for (int i = 0; i < 3; ++i) f.x[i] = static_cast<float>(xg[i] / xlen);
    cross3(f.z, f.x, yp);
    matvec3(metric.gmx, yp, ypp);
    const double ylen = vlength(1, ypp);
    if (!(ylen > 0.0) || !(xlen > 0.0) || !std::isfinite(ylen)) {
        FreeLine() << "Error: zone axis and x-axis reflection do not span a frame";
        return false;
    }
    for (int i = 0; i < 3; ++i) f.y[i] = static_cast<float>(ypp[i] / ylen);

    // Rows of tlt: the central tilt and the tilts at the edge of the beam along x and y.
    const float step = disks / glen;
    for (int i = 0; i < 3; ++i) {
        tlt[0 + 3 * i] = tilt[i];
        tlt[1 + 3 * i] = tilt[i] + step * f.x[i];
        tlt[2 + 3 * i] = tilt[i] + step * f.y[i];
    }
    return true;
}

// The beam list HKL of the tilt array tlt over the primitive basis of the lattice.
bool select_direction_beams(const float tlt[9], int32_t min_range) {
    int32_t b1[3] = {1, 0, 0}, b2[3] = {0, 1, 0}, b3[3] = {0, 0, 1};
    centering_basis(b1, b2, b3);
    int32_t imx = -1, jmx = -1, kmx = -1;
    beams_est(b1, b2, b3, &imx, &jmx, &kmx);
    if (imx < min_range || jmx < min_range || kmx < min_range) {
        FreeLine() << "Failed to estimate number of beams";
        return false;
    }
    const int64_t capacity = std::min<int64_t>(beam_box_size(imx, jmx, kmx), INT32_MAX - 1) + 1;
    // A failed selection leaves the beams of an earlier direction: they are not this one's.
    // ratio(3): the scale of whichever of diffract, generate_sf and generate_powder ran last.
    return select_beams(b1, b2, b3, tlt, crystal::scale.ratio[2], 1, 0, imx, jmx, kmx,
                        static_cast<int32_t>(capacity)) == 0;
}

}  // namespace

bool beam_direction(const float b[3], const DirectionRules& rules, BeamFrame& frame) {
    if (!std::isfinite(disks)) {
        FreeLine() << "Error: the disk size is not a finite number";
        return false;
    }
    int32_t indz[3] = {0, 0, 0}, gx[3] = {0, 0, 0};
    if (!find_beam_zone(b, indz, gx)) {
        FreeLine() << "ERROR: finding zone axis: ";
        return false;
    }
    float tlt[9];
    if (!set_beam_frame(b, indz, rules.xaxis ? rules.xaxis : gx, rules, frame, tlt)) return false;
    if (!select_direction_beams(tlt, rules.min_range)) return false;
    if (!rules.intensities) return true;
    if (!alloc_amp2(work.nhkl())) return false;
    sfact0();
    return true;
}

}  // namespace kyros::dif
