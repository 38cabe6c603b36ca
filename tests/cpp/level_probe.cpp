// Grades a given beam list into the Kikuchi, HOLZ and spot level lists and prints them as JSON.
//
// Input (standard input), a cubic cell with the zone [001] along the beam and no tilt:
//   a bigkz disks intz0 intctl mode
//   n
//   n lines: h k l amp2      (the first beam is the direct beam 0 0 0)
#include <cstdio>
#include <iostream>
#include <string>

#include "crystal/crystal_state.h"
#include "kinematic/dif.h"

using namespace kyros;
using namespace kyros::dif;

namespace {

std::string pairs(const FArray<int32_t>& list, int32_t n) {
    std::string s = "[";
    for (int32_t i = 1; i <= n; ++i)
        s += (i > 1 ? ",[" : "[") + std::to_string(list(1, i)) + "," + std::to_string(list(2, i)) + "]";
    return s + "]";
}

}  // namespace

int main() {
    double a = 4.0;
    int32_t n = 0;
    std::cin >> a >> bigkz >> disks >> intz0 >> intctl >> mode >> n;
    for (int i = 1; i <= 3; ++i)
        for (int j = 1; j <= 3; ++j) {
            metric.gmx(i, j) = i == j ? a * a : 0.0;
            metric.gmxr(i, j) = i == j ? 1.0 / (a * a) : 0.0;
        }
    zone[0] = zone[1] = 0.0f;
    zone[2] = 1.0f;
    tilt[0] = tilt[1] = tilt[2] = 0.0f;
    alloc_hkl(n);
    alloc_amp2(n);
    for (int32_t c = 1; c <= n; ++c) std::cin >> work.HKL(1, c) >> work.HKL(2, c) >> work.HKL(3, c) >> work.AMP2(c);

    getklist();
    gethlist();
    int32_t ret = -1;
    getdlist(&ret);
    std::fflush(stdout);
    std::printf("@{\"klist\": %s, \"hlist\": %s, \"dlist\": %s, \"ret\": %d}\n",
                pairs(work.KLIST, work.nklist()).c_str(), pairs(work.HLIST, work.nhlist()).c_str(),
                pairs(work.DLIST, work.ndlist()).c_str(), ret);
    return 0;
}
