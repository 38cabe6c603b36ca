// The kinematic pattern driver: microscope and orientation geometry, zone axis of the tilted
// beam, beam selection, intensities, level lists and the screen records.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "crystal/constants.h"
#include "crystal/crystal_state.h"
#include "crystal/metric.h"
#include "crystal/util.h"
#include "kinematic/dif.h"
#include "kinematic/internal.h"

namespace kyros::dif {

using detail::to_mat3;
using detail::to_real;

// The nearest zone axis of the beam direction b that has base vectors (indz, and its first base
// vector gx), searched among the first nglist candidates.
bool find_beam_zone(const float b[3], int32_t indz[3], int32_t gx[3]) {
    // Candidates beyond the non-zero cosines repeat the last one, which getg has then refused.
    ZoneCandidates z;
    if (nglist < 1 || !zone_candidates(b, nglist, z)) return false;
    const int64_t last = std::min<int64_t>(nglist, z.nonzero + 1);
    int32_t gy[3], gz[3], ierr = 1;
    for (int64_t n = 1; n <= last; ++n) {
        zone_candidate(z, n, indz);
        getg(indz, gx, gy, gz, &ierr);
        if (ierr == 0) return true;
    }
    return false;
}

namespace {

void set_flags() {
    std::memcpy(indexw, "yes", 3);
    std::memcpy(lindex, "no", 2);
    std::memcpy(center, "no", 2);
}

// Relativistic wavelength (A) and wave number (1/A) of the accelerating voltage kv.
void set_wavelength() {
    wavel = constants::electron_wavelength(kv);
    bigk = std::sqrt(1.0 / (wavel * wavel));
}

// a = amt bmt and its inverse at; false when a cannot be inverted.
bool set_orientation() {
    getbmt();
    const Mat3 P = product3(to_mat3(amt), to_mat3(bmt));
    std::memcpy(a, P.a, sizeof a);
    Mat3 inverse;
    if (!inv3(P, inverse)) return false;
    std::memcpy(at, inverse.a, sizeof at);
    return true;
}

// Zone axis, the component of K along it and the beam tilt across it; tlt of the beam's
// convergence for the beam selection.  False when the frame of the zone is degenerate.
bool set_beam_frame(const float b[3], const int32_t indz[3], float tlt[9]) {
    for (int i = 0; i < 3; ++i) indz0[i] = indz[i];
    float zf[3];
    to_real(indz, zf);
    const double zlen = vlength(0, zf);
    for (int i = 0; i < 3; ++i) zone[i] = static_cast<float>(zf[i] / zlen);

    float zr[3];
    matvec3(metric.gmx, zone, zr);
    double cosine = 0.0;
    if (!vcosang(1, zr, b, cosine)) return false;
    bigkz = bigk * cosine;
    const double zrlen = vlength(1, zr), blen = vlength(1, b);
    for (int i = 0; i < 3; ++i) {
        tilt[i] = static_cast<float>(bigkz * zr[i] / zrlen - bigk * b[i] / blen);
        tiltkt[i] = tilt[i];
    }

    float xg[3], xh[3], zh[3], yp[3], ypp[3], yh[3];
    to_real(gx0, xg);
    const double xlen = vlength(1, xg);
    glen = static_cast<float>(xlen);
    for (int i = 0; i < 3; ++i) {
        xh[i] = static_cast<float>(xg[i] / xlen);
        zh[i] = static_cast<float>(zr[i] / zrlen);
    }
    yp[0] = zh[1] * xh[2] - zh[2] * xh[1];
    yp[1] = zh[2] * xh[0] - zh[0] * xh[2];
    yp[2] = zh[0] * xh[1] - zh[1] * xh[0];
    matvec3(metric.gmx, yp, ypp);
    const double ylen = vlength(1, ypp);
    if (!(ylen > 0.0) || !(xlen > 0.0) || !std::isfinite(ylen)) {
        FreeLine() << "Error: zone axis and x-axis reflection do not span a frame";
        return false;
    }
    for (int i = 0; i < 3; ++i) yh[i] = static_cast<float>(ypp[i] / ylen);

    // Rows of tlt: the central tilt and the tilts at the edge of the beam along x and y.
    const float step = disks / glen;
    for (int i = 0; i < 3; ++i) {
        tlt[0 + 3 * i] = tilt[i];
        tlt[1 + 3 * i] = tilt[i] + step * xh[i];
        tlt[2 + 3 * i] = tilt[i] + step * yh[i];
    }
    return true;
}

// In-plane positions of the beams and their kinematic intensities.
bool place_beams() {
    alloc_beampos(nhkl);
    const Mat3 T = to_mat3(at);
    for (int32_t i = 1; i <= nhkl; ++i) {
        float g[3], v[3];
        to_real(HKL.column(i), g);
        matvec3(T, g, v);
        BEAMPOS(1, i) = v[0];
        BEAMPOS(2, i) = v[1];
    }
    if (!alloc_amp2(nhkl)) return false;
    sfact0();
    return true;
}

}  // namespace

void diffract(int32_t iflag, int32_t* ret) {
    *ret = 0;
    const bool full = iflag < 1 || iflag > 3;
    // Records of an earlier run never outlive the start of a new pattern.
    if (full) free_output_lists();
    if (!(crystal::state.vol > 0.0f) || crystal::state.ntype < 1) {
        FreeLine() << "Error: no crystal loaded";
        return;
    }
    // The pattern's intensities are computed at the run's voltage, and every later structure
    // factor (Bloch-wave structure matrix, sfact_csf, ...) uses it until another run sets it.
    crystal::set_scale(kv, crystal::ScaleSetter::kinematic_run);
    const float pi = crystal::pi;
    const float dx = xdef * pi / 180.0f, dy = ydef * pi / 180.0f;
    fi = 0.0f;
    set_flags();

    // Lists of an earlier crystal or earlier limits are not searched when no new one is built.
    free_glist();
    free_znlist();
    setgls(0);
    zonlis();
    int32_t gx[3], gy[3], gz[3], ierr = 1;
    getg(startzn, gx, gy, gz, &ierr);
    if (ierr != 0) {
        FreeLine() << "Error: fail to find the base vectors";
        return;
    }
    const int64_t along = int64_t{gx0[0]} * startzn[0] + int64_t{gx0[1]} * startzn[1] +
                          int64_t{gx0[2]} * startzn[2];
    if (isgx0 == 0 || along != 0) std::copy(gx, gx + 3, gx0);
    getamt(startzn, gx0);
    set_wavelength();
    u0 = 0.0f;
    if (!set_orientation()) return;
    if (iflag == 2 || iflag == 3) {
        *ret = 1;
        return;
    }

    const float b[3] = {static_cast<float>(a[6]), static_cast<float>(a[7]),
                        static_cast<float>(a[8])};
    int32_t indz[3] = {0, 0, 0}, gx_found[3];
    if (!find_beam_zone(b, indz, gx_found)) {
        FreeLine() << "ERROR: finding zone axis: ";
        return;
    }
    float tlt[9];
    if (!set_beam_frame(b, indz, tlt)) return;

    centering_basis(gx, gy, gz);
    int32_t imx = -1, jmx = -1, kmx = -1;
    beams_est(gx, gy, gz, &imx, &jmx, &kmx);
    if (imx < 1 || jmx < 1 || kmx < 1) {
        FreeLine() << "Failed to estimate number of beams";
        return;
    }
    const int64_t capacity = std::min<int64_t>(beam_box_size(imx, jmx, kmx), INT32_MAX - 1) + 1;
    // ratio(3): the scale this run set above.
    if (select_beams(gx, gy, gz, tlt, crystal::scale.ratio[2], 1, 0, imx, jmx, kmx,
                     static_cast<int32_t>(capacity)) != 0)
        return;
    if (iflag == 1) {
        *ret = 1;
        return;
    }

    if (!place_beams()) return;
    free_klist();
    free_hlist();
    free_dlist();
    getklist();
    if (mode == 2) gethlist();
    int32_t status = 0;
    getdlist(&status);
    if (status == 0) return;
    *ret = 1;

    alloc_klparams(nklist);
    const std::vector<uint8_t> kline_ok = detail::line_params(KLIST, nklist, KLPAR_K, KLPAR_C);
    std::vector<uint8_t> hline_ok;
    if (mode == 2) {
        alloc_hlparams(nhlist);
        hline_ok = detail::line_params(HLIST, nhlist, HLPAR_K, HLPAR_C);
    }

    scaler = static_cast<float>(static_cast<double>(cl) / bigk);
    xc = dx * cl;
    yc = dy * cl;
    xmn = xc - constants::kScreenHalfWidth;
    xmx = xc + constants::kScreenHalfWidth;
    ymn = yc - constants::kScreenHalfWidth;
    ymx = yc + constants::kScreenHalfWidth;

    detail::kikuchi_records(kline_ok);
    detail::disk_records();
    if (mode == 2) detail::holz_records(hline_ok);
}

}  // namespace kyros::dif
