// The component powder.
#include "crystal/crystal_state.h"
#include "dynamical/powder.h"
#include "runtime.h"

namespace kyros::binding {

// Builds the powder table, with theta2max and theta2min as constants and wavel and isabsp as
// variables. wavel is written powder::wavel to name the kyros::powder member explicitly.
const ComponentTable& powder_table() {
    using namespace kyros::powder;
    // Built once, on first use. generate_powder updates the two-dimensional p in place, taking its
    // extents as the hidden f2py_p_d0 and f2py_p_d1. Every later argument has a default, such as
    // kv 100.0 and t2max 0.05, except isbgdon, which is marked ? instead.
    static const ComponentTable t{
        "powder",
        {
            constant("theta2max", theta2max),
            constant("theta2min", theta2min),
            var("wavel", powder::wavel),
            var("isabsp", isabsp),
        },
        {
            {"sfact_powder", engine_call<&sfact_powder>(), ""},
            {"generate_powder", engine_call<&generate_powder>(),
             "ret: int out; p: f[f2py_p_d0,f2py_p_d1] inout; f2py_p_d0: int hide = shape(p,0);"
             " f2py_p_d1: int hide = shape(p,1); kv: f32 = 100.0; t2max: f32 = 0.05; smax: f32 = 1.0;"
             " eta: f32 = 1.0; gamma: f32 = 0.001; isab: int = 0; isbgdon: int ?; bamp: f32 = 0.35;"
             " bgamma: f32 = 0.001; bmfact: f32 = 0.02"},
            {"bkgd", engine_call<&bkgd>(), "rbkgd: f32 out; xp: f32; bamp: f32; bgamma: f32; bmfact: f32"},
            {"est_pbeams", engine_call<&est_pbeams>(),
             "smax: f32; im: int out; jm: int out; km: int out; est: int out; gx: i[3] out; gy: i[3] out;"
             " gz: i[3] out"},
            {"setpwdgls", engine_call<&setpwdgls>(),
             "smax: f32; im: int; jm: int; km: int; est: int; gx: i[3] in; gy: i[3] in; gz: i[3] in"},
            {"sortphkl", engine_call<&sortphkl>(), "nb: int"},
        }};
    // Returns the shared static table.
    return t;
}

}  // namespace kyros::binding
