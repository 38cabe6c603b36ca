// Drives the kinematic routines from a small script on standard input and prints the results.
//
// Each line is a command and its arguments; results are printed as lines "@<json>", everything
// else on standard output is the engine's own messages.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <cstdlib>
#include <type_traits>
#include <vector>

#include "crystal/crystal_state.h"
#include "crystal/loader.h"
#include "crystal/metric.h"
#include "kinematic/dif.h"
#include "probe_io.h"

using namespace kyros;
using namespace kyros::dif;

namespace {

using probe::num;

// Negative counts are clamped to 0, so a list count of -1 prints as [].
template <class T>
std::string array(const T* v, int64_t n) {
    return probe::list(v, static_cast<size_t>(std::max<int64_t>(n, 0)));
}

// Columns of a (rows x n) array as a list of lists.
template <class T>
std::string columns(const FArray<T>& a, int64_t rows, int64_t n) {
    // Column c is read as `rows` consecutive values starting at a(1, c). A GList with 3 rows and 2
    // columns prints as [[x,y,z],[x,y,z]].
    std::string s = "[";
    for (int64_t c = 1; c <= n; ++c) {
        if (c > 1) s += ',';
        s += array(&a(1, c), rows);
    }
    return s + "]";
}

// Wraps the value as {"key": value} and prints it as one "@" line.
void emit(const std::string& key, const std::string& value) { probe::emit("{\"" + key + "\": " + value + "}"); }

// One number; reals accept "nan" and "inf" as well.
template <class T>
T one(std::istringstream& in) {
    // Each token goes through strtod or strtoll, so reals accept "nan" and "inf". A missing token
    // parses from an empty string and gives 0.
    std::string t;
    in >> t;
    if constexpr (std::is_floating_point_v<T>) return static_cast<T>(std::strtod(t.c_str(), nullptr));
    else return static_cast<T>(std::strtoll(t.c_str(), nullptr, 10));
}

template <class T>
std::vector<T> take(std::istringstream& in, int64_t n) {
    // A count of zero or less gives an empty vector and reads nothing.
    std::vector<T> v(static_cast<size_t>(n > 0 ? n : 0));
    for (auto& x : v) x = one<T>(in);
    return v;
}

// Each map is rebuilt on every call. set and dump look names up here, and dump prints them in the
// map's alphabetical key order.
std::map<std::string, float*> float_vars() {
    return {{"cl", &cl},       {"kv", &kv},         {"gmax", &gmax},   {"bmin", &bmin},
            {"sgmax", &sgmax}, {"zonctl", &zonctl}, {"sgmin", &sgmin}, {"disks", &disks},
            {"tiltx", &tiltx}, {"tilty", &tilty},   {"fi", &fi},       {"gctl", &gctl},
            {"xdef", &xdef},   {"ydef", &ydef},     {"glen", &glen}};
}
// Each array's address is paired with the number of elements that set reads and dump prints.
std::map<std::string, std::pair<float*, int>> float_arrays() {
    return {{"zone0", {zone0, 3}}, {"tilt", {tilt, 3}}, {"zone", {zone, 3}},
            {"spot", {spot, 10}}};
}
std::map<std::string, int32_t*> int_vars() {
    return {{"intctl", &intctl}, {"mode", &mode}, {"isgx0", &isgx0}};
}
std::map<std::string, double*> double_vars() {
    return {{"wavel", &wavel}, {"bigkz", &bigkz}, {"intz0", &intz0}, {"bigk", &bigk}};
}

// An unknown name prints nothing.
void dump(const std::string& what) {
    if (what == "glist") emit(what, columns(work.GList, 3, work.nglist()));
    else if (what == "znlist") emit(what, columns(work.ZNLIST, 3, work.nznlist()));
    else if (what == "hkl") emit(what, columns(work.HKL, 3, work.nhkl()));
    else if (what == "dlist") emit(what, columns(work.DLIST, 2, work.ndlist()));
    else if (what == "amp2") emit(what, array(work.AMP2.data(), work.AMP2.size()));
    else if (what == "amt") emit(what, array(amt.a, 9));
    else if (what == "bmt") emit(what, array(bmt.a, 9));
    else if (what == "counts") {
        // Prints six list counts, then the allocation flags of ten work arrays, in the fixed order
        // written here.
        const int32_t c[] = {work.nglist(), work.nznlist(), work.nhkl(), work.nklist(), work.nhlist(), work.ndlist()};
        const bool al[] = {work.GList.allocated(), work.ZNLIST.allocated(), work.HKL.allocated(),
                           work.BEAMPOS.allocated(), work.AMP2.allocated(), work.KLPAR_K.allocated(),
                           work.HLPAR_K.allocated(), work.KLIST.allocated(), work.HLIST.allocated(),
                           work.DLIST.allocated()};
        emit(what, "{\"n\": " + array(c, 6) + ", \"allocated\": " + array(al, 10) + "}");
    } else if (what == "controls") {
        std::string s = "{";
        // Every entry is followed by ", ". startzn and gx0 are written last and close the object,
        // so the JSON has no trailing comma.
        for (auto& [k, p] : float_vars()) s += "\"" + k + "\": " + num(*p) + ", ";
        for (auto& [k, p] : int_vars()) s += "\"" + k + "\": " + num(*p) + ", ";
        for (auto& [k, p] : double_vars()) s += "\"" + k + "\": " + num(*p) + ", ";
        for (auto& [k, p] : float_arrays()) s += "\"" + k + "\": " + array(p.first, p.second) + ", ";
        s += "\"startzn\": " + array(startzn, 3) + ", \"gx0\": " + array(gx0, 3) + "}";
        emit(what, s);
    }
}

void run(const std::string& cmd, std::istringstream& in) {
    // crystal::init_constants runs first. The raw cell goes into state.cell, while set_metric
    // receives the lengths and the cosines of the angles; its result is ignored.
    if (cmd == "cell") {  // a b c alpha beta gamma
        auto p = take<float>(in, 6);
        crystal::init_constants();
        auto cosd = [](float deg) { return static_cast<float>(std::cos(deg * M_PI / 180.0)); };
        const float m[6] = {p[0], p[1], p[2], cosd(p[3]), cosd(p[4]), cosd(p[5])};
        for (int i = 0; i < 6; ++i) crystal::state.cell[i] = p[i];
        set_metric(m);
    } else if (cmd == "load") {  // spg setting a b c alpha beta gamma n, then n x (label x y z B occ)
        auto spg = take<int32_t>(in, 2);
        auto cel = take<float>(in, 6);
        const int32_t n = one<int32_t>(in);
        // att is stored by attribute: value c of atom i sits at i + n * c, so all five attributes
        // of one atom are n apart. Each label starts at offset 10 * i in a blank-padded string.
        std::vector<float> att(static_cast<size_t>(5 * n));
        std::string labels(static_cast<size_t>(10 * n), ' ');
        for (int32_t i = 0; i < n; ++i) {
            std::string lab;
            in >> lab;
            labels.replace(static_cast<size_t>(10 * i), lab.size(), lab);
            for (int32_t c = 0; c < 5; ++c) att[static_cast<size_t>(i + n * c)] = one<float>(in);
        }
        int32_t ret = -1;
        crystal::loadcrystal(cel.data(), att.data(), labels.data(), spg.data(), 1, 0, 0, &ret, n, 5);
        emit("load", num(ret));
    } else if (cmd == "scale") {  // kV: the structure-factor scale a run sets
        const float kvolt = one<float>(in);
        crystal::set_scale(kvolt, crystal::ScaleSetter::kinematic_run);
    } else if (cmd == "syst") {
        in >> crystal::state.syst;
    } else if (cmd == "types") {  // n z1 .. zn
        int32_t n;
        in >> n;
        // Allocates the three per-type arrays for n types, then reads n atomic numbers into
        // ZT(1..n).
        crystal::alloc_zt(n);
        crystal::alloc_abx(n);
        crystal::alloc_labels(n);
        crystal::state.ntype = n;
        for (int32_t j = 1; j <= n; ++j) in >> crystal::state.ZT(j);
    } else if (cmd == "set") {
        std::string name;
        in >> name;
        // Names are tried in order: float, int, double, array, then startzn and gx0. An unknown
        // name changes nothing. startzn and gx0 are read with >> and so take no "nan".
        if (auto f = float_vars(); f.count(name)) *f[name] = one<float>(in);
        else if (auto i = int_vars(); i.count(name)) *i[name] = one<int32_t>(in);
        else if (auto d = double_vars(); d.count(name)) *d[name] = one<double>(in);
        else if (auto a = float_arrays(); a.count(name))
            for (int k = 0; k < a[name].second; ++k) a[name].first[k] = one<float>(in);
        else if (name == "startzn") in >> startzn[0] >> startzn[1] >> startzn[2];
        else if (name == "gx0") in >> gx0[0] >> gx0[1] >> gx0[2];
    } else if (cmd == "dump") {
        std::string what;
        in >> what;
        dump(what);
    } else if (cmd == "initcontrols") {
        initcontrols();
    } else if (cmd == "setmode") {
        int32_t m; in >> m; setmode(m);
    } else if (cmd == "setdisksize") {
        float d; in >> d; setdisksize(d);
        // Echoes getdisksize, so the answer shows the value actually kept.
        emit("disks", num(getdisksize()));
    } else if (cmd == "setzone") {
        auto z = take<float>(in, 3);
        setzone(z[0], z[1], z[2]);
    } else if (cmd == "setintensities") {
        int32_t i; float z; in >> i >> z; setintensities(i, z);
    } else if (cmd == "defaults") {
        float f[8]; int32_t i[5];
        // get_sim_defs fills seven floats and two ints, and only those are printed; f[7] and i[4]
        // stay unused. sam prints four ints and one float.
        get_sim_defs(&f[0], &f[1], &f[2], &f[3], &i[0], &f[4], &f[5], &f[6], &i[1]);
        emit("sim", "[" + array(f, 7) + "," + array(i, 2) + "]");
        get_sam_defs(&i[0], &i[1], &i[2], &f[0], &i[3]);
        emit("sam", "[" + array(i, 4) + "," + num(f[0]) + "]");
        get_mic_defs(&f[0], &f[1], &f[2], &f[3], &f[4], &f[5]);
        emit("mic", array(f, 6));
    } else if (cmd == "level") {
        const double x = one<double>(in); emit("level", num(intensity_level(x)));
    } else if (cmd == "spot_radius") {
        int32_t l; in >> l; emit("radius", num(spot_radius(l)));
    } else if (cmd == "setgls") {
        int32_t n; in >> n; setgls(n);
    } else if (cmd == "zonlis") {
        zonlis();
    } else if (cmd == "crule") {
        std::string c; in >> c;
        auto g = take<float>(in, 3);
        int32_t ir = -1;
        // The string's length is passed explicitly along with its characters.
        crule(c.c_str(), g.data(), &ir, static_cast<int32_t>(c.size()));
        emit("ir", num(ir));
    } else if (cmd == "getzon") {
        int32_t n; in >> n;
        auto b = take<float>(in, 3);
        // z and ierr are preset to -9 and -1, so entries the routine leaves unwritten are visible
        // in the answer.
        int32_t z[3] = {-9, -9, -9};
        const int32_t st = find_zone(n, b.data(), z);
        emit("zone", "{\"status\": " + num(st) + ", \"indz\": " + array(z, 3) + "}");
    } else if (cmd == "getg") {  // u v w, or "start" for the start zone
        std::vector<int32_t> z(startzn, startzn + 3);
        // Skips blanks and peeks at the next character: 's' keeps the copy of startzn; anything
        // else reads three integers.
        if (in >> std::ws; in.peek() != 's') z = take<int32_t>(in, 3);
        int32_t g[9] = {0}, ierr = -1;
        getg(z.data(), g, g + 3, g + 6, &ierr);
        emit("getg", "{\"ierr\": " + num(ierr) + ", \"g\": " + array(g, 9) + "}");
    } else if (cmd == "getamt") {
        auto v = take<int32_t>(in, 6);
        getamt(v.data(), v.data() + 3);
        dump("amt");
    } else if (cmd == "getbmt") {
        getbmt();
        dump("bmt");
    } else if (cmd == "beams_est") {
        auto g = take<int32_t>(in, 9);
        // Preset to 7 so ranges beams_est leaves unwritten show as 7.
        int32_t r[3] = {7, 7, 7};
        beams_est(g.data(), g.data() + 3, g.data() + 6, &r[0], &r[1], &r[2]);
        emit("ranges", array(r, 3));
    } else if (cmd == "gselct") {  // gx gy gz tlt(9) ratio3 ichk izolz imx jmx kmx est
        auto g = take<int32_t>(in, 9);
        auto t = take<float>(in, 9);
        float r3; int32_t ichk, izolz, imx, jmx, kmx, est;
        in >> r3 >> ichk >> izolz >> imx >> jmx >> kmx >> est;
        // No answer is printed; its effect is inspected afterwards with dump.
        gselct(g.data(), g.data() + 3, g.data() + 6, t.data(), r3, ichk, izolz, imx, jmx, kmx, est);
    } else if (cmd == "igcheck") {  // g(3) zn(3) tlt(9) kz z0 nty ichk ng nrs rs(nrs)
        auto g = take<int32_t>(in, 3);
        auto zn = take<float>(in, 3);
        auto t = take<float>(in, 9);
        float kz, z0; int32_t nty, ichk, ng, nrs;
        in >> kz >> z0 >> nty >> ichk >> ng >> nrs;
        // rs takes nrs values read after the scalars; a count of zero or less reads none.
        auto rs = take<float>(in, nrs);
        emit("igcheck", num(igcheck(g.data(), zn.data(), t.data(), kz, z0, rs.data(), nty, ichk,
                                    ng, nrs)));
    } else if (cmd == "excit") {  // h(3) t(3) zn(3) kz
        auto h = take<float>(in, 3);
        auto t = take<float>(in, 3);
        auto zn = take<float>(in, 3);
        // sg is preset to -12345, so an excit that leaves it unwritten is visible.
        float kz, sg = -12345.0f; in >> kz;
        excit(h.data(), t.data(), zn.data(), kz, &sg);
        emit("sg", num(sg));
    } else if (cmd == "sortin") {  // nb ncols ndstar gindex(3*ncols) dstar(ndstar)
        int32_t nb, nc, nd; in >> nb >> nc >> nd;
        // 3 * nc is computed in 64 bits before sizing gi.
        auto gi = take<int32_t>(in, 3 * int64_t{nc});
        auto ds = take<float>(in, nd);
        sortin(gi.data(), ds.data(), nb, nc, nd);
        emit("sorted", "{\"g\": " + array(gi.data(), gi.size()) + ", \"d\": " +
                           array(ds.data(), ds.size()) + "}");
    } else if (cmd == "hkl") {  // n then 3n integers
        int32_t n; in >> n;
        alloc_hkl(n);
        // Allocates n columns, then reads h, k, l into columns 1..n.
        for (int32_t c = 1; c <= n; ++c) in >> work.HKL(1, c) >> work.HKL(2, c) >> work.HKL(3, c);
    } else if (cmd == "amp2") {  // n then n reals
        int32_t n; in >> n;
        alloc_amp2(n);
        for (int32_t c = 1; c <= n; ++c) in >> work.AMP2(c);
    } else if (cmd == "getdlist_dp") {
        getdlist_dp();
    } else if (cmd == "sfact0") {
        sfact0();
    } else if (cmd == "free_diff_arrays") {
        int32_t f; in >> f; free_diff_arrays(f);
    } else if (cmd == "free_amp2") {
        free_amp2();
    } else if (cmd == "alloc") {  // list n  (every work array and result list by name)
        std::string w; int32_t n; in >> w >> n;
        // The table is built once. at throws on any name outside it and outside amp2, and nothing
        // catches that here, so the program ends.
        static const std::map<std::string, void (*)(int32_t)> allocs = {
            {"glist", alloc_glist}, {"znlist", alloc_znlist}, {"hkl", alloc_hkl},
            {"beampos", alloc_beampos}, {"klparams", alloc_klparams},
            {"hlparams", alloc_hlparams}, {"klist", alloc_klist}, {"hlist", alloc_hlist},
            {"dlist", alloc_dlist}, {"klines", alloc_klines}, {"hlines", alloc_hlines},
            {"disks", alloc_disks}};
        if (w == "amp2") alloc_amp2(n);
        else allocs.at(w)(n);
    } else if (cmd == "put") {  // list i record fields
        std::string w; int32_t i; in >> w >> i;
        if (w == "disk") {
            auto f = take<float>(in, 3); auto h = take<int32_t>(in, 3);
            // A disk takes three floats and three ints; any name other than "disk" is read as a
            // line record.
            disk_list(i) = make_disk(f[0], f[1], f[2], h[0], h[1], h[2]);
        } else {
            // Takes four floats and one int; any name other than "kline" writes into hline_list.
            auto f = take<float>(in, 4); int32_t l; in >> l;
            (w == "kline" ? kline_list : hline_list)(i) = make_line(f[0], f[1], f[2], f[3], l);
        }
    } else if (cmd == "trim") {
        std::string w; int32_t n; in >> w >> n;
        // Any name other than klines or hlines trims the disk list.
        if (w == "klines") trim_klines(n);
        else if (w == "hlines") trim_hlines(n);
        else trim_disks(n);
    } else if (cmd == "free") {
        std::string w; in >> w;
        // Any name other than klines, hlines or disks frees every output list.
        if (w == "klines") free_klines();
        else if (w == "hlines") free_hlines();
        else if (w == "disks") free_disks();
        else free_output_lists();
    } else if (cmd == "count") {
        std::string w; in >> w;
        // Any name other than klines or hlines counts disks.
        const int32_t c = w == "klines" ? count_klines() : w == "hlines" ? count_hlines()
                                                                          : count_disks();
        emit("count", num(c));
    } else if (cmd == "fetch") {
        std::string w; int32_t i; in >> w >> i;
        // All outputs are preset to -7, so fields a fetch leaves unwritten show as -7; the line
        // fetches fill only n[0].
        float f[4] = {-7, -7, -7, -7}; int32_t n[3] = {-7, -7, -7}, ierr = -7;
        if (w == "kline") fetch_kline(i, &f[0], &f[1], &f[2], &f[3], &n[0], &ierr);
        else if (w == "hline") fetch_hline(i, &f[0], &f[1], &f[2], &f[3], &n[0], &ierr);
        else fetch_disk(i, &f[0], &f[1], &f[2], &n[0], &n[1], &n[2], &ierr);
        emit("fetch", "{\"ierr\": " + num(ierr) + ", \"f\": " + array(f, 4) + ", \"i\": " +
                          array(n, 3) + "}");
    } else if (cmd == "print_line") {
        int32_t kind, n; std::string letter; in >> kind >> letter >> n;
        // Prints a fixed line record, so only kind, letter and n vary from call to call.
        print_line(kind, letter.c_str(), n, make_line(1.5f, -2.0f, 3.0f, 4.0f, 2));
    } else if (cmd == "print_disk") {
        print_disk(3, make_disk(1.5f, -2.0f, 0.5f, -1, 1, 0));
    } else {
        // Unlike the Bloch-wave probe, an unknown command prints a message and the script
        // continues.
        std::printf("unknown command %s\n", cmd.c_str());
    }
}

}  // namespace

int main() {
    std::string line;
    // Each input line holds one command. Empty lines and lines starting with '#' are skipped, and
    // tokens left on a line after its command are ignored.
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        if (!(in >> cmd) || cmd[0] == '#') continue;
        run(cmd, in);
        std::fflush(stdout);
    }
    return 0;
}
