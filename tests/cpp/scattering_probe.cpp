// Probe of the scattering factors and the structure factor, driven by the Python tests.
//
//   scattering_probe atoms      lines "XX|M|S|KVOLTS|IERR" on stdin (XX: the two symbol characters);
//                               prints "F FP M IERR" per line
//   scattering_probe lagrange   lines "n x1..xn t y1..yn" (n = 3 or 4), or "9 p q xp1..3 xq1..3 w1..16";
//                               prints the interpolated value per line
//   scattering_probe strfac     a crystal and a list of reflections on stdin (format below);
//                               prints "out1 out2 out3 out4" per reflection
//
// Crystal format (whitespace-separated):
//   cell a b c alpha beta gamma    centro c    ngp n  (n lines: R11 R12 R13 R21 .. R33 t1 t2 t3)
//   ntype n  (n lines: label Z a1 b1 a2 b2 a3 b3 a4 b4 c)
//   natom n  (n lines: type weight B x y z b11 b22 b33 b12 b13 b23 occ)
//   ratio r1 r2 r3 r4    dkv kv
//   refl n   (n lines: kind h k l cf iflag out3 out4)  -- out3/out4: the values passed in
//
//   scattering_probe released   counts left from a crystal whose arrays were released; prints the
//                               structure factor of (1, 1, 1), kinds 1 and 3
//   scattering_probe load       the same through the crystal loader: "cell a b c alpha beta gamma",
//                               "sites n" (n lines: label x y z B occ), "spg nspg nset", "cty c",
//                               "ratio ...", "dkv kv", "refl n" (n lines: kind h k l iflag); the
//                               centring factor comes from the loaded lattice.  Prints
//                               "natom ngp centro ncsub", then "out1 out2 out3 out4" per reflection
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "crystal/crystal_state.h"
#include "crystal/loader.h"
#include "crystal/metric.h"
#include "crystal/scattering.h"
#include "crystal/strfac.h"

using namespace kyros;

namespace {

int run_atoms() {
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.size() < 3) continue;
        char sym[2] = {line[0], line[1]};
        std::istringstream in(line.substr(3));
        std::string tok;
        double v[4];
        for (double& x : v) {
            std::getline(in, tok, '|');
            x = std::stod(tok);
        }
        double m = v[0], f = -1.0, fp = -1.0;
        int32_t ierr = static_cast<int32_t>(v[3]);
        crystal::atoms(sym, &m, v[1], v[2], &f, &fp, &ierr);
        std::printf("%.17g %.17g %.17g %d\n", f, fp, m, ierr);
    }
    return 0;
}

int run_lagrange() {
    int n;
    while (std::cin >> n) {
        if (n == 9) {
            double p, q, xp[3], xq[3], w[16];
            std::cin >> p >> q;
            for (double& x : xp) std::cin >> x;
            for (double& x : xq) std::cin >> x;
            for (double& x : w) std::cin >> x;
            std::printf("%.17g\n", crystal::lagrange3x3(p, q, xp, xq, w));
            continue;
        }
        double x[4], y[4], t;
        for (int i = 0; i < n; ++i) std::cin >> x[i];
        std::cin >> t;
        for (int i = 0; i < n; ++i) std::cin >> y[i];
        std::printf("%.17g\n", n == 4 ? crystal::lagrange4(x, t, y) : crystal::lagrange3(x, t, y));
    }
    return 0;
}

void expect(const char* word) {
    std::string w;
    std::cin >> w;
    if (w != word) {
        std::fprintf(stderr, "expected %s, got %s\n", word, w.c_str());
        std::exit(2);
    }
}

int run_strfac() {
    using namespace kyros::crystal;
    init_constants();
    expect("cell");
    for (float& c : state.cell) std::cin >> c;
    const float d2r = 3.14159265358979 / 180.0;
    const float p[6] = {state.cell[0], state.cell[1], state.cell[2], std::cos(state.cell[3] * d2r), std::cos(state.cell[4] * d2r),
                        std::cos(state.cell[5] * d2r)};
    if (!set_metric(p)) return 1;
    state.vol = static_cast<float>(std::sqrt(det3(metric.gmx)));
    expect("centro");
    std::cin >> state.centro;
    expect("ngp");
    int32_t n;
    std::cin >> n;
    alloc_gp(n);
    for (int32_t i = 1; i <= n; ++i)
        for (int c = 1; c <= 12; ++c) std::cin >> state.GP(i, c);
    expect("ntype");
    std::cin >> n;
    state.ntype = n;
    alloc_abx(n);
    alloc_zt(n);
    alloc_labels(n);
    for (int32_t t = 1; t <= n; ++t) {
        std::string label;
        std::cin >> label >> state.ZT(t);
        std::memset(state.LABELS(t).c, ' ', 10);
        std::memcpy(state.LABELS(t).c, label.data(), std::min<size_t>(label.size(), 10));
        for (int c = 1; c <= 9; ++c) std::cin >> state.ABX(c, t);
    }
    expect("natom");
    std::cin >> n;
    state.natom = n;
    alloc_atpar(n);
    alloc_itype(n);
    alloc_smult(n);
    alloc_dw(n);
    for (int32_t j = 1; j <= n; ++j) {
        std::cin >> state.ITYPE(j) >> state.SMULT(j) >> state.DW(j);
        for (int c = 1; c <= 10; ++c) std::cin >> state.ATPAR(c, j);
    }
    expect("ratio");
    for (float& r : scale.ratio) std::cin >> r;
    expect("dkv");
    std::cin >> scale.dkv;
    expect("refl");
    std::cin >> n;
    for (int32_t r = 0; r < n; ++r) {
        int32_t kind, cf, iflag;
        float hkl[3];
        double o[4] = {0, 0, 0, 0};
        std::cin >> kind >> hkl[0] >> hkl[1] >> hkl[2] >> cf >> iflag >> o[2] >> o[3];
        strfac(kind, hkl, cf, &o[0], &o[1], &o[2], &o[3], iflag);
        std::printf("%.17g %.17g %.17g %.17g\n", o[0], o[1], o[2], o[3]);
    }
    free_crystal_arrays();
    return 0;
}

int run_released() {
    using namespace kyros::crystal;
    init_constants();
    free_crystal_arrays();
    state.natom = 5, state.ntype = 2, state.ngp = 4, state.nsite = 5;
    const float hkl[3] = {1, 1, 1};
    for (int32_t kind : {1, 3}) {
        double o[4] = {9, 9, 9, 9};
        strfac(kind, hkl, 1, &o[0], &o[1], &o[2], &o[3], 1);
        std::printf("%.17g %.17g %.17g %.17g\n", o[0], o[1], o[2], o[3]);
    }
    return 0;
}

int run_load() {
    using namespace kyros::crystal;
    float cel[6];
    expect("cell");
    for (float& c : cel) std::cin >> c;
    expect("sites");
    int32_t na;
    std::cin >> na;
    std::vector<float> att(static_cast<size_t>(5 * na));
    std::string labels(static_cast<size_t>(10 * na), ' ');
    for (int32_t i = 0; i < na; ++i) {
        std::string label;
        std::cin >> label;
        labels.replace(static_cast<size_t>(10 * i), std::min<size_t>(label.size(), 10), label, 0, 10);
        for (int c = 0; c < 5; ++c) std::cin >> att[static_cast<size_t>(i + na * c)];
    }
    int32_t spg[2], cty, ret = -1;
    expect("spg");
    std::cin >> spg[0] >> spg[1];
    expect("cty");
    std::cin >> cty;
    loadcrystal(cel, att.data(), labels.data(), spg, 1, 0, cty, &ret, na, 5);
    if (ret != 0) return 1;
    expect("ratio");
    for (float& r : scale.ratio) std::cin >> r;
    expect("dkv");
    std::cin >> scale.dkv;
    expect("refl");
    int32_t n;
    std::cin >> n;
    std::printf("%d %d %d %d\n", state.natom, state.ngp, state.centro, state.ncsub);
    for (int32_t r = 0; r < n; ++r) {
        int32_t kind, iflag, h[3];
        std::cin >> kind >> h[0] >> h[1] >> h[2] >> iflag;
        const float hkl[3] = {static_cast<float>(h[0]), static_cast<float>(h[1]), static_cast<float>(h[2])};
        double o[4] = {0, 0, 0, 0};
        strfac(kind, hkl, centering_factor(h[0], h[1], h[2]), &o[0], &o[1], &o[2], &o[3], iflag);
        std::printf("%.17g %.17g %.17g %.17g\n", o[0], o[1], o[2], o[3]);
    }
    free_crystal_arrays();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "atoms") return run_atoms();
    if (mode == "lagrange") return run_lagrange();
    if (mode == "strfac") return run_strfac();
    if (mode == "load") return run_load();
    if (mode == "released") return run_released();
    std::fprintf(stderr, "usage: scattering_probe atoms|lagrange|strfac|load|released < input\n");
    return 2;
}
