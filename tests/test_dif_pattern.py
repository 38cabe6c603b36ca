"""Kinematic patterns from Python: screen geometry against physics, and the run's own rules."""
import math

import gemmi
import numpy as np
import pytest
from crystal_loading import load_sites

kyros = pytest.importorskip("kyros")
dif = kyros.dif

# name: cell, (space group, setting), [(label, x, y, z)]
CRYSTALS = {
    "silicon": ((5.431, 5.431, 5.431, 90, 90, 90), (227, 2), [("Si", .125, .125, .125)]),
    "corundum": ((4.7589, 4.7589, 12.991, 90, 90, 120), (167, 1),
                 [("Al", 0, 0, .35216), ("O", .30624, 0, .25)]),
    "monoclinic": ((5.1, 6.2, 7.3, 90, 101.5, 90), (14, 1),
                   [("Fe", .11, .23, .37), ("O", 0, 0, 0)]),
}


def load(name):
    load_sites(*CRYSTALS[name])


def run(name, zone, mode=1, disk=None, iflag=0, **controls):
    """Load a crystal, take the default controls, change some, and run one pattern."""
    load(name)
    dif.initcontrols()
    dif.setmode(mode)
    if disk is not None:
        dif.setdisksize(disk)
    dif.setzone(*zone)
    for key, value in controls.items():
        setattr(dif, key, value)
    return dif.diffract(iflag)


def records(count, reader, columns):
    n = count()
    arr = np.zeros((n, columns), np.float32, order="F")
    if n:
        assert reader(arr) == 0
    return arr


def disks():
    return records(dif.getdnum, dif.get_disks, 6)


def klines():
    return records(dif.getknum, dif.get_klines, 5)


def hlines():
    return records(dif.gethnum, dif.get_hlines, 5)


def work_arrays(capfd):
    """The beam list and level lists of the last run, from the labelled dump."""
    capfd.readouterr()
    dif.diff_printall(0)
    lines = capfd.readouterr().out.splitlines()

    def block(title, rows):
        i = next(k for k, ln in enumerate(lines) if ln.startswith(" " + title))
        n = int(lines[i].split()[-1])
        vals = []
        for ln in lines[i + 1:]:
            if len(vals) >= rows * n:
                break
            vals += [int(v) for v in ln.split()]
        return np.array(vals[:rows * n]).reshape(n, rows)

    return {"HKL": block("HKL:", 3), "KLIST": block("KLIST:", 2), "DLIST": block("DLIST:", 2)}


# ---- independent physics -----------------------------------------------------------------------

def wavelength(kv):
    """Relativistic electron wavelength (A) from the CODATA constants."""
    h, m, e, c = 6.62607015e-34, 9.1093837015e-31, 1.602176634e-19, 299792458.0
    v = kv * 1e3
    return h / math.sqrt(2 * m * e * v * (1 + e * v / (2 * m * c * c))) * 1e10


def cartesian(name, hkl):
    """Reciprocal vectors (1/A) in a Cartesian frame, from gemmi's fractionalisation matrix."""
    cell = gemmi.UnitCell(*CRYSTALS[name][0])
    return np.asarray(hkl, float) @ np.array(cell.frac.mat)


def zolz(d, zone):
    return d[(d[:, 3:6] @ np.asarray(zone, float)) == 0]


def normal_form(line):
    """Unit normal n and distance d of the line through the record's two end points."""
    x1, y1, x2, y2 = (float(v) for v in line[:4])
    t = np.array([x2 - x1, y2 - y1])
    t /= np.linalg.norm(t)
    n = np.array([-t[1], t[0]])
    return n, float(n @ (x1, y1))


CASES = [("silicon", (1, 1, 0)), ("silicon", (1, 1, 1)), ("silicon", (0, 0, 1)),
         ("corundum", (0, 0, 1)), ("monoclinic", (0, 1, 0)), ("monoclinic", (1, 0, 1))]


@pytest.mark.parametrize("name, zone", CASES)
def test_zero_order_disks_sit_at_camera_length_times_wavelength_times_g(name, zone):
    assert run(name, zone) == 1
    assert list(dif.indz0) == list(zone)
    d = zolz(disks(), zone)
    assert len(d) >= 6
    g = cartesian(name, d[:, 3:6])
    expect = 1000.0 * wavelength(200.0) * np.linalg.norm(g, axis=1)
    np.testing.assert_allclose(np.hypot(d[:, 0], d[:, 1]), expect, rtol=2e-4, atol=1e-4)
    # Angles between the disks are those between their reciprocal vectors, and the pattern is a
    # rotation of the reciprocal plane, never its mirror image.
    p = d[1:, :2].astype(float)
    g = g[1:]
    cos_screen = (p @ p.T) / np.outer(np.linalg.norm(p, axis=1), np.linalg.norm(p, axis=1))
    cos_recip = (g @ g.T) / np.outer(np.linalg.norm(g, axis=1), np.linalg.norm(g, axis=1))
    np.testing.assert_allclose(cos_screen, cos_recip, atol=2e-5)
    axis = np.array(gemmi.UnitCell(*CRYSTALS[name][0]).orth.mat) @ np.array(zone, float)
    cross2 = p[:, None, 0] * p[None, :, 1] - p[:, None, 1] * p[None, :, 0]
    triple = np.einsum("ijk,k->ij", np.cross(g[:, None, :], g[None, :, :]), axis)
    big = np.abs(cross2) > 1.0
    signs = np.sign(cross2[big] * triple[big])
    assert np.all(signs == signs[0])


@pytest.mark.parametrize("name, zone", CASES)
def test_friedel_pairs_sit_opposite(name, zone):
    assert run(name, zone) == 1
    d = disks()
    where = {tuple(int(v) for v in row[3:6]): row[:2] for row in d}
    pairs = [(where[h], where[(-h[0], -h[1], -h[2])]) for h in where if (-h[0], -h[1], -h[2]) in where]
    assert len(pairs) >= 6
    for p, q in pairs:
        np.testing.assert_allclose(p, -q, atol=1e-3)


def test_diamond_glide_extinctions():
    """Silicon [110]: 002 and 222 vanish kinematically, 004 and 111 do not."""
    assert run("silicon", (1, 1, 0)) == 1
    drawn = {tuple(int(v) for v in r[3:6]) for r in disks()}
    assert {(0, 0, 4), (1, -1, 1), (2, -2, 0)} <= drawn
    assert not drawn & {(0, 0, 2), (0, 0, -2), (2, -2, 2), (-2, 2, -2), (2, -2, -2), (-2, 2, 2)}


def assert_rotation_symmetric(d, fold, radius=70.0):
    """Every disk within radius has a disk of the same size at its position rotated by 360/fold."""
    inner = d[np.hypot(d[:, 0], d[:, 1]) < radius]
    angle = 2 * math.pi / fold
    rot = np.array([[math.cos(angle), -math.sin(angle)], [math.sin(angle), math.cos(angle)]])
    moved = inner[:, :2] @ rot.T
    for (x, y), r in zip(moved, inner[:, 2]):
        near = np.hypot(inner[:, 0] - x, inner[:, 1] - y) < 0.02
        assert near.any() and r in inner[near, 2], (x, y, r)


@pytest.mark.parametrize("name, zone, fold", [("silicon", (0, 0, 1), 4), ("corundum", (0, 0, 1), 6),
                                              ("silicon", (1, 1, 1), 6), ("monoclinic", (0, 1, 0), 2)])
def test_zone_axis_symmetry_of_the_spot_pattern(name, zone, fold):
    assert run(name, zone) == 1
    d = zolz(disks(), zone)
    assert len(d) > 3 * fold
    assert_rotation_symmetric(d, fold)
    if fold == 4:  # spot sizes grade the intensities: several levels are drawn
        assert len(set(d[:, 2])) >= 2 and set(d[:, 2]) <= set(dif.spot)


def test_kikuchi_pairs_bisect_the_vectors_of_their_reflections():
    assert run("silicon", (1, 1, 0)) == 1
    lines = [normal_form(k) for k in klines()]
    first_ring = [row for row in zolz(disks(), (1, 1, 0)) if tuple(abs(row[3:6])) == (1, 1, 1)]
    assert len(first_ring) == 4
    for row in first_ring:
        p = row[:2].astype(float)
        u = p / np.linalg.norm(p)
        found = sorted(d * (n @ u) for n, d in lines if abs(abs(n @ u) - 1) < 1e-5)
        half = np.linalg.norm(p) / 2
        assert any(abs(f + half) < 2e-3 for f in found) and any(abs(f - half) < 2e-3 for f in found)


def test_small_tilt_moves_kikuchi_lines_and_leaves_spots_in_place():
    theta = 0.3
    assert run("silicon", (1, 1, 0)) == 1
    spots0 = {tuple(int(v) for v in r[3:6]): r[:2] for r in zolz(disks(), (1, 1, 0))}
    lines0 = [normal_form(k) for k in klines()]
    assert run("silicon", (1, 1, 0), tiltx=theta) == 1
    assert list(dif.indz0) == [1, 1, 0] and np.abs(dif.tilt).max() > 0
    spots1 = {tuple(int(v) for v in r[3:6]): r[:2] for r in zolz(disks(), (1, 1, 0))}
    common = spots0.keys() & spots1.keys()
    assert len(common) > 20
    assert max(np.hypot(*(spots0[h] - spots1[h])) for h in common) < 0.02
    lines1 = [normal_form(k) for k in klines()]
    shift = 1000.0 * math.sin(math.radians(theta))  # the Kikuchi pattern moves with the crystal

    def matched(sign):
        count = 0
        for n, d in lines0:
            want = d + sign * shift * n[1]
            count += any(abs(abs(n @ m) - 1) < 1e-4 and abs(e * (n @ m) - want) < 0.1 for m, e in lines1)
        return count

    best = max(matched(1), matched(-1))
    assert best >= 0.7 * len(lines0) and len(lines0) > 20
    # ... and the lines did move: hardly any stays where it was.
    assert matched(0) < 0.2 * len(lines0)


@pytest.mark.parametrize("name, zone", [("silicon", (1, 1, 1)), ("corundum", (0, 0, 1))])
def test_holz_chords_end_on_their_disk_circles(name, zone):
    assert run(name, zone, mode=2, disk=0.16) == 1
    d = disks()
    h = hlines()
    radius = 0.16 * dif.scaler
    assert len(h) > 0 and np.allclose(d[:, 2], radius)
    centres = d[:, :2].astype(float)
    for x1, y1, x2, y2, level in h:
        on = (np.abs(np.hypot(centres[:, 0] - x1, centres[:, 1] - y1) - radius) < 2e-3) & \
             (np.abs(np.hypot(centres[:, 0] - x2, centres[:, 1] - y2) - radius) < 2e-3)
        assert on.any(), (x1, y1, x2, y2)
        assert 0 <= level <= dif.intctl


def test_reflection_along_the_beam_draws_no_line(capfd):
    # With a tiny cut-off the beam list holds (0 0 +-4), whose line would be y = 0 through the
    # direct beam.
    assert run("silicon", (0, 0, 1), bmin=1e-6, intctl=9) == 1
    w = work_arrays(capfd)
    along = [i + 1 for i, g in enumerate(w["HKL"]) if g[0] == 0 and g[1] == 0 and g[2] != 0]
    assert set(along) & set(w["KLIST"][:, 0])
    for x1, y1, x2, y2, _ in klines():
        assert not (abs(y1) < 1e-3 and abs(y2) < 1e-3 and abs(x1 - x2) > 100)


def test_kikuchi_list_keeps_one_of_each_friedel_pair_and_grades_by_amplitude(capfd):
    assert run("silicon", (1, 1, 0)) == 1
    w = work_arrays(capfd)
    hkl, klist = w["HKL"], w["KLIST"]
    kept = [tuple(hkl[b - 1]) for b in klist[:, 0]]
    assert not any((-h, -k, -l) in kept for h, k, l in kept)
    position = {tuple(g): i for i, g in enumerate(hkl)}
    for (b, _), g in zip(klist, kept):
        partner = position.get(tuple(-v for v in g))
        assert partner is None or partner > b - 1  # the earlier of the pair is drawn
    # An offset of one decade moves every level one step weaker; those beyond intctl drop out.
    levels0 = dict(zip(kept, klist[:, 1]))
    assert run("silicon", (1, 1, 0), intz0=1.0) == 1
    w1 = work_arrays(capfd)
    levels1 = {tuple(w1["HKL"][b - 1]): lv for b, lv in w1["KLIST"]}
    assert set(levels1) <= set(levels0)
    for g, lv in levels0.items():
        if lv == dif.intctl:
            assert g not in levels1
        elif lv > 0:
            assert levels1[g] == lv + 1
        else:
            assert levels1[g] in (0, 1)


# ---- the run and its derived values ------------------------------------------------------------

def test_wavelength_and_wave_number():
    assert run("silicon", (0, 0, 1), iflag=2) == 1
    assert dif.wavel == pytest.approx(wavelength(200.0), rel=2e-5)
    assert f"{dif.wavel:.5g}" == "0.025079" and f"{dif.bigk:.4g}" == "39.87"


def test_untilted_cubic_zone():
    assert run("silicon", (0, 0, 1)) == 1
    assert list(dif.indz0) == [0, 0, 1]
    np.testing.assert_allclose(dif.tilt, 0, atol=1e-6)
    assert dif.bigkz == pytest.approx(dif.bigk, rel=1e-12)
    np.testing.assert_allclose(dif.a @ dif.at, np.eye(3), atol=1e-12)
    assert bytes(dif.indexw)[:3] == b"yes" and bytes(dif.center)[:2] == b"no"
    assert dif.scaler == pytest.approx(1000.0 / dif.bigk, rel=1e-6)


def test_partial_runs(capfd):
    assert run("silicon", (1, 1, 0)) == 1
    before = disks()
    dif.diff_internaldelete(0)
    dif.zone[:] = 7
    assert run("corundum", (0, 0, 1), iflag=2) == 1
    assert dif.get_nbeams() == 0 and list(dif.zone) == [7, 7, 7]
    assert dif.wavel > 0 and np.abs(dif.amt).max() > 0
    capfd.readouterr()
    dif.diff_printall(2)
    out = capfd.readouterr().out
    assert " GList: " in out and " HKL: " not in out
    assert run("corundum", (0, 0, 1), iflag=1) == 1
    assert dif.get_nbeams() > 1
    np.testing.assert_array_equal(disks(), before)  # the records of the full run stay
    assert run("corundum", (0, 0, 1), iflag=5) == 1
    full5 = disks()
    assert run("corundum", (0, 0, 1)) == 1
    np.testing.assert_array_equal(disks(), full5)


def test_x_axis_reflection():
    # A given x-axis reflection in the zone is kept and its disk lies on the +x axis ...
    assert run("silicon", (0, 0, 1), isgx0=1, gx0=np.array([2, 2, 0], np.int32)) == 1
    assert list(dif.gx0) == [2, 2, 0]
    row = next(r for r in disks() if tuple(r[3:6]) == (2, 2, 0))
    assert row[0] > 1 and abs(row[1]) < 1e-3
    # Its Kikuchi pair is vertical, half way to the spot on either side, across the window.
    vertical = sorted(k[0] for k in klines() if k[0] == k[2] and (k[1], k[3]) == (-75, 75))
    assert any(abs(x + row[0] / 2) < 1e-3 for x in vertical)
    assert any(abs(x - row[0] / 2) < 1e-3 for x in vertical)
    # ... one out of the zone is replaced by the first base vector of the zone.
    assert run("silicon", (0, 0, 1), isgx0=1, gx0=np.array([1, 0, 1], np.int32)) == 1
    assert list(dif.gx0) != [1, 0, 1] and dif.gx0[2] == 0


def test_beam_deflection_moves_the_window_not_the_pattern():
    assert run("silicon", (1, 1, 0)) == 1
    centred = disks()
    for _ in range(2):
        assert run("silicon", (1, 1, 0), xdef=1.0) == 1
        assert dif.xc == pytest.approx(17.453, abs=1e-3) and dif.xdef == 1.0
        assert (dif.xmn, dif.xmx) == pytest.approx((-57.547, 92.453), abs=1e-3)
    assert dif.get_shifts() == (pytest.approx(17.453, abs=1e-3), 0.0)
    shifted = disks()
    assert (shifted[:, 0] > dif.xmn).all() and (shifted[:, 0] < dif.xmx).all()
    both = {tuple(r[3:6]): r[:2] for r in centred}
    common = [r for r in shifted if tuple(r[3:6]) in both]
    assert len(common) > 10
    for r in common:
        np.testing.assert_allclose(r[:2], both[tuple(r[3:6])], atol=1e-4)


@pytest.mark.parametrize("setup, message", [
    (dict(bmin=1e6), " # of beams found:            1\n"),
    (dict(gctl=0.1), "Error: fail to find the base vectors"),
    (dict(zonctl=0.5), "ERROR: finding zone axis: "),
    ("unload", "Error: no crystal loaded"),
    (dict(mode=2, disks=float("nan")), "Error: the disk size is not a finite number"),
    (dict(mode=2, disks=float("inf")), "Error: the disk size is not a finite number"),
])
def test_failed_runs_report_failure_and_leave_no_records(capfd, setup, message):
    assert run("silicon", (1, 1, 0)) == 1 and dif.getdnum() > 0
    if setup == "unload":
        dif.crystaldelete()
        ret = dif.diffract()
    else:
        ret = run("corundum", (0, 0, 1), **setup)
    out = capfd.readouterr().out
    assert ret == 0 and message in out
    assert dif.getknum() == 0 and dif.gethnum() == 0
    assert dif.getdnum() == 0 and "ERROR: NO DISKS CREATED" in capfd.readouterr().out
