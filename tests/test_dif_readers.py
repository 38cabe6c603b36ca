"""Readers, print-out and release of a kinematic pattern, the line and circle helpers, and the
intensity levels."""
import json

import numpy as np
import pytest

kyros = pytest.importorskip("kyros")
dif = kyros.dif

from test_dif_pattern import disks, hlines, klines, run  # noqa: E402


def out(capfd):
    return capfd.readouterr().out


def f32(n):
    return np.zeros(n, np.float32)


@pytest.fixture
def window():
    dif.xmn, dif.xmx, dif.ymn, dif.ymx = -75.0, 75.0, -75.0, 75.0


@pytest.mark.parametrize("c0, k0, ends", [
    (10.0, 0.0, [(75, 10), (-75, 10)]),          # horizontal: right edge first, then left
    (0.0, 1.0, [(-75, -75), (75, 75)]),          # through two corners
    (0.0, 1e20, [(0, -75), (0, 75)]),            # vertical at x = 0
    (200.0, 0.5, None),                          # passes above the window
    (75.0, 0.0, [(75, 75), (-75, 75)]),          # along the top edge: ends are inclusive
    (150.0, -1.0, [(75, 75), (75, 75)]),         # touches one corner only
])
def test_getlin_clips_to_the_window(window, c0, k0, ends):
    xl, yl = f32(2) + 99, f32(2) + 99
    dif.getlin(c0, k0, xl, yl, 0)
    if ends is None:
        assert xl.tolist() == [99, 99]
    else:
        np.testing.assert_allclose(np.c_[xl, yl], ends, atol=1e-4)


@pytest.mark.parametrize("x0, y0, r, c, k, points", [
    (0, 0, 1, 0, 0, [(1, 0), (-1, 0)]),
    (0, 0, 1, 2, 0, None),
    (3, 4, 5, 4, 0, [(8, 4), (-2, 4)]),
    (2, 1, 1, -2e20, 1e20, [(2, 2), (2, 0)]),       # vertical line x = 2 through the centre
])
def test_xcirc(x0, y0, r, c, k, points):
    x1, y1 = f32(2) + 99, f32(2) + 99
    dif.xcirc(x0, y0, r, c, k, x1, y1, 0)
    if points is None:
        assert x1.tolist() == [99, 99] and y1.tolist() == [99, 99]
    else:
        np.testing.assert_allclose(np.c_[x1, y1], points, atol=1e-5)


def test_whole_list_readers_check_shapes(capfd):
    assert run("silicon", (1, 1, 1), mode=2, disk=0.16) == 1
    nk, nh, nd = dif.getknum(), dif.gethnum(), dif.getdnum()
    assert min(nk, nh, nd) > 1
    out(capfd)
    assert dif.get_klines(np.zeros((nk - 1, 5), np.float32, order="F")) == -1
    assert dif.get_disks(np.zeros((nd, 5), np.float32, order="F")) == -1
    assert out(capfd).splitlines() == [f" get_klines: the array is {nk - 1} x 5, the Kikuchi list needs {nk} x 5",
                                       f" get_disks: the array is {nd} x 5, the disk list needs {nd} x 6"]
    assert dif.get_hlines(np.zeros((nh - 1, 5), np.float32, order="F")) == -1
    assert out(capfd).split() == ["no", "hlines", "in", "fortran", str(nh - 1), "5", str(nh)]
    # Integers arrive as reals: levels and indices.
    k, h, d = klines(), hlines(), disks()
    assert dif.get_kline(nk)[:5] == pytest.approx(tuple(k[-1]))
    assert dif.get_hline(1)[:5] == pytest.approx(tuple(h[0]))
    assert dif.get_disk(2)[:6] == pytest.approx(tuple(d[1]))
    assert d[0].tolist() == [0, 0, pytest.approx(0.16 * dif.scaler), 0, 0, 0]
    assert set(k[:, 4]) <= set(range(dif.intctl + 1))
    # The records are drawn weakest level first.
    assert (np.diff(k[:, 4]) <= 0).all() and (np.diff(h[:, 4]) <= 0).all()


def test_single_record_readers_out_of_range(capfd):
    assert run("silicon", (1, 1, 0)) == 1
    n = dif.getknum()
    out(capfd)
    assert dif.get_kline(0)[-1] == 1 and dif.get_kline(n + 1)[-1] == 1
    assert [line.split() for line in out(capfd).splitlines()] == [
        ["ERROR:", "RETRIEVING", "KIKUCHI", "LINE#:", "0"], ["ERROR:", "RETRIEVING", "KIKUCHI", "LINE#:", str(n + 1)]]
    assert dif.get_hline(3)[-1] == 1
    assert "ERROR: RETRIEVING HOLZ LINE#:" in out(capfd)
    assert dif.get_disk(0) == (0, 0, 0, 0, 0, 0, 1)
    assert out(capfd).strip() == "ERROR: RETRIEVING DISKS, INDEX OUT OF BOUNDS"


def test_release(capfd):
    assert run("silicon", (1, 1, 0)) == 1
    nbeams = dif.get_nbeams()
    dif.diff_delete()
    out(capfd)
    assert dif.getknum() == 0 and dif.gethnum() == 0 and out(capfd) == ""
    assert dif.getdnum() == 0 and out(capfd).strip() == "ERROR: NO DISKS CREATED"
    assert dif.get_klines(np.zeros((1, 5), np.float32, order="F")) == -1
    assert out(capfd).strip() == "ERROR: RETRIEVING KIKUCHI LINE#:"
    assert dif.get_hlines(np.zeros((1, 5), np.float32, order="F")) == -1
    assert out(capfd).strip() == "ERROR: RETRIEVING H LINE#:"
    assert dif.get_disks(np.zeros((1, 6), np.float32, order="F")) == -1
    assert out(capfd).strip() == "ERROR: NO DISKS CREATED"
    dif.diff_internaldelete(1)
    assert dif.get_nbeams() == nbeams
    dif.diff_internaldelete(0)
    assert dif.get_nbeams() == 0
    # Grading without intensities reports and leaves the lists alone.
    dif.getklist()
    assert "Error" in out(capfd)


def test_metric_conveniences():
    dif.loadcrystal(np.array([4, 4, 4, 90, 90, 90], np.float32), np.zeros((1, 5), np.float32, order="F"),
                    np.array([list("Cu".ljust(10))], dtype="S1"), np.array([1, 1], np.int32))
    assert dif.ang(1, 0, 0, 0, 1, 0) == pytest.approx(90.0)
    assert dif.ang(1, 2, 3, 1, 2, 3) == pytest.approx(0.0, abs=0.05)
    np.testing.assert_allclose(dif.drtrans(1, 0, 0, 1), [0.0625, 0, 0], atol=1e-7)
    np.testing.assert_allclose(dif.drtrans(1, 0, 0, 0), [16, 0, 0], atol=1e-5)
    assert dif.drtrans(1, 0, 0, 5).tolist() == [0, 0, 0]
    assert dif.vlen(1, 1, 0) == pytest.approx(4 * np.sqrt(2))


def test_labelled_dump(capfd):
    assert run("silicon", (1, 1, 0)) == 1
    out(capfd)
    dif.diff_printall()
    text = out(capfd).splitlines()
    titles = ["GList:", "ZNLIST:", "HKL:", "AMP2:", "DLIST:", "KLIST:", "HLIST:", "xmn,xmx,ymn,ymx,xc,yc:",
              "-----Derived crystal parameters----", "dkv", "ratio:", "-----Control parameters----",
              "start zone:", "gctl,zonctl,intctl:", "cl,kv,disks,mode:", "tiltx,tilty,fi,xdef,ydef:",
              "gmax,bmin,sgmax,zone0:", "indexw,center,lindex:", "----Intermediate calculation variables----",
              "bigk,wavel,bigkz,intz0:", "tilt,zone,tiltkt:", "u0,glen,scaler:", "a:", "at:", "amt:", "bmt:"]
    at = [next(i for i, ln in enumerate(text) if ln.split() and ln.split()[0].startswith(t.split()[0]))
          for t in titles]
    assert at == sorted(at)
    assert text[at[2]].split() == ["HKL:", str(dif.get_nbeams())]
    assert text[at[titles.index("indexw,center,lindex:")]].startswith(" indexw,center,lindex:yes")
    assert float(text[at[titles.index("dkv")]].split()[1]) == 200.0
    assert len(text) == at[-1] + 4  # bmt: three rows
    out(capfd)
    dif.diff_printall(1)
    text = out(capfd)
    assert " HKL: " in text and " AMP2: " not in text


# ---- intensity levels of a given beam list ------------------------------------------------------

BEAMS = [(0, 0, 0, 0.0), (1, 0, 0, 10.0), (-1, 0, 0, 10.0), (0, 1, 0, 1.0), (1, 1, 0, 0.1),
         (0, 0, 1, 1e-5), (2, 0, 0, 1e-16), (0, 2, 0, 1e-6)]


def grade(cpp_program, beams, intz0=0.0, intctl=5, mode=2):
    # Cubic a = 4 A; with bigkz = 1/32 the reflection 001 lies on the Ewald sphere.
    text = f"4.0 0.03125 0.05 {intz0} {intctl} {mode}\n{len(beams)}\n"
    text += "".join(f"{h} {k} {l} {a}\n" for h, k, l, a in beams)
    out = cpp_program("level_probe", input=text).splitlines()
    return json.loads(out[-1][1:]), out[:-1]


@pytest.mark.parametrize("intz0, klist, dlist", [
    # 10 -> level 0, 1 -> 1, 0.1 -> 2; -100 is the partner of 100 and draws no line of its own.
    (0.0, [[2, 0], [4, 1], [5, 2]], [[1, 0], [2, 0], [3, 0], [4, 0], [5, 0], [6, 3]]),
    # One decade of offset: every level one step weaker.
    (1.0, [[2, 1], [4, 2], [5, 3]], [[1, 0], [2, 0], [3, 0], [4, 0], [5, 0], [6, 4]]),
])
def test_level_lists(cpp_program, intz0, klist, dlist):
    lists, messages = grade(cpp_program, BEAMS, intz0)
    assert lists["klist"] == klist
    # 001 crosses the disk: its HOLZ level (two decades above its spot level) marks its spot too.
    assert lists["hlist"] == [[6, 3 + int(intz0)]]
    assert lists["dlist"] == dlist
    assert lists["ret"] == 1 and messages == []


def test_level_lists_without_lines(cpp_program):
    lists, messages = grade(cpp_program, [(0, 0, 0, 0.0), (1, 0, 0, 1e-20)], mode=1)
    assert lists == {"klist": [], "hlist": [], "dlist": [[1, 0]], "ret": 1}
    assert messages == [" Info: No Kikuchi lines found           2"]
    lists, messages = grade(cpp_program, [])
    assert lists["ret"] == 0 and lists["dlist"] == []
    assert " Error: calculating diffracted beams" in messages
