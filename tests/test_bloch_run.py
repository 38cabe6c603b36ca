"""Bloch-wave runs over many sampling points: the scattering matrix of a displaced crystal, the
refusal of meaningless controls and of an orientation the beam list was not made on, worker
threads that change nothing, and Ctrl-C."""
import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

from crystal_loading import load_sites

kyros = pytest.importorskip("kyros")
dif, bloch = kyros.dif, kyros.bloch

A_SI = 5.431
# The eight atoms of the silicon cell (diamond structure).
SI_CELL_SITES = [(x + dx, y + dy, z + dz)
                 for x, y, z in [(0, 0, 0), (0, 0.5, 0.5), (0.5, 0, 0.5), (0.5, 0.5, 0)]
                 for dx, dy, dz in [(0, 0, 0), (0.25, 0.25, 0.25)]]


def load_p1_silicon(shift=(0.0, 0.0, 0.0)):
    """Silicon as a P1 cell of its eight atoms, every atom moved by `shift` (cell fractions)."""
    cell = np.array([A_SI] * 3 + [90] * 3, np.float32)
    xyz = (np.array(SI_CELL_SITES) + np.array(shift)) % 1.0
    att = np.zeros((8, 5), np.float32, order="F")
    att[:, :3] = xyz
    att[:, 3:] = (0.5, 1.0)
    labels = np.array([list("Si".ljust(10))] * 8, dtype="S1")
    assert dif.loadcrystal(cell, att, labels, np.array([1, 1], np.int32)) == 0


def kinematic(disk=0.1, zone=(0, 0, 1), load=load_p1_silicon):
    load()
    dif.initcontrols()
    dif.setmode(2)
    dif.setdisksize(disk)
    dif.setzone(*zone)
    assert dif.diffract() == 1


def run(samp=1, apr=0.6, disk=0.1, zone=(0, 0, 1), load=load_p1_silicon):
    kinematic(disk, zone, load)
    assert bloch.dobloch(apr, 10, samp, 0) == 0


def scm_arrays(n):
    return (np.zeros((n, n), np.complex64, order="F"), np.zeros(n, np.complex64),
            np.zeros((3, n), np.int32, order="F"))


def scattering_matrix(thickness, rvec=(0, 0, 0), point=(0, 1)):
    ndiag, ret = bloch.compute_scm(list(point))
    assert ret == 0
    scm, _, beams, ret = bloch.getscm(thickness, rvec, *scm_arrays(ndiag))
    assert ret == 0
    return scm, beams.T


def test_displacement_phase_is_that_of_the_moved_crystal():
    """getscm(rvec=r) of a crystal equals the matrix of that crystal with every atom moved by r:
    S_ij exp(2 pi i (g_i - g_j).r).  Column 0, from the transmitted beam, keeps its intensities."""
    r = np.array([0.13, 0.29, -0.41])
    run(load=lambda: load_p1_silicon(r))
    moved, moved_beams = scattering_matrix(321.0)
    run()
    displaced, beams = scattering_matrix(321.0, rvec=r)
    still, _ = scattering_matrix(321.0)
    assert (moved_beams == beams).all()
    assert np.abs(displaced - moved).max() < 1.2e-3
    assert np.abs(np.abs(displaced[:, 0]) - np.abs(still[:, 0])).max() < 1e-6


def test_scattering_matrix_series_is_unitary_and_composes():
    """The thickness series: S(t1 + t2) = S(t2) S(t1) (propagation
    composes), and S(0) = 1, to single precision."""
    run(samp=0, apr=0.8)
    s1, _ = scattering_matrix(200.0, point=(0, 0))
    s2, _ = scattering_matrix(350.0, point=(0, 0))
    s12, _ = scattering_matrix(550.0, point=(0, 0))
    s0, _ = scattering_matrix(0.0, point=(0, 0))
    scale = np.abs(s12).max()
    assert np.abs(s2 @ s1 - s12).max() < 2e-4 * scale
    assert np.abs(s0 - np.eye(len(s0))).max() < 1e-4


@pytest.mark.parametrize("thickness, fewer, message", [
    (-5000.0, 0, "getscm: the thickness must be finite and not negative"),
    (float("nan"), 0, "getscm: the thickness must be finite and not negative"),
    (100.0, 1, "getscm: no solved point holds"),     # arrays of fewer beams than solved
    (100.0, 3, "getscm: no solved point holds"),
])
def test_getscm_refusals(capfd, thickness, fewer, message):
    run()
    ndiag, ret = bloch.compute_scm([0, 1])
    assert ret == 0
    capfd.readouterr()
    n = ndiag - fewer
    scm = np.full((n, n), 7 + 7j, np.complex64, order="F")
    *_, ret = bloch.getscm(thickness, (0, 0, 0), scm, np.zeros(n, np.complex64), np.zeros((3, n), np.int32, order="F"))
    assert ret == -1
    assert message in capfd.readouterr().out
    assert (scm == 7 + 7j).all()


def image(sth, pix=100, det=32):
    ymo = np.zeros((det, det, len(sth)), np.float32, order="F")
    ymo, ret = bloch.getimage(np.array(sth, np.int32), ymo, pix=pix, det=det)
    return ymo, ret


@pytest.mark.parametrize("change, sth, pix, message", [
    (None, [300], 0, "getimage: the pixel size, camera length and voltage must be positive"),
    (None, [300], -100, "getimage: the pixel size, camera length and voltage must be positive"),
    (("cl", 0.0), [300], 100, "getimage: the pixel size, camera length and voltage must be positive"),
    (("bigk", 0.0), [300], 100, "getimage: the pixel size, camera length and voltage must be positive"),
    (None, [300, -5000], 100, "getimage: a thickness must not be negative"),
    (None, [300, 1000000], 100, "getimage: the intensities at thickness     1000000 are not finite"),
])
def test_getimage_refusals_release_the_run(capfd, change, sth, pix, message):
    """Each is a failed getimage: its line, status -3, every array of the run and the kinematic
    beam list released, nothing written; a new kinematic run and set-up work again."""
    run(samp=2)
    if change:
        setattr(dif, *change)
    ymo, ret = image(sth, pix=pix)
    assert ret == -3
    assert message in capfd.readouterr().out
    assert not ymo.any()
    assert bloch.compute_scm([0, 0])[1] != 0
    assert bloch.get_samplingpoints(np.zeros((2, bloch.ntilt), np.int32, order="F"))[1] == 0  # counts kept
    capfd.readouterr()
    assert bloch.dobloch(0.6, 10, 2, 0) == -100     # the beam list is gone
    assert capfd.readouterr().out.splitlines() == [" dobloch: no kinematic beam list; run diffract first",
                                                   " Fatal Error: code B0001"]
    run(samp=2)
    assert image([300])[1] == 0


REORIENTED = ("dobloch: the orientation (zone, x axis, tilts or voltage) is not the one the beam list was made on: "
              "diffract(2) or (3) or the controls changed it; run diffract again")


def load_rutile():
    load_sites([4.594, 4.594, 2.959, 90, 90, 90], [136, 1], [("Ti", 0, 0, 0), ("O", 0.305, 0.305, 0)])


def oriented(iflag, zone=(1, 1, 1)):
    dif.setzone(*zone)
    assert dif.diffract(iflag) == 1


def set_up_state():
    return (int(bloch.nbeams), int(bloch.ntilt), int(bloch.ndiag_max), bloch.getncalcbeams(), float(bloch.aper),
            bloch.tilt0.tobytes(), bloch.gvx.tobytes(), bloch.snorm.tobytes())


@pytest.mark.parametrize("change", [
    lambda: oriented(2),
    lambda: oriented(3),
    lambda: (load_rutile(), oriented(2, (0, 0, 1)), load_p1_silicon()),
    lambda: (setattr(dif, "tiltx", 0.5), oriented(2, (1, 1, 0))),
    lambda: (dif.setemcontrols(1000.0, 300.0), oriented(2, (1, 1, 0))),
    lambda: dif.setzone(1, 1, 1),
], ids=["diffract(2) along [111]", "diffract(3) along [111]", "rutile oriented, silicon loaded again",
        "sample tilt", "voltage", "start zone alone"])
def test_set_up_refuses_an_orientation_its_beam_list_was_not_made_on(capfd, change):
    """Silicon's kinematic run along [110], then another orientation set by a partial run, on
    another crystal or by the controls: dobloch says so, with its code, changes nothing, and
    follows a new kinematic run."""
    kinematic(zone=(1, 1, 0))
    before = set_up_state()
    change()
    capfd.readouterr()
    assert bloch.dobloch(0.5, 10, 1, 0) == -100
    assert capfd.readouterr().out.splitlines() == [" " + REORIENTED, " Fatal Error: code B0001"]
    assert set_up_state() == before
    assert dif.diffract() == 1 and bloch.dobloch(0.5, 10, 1, 0) == 0


def test_set_up_follows_its_orientation_set_again():
    """diffract(2) along [111] is refused; diffract(2) back along [110] gives the frame the beam list
    was made on, and the same image as without either."""
    kinematic(zone=(1, 1, 0))
    assert bloch.dobloch(0.5, 10, 1, 0) == 0
    plain, ret = image([300])
    assert ret == 0 and plain.max() > 0
    oriented(2)
    assert bloch.dobloch(0.5, 10, 1, 0) == -100
    oriented(2, (1, 1, 0))
    assert bloch.dobloch(0.5, 10, 1, 0) == 0
    again, ret = image([300])
    assert ret == 0 and np.array_equal(again, plain)


@pytest.mark.parametrize("call", ["getimage", "compute_scm"])
def test_points_refuse_a_voltage_changed_after_set_up(capfd, call):
    """A diffract(2) at another voltage after dobloch changes the wave number the run's points are
    prepared with, but not its structure matrix: they refuse, saying so, where they gave an image
    of neither voltage.  A diffract(2) along another zone at the run's voltage is followed."""
    run(samp=1)
    oriented(2, (1, 1, 0))
    assert image([300])[1] == 0
    dif.setemcontrols(1000.0, 300.0)
    oriented(2, (0, 0, 1))
    capfd.readouterr()
    if call == "getimage":
        ymo, ret = image([300])
        assert ret == -3 and not ymo.any()
    else:
        assert bloch.compute_scm([0, 0])[1] != 0
    assert capfd.readouterr().out == (f" {call}: the voltage is not that of dobloch's run: diffract(2) or (3)"
                                      " changed it; run diffract and dobloch again\n")


def test_lapack_thread_count_is_restored():
    """The library runs each call of a run on one thread and gets its own count back after."""
    scipy_openblas32 = pytest.importorskip("scipy_openblas32")
    import ctypes
    lib = ctypes.CDLL(f"{scipy_openblas32.get_lib_dir()}/{scipy_openblas32.get_library(True)}")
    get, put = lib.scipy_openblas_get_num_threads, lib.scipy_openblas_set_num_threads
    before = get()
    put(3)
    run(samp=1)
    assert image([200])[1] == 0
    assert get() == 3
    put(before)


def load_silicon_sites(*sites):
    """Silicon's cell in Fd-3m (origin choice 2) with sites (label, x, occupancy) at (x, x, x), the
    occupancies as given (nocc=0)."""
    cell = np.array([A_SI] * 3 + [90] * 3, np.float32)
    att = np.array([(x, x, x, 0.5, occ) for _, x, occ in sites], np.float32, order="F")
    labels = np.array([list(label.ljust(10)) for label, _, _ in sites], dtype="S1")
    assert dif.loadcrystal(cell, att, labels, np.array([227, 2], np.int32), nocc=0) == 0


SILICON = [("Si", 0.125, 1.0)]
# A mixed site of 20 % silicon and 80 % germanium: its points need more strong beams than silicon's.
SILICON_GERMANIUM = [("Si", 0.125, 0.2), ("Ge", 0.125, 0.8)]


@pytest.mark.parametrize("refined", [SILICON_GERMANIUM, [("Si", 0.126, 1.0)]], ids=["Si0.2Ge0.8", "x=0.126"])
def test_refinement_grows_the_eigen_arrays(capfd, refined):
    """Silicon [110] in the default mode, then a refined structure of the same cell through setugh:
    its points need more strong beams than the run's eigen arrays hold.  A point solved alone and
    the image grow them; the image equals that of a set-up of the refined structure."""
    run(samp=3, apr=1.0, zone=(1, 1, 0), load=lambda: load_silicon_sites(*SILICON))
    assert image([300, 1200], det=64)[1] == 0
    order = int(bloch.ndiag_max)
    load_silicon_sites(*refined)
    assert bloch.setugh() == 0
    ndiag, ret = bloch.compute_scm([0, 0])
    assert ret == 0 and ndiag > order
    assert bloch.getscm(500.0, (0, 0, 0), *scm_arrays(ndiag))[-1] == 0
    after_setugh, ret = image([300, 1200], det=64)
    assert ret == 0 and capfd.readouterr().out == ""
    grown = int(bloch.ndiag_max)
    assert bloch.dobloch(1.0, 10, 3, 0) == 0 and bloch.ndiag_max == grown
    fresh, ret = image([300, 1200], det=64)
    assert ret == 0
    assert np.abs(after_setugh - fresh).max() <= 1e-5 * fresh.max()


# A run whose points differ in their numbers of strong beams; it prints the image, the scattering
# matrices and what the readers see, the image of a refined structure that needs larger eigen
# arrays, then fails a run half-way (too many strong beams for the eigen arrays after the
# classification limits change) to show the lines printed.
PARALLEL_SCRIPT = textwrap.dedent("""
    import hashlib, sys
    import numpy as np
    sys.path.insert(0, {tests!r})
    import kyros
    from test_bloch_run import run, image, scm_arrays, load_silicon_sites, SILICON_GERMANIUM
    dif, bloch = kyros.dif, kyros.bloch

    def digest(*arrays):
        return hashlib.sha256(b"".join(np.ascontiguousarray(a).tobytes() for a in arrays)).hexdigest()

    run(samp=4, apr=1.2, zone=(1, 1, 0))
    ymo, ret = image([150, 700, 2400], det=48)
    n = bloch.ndiag_max
    print("image", ret, digest(ymo), bloch.bigkn, bloch.bigkz, bloch.v0, bloch.abm, n, flush=True)
    neto, tilto, ret = bloch.getibinfo(np.zeros((2, bloch.ntilt), np.int32, order="F"),
                                       np.zeros((3, bloch.ntilt), order="F"))
    print("readers", ret, digest(neto, tilto), flush=True)
    # The strong beams of the last point, preparing it once more (which changes nothing).
    nb = bloch.nbeams
    ndiag, _, ret = bloch.prepare_eigen(tilto[:, -1].astype(np.float32), np.zeros(nb, np.float32),
                                              np.zeros(nb, np.float32))
    for k in range(2):
        scm, ev, beams, ret = bloch.getscm(333.0, (0.1, 0.2, 0.3), *scm_arrays(ndiag))
        print("scm", k, ret, ndiag, digest(scm, ev, beams), flush=True)
        # Inverting the whole order of the eigen arrays also reads what earlier points left there.
        kyros.inverse_eigen(n, 0)
    load_silicon_sites(*SILICON_GERMANIUM)
    print("setugh", bloch.setugh(), flush=True)
    ymo, ret = image([150, 700, 2400], det=48)
    print("refined", ret, digest(ymo), bloch.ndiag_max, flush=True)
    dif.sgmax, dif.sgmin = 1e6, 1e6             # every beam strong: beyond the eigen arrays
    print("failed", image([300], det=48)[1], flush=True)
""")


def test_workers_change_nothing():
    """The same run on 1 and on 4 worker threads: identical image, scattering matrices, readers
    and printed lines, also when the eigen arrays grow for a refined structure and when a point
    fails half-way."""
    outs = []
    for workers in ("1", "4"):
        env = dict(os.environ, KYROS_NUM_THREADS=workers)
        script = PARALLEL_SCRIPT.format(tests=os.path.dirname(__file__))
        p = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=300)
        assert p.returncode == 0, p.stderr
        outs.append(p.stdout)
    assert outs[0] == outs[1]
    assert "image 0" in outs[0] and "refined 0" in outs[0] and "failed -3" in outs[0] and "Fatal error: code 4001" in outs[0]


INTERRUPT_SCRIPT = textwrap.dedent("""
    import sys, time
    import numpy as np
    sys.path.insert(0, {tests!r})
    import kyros
    from test_bloch_run import run, image
    dif, bloch = kyros.dif, kyros.bloch
    run(samp=40, apr=2.0, zone=(1, 1, 0))
    print("start", flush=True)
    try:
        image([200] * 20, det=64)
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", time.time(), flush=True)
    # A stopped run is a failed run: everything released; a new one works.
    print("released", bloch.compute_scm([0, 0])[1], bloch.dobloch(0.6, 10, 1, 0), flush=True)
    run(samp=1)
    print("again", image([300])[1], flush=True)
""")


def test_ctrl_c_stops_getimage():
    script = INTERRUPT_SCRIPT.format(tests=os.path.dirname(__file__))
    p = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                         env=dict(os.environ, KYROS_NUM_THREADS="2"))
    assert p.stdout.readline().strip() == "start"
    time.sleep(0.5)
    sent = time.time()
    p.send_signal(signal.SIGINT)
    out, err = p.communicate(timeout=120)
    lines = {line.split()[0]: line.split()[1:] for line in out.splitlines() if line[:1] != " "}
    assert "interrupted" in lines, out + err
    assert float(lines["interrupted"][0]) - sent < 1.0
    assert lines["released"] == ["-1", "-100"] and lines["again"] == ["0"]
