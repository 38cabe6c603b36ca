// Drives a Bloch-wave run from a script on standard input, with access to the run's arrays that
// Python does not see (the beam list and the structure matrix).
//
// Usage: bloch_probe <LAPACK library>.  Commands (whitespace-separated words):
//   silicon B                 load silicon with isotropic B (A^2)
//   zone u v w | disks d | sgmax s | kv v   kinematic controls (mode 2)
//   diffract                  the kinematic run
//   keep n h1 k1 l1 ...       keep only these beams of the beam list (000 stays first)
//   dobloch apr omeg samp     the set-up
//   strmat n                  the leading n x n block of the structure matrix
//   prepare kx ky             classify the beams of a point: BLIST and the counts
//   reduced                   the reduced matrix of the point prepared last, with its sgr and gn
//   hermitian                 drop the absorptive part of the structure matrix
//   scm kx ky t rx ry rz      scattering matrix of a point at thickness t for displacement r
//   image det pix blacbed n t1..tn   render and report every layer's centre pixel and sum
// Results are printed as lines "@<json>"; everything else is the engine's own output.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "crystal/crystal_state.h"
#include "crystal/loader.h"
#include "dynamical/bloch.h"
#include "dynamical/bloch_internal.h"
#include "dynamical/lapack.h"
#include "kinematic/dif.h"
#include "kinematic/dif_mem.h"
#include "probe_bloch.h"
#include "probe_io.h"

using namespace kyros;
using namespace kyros::bloch;
using probe::emit;
using probe::num;

namespace {

std::string cnum(cfloat z) { return "[" + num(z.real()) + "," + num(z.imag()) + "]"; }

void silicon(float b) {
    const int32_t ret = probe::load_silicon(b);
    dif::initcontrols();
    dif::setmode(2);
    emit("{\"load\":" + std::to_string(ret) + "}");
}

}  // namespace

int main(int argc, char** argv) {
    if (!probe::load_lapack(argc, argv)) return 2;
    std::string cmd;
    std::vector<float> sg, gn;  // of the point prepared last
    int32_t nd = 0;
    while (std::cin >> cmd) {
        if (cmd == "silicon") {
            float b;
            std::cin >> b;
            silicon(b);
        } else if (cmd == "zone") {
            float u, v, w;
            std::cin >> u >> v >> w;
            dif::setzone(u, v, w);
        } else if (cmd == "disks") {
            std::cin >> dif::disks;
        } else if (cmd == "sgmax") {
            std::cin >> dif::sgmax;
        } else if (cmd == "kv") {
            std::cin >> dif::kv;
        } else if (cmd == "diffract") {
            int32_t ret = 0;
            dif::diffract(0, &ret);
            emit("{\"diffract\":" + std::to_string(ret) + ",\"nhkl\":" + std::to_string(dif::work.nhkl()) + "}");
        } else if (cmd == "keep") {
            int n;
            std::cin >> n;
            std::vector<int32_t> cols{1};
            for (int i = 0; i < n; ++i) {
                int32_t h[3];
                std::cin >> h[0] >> h[1] >> h[2];
                for (int32_t j = 2; j <= dif::work.nhkl(); ++j) {
                    const int32_t* c = dif::work.HKL.column(j);
                    if (c[0] == h[0] && c[1] == h[1] && c[2] == h[2]) cols.push_back(j);
                }
            }
            std::vector<int32_t> kept;
            for (int32_t j : cols)
                for (int k = 0; k < 3; ++k) kept.push_back(dif::work.HKL(k + 1, j));
            const int32_t m = static_cast<int32_t>(cols.size());
            dif::alloc_hkl(m);
            for (int32_t j = 1; j <= m; ++j)
                for (int k = 0; k < 3; ++k) dif::work.HKL(k + 1, j) = kept[static_cast<size_t>(3 * (j - 1) + k)];
            emit("{\"kept\":" + std::to_string(m) + "}");
        } else if (cmd == "dobloch") {
            float apr;
            int32_t omeg, samp, ret = 0;
            std::cin >> apr >> omeg >> samp;
            dobloch(apr, omeg, samp, 0, 0, &ret);
            emit("{\"dobloch\":" + std::to_string(ret) + ",\"ndiag_max\":" + std::to_string(ndiag_max) +
                 ",\"ntilt\":" + std::to_string(ntilt) + ",\"nout\":" + std::to_string(nout) + "}");
        } else if (cmd == "strmat") {
            int32_t n;
            std::cin >> n;
            std::string js = "{\"strmat\":[";
            for (int32_t i = 1; i <= std::min(n, nbeams); ++i)
                for (int32_t j = 1; j <= std::min(n, nbeams); ++j)
                    js += std::string(i + j > 2 ? "," : "") + cnum(STRMAT(i, j));
            emit(js + "]}");
        } else if (cmd == "prepare") {
            int32_t k[2];
            std::cin >> k[0] >> k[1];
            int32_t ith = 0;
            for (int32_t i = 1; i <= ntilt; ++i)
                if (SAMPTS(1, i) == k[0] && SAMPTS(2, i) == k[1]) ith = i;
            sg.assign(static_cast<size_t>(nbeams), 0.0f);
            gn.assign(sg.size(), 0.0f);
            float t[3];
            point_tilt(ith, t);
            int32_t np = 0, ierr = 0;
            nd = 0;
            prepare_eigen(t, &nd, &np, sg.data(), gn.data(), &ierr);
            std::string js = "{\"ierr\":" + std::to_string(ierr) + ",\"ndiag\":" + std::to_string(nd) + ",\"blist\":[";
            for (int32_t i = 1; i <= nbeams; ++i) js += std::string(i > 1 ? "," : "") + std::to_string(BLIST(i));
            js += "],\"aplist\":[";
            for (int32_t i = 1; i <= nout; ++i) js += std::string(i > 1 ? "," : "") + std::to_string(APLIST(i));
            js += "],\"sgmin\":" + num(dif::sgmin) + ",\"sgmax\":" + num(dif::sgmax) + ",\"omgmax\":" + num(omgmax);
            emit(js + "}");
        } else if (cmd == "reduced") {
            std::vector<float> diag(sg.size());
            for (int32_t i = 1; i <= nbeams; ++i)
                diag[static_cast<size_t>(i - 1)] = STRMAT(i, i).real();
            std::vector<cfloat> b(static_cast<size_t>(nd) * nd);
            detail::Perturbation w;
            detail::reduce(nd, &BLIST(1), diag.data(), sg.data(), gn.data(), w, b.data());
            std::string js = "{\"ndiag\":" + std::to_string(nd) + ",\"sgr\":[";
            for (size_t i = 0; i < sg.size(); ++i) js += std::string(i ? "," : "") + num(sg[i]);
            js += "],\"gn\":[";
            for (size_t i = 0; i < gn.size(); ++i) js += std::string(i ? "," : "") + num(gn[i]);
            js += "],\"reduced\":[";
            for (size_t i = 0; i < b.size(); ++i) js += std::string(i ? "," : "") + cnum(b[i]);
            emit(js + "]}");
        } else if (cmd == "hermitian") {
            probe::drop_absorption();
        } else if (cmd == "scm") {
            int32_t k[2], ndiag = 0, ret = 0;
            float t;
            double r[3];
            std::cin >> k[0] >> k[1] >> t >> r[0] >> r[1] >> r[2];
            compute_scm(k, &ndiag, &ret);
            std::vector<cfloat> s(static_cast<size_t>(ndiag) * ndiag), e(static_cast<size_t>(ndiag));
            std::vector<int32_t> beams(static_cast<size_t>(3 * ndiag));
            int32_t ret2 = 0;
            if (ret == 0) getscm(t, r, ndiag, s.data(), e.data(), beams.data(), &ret2);
            std::string js = "{\"ret\":" + std::to_string(ret) + ",\"ndiag\":" + std::to_string(ndiag) +
                             ",\"bigkn\":" + num(bigkn) + ",\"scm\":[";
            for (size_t i = 0; i < s.size(); ++i) js += std::string(i ? "," : "") + cnum(s[i]);
            js += "],\"beams\":[";
            for (size_t i = 0; i < beams.size(); ++i) js += std::string(i ? "," : "") + std::to_string(beams[i]);
            js += "],\"u\":" + cnum(nbeams > 1 ? STRMAT(2, 1) : cfloat()) + ",\"sg\":" +
                  num(nbeams > 1 ? STRMAT(2, 2).real() : 0.0f) + "}";
            emit(js);
        } else if (cmd == "image") {
            int32_t det, pix, blacbed, n, ret = 0;
            std::cin >> det >> pix >> blacbed >> n;
            std::vector<int32_t> sth(static_cast<size_t>(n));
            for (auto& v : sth) std::cin >> v;
            const int32_t layers = blacbed ? n * nout : n;
            std::vector<float> ymo(static_cast<size_t>(det) * det * layers);
            getimage(0.0f, pix, det, 0, blacbed, sth.data(), n, ymo.data(), det, det, layers, &ret);
            std::string js = "{\"ret\":" + std::to_string(ret) + ",\"centre\":[";
            const size_t plane = static_cast<size_t>(det) * det;
            const size_t c = static_cast<size_t>(det - det / 2 - 1) + static_cast<size_t>(det) * (det / 2 - 1);
            for (int32_t l = 0; l < layers; ++l) js += std::string(l ? "," : "") + num(ymo[plane * l + c]);
            js += "],\"beams\":[";
            for (int32_t j = 1; j <= nout; ++j) {
                const int32_t* h = dif::work.HKL.column(APLIST(j));
                js += std::string(j > 1 ? "," : "") + std::to_string(h[0]) + "," + std::to_string(h[1]) + "," + std::to_string(h[2]);
            }
            js += "],\"bigkn\":" + num(bigkn) + ",\"snorm\":[" + num(snorm[0]) + "," + num(snorm[1]) + "," +
                  num(snorm[2]) + "]}";
            emit(js);
        } else {
            std::printf("unknown command %s\n", cmd.c_str());
            return 1;
        }
    }
    return 0;
}
