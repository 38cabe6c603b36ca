"""Input arrays that a routine writes into: a read-only array given there is copied, so it stays
as it was and the call gives what it gives with a writeable copy of the same values."""
import numpy as np
import pytest

from test_bloch_physics import load_silicon, silicon_run

kyros = pytest.importorskip("kyros")
dif, csf, bloch, mx, stereo = kyros.dif, kyros.csf, kyros.bloch, kyros.mxtal, kyros.stereo


def kinematic(zone=(0, 0, 1)):
    load_silicon()
    dif.initcontrols()
    dif.setzone(*zone)
    assert dif.diffract() == 1


def i32(*v):
    return np.array(v, np.int32)


def f32(*v):
    return np.array(v, np.float32)


def f32_atoms():
    return np.asfortranarray(f32([.5, .5, .3], [.1, .2, .1], [.1, .2, .100004], [.7, .7, .2]))


def getg(give):
    kinematic()
    return dif.getg(give(i32(0, 0, 1)), give(i32(0, 0, 0)), give(i32(0, 0, 0)), give(i32(0, 0, 0)), 0)


def getzon(give):
    kinematic()
    return dif.getzon(1, give(f32(0, 0, 1)), give(i32(0, 0, 0)))


def getlin(give):
    dif.xmn, dif.xmx, dif.ymn, dif.ymx = -75.0, 75.0, -75.0, 75.0
    return dif.getlin(10.0, 0.0, give(f32(0, 0)), give(f32(0, 0)), 0)


def xcirc(give):
    return dif.xcirc(0.0, 0.0, 10.0, 2.0, 0.5, give(f32(0, 0)), give(f32(0, 0)), 0)


def dif_sortin(give):
    gindex = np.asfortranarray(np.array([[1, 2, 3], [4, 5, 6], [7, 8, 9]], np.int32).T)
    return dif.sortin(give(gindex), give(f32(3, 1, 2)), 3)


def sfsortin(give):
    load_silicon()
    smax = 0.45
    n, ret = csf.generate_sf(200.0, smax, csf.csf_xray, 0)
    assert ret == 0 and n > 2
    csf.setsfgls(smax, *csf.est_sfbeams(smax))
    csf.sfsortin(give(-np.arange(n, dtype=np.float64)), n)
    csf.sfact_csf(1, 0, 0)
    return [csf.get_sf(i) for i in range(1, n + 1)]


def mx_sortin(give):
    return mx.sortin(4, give(f32_atoms()), give(i32(1, 2, 3, 4)), give(f32(.1, .2, .3, .4)))


def squeeze(give):
    xpl = f32_atoms()[[1, 2, 3, 0]]
    return mx.squeeze(give(np.asfortranarray(xpl)), give(i32(2, 3, 4, 1)), give(f32(.2, .3, .4, .1)), 4)


def do_mxtal(give):
    load_silicon()
    ret = mx.do_mxtal(np.eye(3), np.zeros(3), [0, 0, 0], [1, 1, 1], [1, 0, 0], give(f32(0, 0, 2)),
                      [0, 0, 0], [0, 0, 0])
    n = mx.get_nxyz()
    return ret, mx.get_xyzdata(n), mx.get_symdata(np.zeros(10 * n, "S1"))


def kyros_cgeev(give):
    silicon_run()
    a = np.asfortranarray(np.array([[1, 2, 0], [3, 4, 1j], [0, 1, -2]], np.complex64))
    return kyros.kyros_cgeev(give(a), 0)


def get_samplingpoints(give):
    silicon_run(samp=3)
    return bloch.get_samplingpoints(give(np.zeros((2, bloch.get_nsampling()), np.int32, order="F")))


def getibinfo(give):
    silicon_run(samp=3)
    n = bloch.get_nsampling()
    return bloch.getibinfo(give(np.zeros((2, n), np.int32, order="F")), give(np.zeros((3, n), order="F")))


def getscm(give):
    silicon_run()
    ndiag, ret = bloch.compute_scm([0, 0])
    assert ret == 0
    return bloch.getscm(100.0, np.zeros(3), give(np.zeros((ndiag, ndiag), np.complex64, order="F")),
                        give(np.zeros(ndiag, np.complex64)), give(np.zeros((3, ndiag), np.int32, order="F")))


def getcalcbeams(give):
    silicon_run()
    return bloch.getcalcbeams(give(np.zeros((3, bloch.getncalcbeams()), np.int32, order="F")))


def getimage(give):
    silicon_run(apr=0.8, samp=3)
    return bloch.getimage(give(i32(120, 480)), give(np.zeros((32, 32, 2), np.float32, order="F")), pix=400, det=32)


def do_stereogram(give):
    kinematic()
    return stereo.do_stereogram(give(np.zeros((6, stereo.get_stereolimit()), order="F")))


CASES = [getg, getzon, getlin, xcirc, dif_sortin, sfsortin, mx_sortin, squeeze, do_mxtal, kyros_cgeev,
         get_samplingpoints, getibinfo, getscm, getcalcbeams, getimage, do_stereogram]


def read_only(a):
    """The values of a in an immutable bytes object, seen as a read-only column-major array."""
    a = np.asarray(a)
    ro = np.frombuffer(a.tobytes(order="F"), a.dtype).reshape(a.shape, order="F")
    assert not ro.flags.writeable
    return ro


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.__name__)
def test_read_only_input_is_copied(case, capfd):
    given = {"read-only": [], "writeable": []}

    def giver(kind, make):
        def give(a):
            arr = make(a)
            given[kind].append((arr, np.array(arr, copy=True)))
            return arr
        return give

    capfd.readouterr()
    got = case(giver("read-only", read_only))
    printed = capfd.readouterr().out
    want = case(giver("writeable", lambda a: np.array(a, order="F")))
    assert capfd.readouterr().out == printed
    np.testing.assert_equal(got, want)
    # the routine writes into what it is given in place, and never into read-only memory
    assert any(not np.array_equal(arr, before) for arr, before in given["writeable"])
    assert all(np.array_equal(arr, before) for arr, before in given["read-only"])
