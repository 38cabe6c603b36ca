// Writes a pattern database and, for some of its beam directions, computes the spot list of a
// plain kinematic run (dif.diffract) tilted onto that direction, for comparison with the file.
//
// Input (standard input):
//   spg setting a b c alpha beta gamma n, then n lines: label x y z B occ
//   u v w              start zone of the first run (no tilt)
//   dx0 ns, then ns lines of corner directions
//   path step          the base name of the file; every step-th pattern is recomputed
// Output: "@{json}" lines: the generator's status, then per recomputed pattern its number,
// the zone of the run and the spot list [h, k, l, intensity] (direct beam left out).
#include <cmath>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "builder/dpgen.h"
#include "crystal/crystal_state.h"
#include "crystal/loader.h"
#include "crystal/metric.h"
#include "kinematic/dif.h"

using namespace kyros;
using namespace kyros::dif;

namespace {

// Tilts (degrees) that turn the beam of an untilted run onto the direction b (reciprocal
// components): bmt(:,3) = (sin ty, -sin tx cos ty, cos tx cos ty) = at b / |at b|.
void tilt_onto(const float* b) {
    const Mat3& A = at;
    double v[3] = {0, 0, 0};
    for (int i = 1; i <= 3; ++i)
        for (int k = 1; k <= 3; ++k) v[i - 1] += A(i, k) * b[k - 1];
    const double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    const double ty = std::asin(v[0] / n), tx = std::asin(-v[1] / n / std::cos(ty));
    tilty = static_cast<float>(ty * 180.0 / M_PI);
    tiltx = static_cast<float>(tx * 180.0 / M_PI);
}

// A full run whose beam is the direction b, with the run's own zone as start zone.
bool run_along(const float* b, const int32_t* zone0) {
    int32_t ret = 0;
    std::copy(zone0, zone0 + 3, startzn);
    for (int pass = 0; pass < 2; ++pass) {
        tiltx = tilty = 0.0f;
        diffract(2, &ret);
        if (ret != 1) return false;
        tilt_onto(b);
        diffract(0, &ret);
        if (ret != 1) return false;
        // The second pass starts from the zone found, so that the run's x axis is that zone's.
        std::copy(indz0, indz0 + 3, startzn);
    }
    return true;
}

}  // namespace

int main() {
    int32_t spg[2], n;
    float cel[6];
    std::cin >> spg[0] >> spg[1];
    for (float& c : cel) std::cin >> c;
    std::cin >> n;
    std::vector<float> att(static_cast<size_t>(5 * n));
    std::string labels(static_cast<size_t>(10 * n), ' ');
    for (int32_t i = 0; i < n; ++i) {
        std::string lab;
        std::cin >> lab;
        labels.replace(static_cast<size_t>(10 * i), lab.size(), lab);
        for (int32_t c = 0; c < 5; ++c) std::cin >> att[static_cast<size_t>(i + n * c)];
    }
    int32_t zone0[3];
    std::cin >> zone0[0] >> zone0[1] >> zone0[2];
    double dx0;
    int32_t ns0;
    std::cin >> dx0 >> ns0;
    std::vector<double> corners(static_cast<size_t>(3 * ns0));
    for (double& c : corners) std::cin >> c;
    std::string path;
    int32_t step = 1;
    std::cin >> path >> step;

    int32_t ret = -1;
    crystal::loadcrystal(cel, att.data(), labels.data(), spg, 1, 0, 0, &ret, n, 5);
    initcontrols();
    setzone(static_cast<float>(zone0[0]), static_cast<float>(zone0[1]), static_cast<float>(zone0[2]));
    diffract(0, &ret);
    path.resize(256, ' ');
    const int32_t status = dpgen::do_dpgen(dx0, corners.data(), ns0, path.data(), 256);
    std::fflush(stdout);
    std::printf("@{\"status\": %d, \"ndp\": %d}\n", status, dpgen::ndp);

    for (int32_t k = 1; k <= dpgen::ndp; k += step) {
        float b[3];
        matvec3(metric.gmx, dpgen::DPRECS(k).dir, b);
        const bool ok = run_along(b, zone0);
        getdlist_dp();
        std::string spots = "[";
        for (int32_t j = 2; ok && j <= work.ndlist(); ++j) {
            const int32_t u = work.DLIST(1, j);
            char item[96];
            std::snprintf(item, sizeof item, "%s[%d,%d,%d,%.9g]", j > 2 ? "," : "", work.HKL(1, u), work.HKL(2, u),
                          work.HKL(3, u), static_cast<double>(work.AMP2(u)));
            spots += item;
        }
        std::fflush(stdout);
        std::printf("@{\"k\": %d, \"ok\": %s, \"zone\": [%d,%d,%d], \"spots\": %s]}\n", k, ok ? "true" : "false",
                    indz0[0], indz0[1], indz0[2], spots.c_str());
    }
    return 0;
}
