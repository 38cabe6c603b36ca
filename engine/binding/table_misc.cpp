// Tables of the top-level routines and of the shared metric block.
#include "crystal/crystal_state.h"
#include "dynamical/eigen.h"
#include "runtime.h"

namespace kyros::binding {

const ComponentTable& toplevel_table() {
    static const ComponentTable t{
        "",
        {},
        {
            // The matrix is taken as nd x nd; the engine also learns its columns to refuse a short one.
            {"kyros_cgeev", engine_call<&bloch::kyros_cgeev_checked>(),
             "nd: int opt = shape(aa,0); aa: F[nd,nd] in; info: int; ncol: int hide = shape(aa,1)"},
            {"inverse_eigen", engine_call<&bloch::inverse_eigen>(), "n: int; info: int"},
        }};
    return t;
}

const ComponentTable& metric_table() {
    static const ComponentTable t{
        "metric",
        {var("gmx", metric.gmx.a, 3, 3), var("gmxr", metric.gmxr.a, 3, 3)},
        {}};
    return t;
}

}  // namespace kyros::binding
