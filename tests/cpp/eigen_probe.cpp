// Drives the Bloch-wave storage, the eigen-solver and the inverse from a script on standard input.
//
// Usage: eigen_probe <LAPACK library>.  Commands are whitespace-separated words; matrices follow
// their command as real, imaginary pairs in column-major order.  Results are printed as lines
// "@<json>", everything else on standard output is the engine's own messages.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "dynamical/bloch_storage.h"
#include "dynamical/eigen.h"
#include "dynamical/lapack.h"
#include "kinematic/dif_mem.h"
#include "probe_io.h"

using namespace kyros;
using namespace kyros::bloch;
using probe::num;

namespace {

// Writes one complex number as a two-element JSON list [real, imaginary], each part formatted by
// probe::num; block calls it once per element.
void append(std::string& s, cfloat z) {
    s += '[';
    s += num(z.real());
    s += ',';
    s += num(z.imag());
    s += ']';
}

// Leading rows x cols block of a column-major array with leading dimension ld, as columns.
std::string block(const cfloat* a, int64_t ld, int64_t rows, int64_t cols) {
    // Element (i, j) sits at a[i + ld * j], so rows below `rows` in each column are skipped: with
    // ld 4, rows 2 and cols 2 the indices read are 0, 1, 4 and 5. Zero columns gives "[]".
    std::string s = "[";
    for (int64_t j = 0; j < cols; ++j) {
        if (j) s += ',';
        s += '[';
        for (int64_t i = 0; i < rows; ++i) {
            if (i) s += ',';
            append(s, a[i + ld * j]);
        }
        s += ']';
    }
    s += ']';
    return s;
}

// The flush before printing puts the engine's buffered messages ahead of the answer; the flush
// after lets the reader of the pipe see the "@" line at once.
void emit(const std::string& json) {
    std::fflush(stdout);
    std::printf("@%s\n", json.c_str());
    std::fflush(stdout);
}

// An unallocated array prints as null; otherwise its first two extents and whether every element
// equals T{}.
template <class T>
std::string shape(const FArray<T>& a) {
    if (!a.allocated()) return "null";
    bool zero = true;
    for (int64_t i = 0; i < a.size(); ++i) zero = zero && a.data()[i] == T{};
    return "{\"shape\":[" + std::to_string(a.extent(1)) + "," + std::to_string(a.extent(2)) +
           "],\"zero\":" + (zero ? "true" : "false") + "}";
}

// Gathers the shape of all nine Bloch-wave arrays plus nstrmat and the kinematic nhkl in one
// object, so a script can check what alloc, free, dirty or zero_blist left behind.
std::string state() {
    return "{\"sampts\":" + shape(SAMPTS) + ",\"aplist\":" + shape(APLIST) + ",\"strmat\":" + shape(STRMAT) +
           ",\"outpos\":" + shape(OUTPOS) + ",\"blist\":" + shape(BLIST) + ",\"eigval\":" + shape(EIGVAL) +
           ",\"eigvec\":" + shape(EIGVEC) + ",\"eiginv\":" + shape(EIGINV) + ",\"ibuf\":" + shape(IBUF) +
           ",\"nstrmat\":" + std::to_string(nstrmat) + ",\"nhkl\":" + std::to_string(dif::work.nhkl()) + "}";
}

// Reads count real, imaginary pairs in column-major order. Once input runs out, the remaining
// elements stay 0 because re and im start at 0.
std::vector<cfloat> read_matrix(int64_t count) {
    std::vector<cfloat> v(static_cast<size_t>(count));
    for (cfloat& z : v) {
        float re = 0, im = 0;
        std::cin >> re >> im;
        z = {re, im};
    }
    return v;
}

// Fills every element of an array with a nonzero value, to see what a later call resets.
template <class T>
void dirty(FArray<T>& a) {
    for (int64_t i = 0; i < a.size(); ++i) a.data()[i] = T(7);
}

}  // namespace

// If loading the library named by the first argument fails, the program exits with 2 before any
// command is read.
int main(int argc, char** argv) {
    if (argc > 1) {
        std::string why;
        if (!lapack::load(argv[1], why)) {
            std::fprintf(stderr, "cannot load %s: %s\n", argv[1], why.c_str());
            return 2;
        }
    }
    std::string cmd;
    while (std::cin >> cmd) {
        // Both start at -99, so an answer showing -99 means the routine never set it. For example,
        // an alloc with an unknown name reports status -99.
        int32_t status = -99, info = -99;
        if (cmd == "alloc") {
            std::string what;
            int32_t m = 0, n = 0;
            // eigvec, eiginv and ibuf read a second extent n; the others take one size. "hkl"
            // allocates the kinematic HKL list and reports status 0 itself.
            std::cin >> what >> m;
            if (what == "sampts") alloc_sampts(m, &status);
            else if (what == "aplist") alloc_aplist(m, &status);
            else if (what == "strmat") alloc_strmat(m, &status);
            else if (what == "outpos") alloc_outpos(m, &status);
            else if (what == "blist") alloc_blist(m, &status);
            else if (what == "eigval") alloc_eigval(m, &status);
            else if (what == "eigvec") { std::cin >> n; alloc_eigvec(m, n, &status); }
            else if (what == "eiginv") { std::cin >> n; alloc_eiginv(m, n, &status); }
            else if (what == "ibuf") { std::cin >> n; alloc_ibuf(m, n, &status); }
            else if (what == "hkl") { dif::alloc_hkl(m); status = 0; }
            emit("{\"status\":" + std::to_string(status) + "}");
        } else if (cmd == "free") {
            std::string what;
            std::cin >> what;
            // free prints no answer, and an unknown name frees nothing; "a" and "b" release the
            // groups handled by free_bloch_a and free_bloch_b.
            if (what == "sampts") free_sampts();
            else if (what == "aplist") free_aplist();
            else if (what == "strmat") free_strmat();
            else if (what == "outpos") free_outpos();
            else if (what == "blist") free_blist();
            else if (what == "eigval") free_eigval();
            else if (what == "eigvec") free_eigvec();
            else if (what == "eiginv") free_eiginv();
            else if (what == "ibuf") free_ibuf();
            else if (what == "a") free_bloch_a();
            else if (what == "b") free_bloch_b();
        } else if (cmd == "dirty") {
            // Fills all nine arrays with 7, so that a later "state" shows zero:false for each
            // array the following calls did not reset.
            dirty(SAMPTS), dirty(APLIST), dirty(STRMAT), dirty(OUTPOS), dirty(BLIST);
            dirty(EIGVAL), dirty(EIGVEC), dirty(EIGINV), dirty(IBUF);
        } else if (cmd == "zero_blist") {
            zero_blist();
        } else if (cmd == "state") {
            emit(state());
        } else if (cmd == "cgeev") {  // cgeev nd ncol, then nd x ncol values
            int32_t nd = 0, ncol = 0;
            std::cin >> nd >> ncol;
            std::vector<cfloat> aa = read_matrix(static_cast<int64_t>(nd) * ncol);
            kyros_cgeev_checked(nd, aa.data(), &info, ncol);
            // Output is clipped to what EIGVAL and EIGVEC hold. With nd 5 and an EIGVAL of 3, k is
            // 3: three eigenvalues and a 3x3 block of vectors are printed. aa is printed in full
            // as nd x ncol, to show what the solver left in its input.
            const int64_t held = std::min<int64_t>(EIGVAL.size(), std::min(EIGVEC.extent(1), EIGVEC.extent(2)));
            const int64_t k = std::min<int64_t>(nd, held);
            emit("{\"info\":" + std::to_string(info) + ",\"w\":" + block(EIGVAL.data(), k, k, k > 0 ? 1 : 0) +
                 ",\"v\":" + block(EIGVEC.data(), EIGVEC.extent(1), k, k) + ",\"aa\":" +
                 block(aa.data(), nd, nd, ncol) + "}");
        } else if (cmd == "setinv") {  // setinv n, then n x n values into the leading block of EIGINV
            // Writes into EIGINV(1..n, 1..n), which must already be allocated at least n x n; no
            // answer is printed.
            int32_t n = 0;
            std::cin >> n;
            std::vector<cfloat> a = read_matrix(static_cast<int64_t>(n) * n);
            for (int32_t j = 1; j <= n; ++j)
                for (int32_t i = 1; i <= n; ++i) EIGINV(i, j) = a[static_cast<size_t>((i - 1) + n * (j - 1))];
        } else if (cmd == "inverse") {  // inverse n: prints info and the whole of EIGINV
            int32_t n = 0;
            std::cin >> n;
            // The answer is all of EIGINV at its own extents, so any values outside the leading n
            // x n block show as well.
            inverse_eigen(n, &info);
            emit("{\"info\":" + std::to_string(info) + ",\"inv\":" +
                 block(EIGINV.data(), EIGINV.extent(1), EIGINV.extent(1), EIGINV.extent(2)) + "}");
        } else if (cmd == "bench") {  // bench n reps: best times of kyros_cgeev and inverse_eigen
            int32_t n = 0, reps = 1;
            std::cin >> n >> reps;
            // The fixed seed gives every bench run the same random matrix.
            std::mt19937 gen(12345);
            std::normal_distribution<float> normal;
            std::vector<cfloat> a(static_cast<size_t>(n) * n), aa;
            for (cfloat& z : a) z = {normal(gen), normal(gen)};
            alloc_eigval(n, &status), alloc_eigvec(n, n, &status), alloc_eiginv(n, n, &status);
            double best_eig = 1e300, best_inv = 1e300;
            int32_t info_inv = -99;
            for (int32_t r = 0; r < reps; ++r) {
                // Each repetition restarts from the same matrix, whatever the previous solve left
                // in aa.
                aa = a;
                auto t0 = std::chrono::steady_clock::now();
                kyros_cgeev(n, aa.data(), &info);
                auto t1 = std::chrono::steady_clock::now();
                // The inverse is timed on the eigenvectors just computed; the copy falls outside
                // both timed spans.
                std::copy_n(EIGVEC.data(), EIGVEC.size(), EIGINV.data());
                auto t2 = std::chrono::steady_clock::now();
                inverse_eigen(n, &info_inv);
                auto t3 = std::chrono::steady_clock::now();
                // Only the fastest repetition is kept. With reps 0 the loop never runs, so 1e300
                // is printed with info -99.
                best_eig = std::min(best_eig, std::chrono::duration<double>(t1 - t0).count());
                best_inv = std::min(best_inv, std::chrono::duration<double>(t3 - t2).count());
            }
            emit("{\"n\":" + std::to_string(n) + ",\"cgeev\":" + num(best_eig) + ",\"inverse\":" +
                 num(best_inv) + ",\"info\":[" + std::to_string(info) + "," + std::to_string(info_inv) + "]}");
        } else {
            // Any unknown command stops the program with exit code 2.
            std::fprintf(stderr, "unknown command %s\n", cmd.c_str());
            return 2;
        }
    }
    return 0;
}
