"""kyros.powder: electron powder profiles against Bragg's law, line areas against the squared
structure-factor amplitudes of kyros.csf, the background, the peak shapes, and refused input."""
import math

import gemmi
import numpy as np
import pytest

from test_csf import CRYSTALS, half_length, load

kyros = pytest.importorskip("kyros")
csf, powder = kyros.csf, kyros.powder

KV = 200.0


def electron_wavelength(kv):
    """Relativistic de Broglie wavelength (A) from the CODATA constants."""
    h, m, e, c = 6.62607015e-34, 9.1093837015e-31, 1.602176634e-19, 299792458.0
    v = kv * 1e3
    return h / math.sqrt(2 * m * e * v * (1 + e * v / (2 * m * c * c))) * 1e10


def profile(n=35001, **kw):
    p = np.zeros((2, n), np.float32, order="F")
    assert powder.generate_powder(p, **kw) == 0
    return p


def amplitude_table(smax):
    nb, ret = csf.generate_sf(KV, smax, csf.csf_u, 1)
    assert ret == 0
    rows = np.array([csf.get_sf(i)[1:] for i in range(2, nb + 1)])
    return rows[:, :3].astype(int), rows[:, 3], rows[:, 5]


@pytest.mark.parametrize("name", ["silicon", "rock salt", "corundum"])
def test_peaks_at_bragg_angles_with_areas_of_their_intensities(name):
    load(name)
    smax, gamma, t2max, n = 0.6, 2e-5, 0.035, 35001
    p = profile(n, kv=KV, t2max=t2max, smax=smax, eta=0.0, gamma=gamma)
    lam = electron_wavelength(KV)
    assert powder.wavel == pytest.approx(lam, rel=1e-5)
    x, y = p[0].astype(float), p[1].astype(float)
    step = t2max / (n - 1)
    np.testing.assert_allclose(x[[0, -1]], [step, t2max + step], rtol=1e-6)

    cell = CRYSTALS[name][0]
    hkl, s, amp = amplitude_table(smax)
    # lines: distinct spacings; Bragg's law from gemmi's spacings and the physical wavelength
    bragg = np.array([2 * math.asin(lam * half_length(cell, h)) for h in hkl])
    unique = np.array([(np.abs(s - v) < 1e-6).sum() == 1 for v in s])
    weight = 100 * amp ** 2 / (amp ** 2).max()
    checked = 0
    for i in np.flatnonzero(unique & (weight > 1.0)):
        others = np.delete(bragg, i)
        if np.abs(others - bragg[i]).min() < 12 * gamma:
            continue  # not isolated
        window = np.abs(x - bragg[i]) <= 6 * gamma
        k = np.flatnonzero(window)[np.argmax(y[window])]
        # parabola through the three highest points
        peak = x[k] + step * 0.5 * (y[k - 1] - y[k + 1]) / (y[k - 1] - 2 * y[k] + y[k + 1])
        assert peak == pytest.approx(bragg[i], abs=0.01 * gamma)
        area = np.trapezoid(y[window], x[window])
        assert area == pytest.approx(weight[i], rel=2e-3)
        checked += 1
    assert checked >= 4
    # nothing but those lines: the profile vanishes away from every Bragg angle
    far = np.min(np.abs(x[:, None] - bragg[None, :]), axis=1) > 6.01 * gamma
    assert (y[far] == 0).all()


def test_lorentzian_peaks_and_background():
    load("silicon")
    gamma = 1e-4
    p = profile(4001, kv=100.0, t2max=0.02, smax=0.4, eta=1.0, gamma=gamma)
    lam = electron_wavelength(100.0)
    two_theta_111 = 2 * math.asin(lam * math.sqrt(3) / (2 * 5.431))
    k = np.argmax(p[1])
    assert p[0, k] == pytest.approx(two_theta_111, abs=0.5 * 0.02 / 4000)
    # a pure Lorentzian of unit area has height 2/(pi gamma), times the intensity 100 (plus tails)
    assert p[1, k] == pytest.approx(100 * 2 / (math.pi * gamma), rel=0.02)
    # background alone (no lines), switched on only by 1
    bamp, w, m = 0.7, 0.004, 1.5
    p = profile(101, t2max=0.02, smax=-1.0, isbgdon=1, bamp=bamp, bgamma=w, bmfact=m)
    want = bamp / (1 + (2 ** (1 / m) - 1) * p[0].astype(float) ** 2 / w ** 2) ** m
    np.testing.assert_allclose(p[1], want, rtol=1e-5)
    assert (profile(101, smax=-1.0, isbgdon=2)[1] == 0).all()
    assert powder.bkgd(0.0, bamp, w, m) == pytest.approx(bamp)
    assert powder.bkgd(w, bamp, w, m) == pytest.approx(bamp / 2)
    assert isinstance(powder.bkgd(0.0, 1.0, 1.0, 1.0), float)


def test_defaults_and_grid():
    load("rock salt")
    p = np.zeros((2, 2), np.float32, order="F")
    assert powder.generate_powder(p) == 0
    assert powder.wavel == pytest.approx(electron_wavelength(100.0), rel=1e-5)
    np.testing.assert_allclose(p[0], [0.05, 0.1], rtol=1e-6)
    assert powder.isabsp == 0
    p = profile(2001, isab=1, t2max=0.04)
    assert powder.isabsp == 1 and np.isfinite(p).all() and p[1].max() > 0


def test_lines_without_intensity_give_a_zero_profile():
    # every site empty: no line has a positive intensity to scale to
    cell = np.array((3.615,) * 3 + (90,) * 3, np.float32)
    att = np.array([[0, 0, 0, .5, 0]], np.float32, order="F")
    names = np.array([list("Cu".ljust(10))], "S1")
    assert kyros.dif.loadcrystal(cell, att, names, np.array((225, 1), np.int32), nocc=0) == 0
    p = profile(501, smax=1.0)
    assert np.isfinite(p).all() and (p[1] == 0).all()


def test_refused_input(capfd):
    load("silicon")
    cases = [  # (array shape, keywords, message)
        ((3, 100), {}, " generate_powder: p must have 2 rows, not 3\n"),
        ((2, 1), {}, " Fatal Error: input array is too small\n"),
        ((2, 100), {"gamma": 0.0}, " Fatal error: code pk001\n"),
        ((2, 100), {"gamma": 1e-9}, None),  # passes unless a grid point meets a peak
        ((2, 100), {"kv": 0.0}, " Error in generate_powder call:    0.00000000    \n"),
    ]
    for shape, kw, message in cases:
        p = np.full(shape, 7.0, np.float32, order="F")
        capfd.readouterr()
        ret = powder.generate_powder(p, **kw)
        out = capfd.readouterr().out
        if message is None:
            assert ret == 0 and np.isfinite(p).all()
            continue
        assert (ret, out) == (1, message), kw
        if shape[0] != 2:
            assert (p == 0).all()
    # more lines than the list holds: a triclinic cell of 1500 A^3
    cell = np.array((10.0, 11.0, 13.7, 80, 85, 95), np.float32)
    att = np.array([[0.1, 0.2, 0.3, 0.5, 1.0]], np.float32, order="F")
    assert kyros.dif.loadcrystal(cell, att, np.array([list("C".ljust(10))], "S1"), np.array((1, 1), np.int32)) == 0
    p = np.zeros((2, 10), np.float32, order="F")
    assert powder.generate_powder(p, smax=1.5) == 1
    assert capfd.readouterr().out == " PWDGLS: EXCEEDING THE LIMIT OF HKL LIST\n"
    with pytest.raises(TypeError):
        powder.generate_powder([[0.0, 0.0], [0.0, 0.0]])
    with pytest.raises(ValueError):
        powder.generate_powder(np.zeros((2, 5), np.float32))


def test_line_list_from_python(capfd):
    load("silicon")
    ranges = powder.est_pbeams(0.5)
    assert ranges == tuple(ranges) and ranges[:4] == csf.est_sfbeams(0.5)[:4]
    powder.setpwdgls(0.5, *ranges)
    powder.sortphkl(3)
    powder.sfact_powder()
    capfd.readouterr()
    powder.sortphkl(10 ** 6)
    assert capfd.readouterr().out.startswith(" Error in sortphkl call:")


@pytest.mark.parametrize("eta", [0.0, 0.3, 1.0])
def test_pseudo_voigt_has_unit_area(cpp_program, eta):
    h = 0.01
    area, ierr = cpp_program("peaks_probe", input=f"area {eta} {h}\n").split()[1:]
    lorentz_mass = 2 / math.pi * math.atan(2 * 2000)
    assert float(area) == pytest.approx((1 - eta) + eta * lorentz_mass, rel=1e-4)
    assert ierr == "0"


def test_peak_shapes(cpp_program):
    h = 0.25
    cases = [  # (input, value, ierr, message)
        (f"gauss 1 1 {h}", 0.9394373, 0, None),
        (f"gauss {1 + h / 2} 1 {h}", 0.9394373 / 2, 0, None),
        (f"gauss {1 + 6.01 * h} 1 {h}", 0.0, 0, None),
        (f"lorentz 1 1 {h}", 0.6366198, 0, None),
        (f"lorentz {1 - h / 2} 1 {h}", 0.6366198 / 2, 0, None),
        (f"pvoigt 1 1 0.4 {h}", (0.6 * 0.9394373 + 0.4 * 0.6366198) / h, 0, None),
        ("pearson 3 2 1 0.7", 0.5, 0, None),
        ("pearson 2 2 1 10", 1.0, 0, None),
        ("gauss 1 1 0", 0.0, 1, "Fatal error: code pk002"),
        ("pvoigt 1 1 0.5 0", 0.0, 1, "Fatal error: code pk001"),
        ("pvoigt 1 1 0.5 1e-9", 0.0, 1, "Fatal error: code pk003"),
        ("lorentz 1 1 1e-9", 0.0, 1, "Fatal error: code pk003"),
    ]
    out = cpp_program("peaks_probe", input="\n".join(c[0] for c in cases) + "\n").splitlines()
    results = [line.split() for line in out if line.startswith("=")]
    messages = [line.strip() for line in out if not line.startswith("=")]
    assert messages == [c[3] for c in cases if c[3]]
    for (text, value, ierr, _), (_, got, got_ierr) in zip(cases, results):
        assert float(got) == pytest.approx(value, rel=1e-6, abs=1e-30), text
        assert int(got_ierr) == ierr, text
    # exactly at six widths the formula still applies
    g6 = cpp_program("peaks_probe", input="gauss 6 0 1\n").split()[1]
    assert float(g6) > 0
