"""_xidex refuses what it cannot answer and says why.  A database whose patterns carry a beam
direction the indexing could not report, or a spot length below zero, is refused as a whole, as
one with spots that are not finite; every failure status of a routine comes with a printed line
that says what was wrong."""
import pathlib
import re

import numpy as np
import pytest

import _xidex as x
import test_xidex_indexing as ti
from test_xidex_caller_memory import foreign  # noqa: F401  (memory of another module)
from test_xidex_database import HEAD, LINE, render, spots

SCALE = 60.0  # pixels per reciprocal angstrom of the images drawn here


@pytest.fixture(scope="module")
def engine_db(tmp_path_factory):
    """A rutile database written by the engine: its bytes, where each pattern head starts, the
    patterns, and the pattern the images here are drawn from."""
    path, patterns = ti.engine_database(tmp_path_factory.mktemp("db"))
    heads, at = [], 328
    for head, lines in patterns:
        heads.append(at)
        at += HEAD.itemsize + lines.nbytes
    return pathlib.Path(path).read_bytes(), heads, patterns, len(patterns) // 3


@pytest.fixture
def world(tmp_path, engine_db, capfd, monkeypatch, request):
    """The engine's database, with helpers to write it (changed), to search an image drawn from
    its target pattern and to index it; the module is left empty with its default controls."""
    data, heads, patterns, target = engine_db
    monkeypatch.setattr(ti, "CC", SCALE)
    x.freeXidex()
    x.edc_t_cc_set(x.cvar.edc, SCALE)
    capfd.readouterr()

    class World:
        tmp = tmp_path
        patterns_count = len(patterns)
        direction = tuple(float(v) for v in patterns[target][0]["beamdir"])

        @staticmethod
        def write(name, change=None):
            buf = bytearray(data)
            if change:
                change(buf, heads[target])
            (tmp_path / name).write_bytes(buf)
            return str(tmp_path / name)

        @staticmethod
        def image():
            return ti.experimental_image(patterns[target][1], 25.0, *ti.CENTRE)

        @staticmethod
        def search():
            return ti.search(World.image(), *ti.CENTRE)

        @staticmethod
        def index():
            """Searched and indexed, the map unsmoothed: the answer and its beam direction."""
            assert World.search() == 0
            capfd.readouterr()
            assert x.indexXPeaks(15.0, 55.0, 10.0, 1.0, 0.0, 0.0, 0.0, -1.0, 0.0) == 0
            out = capfd.readouterr().out
            best = int(re.search(r"Best matching database DP: (\S+)", out).group(1))
            return best, re.search(r"Beam direction: (.*)", out).group(1)

        target_number = target
        lines = staticmethod(lambda j: patterns[j][1])
        read = staticmethod(lambda: capfd.readouterr())
        foreign = staticmethod(lambda: request.getfixturevalue("foreign"))

    yield World
    x.freeXidex()
    x.edc_t_cc_set(x.cvar.edc, 23.75)
    x.edc_t_sigma_set(x.cvar.edc, 2.0)
    x.edc_t_set_center(x.cvar.edc, 256.0, 256.0)
    capfd.readouterr()


def head_of(buf, at):
    return np.ndarray((), HEAD, buffer=buf, offset=at)


def direction(*d):
    def change(buf, at):
        head_of(buf, at)["beamdir"] = d
    return change


def spot_length(v):
    def change(buf, at):
        np.ndarray((), LINE, buffer=buf, offset=at + HEAD.itemsize)["gdist"] = v
    return change


def read_changed(change):
    """The call that reads the engine's database changed by `change`; its status."""
    return lambda w: x.readDPDB(w.write("changed.bin", change))[0]


def database_refused(w):
    """Nothing half-read is held: no mask, no selection, no indexing; the engine's database read
    again is indexed as before, with the direction it holds."""
    assert x.DPGetMask(np.zeros(4, np.int16)) == 1
    assert x.DPListMaskSelect(1, 1) == -1
    assert w.search() == 0
    w.read()
    assert x.indexXPeaks(15.0, 55.0, 10.0) == -1
    assert w.read().out == "DPDB must be loaded first\n"
    assert x.readDPDB(w.write("good.bin"))[0] == 0
    best, said = w.index()
    assert best == w.target_number
    np.testing.assert_allclose(np.array(said.split(), float), w.direction, rtol=1e-5)


def fit_results_dropped(w):
    """The fit results went with the new image; the next indexing makes them again."""
    assert x.readDPDB(w.write("good.bin"))[0] == 0
    w.index()
    image = w.tmp / "new.img"
    image.write_bytes(np.array([512, 512, 1, 2], "<u2").tobytes() + w.image().astype("<f4").tobytes())
    assert x.loadXImage(str(image)) == 0
    w.read()


def fit_results_again(w, getter, n):
    assert x.prepareSearch(*ti.CENTRE, 12.0)[0] == 0 and x.searchXPeaks(7.0) == 0
    assert x.indexXPeaks(15.0, 55.0, 10.0) == 0
    status, values = getter(n)
    assert status == 0 and values.max() > 0


def released(w):
    """An image searched, then every image of the module released: the headers outlive the data."""
    assert w.search() == 0
    assert x.freeXidex() == 0
    w.read()


def searched_again(w, getter, n):
    assert w.search() == 0
    status, values = getter(n)
    assert status == 0 and values.max() > 0


def current_layer_again(w):
    foreign = w.foreign()
    assert x.IMAGE_setImage_from_numpy(x.cvar.ximg, w.image()) == 0
    foreign.fill_with(-1.0)
    assert x.getCurrentXImage(foreign.memory(), 512 * 512) == 0
    plane = np.frombuffer(foreign.bytes_at(0, 4 * 512 * 512), np.float32)
    np.testing.assert_array_equal(plane, w.image().ravel())


def indexing_results(w):
    """What an indexing leaves: the matched peaks' details, the fit image and map, and the selected
    pattern drawn at its angle."""
    status = x.printIndexDetails()
    details = w.read().out
    drawn = np.zeros((512, 512), np.float32)
    x.DPGetCurrentImage(drawn)
    w.read()
    return status, details, x.getFitImage(ROOM)[1], x.getFitMap(ROOM)[1], drawn


def indexed(w):
    assert x.readDPDB(w.write("good.bin"))[0] == 0
    w.index()
    w.results = indexing_results(w)


def results_kept(w):
    """The refused indexing left the last one's results; the next indexing runs."""
    after = indexing_results(w)
    assert after[:2] == w.results[:2] and after[0] == 0
    assert all(np.array_equal(a, b) for a, b in zip(after[2:], w.results[2:]))
    assert w.index()[0] == w.target_number


ROOM = 10**6  # values an output array holds: more than any image of the module
NO_DATA = "Image loaded is empty or not valid\n"
DIRECTION = "Error reading dp pattern: Invalid argument\n"
LENGTH = "Error DP line: Invalid argument\n"

NO_CANDIDATE = "No candidate pattern selected: sel must be a threshold between 0 and 1 or a count of at least 1, not "
NONE_ABOVE = "No candidate pattern selected: no pattern's radial score is above the threshold sel = "
LOWER = "; give a lower threshold or a count of candidates\n"

# (what, set-up, call, status, standard output, standard error, the state after)
CASES = [
    # a count of candidates below 1: no pattern would be examined
    ("no candidate, count 0", indexed, lambda w: x.indexXPeaks(15.0, 55.0, 0.0), -1, NO_CANDIDATE + "0\n", "",
     results_kept),
    ("no candidate, count -2", indexed, lambda w: x.indexXPeaks(15.0, 55.0, -2.0), -1, NO_CANDIDATE + "-2\n", "",
     results_kept),
    ("no candidate, count NaN", indexed, lambda w: x.indexXPeaks(15.0, 55.0, float("nan")), -1,
     NO_CANDIDATE + "nan\n", "", results_kept),
    # a threshold no pattern reaches: no peak is profiled (none lies 120 pixels or more from the
    # centre), so every radial score is 0
    ("no candidate above the threshold", indexed, lambda w: x.indexXPeaks(120.0, 55.0, 0.5),
     -1, NONE_ABOVE + "0.5 (the best is 0)" + LOWER, "", results_kept),
    ("no candidate above the least threshold", indexed, lambda w: x.indexXPeaks(120.0, 55.0, 1e-30),
     -1, NONE_ABOVE + "1e-30 (the best is 0)" + LOWER, "", results_kept),
    # a beam direction the indexing could not report: the database is refused
    ("direction NaN", None, read_changed(direction(np.nan, np.nan, np.nan)), 5, "", DIRECTION, database_refused),
    ("direction with one NaN", None, read_changed(direction(0.2, np.nan, 0.2)),
     5, "", DIRECTION, database_refused),
    ("direction infinite", None, read_changed(direction(np.inf, 0, 1)), 5, "", DIRECTION, database_refused),
    ("direction minus infinite", None, read_changed(direction(0, 0, -np.inf)),
     5, "", DIRECTION, database_refused),
    ("direction 1e30", None, read_changed(direction(1e30, 1e30, 1e30)), 5, "", DIRECTION, database_refused),
    ("direction -1e30", None, read_changed(direction(-1e30, 0, 0)), 5, "", DIRECTION, database_refused),
    ("direction zero", None, read_changed(direction(0, 0, 0)), 5, "", DIRECTION, database_refused),
    ("direction minus zero", None, read_changed(direction(-0.0, 0, -0.0)), 5, "", DIRECTION, database_refused),
    ("direction of a length that vanishes when squared", None,
     read_changed(direction(1e-30, 0, 1e-30)), 5, "", DIRECTION, database_refused),
    # a spot length below zero
    ("spot length negative", None, read_changed(spot_length(-0.5)), 5, "", LENGTH, database_refused),
    # copies of images whose header outlived the data
    ("fit map of the image before", fit_results_dropped, lambda w: x.getFitMap(ROOM)[0], -1, NO_DATA, "",
     lambda w: fit_results_again(w, x.getFitMap, ROOM)),
    ("fit image of the image before", fit_results_dropped, lambda w: x.getFitImage(ROOM)[0], -1, NO_DATA,
     "", lambda w: fit_results_again(w, x.getFitImage, ROOM)),
    ("search mask released", released, lambda w: x.getXMask(ROOM)[0], -1, NO_DATA, "",
     lambda w: searched_again(w, x.getXMask, ROOM)),
    ("search template released", released, lambda w: x.getXTemplateMask(100)[0], -1, NO_DATA, "",
     lambda w: searched_again(w, x.getXTemplateMask, 100)),
    ("current layer released", released,
     lambda w: x.getCurrentXImage(x.edc_t_img_center_get(x.cvar.edc), 512 * 512), -1,
     "Current image selection layer: 1\n" + NO_DATA, "", current_layer_again),
    ("current layer released, size not given", released,
     lambda w: x.getCurrentXImage_new(w.foreign().memory(), w.foreign().ints(0), w.foreign().ints(1)), -1,
     "Current image selection layer: 1\n" + NO_DATA, "", current_layer_again),
]


@pytest.mark.parametrize("setup, call, status, out, err, after", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_refusals_say_why(world, setup, call, status, out, err, after):
    if setup:
        setup(world)
    assert call(world) == status
    printed = world.read()
    assert (printed.out, printed.err) == (out, err)
    after(world)


@pytest.mark.parametrize("beam, said", [((1e18, 0.0, 0.0), "1e+18 0 0"),
                                        ((-3e-15, 4e-15, 0.0), "-3e-15 4e-15 0"),
                                        ((0.0, 0.0, -7.0), "0 0 -7")])
def test_directions_of_any_length_that_normalises_are_read_and_reported(world, beam, said):
    assert x.readDPDB(world.write("d.bin", direction(*beam)))[0] == 0
    assert world.index() == (world.target_number, said)


def test_a_threshold_above_every_radial_score_selects_nothing(world):
    """The best radial score, from the profiles the last indexing left in the fit image (the peaks'
    and the top-ranked pattern's): a threshold above it selects no pattern, one below it does."""
    indexed(world)
    radial = world.results[2][:1028 * 512].reshape(1028, 512)[1024:1026].astype(float)
    best = radial[0] @ radial[1] / np.sqrt((radial[0] @ radial[0]) * (radial[1] @ radial[1]))
    assert 0.5 < best < 0.98
    assert world.search() == 0  # the peaks unmarked again: all of them are profiled
    world.read()
    world.results = indexing_results(world)
    assert x.indexXPeaks(15.0, 55.0, best + 0.01) == -1
    said = re.fullmatch(re.escape(NONE_ABOVE) + r"(\S+) \(the best is (\S+)\)" + re.escape(LOWER),
                        world.read().out)
    assert float(said.group(1)) == pytest.approx(best + 0.01, rel=1e-6)
    assert float(said.group(2)) == pytest.approx(best, rel=1e-5)
    results_kept(world)
    assert world.search() == 0
    world.read()
    x.indexXPeaks(15.0, 55.0, best - 0.01)
    assert "***** Best matching database DP: " in world.read().out


@pytest.mark.parametrize("cc, sigma", [(SCALE * 1.1, 2.0), (SCALE, 0.5)],
                         ids=["calibration 10 percent off", "spots matched within half a pixel"])
def test_an_answer_that_indexes_no_peak_fails_and_is_kept_to_be_looked_at(world, cc, sigma):
    """The report is printed and the answer stays selected, drawn in the fit image and shown at its
    angle, with no peak marked; the next indexing runs as before."""
    assert x.readDPDB(world.write("good.bin"))[0] == 0
    assert world.search() == 0
    count = x.getExpImagePeaks()
    x.edc_t_cc_set(x.cvar.edc, cc)
    x.edc_t_sigma_set(x.cvar.edc, sigma)
    world.read()
    assert x.indexXPeaks(15.0, 55.0, 10.0, 1.0, 0.0, 0.0, 0.0, -1.0, 0.0) == -1
    out = world.read().out
    assert out.startswith("\n-----------------Diffraction Pattern(DP) Indexing Results----")
    assert "\n***** Number of diffraction peaks indexed: 0\n" in out
    best = int(re.search(r"Best matching database DP: (\d+)", out).group(1))
    phi = float(re.search(r"DP rotation angle: (\S+)", out).group(1))
    assert out.splitlines()[-1] == (f"No peak indexed: the best pattern, {best}, matches none of the {count} "
                                    f"peaks within sigma = {sigma:g} pixels; check the calibration cc, the "
                                    "centre and the database")
    # no peak is marked
    status, peaks = x.getXKDif(count + 1)
    assert status == 0 and [p[4] for p in peaks[1:]] == [0] * count
    assert x.printIndexDetails() == 0 and world.read().out == ""
    # the fit image holds the peaks and the answer drawn at its angle; the map its candidates
    status, fit = x.getFitImage(1028 * 512)
    assert status == 0
    fit = fit.reshape(1028, 512)
    found = spots([(0, 0, 0, p[0] - ti.CENTRE[0], p[1] - ti.CENTRE[1], 1.0) for p in peaks[1:]])
    for drawing, want in ((fit[:512], render(found, *ti.CENTRE, 512, 512, 0.0, 1.0, sigma, mode=5)),
                          (fit[512:1024], render(world.lines(best), *ti.CENTRE, 512, 512, phi, cc, sigma, mode=5))):
        np.testing.assert_allclose(drawing, want, atol=0.01 * want.max())  # the angle printed to 6 digits
    status, fmap = x.getFitMap(ROOM)
    assert status == 0 and fmap[:57 * 48].max() > 0.1  # the grid: 57 rows of 48
    # the answer is shown at its angle
    lines = world.lines(best)
    status, shown = x.getDPListKDif(len(lines) + 1)
    assert status == 0
    drawn = lines["ktype"] == 0
    t = np.radians(phi)
    np.testing.assert_allclose(
        np.array([d[:2] for d in shown[1:]])[drawn],
        np.column_stack([lines["px"] * np.cos(t) + lines["py"] * np.sin(t),
                         lines["py"] * np.cos(t) - lines["px"] * np.sin(t)])[drawn] * 100 + 256, atol=0.02)
    x.edc_t_cc_set(x.cvar.edc, SCALE)
    x.edc_t_sigma_set(x.cvar.edc, 2.0)
    assert world.index()[0] == world.target_number
