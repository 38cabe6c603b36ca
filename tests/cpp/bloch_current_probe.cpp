// Drives Bloch-wave runs without the absorptive potential, which Python cannot switch off, and
// reports what the current through the crystal surface needs: the scattering matrix of a
// sampling point, its beams, its tangential wave vector and the geometry of the run.
//
// Usage: bloch_current_probe <LAPACK library>.  Commands (whitespace-separated words):
//   crystal a b c alpha beta gamma spg setting n  label x y z  (n sites, B = 0.5)
//   zone u v w | tilt tx ty | gx0 h k l | disks d     kinematic controls (mode 2)
//   diffract                  the kinematic run
//   dobloch apr omeg samp     the set-up
//   hermitian                 drop the absorptive part of the structure matrix
//   scm kx ky t               scattering matrix of point (kx, ky) at thickness t
// Results are printed as lines "@<json>"; everything else is the engine's own output.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "crystal/crystal_state.h"
#include "crystal/loader.h"
#include "dynamical/bloch.h"
#include "dynamical/lapack.h"
#include "kinematic/dif.h"
#include "kinematic/dif_mem.h"
#include "probe_bloch.h"
#include "probe_io.h"

using namespace kyros;
using namespace kyros::bloch;
using probe::emit;
using probe::list;
using probe::num;

namespace {

void load_crystal() {
    float cel[6];
    int32_t spg[2], n = 0;
    for (float& c : cel) std::cin >> c;
    std::cin >> spg[0] >> spg[1] >> n;
    std::vector<float> att(static_cast<size_t>(5 * n));
    std::string labels;
    for (int32_t i = 0; i < n; ++i) {
        std::string label;
        std::cin >> label;
        label.resize(10, ' ');
        labels += label;
        for (int c = 0; c < 3; ++c) std::cin >> att[static_cast<size_t>(i + n * c)];
        att[static_cast<size_t>(i + 3 * n)] = 0.5f;
        att[static_cast<size_t>(i + 4 * n)] = 1.0f;
    }
    int32_t ret = 1;
    crystal::loadcrystal(cel, att.data(), labels.data(), spg, 1, 1, 0, &ret, n, 5);
    dif::initcontrols();
    dif::setmode(2);
    emit("{\"load\":" + std::to_string(ret) + "}");
}

}  // namespace

int main(int argc, char** argv) {
    if (!probe::load_lapack(argc, argv)) return 2;
    std::string cmd;
    while (std::cin >> cmd) {
        if (cmd == "crystal") {
            load_crystal();
        } else if (cmd == "zone") {
            float u, v, w;
            std::cin >> u >> v >> w;
            dif::setzone(u, v, w);
        } else if (cmd == "tilt") {
            std::cin >> dif::tiltx >> dif::tilty;
        } else if (cmd == "gx0") {
            int32_t h, k, l;
            std::cin >> h >> k >> l;
            dif::set_xaxis(1, h, k, l);
        } else if (cmd == "disks") {
            std::cin >> dif::disks;
        } else if (cmd == "diffract") {
            int32_t ret = 0;
            dif::diffract(0, &ret);
            emit("{\"diffract\":" + std::to_string(ret) + "}");
        } else if (cmd == "dobloch") {
            float apr;
            int32_t omeg, samp, ret = 0;
            std::cin >> apr >> omeg >> samp;
            dobloch(apr, omeg, samp, 0, 0, &ret);
            emit("{\"dobloch\":" + std::to_string(ret) + ",\"startzn\":" + list(dif::startzn, 3) +
                 ",\"indz0\":" + list(dif::indz0, 3) + ",\"bigk\":" + num(dif::bigk) + ",\"gmx\":" +
                 list(metric.gmx.a, 9) + ",\"gmxr\":" + list(metric.gmxr.a, 9) + "}");
        } else if (cmd == "hermitian") {
            probe::drop_absorption();
        } else if (cmd == "scm") {
            int32_t k[2], ndiag = 0, ret = 0;
            float t;
            std::cin >> k[0] >> k[1] >> t;
            compute_scm(k, &ndiag, &ret);
            const size_t n = static_cast<size_t>(ret == 0 ? ndiag : 0);
            std::vector<cfloat> s(n * n), e(n);
            std::vector<int32_t> beams(3 * n);
            const double r[3] = {0, 0, 0};
            if (ret == 0) getscm(t, r, ndiag, s.data(), e.data(), beams.data(), &ret);
            float tangential[3] = {};
            for (int32_t p = 1; p <= ntilt; ++p)
                if (SAMPTS(1, p) == k[0] && SAMPTS(2, p) == k[1]) point_tilt(p, tangential);
            std::vector<float> parts(2 * n * n);
            for (size_t i = 0; i < n * n; ++i) {
                parts[2 * i] = s[i].real();
                parts[2 * i + 1] = s[i].imag();
            }
            emit("{\"ret\":" + std::to_string(ret) + ",\"ndiag\":" + std::to_string(n) + ",\"scm\":" +
                 list(parts.data(), parts.size()) + ",\"beams\":" + list(beams.data(), beams.size()) +
                 ",\"tilt\":" + list(tangential, 3) + ",\"zone\":" + list(zone, 3) + "}");
        } else {
            std::printf("unknown command %s\n", cmd.c_str());
            return 1;
        }
    }
    return 0;
}
