// The component dpgen: the diffraction-pattern database generator.
#include "builder/dpgen.h"
#include "crystal/crystal_state.h"
#include "runtime.h"

namespace kyros::binding {

// Builds the dpgen table over the kyros::dpgen state and the shared metric tensors. do_dpgen takes
// ns0 as the second extent of spoints0, so each column of the 3 by ns0 array is one corner
// direction. do_dpgen itself refuses more than four corners and any dx0 outside res_low to
// res_high.
const ComponentTable& dpgen_table() {
    using namespace kyros::dpgen;
    // Built once, on the first call. spoints is exposed as 3 by 4, room for the four corner
    // directions do_dpgen accepts at most. ad, att, a0 and a0t are 3 by 3 blocks; a0 and a0t are
    // the pattern frame and its inverse that do_dpgen sets for each beam direction.
    static const ComponentTable t{
        "dpgen",
        {
            var("gmx", metric.gmx.a, 3, 3),
            var("gmxr", metric.gmxr.a, 3, 3),
            constant("res_low", res_low),
            constant("res_high", res_high),
            var("ad", ad.a, 3, 3),
            var("att", att.a, 3, 3),
            var("dx", dx),
            var("spoints", spoints, 3, 4),
            var("ns", ns),
            var("a0", a0.a, 3, 3),
            var("a0t", a0t.a, 3, 3),
            var("imin", imin),
            var("imax", imax),
            var("jmin", jmin),
            var("jmax", jmax),
        },
        {
            {"get_highres", engine_call<&get_highres>(), "hr: int out"},
            {"get_lowres", engine_call<&get_lowres>(), "lr: int out"},
            {"readbin_new", engine_call<&readbin_new>(), "ret: int out; binfn: str(*) path"},
            {"dpbin_direct", engine_call<&dpbin_direct>(), "ret: int out; ifn: str(*) path"},
            {"smeshg", engine_call<&smeshg>(), "ret: int"},
            {"do_dpgen", engine_call<&do_dpgen>(),
             "smesh_err: int out; dx0: f64; spoints0: d[3,ns0] in; ns0: int hide = shape(spoints0,1);"
             " fn: str(256) path"},
            {"write_dp", engine_call<&write_dp>(), "no: int; l: int; n: int; ret: int"},
            {"inmask", engine_call<&inmask>(), "inmask: int out; zp: f[3] in; kpoints: f[3,4] in; n: int"},
            {"set_dpheader", engine_call<&set_dpheader>(), "ret: int"},
            {"write_dpheader", engine_call<&write_dpheader>(), "no: int; ret: int"},
            {"cleanup", engine_call<&cleanup>(), ""},
        }};
    // Returns the same table object on each call.
    return t;
}

}  // namespace kyros::binding
