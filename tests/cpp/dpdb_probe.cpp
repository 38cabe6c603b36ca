// Drives the database writer, the beam-direction records and the GF list from a script on
// standard input; each command prints "@<status>" after the engine's own output.
//   init ns n dx | header i n ix iy x y d1 d2 d3 | line i j h k l v1 .. v5 | write path | free
//   recs n | rec i ix iy x y d1 d2 d3 | ndp n | dir i | print i unit
//   gf n | gfset k i value | printgf | printgfpar | freegf
#include <cstdio>
#include <iostream>
#include <string>

#include "builder/dpdb.h"
#include "builder/dpgen.h"

using namespace kyros;

namespace {

void status(int s) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::printf("@%d\n", s);
}

}  // namespace

int main() {
    std::string cmd;
    while (std::cin >> cmd) {
        if (cmd == "init") {
            int32_t ns, n;
            float dx;
            std::cin >> ns >> n >> dx;
            status(dpdb::init_dp_list(ns, n, dx));
        } else if (cmd == "header") {
            int32_t i, n, ix, iy;
            float x, y, d[3];
            std::cin >> i >> n >> ix >> iy >> x >> y >> d[0] >> d[1] >> d[2];
            status(dpdb::set_dp_header(i, n, ix, iy, x, y, d));
        } else if (cmd == "line") {
            int32_t i, j, hkl[3];
            float v[5];
            std::cin >> i >> j >> hkl[0] >> hkl[1] >> hkl[2] >> v[0] >> v[1] >> v[2] >> v[3] >> v[4];
            status(dpdb::set_dp_line(i, j, hkl, v));
        } else if (cmd == "write") {
            std::string path;
            std::cin >> path;
            status(dpdb::write_dpdb_file(path.c_str()));
        } else if (cmd == "free") {
            dpdb::free_dp_list();
            status(0);
        } else if (cmd == "recs") {
            int32_t n;
            std::cin >> n;
            dpgen::alloc_dprecs(n);
            status(dpgen::ndp);
        } else if (cmd == "rec") {
            int32_t i, ix, iy;
            float x, y, d[3];
            std::cin >> i >> ix >> iy >> x >> y >> d[0] >> d[1] >> d[2];
            dpgen::DPRECS(i) = dpgen::make_dprec(0, ix, iy, x, y, d);
            status(0);
        } else if (cmd == "ndp") {
            int32_t n;
            std::cin >> n;
            dpgen::set_ndp(n);
            status(dpgen::ndp);
        } else if (cmd == "dir") {
            int32_t i, s = -9;
            float d[3] = {0, 0, 0};
            std::cin >> i;
            dpgen::get_dpdir(i, d, &s);
            std::printf("%g %g %g\n", d[0], d[1], d[2]);
            status(s);
        } else if (cmd == "print") {
            int32_t i, unit, s = -9;
            std::cin >> i >> unit;
            dpgen::print_dprec(i, unit, &s);
            status(s);
        } else if (cmd == "gf") {
            int32_t n;
            std::cin >> n;
            dpgen::alloc_gf(n);
            status(dpgen::ngf);
        } else if (cmd == "gfset") {
            int32_t k, i;
            float v;
            std::cin >> k >> i >> v;
            dpgen::GF(k, i) = v;
            status(0);
        } else if (cmd == "printgf") {
            dpgen::print_gf();
            status(0);
        } else if (cmd == "printgfpar") {
            dpgen::print_gfpar();
            status(0);
        } else if (cmd == "freegf") {
            dpgen::free_gf();
            status(dpgen::ngf);
        }
    }
    return 0;
}
