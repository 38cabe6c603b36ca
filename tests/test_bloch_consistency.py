"""Bloch-wave runs against their own physics where the geometry is not a plain zone axis: the
current through an inclined surface with higher-order Laue-zone beams, the sampling frame of
tilted runs, refused apertures, and a set-up stopped by Ctrl-C."""
import textwrap

import numpy as np
import pytest
from interrupting import interrupt

kyros = pytest.importorskip("kyros")
dif, bloch = kyros.dif, kyros.bloch

SILICON = ((5.431,) * 3 + (90,) * 3, (227, 2), [("Si", .125, .125, .125)])
CORUNDUM = ((4.7589, 4.7589, 12.991, 90, 90, 120), (167, 1), [("Al", 0, 0, .35216), ("O", .30624, 0, .25)])


def load(crystal, b_iso):
    """B = 0 leaves out the absorptive potential: the structure matrix is Hermitian."""
    cell, spg, sites = crystal
    att = np.array([(x, y, z, b_iso, 1.0) for _, x, y, z in sites], np.float32, order="F").reshape(-1, 5)
    labels = np.array([list(s[0].ljust(10)) for s in sites], dtype="S1")
    assert dif.loadcrystal(np.array(cell, np.float32), att, labels, np.array(spg, np.int32)) == 0


def kinematic(crystal, zone, tilts=(0, 0), gx0=None, disk=0.25, b_iso=0.5):
    load(crystal, b_iso)
    dif.initcontrols()
    dif.setmode(2)
    dif.setdisksize(disk)
    dif.setzone(*zone)
    dif.tiltx, dif.tilty = tilts
    if gx0 is not None:
        dif.isgx0 = 1
        dif.gx0[:] = gx0
    assert dif.diffract() == 1


def sampling_points():
    """(kx, ky) and the tangential wave vector (reciprocal components) of every sampling point."""
    n = bloch.ntilt
    net, tilts, ret = bloch.getibinfo(np.zeros((2, n), np.int32, order="F"), np.zeros((3, n), order="F"))
    assert ret == 0
    return net.T.copy(), tilts.T.copy()


def incident_vectors(tilts):
    """K = t - K_z z for tangential vectors t: the component K_z along the zone axis z makes
    |K| = 1/wavelength when t is perpendicular to z."""
    gmx, gmxr = kyros.metric.gmx, kyros.metric.gmxr
    z = gmx @ bloch.zone.astype(float)                       # unit zone axis, reciprocal components
    kz = np.sqrt(dif.bigk ** 2 - np.einsum("pi,ij,pj->p", tilts, gmxr, tilts))
    return tilts - kz[:, None] * z


def solve(point, thickness):
    """Scattering matrix of a sampling point and its beams."""
    ndiag, ret = bloch.compute_scm(list(point))
    assert ret == 0
    scm, _, beams, ret = bloch.getscm(thickness, (0, 0, 0), np.zeros((ndiag, ndiag), np.complex64, order="F"),
                                      np.zeros(ndiag, np.complex64), np.zeros((3, ndiag), np.int32, order="F"))
    assert ret == 0
    return scm, beams.T.copy()


@pytest.fixture
def current_probe(json_probe):
    """current_probe(script) -> results of tests/cpp/bloch_current_probe.cpp, which runs without
    the absorptive potential."""
    return lambda script: json_probe("bloch_current_probe", script)


def probe_crystal(crystal):
    cell, spg, sites = crystal
    return " ".join(["crystal", *map(str, cell), *map(str, spg), str(len(sites))] +
                    [" ".join(map(str, site)) for site in sites])


@pytest.mark.parametrize("crystal, zone, tilts, point", [
    (CORUNDUM, (0, -1, 4), (0, 0), (0, 0)),      # surface along the zone, HOLZ beams
    (CORUNDUM, (0, -1, 4), (0, 0), (-1, 1)),
    (CORUNDUM, (0, 0, 1), (2, -3), (0, 0)),      # zone [0 -1 4] found, surface [001]: inclined
    (CORUNDUM, (0, 0, 1), (2, -3), (-1, 1)),
    (SILICON, (1, 1, 4), (0, 0), (1, 1)),
])
def test_current_through_the_surface_is_conserved(current_probe, crystal, zone, tilts, point):
    """Without absorption a beam g carries the current |phi_g|^2 (K+g).n / (K.n) through the
    surface of normal n, for the incident wave vector K: summed over the beams it stays 1 at every
    thickness, for every incident beam (S^H W S = W with W = diag((K+g).n / (K.n))).  A factor
    built on (K-g).n misses it by up to 2e-3."""
    thicknesses = (300, 1500, 4000)
    res = current_probe(f"{probe_crystal(crystal)} zone {' '.join(map(str, zone))} tilt {tilts[0]} {tilts[1]}"
                        " disks 0.25 diffract dobloch 0.8 10 2 hermitian" +
                        "".join(f" scm {point[0]} {point[1]} {t}" for t in thicknesses))
    run = res[2]
    assert run["dobloch"] == 0
    gmx, gmxr = (np.array(run[m]).reshape(3, 3, order="F") for m in ("gmx", "gmxr"))
    n = np.array(run["startzn"], float)
    n /= np.sqrt(n @ gmx @ n)                                        # surface normal, direct components
    for t, r in zip(thicknesses, res[3:]):
        assert r["ret"] == 0
        tilt = np.array(r["tilt"])
        k = tilt - np.sqrt(run["bigk"] ** 2 - tilt @ gmxr @ tilt) * (gmx @ np.array(r["zone"]))
        beams = np.array(r["beams"]).reshape(-1, 3)
        holz = beams @ np.array(run["indz0"]) != 0
        assert holz.sum() >= 3 and (tilts == (0, 0) or (beams[~holz] @ n != 0).any())
        parts = np.array(r["scm"]).reshape(-1, 2)
        scm = (parts[:, 0] + 1j * parts[:, 1]).reshape(r["ndiag"], r["ndiag"], order="F")
        w = ((k + beams) @ n) / (k @ n)
        current = scm.conj().T @ (w[:, None] * scm)
        # Column 1 (the incident beam 000, the one the images use) to 2e-5; every column to 1e-4.
        assert np.abs(current[:, 0] - np.eye(len(w))[0]).max() < 2e-5, t
        assert np.abs(current - np.diag(w)).max() < 1e-4, t


def frame_run(zone, tilts, gx0, selection_disk=0.25):
    """A Bloch-wave run of corundum with a disk of 0.25 1/A.  The kinematic beam selection spans
    the disk in units of |gx0|: selection_disk keeps that span the same for a longer gx0."""
    kinematic(CORUNDUM, zone, tilts, gx0, disk=selection_disk)
    dif.disks = 0.25
    assert bloch.dobloch(0.8, 10, 3, 0) == 0
    net, tilts_t = sampling_points()
    return {"zone": tuple(dif.indz0), "axes": (bloch.xtilt.copy(), bloch.ytilt.copy()), "net": net,
            "tilts": tilts_t, "k": incident_vectors(tilts_t), "bigk": dif.bigk, "gmxr": kyros.metric.gmxr.copy(),
            "intensity": {tuple(p): dict(zip(map(tuple, solve(p, 1500.0)[1]), np.abs(solve(p, 1500.0)[0][:, 0]) ** 2))
                          for p in net}}


def test_tilted_run_samples_the_plane_of_the_zone_it_found():
    """Corundum from [001] tilted by 3 degrees finds [0 -1 4].  With x axis (1 0 0), which is
    perpendicular to both zones, the run's sampling axes are those of a run started at [0 -1 4];
    with x axis (-1 2 0) and the tilt that gives the same beam, the axes are turned by 90 degrees
    in the same plane.  Every incident vector keeps the length 1/wavelength, and the two tilted
    runs give the same intensities for the same incident direction."""
    plain = frame_run((0, 0, 1), (3, 0), (1, 0, 0))
    turned = frame_run((0, 0, 1), (0, -3), (-1, 2, 0), selection_disk=0.25 * 3 ** 0.5)
    kinematic(CORUNDUM, (0, -1, 4), gx0=(1, 0, 0))
    assert bloch.dobloch(0.8, 10, 3, 0) == 0
    assert plain["zone"] == turned["zone"] == (0, -1, 4)
    for axis, ref in zip(plain["axes"], (bloch.xtilt, bloch.ytilt)):
        np.testing.assert_allclose(axis, ref, atol=1e-6)
    np.testing.assert_allclose(turned["axes"][0], plain["axes"][1], atol=1e-6)
    np.testing.assert_allclose(turned["axes"][1], -plain["axes"][0], atol=1e-6)
    for run in (plain, turned):
        length = np.sqrt(np.einsum("pi,ij,pj->p", run["k"], run["gmxr"], run["k"]))
        assert np.abs(length / run["bigk"] - 1).max() < 1e-7
    worst = 0.0
    for p, t in zip(turned["net"], turned["tilts"]):
        gap = np.linalg.norm(plain["tilts"] - t, axis=1)
        assert gap.min() < 1e-5, p
        a, b = plain["intensity"][tuple(plain["net"][gap.argmin()])], turned["intensity"][tuple(p)]
        assert set(a) == set(b)
        worst = max(worst, max(abs(a[h] - b[h]) for h in a))
    assert worst < 1e-4


@pytest.mark.parametrize("aperture", [0.0, -0.5, float("nan"), float("-inf")])
def test_aperture_without_beams_is_refused(capfd, aperture):
    """An aperture that holds no beam is refused before anything changes: the previous run stays."""
    kinematic(SILICON, (0, 0, 1))
    assert bloch.dobloch(0.6, 10, 2, 0) == 0
    before = (bloch.nbeams, bloch.ntilt, bloch.ndiag_max, bloch.getncalcbeams(), float(bloch.aper))
    capfd.readouterr()
    assert bloch.dobloch(aperture, 10, 2, 0) == -100
    assert capfd.readouterr().out == " dobloch: the aperture radius must be a positive number\n"
    assert (bloch.nbeams, bloch.ntilt, bloch.ndiag_max, bloch.getncalcbeams(), float(bloch.aper)) == before
    assert bloch.compute_bwave(1)[1] == 0


def test_set_up_stops_on_ctrl_c():
    """A set-up over some twelve million sampling points stops within a second of SIGINT,
    releases the run and the beam list as a failed set-up does, and the next run works."""
    code = textwrap.dedent("""
        import sys
        sys.path.insert(0, %r)
        from test_bloch_consistency import kinematic, SILICON, dif, bloch
        kinematic(SILICON, (0, 0, 1))
        print("start", flush=True)
        try:
            bloch.dobloch(0.6, 10, 2000, 0)
            print("finished")
        except KeyboardInterrupt:
            print("interrupted", dif.get_nbeams(), bloch.ndiag_max)
        kinematic(SILICON, (0, 0, 1))
        print("again", bloch.dobloch(0.6, 10, 2, 0), bloch.ntilt)
    """) % str(__import__("pathlib").Path(__file__).parent)
    before, first, stopped, rest = interrupt(code, "start\n")
    assert before == []
    assert first == "interrupted 0 0\n" and stopped < 1.0
    assert rest == "again 0 13\n"
