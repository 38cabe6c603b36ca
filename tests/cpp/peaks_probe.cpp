// Exercises the peak shapes: each input line "name x x0 a [b]" prints "= value ierr" after any
// message of the function; "area eta h" prints the pseudo-Voigt's integral over x0 +- 2000 h.
#include <cstdio>
#include <iostream>
#include <string>

#include "dynamical/peaks.h"

using namespace kyros;

int main() {
    std::string name;
    while (std::cin >> name) {
        float x, x0, a, b = 0.0f;
        int32_t ierr = 0;
        float v = 0.0f;
        if (name == "area") {
            std::cin >> a >> b;  // eta, h
            const int n = 200000;
            const double step = 4000.0 * b / n;
            double sum = 0.0;
            for (int i = 0; i <= n; ++i) {
                const float xi = static_cast<float>(-2000.0 * b + i * step);
                sum += (i == 0 || i == n ? 0.5 : 1.0) * pvoigt_pk(xi, 0.0f, a, b, &ierr);
            }
            std::printf("= %.9g %d\n", sum * step, ierr);
            continue;
        }
        std::cin >> x >> x0 >> a;
        if (name == "gauss") v = gauss_pk(x, x0, a, &ierr);
        else if (name == "lorentz") v = lorentz_pk(x, x0, a, &ierr);
        else if (name == "pvoigt") { std::cin >> b; v = pvoigt_pk(x, x0, a, b, &ierr); }
        else if (name == "pearson") { std::cin >> b; v = pearson7_pk(x, x0, a, b); }
        std::printf("= %.9g %d\n", v, ierr);
    }
    return 0;
}
