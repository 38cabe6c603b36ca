// The component csf.
#include "crystal/crystal_state.h"
#include "dynamical/csf.h"
#include "runtime.h"

namespace kyros::binding {

// Builds the csf table over the kyros::csf state and the shared metric tensors. smax is written
// csf::smax to name the kyros::csf member explicitly, while generate_sf, est_sfbeams and setsfgls
// each take their own argument called smax.
const ComponentTable& csf_table() {
    using namespace kyros::csf;
    // Built once, on the first call, and shared afterwards. In generate_sf the arguments kv, smax,
    // sftype and iflag are marked ? and carry no default, unlike the "=" defaults elsewhere.
    // sfsortin gets ndstar as the size of dstar.
    static const ComponentTable t{
        "csf",
        {
            var("gmx", metric.gmx.a, 3, 3),
            var("gmxr", metric.gmxr.a, 3, 3),
            constant("csf_xray", csf_xray),
            constant("csf_v", csf_v),
            constant("csf_u", csf_u),
            constant("csf_a", csf_a),
            constant("amp_phase", amp_phase),
            var("ap_type", ap_type),
            var("sf_type", sf_type),
            var("smax", csf::smax),
        },
        {
            {"sfact_csf", engine_call<&sfact_csf>(), "id: int; iflag: int; istatus: int"},
            {"generate_sf", engine_call<&generate_sf>(),
             "kv: f32 ?; smax: f32 ?; sftype: int ?; iflag: int ?; nb: int out; ret: int out"},
            {"get_sf", engine_call<&get_sf>(),
             "ith: int; ret: int out; h: int out; k: int out; l: int out; s: f64 out; rs: f64 out;"
             " ap1: f64 out; ap2: f64 out"},
            {"delete_sfmem", engine_call<&delete_sfmem>(), ""},
            {"est_sfbeams", engine_call<&est_sfbeams>(),
             "smax: f32; im: int out; jm: int out; km: int out; est: int out; gx: i[3] out; gy: i[3] out;"
             " gz: i[3] out"},
            {"setsfgls", engine_call<&setsfgls>(),
             "smax: f32; im: int; jm: int; km: int; est: int; gx: i[3] in; gy: i[3] in; gz: i[3] in"},
            {"sfsortin", engine_call<&sfsortin>(), "dstar: d[*] in; nb: int; ndstar: int hide = size(dstar)"},
        }};
    // Returns the same static object on every call.
    return t;
}

}  // namespace kyros::binding
