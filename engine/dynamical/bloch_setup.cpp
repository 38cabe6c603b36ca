// Set-up of a Bloch-wave run: geometry from the kinematic run, aperture beams, sampling disk,
// structure matrix, and the per-point preparation and beam classification that size the
// eigenvalue problem.
#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>
#include <vector>

#include "crystal/crystal_state.h"
#include "crystal/interrupt.h"
#include "crystal/metric.h"
#include "crystal/strfac.h"
#include "crystal/util.h"
#include "crystal/vec3.h"
#include "dynamical/bloch.h"
#include "dynamical/bloch_internal.h"
#include "kinematic/dif.h"
#include "kinematic/dif_mem.h"

namespace kyros::bloch {

int32_t nbeams = 0, sampling = 0, omega = 0, nref = 0, ntilt = 0, nx2 = 0, pixsize = 0, nout = 0, nout2 = 0,
        ndiag_max = 0;
float omgmax = 0, aper = 0, abm = 0, v0 = 0, disk = 0, alpha = 0;
float gvx[3] = {}, gvy[3] = {}, zone[3] = {}, snorm[3] = {};
float tilt0[9] = {};
float xtilt[3] = {}, ytilt[3] = {};
double bigkz = 0, bigkn = 0;
float hv = 0, dkv = 0;
int32_t thickness = 0, beamsel3 = 0, tstart = 0, tfinal = 0, tstep = 0, bfunit = 0;
char bfn[256] = {};
int32_t nsolved = 0;

namespace detail {
bool eigen_order_current = true;
uint64_t matrix_fill = 0, solved_matrix_fill = 0;
}  // namespace detail

namespace {

// The kinematic beam list the run was set up on (its number in the kinematic work arrays).
uint64_t run_beam_list = 0;
// The wave number the run was set up with.  Its points are prepared with dif::bigk, which a
// diffract(2) or (3) at another voltage rewrites without making a new beam list.
double run_bigk = 0;
// Whether the last set-up went through and its run is held: a set-up refused on the way keeps
// what it allocated, but no run to refill.
bool run_set_up = false;

float& tilt0_at(int row, int col) { return tilt0[(row - 1) + 3 * (col - 1)]; }

void vector_of(const int32_t* v, float out[3]) {
    for (int i = 0; i < 3; ++i) out[i] = static_cast<float>(v[i]);
}

// Unit vector (direct metric) along the direct-lattice direction v; false for a zero vector.
bool unit_direct(const int32_t* v, float out[3]) {
    float f[3];
    vector_of(v, f);
    const double len = vlength(0, f);
    if (!(len > 0.0) || !std::isfinite(len)) return false;
    for (int i = 0; i < 3; ++i) out[i] = static_cast<float>(f[i] / len);
    return true;
}

// The structure-matrix element pair of beam difference d: U(d) + iU'(d) and its Friedel partner.
struct UPair {
    cfloat lower, upper;
};

UPair coupling(const int32_t d[3]) {
    const int32_t c = centering_factor(d[0], d[1], d[2]);
    float g[3];
    vector_of(d, g);
    double u1 = 0, u2 = 0, u3 = 0, u4 = 0;
    crystal::strfac(crystal::kSfU, g, c, &u1, &u2, &u3, &u4, 0);
    return {cfloat(static_cast<float>(u1 - u4), static_cast<float>(u2 + u3)),
            cfloat(static_cast<float>(u1 + u4), static_cast<float>(u3 - u2))};
}

// Off-diagonal elements of STRMAT from the beam list; each distinct beam difference is
// evaluated once.  False when interrupted (the matrix is then incomplete).
bool fill_strmat() {
    // Keyed by the whole difference: beam indices of a long cell axis reach beyond 2^20.
    struct Diff {
        int32_t h, k, l;
        bool operator==(const Diff&) const = default;
    };
    struct DiffHash {
        size_t operator()(const Diff& d) const {
            const uint64_t a = static_cast<uint32_t>(d.h), b = static_cast<uint32_t>(d.k), c = static_cast<uint32_t>(d.l);
            return std::hash<uint64_t>()((a * 0x9E3779B97F4A7C15ull) ^ (b << 32 | c) ^ (c * 0xC2B2AE3D27D4EB4Full));
        }
    };
    std::unordered_map<Diff, UPair, DiffHash> seen;
    auto key = [](const int32_t d[3]) { return Diff{d[0], d[1], d[2]}; };
    for (int32_t i = 2; i <= nbeams; ++i) {
        if (kyros::interrupted()) return false;
        const int32_t* hi = dif::work.HKL.column(i);
        for (int32_t j = 1; j < i; ++j) {
            const int32_t* hj = dif::work.HKL.column(j);
            const int32_t d[3] = {hi[0] - hj[0], hi[1] - hj[1], hi[2] - hj[2]};
            const Diff k = key(d);
            auto it = seen.find(k);
            if (it == seen.end()) it = seen.emplace(k, coupling(d)).first;
            STRMAT(i, j) = it->second.lower;
            STRMAT(j, i) = it->second.upper;
        }
    }
    return true;
}

// True when the kinematic beam list holds n beams.
bool beam_list_holds(int32_t n) {
    return dif::work.HKL.allocated() && n >= 0 && n <= dif::work.nhkl();
}

// True when the kinematic beam list held is the one the run was set up on, with its nbeams beams.
bool run_beam_list_held() { return beam_list_holds(nbeams) && dif::work.beam_list_id == run_beam_list; }

void say_no_run_of_current_list(const char* who) {
    FreeLine() << who << ": no Bloch-wave run of the current beam list; run diffract and dobloch first";
}

void release_run() {
    free_bloch_b();
    free_bloch_a();
    nsolved = 0;
    run_set_up = false;
}

}  // namespace

namespace detail {

void beam_vector(int32_t beam, float g[3]) { vector_of(dif::work.HKL.column(beam), g); }

int64_t eigen_capacity() {
    auto held = [](const FArray<cfloat>& a) { return a.allocated() ? std::min(a.extent(1), a.extent(2)) : 0; };
    return std::min({EIGVAL.size(), held(EIGVEC), held(EIGINV)});
}

bool run_list_current(const char* who) {
    if (!dif::run_fits_crystal(who)) return false;
    if (run_beam_list_held()) return true;
    say_no_run_of_current_list(who);
    return false;
}

bool run_ready(const char* who) {
    if (!dif::run_fits_crystal(who)) return false;
    bool ok = nbeams >= 0 && nbeams <= max_run_beams && run_beam_list_held() && STRMAT.allocated() &&
              STRMAT.extent(1) >= nbeams && BLIST.size() >= nbeams && nout >= 0 && nout <= nbeams &&
              APLIST.size() >= nout;
    for (int32_t k = 1; ok && k <= nout; ++k) ok = APLIST(k) >= 1 && APLIST(k) <= nbeams;
    if (!ok) {
        say_no_run_of_current_list(who);
        return false;
    }
    if (dif::bigk != run_bigk) {
        FreeLine() << who << ": the voltage is not that of dobloch's run: diffract(2) or (3) changed it; run diffract and dobloch again";
        return false;
    }
    return true;
}

bool points_ready(const char* who) {
    if (!run_ready(who)) return false;
    const bool ok = ntilt >= 0 && SAMPTS.extent(1) == 2 && SAMPTS.extent(2) >= ntilt && OUTPOS.size() >= nout;
    if (!ok) FreeLine() << who << ": the sampling points of the run are not available; run dobloch first";
    return ok;
}

}  // namespace detail

void point_tilt(int32_t k, float t[3]) {
    const float kx = SAMPTS(1, k), ky = SAMPTS(2, k);
    for (int i = 0; i < 3; ++i) t[i] = tilt0_at(1, i + 1) + kx * xtilt[i] + ky * ytilt[i];
}

namespace {

// ---- the set-up, step by step ------------------------------------------------------------------

// Statuses of dobloch.
enum DoblochStatus : int32_t {
    kDoblochDone = 0,
    kDoblochReleased = 3,  // an allocation failed or the run was interrupted: all released
    kDoblochNoStrongBeam = -100,
    kDoblochTooLarge = -200,
};

// How a set-up ends.  The release rule: the run's arrays and the kinematic beam list are released
// (free_bloch_b, then free_bloch_a) exactly when the run's storage is incomplete, that is after a
// failed allocation or an interrupt.  A refusal before the first step leaves every state as it
// was; a sizing that the eigen arrays cannot take keeps what was allocated so far.
enum class SetupEnd { done, no_run, other_crystal, bad_aperture, too_large_request, storage_failed, interrupted, no_strong_beam, too_many_strong };

struct SetupEndRow {
    SetupEnd end;
    DoblochStatus status;
    const char* message;  // printed as one line, after the line that says why; nullptr: none
    bool release;
};

constexpr SetupEndRow kSetupEnds[] = {
    {SetupEnd::done, kDoblochDone, nullptr, false},
    {SetupEnd::no_run, kDoblochNoStrongBeam, "Fatal Error: code B0001", false},
    {SetupEnd::other_crystal, kDoblochNoStrongBeam, nullptr, false},  // the check printed why
    {SetupEnd::bad_aperture, kDoblochNoStrongBeam, "dobloch: the aperture radius must be a positive number", false},
    {SetupEnd::too_large_request, kDoblochTooLarge, "Fatal Error: code B0002", false},
    {SetupEnd::storage_failed, kDoblochReleased, nullptr, true},  // the storage unit printed why
    {SetupEnd::interrupted, kDoblochReleased, nullptr, true},
    {SetupEnd::no_strong_beam, kDoblochNoStrongBeam, "Fatal Error: code B0001", false},
    {SetupEnd::too_many_strong, kDoblochTooLarge, "Fatal Error: code B0002", false},
};

int32_t finish_setup(SetupEnd end) {
    const SetupEndRow& row = *std::find_if(std::begin(kSetupEnds), std::end(kSetupEnds),
                                           [end](const SetupEndRow& r) { return r.end == end; });
    if (row.message != nullptr) FreeLine() << row.message;
    if (row.release) release_run();
    return row.status;
}

SetupEnd allocated(int32_t status) { return status == 0 ? SetupEnd::done : SetupEnd::storage_failed; }

// The pattern frame of a run: the zone it uses, the crystal-surface normal and the sampling axes.
struct Frame {
    double g0 = 0.0;                   // reciprocal length of gvx and gvy (that of dif::gx0)
    float zone[3], snorm[3], gvx[3], gvy[3];
};

// v rescaled to reciprocal length len; false when v has no finite nonzero length.
bool rescale(float v[3], double len) {
    const double l = vlength(1, v);
    if (!(l > 0.0) || !std::isfinite(l)) return false;
    for (int i = 0; i < 3; ++i) v[i] = static_cast<float>(v[i] * len / l);
    return true;
}

// The sampling axes lie in the plane perpendicular to the zone the run uses: gvx is dif::gx0, or,
// when the kinematic run found a zone to which gx0 is not perpendicular, gx0 without its component
// along that zone, as long as gx0; gvy is perpendicular to the zone and to gvx, of the same length.
// Tangential wave vectors built on them keep the incident wave vector at length K.
bool make_frame(Frame& f) {
    f.g0 = ilength(1, dif::gx0);
    if (!(f.g0 > 0.0) || !std::isfinite(f.g0) || !unit_direct(dif::indz0, f.zone) || !unit_direct(dif::startzn, f.snorm))
        return false;
    vector_of(dif::gx0, f.gvx);
    float zr[3];
    matvec3(metric.gmx, f.zone, zr);  // the zone direction in reciprocal components, unit length
    const int64_t across = int64_t{dif::gx0[0]} * dif::indz0[0] + int64_t{dif::gx0[1]} * dif::indz0[1] +
                           int64_t{dif::gx0[2]} * dif::indz0[2];
    if (across != 0) {
        double along = 0.0;
        for (int i = 0; i < 3; ++i) along += static_cast<double>(f.gvx[i]) * f.zone[i];
        for (int i = 0; i < 3; ++i) f.gvx[i] = static_cast<float>(f.gvx[i] - along * zr[i]);
        if (!rescale(f.gvx, f.g0)) return false;
    }
    float t[3], w[3];
    std::copy(zr, zr + 3, t);
    if (!rescale(t, f.g0)) return false;
    cross3(t, f.gvx, w);
    matvec3(metric.gmx, w, f.gvy);
    return rescale(f.gvy, f.g0);
}

// Requests refused before anything changes; each prints why.
SetupEnd refusal(float apr, int32_t samp, Frame& frame) {
    // The beam list of the last pattern run, on the orientation it was made on, for its crystal.
    if (!dif::beam_list_on_its_frame("dobloch")) return SetupEnd::no_run;
    // Without a crystal no run can be set up; a crystal of another cell wants a new kinematic run.
    if (!dif::run_fits_crystal("dobloch"))
        return crystal::state.loaded() && crystal::state.atoms() >= 1 ? SetupEnd::other_crystal : SetupEnd::no_run;
    if (!make_frame(frame)) {
        FreeLine() << "dobloch: the x-axis reflection gx0 lies along the zone axis found; choose "
                      "another with set_xaxis and run diffract again";
        return SetupEnd::no_run;
    }
    if (!(apr > 0.0f)) return SetupEnd::bad_aperture;  // also not-a-number
    if (dif::work.nhkl() > max_run_beams || samp < 0 || samp > max_sampling) {
        FreeLine() << "dobloch: the sampling radius must be 0 to " + std::to_string(max_sampling) +
                          " and the beam list hold at most " + std::to_string(max_run_beams) + " beams";
        return SetupEnd::too_large_request;
    }
    return SetupEnd::done;
}

// Controls of the run and its geometry.
void set_geometry(const Frame& f, float apr, int32_t omeg, int32_t samp) {
    nbeams = dif::work.nhkl();
    run_beam_list = dif::work.beam_list_id;
    run_bigk = dif::bigk;
    omega = omeg;
    sampling = samp;
    nref = 0;
    for (int i = 1; i <= 3; ++i) tilt0_at(1, i) = dif::tiltkt[i - 1];
    disk = static_cast<float>(static_cast<double>(dif::disks) / f.g0);
    std::copy(f.zone, f.zone + 3, zone);
    std::copy(f.snorm, f.snorm + 3, snorm);
    std::copy(f.gvx, f.gvx + 3, gvx);
    std::copy(f.gvy, f.gvy + 3, gvy);
    for (int i = 1; i <= 3; ++i) {
        tilt0_at(2, i) = tilt0_at(1, i) + disk * gvx[i - 1];
        tilt0_at(3, i) = tilt0_at(1, i) + disk * gvy[i - 1];
    }
    omgmax = static_cast<float>(omeg);
    aper = apr;
    abm = 0;
    nout = 0;
}

// The output beams: those strictly inside the aperture, in beam-list order.
SetupEnd select_output_beams() {
    int32_t status = 0;
    alloc_aplist(nbeams, &status);
    if (status != 0) return SetupEnd::storage_failed;
    for (int32_t i = 1; i <= nbeams; ++i) {
        float g[3];
        detail::beam_vector(i, g);
        if (vlength(1, g) < static_cast<double>(aper)) APLIST(++nout) = static_cast<int16_t>(i);
    }
    nout2 = nout;
    return SetupEnd::done;
}

// The sampling disk: grid steps xtilt, ytilt and the points (kx, ky) with kx^2 + ky^2 <= n^2.
SetupEnd lay_out_sampling(int32_t samp) {
    // A radius of 0 with a disk is the single centre point.
    const bool single = !(disk > 0.0001f);
    const int32_t n = single ? 1 : samp;
    const float steps = static_cast<float>(std::max(n, 1));
    for (int i = 0; i < 3; ++i) {
        xtilt[i] = disk * gvx[i] / steps;
        ytilt[i] = disk * gvy[i] / steps;
    }
    const int64_t side = 2 * int64_t{n} + 1;
    int32_t status = 0;
    alloc_sampts(static_cast<int32_t>(side * side), &status);
    if (status != 0) return SetupEnd::storage_failed;
    if (single) {
        SAMPTS(1, 1) = 0;
        SAMPTS(2, 1) = 0;
        ntilt = 1;
        nx2 = 0;
        return SetupEnd::done;
    }
    ntilt = 0;
    const double r2 = static_cast<double>(n) * n;
    for (int32_t ky = -n; ky <= n; ++ky)
        for (int32_t kx = -n; kx <= n; ++kx)
            if (static_cast<double>(kx) * kx + static_cast<double>(ky) * ky <= r2) {
                ++ntilt;
                SAMPTS(1, ntilt) = static_cast<int16_t>(kx);
                SAMPTS(2, ntilt) = static_cast<int16_t>(ky);
            }
    nx2 = n;
    return SetupEnd::done;
}

SetupEnd build_structure_matrix() {
    int32_t status = 0;
    ++detail::matrix_fill;
    alloc_strmat(nbeams, &status);
    if (status != 0) return SetupEnd::storage_failed;
    if (!fill_strmat()) return SetupEnd::interrupted;
    double c = 0.0;
    vcosang(0, zone, snorm, c);
    alpha = static_cast<float>(c);
    return SetupEnd::done;
}

SetupEnd allocate_point_lists() {
    int32_t status = 0;
    alloc_outpos(nout, &status);
    if (status == 0) alloc_blist(nbeams, &status);
    return allocated(status);
}

// ndiag_max from the sizing pass over every sampling point.
SetupEnd size_eigen_problem() {
    ndiag_max = detail::sizing_pass();
    if (kyros::interrupted()) {
        ndiag_max = 0;
        return SetupEnd::interrupted;
    }
    if (ndiag_max == 0) return SetupEnd::no_strong_beam;
    if (ndiag_max > eigen_maxdim) {
        detail::say_beyond_eigen_maxdim("dobloch", ndiag_max);
        return SetupEnd::too_many_strong;
    }
    return SetupEnd::done;
}

SetupEnd allocate_eigen_arrays() {
    int32_t status = 0;
    alloc_eigval(ndiag_max, &status);
    if (status == 0) alloc_eigvec(ndiag_max, ndiag_max, &status);
    if (status == 0) alloc_eiginv(ndiag_max, ndiag_max, &status);
    return allocated(status);
}

SetupEnd set_up(float apr, int32_t omeg, int32_t samp) {
    Frame frame;
    if (const SetupEnd e = refusal(apr, samp, frame); e != SetupEnd::done) return e;
    run_set_up = false;
    nsolved = 0;
    detail::eigen_order_current = true;
    set_geometry(frame, apr, omeg, samp);
    SetupEnd e = select_output_beams();
    if (e == SetupEnd::done) e = lay_out_sampling(samp);
    if (e == SetupEnd::done) e = build_structure_matrix();
    if (e == SetupEnd::done) e = allocate_point_lists();
    if (e == SetupEnd::done) e = size_eigen_problem();
    if (e == SetupEnd::done) e = allocate_eigen_arrays();
    return e;
}

}  // namespace

namespace detail {

bool grow_eigen_arrays(int32_t n) {
    if (n <= eigen_capacity() || n > eigen_maxdim) return true;
    nsolved = 0;
    ndiag_max = n;
    if (allocate_eigen_arrays() == SetupEnd::done) return true;
    free_eigval();
    free_eigvec();
    free_eiginv();
    ndiag_max = 0;
    return false;
}

}  // namespace detail

void dobloch(float apr, int32_t omeg, int32_t samp, int32_t /*bm3*/, int32_t /*scm*/, int32_t* ret) {
    const SetupEnd end = set_up(apr, omeg, samp);
    if (end == SetupEnd::done) run_set_up = true;
    *ret = finish_setup(end);
}

void setugh(int32_t* ret) {
    if (!run_beam_list_held() || nbeams > max_run_beams) {
        FreeLine() << "setugh: the kinematic beam list does not hold the beams of the run";
        *ret = kAllocFailed;
        return;
    }
    if (!dif::run_fits_crystal("setugh")) {
        *ret = kAllocFailed;
        return;
    }
    if (!run_set_up) {
        FreeLine() << "setugh: no Bloch-wave run is set up (the last dobloch was refused); run dobloch first";
        *ret = kAllocFailed;
        return;
    }
    ++detail::matrix_fill;
    alloc_strmat(nbeams, ret);
    detail::eigen_order_current = false;
    if (*ret == 0 && !fill_strmat()) {
        free_strmat();
        *ret = kAllocFailed;
    }
}

namespace detail {

void classify(const float* sg, int16_t* blist, int32_t* ndiag, int32_t* npert) {
    if (nbeams < 1) {
        *ndiag = 0;
        *npert = 0;
        return;
    }
    const size_t nb = static_cast<size_t>(nbeams);
    std::vector<float> a(nb);
    std::vector<int8_t> flag(nb, 0);
    for (size_t i = 0; i < nb; ++i) a[i] = std::fabs(sg[i]);
    for (int32_t k = 1; k <= nout; ++k) flag[static_cast<size_t>(APLIST(k) - 1)] = 1;
    const float two_omega = 2.0f * omgmax;
    const float limit = two_omega < 1e-7f ? static_cast<float>(static_cast<double>(dif::sgmax) + 1e-6) : dif::sgmin;
    flag[0] = 1;
    if (dif::sgmax <= limit) {
        for (size_t i = 1; i < nb; ++i)
            if (a[i] <= limit) flag[i] = 1;
    } else {
        for (size_t i = 1; i < nb; ++i) {
            if (a[i] <= limit) flag[i] = 1;
            else if (a[i] > dif::sgmax && flag[i] == 0) flag[i] = -1;
        }
        // Promotion.  A candidate is promoted as soon as a beam of flag 1 couples to it within
        // 2 omega; through beam 1 (always checked first) it gets flag 1 and can promote others,
        // through any other beam flag 2.  Beam 1 never changes, so the candidates it promotes
        // are known at once; the rest are those that one of the flag-1 beams promotes.  This is
        // the fixed point of rescanning after every promotion, without the rescans.
        auto ratio = [&](size_t h, int32_t j) {
            const cfloat u = STRMAT(j, static_cast<int64_t>(h) + 1);
            const float m = static_cast<float>(std::hypot(static_cast<double>(u.real()), static_cast<double>(u.imag())));
            return m > 1e-7f ? a[h] / m : 1e7f;
        };
        std::vector<size_t> rest;
        for (size_t h = 1; h < nb; ++h) {
            if (flag[h] != 0) continue;
            if (ratio(h, 1) <= two_omega) flag[h] = 1;
            else rest.push_back(h);
        }
        std::vector<int32_t> promoters;
        for (size_t j = 1; j < nb; ++j)
            if (flag[j] == 1) promoters.push_back(static_cast<int32_t>(j) + 1);
        for (size_t h : rest)
            for (int32_t j : promoters)
                if (ratio(h, j) <= two_omega) {
                    flag[h] = 2;
                    break;
                }
    }
    int32_t nd = 0;
    for (size_t i = 0; i < nb; ++i)
        if (flag[i] >= 1) blist[nd++] = static_cast<int16_t>(i + 1);
    int32_t k = nd;
    for (size_t i = 0; i < nb; ++i)
        if (flag[i] < 1) blist[k++] = static_cast<int16_t>(i + 1);
    *ndiag = nd;
    *npert = nbeams - nd;
}

}  // namespace detail

void bmchk(const float* sg, int32_t* ndiag, int32_t* npert) {
    detail::classify(sg, nbeams >= 1 ? &BLIST(1) : nullptr, ndiag, npert);
}

void bmchk_checked(const float* sg, int32_t* ndiag, int32_t* npert, int32_t nsg) {
    if (!detail::run_ready("bmchk")) return;
    if (nsg < nbeams) {
        FreeLine() << "bmchk: sg holds " << nsg << " values, fewer than the " << nbeams << " beams of the run";
        return;
    }
    bmchk(sg, ndiag, npert);
}

int32_t prepare_bloch_session() {
    if (!detail::points_ready("prepare_bloch_session")) return 0;
    return detail::sizing_pass();
}

void cnvtab(const float* t0, const float* gg, const float* gh, float* xshift, float* yshift, const double* gmxr) {
    Mat3 g;
    std::copy(gmxr, gmxr + 9, g.a);
    const double a = vdot(g, gg, gg), b = vdot(g, gg, gh), d = vdot(g, gh, gh);
    const double p = vdot(g, t0, gg), q = vdot(g, t0, gh);
    const double det = a * d - b * b;
    *xshift = static_cast<float>((p * d - b * q) / det);
    *yshift = static_cast<float>((p * b - a * q) / -det);
}

void free_bloch() { release_run(); }

}  // namespace kyros::bloch
