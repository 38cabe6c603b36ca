"""The bloch object from Python: its table, the set-up's sampling and classification, the
readers, image rendering and the image file, the scattering-matrix entries, refusals."""
import os

import numpy as np
import pytest

from test_bloch_physics import A_SI, load_silicon, scattering_matrix, silicon_run

kyros = pytest.importorskip("kyros")
dif, bloch = kyros.dif, kyros.bloch

VARIABLES = [  # name, dtype, shape, constant value (None: a variable)
    ("gmx", "f8", (3, 3), None), ("gmxr", "f8", (3, 3), None),
    ("def_aper", "f4", (), 1.0), ("def_abs", "f4", (), 0.0), ("def_excitation", "f4", (), 1.5),
    ("def_gcutoff", "f4", (), 1.0), ("def_omega", "i4", (), 10), ("def_sampling", "i4", (), 8),
    ("def_pixsize", "i4", (), 25), ("def_thickness", "i4", (), 200), ("def_beamsel3", "i4", (), 0),
    ("def_det", "i4", (), 512), ("max_depth", "i4", (), 200), ("nsmap", "i4", (), 1048576),
    ("eigen_maxdim", "i4", (), 1500),
    ("aper", "f4", (), None), ("omgmax", "f4", (), None), ("abm", "f4", (), None), ("disk", "f4", (), None),
    ("alpha", "f4", (), None), ("dkv", "f4", (), None), ("hv", "f4", (), None), ("tilt0", "f4", (3, 3), None),
    ("v0", "f4", (), None), ("xtilt", "f4", (3,), None), ("ytilt", "f4", (3,), None), ("omega", "i4", (), None),
    ("sampling", "i4", (), None), ("pixsize", "i4", (), None), ("thickness", "i4", (), None),
    ("beamsel3", "i4", (), None), ("nbeams", "i4", (), None), ("nref", "i4", (), None), ("ntilt", "i4", (), None),
    ("nx2", "i4", (), None), ("tstart", "i4", (), None), ("tfinal", "i4", (), None), ("tstep", "i4", (), None),
    ("ndiag_max", "i4", (), None), ("bigkn", "f8", (), None), ("bigkz", "f8", (), None),
    ("gvx", "f4", (3,), None), ("gvy", "f4", (3,), None), ("snorm", "f4", (3,), None), ("zone", "f4", (3,), None),
    ("bfn", "S256", (), None), ("bfunit", "i4", (), None),
]

CALL_FORMS = [
    "ret = openimgfile(detsize,dep,fn,lfn)", "ret = closeimgfile()", "ret = dobloch(apr,omeg,samp,bm3,[scm])",
    "ndmax = prepare_bloch_session()", "ndiag,ierr = compute_bwave(ith)", "cnvtab(t0,gg,gh,xshift,yshift,gmxr)",
    "nb = get_nsampling()", "neto,ret = get_samplingpoints(neto)", "neto,tilto,ret = getibinfo(neto,tilto)",
    "ndiag,ret = compute_scm(net_sampling)", "scm,eigenv,beams,ret = getscm(thickness,rvec,scm,eigenv,beams)",
    "bhkl,ret = getcalcbeams(bhkl)", "ymo,ret = getimage(sth,ymo,[teta,pix,det,bsave,blacbed])",
    "ncb = getncalcbeams()", "jctst = jctst(i,j,nrow,ncol)", "tval = tval(i,j,nx,ith,dep)",
    "tintp = tintp(xx,yy,tgl,ith,dep)", "ret = setugh()", "ndiag,npert,ierr = prepare_eigen(tilt,sgr,gn)",
    "ierr = eigen_cgeev(ndiag,npert,sgr,gn)", "bmchk(sg,ndiag,npert)", "start,end,step = get_sam_defs()",
    "aper = get_mic_defs()", "sam,pix,det,dep,omg = get_sim_defs()", "bloch_print()", "bloch_print_inherit()",
    "print_matrix(desc,n,a,[m])", "free_bloch()",
]


def test_table_of_variables_and_routines():
    doc = bloch.__doc__.splitlines()
    for (name, dtype, shape, value), line in zip(VARIABLES, doc):
        v = getattr(bloch, name)
        assert v.dtype == np.dtype(dtype) and v.shape == shape, name
        assert line.startswith(name + " :")
        if value is not None:
            assert v == value
            with pytest.raises(AttributeError):
                setattr(bloch, name, 0)
    assert [ln for ln in doc if ln in CALL_FORMS] == CALL_FORMS
    assert np.shares_memory(bloch.gmx, kyros.metric.gmx)
    assert bloch.get_sam_defs() == (200, 200, 100) and bloch.get_sim_defs() == (8, 25, 512, 200, 10)
    aper = bloch.get_mic_defs()
    assert type(aper) is float and aper == 1.0


def test_sampling_disk_and_tilts():
    """samp 8 gives the 197 points with kx^2 + ky^2 <= 64, by ky then kx, and the tangential
    wave vectors tilt0(1,:) + kx xtilt + ky ytilt with xtilt, ytilt the disk radius over 8."""
    silicon_run(samp=8)
    assert bloch.ntilt == bloch.get_nsampling() == 197 and bloch.nx2 == 8
    expected = [(kx, ky) for ky in range(-8, 9) for kx in range(-8, 9) if kx * kx + ky * ky <= 64]
    neto = np.zeros((2, 197), np.int32, order="F")
    out, ret = bloch.get_samplingpoints(neto)
    assert ret == 0 and out is neto and [tuple(c) for c in neto.T] == expected
    tilto = np.zeros((3, 197), order="F")
    _, _, ret = bloch.getibinfo(neto, tilto)
    kx, ky = neto.astype(np.float32)
    assert ret == 0
    np.testing.assert_allclose(tilto, bloch.tilt0[0][:, None] + np.outer(bloch.xtilt, kx) + np.outer(bloch.ytilt, ky),
                               atol=1e-6)
    g0 = np.linalg.norm(dif.gx0) / A_SI
    assert bloch.disk == pytest.approx(dif.disks / g0, rel=1e-6)
    assert np.linalg.norm(bloch.xtilt) / A_SI == pytest.approx(dif.disks / 8, rel=1e-5)
    # gvy: perpendicular to the zone and to gvx, as long as gvx; tilt0 rows 2 and 3 at the disk edge
    assert np.dot(bloch.gvy, [0, 0, 1]) == pytest.approx(0, abs=1e-6)
    assert np.dot(bloch.gvy, bloch.gvx) == pytest.approx(0, abs=1e-5)
    assert np.linalg.norm(bloch.gvy) == pytest.approx(np.linalg.norm(bloch.gvx), rel=1e-6)
    np.testing.assert_allclose(bloch.tilt0[1], bloch.tilt0[0] + bloch.disk * bloch.gvx, atol=1e-6)
    # one column more: filled, but -1; one fewer: nothing written
    more = np.full((2, 198), 7, np.int32, order="F")
    assert bloch.get_samplingpoints(more)[1] == -1 and np.array_equal(more[:, :197], neto) and list(more[:, 197]) == [7, 7]
    fewer = np.full((2, 196), 7, np.int32, order="F")
    assert bloch.get_samplingpoints(fewer)[1] == -1 and np.all(fewer == 7)
    both = np.full((2, 198), 7, np.int32, order="F"), np.full((3, 198), 7.0, order="F")
    assert bloch.getibinfo(*both)[2] == -1 and np.all(both[0] == 7) and np.all(both[1] == 7)
    with pytest.raises(ValueError, match="2nd argument `tilto' of kyros.bloch.getibinfo") as err:
        bloch.getibinfo(neto, np.zeros((3, 198), order="F"))
    assert str(err.value.__cause__) == "1-th dimension must be fixed to 197 but got 198\n"


@pytest.mark.parametrize("disk, samp", [(1e-6, 8), (0.1, 0)])
def test_single_sampling_point(disk, samp):
    """A disk of at most 1e-4 |gx0|, or a sampling radius of 0, gives the one point (0, 0)."""
    load_silicon()
    dif.initcontrols()
    dif.setmode(2)
    assert dif.diffract() == 1
    dif.disks = disk
    assert bloch.dobloch(1.0, 10, samp, 0) == 0
    assert (bloch.ntilt, bloch.nx2) == (1, 0) and np.all(np.isfinite(bloch.xtilt))
    neto = np.zeros((2, 1), np.int32, order="F")
    assert bloch.get_samplingpoints(neto)[1] == 0 and neto.ravel().tolist() == [0, 0]
    det = 40
    ymo = np.zeros((det, det, 1), np.float32, order="F")
    assert bloch.getimage([300], ymo, pix=300, det=det)[1] == 0
    assert ymo.max() > 0 and np.all(np.isfinite(ymo))


def hkl_list(capfd):
    """The kinematic beam list, from the kinematic print-out."""
    capfd.readouterr()
    dif.diff_printall(0)
    lines = capfd.readouterr().out.splitlines()
    i = next(k for k, ln in enumerate(lines) if ln.startswith(" HKL:"))
    n = int(lines[i].split()[-1])
    vals = []
    for ln in lines[i + 1:]:
        if len(vals) >= 3 * n:
            break
        vals += [int(v) for v in ln.split()]
    return np.array(vals[:3 * n]).reshape(n, 3)


@pytest.mark.parametrize("omeg, sgmin, sgmax", [(0, 0.3, 0.8), (10, 1.2, 0.8)])
def test_classification_simple_cases(capfd, omeg, sgmin, sgmax):
    """omeg 0: every beam with |sg| <= sgmax + 1e-6 is strong; sgmin >= sgmax with omeg > 0: the
    limit is sgmin.  Output beams and 000 are always strong; strong beams keep sg = K^2 - |K+g|^2,
    the others get 1/sg; gn = (1 + n.g / K_n)^-1/2."""
    silicon_run(zone=(1, 1, 0), apr=0.4, samp=1)
    hkl = hkl_list(capfd).astype(float)
    dif.sgmin, dif.sgmax = sgmin, sgmax
    bloch.omgmax = omeg
    limit = sgmax + 1e-6 if omeg == 0 else sgmin
    n = bloch.nbeams
    assert len(hkl) == n
    sg, gn = np.zeros(n, np.float32), np.zeros(n, np.float32)
    t = bloch.tilt0[0].astype(float)
    ndiag, npert, ierr = bloch.prepare_eigen(t, sg, gn)
    assert ierr == 0 and ndiag + npert == n
    out = np.zeros((3, bloch.getncalcbeams()), np.int32, order="F")
    assert bloch.getcalcbeams(out)[1] == 0
    outputs = {tuple(g) for g in out.T}
    assert all(np.linalg.norm(g) / A_SI < 0.4 for g in outputs)
    kz = bloch.bigkz
    s = np.array([2 * kz * (bloch.zone @ g) - (2 * t + g) @ kyros.metric.gmxr @ g for g in hkl])
    strong = np.array([i == 0 or abs(s[i]) <= limit or tuple(hkl[i].astype(int)) in outputs for i in range(n)])
    assert ndiag == strong.sum()
    np.testing.assert_allclose(np.where(strong[1:], sg[1:], 1 / sg[1:]), s[1:], rtol=2e-4, atol=2e-4)
    np.testing.assert_allclose(gn[1:], (1 + hkl[1:] @ bloch.snorm / bloch.bigkn) ** -0.5, rtol=1e-6)


def image(sth, det=64, pix=150, **kw):
    layers = len(sth) * (bloch.getncalcbeams() if kw.get("blacbed") else 1)
    ymo = np.zeros((det, det, layers), np.float32, order="F")
    out, ret = bloch.getimage(np.array(sth, np.int32), ymo, pix=pix, det=det, **kw)
    assert out is ymo
    return ymo, ret


def test_image_layers_and_placement():
    """blacbed 1: one centred disk per thickness and beam, in the order of getcalcbeams; blacbed 0:
    all disks of one thickness, each where its beam points, adding up; teta 90 turns the pattern."""
    silicon_run(apr=0.8, samp=3)
    nout = bloch.getncalcbeams()
    beams = np.zeros((3, nout), np.int32, order="F")
    assert bloch.getcalcbeams(beams)[1] == 0
    det, pix = 128, 400
    c = det // 2 - 1                                   # 0-based row and column of the pattern centre
    per_beam, ret = image([120, 480], det=det, pix=pix, blacbed=1)
    assert ret == 0 and bloch.pixsize == pix
    centres = per_beam[c, c, :].reshape(2, nout)
    assert np.all(per_beam.reshape(-1, 2 * nout).max(axis=0) > 0)
    whole, ret = image([120, 480], det=det, pix=pix)
    assert ret == 0
    # disk centres: x along gvx (increasing column), y along gvy (decreasing row), cl/(K pix) per 1/A
    scale = dif.cl / dif.bigk / (pix * 1e-3)
    ex, ey = (v[:2] / np.linalg.norm(v[:2]) for v in (bloch.gvx, bloch.gvy))
    placed = 0
    for j, g in enumerate(beams.T):
        gxy = g[:2] / A_SI
        col, row = c + round(scale * gxy @ ex), c - round(scale * gxy @ ey)
        if 0 <= row < det and 0 <= col < det:
            placed += 1
            np.testing.assert_allclose(whole[row, col], centres[:, j], rtol=1e-5)
    assert placed >= 9
    ymo = whole.copy(order="F")
    assert bloch.getimage(np.array([120, 480], np.int32), ymo, pix=pix, det=det)[1] == 0
    np.testing.assert_allclose(ymo, 2 * whole, rtol=1e-6)          # adds into the array
    turned, _ = image([120, 480], det=det, pix=pix, teta=90.0)
    w = 2 * c + 1
    assert np.abs(turned[:w, :w] - np.rot90(whole[:w, :w])).max() < 1e-3 * whole.max()


def test_image_refusals_and_copies(capfd):
    """A shape that does not fit fails with -3 and releases the run and the beam list; a row-major
    array is worked on as a copy; a run without aperture beams is refused."""
    silicon_run(apr=0.6, samp=1)
    rowmajor = np.zeros((32, 32, 1), np.float32)
    out, ret = bloch.getimage([200], rowmajor, pix=150, det=32)
    assert ret == 0 and out is not rowmajor and out.max() > 0 and rowmajor.max() == 0
    capfd.readouterr()
    ymo = np.zeros((32, 32, 2), np.float32, order="F")
    assert bloch.getimage([200], ymo, det=32)[1] == -3          # two layers for one thickness
    assert (capfd.readouterr().out == " getimage: ymo is 32 x 32 x 2, not det x det x layers = 32 x 32 x 1\n"
            and dif.get_nbeams() == 0)
    assert bloch.dobloch(1.0, 10, 1, 0) == -100 and "Fatal Error: code B0001" in capfd.readouterr().out
    silicon_run(apr=0.6, samp=1)
    assert bloch.dobloch(0.0, 10, 1, 0) == -100 and "aperture" in capfd.readouterr().out


def test_image_file(tmp_path, capfd):
    """The layers go to the file transposed: 8-byte header {det, det, layers, 14}, then each layer
    row by row, 32-bit reals; the indexing module reads it."""
    silicon_run(apr=0.6, samp=2)
    nout = bloch.getncalcbeams()
    det, layers = 24, 2 * nout
    fn = str(tmp_path / "bloch.img")
    assert bloch.openimgfile(det, layers, fn, len(fn)) == 0
    ymo, ret = image([100, 300], det=det, bsave=1, blacbed=1)
    assert ret == 0 and bloch.closeimgfile() == 0
    data = open(fn, "rb").read()
    assert len(data) == 8 + 4 * det * det * layers
    assert np.frombuffer(data[:8], "<u2").tolist() == [det, det, layers, 14]
    assert np.array_equal(np.frombuffer(data[8:], "<f4").reshape(layers, det, det), ymo.transpose(2, 0, 1))
    xidex = pytest.importorskip("_xidex")
    assert xidex.loadXImage(fn, 1, 2) == 0
    capfd.readouterr()
    assert bloch.closeimgfile() == 1 and capfd.readouterr().out == "Failed to close the file\n"
    # writing without an open file: the image is complete, the call fails and releases the run
    silicon_run(apr=0.6, samp=1)
    ymo, ret = image([100, 300], det=det, bsave=1)
    out = capfd.readouterr().out
    assert ret == -3 and ymo.max() > 0 and dif.get_nbeams() == 0
    assert out.startswith("Failed to write data: file pointer invalid\n failed to write data at: ")
    assert out.split()[-2:] == ["100", "300"]


@pytest.mark.parametrize("length, status, message", [
    (254, 0, ""), (255, 1, "File name length must not exceed 255\n"),
    (0, 1, "Failed to open file while writing data: "),
])
def test_image_file_names(tmp_path, capfd, length, status, message):
    base = str(tmp_path) + "/"
    fn = base + "n" * (length - len(base)) if length > len(base) else ""
    capfd.readouterr()
    assert bloch.openimgfile(7, 3, fn.ljust(256), length) == status
    assert capfd.readouterr().out == message
    if status == 0:
        assert bloch.closeimgfile() == 0
        assert np.fromfile(fn, "<u2").tolist() == [7, 7, 3, 14]
    else:
        assert not os.path.exists(fn.ljust(length)) or length == 0


def test_scattering_matrix_entries(capfd):
    """Points by their indices; the centre is always there, one beyond the disk is not; the arrays
    must agree with the matrix order, and a matrix larger than the solution is refused."""
    silicon_run(apr=0.6, samp=2)
    capfd.readouterr()
    assert bloch.compute_scm([3, 0])[1] == -1 and bloch.compute_bwave(0)[1] == -1
    assert bloch.compute_bwave(bloch.ntilt + 1)[1] == -1
    assert capfd.readouterr().out.splitlines() == [
        " compute_scm: no sampling point of the run has the indices (3, 0)",
        f" compute_bwave: no sampling point 0 among the {bloch.ntilt} of the run",
        f" compute_bwave: no sampling point {bloch.ntilt + 1} among the {bloch.ntilt} of the run"]
    ndiag, ret = bloch.compute_scm([0, 0])
    assert ret == 0 and 0 < ndiag <= bloch.ndiag_max
    scm = np.zeros((ndiag, ndiag), np.complex64, order="F")
    with pytest.raises(ValueError, match="4th argument `eigenv'"):
        bloch.getscm(10.0, [0, 0, 0], scm, np.zeros(ndiag + 1, np.complex64), np.zeros((3, ndiag), np.int32))
    big = ndiag + 1
    ret = bloch.getscm(10.0, [0, 0, 0], np.zeros((big, big), np.complex64, order="F"),
                       np.zeros(big, np.complex64), np.zeros((3, big), np.int32, order="F"))[3]
    assert ret == -1 and "getscm" in capfd.readouterr().out
    short = np.zeros((ndiag, ndiag - 1), np.complex64, order="F")
    assert bloch.getscm(10.0, [0, 0, 0], short, np.zeros(ndiag, np.complex64), np.zeros((3, ndiag), np.int32))[3] == -1
    _, ev, beams = scattering_matrix(10.0)
    assert tuple(beams[0]) == (0, 0, 0) and len(ev) == ndiag


def test_readers_of_output_beams_and_refusals(capfd):
    silicon_run(apr=0.6, samp=1)
    nout = bloch.getncalcbeams()
    capfd.readouterr()
    assert bloch.getcalcbeams(np.zeros((2, nout), np.int32, order="F"))[1] == 1
    assert capfd.readouterr().out == " The first input array dimension must be 3\n"
    assert bloch.getcalcbeams(np.zeros((3, nout - 1), np.int32, order="F"))[1] == 1
    assert capfd.readouterr().out.splitlines() == [" The seocnd input array dimension must be larger than",
                                                   f" or equal to: {nout:12d}"]
    wide = np.full((3, nout + 2), 9, np.int32, order="F")
    assert bloch.getcalcbeams(wide)[1] == 0 and np.all(wide[:, nout:] == 9) and tuple(wide[:, 0]) == (0, 0, 0)
    # short arrays from Python are refused, not read beyond their end
    n = bloch.nbeams
    short = np.zeros(n - 1, np.float32)
    assert bloch.prepare_eigen(bloch.tilt0[0], short, np.zeros(n, np.float32))[2] == -1
    assert bloch.eigen_cgeev(3, 0, short, np.zeros(n, np.float32)) != 0
    bloch.bmchk(short, 0, 0)
    assert all("prepare_eigen" in ln or "eigen_cgeev" in ln or "bmchk" in ln
               for ln in capfd.readouterr().out.splitlines())
    assert bloch.tval(1, 1, 3, 1, 1) == 0.0 and bloch.tintp(0.0, 0.0, 1.0, 1, 1) == 0.0
    assert "Error: index out of range" in capfd.readouterr().out       # no buffer outside getimage
    assert [bloch.jctst(*a) for a in [(1, 1, 2, 2), (2, 2, 2, 2), (0, 1, 2, 2), (1, 3, 2, 2)]] == [1, 1, 0, 0]
    assert bloch.prepare_bloch_session() == bloch.ndiag_max
    assert bloch.setugh() == 0
    bloch.free_bloch()
    bloch.free_bloch()
    assert dif.get_nbeams() == 0 and bloch.ntilt > 0             # scalars stay


def test_too_many_strong_beams(capfd):
    """More than 1500 strong beams at a point: B0002 and -200, no eigen arrays."""
    load_silicon()
    dif.initcontrols()
    dif.setmode(2)
    dif.sgmax = 60.0
    assert dif.diffract() == 1 and dif.get_nbeams() > 1500
    capfd.readouterr()
    assert bloch.dobloch(1.0, 0, 0, 0) == -200
    assert capfd.readouterr().out.splitlines() == [
        f" dobloch: {bloch.ndiag_max} strong beams exceed 1500, the largest order of the eigen arrays; lower the "
        "classification limits dif.sgmin and dif.sgmax or omega, or the beam list (dif.gmax, then diffract), and run "
        "dobloch again", " Fatal Error: code B0002"] and bloch.ndiag_max > 1500
    assert bloch.dobloch(1.0, 10, 100000, 0) == -200                 # sampling radius out of range
    bloch.free_bloch()


def test_print_outs(capfd):
    silicon_run(samp=1)
    capfd.readouterr()
    bloch.bloch_print()
    lines = capfd.readouterr().out.splitlines()
    assert lines[0] == " GMX: " and lines[4] == " GMXR: " and len(lines) == 8
    assert float(lines[1].split()[0]) == pytest.approx(A_SI ** 2, rel=1e-4)
    bloch.bloch_print_inherit()
    labels = ["------diff inherited variables: ", "xdef,ydef,cl,kv:", "startzn,gx0,disks: ", "tiltkt,ratio,wavel: ",
              "sgmax,sgmin,gmax,bmin,: ", "bigk,indz0: ", "pi,twopi", "-------bloch global variables: ",
              "aper,abs,omgmax: ", "abm,disk,alpha,dkv: ", "tilt0,v0", "omega,sampling,pixsize",
              "thickness,beamsel3", "nbeams,nref,ntilt,nx2,nout:", "tstart, tfinal, tstep", "bigkn,bigkz,bigk",
              "gvx,gvy", "snorm,zone"]
    lines = capfd.readouterr().out.splitlines()
    assert len(lines) == 18 and all(ln.startswith(" " + lab) for ln, lab in zip(lines, labels))
    assert [int(v) for v in lines[13].split()[-5:]] == [bloch.nbeams, 0, bloch.ntilt, bloch.nx2, bloch.getncalcbeams()]
    bloch.print_matrix("Two rows", 2, np.array([[1 + 2j, 5e-4 - 1e6j], [-0.1, 0]], np.complex64))
    assert capfd.readouterr().out.splitlines() == [
        " ", " Two rows",
        "(   1.0000    ,   2.0000    )(  0.50000E-03, -0.10000E+07)",
        "( -0.10000    ,   0.0000    )(   0.0000    ,   0.0000    )"]
    with pytest.raises(kyros._kyros_error, match=r"^\(shape\(a,0\)==m\) failed for 1st keyword m: print_matrix:m=3$"):
        bloch.print_matrix("x", 1, np.zeros((2, 2), np.complex64), m=3)
    bloch.print_matrix("x", 3, np.zeros((2, 2), np.complex64))
    assert "print_matrix" in capfd.readouterr().out


def test_call_defaults():
    """dobloch's fifth argument changes nothing; getimage with sth and ymo only renders 512 x 512
    pixels of 100 um at teta 0 into the caller's array."""
    silicon_run(apr=0.6, samp=2)
    first = (bloch.ndiag_max, bloch.ntilt, bloch.getncalcbeams())
    assert bloch.dobloch(0.6, 10, 2, 7, 99) == 0 and (bloch.ndiag_max, bloch.ntilt, bloch.getncalcbeams()) == first
    ymo = np.zeros((512, 512, 1), np.float32, order="F")
    out, ret = bloch.getimage([250], ymo)
    assert ret == 0 and out is ymo and bloch.pixsize == 100 and ymo[255, 255, 0] > 0
    explicit = np.zeros((512, 512, 1), np.float32, order="F")
    assert bloch.getimage([250], explicit, 0.0, 100, 512, 0, 0)[1] == 0
    assert np.array_equal(explicit, ymo)
