"""Peak search and indexing on synthetic experimental images: Gaussian spots drawn with numpy
from one pattern of a database, turned by a known angle about a known centre.  The search must
find the spots where they were drawn and the indexing must name the pattern, the rotation and
the Miller indices they were made from."""
import re
import sys

import numpy as np
import pytest

import _xidex as x
from test_xidex_database import HEAD, HEADER, LINE, render, spots, write_dpdb

CC = 23.75  # pixels per pattern length unit (the module's default)
GRID = (-1, 5, -1, 5)  # mesh 0 .. 4 in both directions, a 7 x 7 grid


def random_pattern(rng, label, n=12):
    """Spots at 1 to 6.5 units from the centre, at least 0.6 units apart, no two alike."""
    pts = []
    while len(pts) < n:
        r, a = rng.uniform(1.0, 6.5), rng.uniform(0, 2 * np.pi)
        p = (r * np.cos(a), r * np.sin(a))
        if all(np.hypot(p[0] - q[0], p[1] - q[1]) > 0.6 for q in pts):
            pts.append(p)
    return spots([(label, k + 1, -k, px, py, rng.uniform(20, 100)) for k, (px, py) in enumerate(pts)])


@pytest.fixture(scope="module")
def database(tmp_path_factory):
    rng = np.random.default_rng(7)
    patterns = [(ix, iy, (ix, iy, 10), random_pattern(rng, 5 * iy + ix)) for iy in range(5) for ix in range(5)]
    path = write_dpdb(tmp_path_factory.mktemp("db") / "db.bin", patterns, GRID)
    return path, patterns


def spot_positions(lines, angle, cx, cy):
    t = np.radians(angle)
    return np.column_stack([(lines["px"] * np.cos(t) + lines["py"] * np.sin(t)) * CC + cx,
                            (lines["py"] * np.cos(t) - lines["px"] * np.sin(t)) * CC + cy])


def experimental_image(lines, angle, cx, cy, size=512, fwhm=3.0, background=2.0):
    """Spots of the pattern at 10 counts per percent, a strong direct beam at the centre."""
    rows, cols = np.mgrid[0:size, 0:size]
    img = np.full((size, size), background)
    for (sx, sy), inten in zip(spot_positions(lines, angle, cx, cy), lines["inten"]):
        img += 10 * inten * np.exp(-4 * np.log(2) * ((cols - sx) ** 2 + (rows - sy) ** 2) / fwhm**2)
    img += 5000 * np.exp(-4 * np.log(2) * ((cols - cx) ** 2 + (rows - cy) ** 2) / 6.0**2)
    return img.astype(np.float32)


@pytest.fixture
def out(capfd):
    x.freeXidex()
    x.edc_t_sigma_set(x.cvar.edc, 2.0)
    capfd.readouterr()
    yield lambda: capfd.readouterr().out
    x.freeXidex()
    x.edc_t_sigma_set(x.cvar.edc, 2.0)
    x.edc_t_set_center(x.cvar.edc, 256.0, 256.0)


def found_peaks():
    n = x.getExpImagePeaks()
    status, disks = x.getXKDif(n + 1)
    assert status == 0
    return np.array([d[:2] for d in disks[1:]]), disks[0]


def search(img, cx, cy, rad=12.0, window=7.0, **kw):
    assert x.IMAGE_setImage_from_numpy(x.cvar.ximg, img) == 0
    assert x.prepareSearch(cx, cy, rad, *kw.get("kernel", ())) == [0, 7, 7]
    return x.searchXPeaks(window)


TARGET, ANGLE, CENTRE = 12, 37.0, (250.3, 261.7)


def test_peak_search_finds_every_spot(database, out):
    _, patterns = database
    lines = patterns[TARGET][3]
    assert search(experimental_image(lines, ANGLE, *CENTRE), *CENTRE) == 0
    assert out() == "Number of peaks found: 12\n"
    assert x.getExpImagePeaks() == 12
    got, direct = found_peaks()
    assert direct[:3] == pytest.approx((*CENTRE, 5.0))  # the centre, radius 2.5 sigma
    want = spot_positions(lines, ANGLE, *CENTRE)
    dist = np.hypot(*(got[:, None, :] - want[None, :, :]).transpose(2, 0, 1))
    assert (dist.min(axis=1) < 0.35).all()  # every peak sits on a drawn spot ...
    assert sorted(dist.argmin(axis=1)) == list(range(12))  # ... and every spot was found once
    # nearest the centre first
    r = np.hypot(got[:, 0] - CENTRE[0], got[:, 1] - CENTRE[1])
    assert (np.diff(r) >= 0).all()


def test_index_returns_pattern_rotation_and_indices(database, out):
    path, patterns = database
    lines = patterns[TARGET][3]
    assert x.readDPDB(path) == [0, 7, 7]
    assert search(experimental_image(lines, ANGLE, *CENTRE), *CENTRE) == 0
    out()
    assert x.indexXPeaks(15.0, 55.0, 25.0) == 0
    report = out()
    assert "\n-----------------Diffraction Pattern(DP) Indexing Results--------------------\n" in report
    values = dict(re.findall(r"\*\*\*\*\* ([^:]+): (.*)", report))
    assert values["DP stack loaded and indexed"] == "1"
    assert values["Best matching database DP"] == str(TARGET)
    phi = float(values["DP rotation angle"].split()[0])
    assert phi == pytest.approx(ANGLE, abs=0.3)
    assert values["Number of diffraction peaks indexed"] == "12"
    assert float(values["Experimental and database DP correlation maximum"]) < 0.5
    assert values["Beam direction"] == "2 2 10"
    assert float(values["Reliability index (> 5.0)"]) > 5.0

    # every peak carries the indices of the spot it was drawn from
    assert x.printIndexDetails() == 0
    rows = [line.split() for line in out().splitlines()]
    assert len(rows) == 12 and [int(r[0]) for r in rows] == list(range(1, 13))
    want = spot_positions(lines, ANGLE, *CENTRE)
    cx0, cy0 = int(CENTRE[0]), int(CENTRE[1])  # the report adds the truncated centre
    for r in rows:
        h, k, l = map(int, r[1:4])
        spot = k - 1
        assert (h, l) == (TARGET, -spot)
        assert float(r[5]) - cx0 == pytest.approx(want[spot, 0] - CENTRE[0], abs=0.35)
        assert float(r[6]) - cy0 == pytest.approx(want[spot, 1] - CENTRE[1], abs=0.35)

    # the answer is selected and shown turned into the experimental frame
    status, disks = x.getDPListKDif(13)
    assert status == 0
    shown = np.array([d[:2] for d in disks[1:]])
    np.testing.assert_allclose(shown, spot_positions(lines, phi, 256, 256) * 100 / CC - 256 * 100 / CC + 256,
                               atol=1e-3)
    # the fit map peaks at the pattern's grid cell (row b3 - iy, column ix - b0)
    status, fmap = x.getFitMap(49)
    assert status == 0
    fmap = fmap.reshape(7, 7)
    assert np.unravel_index(fmap.argmax(), fmap.shape) == (3, 3)
    assert (fmap[[0, -1], :] == 0).all() and (fmap[:, [0, -1]] == 0).all()  # no patterns there


@pytest.mark.parametrize("foption, mode", [(50, 0), (51, 1), (52, 2), (55, 5)])
def test_fit_image_drawings_and_transform(database, out, foption, mode):
    """The fit image holds the peaks and the best pattern drawn by the renderer of the module;
    the units digit of foption picks the intensity transform of the pattern's spots."""
    path, patterns = database
    lines = patterns[TARGET][3]
    x.readDPDB(path)
    search(experimental_image(lines, ANGLE, *CENTRE), *CENTRE)
    out()
    assert x.indexXPeaks(15.0, float(foption), 25.0, 1.0, 0.0, 0.0, 0.0, -1.0, 0.0) == 0
    phi = float(re.search(r"DP rotation angle: (\S+)", out()).group(1))
    status, fit = x.getFitImage(512 * 1028)
    assert status == 0
    fit = fit.reshape(1028, 512)
    # experimental peaks, all of weight 1 (tens digit 5), at the positions the search reported
    got, _ = found_peaks()
    peaks = spots([(0, 0, 0, px - CENTRE[0], py - CENTRE[1], 1.0) for px, py in got])
    np.testing.assert_allclose(fit[:512], render(peaks, *CENTRE, 512, 512, 0.0, 1.0, 2.0, mode=5), atol=1e-4)
    want = render(lines, *CENTRE, 512, 512, phi, CC, 2.0, mode=mode)
    np.testing.assert_allclose(fit[512:1024], want, atol=2e-3 * want.max())
    # the profiles: non-negative, and the experimental and best angular profiles agree
    assert (fit[1024:] >= 0).all()
    assert np.corrcoef(fit[1026], fit[1027])[0, 1] > 0.8


def test_expected_grid_position_limits_the_candidates(database, out):
    path, patterns = database
    lines = patterns[TARGET][3]
    x.readDPDB(path)
    search(experimental_image(lines, ANGLE, *CENTRE), *CENTRE)
    # expected at grid column 1, row 1 of 7 rows (mesh (0, 4)), within one step: only the
    # patterns at mesh (0, 4), (1, 4) and (0, 3) score; the other candidates, the target at
    # mesh (2, 2) among them, score 0
    # none of them holds a spot of the target: the answer indexes no peak and fails, its fit map kept
    assert x.indexXPeaks(15.0, 55.0, 25.0, 1.0, 1.0, 1.0, 7.0, 1.0, 0.0) == -1
    report = out()
    best = re.search(r"Best matching database DP: (\d+)", report).group(1)
    assert best in ("20", "21", "15")
    assert report.endswith(f"No peak indexed: the best pattern, {best}, matches none of the 12 peaks within "
                           "sigma = 2 pixels; check the calibration cc, the centre and the database\n")
    fmap = x.getFitMap(49)[1].reshape(7, 7)
    assert set(zip(*np.nonzero(fmap))) <= {(1, 1), (1, 2), (2, 1)} and fmap[3, 3] == 0
    # the threshold mode: one candidate above 0.99 radial score at most; smoothing 3 keeps it
    x.searchXPeaks(7.0)
    out()
    assert x.indexXPeaks(15.0, 55.0, 0.5, 1.0, 0.0, 0.0, 0.0, -1.0, 3.0) == 0
    assert f"Best matching database DP: {TARGET}\n" in out()


def test_index_refusals(database, out):
    path, patterns = database
    lines = patterns[TARGET][3]
    assert x.indexXPeaks(15.0, 55.0, 5.0) == -1
    assert out() == "DPDB must be loaded first\n"
    x.readDPDB(path)
    search(experimental_image(lines, ANGLE, *CENTRE), *CENTRE)
    out()
    cases = [
        ((15.0, 16.0, 5.0), "The first digit of foption must be in range: (0,5)\n"),
        ((15.0, 60.0, 5.0), "The second digit of foption must be in range: (0,5)\n"),
        ((15.0, 55.0, 5.0, 2.0), "Number exceeds pre-allocated index memory : 1, limit 1\n"),
        ((15.0, 55.0, 26.0), "Error: unknown error occurred\n"),
        ((167.0, 55.0, 5.0), "rmin measurement too large\n"),  # R = 250.3, rmax = 166.87
    ]
    for args, message in cases:
        assert x.indexXPeaks(*args) == -1
        assert out() == message
    # just inside: the indexing runs, with no peak that far out, to an answer that indexes none
    assert x.indexXPeaks(166.0, 55.0, 5.0) == -1
    report = out()
    assert "\n-----------------Diffraction Pattern(DP) Indexing Results----" in report
    assert report.splitlines()[-1].startswith("No peak indexed: ")
    # a centre near the border: R = 100 from (100, 300), rmax 66.67
    img = experimental_image(lines, 0.0, 100.0, 300.0)
    search(img, 100.0, 300.0)
    out()
    assert x.indexXPeaks(70.0, 55.0, 5.0) == -1
    assert out() == "rmin measurement too large\n"


def test_too_few_peaks_and_details(database, out):
    path, patterns = database
    x.readDPDB(path)
    three = patterns[TARGET][3][:3]  # three spots of a pattern of the database: they are indexed
    for lines, count in ((three[:2], 2), (three, 3)):
        search(experimental_image(lines, 0.0, *CENTRE), *CENTRE)
        assert out() == f"Number of peaks found: {count}\n"
        status = x.indexXPeaks(15.0, 55.0, 5.0)
        if count == 2:
            assert status == -1
            assert out() == "Number of experimental peaks too small for indexing : 2\n"
            assert x.DPGetCurrentImage(np.zeros((100, 100), np.float32)) == 0
            assert out() == "Diffraction pattern selected invalid or empty. \n"
        else:
            assert status == 0
            assert "***** Number of diffraction peaks indexed: 3\n" in out()
            assert x.printIndexDetails() == -1  # four peaks or more are needed
            assert out() == "Indexing details are not available\n"


def test_kernel_and_mask_of_the_search(out):
    img = np.full((300, 400), 1.0, np.float32)
    assert x.IMAGE_setImage_from_numpy(x.cvar.ximg, img) == 0
    for sigma, n in ((2.0, 7), (0.5, 1), (3.4, 11), (1000.0, 6)):
        x.edc_t_sigma_set(x.cvar.edc, sigma)
        assert x.prepareSearch(200.0, 150.0, 20.0) == [0, n, n]
        status, kernel = x.getXTemplateMask(n * n)
        i, j = np.mgrid[0:n, 0:n] - n // 2
        q = (i**2 + j**2) / sigma**2
        np.testing.assert_allclose(kernel.reshape(n, n), np.where(q > 10, 0, np.exp(-4 * np.log(2) * q)), rtol=1e-5)
    status, mask = x.getXMask(300 * 400)
    rows, cols = np.mgrid[0:300, 0:400]
    np.testing.assert_array_equal(mask.reshape(300, 400), (np.hypot(rows - 150, cols - 200) > 20).astype(np.float32))
    # the circle may touch the border, not cross it; the centre lies within 0 .. 512
    assert x.prepareSearch(380.0, 150.0, 20.0)[0] == 0
    assert x.prepareSearch(380.5, 150.0, 20.0)[0] == -1
    assert x.prepareSearch(512.5, 0.0, 0.0)[0] == -1
    assert x.prepareSearch(float("nan"), 0.0, 0.0)[0] == -1
    x.edc_t_sigma_set(x.cvar.edc, 0.0)
    assert x.prepareSearch(200.0, 150.0, 20.0)[0] == -1
    assert out() == ("Experimental image mask input must not be out of bounds\n"
                     "Error creating mask images required by the search\n"
                     + "Image center input out of bound or exeed the maximum image size\n" * 2
                     + "Search kernel width sigma must be positive\n")
    assert x.IMAGE_setImage_from_numpy(x.cvar.ximg, np.zeros((512, 512), np.float32)) == 0
    x.edc_t_sigma_set(x.cvar.edc, 2.0)
    assert x.prepareSearch(512.0, 0.0, 0.0) == [0, 7, 7]
    assert x.edc_t_get_center(x.cvar.edc) == [512.0, 0.0]


def test_search_refusals_keep_the_last_list(database, out, tmp_path):
    _, patterns = database
    lines = patterns[3][3]
    assert x.searchXPeaks(7.0) == -1
    assert out() == "No experiemental image loaded\n"
    search(experimental_image(lines, 10.0, *CENTRE), *CENTRE)
    out()
    count = x.getExpImagePeaks()
    assert count == 12
    # a flat image has no maximum above the threshold
    assert x.IMAGE_setImage_from_numpy(x.cvar.ximg, np.full((512, 512), 3.0, np.float32)) == 0
    assert x.searchXPeaks(7.0, 0.6) == -1
    assert out() == "Fatal error, cant continue\nError while searching the image peaks\n"
    assert x.getExpImagePeaks() == count
    for window in (0.4, -3.0, float("nan")):
        assert x.searchXPeaks(window) == -1
    assert out() == "Spot window must be 1 to 4096 pixels\n" * 3
    # a kernel read from a file is used as it is: one pass
    n = 7
    i, j = np.mgrid[0:n, 0:n] - 3
    kernel = np.exp(-4 * np.log(2) * (i**2 + j**2) / 4.0).astype("<f4")
    kpath = tmp_path / "k.img"
    kpath.write_bytes(np.array([n, n, 1, 2], "<u2").tobytes() + kernel.tobytes())
    assert x.IMAGE_setImage_from_numpy(x.cvar.ximg, experimental_image(lines, 10.0, *CENTRE)) == 0
    assert x.prepareSearch(*CENTRE, 12.0, str(kpath)) == [0, 7, 7]
    assert x.searchXPeaks(7.0) == 0
    assert out() == f"kernel image file name: {kpath}\nNumber of peaks found: 12\n"
    got, _ = found_peaks()
    want = spot_positions(lines, 10.0, *CENTRE)
    assert np.hypot(*(got[:, None, :] - want[None, :, :]).transpose(2, 0, 1)).min(axis=1).max() < 0.35


def engine_database(directory):
    """A database of rutile written by the engine: directions in the triangle [001]-[101]-[111]."""
    kyros = pytest.importorskip("kyros")
    dif, dpgen = kyros.dif, kyros.dpgen
    att = np.array([(0, 0, 0, 0.5, 1.0), (0.3053, 0.3053, 0, 0.5, 1.0)], np.float32, order="F")
    labels = np.array([list("Ti".ljust(10)), list("O".ljust(10))], dtype="S1")
    cell = np.array((4.594, 4.594, 2.959, 90, 90, 90), np.float32)
    assert dif.loadcrystal(cell, att, labels, np.array((136, 1), np.int32)) == 0
    dif.initcontrols()
    dif.setzone(0, 0, 1)
    assert dif.diffract() == 1
    corners = np.array([(0, 0, 1), (1, 0, 1), (1, 1, 1)], float).T
    assert dpgen.do_dpgen(100, corners, str(directory / "rutile")) == 0
    data = (directory / "rutile.bin").read_bytes()
    nsp, at, patterns = int(np.frombuffer(data, HEADER, 1)[0]["nsp"]), HEADER.itemsize, []
    for _ in range(nsp):
        head = np.frombuffer(data, HEAD, 1, at)[0]
        lines = np.frombuffer(data, LINE, head["nlines"], at + HEAD.itemsize)
        at += HEAD.itemsize + lines.nbytes
        patterns.append((head, lines))
    return str(directory / "rutile.bin"), patterns


@pytest.mark.parametrize("pick, angle", [(1 / 3, 25.0), (1 / 2, -140.0), (4 / 5, 77.5)])
def test_index_against_an_engine_database(tmp_path, out, monkeypatch, pick, angle):
    """Neighbouring beam directions of a real database give nearly the same pattern: without
    smoothing of the fit map the pattern drawn is found, with it a direction within about one
    mesh step (1.15 degrees here)."""
    path, patterns = engine_database(tmp_path)
    number = int(len(patterns) * pick)
    head, lines = patterns[number]
    scale = 60.0  # pixels per reciprocal angstrom
    monkeypatch.setattr(sys.modules[__name__], "CC", scale)
    x.edc_t_cc_set(x.cvar.edc, scale)
    try:
        assert x.readDPDB(path)[0] == 0
        assert search(experimental_image(lines, angle, *CENTRE), *CENTRE) == 0
        out()
        assert x.indexXPeaks(15.0, 55.0, 10.0, 1.0, 0.0, 0.0, 0.0, -1.0, 0.0) == 0
        exact = out()
        x.printIndexDetails()
        details = out()
        x.searchXPeaks(7.0)
        assert x.indexXPeaks(15.0, 55.0, 10.0) == 0
        smoothed = out()
    finally:
        x.edc_t_cc_set(x.cvar.edc, 23.75)
    assert f"Best matching database DP: {number}\n" in exact
    phi = float(re.search(r"DP rotation angle: (\S+)", exact).group(1))
    # spots off the pattern plane bend the pattern's angular profile a little
    assert (phi - angle + 90) % 180 - 90 == pytest.approx(0, abs=1.0)
    assert float(re.search(r"correlation maximum: (\S+)", exact).group(1)) < 1.0
    # every indexed peak lies on the drawn spot of its indices
    drawn = dict(zip(lines[["h", "k", "l"]].tolist(), spot_positions(lines, angle, *CENTRE)))
    rows = [r.split() for r in details.splitlines()]
    assert len(rows) >= 12
    for r in rows:
        where = drawn[tuple(map(int, r[1:4]))]
        assert float(r[5]) - int(CENTRE[0]) + CENTRE[0] == pytest.approx(where[0], abs=0.5)
        assert float(r[6]) - int(CENTRE[1]) + CENTRE[1] == pytest.approx(where[1], abs=0.5)
    # with the default smoothing: a beam direction next to the one drawn
    got = np.array(re.search(r"Beam direction: (.*)", smoothed).group(1).split(), float)
    g = np.diag([4.594**2, 4.594**2, 2.959**2])
    u = np.asarray(head["beamdir"], float)
    cos = got @ g @ u / np.sqrt((got @ g @ got) * (u @ g @ u))
    assert np.degrees(np.arccos(min(cos, 1.0))) < 2.5


def test_fit_results_follow_the_image_and_the_grid(database, out, tmp_path):
    """The fit image has room for two square drawings of the image's width also when the image
    is wider than high, and the fit map takes the grid of the database indexed against."""
    path, patterns = database
    lines = patterns[TARGET][3]
    x.readDPDB(path)
    wide = experimental_image(lines, ANGLE, *CENTRE)[100:400, :]  # 300 rows of 512
    assert search(wide, CENTRE[0], CENTRE[1] - 100) == 0
    assert x.indexXPeaks(15.0, 55.0, 25.0) == 0
    assert x.getFitImage(512 * 1028)[0] == 0
    assert x.getFitImage(512 * 1028 - 1)[0] == -1
    assert x.getFitMap(49)[0] == 0
    # another grid: 3 x 5
    small = [(0, 0, (0, 0, 1), patterns[TARGET][3]), (2, 0, (1, 0, 1), patterns[0][3])]
    assert x.readDPDB(write_dpdb(tmp_path / "s.bin", small, (-1, 3, -1, 1))) == [0, 3, 5]
    x.searchXPeaks(7.0)  # the peaks matched by the last indexing are left out of the next one
    assert x.indexXPeaks(15.0, 55.0, 2.0) == 0
    assert "Best matching database DP: 0\n" in out()
    status, fmap = x.getFitMap(15)
    assert status == 0 and fmap.reshape(3, 5)[1, 1] > 0.5


def test_peak_list_keeps_the_5000_nearest(out):
    """A dense square net of spots 6 pixels apart gives more maxima than the list holds."""
    rows, cols = np.mgrid[0:512, 0:512]
    net = np.zeros((512, 512))
    for cy in range(5, 508, 6):
        for cx in range(5, 508, 6):
            net[cy - 3:cy + 4, cx - 3:cx + 4] += 100 * np.exp(
                -4 * np.log(2) * ((cols[cy - 3:cy + 4, cx - 3:cx + 4] - cx) ** 2
                                  + (rows[cy - 3:cy + 4, cx - 3:cx + 4] - cy) ** 2) / 2.5**2)
    assert x.IMAGE_setImage_from_numpy(x.cvar.ximg, (net + 1).astype(np.float32)) == 0
    assert x.prepareSearch(257.0, 257.0, 2.0) == [0, 7, 7]
    assert x.searchXPeaks(5.0) == 0
    assert out() == "Number of peaks found: 5000\n"
    assert x.getExpImagePeaks() == 5000
    got, _ = found_peaks()
    r = np.hypot(got[:, 0] - 257, got[:, 1] - 257)
    # nearest first; 5000 spots of 36 square pixels each fill a disk of radius 239.4 about the
    # centre, the net reaches out to 356
    assert (np.diff(r) > -1e-4).all() and 238 < r.max() < 241
