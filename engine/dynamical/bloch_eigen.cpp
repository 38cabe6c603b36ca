// The eigen problem of one sampling point: preparation, the reduced matrix of the strong beams
// with the other beams folded in to second order, its diagonalisation, and the inverse of the
// back-scaled eigenvector matrix.  A point is solved into storage of its own (PointSolution) and
// then published into the run state, so that loops over the points can solve them on several
// threads and publish them in point order, exactly as one after another.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <string>
#include <vector>

#include "crystal/interrupt.h"
#include "crystal/metric.h"
#include "crystal/util.h"
#include "dynamical/bloch.h"
#include "dynamical/bloch_internal.h"
#include "dynamical/eigen.h"
#include "dynamical/lapack.h"
#include "dynamical/workers.h"
#include "kinematic/dif.h"

namespace kyros::bloch {

namespace {

inline cfloat to_float(const std::complex<double>& z) {
    return {static_cast<float>(z.real()), static_cast<float>(z.imag())};
}

// BLIST(1..nbeams) holds beam numbers of the run.
bool blist_valid(const char* who) {
    for (int32_t i = 1; i <= nbeams; ++i)
        if (BLIST(i) < 1 || BLIST(i) > nbeams) {
            FreeLine() << who << ": the beam list of the point is not set; run prepare_eigen first";
            return false;
        }
    return true;
}

// Resizes v to `size` values; when it must grow, it takes room for `room` values at once.
void fit(AlignedVector<cfloat>& v, size_t size, size_t room) {
    if (v.capacity() < size) v.reserve(std::max(size, room));
    v.resize(size);
}

// Refuses, with a line, a problem of more strong beams than the eigen arrays hold.  Up to
// eigen_maxdim a new set-up sizes them for the classification limits as they now are; beyond it
// no set-up can.
bool fits_eigen_arrays(int32_t n, int32_t* ierr) {
    if (n <= detail::eigen_capacity()) return true;
    if (n > eigen_maxdim)
        detail::say_beyond_eigen_maxdim("eigen_cgeev", n);
    else
        FreeLine() << "eigen_cgeev: " + std::to_string(n) + " strong beams exceed the order " +
                          std::to_string(detail::eigen_capacity()) + " of the eigen arrays; run dobloch again";
    *ierr = kEigenRefused;
    return false;
}

// Copies the leading n x n block of the column-major a (leading dimension n) into the stored
// array `to`.
void store_block(const cfloat* a, int32_t n, FArray<cfloat>& to) {
    for (int32_t j = 1; j <= n; ++j) std::copy_n(a + static_cast<size_t>(j - 1) * n, n, to.column(j));
}

}  // namespace

namespace detail {

void say_beyond_eigen_maxdim(const char* who, int32_t n) {
    FreeLine() << who << (": " + std::to_string(n) + " strong beams exceed " + std::to_string(eigen_maxdim))
               << ", the largest order of the eigen arrays; lower the classification limits "
                  "dif.sgmin and dif.sgmax or omega, or the beam list (dif.gmax, then diffract), "
                  "and run dobloch again";
}

void reduce(int32_t n, const int16_t* blist, const float* diag, const float* sgr, const float* gn,
            Perturbation& w, cfloat* b) {
    const size_t nn = static_cast<size_t>(std::max(n, 0));
    const size_t np = static_cast<size_t>(nbeams) - nn;
    // Largest n (nbeams - n) and n^2 over the orders the eigen arrays hold.
    const size_t held = static_cast<size_t>(std::clamp<int64_t>(eigen_capacity(), 0, nbeams));
    const size_t widest = std::min(held, static_cast<size_t>(nbeams) / 2);
    fit(w.left, nn * np, widest * (static_cast<size_t>(nbeams) - widest));
    fit(w.right, np * nn, widest * (static_cast<size_t>(nbeams) - widest));
    fit(w.sums, nn * nn, held * held);
    // Both gathers walk the columns of STRMAT (column-major) down their rows.
    for (size_t k = 0; k < np; ++k) {
        const int32_t v = blist[nn + k];
        const cfloat* a = STRMAT.column(v);
        const float s = sgr[v - 1];
        for (size_t r = 0; r < nn; ++r) w.left[r + nn * k] = a[blist[r] - 1] * s;
    }
    for (size_t c = 0; c < nn; ++c) {
        const cfloat* a = STRMAT.column(blist[c]);
        for (size_t k = 0; k < np; ++k) w.right[k + np * c] = a[blist[nn + k] - 1];
    }
    if (nn == 0 || np == 0 || !lapack::available())
        std::fill(w.sums.begin(), w.sums.end(), cfloat());
    else
        lapack::cgemm("N", "N", n, n, static_cast<int32_t>(np), cfloat(1.0f, 0.0f), w.left.data(),
                      n, w.right.data(), static_cast<int32_t>(np), cfloat(0.0f, 0.0f),
                      w.sums.data(), n);
    for (size_t c = 0; c < nn; ++c) {
        const int32_t q = blist[c];
        for (size_t r = 0; r < nn; ++r) {
            const int32_t p = blist[r];
            const std::complex<double> a = c == r ? std::complex<double>(diag[p - 1], 0.0f)
                                                  : std::complex<double>(STRMAT(p, q));
            b[r + nn * c] = to_float((a - std::complex<double>(w.sums[r + nn * c])) *
                                     (static_cast<double>(gn[p - 1]) * gn[q - 1]));
        }
    }
}

bool prepare(const float t[3], Preparation& p) {
    const size_t nb = static_cast<size_t>(std::max(nbeams, 0));
    p.reached = Preparation::kNothing;
    p.gn_count = 0;
    p.sg.assign(nb, 0.0f);
    p.gn.resize(nb);
    p.diag.assign(nb, 0.0f);
    p.blist.resize(nb);

    const double kt2 = vdot(metric.gmxr, t, t);
    const double k = dif::bigk;
    if (!(k * k - kt2 >= 0.0)) {
        FreeLine() << "Fatal Error: code 1004";
        return false;
    }
    p.bigkz = std::sqrt(k * k - kt2);
    p.reached = Preparation::kBigkz;
    double c = 0.0;
    if (!vcosang(0, zone, snorm, c)) return false;
    double kn = 0.0;
    for (int i = 0; i < 3; ++i) kn += static_cast<double>(t[i] * snorm[i]);
    kn -= c * p.bigkz;
    if (!(std::fabs(kn) >= static_cast<double>(1e-17f))) {
        FreeLine() << "Fatal Error: code 1005";
        return false;
    }
    p.bigkn = -kn;
    p.reached = Preparation::kBigkn;

    if (nbeams >= 1) p.gn[0] = 1.0f;
    p.gn_count = std::min(nbeams, 1);
    for (int32_t i = 2; i <= nbeams; ++i) {
        float g[3];
        beam_vector(i, g);
        const float sdot = snorm[0] * g[0] + snorm[1] * g[1] + snorm[2] * g[2];
        // (K+g).n / (K.n) for K = t - bigkz zone, K.n = -bigkn: the factor that the excitation
        // K^2 - |K+g|^2 below implies, since |K+g+gamma n|^2 = |K+g|^2 + 2 gamma (K+g).n + ...
        const float x = static_cast<float>(1.0 - static_cast<double>(sdot) / p.bigkn);
        p.gn_count = i;
        // A factor 1/sqrt(x) exists only for x > 0.
        if (!(x > 1e-34f)) {
            p.gn[i - 1] = x;
            FreeLine() << "Fatal Error: code 1006";
            return false;
        }
        p.gn[i - 1] = static_cast<float>(1.0 / std::sqrt(static_cast<double>(x)));
    }
    for (int32_t i = 2; i <= nbeams; ++i) {
        float g[3], v[3];
        beam_vector(i, g);
        double zg = 0.0;
        for (int m = 0; m < 3; ++m) {
            zg += static_cast<double>(zone[m]) * g[m];
            v[m] = 2.0f * t[m] + g[m];
        }
        const float s = static_cast<float>(2.0 * p.bigkz * zg - vdot(metric.gmxr, v, g));
        p.sg[i - 1] = s;
        p.diag[i - 1] = s;
    }
    classify(p.sg.data(), p.blist.data(), &p.ndiag, &p.npert);
    for (int32_t k2 = p.ndiag + 1; k2 <= nbeams; ++k2) {
        const int32_t b = p.blist[static_cast<size_t>(k2 - 1)];
        p.sg[b - 1] = 1.0f / p.sg[b - 1];
    }
    p.reached = Preparation::kComplete;
    return true;
}

void publish(const Preparation& p) {
    v0 = 0;
    abm = 0;
    if (p.reached >= Preparation::kBigkz) bigkz = p.bigkz;
    if (p.reached >= Preparation::kBigkn) bigkn = p.bigkn;
    if (p.reached < Preparation::kComplete) return;
    for (int32_t i = 2; i <= nbeams; ++i) STRMAT(i, i) = cfloat(p.diag[static_cast<size_t>(i - 1)], 0.0f);
    if (nbeams >= 1) std::copy(p.blist.begin(), p.blist.end(), &BLIST(1));
}

int32_t point_workers() { return std::max(1, static_cast<int32_t>(std::min<int64_t>(workers::count(), ntilt))); }

bool for_each_point(int32_t workers, bool interruptible, const std::function<void(int32_t, int32_t)>& solve,
                    const std::function<bool(int32_t, int32_t)>& consume) {
    const lapack::SingleThreaded one_thread;
    bool stopped = false;
    workers::run_ordered(
        ntilt, workers, [&](int64_t k, int32_t slot) { solve(static_cast<int32_t>(k) + 1, slot); },
        [&](int64_t k, int32_t slot) {
            stopped = !consume(static_cast<int32_t>(k) + 1, slot) || (interruptible && interrupted());
            return !stopped;
        },
        [&] { return stopped = interruptible && interrupted(); });
    return !stopped;
}

namespace {

struct StrongCount {
    int32_t largest = 0;  // over the points prepared
    bool complete = false;
};

// Prepares the sampling points in order on the worker threads and takes the largest number of
// strong beams; the pass stops at the first point whose preparation fails, or when interrupted
// (complete is then false).  in_place: each point's lines are printed and its preparation
// published, as preparing the points one by one in place does; otherwise nothing is printed and
// the run state is left as it is.
StrongCount count_strong_beams(bool in_place) {
    const int32_t nw = point_workers();
    struct Slot {
        Preparation prep;
        std::string lines;
        bool ok = false;
    };
    std::vector<Slot> slots(static_cast<size_t>(workers::slots(nw)));
    StrongCount count;
    count.complete = for_each_point(
        nw, true,
        [&](int32_t k, int32_t i) {
            Slot& s = slots[static_cast<size_t>(i)];
            s.lines.clear();
            const OutputCapture capture(s.lines);
            float t[3];
            point_tilt(k, t);
            s.ok = prepare(t, s.prep);
        },
        [&](int32_t, int32_t i) {
            const Slot& s = slots[static_cast<size_t>(i)];
            if (in_place) {
                put_text(s.lines);
                publish(s.prep);
            }
            if (s.ok) count.largest = std::max(count.largest, s.prep.ndiag);
            return s.ok;
        });
    return count;
}

}  // namespace

int32_t sizing_pass() {
    const StrongCount count = count_strong_beams(true);
    return count.complete ? count.largest : 0;
}

bool fit_eigen_arrays_to_points() {
    if (eigen_order_current) return true;
    const StrongCount count = count_strong_beams(false);
    if (interrupted()) return false;
    // A point that cannot be prepared fails the image run when its turn comes, with its lines.
    if (count.complete) eigen_order_current = true;
    return grow_eigen_arrays(count.largest);
}

void solve_point(int32_t ith, PointSolution& s) {
    if (prepare_point(ith, s)) solve_prepared(s);
}

bool prepare_point(int32_t ith, PointSolution& s) {
    s.lines.clear();
    const OutputCapture capture(s.lines);
    s.reached = PointSolution::kPrepared;
    s.ierr = 0;
    float t[3];
    point_tilt(ith, t);
    if (!prepare(t, s.prep)) {
        s.ierr = -1;
        FreeLine() << "Fatal error: code 4000";
        return false;
    }
    return true;
}

void solve_prepared(PointSolution& s) {
    const OutputCapture capture(s.lines);
    const Preparation& p = s.prep;
    const int32_t n = s.ndiag = p.ndiag;
    const size_t nn = static_cast<size_t>(n);
    bool ran = false;
    if (fits_eigen_arrays(n, &s.ierr)) {
        s.inv.resize(nn * nn);
        reduce(n, p.blist.data(), p.diag.data(), p.sg.data(), p.gn.data(), s.perturbation, s.inv.data());
        ran = eigen_solve(n, s.inv.data(), s.eig, &s.ierr);
    }
    if (ran && n > 0) s.reached = PointSolution::kEigen;
    if (s.ierr != 0) {
        FreeLine() << "Fatal error: code 4001";
        return;
    }
    for (size_t m = 0; m < nn; ++m)
        for (size_t i = 0; i < nn; ++i) {
            cfloat& v = s.eig.vr[i + nn * m];
            v *= p.gn[static_cast<size_t>(p.blist[i] - 1)];
            s.inv[i + nn * m] = v;
        }
    // Row of each beam in the point's solution (output beams are always strong).
    std::vector<int32_t> row(static_cast<size_t>(nbeams) + 1, 0);
    for (int32_t i = 1; i <= n; ++i) row[static_cast<size_t>(p.blist[static_cast<size_t>(i - 1)])] = i;
    s.outpos.resize(static_cast<size_t>(nout));
    for (int32_t j = 1; j <= nout; ++j)
        s.outpos[static_cast<size_t>(j - 1)] = static_cast<int16_t>(row[static_cast<size_t>(APLIST(j))]);
    s.reached = PointSolution::kScaled;
    if (n > 0) invert_in_place(n, s.inv.data(), s.eig, &s.ierr);
    if (s.ierr != 0) FreeLine() << "Fatal error: code 4002";
    else s.reached = PointSolution::kInverted;
}

void publish(const PointSolution& s) {
    publish(s.prep);
    const int32_t n = s.ndiag;
    if (s.reached >= PointSolution::kEigen) {
        std::copy_n(s.eig.w.data(), n, &EIGVAL(1));
        store_block(s.eig.vr.data(), n, EIGVEC);
    }
    if (s.reached >= PointSolution::kScaled) {
        if (nout >= 1) std::copy(s.outpos.begin(), s.outpos.end(), &OUTPOS(1));
        // A failed inverse leaves the back-scaled eigenvectors in place.
        if (n > 0) store_block(s.reached == PointSolution::kInverted ? s.inv.data() : s.eig.vr.data(), n, EIGINV);
    }
    nsolved = s.reached == PointSolution::kInverted ? n : 0;
    solved_matrix_fill = matrix_fill;
}

}  // namespace detail

void prepare_eigen(const float* tilt, int32_t* ndiag, int32_t* npert, float* sgr, float* gn, int32_t* ierr) {
    *ierr = 0;
    detail::Preparation p;
    const bool ok = detail::prepare(tilt, p);
    detail::publish(p);
    std::copy_n(p.gn.begin(), p.gn_count, gn);
    if (!ok) {
        *ierr = -1;
        return;
    }
    // The transmitted beam's excitation term is not formed.
    if (nbeams >= 2) std::copy(p.sg.begin() + 1, p.sg.end(), sgr + 1);
    *ndiag = p.ndiag;
    *npert = p.npert;
}

void prepare_eigen_checked(const float* tilt, int32_t* ndiag, int32_t* npert, float* sgr, float* gn,
                           int32_t* ierr, int32_t ntiltv, int32_t nsgr, int32_t ngn) {
    *ierr = -1;
    if (!detail::run_ready("prepare_eigen")) return;
    if (ntiltv < 3 || nsgr < nbeams || ngn < nbeams) {
        FreeLine() << "prepare_eigen: tilt needs 3 values, sgr and gn " << nbeams << " each";
        return;
    }
    prepare_eigen(tilt, ndiag, npert, sgr, gn, ierr);
}

void eigen_cgeev(int32_t ndiag, int32_t /*npert*/, const float* sgr, const float* gn, int32_t* ierr) {
    const int32_t n = ndiag;
    if (!detail::eigen_order_current) detail::grow_eigen_arrays(n);
    if (!fits_eigen_arrays(n, ierr)) return;
    *ierr = 0;
    const size_t nn = static_cast<size_t>(std::max(n, 0));
    std::vector<float> diag(static_cast<size_t>(nbeams), 0.0f);
    for (int32_t i = 1; i <= nbeams; ++i) diag[static_cast<size_t>(i - 1)] = STRMAT(i, i).real();
    std::vector<cfloat> b(nn * nn);
    detail::Perturbation w;
    detail::reduce(n, nbeams >= 1 ? &BLIST(1) : nullptr, diag.data(), sgr, gn, w, b.data());
    kyros_cgeev(n, b.data(), ierr);
}

void eigen_cgeev_checked(int32_t ndiag, int32_t npert, const float* sgr, const float* gn, int32_t* ierr,
                         int32_t nsgr, int32_t ngn) {
    *ierr = kEigenRefused;
    if (!detail::run_ready("eigen_cgeev") || !blist_valid("eigen_cgeev")) return;
    if (nsgr < nbeams || ngn < nbeams || ndiag < 0 || ndiag > nbeams) {
        FreeLine() << "eigen_cgeev: sgr and gn need " << nbeams << " values each and ndiag at most as many";
        return;
    }
    eigen_cgeev(ndiag, npert, sgr, gn, ierr);
}

void compute_bwave(int32_t ith, int32_t* ndiag, int32_t* ierr) {
    nsolved = 0;
    if (!detail::points_ready("compute_bwave")) {
        *ierr = -1;
        return;
    }
    if (ith < 1 || ith > ntilt) {
        FreeLine() << "compute_bwave: no sampling point " + std::to_string(ith) + " among the " + std::to_string(ntilt) +
                          " of the run";
        *ierr = -1;
        return;
    }
    detail::PointSolution s;
    {
        const lapack::SingleThreaded one_thread;
        if (detail::prepare_point(ith, s)) {
            // After setugh the point may need larger eigen arrays than the run's.
            if (!detail::eigen_order_current) detail::grow_eigen_arrays(s.prep.ndiag);
            detail::solve_prepared(s);
        }
    }
    put_text(s.lines);
    detail::publish(s);
    if (s.prep.reached == detail::Preparation::kComplete) *ndiag = s.ndiag;
    *ierr = s.ierr;
}

}  // namespace kyros::bloch
