// Helpers shared by the files of the Bloch-wave component (not part of its surface).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dynamical/bloch.h"
#include "dynamical/eigen.h"

namespace kyros::bloch::detail {

// True when the arrays of a run (beam list, structure matrix, aperture list, point beam list)
// agree with the run's counts, so that a point can be prepared; otherwise prints why.
bool run_ready(const char* who);
// True when a crystal of the run's cell is loaded and the kinematic beam list held is the one the
// run was set up on, so that the run's beam numbers name its own beams; otherwise prints why.
bool run_list_current(const char* who);
// The same, also requiring the sampling points and the output-position list.
bool points_ready(const char* who);

// The per-point preparation (steps 1-9) for one tangential wave vector, computed from the run
// state, which it only reads; publish() then leaves the run state as preparing the point in
// place does.  Points can so be prepared on several threads at once.
struct Preparation {
    std::vector<float> sg;       // nbeams: excitation terms; of the non-strong beams their reciprocals
    std::vector<float> gn;       // nbeams: normalisation factors
    std::vector<int16_t> blist;  // nbeams: the strong beams ascending, then the others
    std::vector<float> diag;     // nbeams: the excitation terms that go on the STRMAT diagonal
    double bigkz = 0, bigkn = 0;
    int32_t ndiag = 0, npert = 0;
    // How far the preparation got: an error stops it after bigkz or bigkn, with gn_count
    // normalisation factors formed.
    enum Reached { kNothing, kBigkz, kBigkn, kComplete } reached = kNothing;
    int32_t gn_count = 0;
};
// False after the step's message on an error.
bool prepare(const float t[3], Preparation& p);
void publish(const Preparation& p);

// Largest number of strong beams over all sampling points (0 after a preparation error, and 0
// when interrupted: kyros::interrupted() then tells the two apart).
int32_t sizing_pass();

// The eigen arrays are sized for the structure matrix that dobloch builds.  setugh fills a new
// one, whose points may need more strong beams: this is false from then until an image run has
// sized the eigen arrays for it, and the routines that solve points grow them as they need.
extern bool eigen_order_current;
// Structure matrices filled so far (by dobloch and setugh), and the one in use when the last
// point was solved: the stored solution is of the matrix held only while the two agree.
extern uint64_t matrix_fill, solved_matrix_fill;
// Prints, as one line beginning with `who`, that n strong beams exceed eigen_maxdim, the largest
// order of the eigen arrays, and what to lower.
void say_beyond_eigen_maxdim(const char* who, int32_t n);
// Grows the eigen arrays (EIGVAL, EIGVEC, EIGINV, zero-filled) to order n, with ndiag_max, when
// they hold less and n is at most eigen_maxdim; otherwise leaves them as they are (a larger
// problem is then refused by the point that needs it).  Growing drops the stored solution.
// False after the storage unit's line when memory runs out: the eigen arrays are then released.
bool grow_eigen_arrays(int32_t n);
// Before the points of an image run: unless eigen_order_current, the largest number of strong
// beams over all sampling points (their preparation as in the sizing pass, printing nothing and
// leaving the run state as it is) and the eigen arrays grown to it.  False when interrupted or
// out of memory.
bool fit_eigen_arrays_to_points();

// The beam classification of a point: strong beams (ascending) then the others into blist
// (nbeams entries), from the excitation terms sg.
void classify(const float* sg, int16_t* blist, int32_t* ndiag, int32_t* npert);

// Work arrays of the second-order sums of a point, as the two factors of one matrix product
// and the product, column-major: A(p_r, w) sgr(w) (strong rows by folded columns), A(w, p_c)
// (folded rows by strong columns) and the sums (strong by strong).
struct Perturbation {
    AlignedVector<cfloat> left, right, sums;
};
// The n x n reduced matrix of the strong beams blist[0 .. n-1] into b (column-major), the beams
// blist[n .. nbeams-1] folded in by second order: diag holds the excitation terms of the
// diagonal, sgr the reciprocal excitation terms of the folded beams, gn the normalisation.
// Element (r, c) is (A(p_r, p_c) - T(r, c)) gn(p_r) gn(p_c) with the sum over the folded beams w
// T(r, c) = sum_w A(p_r, w) A(w, p_c) sgr(w).  All the sums are one matrix product
// T = (A_sw diag(sgr)) A_ws of the couplings strong-to-folded, scaled in single precision, and
// folded-to-strong (the upper triangle has its own sums: with absorption they are not the
// conjugates of the lower ones).  The work arrays w take room for the largest problem the eigen
// arrays hold on first use, so that the points of a run allocate nothing after the first.
// Without the linear-algebra library the sums are left out: the eigen-solve that follows
// refuses the point.
void reduce(int32_t n, const int16_t* blist, const float* diag, const float* sgr, const float* gn,
            Perturbation& w, cfloat* b);

// The eigen problem of one sampling point, solved without writing the run state: the
// preparation, the reduced matrix, its eigenvalues (eig.w) and back-scaled eigenvectors
// (eig.vr, leading dimension ndiag), their inverse and the output-beam rows.  Every line the
// solution prints is collected in `lines`.
struct PointSolution {
    Preparation prep;
    EigenWork eig;
    AlignedVector<cfloat> inv;        // the reduced matrix, then the inverse of eig.vr
    Perturbation perturbation;
    std::vector<int16_t> outpos;      // nout: row of each output beam
    int32_t ndiag = 0, ierr = 0;
    // How far the solution got: the eigen-solver's results are stored (kEigen), the eigenvectors
    // back-scaled and the output rows found (kScaled), the inverse formed (kInverted).
    enum Reached { kPrepared, kEigen, kScaled, kInverted } reached = kPrepared;
    std::string lines;
    std::vector<float> intensity;     // image runs: the point's intensities, nout per thickness
};
// The sequence of compute_bwave for sampling point ith (1 .. ntilt, the run checked by the caller).
void solve_point(int32_t ith, PointSolution& s);
// The same in two steps: the preparation of point ith (false when it fails), then the rest.
bool prepare_point(int32_t ith, PointSolution& s);
void solve_prepared(PointSolution& s);
// Leaves the run state as solving the point in place does (BLIST, the STRMAT diagonal, bigkz,
// bigkn, v0, abm, EIGVAL, EIGVEC, EIGINV, OUTPOS, nsolved).
void publish(const PointSolution& s);

// Beam numbers of the kinematic beam list as reals.
void beam_vector(int32_t beam, float g[3]);

// Capacity (order) of the eigen arrays.
int64_t eigen_capacity();

// Complex product in single precision.
inline cfloat mul(const cfloat& x, const cfloat& y) {
    return {x.real() * y.real() - x.imag() * y.imag(), x.real() * y.imag() + x.imag() * y.real()};
}

// A point's solution as the thickness sums read it: eigenvalues, eigenvectors M and their
// inverse, column-major with their leading dimensions.
struct EigenView {
    int32_t n;
    const cfloat* val;
    const cfloat* vec;
    int64_t ldvec;
    const cfloat* inv;
    int64_t ldinv;
    cfloat M(int32_t i, int32_t m) const { return vec[(i - 1) + ldvec * (m - 1)]; }
    cfloat Minv(int32_t m, int32_t j) const { return inv[(m - 1) + ldinv * (j - 1)]; }
};
// The last point solved, in EIGVAL, EIGVEC and EIGINV.
EigenView stored_solution(int32_t ndiag);
EigenView view(const PointSolution& s);

// Propagation through thickness t (A): per eigenvalue m the phase factor
// E_m = (cos, sin)(-pi t Re(lambda_m) / K_n) in single precision and the amplitude factor
// a_m = exp(pi t Im(lambda_m) / K_n), so that a_m E_m = exp(-i pi t lambda_m / K_n).
struct Propagation {
    std::vector<cfloat> phase;
    std::vector<double> amp;
    void set(float thickness, const EigenView& e, double kn);
    // sum over m of M(i, m) E_m M^-1(m, j) a_m: products in single precision, each term scaled by
    // a_m and rounded to single precision, the sum in double precision.
    void element(const EigenView& e, int32_t i, int32_t j, double* re, double* im) const;
};

// Number of workers for a loop over the sampling points of the run.
int32_t point_workers();
// Runs solve(k, slot) for the sampling points k = 1 .. ntilt on `workers` threads, with the
// linear-algebra library on one thread each, and consume(k, slot) on the calling thread in point
// order; consume returns false to stop.  slot indexes storage private to the point, 0 ..
// workers::slots(workers) - 1.  When `interruptible`, the calling thread also stops once an
// interrupt is pending.  Returns false when stopped.
bool for_each_point(int32_t workers, bool interruptible, const std::function<void(int32_t, int32_t)>& solve,
                    const std::function<bool(int32_t, int32_t)>& consume);

}  // namespace kyros::bloch::detail
