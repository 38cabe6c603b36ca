"""_xidex refuses what it cannot answer soundly, at no cost, and stops on Ctrl-C: databases with
spots that are not finite, display lists of sizes the routine will not fill, an indexing
interrupted over a large database."""
import pathlib
import textwrap

import numpy as np
import pytest
from interrupting import interrupt

import _xidex as x
from test_xidex_caller_memory import clean  # noqa: F401  (every test starts from an empty module)
from test_xidex_database import BOUND, SMALL, dpdb_bytes, spots, write_dpdb


def with_spot(field, value):
    lines = SMALL[0][3].copy()
    lines[1][field] = value
    return [(SMALL[0][0], SMALL[0][1], SMALL[0][2], lines)] + SMALL[1:]


# (what, the database file) -> code 5 and its report, the grid of the new header, nothing held
NOT_FINITE = [
    ("length NaN", with_spot("gdist", np.nan)),
    ("x infinite", with_spot("px", np.inf)),
    ("y minus infinite", with_spot("py", -np.inf)),
]


@pytest.mark.parametrize("patterns", [c[1] for c in NOT_FINITE], ids=[c[0] for c in NOT_FINITE])
def test_database_with_spots_not_finite_is_refused(tmp_path, capfd, patterns):
    assert x.readDPDB(write_dpdb(tmp_path / "good.bin", SMALL, BOUND))[0] == 0
    (tmp_path / "bad.bin").write_bytes(dpdb_bytes(patterns, (0, 2, 0, 2)))
    capfd.readouterr()
    assert x.readDPDB(str(tmp_path / "bad.bin")) == [5, 3, 3]
    assert capfd.readouterr().err == "Error DP line: Invalid argument\n"
    assert x.DPGetMask(np.zeros(9, np.int16)) == 1 and x.indexXPeaks(1.0, 5.0, 1.0) == -1
    assert capfd.readouterr().out == ("Error creating DP mask image: DP list list empty!\n"
                                      "DPDB must be loaded first\n")


def test_an_intensity_not_finite_is_kept(tmp_path):
    """Only positions and lengths make a pattern unusable."""
    assert x.readDPDB(write_dpdb(tmp_path / "db.bin", with_spot("inten", np.nan), BOUND))[0] == 0


# Display lists the routine refuses are not made: [-1, []] with the routine's message, at once.
KDIF = [
    ("database list of 2**24", lambda: x.getDPListKDif(2**24), "Out put memory is not sufficient\n"),
    ("peak list of 2**24", lambda: x.getXKDif(2**24), "Template mask data missing\n"),
    ("database list of none", lambda: x.getDPListKDif(0), "Receiving array dimensions are not valid\n"),
    ("database list one short", lambda: x.getDPListKDif(3), "Out put memory is not sufficient\n"),
]


@pytest.mark.parametrize("call, printed", [c[1:] for c in KDIF], ids=[c[0] for c in KDIF])
def test_refused_display_lists_are_not_built(tmp_path, capfd, call, printed):
    assert x.readDPDB(write_dpdb(tmp_path / "db.bin", SMALL, BOUND))[0] == 0  # pattern 0: 3 spots
    capfd.readouterr()
    assert call() == [-1, []]
    assert capfd.readouterr().out == printed
    status, disks = x.getDPListKDif(4)  # the selection is unchanged
    assert status == 0 and len(disks) == 4 and disks[0] == (256.0, 256.0, 25.0, (0, 0, 0), 0)


def test_peak_list_of_2_24_after_a_search_is_refused(capfd):
    img = np.full((200, 200), 1.0, np.float32)
    rows, cols = np.mgrid[0:200, 0:200]
    for sx, sy in [(60, 100), (140, 100), (100, 60), (100, 140)]:
        img += 500 * np.exp(-4 * np.log(2) * ((cols - sx) ** 2 + (rows - sy) ** 2) / 9.0)
    assert x.IMAGE_setImage_from_numpy(x.cvar.ximg, img) == 0
    assert x.prepareSearch(100.0, 100.0, 10.0)[0] == 0 and x.searchXPeaks(7.0) == 0
    n = x.getExpImagePeaks()
    capfd.readouterr()
    assert x.getXKDif(2**24) == [-1, []]
    assert capfd.readouterr().out == "Out put memory is not sufficient\n"
    assert x.getXKDif(n + 1)[0] == 0


# ---- Ctrl-C ----------------------------------------------------------------------------------------

CHILD = textwrap.dedent("""\
    import sys, time
    import numpy as np
    import _xidex as x
    sys.path.insert(0, {tests!r})
    from test_xidex_indexing import experimental_image
    from test_xidex_database import LINE
    lines = np.load({lines!r})
    assert x.readDPDB({db!r})[0] == 0
    x.IMAGE_setImage_from_numpy(x.cvar.ximg, experimental_image(lines, 20.0, 256.0, 256.0))
    assert x.prepareSearch(256.0, 256.0, 12.0)[0] == 0 and x.searchXPeaks(7.0) == 0
    print("indexing", flush=True)
    start = time.monotonic()
    try:
        x.indexXPeaks(5.0, 5.0, 0.0001)
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted after", round(time.monotonic() - start, 3), flush=True)
    # the state of a failed indexing: nothing indexed, the selection of the load, the map untouched
    state = [x.printIndexDetails(), x.getDPListKDif(len(lines) + 1)[0],
             float(x.getFitMap(143 * 143)[1].max()), x.indexXPeaks(5.0, 5.0, 3.0)]
    print("state", *state, flush=True)
    """)


def test_indexing_stops_on_ctrl_c(tmp_path):
    """An indexing over 20000 patterns, every one a candidate, stops within a second of SIGINT."""
    rng = np.random.default_rng(5)
    base = spots([(k + 1, -k, 1, r * np.cos(a), r * np.sin(a), 50.0)
                  for k, (r, a) in enumerate(zip(rng.uniform(1.5, 6.0, 10), rng.uniform(0, 2 * np.pi, 10)))])
    side = 141
    patterns = []
    for i in range(side * side):
        lines = base.copy()
        t = 0.0005 * i
        lines["px"], lines["py"] = (base["px"] * np.cos(t) - base["py"] * np.sin(t),
                                    base["px"] * np.sin(t) + base["py"] * np.cos(t))
        patterns.append((i % side, i // side, (0, 0, 1), lines))
    db = write_dpdb(tmp_path / "db.bin", patterns, (-1, side, -1, side))
    np.save(tmp_path / "lines.npy", base)
    code = CHILD.format(tests=str(pathlib.Path(__file__).parent), lines=str(tmp_path / "lines.npy"), db=db)
    before, line, waited, rest = interrupt(code, "indexing\n")
    assert before == ["Number of peaks found: 10\n"]
    assert line.startswith("interrupted after"), (line, rest)
    assert waited < 1.0
    # nothing indexed, the selection of the load, the map untouched; a new indexing runs
    assert rest.splitlines()[-1] == "state -1 0 0.0 0", rest
