"""Pattern databases read by _xidex: files written here with numpy, the grid mask, the pattern
selection, the display lists and the rendered pattern images."""
import subprocess
import sys

import numpy as np
import pytest

import _xidex as x

# The database file: a 328-byte header, then per pattern a 28-byte head and its 28-byte spots.
HEADER = np.dtype([("zero", "<i4"), ("dx", "<f4"), ("spoints", "<f4", (4, 3)), ("spxy", "<f4", (4, 2)),
                   ("ad", "<f8", 9), ("gmx", "<f8", 9), ("gmxr", "<f8", 9), ("ns", "<i4"),
                   ("nsp", "<i4"), ("bound", "<i4", 4)])
HEAD = np.dtype([("ix", "<i2"), ("iy", "<i2"), ("nlines", "<i4"), ("sx", "<f4"), ("sy", "<f4"),
                 ("beamdir", "<f4", 3)])
LINE = np.dtype([("h", "<i2"), ("k", "<i2"), ("l", "<i2"), ("ktype", "<i2"), ("gdist", "<f4"),
                 ("px", "<f4"), ("py", "<f4"), ("inten", "<f4"), ("pz", "<f4")])
assert (HEADER.itemsize, HEAD.itemsize, LINE.itemsize) == (328, 28, 28)


def spots(rows):
    """Spot records from (h, k, l, px, py, intensity) rows; |g| is the in-plane length."""
    rec = np.zeros(len(rows), LINE)
    for r, (h, k, l, px, py, inten) in zip(rec, rows):
        r["h"], r["k"], r["l"], r["px"], r["py"], r["inten"] = h, k, l, px, py, inten
        r["gdist"] = np.hypot(px, py)
    return rec


def dpdb_bytes(patterns, bound, nsp=None):
    """File contents for patterns given as (ix, iy, beamdir, spot records)."""
    hdr = np.zeros((), HEADER)
    hdr["dx"], hdr["ns"], hdr["bound"] = 0.05, 3, bound
    hdr["nsp"] = len(patterns) if nsp is None else nsp
    out = [hdr.tobytes()]
    for ix, iy, beamdir, lines in patterns:
        head = np.zeros((), HEAD)
        head["ix"], head["iy"], head["nlines"], head["beamdir"] = ix, iy, len(lines), beamdir
        head["sx"], head["sy"] = ix * 0.05, iy * 0.05
        out += [head.tobytes(), np.asarray(lines, LINE).tobytes()]
    return b"".join(out)


def write_dpdb(path, patterns, bound):
    path.write_bytes(dpdb_bytes(patterns, bound))
    return str(path)


def render(lines, cx, cy, nrow, ncol, angle, scale, width, mode=0):
    """The spots of kind 0 as Gaussians of full width `width` at half maximum, turned by angle
    (degrees) and scaled about (cx, cy), plus the 0.2 centre mark."""
    img = np.zeros((nrow, ncol), np.float64)
    t = np.radians(angle)
    rows, cols = np.mgrid[0:nrow, 0:ncol]
    amp = {0: lambda i: i, 1: np.sqrt, 2: lambda i: np.log10(i) + 5 if i > 1e-5 else 0.0}
    items = [((r["px"] * np.cos(t) + r["py"] * np.sin(t)) * scale + cx,
              (r["py"] * np.cos(t) - r["px"] * np.sin(t)) * scale + cy,
              amp.get(mode, lambda i: 1.0)(float(r["inten"])))
             for r in lines if r["ktype"] == 0] + [(cx, cy, 0.2)]
    for sx, sy, a in items:
        q = ((cols - sx) ** 2 + (rows - sy) ** 2) / width**2
        win = ((rows >= max(0, int(sy - 3.5 * width))) & (rows < min(nrow, int(sy + 3.5 * width)))
               & (cols >= max(0, int(sx - 3.5 * width))) & (cols < min(ncol, int(sx + 3.5 * width))))
        img += np.where(win & (q <= 10), np.exp(-4 * np.log(2) * q), 0.0) * a
    return img


BOUND = (-1, 3, -1, 2)  # columns ix -1 .. 3, rows iy 2 .. -1: a 4 x 5 grid
SMALL = [
    (0, 0, (0, 0, 1), spots([(1, 0, 0, 0.5, 0.0, 100.0), (0, 1, 0, 0.0, 0.8, 1.0),
                             (1, 1, 0, 0.5, 0.8, 0.5)])),
    (1, 0, (1, 0, 4), spots([(2, 0, 0, -0.4, 0.3, 30.0)])),
    (2, 1, (1, 1, 4), spots([])),
]


@pytest.fixture
def session(tmp_path, capfd):
    """The small database loaded; yields a reader of what was printed since the last read."""
    x.freeXidex()
    assert x.readDPDB(write_dpdb(tmp_path / "db.bin", SMALL, BOUND)) == [0, 4, 5]
    capfd.readouterr()
    yield lambda: capfd.readouterr()
    x.freeXidex()


def test_grid_mask_and_selection(session):
    mask = np.full(20, -7, np.int16)
    assert x.DPGetMask(mask) == 0
    expect = np.zeros((4, 5), np.int16)
    for ix, iy, _, _ in SMALL:  # row b3 - iy, column ix - b0
        expect[2 - iy, ix + 1] = 1
    np.testing.assert_array_equal(mask, expect.ravel())
    assert mask[11] == 1
    assert x.DPGetMask(np.zeros(19, np.int16)) == 1
    assert session().out == "Error creating DP mask image: mask array too small!19\n"

    # grid (column 1, row 2) is the pattern at mesh (0, 0); a column of -1 counts as column 0,
    # where there is no pattern
    assert x.DPListMaskSelect(2, 2) == 0 and x.getDPListKDif(2)[0] == 0  # pattern 1: one spot
    assert x.DPListMaskSelect(1, 2) == 0 and x.getDPListKDif(4)[0] == 0
    assert x.DPListMaskSelect(-1, 2) == -1
    assert session().out == (
        "Diffraction pattern selection failed\nDiffraction pattern selection input: -1,2,4\n"
        "Diffraction pattern selection out: -1\n")
    assert x.getDPListKDif(4)[0] == 0  # the failed selection kept pattern 0


def test_pattern_display_list(session):
    status, disks = x.getDPListKDif(4)
    assert status == 0
    assert disks[0] == (256.0, 256.0, 25.0, (0, 0, 0), 0)  # the direct beam
    # spots at 100 units per pattern length about (256, 256); radius 10 per decade of intensity
    # in percent, at least 3
    expect = [(306.0, 256.0, 20.0, (1, 0, 0), 0), (256.0, 336.0, 3.0, (0, 1, 0), 0),
              (306.0, 336.0, 3.0, (1, 1, 0), 0)]
    for got, want in zip(disks[1:], expect):
        assert got[3:] == want[3:]
        np.testing.assert_allclose(got[:3], want[:3], atol=1e-4)
    for n in (3, 5, 0):
        assert x.getDPListKDif(n)[0] == -1
    assert session().out == ("Out put memory is not sufficient\n" * 2
                             + "Receiving array dimensions are not valid\n")
    x.DPListMaskSelect(3, 1)  # the pattern without spots
    assert x.getDPListKDif(1)[0] == -1
    assert session().out == "Out put memory is not sufficient\n"


def test_current_pattern_image_matches_an_independent_rendering(session):
    img = np.full((120, 160), 9.0, np.float32)
    assert x.DPGetCurrentImage(img) == 3
    np.testing.assert_allclose(img, render(SMALL[0][3], 80, 60, 120, 160, 0.0, 100, 10), atol=2e-4)
    # square image, the other pattern
    x.DPListMaskSelect(2, 2)
    img = np.zeros((100, 100), np.float32)
    assert x.DPGetCurrentImage(img) == 1
    np.testing.assert_allclose(img, render(SMALL[1][3], 50, 50, 100, 100, 0.0, 100, 10), atol=2e-4)
    # refusals leave the array alone
    x.DPListMaskSelect(3, 1)
    img[:] = 5
    assert x.DPGetCurrentImage(img) == 0
    assert x.DPGetCurrentImage(np.zeros((513, 4), np.float32)) == 0
    assert (img == 5).all()
    assert session().out == (
        "Diffraction pattern selected invalid or empty. \n"
        "Image dimensions out of range 4,513 - 512\nFailed to obtain current DP database image\n")


def test_pattern_image_into_module_memory(session):
    """The image drawn through a wrapped pointer must fit the memory it designates."""
    e = x.new_edc_t()
    ptr = x.edc_t_img_center_get(e)  # two 32-bit reals
    try:
        assert x.DPListPatternImage(ptr, 1, 2, 0.5, 0.0, 0.0, 1.0, 2.0, 0) == 3
        want = render(SMALL[0][3], 0.5, 0.0, 1, 2, 0.0, 1.0, 2.0)[0]
        np.testing.assert_allclose(x.edc_t_get_center(e), want, rtol=1e-5)
        assert x.DPListPatternImage(ptr, 2, 2, 0.5, 0.0, 0.0, 1.0, 2.0, 0) == 0
        assert x.DPListPatternImage(ptr, 1, 2, 0.5, 0.0, 0.0, 1.0, 2.0, 7) == 0
    finally:
        x.delete_edc_t(e)
    assert session().out == "output memory too small for imageexisting dimension: 2Input dimension: 4\n"


def test_missing_and_malformed_files_leave_no_half_database(tmp_path, session):
    good = dpdb_bytes(SMALL, BOUND)
    first = 328 + 28 + 3 * 28  # where the second pattern starts
    cases = {
        "short header": (good[:300], 2),
        "more patterns than the file holds": (dpdb_bytes(SMALL, BOUND, nsp=40), 4),
        "negative pattern count": (dpdb_bytes(SMALL, BOUND, nsp=-1), 2),
        "grid beyond the limits": (dpdb_bytes(SMALL, (0, 2**31 - 2, 0, 5)), 2),
        "empty grid": (dpdb_bytes(SMALL, (3, 1, 0, 5)), 2),
        "pattern outside the grid": (dpdb_bytes([(7, 0, (0, 0, 1), spots([]))], BOUND), 4),
        "negative spot count": (good[:first + 4] + np.int32(-2).tobytes() + good[first + 8:], 4),
        "spot count beyond the file": (good[:first + 4] + np.int32(10**6).tobytes() + good[first + 8:], 5),
        "cut in the spots": (good[:-28 - 10], 5),
        "cut in a pattern head": (good[:first + 10], 4),
    }
    for name, (data, code) in cases.items():
        assert x.readDPDB(write_dpdb(tmp_path / "db.bin", SMALL, BOUND))[0] == 0
        (tmp_path / "bad.bin").write_bytes(data)
        session()
        status = x.readDPDB(str(tmp_path / "bad.bin"))
        assert status[0] == code, name
        mask_status = x.DPGetMask(np.zeros(20, np.int16))
        if code == 2:  # the header is refused before anything changes
            assert status == [2, 4, 5] and mask_status == 0, name
        else:  # the database held before is given up; nothing half-read is kept
            assert mask_status == 1, name
            assert x.DPListMaskSelect(1, 2) == -1 and x.indexXPeaks(1.0, 5.0, 1.0) == -1, name
            assert session().out.endswith("DP list list empty!\nDiffraction pattern list empty. \n"
                                          "DPDB must be loaded first\n"), name
    assert x.readDPDB(str(tmp_path / "none.bin"))[0] == 1
    assert session().out == f"Error: reading binary data  {tmp_path / 'none.bin'}:2\n"


def test_spot_kind_is_cleared_and_a_new_load_replaces_the_database(tmp_path, session):
    lines = spots([(1, 2, 3, 0.5, 0.0, 100.0)])
    lines["ktype"] = 7
    assert x.readDPDB(write_dpdb(tmp_path / "k.bin", [(0, 0, (0, 0, 1), lines)], (-1, 1, -1, 1))) == [0, 3, 3]
    assert x.getDPListKDif(2)[1][1][3:] == ((1, 2, 3), 0)
    mask = np.zeros(9, np.int16)
    assert x.DPGetMask(mask) == 0 and mask.tolist() == [0, 0, 0, 0, 1, 0, 0, 0, 0]


def test_fresh_module_state():
    """What a freshly imported module reports before anything is loaded."""
    code = (
        "import _xidex as x\n"
        "print(x.readDPDB('/nonexistent/db.bin'), x.getExpImagePeaks(), x.DPListMaskSelect(0, 0))\n"
        "print(x.freeXidex())\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out == (
        "Error: reading binary data  /nonexistent/db.bin:2\n"
        "Experimental diffraction peak list empty. \n"
        "Diffraction pattern selection failed\nDiffraction pattern selection input: 0,0,1\n"
        "Diffraction pattern selection out: -1\n"
        "[1, 1, 1] -1 -1\n"
        "Info: DP list is emppty, nothing to free" + "Info: image is empty or not loaded\n" * 5 + "0\n")


def arg_msg(entry, n, kind):
    return f"in method '{entry}', argument {n} of type '{kind}'"


CASES = [
    (lambda: x.DPGetMask(np.zeros(4, np.float32)), "Array of type 'short' required.  Array of type 'float' given"),
    (lambda: x.DPGetMask([1, 2]), "Array of type 'short' required.  A 'list' was given"),
    (lambda: x.DPGetMask(None), "Array of type 'short' required.  A 'Python None' was given"),
    (lambda: x.DPGetMask(np.zeros((2, 2), np.int16)), "Array must have 1 dimensions.  Given array has 2 dimensions"),
    (lambda: x.DPGetMask(np.zeros(8, np.int16)[::2]), "Array must be contiguous.  A non-contiguous array was given"),
    (lambda: x.DPGetMask(np.zeros(4, ">i2")), "Array must have native byteorder.  A byte-swapped array was given"),
    (lambda: x.DPGetMask(np.frombuffer(bytes(8), np.int16)), "Array must be writeable.  A read-only array was given"),
    (lambda: x.DPGetCurrentImage(np.zeros((4, 6), np.float32).T),
     "Array must be contiguous.  A non-contiguous array was given"),
    (lambda: x.DPGetCurrentImage(np.zeros((4, 6), np.float64)), "Array of type 'float' required.  Array of type 'double' given"),
    (lambda: x.getXMask("a"), "Int dimension expected.  'string' given."),
    (lambda: x.getXKDif(2.5), "Integer dimension expected. "),
    (lambda: x.getDPListKDif("3"), "Integer dimension expected. "),
    (lambda: x.getDPListKDif(2**40), "Failed to allocate memory. "),
    (lambda: x.readDPDB(None), arg_msg("readDPDB", 1, "char const *")),
    (lambda: x.readDPDB(b"db.bin"), arg_msg("readDPDB", 1, "char const *")),
    (lambda: x.prepareSearch(1.0, 2.0, 3.0, 4), arg_msg("prepareSearch", 6, "char const *")),
    (lambda: x.prepareSearch(1.0, 2.0, 3.0, None, 5), "prepareSearch expected at most 4 arguments, got 5"),
    (lambda: x.prepareSearch(1.0, 2.0), "prepareSearch expected at least 3 arguments, got 2"),
    (lambda: x.searchXPeaks(7.0, "0.5"), arg_msg("searchXPeaks", 2, "float")),
    (lambda: x.searchXPeaks(), "searchXPeaks expected at least 1 arguments, got 0"),
    (lambda: x.indexXPeaks(1.0, 5.0), "indexXPeaks expected at least 3 arguments, got 2"),
    (lambda: x.indexXPeaks(*[1.0] * 10), "indexXPeaks expected at most 9 arguments, got 10"),
    (lambda: x.indexXPeaks(1.0, 5.0, 1.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1e300), arg_msg("indexXPeaks", 9, "float")),
    (lambda: x.DPListMaskSelect(1), "DPListMaskSelect expected 2 arguments, got 1"),
    (lambda: x.DPListMaskSelect(1, 2.0), arg_msg("DPListMaskSelect", 2, "int")),
    (lambda: x.getImageCenter(None, x.edc_t_img_center_get(x.cvar.edc)), arg_msg("getImageCenter", 1, "float *")),
    (lambda: x.getImageCenter(x.edc_t_img_center_get(x.cvar.edc), x.cvar.edc), arg_msg("getImageCenter", 2, "float *")),
    (lambda: x.DPListPatternImage(None, 1, 1, 0, 0, 0, 1, 1, 0), arg_msg("DPListPatternImage", 1, "float *")),
    (lambda: x.DPListPatternImage(x.edc_t_img_center_get(x.cvar.edc), 1, 1, 0, 0, 0, 1, 1, 40000),
     arg_msg("DPListPatternImage", 9, "short")),
    (lambda: x.DPListPatternImage(x.edc_t_img_center_get(x.cvar.edc), 1, 1, 0, 0, 0, 1, 1),
     "DPListPatternImage expected 9 arguments, got 8"),
]

OVERFLOWS = {arg_msg("indexXPeaks", 9, "float"), arg_msg("DPListPatternImage", 9, "short")}


@pytest.mark.parametrize("call, message", CASES)
def test_argument_errors(call, message):
    with pytest.raises((TypeError, OverflowError)) as info:
        call()
    assert str(info.value) == message
    assert type(info.value) is (OverflowError if message in OVERFLOWS else TypeError)


@pytest.mark.parametrize("entry", ["readDPDB", "DPGetMask", "DPGetCurrentImage", "getXKDif",
                                   "getDPListKDif", "getExpImagePeaks", "printIndexDetails"])
def test_interpreter_counts(entry):
    with pytest.raises(TypeError, match=r"takes (exactly one argument|no arguments)"):
        getattr(x, entry)(1, 2)


def test_image_centre_into_module_memory():
    e = x.new_edc_t()
    try:
        x.edc_t_set_center(e, 0.0, 0.0)
        x.edc_t_set_center(x.cvar.edc, 100.25, 300.5)
        both = x.edc_t_img_center_get(e)
        assert x.getImageCenter(both, both) is None
        assert x.edc_t_get_center(e) == [300.5, 0.0]  # x then y, stored at the same place
    finally:
        x.edc_t_set_center(x.cvar.edc, 256.0, 256.0)
        x.delete_edc_t(e)
