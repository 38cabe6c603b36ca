"""Counts, capacities and states from outside that the kinematic routines must refuse or survive.

Each case runs a probe script; the engine must print the expected messages (and nothing else),
return, and leave the results the check describes.
"""
import pytest

from test_kinematic_probe import run_probe, values

CUBIC = "cell 5 5 5 90 90 90\nsyst P\ninitcontrols\n"
GLIST = CUBIC + "set gctl 1\nsetgls 0\n"          # 13 vectors
ZONES = CUBIC + "set zonctl 1\nzonlis\n"           # 5 zones
CU = "load 225 1 3.615 3.615 3.615 90 90 90 1 Cu 0 0 0 0.5 1\nscale 200\ninitcontrols\n"
RESOURCE = "Error: beam search exceeds resource limit"


def first(key):
    return lambda r: values(r, key)[0]


def glist_len(r):
    return len(values(r, "glist")[0])


CASES = [
    # lattice-vector and zone lists: limits too large or not numbers keep the old list
    ("gctl huge", GLIST + "set gctl 1e7\nsetgls 0\ndump glist",
     ["Error: calculation exceeds resource limit"], lambda r: glist_len(r) == 13),
    ("gctl beyond the visit limit", GLIST + "set gctl 400\nsetgls 2000000000\ndump glist",
     ["Error: calculation exceeds resource limit"], lambda r: glist_len(r) == 13),
    ("gctl not a number", GLIST + "set gctl nan\nsetgls 0\ndump glist",
     ["Error: calculation exceeds resource limit"], lambda r: glist_len(r) == 13),
    ("capacity too small grows", CUBIC + "set gctl 6\nsetgls -5\ndump glist", [],
     lambda r: glist_len(r) == 1098),
    ("zonctl huge", ZONES + "set zonctl 1e7\nzonlis\ndump znlist",
     ["Error: computing resource limit reached"], lambda r: len(first("znlist")(r)) == 5),
    # zone search
    ("getzon n = 0", ZONES + "getzon 0 0 0 1", ["Error: zone candidate number must be at least 1: 0"],
     lambda r: first("zone")(r)["status"] == 1),
    ("getzon without zones", CUBIC + "getzon 1 0 0 1", ["Error: no zone list to search"],
     lambda r: first("zone")(r)["status"] == 1),
    ("getzon zero beam", ZONES + "getzon 1 0 0 0", ["Faltal error: code MTRC001"],
     lambda r: first("zone")(r)["status"] == 1),
    # base vectors
    ("getg zero zone", GLIST + "setzone 0.5 0.5 0.5\ngetg start", [],
     lambda r: first("getg")(r)["ierr"] == 1),
    ("getg without a list", CUBIC + "getg 0 0 1", [], lambda r: first("getg")(r)["ierr"] == 1),
    ("getg only in-zone vector is the last", "cell 1.1 1.1 1.1 90 90 90\nsyst P\n"
     "set gctl 1\nsetgls 0\ngetg 1 1 0", [],
     lambda r: first("getg")(r)["ierr"] == 1),
    ("getamt zero reflection", CUBIC + "getamt 0 0 1 1 0 0\ngetamt 0 0 1 0 0 0",
     ["Error: zone axis and x-axis reflection do not span a frame"],
     lambda r: values(r, "amt")[0] == values(r, "amt")[1]),
    # beam estimate and selection
    ("200 A cell", "cell 200 200 200 90 90 90\ninitcontrols\nbeams_est 1 0 0 0 1 0 0 0 1",
     [RESOURCE], lambda r: first("ranges")(r) == [-1, -1, -1]),
    ("gmax huge", CUBIC + "set gmax 1e30\nbeams_est 1 0 0 0 1 0 0 0 1", [RESOURCE],
     lambda r: first("ranges")(r) == [-1, -1, -1]),
    ("coplanar third vector", CUBIC + "beams_est 1 0 0 0 1 0 1 1 0", [RESOURCE],
     lambda r: first("ranges")(r) == [-1, -1, -1]),
    ("gselct huge ranges", CU + "set wavel 0.025\nhkl 2 0 0 0 1 1 1\n"
     "gselct 1 0 0 0 1 0 0 0 1 0 0 0 0 0 0 0 0 0 0.01 1 0 1073741823 1073741823 1073741823 5\n"
     "dump hkl", [RESOURCE], lambda r: first("hkl")(r) == [[0, 0, 0], [1, 1, 1]]),
    ("gselct without wavelength", CU + "gselct -1 1 1 1 -1 1 1 1 -1 0 0 0 0 0 0 0 0 0 0.01 1 0"
     " 2 2 2 200", ["Error: electron wavelength not set"], lambda r: True),
    ("gselct without crystal", CUBIC + "set wavel 0.025\n"
     "gselct 1 0 0 0 1 0 0 0 1 0 0 0 0 0 0 0 0 0 0.01 1 0 2 2 2 200",
     ["Error: no crystal loaded"], lambda r: True),
    ("gselct capacity too small", CU + "set wavel 0.025\nset zone 0 0 0.2766\n"
     "gselct -1 1 1 1 -1 1 1 1 -1 0 0 0 0 0 0 0 0 0 0.01 1 0 6 6 6 1\ndump counts", [],
     lambda r: first("counts")(r)["n"][2] > 2),
    ("igcheck short g", CUBIC + "igcheck 1 0 0 0 0 0.2 0 0 0 0 0 0 0 0 0 1 1 1 1 2 1 0.2",
     ["Error: reflection or screening values shorter than given: 2 1 1"],
     lambda r: first("igcheck")(r) == 0),
    ("igcheck short rs", CUBIC + "igcheck 1 0 0 0 0 0.2 0 0 0 0 0 0 0 0 0 1 1 4 1 3 2 0.2 0.2",
     ["Error: reflection or screening values shorter than given: 3 2 4"],
     lambda r: first("igcheck")(r) == 0),
    # sorting
    ("sortin nb beyond gindex", "sortin 3 2 3 1 0 0 2 0 0 0.3 0.2 0.1",
     ["Error: sort count exceeds the arrays: 3 2 3"],
     lambda r: first("sorted")(r)["d"] == pytest.approx([0.3, 0.2, 0.1])),
    ("sortin nb beyond dstar", "sortin 3 3 2 1 0 0 2 0 0 3 0 0 0.3 0.2",
     ["Error: sort count exceeds the arrays: 3 3 2"],
     lambda r: first("sorted")(r)["g"][0::3] == [1, 2, 3]),
    # intensities released while the beam list stays
    ("getdlist_dp without intensities", CUBIC + "hkl 3 0 0 0 1 0 0 0 1 0\namp2 3 1 1 1\n"
     "getdlist_dp\nfree_diff_arrays 1\nalloc dlist 0\ngetdlist_dp\ndump counts",
     ["Error: beam intensities missing for the beam list"],
     lambda r: first("counts")(r)["n"] == [0, 0, 3, 0, 0, 0]),
    ("getdlist_dp short intensities", CUBIC + "hkl 3 0 0 0 1 0 0 0 1 0\namp2 2 1 1\n"
     "getdlist_dp\ndump counts", ["Error: beam intensities missing for the beam list"],
     lambda r: first("counts")(r)["n"][5] == 0),
    ("getdlist_dp without glen", CUBIC + "set wavel 0.025\nhkl 2 0 0 0 1 0 0\namp2 2 1 1\n"
     "getdlist_dp\ndump dlist", [], lambda r: first("dlist")(r) == [[1, 0]]),
    ("sfact0 after the intensities were released", CU + "hkl 2 0 0 0 1 1 1\nfree_amp2\n"
     "sfact0\ndump amp2", [], lambda r: len(first("amp2")(r)) == 2 and first("amp2")(r)[1] > 0),
    # levels beyond the spot table take its last radius
    ("spot radius beyond the table", "spot_radius 12\nspot_radius -1", [],
     lambda r: values(r, "radius") == [pytest.approx(0.1), 2.0]),
]


@pytest.mark.parametrize("script, messages, check", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_bad_input_is_refused_or_survived(cpp_program, script, messages, check):
    results, out = run_probe(cpp_program, script)
    assert out == messages
    assert check(results)
