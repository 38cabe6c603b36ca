// Exercises the shared helpers: reads a command and numbers on standard input, prints results.
#include <cmath>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "crystal/crystal_state.h"
#include "crystal/metric.h"
#include "crystal/util.h"

using namespace kyros;

int main() {
    std::string cmd;
    while (std::cin >> cmd) {
        // Both vectors hold at least one element so data() is usable when n is 0. y starts as
        // 0..n-1, so the printed Y shows where each input value ended up.
        if (cmd == "sort") {  // sort K N x1..xN  -> sorted x, carried indices
            int k, n;
            std::cin >> k >> n;
            std::vector<float> x(n > 0 ? n : 1);
            std::vector<int32_t> y(n > 0 ? n : 1);
            for (int i = 0; i < n; ++i) {
                std::cin >> x[i];
                y[i] = i;
            }
            sort_carry(x.data(), y.data(), n, k);
            std::printf("X");
            for (int i = 0; i < n; ++i) std::printf(" %.9g", x[i]);
            std::printf("\nY");
            for (int i = 0; i < n; ++i) std::printf(" %d", y[i]);
            std::printf("\n");
        } else if (cmd == "centering") {  // centering L h k l -> factor and basis
            char letter;
            int h, k, l;
            std::cin >> letter >> h >> k >> l;
            crystal::state.syst = letter;
            // Prefilled with 9, so any entry centering_basis leaves unwritten shows as 9. The
            // letter is stored in crystal::state.syst before both calls.
            int32_t g[3][3] = {{9, 9, 9}, {9, 9, 9}, {9, 9, 9}};
            centering_basis(g[0], g[1], g[2]);
            std::printf("%d", centering_factor(h, k, l));
            for (auto& v : g) std::printf(" %d %d %d", v[0], v[1], v[2]);
            std::printf("\n");
        } else if (cmd == "cell") {  // cell a b c alpha beta gamma -> ok gmx gmxr
            float c[6];
            for (float& v : c) std::cin >> v;
            // Lengths are kept and each angle is replaced by its cosine, computed in double from a
            // float pi. 90 degrees therefore gives a value near zero but not exactly zero.
            float p[6] = {c[0], c[1], c[2]};
            for (int i = 0; i < 3; ++i)
                p[3 + i] = static_cast<float>(std::cos(static_cast<double>(3.1415927f * c[3 + i]) / 180.0));
            const bool ok = set_metric(p);
            std::printf("%d", ok ? 1 : 0);
            // Both matrices are printed in full with 17 significant digits, enough for doubles to
            // round-trip exactly.
            for (double v : metric.gmx.a) std::printf(" %.17g", v);
            for (double v : metric.gmxr.a) std::printf(" %.17g", v);
            std::printf("\n");
        } else if (cmd == "lengths") {  // lengths space u1 u2 u3 v1 v2 v3 -> vlength, cos ok, cos, parea
            int space;
            float u[3], v[3];
            std::cin >> space >> u[0] >> u[1] >> u[2] >> v[0] >> v[1] >> v[2];
            // Preset to -7, so a vcosang that leaves c unwritten shows up in the output.
            double c = -7.0;
            const bool ok = vcosang(space, u, v, c);
            std::printf("%.17g %d %.17g %.17g\n", vlength(space, u), ok ? 1 : 0, c, parea(space, u, v));
        } else if (cmd == "print") {  // print -> the printers on fixed data
            double m8[12];
            float m4[12];
            int32_t mi[20];
            for (int i = 0; i < 12; ++i) {
                // Fixed data: m8 is 1500, -3000, 4500, ...; m4 runs from -1 in steps of 0.25. mi
                // is 7i, except -3i where i is a multiple of 3 (0, 7, 14, -9, ...).
                m8[i] = (i + 1) * 1.5e3 * (i % 2 ? -1 : 1);
                m4[i] = static_cast<float>(i) * 0.25f - 1.0f;
            }
            for (int i = 0; i < 20; ++i) mi[i] = i * (i % 3 ? 7 : -3);
            print_matrix8(m8, 3, 3);
            print_matrix4(m4, 3, 4);
            print_rows4(m4, 3, 4);
            print_vector4(m4, 7);
            print_imatrix(mi, 4, 5);
            print_ivector(mi, 0);
            std::printf("END\n");
        } else if (cmd == "strings") {
            // firstdiff runs on three cases: a difference at the third character, no difference,
            // and a difference from the start. f is upcased in place over 10 characters and
            // printed with %.10s because it has no terminator.
            char a[3] = {'a', 'a', 'b'}, b[3] = {'a', 'a', 'a'}, c[3] = {' ', ' ', ' '};
            char f[10] = {'f', 'e', '#', '1', ' ', ' ', ' ', ' ', ' ', ' '};
            const int n = upcase(f, 10);
            std::printf("%d %d %d %d %.10s|\n", firstdiff(a, 'a', 3), firstdiff(b, 'a', 3),
                        firstdiff(c, 'a', 3), n, f);
        }
        // Flushed after each command, so the results interleave correctly with the engine's own
        // output.
        std::fflush(stdout);
    }
    return 0;
}
