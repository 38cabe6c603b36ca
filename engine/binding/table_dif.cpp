// The component dif: kinematic diffraction and the crystal loader.
#include "crystal/crystal_state.h"
#include "crystal/loader.h"
#include "kinematic/dif_metric.h"
#include "runtime.h"

namespace kyros::binding {

// Builds the dif table, which exposes no variables, only routines from two namespaces: the crystal
// loader (crystal::) and the kinematic helpers (dif::).
const ComponentTable& dif_table() {
    // Built once, on the first call. In loadcrystal, na and nac come from the two extents of att,
    // aarr is declared with na rows of 10, and ndw, nocc and cty default to 1, 1 and 0.
    // crystaldelete is bound to crystal::free_crystal_arrays.
    static const ComponentTable t{
        "dif",
        {},
        {
            {"loadcrystal", engine_call<&crystal::loadcrystal>(),
             "cel: f[6] in; att: f[na,nac] in; aarr: S[na,10] in; spg: i[2] in; ndw: int = 1; nocc: int = 1;"
             " cty: int = 0; ret: int out; na: int hide = shape(att,0); nac: int hide = shape(att,1)"},
            {"crystaldelete", engine_call<&crystal::free_crystal_arrays>(), ""},
            {"crystal_printall", engine_call<&crystal::crystal_printall>(), ""},
            {"drtrans", engine_call<&dif::drtrans>(),
             "x: f32 = 0.0; y: f32 = 0.0; z: f32 = 0.0; ty: int = 0; zd: f[3] out"},
            {"ang", engine_call<&dif::ang>(),
             "ang: f32 out; x0: f32 = 0.0; y0: f32 = 0.0; z0: f32 = 0.0; x1: f32 = 0.0; y1: f32 = 0.0;"
             " z1: f32 = 0.0; ty: int = 0"},
            {"vlen", engine_call<&dif::vlen>(), "vlen: f64 out; x0: f64; y0: f64; z0: f64; ty: int = 0"},
        }};
    // Returns the shared static table.
    return t;
}

}  // namespace kyros::binding
