"""Bloch-wave intensities against physics: thin-crystal limit, current conservation, two-beam
Pendelloesung, unitary scattering matrices, absorption, zone-axis symmetry."""

import gemmi
import numpy as np
import pytest

kyros = pytest.importorskip("kyros")
dif, bloch = kyros.dif, kyros.bloch

A_SI = 5.431


def load_silicon(b_iso=0.5):
    cell = np.array([A_SI] * 3 + [90] * 3, np.float32)
    att = np.array([[0.125, 0.125, 0.125, b_iso, 1.0]], np.float32, order="F")
    labels = np.array([list("Si".ljust(10))], dtype="S1")
    assert dif.loadcrystal(cell, att, labels, np.array([227, 2], np.int32)) == 0


def silicon_run(zone=(0, 0, 1), disk=0.1, apr=1.0, omeg=10, samp=0, sgmax=None):
    """A kinematic convergent-beam run of silicon, then the Bloch-wave set-up."""
    load_silicon()
    dif.initcontrols()
    dif.setmode(2)
    dif.setdisksize(disk)
    dif.setzone(*zone)
    assert dif.diffract() == 1
    if sgmax is not None:
        dif.sgmax = sgmax          # read by the beam classification only
    assert bloch.dobloch(apr, omeg, samp, 0) == 0


def scattering_matrix(thickness, kx=0, ky=0, rvec=(0, 0, 0)):
    ndiag, ret = bloch.compute_scm([kx, ky])
    assert ret == 0
    scm, ev, beams, ret = bloch.getscm(thickness, rvec, np.zeros((ndiag, ndiag), np.complex64, order="F"),
                                       np.zeros(ndiag, np.complex64), np.zeros((3, ndiag), np.int32, order="F"))
    assert ret == 0
    return scm, ev, beams.T


def u_gemmi(g, b_iso=0.5, kv=200.0):
    """U_g of silicon from gemmi's electron scattering factors (International Tables C 4.3.2.2)."""
    el = gemmi.Element("Si")
    s = np.linalg.norm(g) / A_SI / 2
    basis = np.array([[0.125] * 3, [0.875] * 3])
    centring = np.array([[0, 0, 0], [0, 0.5, 0.5], [0.5, 0, 0.5], [0.5, 0.5, 0]])
    pos = (basis[:, None] + centring[None]).reshape(-1, 3)
    f = el.c4322.calculate_sf(s * s) * np.exp(-b_iso * s * s)
    return (1 + 0.001956934 * kv) / (np.pi * A_SI ** 3) * f * np.exp(2j * np.pi * pos @ np.asarray(g)).sum()


@pytest.fixture
def probe(json_probe):
    """probe(script) -> results of tests/cpp/bloch_probe.cpp (a run with the arrays in reach)."""
    return lambda script: json_probe("bloch_probe", script)


def complex_matrix(flat, n):
    a = np.array(flat, float).reshape(-1, 2)
    return (a[:, 0] + 1j * a[:, 1]).reshape(n, n, order="F")


def test_thin_crystal_limit_is_kinematic():
    """At 0.5 A every diffracted amplitude is -i pi t U_g / K_n: |U_g|^2 as gemmi gives it."""
    silicon_run(omeg=0, sgmax=100.0)      # every beam strong: no perturbation terms
    t = 0.5
    scm, _, beams = scattering_matrix(t)
    intensity = np.abs(scm[:, 0]) ** 2
    for hkl in [(2, 2, 0), (-2, 2, 0), (4, 0, 0), (0, -4, 0), (4, 2, 0), (2, 0, 0)]:
        i = next(k for k, b in enumerate(beams) if tuple(b) == hkl)
        expected = (np.pi * t * abs(u_gemmi(hkl)) / bloch.bigkn) ** 2
        assert intensity[i] == pytest.approx(expected, rel=0.02, abs=1e-12), hkl


@pytest.mark.parametrize("zone, point, thicknesses", [
    ((0, 0, 1), (0, 0), (50, 300, 1200)),
    ((0, 0, 1), (2, -1), (400,)),
    ((1, 1, 0), (1, 1), (250, 900)),
])
def test_current_is_conserved_without_absorption(probe, zone, point, thicknesses):
    """Without the absorptive part the current through the exit surface, sum of |phi_g|^2
    (1 + n.g / K_n), is 1: on the scattering matrix and on the rendered intensities."""
    script = f"silicon 0.5 zone {' '.join(map(str, zone))} disks 0.1 diffract dobloch 1.2 10 2 hermitian"
    for t in thicknesses:
        script += f" scm {point[0]} {point[1]} {t} 0 0 0"
    res = probe(script)
    run = res[2]
    assert run["dobloch"] == 0
    for r in res[3:]:
        n = r["ndiag"]
        scm = complex_matrix(r["scm"], n)
        beams = np.array(r["beams"]).reshape(n, 3)
        normal = np.array(zone, float) / np.linalg.norm(np.array(zone, float) * A_SI)  # unit normal, direct components
        weight = 1 + beams @ normal / r["bigkn"]
        assert (np.abs(scm) ** 2 * weight[:, None]).sum(axis=0) == pytest.approx(np.ones(n), abs=2e-5)


def test_rendered_intensities_conserve_current(probe):
    """A single incident direction rendered one disk per beam: every disk's centre pixel is that
    beam's intensity, and the weighted sum over all strong beams is 1."""
    res = probe("silicon 0.5 zone 0 0 1 disks 0.1 diffract dobloch 1.0 10 0 hermitian image 64 200 1 3 100 300 700")
    run, img = res[2], res[3]
    assert run["ntilt"] == 1 and run["nout"] == run["ndiag_max"]   # every strong beam is an output beam
    assert img["ret"] == 0
    beams = np.array(img["beams"]).reshape(-1, 3)
    weight = 1 + beams @ np.array(img["snorm"]) / img["bigkn"]
    centre = np.array(img["centre"]).reshape(3, -1)
    assert centre @ weight == pytest.approx([1, 1, 1], abs=2e-5)


def test_scattering_matrix_is_unitary_without_absorption(probe):
    """Strong beams of the zero layer only, surface normal along the zone: S^H S = 1, and
    S(t1 + t2) = S(t2) S(t1)."""
    res = probe("silicon 0.5 zone 0 0 1 disks 0.1 diffract dobloch 0.3 0 2 hermitian"
                " scm 1 -1 173 0 0 0 scm 1 -1 411 0 0 0 scm 1 -1 584 0 0 0")
    s1, s2, s12 = (complex_matrix(r["scm"], r["ndiag"]) for r in res[3:])
    n = s1.shape[0]
    assert n > 10
    assert np.all(np.array([r["beams"] for r in res[3:]])[:, 2::3] == 0)
    for s in (s1, s2, s12):
        assert np.abs(s.conj().T @ s - np.eye(n)).max() < 2e-5
    assert np.abs(s2 @ s1 - s12).max() < 5e-5


@pytest.mark.parametrize("hkl", [(2, 2, 0), (4, 0, 0)])
def test_two_beam_pendelloesung(probe, hkl):
    """Beam list reduced to 000 and one reflection: I_g(t) = |U|^2/w^2 sin^2(pi t w / K_n) with
    w^2 = |U|^2 + s^2/4, s the diagonal excitation term; the extinction distance follows U_g."""
    h = " ".join(map(str, hkl))
    ts = (37, 120, 260, 555, 1000)
    res = probe(f"silicon 0.5 zone 0 0 1 disks 0.1 diffract keep 1 {h} sgmax 100 dobloch 1.0 0 0 hermitian"
                + "".join(f" scm 0 0 {t} 0 0 0" for t in ts))
    assert res[2]["kept"] == 2 and res[3]["dobloch"] == 0
    for t, r in zip(ts, res[4:]):
        u = complex(*r["u"])
        assert abs(u) == pytest.approx(abs(u_gemmi(hkl)), rel=0.01)
        w = np.sqrt(abs(u) ** 2 + r["sg"] ** 2 / 4)
        scm = complex_matrix(r["scm"], 2)
        expected = abs(u) ** 2 / w ** 2 * np.sin(np.pi * t * w / r["bigkn"]) ** 2
        assert abs(scm[1, 0]) ** 2 == pytest.approx(expected, abs=3e-6)
        assert abs(scm[0, 0]) ** 2 + abs(scm[1, 0]) ** 2 == pytest.approx(1, abs=3e-6)


def test_absorption_removes_intensity_and_matrices_compose():
    """With the absorptive part (the mean absorption left out) the current falls with thickness,
    Bloch waves decay at different rates, and propagation still composes: S(a+b) = S(b) S(a)."""
    silicon_run(apr=0.3, omeg=0, samp=2)
    totals = []
    for t in (100, 400, 1600):
        scm, ev, beams = scattering_matrix(t, 1, 0)
        assert np.all(beams[:, 2] == 0)
        totals.append((np.abs(scm[:, 0]) ** 2).sum())
    assert 1 > totals[0] > totals[1] > totals[2] > 0.3
    assert ev.imag.min() < -1e-3 < 1e-4 < ev.imag.max()
    s1, s2, s3 = (scattering_matrix(t, 1, 0)[0] for t in (150, 250, 400))
    assert np.abs(s2 @ s1 - s3).max() < 5e-5


def test_scattering_matrix_identity_and_lattice_shifts():
    """Thickness 0 gives the identity; a displacement by a lattice vector changes nothing, a
    general one only the phases exp(2 pi i (g_i - g_j) r)."""
    silicon_run(apr=0.6, samp=1)
    s0, _, _ = scattering_matrix(0.0, 0, 1)
    assert np.abs(s0 - np.eye(len(s0))).max() < 1e-4
    s, _, beams = scattering_matrix(321.0, 0, 1)
    shifted, _, _ = scattering_matrix(321.0, 0, 1, rvec=(1.0, -2.0, 3.0))
    assert np.abs(shifted - s).max() < 1e-4
    r = np.array([0.13, 0.29, -0.41])
    moved, _, _ = scattering_matrix(321.0, 0, 1, rvec=r)
    phase = np.exp(2j * np.pi * (beams @ r))
    assert np.abs(moved - s * phase[:, None] * phase.conj()[None, :]).max() < 1e-4


def test_zone_axis_pattern_has_fourfold_symmetry():
    """Silicon [001] convergent-beam pattern (absorption included): the image turned by 90
    degrees about the pattern centre is the same image."""
    silicon_run(disk=0.12, apr=0.8, samp=4)
    det = 160
    ymo = np.zeros((det, det, 2), np.float32, order="F")
    out, ret = bloch.getimage(np.array([150, 600], np.int32), ymo, 0, 250, det)
    assert ret == 0 and out is ymo
    c = det // 2 - 1                       # 0-based row and column of the direct beam's centre
    for layer in range(2):
        window = ymo[: 2 * c + 1, : 2 * c + 1, layer]
        assert window.max() > 0.01
        assert np.abs(np.rot90(window) - window).max() < 1e-4 * window.max()
        assert np.abs(window[:, ::-1] - window).max() < 1e-4 * window.max()   # and the mirror


def classify_by_rescanning(a_mat, aplist, sgmin, sgmax, omega):
    """The beam classification done the slow way: after every promotion the scan starts again."""
    n = len(a_mat)
    a = np.abs(np.diag(a_mat).real).astype(np.float32)
    flag = np.zeros(n, int)
    flag[np.array(aplist) - 1] = 1
    two = np.float32(2 * omega)
    limit = np.float32(sgmax + 1e-6) if two < 1e-7 else np.float32(sgmin)
    flag[0] = 1
    for i in range(1, n):
        if a[i] <= limit:
            flag[i] = 1
        elif sgmax > limit and a[i] > sgmax and flag[i] == 0:
            flag[i] = -1
    promoted = sgmax > limit
    while promoted:
        promoted = False
        strong = [i for i in range(n) if flag[i] >= 1]
        for h in (i for i in range(n) if flag[i] == 0):
            for j in strong:
                m = np.float32(abs(a_mat[j, h]))
                if (a[h] / m if m > 1e-7 else 1e7) <= two and flag[j] == 1:
                    flag[h] = 1 if j == 0 else 2
                    promoted = True
                    break
            if promoted:
                break
    return [i + 1 for i in range(n) if flag[i] >= 1] + [i + 1 for i in range(n) if flag[i] < 1], flag


@pytest.mark.parametrize("omega", [0, 3, 20, 40])
def test_beam_classification_against_rescanning(probe, omega):
    """Strong beams (limit, output beams, and beams that couple to 000 or to a strong beam within
    2 omega) are the ones a rescan after every promotion finds, in the same BLIST order."""
    res = probe(f"silicon 0.5 zone 1 1 0 disks 0.1 diffract dobloch 0.4 {omega} 1 prepare 1 0 strmat 100000")
    point, dump = res[3], res[4]
    flat = np.array(dump["strmat"], float).reshape(-1, 2)
    n = int(round(np.sqrt(len(flat))))
    a_mat = (flat[:, 0] + 1j * flat[:, 1]).reshape(n, n)      # dumped row by row
    blist, flag = classify_by_rescanning(a_mat, point["aplist"], point["sgmin"], point["sgmax"], point["omgmax"])
    assert point["ierr"] == 0 and point["blist"] == blist and point["ndiag"] == (flag >= 1).sum()
    if omega >= 20:
        assert (flag == 2).sum() > 0 and (flag == -1).sum() > 0


@pytest.mark.parametrize("script", [
    "zone 0 0 1 disks 0.16 diffract dobloch 1.0 10 2 prepare 1 -1",
    "zone 1 1 0 disks 0.1 diffract dobloch 0.6 10 2 prepare 0 1",
    "zone 1 1 1 disks 0.1 diffract dobloch 0.8 3 2 prepare -2 0",
    "zone 0 0 1 disks 0.1 diffract sgmax 100000 dobloch 1.0 0 1 prepare 0 0",   # no folded beam
])
def test_reduced_matrix_against_double_precision_sums(probe, script):
    """The reduced matrix of the strong beams p, q against the second-order sums formed here in
    double precision, beam by beam, from the structure matrix A (with the excitation terms on its
    diagonal), the reciprocal excitation terms sgr of the folded beams w and the normalisation gn:
    B(p, q) = (A(p, q) - sum_w A(p, w) A(w, q) sgr(w)) gn(p) gn(q).  With absorption the sums
    above and below the diagonal are not conjugate: both are checked."""
    *_, point, red, dump = probe(f"silicon 0.5 {script} reduced strmat 100000")
    assert point["ierr"] == 0
    nd = red["ndiag"]
    flat = np.array(dump["strmat"], float).reshape(-1, 2)
    n = int(round(np.sqrt(len(flat))))
    a_mat = (flat[:, 0] + 1j * flat[:, 1]).reshape(n, n)      # dumped row by row
    strong = np.array(point["blist"][:nd]) - 1
    folded = np.array(point["blist"][nd:]) - 1
    sgr, gn = np.array(red["sgr"], float), np.array(red["gn"], float)
    expected = np.zeros((nd, nd), complex)
    for r, p in enumerate(strong):
        for c, q in enumerate(strong):
            s = sum((a_mat[p, w] * a_mat[w, q] * sgr[w] for w in folded), 0j)
            expected[r, c] = (a_mat[p, q] - s) * gn[p] * gn[q]
    reduced = complex_matrix(red["reduced"], nd)
    tolerance = 1e-6 * np.abs(expected).max()
    assert np.abs(reduced - expected).max() <= tolerance
    if len(folded):
        # The absorptive parts make the sums far from Hermitian on the scale of the tolerance.
        sums = (a_mat[np.ix_(strong, folded)] * sgr[folded]) @ a_mat[np.ix_(folded, strong)]
        assert np.abs(sums - sums.conj().T).max() > 100 * tolerance
