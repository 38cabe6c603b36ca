// The kinematic pattern driver: microscope and orientation geometry, zone axis of the tilted
// beam, beam selection, intensities, level lists and the screen records.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "crystal/constants.h"
#include "crystal/crystal_state.h"
#include "crystal/metric.h"
#include "crystal/util.h"
#include "kinematic/dif.h"
#include "kinematic/internal.h"

namespace kyros::dif {

using detail::to_real;

namespace {

void set_flags() {
    // Fixed-length texts: only the leading characters change, with no terminating zero.
    std::copy_n("yes", 3, indexw);
    std::copy_n("no", 2, lindex);
    std::copy_n("no", 2, center);
}

// Relativistic wavelength (A) and wave number (1/A) of the accelerating voltage kv.
void set_wavelength() {
    wavel = constants::electron_wavelength(kv);
    bigk = std::sqrt(1.0 / (wavel * wavel));
}

// a = amt bmt and its inverse at; false when a cannot be inverted.
bool set_orientation() {
    getbmt();
    a = product3(amt, bmt);
    if (!inv3(a, at)) return false;
    std::copy_n(crystal::state.cell, 6, work.orientation_cell);
    work.oriented = true;
    return true;
}

// In-plane positions of the beams.
void place_beams() {
    alloc_beampos(work.nhkl());
    for (int32_t i = 1; i <= work.nhkl(); ++i) {
        float g[3], v[3];
        to_real(work.HKL.column(i), g);
        matvec3(at, g, v);
        work.BEAMPOS(1, i) = v[0];
        work.BEAMPOS(2, i) = v[1];
    }
}

}  // namespace

OrientationFrame current_frame() {
    OrientationFrame f;
    f.a = a;
    f.bigk = bigk;
    std::copy_n(startzn, 3, f.startzn);
    std::copy_n(gx0, 3, f.gx0);
    std::copy_n(indz0, 3, f.indz0);
    std::copy_n(tiltkt, 3, f.tiltkt);
    return f;
}

bool beam_list_on_its_frame(const char* who) {
    if (!work.HKL.allocated()) {
        FreeLine() << who << ": no kinematic beam list; run diffract first";
        return false;
    }
    if (work.beam_list_id != work.pattern_list_id) {
        FreeLine() << who
                   << ": the beam list was replaced by a database generation (do_dpgen) or a beam "
                      "selection (gselct); run diffract again";
        return false;
    }
    if (!same_frame(work.pattern_frame, current_frame())) {
        FreeLine() << who
                   << ": the orientation (zone, x axis, tilts or voltage) is not the one the beam "
                      "list was made on: diffract(2) or (3) or the controls changed it; run diffract "
                      "again";
        return false;
    }
    return true;
}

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

    const float b[3] = {static_cast<float>(a(1, 3)), static_cast<float>(a(2, 3)),
                        static_cast<float>(a(3, 3))};
    // The run's own x-axis reflection; the range of every basis vector at least 1.
    const DirectionRules rules{gx0, false, 1, iflag != 1};
    BeamFrame frame;
    const uint64_t list_before = work.beam_list_id;
    const bool selected = beam_direction(b, rules, frame);
    // A beam list of this run's frame, also when the run stops after it.
    if (work.beam_list_id != list_before) {
        work.pattern_list_id = work.beam_list_id;
        work.pattern_frame = current_frame();
    }
    if (!selected) return;
    if (iflag == 1) {
        *ret = 1;
        return;
    }

    place_beams();
    free_klist();
    free_hlist();
    free_dlist();
    getklist();
    if (mode == 2) gethlist();
    int32_t status = 0;
    getdlist(&status);
    if (status == 0) return;
    *ret = 1;

    alloc_klparams(work.nklist());
    const std::vector<uint8_t> kline_ok = detail::line_params(work.KLIST, work.KLPAR_K, work.KLPAR_C);
    std::vector<uint8_t> hline_ok;
    if (mode == 2) {
        alloc_hlparams(work.nhlist());
        hline_ok = detail::line_params(work.HLIST, work.HLPAR_K, work.HLPAR_C);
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
