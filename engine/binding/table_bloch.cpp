// The component bloch: the Bloch-wave simulation and the image-file writer.
#include "crystal/crystal_state.h"
#include "dynamical/bloch.h"
#include "runtime.h"

namespace kyros::binding {

// Builds the table that exposes the bloch component under the name "bloch". Its first list holds
// state variables and constants, and its second holds the callable routines. Each routine entry
// pairs a name with engine_call, bound to the routine's address at compile time, and a signature
// text. The text gives each argument as a name and a type, marked in, out, inout or inret, with a
// default after "=". Hidden arguments are computed from another argument's shape or size, as ndiag
// = shape(scm,0) in getscm.
const ComponentTable& bloch_table() {
    using namespace kyros::bloch;
    // The table is a function-local static, so it is built once, on the first call, and C++ makes
    // that first construction safe against concurrent callers. Every later call gets the same
    // object. Entries with two trailing numbers give a two-dimensional block: gmx and gmxr, from
    // the shared metric, and tilt0 are each 3 by 3. The bloch:: prefix on dkv, thickness, bigkz
    // and zone names the kyros::bloch members explicitly even with the using directive in force.
    static const ComponentTable t{
        "bloch",
        {
            var("gmx", metric.gmx.a, 3, 3),
            var("gmxr", metric.gmxr.a, 3, 3),
            constant("def_aper", def_aper),
            constant("def_abs", def_abs),
            constant("def_excitation", def_excitation),
            constant("def_gcutoff", def_gcutoff),
            constant("def_omega", def_omega),
            constant("def_sampling", def_sampling),
            constant("def_pixsize", def_pixsize),
            constant("def_thickness", def_thickness),
            constant("def_beamsel3", def_beamsel3),
            constant("def_det", def_det),
            constant("max_depth", max_depth),
            constant("nsmap", nsmap),
            constant("eigen_maxdim", eigen_maxdim),
            var("aper", aper),
            var("omgmax", omgmax),
            var("abm", abm),
            var("disk", disk),
            var("alpha", alpha),
            var("dkv", bloch::dkv),
            var("hv", hv),
            var("tilt0", tilt0, 3, 3),
            var("v0", v0),
            var("xtilt", xtilt),
            var("ytilt", ytilt),
            var("omega", omega),
            var("sampling", sampling),
            var("pixsize", pixsize),
            var("thickness", bloch::thickness),
            var("beamsel3", beamsel3),
            var("nbeams", nbeams),
            var("nref", nref),
            var("ntilt", ntilt),
            var("nx2", nx2),
            var("tstart", tstart),
            var("tfinal", tfinal),
            var("tstep", tstep),
            var("ndiag_max", ndiag_max),
            var("bigkn", bigkn),
            var("bigkz", bloch::bigkz),
            var("gvx", gvx),
            var("gvy", gvy),
            var("snorm", snorm),
            var("zone", bloch::zone),
            var("bfn", bfn),
            var("bfunit", bfunit),
        },
        {
            {"openimgfile", engine_call<&openimgfile>(),
             "detsize: int; dep: int; fn: str(256) path; lfn: int; ret: int out"},
            {"closeimgfile", engine_call<&closeimgfile>(), "ret: int out"},
            {"dobloch", engine_call<&dobloch>(),
             "apr: f32; omeg: int; samp: int; bm3: int; scm: int = 0; ret: int out"},
            {"prepare_bloch_session", engine_call<&prepare_bloch_session>(), "ndmax: int out"},
            {"compute_bwave", engine_call<&compute_bwave>(), "ith: int; ndiag: int out; ierr: int out"},
            {"cnvtab", engine_call<&cnvtab>(),
             "t0: f[3] in; gg: f[3] in; gh: f[3] in; xshift: f32; yshift: f32; gmxr: d[3,3] in"},
            {"get_nsampling", engine_call<&get_nsampling>(), "nb: int out"},
            {"get_samplingpoints", engine_call<&get_samplingpoints>(),
             "neto: i[2,nsam] inret; nsam: int hide = shape(neto,1); ret: int out"},
            {"getibinfo", engine_call<&getibinfo>(),
             "neto: i[2,n] inret; tilto: d[3,n] inret; n: int hide = shape(neto,1); ret: int out"},
            {"compute_scm", engine_call<&compute_scm>(), "net_sampling: i[2] in; ndiag: int out; ret: int out"},
            // scm is taken as ndiag x ndiag; the engine also learns its columns to refuse a short one.
            {"getscm", engine_call<&getscm_checked>(),
             "thickness: f32; rvec: d[3] in; ndiag: int hide = shape(scm,0); scm: F[ndiag,ndiag] inret;"
             " eigenv: F[ndiag] inret; beams: i[3,ndiag] inret; ret: int out; ncol: int hide = shape(scm,1)"},
            {"getcalcbeams", engine_call<&getcalcbeams>(),
             "bhkl: i[m,n] inret; m: int hide = shape(bhkl,0); n: int hide = shape(bhkl,1); ret: int out"},
            {"getimage", engine_call<&getimage>(),
             "teta: f32 = 0; pix: int = 100; det: int = 512; bsave: int = 0; blacbed: int = 0; sth: i[ndeps] in;"
             " ndeps: int hide = size(sth); ymo: f[l,n,nodeps] inret; l: int hide = shape(ymo,0);"
             " n: int hide = shape(ymo,1); nodeps: int hide = shape(ymo,2); ret: int out"},
            {"getncalcbeams", engine_call<&getncalcbeams>(), "ncb: int out"},
            {"jctst", engine_call<&jctst>(), "jctst: int out; i: int; j: int; nrow: int; ncol: int"},
            {"tval", engine_call<&tval>(), "tval: f32 out; i: int; j: int; nx: int; ith: int; dep: int"},
            {"tintp", engine_call<&tintp>(), "tintp: f32 out; xx: f32; yy: f32; tgl: f32; ith: int; dep: int"},
            {"setugh", engine_call<&setugh>(), "ret: int out"},
            // The sizes of tilt, sgr and gn go along so that short arrays are refused.
            {"prepare_eigen", engine_call<&prepare_eigen_checked>(),
             "tilt: f[*] in; ndiag: int out; npert: int out; sgr: f[*] inout; gn: f[*] inout; ierr: int out;"
             " ntiltv: int hide = size(tilt); nsgr: int hide = size(sgr); ngn: int hide = size(gn)"},
            {"eigen_cgeev", engine_call<&eigen_cgeev_checked>(),
             "ndiag: int; npert: int; sgr: f[*] inout; gn: f[*] inout; ierr: int out;"
             " nsgr: int hide = size(sgr); ngn: int hide = size(gn)"},
            {"bmchk", engine_call<&bmchk_checked>(),
             "sg: f[*] in; ndiag: int; npert: int; nsg: int hide = size(sg)"},
            {"get_sam_defs", engine_call<&get_sam_defs>(), "start: int out; end: int out; step: int out"},
            {"get_mic_defs", engine_call<&get_mic_defs>(), "aper: f64 out"},
            {"get_sim_defs", engine_call<&get_sim_defs>(),
             "sam: int out; pix: int out; det: int out; dep: int out; omg: int out"},
            {"bloch_print", engine_call<&bloch_print>(), ""},
            {"bloch_print_inherit", engine_call<&bloch_print_inherit>(), ""},
            {"print_matrix", engine_call<&print_matrix>(),
             "desc: str(*); m: int opt = shape(a,0); n: int; a: F[m,*] in; ncol: int hide = shape(a,1)"},
            {"free_bloch", engine_call<&free_bloch>(), ""},
        }};
    // Returns a reference to the static table, which lives until program exit, so callers may keep
    // it. Several hidden sizes feed the checked wrappers. getscm passes both extents of scm,
    // prepare_eigen the sizes of tilt, sgr and gn, eigen_cgeev those of sgr and gn, and bmchk that
    // of sg. getimage derives ndeps from sth, and l, n and nodeps from the three extents of ymo.
    // print_matrix takes m optionally from the first extent of a.
    return t;
}

}  // namespace kyros::binding
