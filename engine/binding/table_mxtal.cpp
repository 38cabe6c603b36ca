// The component mxtal: the crystal builder.
#include "builder/mxtal.h"
#include "crystal/crystal_state.h"
#include "runtime.h"

namespace kyros::binding {

// Builds the mxtal table over the crystal builder's state in kyros::mxtal, plus the shared metric
// tensors gmx and gmxr. The blocks exposed two-dimensionally are pcell, qcell and tcell, each 3 by
// 3. The remaining variables are given without extents.
const ComponentTable& mxtal_table() {
    using namespace kyros::mxtal;
    // Built once, on first use. sortin and squeeze share one pattern. ma0 is optional and defaults
    // to the first extent of xpl, a ma0 by 3 coordinate array. nit and ndws are the hidden sizes
    // of the type array and of dws. sortin names the type array itype0 and puts na first, while
    // squeeze names it mit and puts na after the arrays, so their positional orders differ.
    static const ComponentTable t{
        "mxtal",
        {
            var("gmx", metric.gmx.a, 3, 3),
            var("gmxr", metric.gmxr.a, 3, 3),
            var("cella", cella),
            var("cellb", cellb),
            var("cella0", cella0),
            var("errmsg", errmsg),
            var("idebug", idebug),
            var("ith", ith),
            var("jth", jth),
            var("kth", kth),
            var("ih", ih),
            var("ik", ik),
            var("il", il),
            var("pcell", pcell, 3, 3),
            var("xd", xd),
            var("yd", yd),
            var("zd", zd),
            var("z0", z0),
            var("t0", t0),
            var("p0", p0),
            var("pc", pc),
            var("qcell", qcell.a, 3, 3),
            var("tcell", tcell.a, 3, 3),
            var("ig1", ig1),
            var("ig2", ig2),
            var("radius", radius),
            var("gh", gh),
            var("gg", gg),
            var("gl", gl),
            var("a0", a0),
            var("znumber", znumber),
            var("rmin", rmin),
            var("rmax", rmax),
            var("temp", temp),
        },
        {
            {"init_mxtal", engine_call<&init_mxtal>(), ""},
            {"mx_estimate", engine_call<&mx_estimate>(), "nest: int out; pcell0: f[3,3] in; t00: f[3] in"},
            {"transform", engine_call<&transform>(), "pcell0: f[3,3] in; t00: f[3] in; ret: int out"},
            {"mxtrans", engine_call<&mxtrans>(), "nn: int; nm: int; ret: int"},
            // The lengths of itype0 and dws reach the engine, which refuses arrays shorter than na.
            {"sortin", engine_call<&sortin>(),
             "na: int; xpl: f[ma0,3] in; itype0: i[*] in; dws: f[*] in; ma0: int opt = shape(xpl,0);"
             " nit: int hide = size(itype0); ndws: int hide = size(dws)"},
            {"squeeze", engine_call<&squeeze>(),
             "xpl: f[ma0,3] in; mit: i[*] in; dws: f[*] in; na: int; ma0: int opt = shape(xpl,0);"
             " nit: int hide = size(mit); ndws: int hide = size(dws)"},
            {"box0", engine_call<&box0>(),
             "delta: f32; nx0: int; ny0: int; nz0: int; nx1: int; ny1: int; nz1: int"},
            {"box", engine_call<&box>(), "fnx0: int; fny0: int; fnz0: int; fnx1: int; fny1: int; fnz1: int"},
            {"isinbox", engine_call<&isinbox>(),
             "isinbox: int out; x: f32; y: f32; z: f32; fnx0: int; fny0: int; fnz0: int; fnx1: int; fny1: int;"
             " fnz1: int"},
            {"place", engine_call<&place>(),
             "gg: f[3] inout; gl: f[3] inout; t: f[3] inout; r: f[3] inout; ret: int out"},
            {"get_xyzdata", engine_call<&get_xyzdata>(), "n: int; xyz: d[3,n] out; ret: int out"},
            {"get_symdata", engine_call<&get_symdata>(),
             "sym: S[m] inret; ret: int out; m: int hide = size(sym)"},
            {"get_nxyz", engine_call<&get_nxyz>(), "nxyz: int out"},
            {"get_cellconst", engine_call<&get_cellconst>(), "n: int; c: d[n] out; ret: int out"},
            {"do_mxtal", engine_call<&do_mxtal>(),
             "tmat: f[3,3] in; tv: f[3] in; bvs1: i[3] in; bvs2: i[3] in; px: f[3] in; pz: f[3] in;"
             " pt: f[3] in; pr: f[3] in; dist: f32 = 0.0; ret: int out"},
            {"cleanup", engine_call<&cleanup>(), ""},
        }};
    // Returns the static table. place updates all four of gg, gl, t and r in place as inout
    // arrays. get_xyzdata fills a 3 by n array sized by its own n argument, and get_cellconst
    // fills an n-long array the same way. get_symdata takes m from the size of sym. In do_mxtal,
    // dist defaults to 0.0.
    return t;
}

}  // namespace kyros::binding
