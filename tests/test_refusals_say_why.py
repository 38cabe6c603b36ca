"""Refusals that say why: a Bloch-wave run (and the stereogram and database mesh) on a crystal
of another cell than the kinematic run's, a Bloch-wave run on a newer beam list than its own, and
failure statuses that used to print nothing.

Each row gives the call, the status it must return, the one line it must print (or the lines, where
a code line follows the one that says why), and what the state must allow afterwards.
"""
import os
import subprocess
import sys
import tempfile

import numpy as np
import pytest

import kyros
from crystal_loading import load_sites

dif, bloch, csf, powder, mxtal, stereo, dpgen = (kyros.dif, kyros.bloch, kyros.csf, kyros.powder, kyros.mxtal,
                                                 kyros.stereo, kyros.dpgen)

SILICON_CELL = [5.431] * 3 + [90] * 3
OTHER_CELL = "the loaded crystal's cell differs from that of the kinematic run; run diffract again"
NEWER_LIST = "no Bloch-wave run of the current beam list; run diffract and dobloch first"
NO_RUN = "Fatal Error: code B0001"
TOO_LARGE = "Fatal Error: code B0002"
BEYOND_EIGEN_ARRAYS = ("strong beams exceed 1500, the largest order of the eigen arrays; lower the classification "
                       "limits dif.sgmin and dif.sgmax or omega, or the beam list (dif.gmax, then diffract), and run "
                       "dobloch again")
CORNERS = np.array([[0, 0, 1], [1, 0, 1], [1, 1, 1]], np.float64).T.copy(order="F")   # database region


def load_silicon(b=0.5, occ=1.0):
    att = np.array([[0.125, 0.125, 0.125, b, occ]], np.float32, order="F")
    labels = np.array([list("Si".ljust(10))], dtype="S1")
    assert dif.loadcrystal(np.array(SILICON_CELL, np.float32), att, labels, np.array([227, 2], np.int32)) == 0


def load_rutile():
    load_sites([4.594, 4.594, 2.959, 90, 90, 90], [136, 1], [("Ti", 0, 0, 0), ("O", 0.305, 0.305, 0)])


def silicon_run():
    load_silicon()
    dif.initcontrols()
    dif.setmode(2)
    dif.setdisksize(0.1)
    assert dif.diffract() == 1
    assert bloch.dobloch(1.0, 10, 2, 0) == 0


def image(thickness=1000):
    ymo = np.zeros((64, 64, 1), np.float32, order="F")
    out, ret = bloch.getimage([thickness], ymo, det=64)
    return out, ret


def f32(*shape):
    return np.zeros(shape, np.float32, order="F")


def i32(*shape):
    return np.zeros(shape, np.int32, order="F")


# State checks after the call.
def fresh_run_works():
    """A new kinematic run and set-up of the loaded crystal go through and give an image."""
    assert dif.diffract() == 1 and bloch.dobloch(1.0, 10, 2, 0) == 0
    out, ret = image()
    assert ret == 0 and out.max() > 0


def run_kept():
    """Nothing was released: with silicon back, the old run still solves its points."""
    load_silicon()
    assert bloch.compute_scm(i32(2))[1] == 0 and image()[1] == 0


def run_released():
    assert dif.get_nbeams() == 0 and bloch.compute_bwave(1)[1] == -1


def nothing():
    pass


def after(*steps):
    """after(step, ..., call): the case that runs the steps, then returns what call returns."""
    *setup, call = steps

    def case():
        for step in setup:
            step()
        return call()
    return case


def new_pattern():
    """A kinematic run of the loaded crystal along another zone."""
    dif.setzone(1, 1, 0)
    assert dif.diffract() == 1


def pattern():
    load_silicon()
    dif.initcontrols()
    assert dif.diffract() == 1


def after_rutile(call):
    return after(silicon_run, load_rutile, call)


def with_run(call):
    return after(silicon_run, call)


def after_delete(call):
    return after(silicon_run, dif.crystaldelete, call)


def after_new_pattern(call):
    """A Bloch-wave run, then a kinematic run of the same crystal along another zone."""
    return after(silicon_run, new_pattern, call)


def pattern_of(call):
    return after(pattern, call)


solved = {}


def solve_point():
    """compute_scm of the central sampling point; its order is kept for getscm."""
    solved["ndiag"], ret = bloch.compute_scm(i32(2))
    assert ret == 0 and solved["ndiag"] > 0


def scm_of_solved_point():
    n = solved["ndiag"]
    return bloch.getscm(100.0, np.zeros(3), np.zeros((n, n), np.complex64, order="F"), np.zeros(n, np.complex64),
                        i32(3, n))[3]


def output_beams():
    return bloch.getcalcbeams(i32(3, bloch.getncalcbeams()))[1]


def solved_point_kept():
    assert scm_of_solved_point() == 0


def point_solved_again():
    solve_point()
    assert scm_of_solved_point() == 0


def database_generation():
    """A pattern database of the loaded crystal: the kinematic chain of every mesh direction."""
    with tempfile.TemporaryDirectory() as d:
        assert dpgen.do_dpgen(100.0, CORNERS, os.path.join(d, "db")) == 0


def silicon_controls():
    dif.initcontrols()
    dif.setmode(2)
    dif.setdisksize(0.1)


def long_beam_list():
    """Silicon's kinematic run with 2265 beams (every beam within 60 of the Ewald sphere)."""
    load_silicon()
    dif.initcontrols()
    dif.setmode(2)
    dif.sgmax = 60.0
    assert dif.diffract() == 1 and dif.get_nbeams() == 2265


def long_beam_list_run():
    """A Bloch-wave run of the long beam list with the default classification limits."""
    long_beam_list()
    dif.sgmax = 2.0
    assert bloch.dobloch(1.0, 10, 0, 0) == 0 and bloch.ndiag_max < 1500


def every_beam_strong():
    dif.sgmin = dif.sgmax = 1e6


def set_up_again_solves():
    assert bloch.dobloch(1.0, 10, 2, 0) == 0 and bloch.compute_bwave(1)[1] == 0


def default_run_works():
    silicon_controls()
    fresh_run_works()


CASES = [
    # A Bloch-wave run needs the crystal of the cell its kinematic run was made for.
    ("dobloch, other cell", after_rutile(lambda: bloch.dobloch(1.0, 10, 2, 0)), -100,
     "dobloch: " + OTHER_CELL, fresh_run_works),
    ("setugh, other cell", after_rutile(bloch.setugh), 1, "setugh: " + OTHER_CELL, run_kept),
    ("getimage, other cell", after_rutile(lambda: image()[1]), -3, "getimage: " + OTHER_CELL, run_released),
    ("getimage, then a fresh run", after_rutile(lambda: image()[1]), -3, "getimage: " + OTHER_CELL,
     fresh_run_works),
    ("compute_scm, other cell", after_rutile(lambda: bloch.compute_scm(i32(2))[1]), -1,
     "compute_scm: " + OTHER_CELL, run_kept),
    ("compute_bwave, other cell", after_rutile(lambda: bloch.compute_bwave(1)[1]), -1,
     "compute_bwave: " + OTHER_CELL, run_kept),
    ("prepare_bloch_session, other cell", after_rutile(bloch.prepare_bloch_session), 0,
     "prepare_bloch_session: " + OTHER_CELL, run_kept),
    ("prepare_eigen, other cell", after_rutile(lambda: bloch.prepare_eigen(f32(3), f32(4000), f32(4000))[2]), -1,
     "prepare_eigen: " + OTHER_CELL, run_kept),
    ("eigen_cgeev, other cell", after_rutile(lambda: bloch.eigen_cgeev(1, 0, f32(4000), f32(4000))), -1000,
     "eigen_cgeev: " + OTHER_CELL, run_kept),
    ("getscm, other cell",
     after_rutile(lambda: bloch.getscm(100.0, np.zeros(3), np.zeros((1, 1), np.complex64, order="F"),
                                       np.zeros(1, np.complex64), i32(3, 1))[3]), -1,
     "getscm: " + OTHER_CELL, run_kept),
    # ... and the beam list it was set up on.
    ("getimage, newer beam list", after_new_pattern(lambda: image()[1]), -3, "getimage: " + NEWER_LIST,
     fresh_run_works),
    ("compute_bwave, newer beam list", after_new_pattern(lambda: bloch.compute_bwave(1)[1]), -1,
     "compute_bwave: " + NEWER_LIST, fresh_run_works),
    ("getscm, newer beam list", after(silicon_run, solve_point, new_pattern, scm_of_solved_point), -1,
     "getscm: " + NEWER_LIST, fresh_run_works),
    ("getcalcbeams, newer beam list", after_new_pattern(output_beams), 1, "getcalcbeams: " + NEWER_LIST,
     fresh_run_works),
    ("setugh, newer beam list", after_new_pattern(bloch.setugh), 1,
     "setugh: the kinematic beam list does not hold the beams of the run", fresh_run_works),
    ("getcalcbeams, other cell", after_rutile(output_beams), 1, "getcalcbeams: " + OTHER_CELL, run_kept),
    # ... and the structure matrix of the point it solved.
    ("getscm, matrix refilled by setugh", after(silicon_run, solve_point, bloch.setugh, scm_of_solved_point), -1,
     "getscm: setugh refilled the structure matrix after the last point was solved; run compute_scm first",
     point_solved_again),
    # dobloch says why it cannot set a run up, then gives its code; the run it had stays whole.
    ("dobloch, no aperture", after(silicon_run, solve_point, lambda: bloch.dobloch(0.0, 10, 2, 0)), -100,
     "dobloch: the aperture radius must be a positive number", solved_point_kept),
    ("dobloch, no beam list", after(silicon_run, bloch.free_bloch, lambda: bloch.dobloch(1.0, 10, 2, 0)), -100,
     ("dobloch: no kinematic beam list; run diffract first", NO_RUN), fresh_run_works),
    ("dobloch, a database's beam list", after(pattern, database_generation, lambda: bloch.dobloch(1.0, 10, 2, 0)),
     -100, ("dobloch: the beam list was replaced by a database generation (do_dpgen) or a beam selection (gselct); "
            "run diffract again", NO_RUN), fresh_run_works),
    ("dobloch, no crystal", after_delete(lambda: bloch.dobloch(1.0, 10, 2, 0)), -100,
     ("dobloch: no crystal loaded", NO_RUN), nothing),
    ("dobloch, sampling radius", with_run(lambda: bloch.dobloch(1.0, 10, 2001, 0)), -200,
     ("dobloch: the sampling radius must be 0 to 2000 and the beam list hold at most 32767 beams", TOO_LARGE),
     run_kept),
    ("setugh, after a refused dobloch", after(long_beam_list, lambda: (bloch.dobloch(1.0, 0, 0, 0), bloch.setugh())[1]),
     1, ("dobloch: 2265 " + BEYOND_EIGEN_ARRAYS, TOO_LARGE,
         "setugh: no Bloch-wave run is set up (the last dobloch was refused); run dobloch first"), default_run_works),
    # A point of more strong beams than the eigen arrays hold: a new set-up sizes them, up to 1500.
    ("compute_bwave, limits raised after dobloch",
     after(silicon_run, every_beam_strong, lambda: bloch.compute_bwave(1)[1]), -1000,
     ("eigen_cgeev: 89 strong beams exceed the order 21 of the eigen arrays; run dobloch again",
      "Fatal error: code 4001"), set_up_again_solves),
    ("compute_bwave, beyond the largest eigen arrays",
     after(long_beam_list_run, every_beam_strong, lambda: bloch.compute_bwave(1)[1]), -1000,
     ("eigen_cgeev: 2265 " + BEYOND_EIGEN_ARRAYS, "Fatal error: code 4001"), default_run_works),
    ("compute_bwave, no crystal", after_delete(lambda: bloch.compute_bwave(1)[1]), -1,
     "compute_bwave: no crystal loaded", nothing),
    ("getimage, no crystal", after_delete(lambda: image()[1]), -3, "getimage: no crystal loaded", run_released),
    # Failures that used to print nothing.
    ("getimage, two layers for one thickness",
     with_run(lambda: bloch.getimage([200], f32(64, 64, 2), det=64)[1]), -3,
     "getimage: ymo is 64 x 64 x 2, not det x det x layers = 64 x 64 x 1", run_released),
    ("compute_bwave, point 0", with_run(lambda: bloch.compute_bwave(0)[1]), -1,
     "compute_bwave: no sampling point 0 among the 13 of the run", run_kept),
    ("compute_scm, indices outside the disk", with_run(lambda: bloch.compute_scm(np.array([3, 0], np.int32))[1]),
     -1, "compute_scm: no sampling point of the run has the indices (3, 0)", run_kept),
    ("get_samplingpoints, one column more", with_run(lambda: bloch.get_samplingpoints(i32(2, 14))[1]), -1,
     "get_samplingpoints: the arrays have 14 columns, the run 13 sampling points", run_kept),
    ("getibinfo, one column less", with_run(lambda: bloch.getibinfo(i32(2, 12), np.zeros((3, 12), order="F"))[2]),
     -1, "getibinfo: the arrays have 12 columns, the run 13 sampling points", run_kept),
    ("get_disks, wrong shape", pattern_of(lambda: dif.get_disks(f32(2, 2))), -1,
     "get_disks: the array is 2 x 2, the disk list needs", nothing),
    ("get_disks, no pattern", lambda: (dif.diff_delete(), dif.get_disks(f32(2, 6)))[1], -1,
     "ERROR: NO DISKS CREATED", nothing),
    ("get_klines, wrong shape", pattern_of(lambda: dif.get_klines(f32(1, 5))), -1,
     "get_klines: the array is 1 x 5, the Kikuchi list needs", nothing),
    ("get_kline, record 0", pattern_of(lambda: dif.get_kline(0)[5]), 1, "ERROR: RETRIEVING KIKUCHI LINE#:", nothing),
    ("generate_sf, kind 7", lambda: (load_silicon(), csf.generate_sf(200.0, 1.0, 7, 0)[1])[1], 2,
     "generate_sf: the kind sftype must be 1 to 4, not 7", nothing),
    ("generate_sf, negative iflag", lambda: (load_silicon(), csf.generate_sf(200.0, 1.0, 1, -1)[1])[1], -1,
     "generate_sf: the output form iflag must not be negative", nothing),
    ("generate_powder, three rows", lambda: (load_silicon(), powder.generate_powder(f32(3, 50)))[1], 1,
     "generate_powder: p must have 2 rows, not 3", nothing),
    ("get_cellconst, five values", lambda: mxtal.get_cellconst(5)[1], -1, "get_cellconst: n must be 6, not 5",
     nothing),
    ("do_stereogram, five rows", pattern_of(lambda: stereo.do_stereogram(np.zeros((5, 400), order="F"))[2]), -1,
     "do_stereogram: so is 5 x 400, the zone list needs 6 x", nothing),
    ("do_stereogram, other cell",
     pattern_of(lambda: (load_rutile(), stereo.do_stereogram(np.zeros((6, 4000), order="F"))[2])[1]), -1,
     "do_stereogram: " + OTHER_CELL, nothing),
]


@pytest.mark.parametrize("call, status, line, after", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_failure_prints_one_line_and_leaves_the_state_its_rule_says(capfd, call, status, line, after):
    capfd.readouterr()
    assert call() == status
    printed = [s.strip() for s in capfd.readouterr().out.splitlines() if s.strip()]
    lines = (line,) if isinstance(line, str) else line
    assert len(printed) == len(lines) and all(p.startswith(w) for p, w in zip(printed, lines)), printed
    after()


def test_database_mesh_refuses_another_cell(capfd, tmp_path):
    load_silicon()
    dif.initcontrols()
    assert dif.diffract() == 1
    load_rutile()
    capfd.readouterr()
    assert dpgen.do_dpgen(100.0, CORNERS, str(tmp_path / "db")) == -1
    assert "smeshg: " + OTHER_CELL in capfd.readouterr().out
    assert list(tmp_path.iterdir()) == []


def stereogram():
    so, nz, ret = stereo.do_stereogram(np.zeros((6, 4000), order="F"))
    return ret, so[:, :nz].copy()


def oriented(iflag, zone):
    dif.initcontrols()
    dif.setzone(*zone)
    assert dif.diffract(iflag) == 1


@pytest.mark.parametrize("iflag", [2, 3])
def test_orientation_alone_serves_stereogram_and_mesh(tmp_path, iflag):
    """diffract(2) and diffract(3) set the orientation of the loaded crystal while the beam list of
    an earlier crystal is still held: the stereogram and the database follow the orientation, as
    after a full run."""
    def results(flag, name):
        oriented(flag, (0, 0, 1))
        ret, so = stereogram()
        oriented(flag, (0, 0, 1))
        assert dpgen.do_dpgen(100.0, CORNERS, str(tmp_path / name)) == 0
        return ret, so, (tmp_path / f"{name}.bin").read_bytes()

    load_rutile()
    full = results(0, "full")
    load_silicon()
    oriented(0, (1, 1, 0))
    load_rutile()
    ret, so, db = results(iflag, "oriented")
    assert ret == full[0] == 1 and so.shape[1] > 0
    assert np.array_equal(so, full[1]) and db == full[2]


def orientation_without_beam_list():
    load_silicon()
    dif.diff_internaldelete(0)
    oriented(2, (0, 0, 1))


def beam_list_released_by_a_refused_image():
    silicon_run()
    load_rutile()
    assert image()[1] == -3


@pytest.mark.parametrize("setup", [orientation_without_beam_list, beam_list_released_by_a_refused_image])
@pytest.mark.parametrize("routine", ["do_stereogram", "smeshg"])
def test_orientation_of_another_cell_is_refused_without_a_beam_list(capfd, tmp_path, setup, routine):
    setup()
    load_rutile()
    assert dif.get_nbeams() == 0
    at = dif.at.copy()
    capfd.readouterr()
    if routine == "do_stereogram":
        ret = stereogram()[0]
    else:
        ret = dpgen.do_dpgen(100.0, CORNERS, str(tmp_path / "db"))
    assert ret == -1
    assert capfd.readouterr().out.splitlines()[-1].strip() == f"{routine}: " + OTHER_CELL
    assert np.array_equal(dif.at, at) and list(tmp_path.iterdir()) == []


def test_same_cell_refinement_runs_and_changes_the_image(capfd):
    """Other temperature factors or occupancies in the same cell: setugh and dobloch run on the
    kinematic run's beam list, and the image follows the new potential."""
    silicon_run()
    before, ret = image()
    assert ret == 0
    load_silicon(b=1.5, occ=0.9)
    assert bloch.setugh() == 0
    after_setugh, ret = image()
    assert ret == 0
    assert bloch.dobloch(1.0, 10, 2, 0) == 0
    after_dobloch, ret = image()
    assert ret == 0
    assert "differs" not in capfd.readouterr().out
    assert not np.allclose(before, after_setugh, rtol=1e-3)
    np.testing.assert_allclose(after_dobloch, after_setugh, rtol=1e-5, atol=1e-7)


VOLTAGE = "generate_sf: the voltage kv of the electron kinds 2 to 4 must be positive and finite, not"
POWDER_VOLTAGE = "Error in generate_powder call:"


def sf_table(n):
    """The first n records of the structure-factor list as it stands."""
    return [csf.get_sf(i) for i in range(1, n + 1)]


def recomputed_absorptive_table(n):
    """The absorptive parts of the n reflections up to s = 1 recomputed with the current voltage
    and scales."""
    csf.setsfgls(1.0, *csf.est_sfbeams(1.0))
    csf.sfact_csf(csf.csf_a, 0, 0)
    return sf_table(n)


@pytest.mark.parametrize("call, status, line", [
    (lambda p: csf.generate_sf(0.0, 1.0, csf.csf_v, 0)[1], 2, VOLTAGE),
    (lambda p: csf.generate_sf(-100.0, 1.0, csf.csf_u, 0)[1], 2, VOLTAGE),
    (lambda p: csf.generate_sf(np.nan, 1.0, csf.csf_a, 0)[1], 2, VOLTAGE),
    (lambda p: csf.generate_sf(np.inf, 1.0, csf.csf_u, 0)[1], 2, VOLTAGE),
    (lambda p: powder.generate_powder(p, kv=0.0, isab=1), 1, POWDER_VOLTAGE),
    (lambda p: powder.generate_powder(p, kv=-100.0, isab=1), 1, POWDER_VOLTAGE),
    (lambda p: powder.generate_powder(p, kv=np.nan, isab=1), 1, POWDER_VOLTAGE),
    (lambda p: powder.generate_powder(p, kv=np.inf, isab=1), 1, POWDER_VOLTAGE),
], ids=["V at 0 kV", "U at -100 kV", "absorptive at NaN kV", "U at infinite kV", "powder at 0 kV",
        "powder at -100 kV", "powder at NaN kV", "powder at infinite kV"])
def test_voltage_without_a_wavelength_is_refused_and_changes_nothing(capfd, call, status, line):
    """The electron tables and the powder profile need a wavelength; a refused call leaves the
    table, the profile array, the absorption flag and the voltage that later runs use."""
    load_silicon()
    nb, ret = csf.generate_sf(200.0, 1.0, csf.csf_a, 0)
    assert ret == 0 and nb > 30
    table = sf_table(nb)
    p = np.full((2, 50), 7.0, np.float32, order="F")
    isabsp = powder.isabsp
    capfd.readouterr()
    assert call(p) == status
    printed = [s.strip() for s in capfd.readouterr().out.splitlines() if s.strip()]
    assert len(printed) == 1 and printed[0].startswith(line), printed
    assert sf_table(nb) == table and (p == 7.0).all() and powder.isabsp == isabsp
    assert recomputed_absorptive_table(nb) == table


@pytest.mark.parametrize("kv", [0.0, np.nan])
def test_xray_table_needs_no_voltage_and_keeps_the_voltage_of_the_last_run(capfd, kv):
    load_silicon()
    nb, _ = csf.generate_sf(200.0, 1.0, csf.csf_a, 0)
    table = sf_table(nb)
    assert csf.generate_sf(200.0, 1.0, csf.csf_xray, 0) == (nb, 0)
    xray = sf_table(nb)
    capfd.readouterr()
    assert csf.generate_sf(kv, 1.0, csf.csf_xray, 0) == (nb, 0)
    assert capfd.readouterr().out == "" and sf_table(nb) == xray
    assert recomputed_absorptive_table(nb) == table


WORKER_SCRIPT = """
import numpy as np, kyros
dif, bloch = kyros.dif, kyros.bloch
att = np.array([[0.125, 0.125, 0.125, 0.5, 1.0]], np.float32, order="F")
labels = np.array([list("Si".ljust(10))], dtype="S1")
dif.loadcrystal(np.array([5.431] * 3 + [90] * 3, np.float32), att, labels, np.array([227, 2], np.int32))
dif.initcontrols(); dif.setmode(2); dif.setdisksize(0.1)
assert dif.diffract() == 1 and bloch.dobloch(1.0, 10, 2, 0) == 0
for _ in range(2):
    assert bloch.getimage([500], np.zeros((32, 32, 1), np.float32, order="F"), det=32)[1] == 0
"""


@pytest.mark.parametrize("value, warned", [("abc", True), ("0", True), ("-1", True), ("", True), ("300", True),
                                           ("4x", True), (" ", True), ("2", False), ("256", False),
                                           (" 3", False), ("3 ", False), ("\t3 ", False)])
def test_worker_count_that_is_not_a_count_is_reported_once(value, warned):
    env = dict(os.environ, KYROS_NUM_THREADS=value)
    res = subprocess.run([sys.executable, "-c", WORKER_SCRIPT], env=env, capture_output=True, text=True, timeout=300)
    assert res.returncode == 0, res.stderr
    lines = [s for s in res.stderr.splitlines() if "KYROS_NUM_THREADS" in s]
    if not warned:
        assert lines == []
        return
    assert len(lines) == 1, res.stderr
    assert lines[0].startswith(f"KYROS_NUM_THREADS={value} is not a count of 1 to 256: using ")
    assert lines[0].endswith(" workers") and int(lines[0].split("using ")[1].split()[0]) >= 1
