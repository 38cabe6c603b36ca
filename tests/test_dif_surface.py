"""The Python surface of kyros.dif: every variable and routine against one table, and the
conversion rules of arguments as the kinematic routines see them."""
import json
import subprocess
import sys

import numpy as np
import pytest

kyros = pytest.importorskip("kyros")
dif = kyros.dif

from test_dif_pattern import load, run  # noqa: E402

# name, element type, shape, kind (c constant, v variable), value at import
VARIABLES = """
norm_disk_size f () c 0.05
cbed_disk_min f () c 0.01
cbed_disk_max f () c 0.5
cbed_disk_size f () c 0.16
a0 f () c 0.5289
def_gctl f () c 6.0
def_zonctl f () c 5.0
def_sgmax f () c 2.0
def_gmax f () c 3.5
def_bmin f () c 0.1
def_intz0 f () c 0
def_cl f () c 1000.0
def_kv f () c 200.0
def_tilt f () c 0
def_sgmin f () c 0.3
full_cbed_disk_max f () c 1.0
def_mode i () c 1
def_intctl i () c 5
def_isgx0 i () c 0
cl f () v 0
kv f () v 0
gmax f () v 0
bmin f () v 0
sgmax f () v 0
zone0 f (3,) v 0,0,1
zonctl f () v 0
sgmin f () v 0
disks f () v 0
tiltx f () v 0
tilty f () v 0
fi f () v 0
gctl f () v 0
xdef f () v 0
ydef f () v 0
intctl i () v 0
indz0 i (3,) v 0
mode i () v 0
startzn i (3,) v 0
isgx0 i () v 0
indexw S (4,) v text
center S (4,) v text
lindex S (4,) v text
a d (3,3) v 0
at d (3,3) v 0
amt d (3,3) v 0
bmt d (3,3) v 0
bigk d () v 0
wavel d () v 0
bigkz d () v 0
intz0 d () v 0
tilt f (3,) v 0
zone f (3,) v 0
u0 f () v 0
glen f () v 0
scaler f () v 0
xc f () v 0
yc f () v 0
xmn f () v 0
xmx f () v 0
ymn f () v 0
ymx f () v 0
tiltkt f (3,) v 0
spot f (10,) v 2.0,1.5,1.0,0.5,0.25,0.125,0.1,0.1,0.1,0.1
gx0 i (3,) v 0
"""

# call form | arguments (engine order; "= x" a default, "?" optional without default) | results
ROUTINES = """
ret = diffract([iflag]) | iflag int = 0 | ret int
getlin(c0,k0,xl,yl,lstat) | c0 f32; k0 f32; xl f[2] in; yl f[2] in; lstat int |
xxy(x1,y1,y2,c,s,x,y,id) | x1 f32; y1 f32; y2 f32; c f32; s f32; x f32; y f32; id int |
yxy(y1,x1,x2,c,s,x,y,id) | y1 f32; x1 f32; x2 f32; c f32; s f32; x f32; y f32; id int |
xcirc(x0,y0,r,c,k,x1,y1,id) | x0 f32; y0 f32; r f32; c f32; k f32; x1 f[2] in; y1 f[2] in; id int |
sfact0() | |
gethlist() | |
getklist() | |
getdlist(ret) | ret int |
getdlist_dp() | |
lineq(g,ap,bp) | g f[3] in; ap f32; bp f32 |
getg(indz,gx,gy,gz,ierr) | indz i[3] in; gx i[3] in; gy i[3] in; gz i[3] in; ierr int |
setgls(nds0) | nds0 int |
crule(ctype,g,ir) | ctype str(1); g f[3] in; ir int |
getamt(izs,gx) | izs i[3] in; gx i[3] in |
getbmt() | |
gselct(gx,gy,gz,tlt,ratio3,ichk,izolz,imx,jmx,kmx,hkl_est) | gx i[3] in; gy i[3] in; gz i[3] in; tlt f[3,3] in; ratio3 f32; ichk int; izolz int; imx int; jmx int; kmx int; hkl_est int |
beams_est(gx,gy,gz,imx,jmx,kmx) | gx i[3] in; gy i[3] in; gz i[3] in; imx int; jmx int; kmx int |
igcheck = igcheck(g,zn,tlt,kz,z0,rs,nty,ichk) | g i[*] in; zn f[3] in; tlt f[3,3] in; kz f32; z0 f32; rs f[*] in; nty int; ichk int | igcheck int
excit(h,tlt,zn,kz,sg) | h f[3] in; tlt f[3] in; zn f[3] in; kz f32; sg f32 |
sortin(gindex,dstar,nb) | gindex i[3,*] in; dstar f[*] in; nb int |
getzon(n,bmdir,indz) | n int; bmdir f[3] in; indz i[3] in |
zonlis() | |
getknum = getknum() | | getknum int
getdnum = getdnum() | | getdnum int
gethnum = gethnum() | | gethnum int
x1,y1,x2,y2,inten,ierr = get_kline(ith) | ith int | x1 f32; y1 f32; x2 f32; y2 f32; inten int; ierr int
ierr = get_klines(karr) | karr f[n,m] inout | ierr int
x1,y1,x2,y2,inten,ierr = get_hline(ith) | ith int | x1 f32; y1 f32; x2 f32; y2 f32; inten int; ierr int
ierr = get_hlines(harr) | harr f[n,m] inout | ierr int
x1,y1,r,i1,i2,i3,ierr = get_disk(ith) | ith int | x1 f32; y1 f32; r f32; i1 int; i2 int; i3 int; ierr int
ierr = get_disks(darr) | darr f[n,m] inout | ierr int
sx,sy = get_shifts() | | sx f64; sy f64
diff_delete() | |
setmode([m]) | m int = 1 |
setdisksize([dsize]) | dsize f32 ? |
sz = getdisksize() | | sz f32
setgctl([gc]) | gc f32 = 6.0 |
setzctl([zc]) | zc f32 = 5.0 |
setexcitation([sgmn,sgmx]) | sgmn f32 = 0.3; sgmx f32 = 2.0 |
setglen([gm]) | gm f32 = 3.5 |
setgcutoff([bm]) | bm f32 = 0.1 |
setintensities([intc,int0]) | intc int = 5; int0 f32 = 0.0 |
setzone([z1,z2,z3]) | z1 f32 = 0; z2 f32 = 0; z3 f32 = 1 |
setemcontrols([camlen,volt]) | camlen f32 = 1000; volt f32 = 200 |
setsamplecontrols([tx0,ty0,dx0,dy0]) | tx0 f32 = 0.0; ty0 f32 = 0.0; dx0 f32 = 0.0; dy0 f32 = 0.0 |
set_xaxis([isgx,gx01,gx02,gx03]) | isgx int = 0; gx01 int = 0; gx02 int = 0; gx03 int = 0 |
sgmn,sgmx,gmx,bmn,intc,intz,gc,zc,md = get_sim_defs() | | sgmn f32; sgmx f32; gmx f32; bmn f32; intc int; intz f32; gc f32; zc f32; md int
zn1,zn2,zn3,tlt0,xax0 = get_sam_defs() | | zn1 int; zn2 int; zn3 int; tlt0 f32; xax0 int
cl,kv,nds,cds,dsmin,dsmax = get_mic_defs() | | cl f32; kv f32; nds f32; cds f32; dsmin f32; dsmax f32
zd = drtrans([x,y,z,ty]) | x f32 = 0.0; y f32 = 0.0; z f32 = 0.0; ty int = 0 | zd f[3]
ang = ang([x0,y0,z0,x1,y1,z1,ty]) | x0 f32 = 0.0; y0 f32 = 0.0; z0 f32 = 0.0; x1 f32 = 0.0; y1 f32 = 0.0; z1 f32 = 0.0; ty int = 0 | ang f32
vlen = vlen(x0,y0,z0,[ty]) | x0 f64; y0 f64; z0 f64; ty int = 0 | vlen f64
initcontrols() | |
ret = loadcrystal(cel,att,aarr,spg,[ndw,nocc,cty]) | cel f[6] in; att f[na,nac] in; aarr S[na,10] in; spg i[2] in; ndw int = 1; nocc int = 1; cty int = 0 | ret int
crystaldelete() | |
crystal_printall() | |
diff_printall([iflag]) | iflag int = 0 |
diff_internaldelete(iflag) | iflag int |
beam_num = get_nbeams() | | beam_num int
"""


def parse_table(text, columns):
    return [[c.strip() for c in line.split("|")] if columns > 1 else line.split()
            for line in text.strip().splitlines()]


def descriptor(kind):
    """The docstring descriptor of an argument kind."""
    if kind in ("int",):
        return "input int"
    if kind in ("f32", "f64"):
        return "input float"
    if kind.startswith("str("):
        return f"input string(len={kind[4:-1]})"
    arr, intent = kind.split()
    bounds = arr[2:-1].split(",")
    word = {"in": "input", "inout": "in/output"}[intent]
    return f"{word} rank-{len(bounds)} array('{arr[0]}') with bounds ({','.join(bounds)})"


def result_type(kind):
    if kind == "int":
        return "int"
    if kind in ("f32", "f64"):
        return "float"
    bounds = kind[2:-1].split(",")
    return f"rank-{len(bounds)} array('{kind[0]}') with bounds ({','.join(bounds)})"


def expected_doc(form, args, results):
    name = form.split("(")[0].split("=")[-1].strip()
    lines = [form, "", f"Wrapper for ``{name}``."]
    required, optional = [], []
    for item in filter(None, (a.strip() for a in args.split(";"))):
        arg, rest = item.split(" ", 1)
        if " = " in rest:
            kind, default = rest.split(" = ")
            optional += [f"{arg} : {descriptor(kind)}, optional", f"    Default: {default}"]
        elif rest.endswith(" ?"):
            optional.append(f"{arg} : {descriptor(rest[:-2])}")
        else:
            required.append(f"{arg} : {descriptor(rest)}")
    if required:
        lines += ["", "Parameters", "----------"] + required
    if optional:
        lines += ["", "Other Parameters", "----------------"] + optional
    outs = [f"{r.split()[0]} : {result_type(r.split(' ', 1)[1])}"
            for r in filter(None, (x.strip() for x in results.split(";")))]
    if outs:
        lines += ["", "Returns", "-------"] + outs
    doc = "\n".join(lines)
    return doc + "\n" if not (required or optional or outs) else doc


def test_every_name_in_table_order():
    names = [v[0] for v in parse_table(VARIABLES, 1)]
    names += [r[0].split("(")[0].split("=")[-1].strip() for r in parse_table(ROUTINES, 3)]
    assert len(names) == 124
    listing = kyros.__doc__.splitlines()[-1]
    dif_part = listing[listing.index("  dif --- ") + len("  dif --- "):].split("  csf --- ")[0]
    listed = [e.split("(")[0] for e in dif_part.rstrip(".").split(",") if e]
    assert listed == names
    assert all(hasattr(dif, n) for n in names)


@pytest.mark.parametrize("row", parse_table(ROUTINES, 3), ids=lambda r: r[0].split("(")[0])
def test_routine_call_form_and_docstring(row):
    form, args, results = row
    name = form.split("(")[0].split("=")[-1].strip()
    # (Trailing line breaks are the runtime's concern and are tested with it.)
    assert getattr(dif, name).__doc__.rstrip("\n") == expected_doc(form, args, results).rstrip("\n")


def test_variables_at_import():
    """Types, shapes and values of a freshly imported module (in a process of its own)."""
    table = parse_table(VARIABLES, 1)
    code = ("import json, kyros, numpy as np; d = kyros.dif; print(json.dumps({n: "
            "[np.asarray(getattr(d, n)).dtype.char, list(np.asarray(getattr(d, n)).shape), "
            "np.asarray(getattr(d, n)).tolist() if np.asarray(getattr(d, n)).dtype.char != 'S' "
            "else np.asarray(getattr(d, n)).tobytes().hex()] for n in %r}))" % [t[0] for t in table])
    seen = json.loads(subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                                     check=True).stdout)
    for name, dtype, shape, kind, value in table:
        got_type, got_shape, got = seen[name]
        assert got_type == {"f": "f", "i": "i", "d": "d", "S": "S"}[dtype], name
        want_shape = list(eval(shape))
        if dtype == "S":
            assert got == "00" * 4, name  # four zero bytes
            continue
        assert got_shape == want_shape, name
        want = [float(v) for v in value.split(",")]
        np.testing.assert_allclose(np.ravel(got), want if len(want) > 1 else want * int(np.prod(want_shape or [1])),
                                   rtol=1e-6, err_msg=name)
    # The constants are read-only copies; the variables are live views of the engine.
    for name, dtype, shape, kind, value in table:
        if kind == "c":
            with pytest.raises(AttributeError):
                setattr(dif, name, 1)


@pytest.mark.parametrize("call, check", [
    (lambda: dif.setmode(), lambda: dif.mode == 1),
    (lambda: (dif.setmode(2), dif.setdisksize()), lambda: dif.disks == pytest.approx(0.01)),
    (lambda: dif.setzone(), lambda: list(dif.startzn) == [0, 0, 1]),
    (lambda: dif.setemcontrols(volt=300), lambda: (dif.cl, dif.kv) == (1000.0, 300.0)),
    (lambda: dif.setsamplecontrols(ty0=2), lambda: (dif.tiltx, dif.tilty, dif.xdef) == (0.0, 2.0, 0.0)),
    (lambda: dif.setintensities(int0=2), lambda: (dif.intctl, dif.intz0) == (5, 2.0)),
    (lambda: dif.set_xaxis(1), lambda: (dif.isgx0, list(dif.gx0)) == (1, [0, 0, 0])),
    (lambda: dif.setexcitation(sgmx=4), lambda: (dif.sgmin, dif.sgmax) == (pytest.approx(0.3), 4.0)),
])
def test_omitted_arguments_pass_their_defaults(call, check):
    dif.initcontrols()
    dif.cl, dif.tiltx, dif.xdef, dif.intctl, dif.gx0 = 5.0, 7.0, 3.0, 9, np.array([1, 1, 1], np.int32)
    call()
    assert check()


def test_function_results_keep_their_precision(capfd):
    load("silicon")
    v = dif.vlen(0.1, 0.0, 0.0, 1)
    assert isinstance(v, float) and v == pytest.approx(0.1 / 5.431, rel=1e-6)
    assert dif.vlen(1 / 3, 0, 0) == pytest.approx(np.float32(1 / 3) * 5.431, rel=1e-12)
    a = dif.ang(1, 0, 0, 1, 1, 0)
    assert isinstance(a, float) and a == np.float32(a) and a == pytest.approx(45.0, abs=1e-4)
    capfd.readouterr()
    assert dif.ang() == 0.0  # six zero components: the zero-vector message and a defined value
    assert "MTRC" in capfd.readouterr().out


# ---- conversion rules ------------------------------------------------------------------------

@pytest.mark.parametrize("array, error, cause", [
    (np.zeros((3, 5), np.float32), ValueError,
     "failed to initialize intent(inout) array -- input not fortran contiguous"),
    (np.zeros((3, 5), np.float64, order="F"), ValueError,
     "failed to initialize intent(inout) array -- expected elsize=4 but got 8"),
    ([[0.0] * 5] * 3, TypeError,
     "failed to initialize intent(inout|inplace|cache) array, input 'list' object is not an array"),
])
def test_in_out_arrays_must_be_the_callers_own(array, error, cause):
    with pytest.raises(error) as info:
        dif.get_klines(array)
    assert str(info.value) == "failed in converting 1st argument `karr' of kyros.dif.get_klines to C/Fortran array"
    assert str(info.value.__cause__) == cause


def test_in_out_array_receives_the_records():
    assert run("silicon", (1, 1, 0)) == 1
    n = dif.getknum()
    karr = np.zeros((n, 5), np.float32, order="F")
    assert dif.get_klines(karr) == 0
    assert np.abs(karr[:, :4]).max() > 0
    assert dif.get_kline(1)[:5] == pytest.approx(tuple(karr[0]))


def test_input_arrays_deliver_only_when_passed_in_place():
    assert run("silicon", (0, 0, 1)) == 1
    gx, gy, gz = (np.zeros(3, np.int32) for _ in range(3))
    assert dif.getg(np.array([0, 0, 1]), gx, gy, gz, 0) is None
    assert gx @ [0, 0, 1] == 0 and gy @ [0, 0, 1] == 0 and abs(gz @ [0, 0, 1]) >= 1
    assert np.abs(np.cross(gx, gy)).max() > 0
    lists = [[0, 0, 0], [0, 0, 0], [0, 0, 0]]
    dif.getg([0, 0, 1], *lists, 0)
    assert lists == [[0, 0, 0]] * 3
    wide = np.zeros(3, np.int64)
    dif.getg([0, 0, 1], wide, gy, gz, 0)
    assert not wide.any()  # an int64 array is converted, so the copy receives the result
    # sortin: a float64 key is copied and stays unsorted, the int32 columns are reordered.
    gindex = np.asfortranarray(np.array([[1, 2, 3], [4, 5, 6], [7, 8, 9]], np.int32).T)
    key = np.array([3.0, 1.0, 2.0])
    dif.sortin(gindex, key, 3)
    assert list(key) == [3.0, 1.0, 2.0] and gindex[:, 0].tolist() == [4, 5, 6]
    xl, yl = np.zeros(2, np.float32), np.zeros(2, np.float32)
    dif.xmn, dif.xmx, dif.ymn, dif.ymx = -75.0, 75.0, -75.0, 75.0
    dif.getlin(10.0, 0.0, xl, yl, 0)
    assert xl.tolist() == [75.0, -75.0] and yl.tolist() == [10.0, 10.0]


@pytest.mark.parametrize("value, error, message", [
    ("é", UnicodeEncodeError, "string_from_pyobj failed in converting 1st argument `ctype' of kyros.dif.crule to C string"),
    (np.array([[b"F", b"I"], [b"C", b"P"]]).T, ValueError,
     "string_from_pyobj failed in converting 1st argument `ctype' of kyros.dif.crule to C string"),
])
def test_text_arguments(value, error, message):
    with pytest.raises(error) as info:
        dif.crule(value, [1.0, 1.0, 1.0], 0)
    assert message in str(info.value)


@pytest.mark.parametrize("text", ["F", "Fxyz", b"I", None, 7, np.array([b"C"])])
def test_text_arguments_accepted(text):
    assert dif.crule(text, [1.0, 1.0, 1.0], 0) is None


@pytest.mark.parametrize("call, error, message", [
    (lambda: dif.getlin(1.0, "abc", [0, 0], [0, 0], 0), ValueError,
     "kyros.dif.getlin() 2nd argument (k0) can't be converted to float"),
    (lambda: dif.vlen(1, 2, 3, ty="x"), ValueError, "kyros.dif.vlen() 1st keyword (ty) can't be converted to int"),
    (lambda: dif.gselct([1, 0, 0], [0, 1, 0], [0, 0, 1], np.zeros((3, 3)), 1.0, 1, 0, 1, 1, 1, "n"),
     ValueError, "kyros.dif.gselct() 11st argument (hkl_est) can't be converted to int"),
    (lambda: dif.get_kline(2 ** 31), OverflowError, "Python int too large to convert to C int"),
    (lambda: dif.lineq([1.0, 2.0], 0, 0), ValueError, "failed in converting 1st argument `g' of kyros.dif.lineq to C/Fortran array"),
    (lambda: dif.diffract(1, 2), TypeError, "kyros.dif.diffract"),
])
def test_conversion_messages(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert message in str(info.value)


def test_character_rows_of_loadcrystal_must_be_two_dimensional():
    att = np.zeros((1, 5), np.float32, order="F")
    with pytest.raises(ValueError) as info:
        dif.loadcrystal(np.ones(6, np.float32), att, np.array([b"Si        "]), np.array([1, 1], np.int32))
    assert "3rd argument `aarr' of kyros.dif.loadcrystal" in str(info.value)
    assert str(info.value.__cause__) == "1-th dimension must be 10 but got 0 (not defined).\n"
