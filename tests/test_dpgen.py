"""Pattern database: the stereographic mesh, the patterns against plain kinematic runs, the file
read back with numpy, the writer's refusals and the text header."""
import json
import os
import subprocess
import sys
import textwrap

import gemmi
import numpy as np
import pytest
from crystal_loading import load_sites
from interrupting import interrupt

kyros = pytest.importorskip("kyros")
dif, dpgen = kyros.dif, kyros.dpgen

# name: cell, (space group, setting), [(label, x, y, z)]
CRYSTALS = {
    "silicon": ((5.431, 5.431, 5.431, 90, 90, 90), (227, 2), [("Si", .125, .125, .125)]),
    "rutile": ((4.594, 4.594, 2.959, 90, 90, 90), (136, 1), [("Ti", 0, 0, 0), ("O", .3053, .3053, 0)]),
}
TRIANGLE = [(0, 0, 1), (1, 0, 1), (1, 1, 1)]

# The file records, as the format describes them: little-endian, no padding.
HEADER = np.dtype([("zero", "<i4"), ("dx", "<f4"), ("spoints", "<f4", (4, 3)), ("spxy", "<f4", (4, 2)),
                   ("ad", "<f8", (9,)), ("gmx", "<f8", (9,)), ("gmxr", "<f8", (9,)), ("ns", "<i4"),
                   ("nsp", "<i4"), ("bound", "<i4", (4,))])
HEAD = np.dtype([("ix", "<i2"), ("iy", "<i2"), ("nlines", "<i4"), ("sx", "<f4"), ("sy", "<f4"),
                 ("beamdir", "<f4", (3,))])
LINE = np.dtype([("h", "<i2"), ("k", "<i2"), ("l", "<i2"), ("ktype", "<i2"), ("gdist", "<f4"), ("px", "<f4"),
                 ("py", "<f4"), ("inten", "<f4"), ("pz", "<f4")])


def read_database(path):
    """The header and a list of (pattern header, lines) read back from the file."""
    data = open(path, "rb").read()
    assert (HEADER.itemsize, HEAD.itemsize, LINE.itemsize) == (328, 28, 28)
    hdr = np.frombuffer(data, HEADER, 1)[0]
    patterns, at = [], HEADER.itemsize
    for _ in range(hdr["nsp"]):
        head = np.frombuffer(data, HEAD, 1, at)[0]
        at += HEAD.itemsize
        lines = np.frombuffer(data, LINE, head["nlines"], at)
        at += LINE.itemsize * head["nlines"]
        patterns.append((head, lines))
    assert at == len(data)
    return hdr, patterns


def load(name, zone):
    load_sites(*CRYSTALS[name])
    dif.initcontrols()
    dif.setzone(*zone)
    assert dif.diffract() == 1


def generate(name, zone=(0, 0, 1), corners=TRIANGLE, dx0=100, base="db"):
    load(name, zone)
    return dpgen.do_dpgen(dx0, np.array(corners, float).T.reshape(3, -1), base)


class Frame:
    """Cartesian frame of an untilted run on the start zone: x along the run's x-axis reflection,
    z along the zone; built from gemmi's cell matrices."""

    def __init__(self, name, zone):
        cell = gemmi.UnitCell(*CRYSTALS[name][0])
        self.orth = np.array(cell.orth.mat.tolist())
        self.recip = np.array(cell.frac.mat.tolist()).T
        z = self.direct(zone)
        x = self.reciprocal(np.array(dif.gx0, float))
        self.axes = np.array([x, np.cross(z, x), z])

    def direct(self, uvw):
        v = self.orth @ np.asarray(uvw, float)
        return v / np.linalg.norm(v)

    def reciprocal(self, hkl):
        v = self.recip @ np.asarray(hkl, float)
        return v / np.linalg.norm(v)

    def stereo(self, uvw):
        t = self.axes @ self.direct(uvw)
        return t[:2] / (1 + t[2])


def mesh(m, dx):
    """Mesh points (j, i) of the upper hemisphere, their stereographic position and unit vector."""
    j, i = np.meshgrid(np.arange(-m, m + 1), np.arange(-m, m + 1), indexing="ij")
    x, y = j.astype(np.float32) * dx, i.astype(np.float32) * dx
    keep = x * x + y * y <= 1
    x, y, j, i = x[keep].astype(float), y[keep].astype(float), j[keep], i[keep]
    r2 = x * x + y * y
    v = np.stack([2 * x, 2 * y, 1 - r2]) / (1 + r2)
    return j, i, v


def inside(frame, corners, d, tol):
    """Whether Cartesian unit vectors d (3 x n) lie within tol of the inner side of every edge."""
    c = [frame.direct(p) for p in corners]
    ok = np.ones(d.shape[1], bool)
    for e in range(len(c)):
        n = np.cross(c[e], c[(e + 1) % len(c)])
        ok &= (n / np.linalg.norm(n)) @ d >= -tol
    return ok


@pytest.mark.parametrize("name", ["silicon", "rutile"])
def test_file_header_and_mesh_read_back(name, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert generate(name, base="db   ") == 0
    hdr, patterns = read_database("db.bin")
    frame = Frame(name, (0, 0, 1))

    at_before = np.array(dpgen.att)
    gmx = np.array(kyros.metric.gmx)
    assert np.allclose(dpgen.ad, at_before @ gmx, rtol=1e-12, atol=1e-12)
    assert np.allclose(dif.at, np.linalg.inv(dpgen.ad), rtol=1e-6, atol=1e-9)
    cell = gemmi.UnitCell(*CRYSTALS[name][0])
    orth = np.array(cell.orth.mat.tolist())
    assert np.allclose(gmx, orth.T @ orth, rtol=1e-6, atol=1e-4)

    assert hdr["zero"] == 0 and hdr["ns"] == 3 and hdr["dx"] == np.float32(1 / 100)
    assert hdr["nsp"] == len(patterns) > 100
    assert np.array_equal(hdr["spoints"][:3], np.array(TRIANGLE, np.float32))
    assert np.array_equal(hdr["ad"].reshape(3, 3, order="F"), dpgen.ad)
    assert np.array_equal(hdr["gmx"].reshape(3, 3, order="F"), gmx)
    assert np.array_equal(hdr["gmxr"].reshape(3, 3, order="F"), kyros.metric.gmxr)
    assert list(hdr["bound"]) == [dpgen.imin - 1, dpgen.imax + 1, dpgen.jmin - 1, dpgen.jmax + 1]
    for p, xy in zip(TRIANGLE, hdr["spxy"]):
        assert xy == pytest.approx(frame.stereo(p), abs=1e-5)

    heads = np.array([h for h, _ in patterns])
    ij = list(zip(heads["ix"].tolist(), heads["iy"].tolist()))
    assert ij == sorted(ij)  # ix ascending, then iy
    assert min(heads["ix"]) == dpgen.imin and max(heads["ix"]) == dpgen.imax
    assert min(heads["iy"]) == dpgen.jmin and max(heads["iy"]) == dpgen.jmax
    assert np.array_equal(heads["sx"], heads["ix"].astype(np.float32) * hdr["dx"])
    assert np.array_equal(heads["sy"], heads["iy"].astype(np.float32) * hdr["dx"])
    # Every beam direction is a unit vector that projects onto its own mesh point.
    for h in heads:
        d = np.array(h["beamdir"], float)
        assert d @ gmx @ d == pytest.approx(1, abs=1e-5)
        assert frame.stereo(d) == pytest.approx([h["sx"], h["sy"]], abs=1e-5)

    # The patterns are exactly the mesh points inside the triangle (points within 1e-5 of the
    # edge tolerance are left out of the comparison).
    j, i, v = mesh(100, np.float32(0.01))
    d = frame.axes.T @ v
    surely_in = inside(frame, TRIANGLE, d, 1e-4 - 1e-5)
    maybe_in = inside(frame, TRIANGLE, d, 1e-4 + 1e-5)
    kept = set(ij)
    assert {p for p, s in zip(zip(j.tolist(), i.tolist()), surely_in) if s} <= kept
    assert kept <= {p for p, s in zip(zip(j.tolist(), i.tolist()), maybe_in) if s}


@pytest.mark.parametrize("name, zone, corners", [
    ("silicon", (0, 0, 1), TRIANGLE),
    ("rutile", (0, 0, 1), TRIANGLE),
    ("rutile", (1, 1, 0), [(1, 1, 0), (0, 1, 1), (1, 1, 1)]),
])
def test_each_pattern_is_the_spot_list_of_a_run_along_its_beam(name, zone, corners, tmp_path, cpp_program):
    cell, spg, sites = CRYSTALS[name]
    lines = [f"{spg[0]} {spg[1]} " + " ".join(map(str, cell)) + f" {len(sites)}"]
    lines += [f"{lab} {x} {y} {z} 0.5 1.0" for lab, x, y, z in sites]
    lines += [" ".join(map(str, zone)), f"100 {len(corners)}"] + [" ".join(map(str, c)) for c in corners]
    lines += [f"{tmp_path / 'probe'} 37"]
    out = [json.loads(s[1:]) for s in cpp_program("dpgen_probe", input="\n".join(lines) + "\n").splitlines()
           if s.startswith("@")]
    assert out[0]["status"] == 0
    hdr, patterns = read_database(tmp_path / "probe.bin")
    assert hdr["nsp"] == out[0]["ndp"] and len(out) > 5

    gcell = gemmi.UnitCell(*cell)
    recip = np.array(gcell.frac.mat.tolist()).T
    for run in out[1:]:
        assert run["ok"]
        head, spots = patterns[run["k"] - 1]
        strongest = max(s[3] for s in run["spots"])
        expected = {tuple(s[:3]): 100 * s[3] / strongest for s in run["spots"]}
        got = {(s["h"], s["k"], s["l"]): s["inten"] for s in spots}
        assert got.keys() == expected.keys()
        # The weak spots far from the Bragg condition change fastest with the beam direction,
        # which the run takes from tilt angles to within 1e-7 rad.
        for hkl, value in expected.items():
            assert got[hkl] == pytest.approx(value, rel=1e-2 if value >= 1 else 5e-2)
        assert max(got.values()) == 100 and (0, 0, 0) not in got and not spots["ktype"].any()

        # Spots by increasing |g|, placed by an isometry whose third axis is the zone axis of the
        # run and which keeps the handedness.
        g = (recip @ np.array([spots["h"], spots["k"], spots["l"]], float)).T
        assert spots["gdist"] == pytest.approx(np.linalg.norm(g, axis=1), rel=1e-5)
        assert np.all(np.diff(spots["gdist"]) >= 0)
        p = np.array([spots["px"], spots["py"], spots["pz"]], float).T
        scale = 1e-5 * max(1.0, float(spots["gdist"].max()) ** 2)
        assert np.allclose(p @ p.T, g @ g.T, atol=scale)
        zaxis = np.array(gcell.orth.mat.tolist()) @ np.array(run["zone"], float)
        zaxis /= np.linalg.norm(zaxis)
        assert np.allclose(p[:, 2], g @ zaxis, atol=1e-5)
        pairs = np.cross(p[:, None, :], p[None, :, :])[..., 2]
        assert np.allclose(pairs, np.cross(g[:, None, :], g[None, :, :]) @ zaxis, atol=scale)


def test_whole_hemisphere_and_mesh_extent(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    load("silicon", (0, 0, 1))
    for dx0, m in [(300, 300), (104, 103), (105, 104), (120, 119), (100, 100)]:
        dpgen.dx, dpgen.ns = np.float32(1 / dx0), 0
        dpgen.smeshg(0)
        assert (dpgen.imin, dpgen.imax, dpgen.jmin, dpgen.jmax) == (-m, m, -m, m)
    # Without corners every mesh point of the hemisphere is a pattern; set_dpheader and the direct
    # writer store their headers (no patterns were computed: all heads are empty).
    dpgen.set_dpheader(0)
    assert dpgen.dpbin_direct("hemisphere.bin") == 0
    hdr, patterns = read_database("hemisphere.bin")
    assert hdr["nsp"] == len(mesh(100, np.float32(1 / 100))[0])
    assert hdr["ns"] == 0 and not any(h.tobytes().strip(b"\0") for h, _ in patterns)


def no_edge(a, b):
    return f"Error: corner directions {a} and {b} are parallel, of zero length or not finite: they make no edge\n"


# What a generation writes besides its file: the orientation it replaces and the mesh it builds.
STATE = [(dif, "at"), (dpgen, "att"), (dpgen, "ad"), (dpgen, "dx"), (dpgen, "spoints"), (dpgen, "ns"),
         (dpgen, "a0"), (dpgen, "a0t"), (dpgen, "imin"), (dpgen, "imax"), (dpgen, "jmin"), (dpgen, "jmax")]


@pytest.fixture(scope="module")
def triangle_database(tmp_path_factory):
    """The bytes of the silicon triangle database generated right after loading."""
    path = tmp_path_factory.mktemp("reference")
    cwd = os.getcwd()
    os.chdir(path)
    try:
        assert generate("silicon") == 0
    finally:
        os.chdir(cwd)
    return (path / "db.bin").read_bytes()


@pytest.mark.parametrize("dx0, corners, messages", [
    (99.9, TRIANGLE, ["Resolution out of range"]),
    (300.1, TRIANGLE, ["Resolution out of range"]),
    (float("nan"), TRIANGLE, ["Resolution out of range"]),
    (100, [(1, 1, 1)], [no_edge(1, 1)]),  # a single corner has no edge
    (100, [(1, 1, 1)] * 3, [no_edge(1, 2)]),
    (100, [(0, 0, 1), (0, 0, 0), (1, 1, 1)], [no_edge(1, 2)]),
    (100, [(0, 0, 1), (1, 0, 1), (2, 0, 2), (1, 1, 1)], [no_edge(2, 3)]),
    (100, [(0, 0, 1), (1, 0, 1), (0, 0, 2)], [no_edge(3, 1)]),  # the closing edge
    (100, [(0, 0, 1), (1, 0, 1), (1, 1, 1), (0, 1, 1), (1, 1, 2)], ["corner directions out of range"]),
    (100, TRIANGLE[::-1], ["Error writing DPDB: empty data", "ERROR Writing DPDB file!"]),  # nothing inside
])
def test_refused_generation_writes_no_file(dx0, corners, messages, tmp_path, monkeypatch, capfd,
                                           triangle_database):
    """A generation refused for its arguments changes no state: the next one writes the same bytes
    as a first one (the last row is refused after its mesh, which it has made)."""
    monkeypatch.chdir(tmp_path)
    load("silicon", (0, 0, 1))
    state = [np.array(getattr(component, name)) for component, name in STATE]
    capfd.readouterr()
    assert dpgen.do_dpgen(dx0, np.array(corners, float).T, "db") == -1
    out = capfd.readouterr().out
    assert all(m in out for m in messages)
    assert not os.path.exists("db.bin")
    if corners != TRIANGLE[::-1]:
        assert [name for (c, name), v in zip(STATE, state) if not np.array_equal(getattr(c, name), v)] == []
        assert dpgen.do_dpgen(100, np.array(TRIANGLE, float).T, "db") == 0
        assert open("db.bin", "rb").read() == triangle_database


def test_generation_argument_conversion():
    with pytest.raises(ValueError, match="2nd argument `spoints0' of kyros.dpgen.do_dpgen"):
        dpgen.do_dpgen(100, np.zeros((2, 3)), "db")
    assert dpgen.do_dpgen.__doc__.startswith("smesh_err = do_dpgen(dx0,spoints0,fn)")
    assert (dpgen.get_lowres(), dpgen.get_highres(), dpgen.res_low, dpgen.res_high) == (100, 300, 100, 300)
    assert dpgen.readbin_new("no such file") == 0
    with pytest.raises(AttributeError):
        dpgen.res_low = 5


def test_writer_after_a_run(tmp_path, monkeypatch, capfd):
    monkeypatch.chdir(tmp_path)
    assert generate("silicon") == 0
    capfd.readouterr()
    # The pattern list went with the file: nothing more to write or store.
    assert dpgen.dpbin_direct("again.bin") == -1
    dpgen.write_dp(24, 2, 2, 0)
    out = capfd.readouterr().out
    assert out.startswith("Error writing DPDB: empty data") and "Error setting diffraction pattern line: 1" in out
    assert not os.path.exists("again.bin")
    # A fresh header list: ndp empty patterns, once; an unopenable path releases it too.
    dpgen.set_dpheader(0)
    assert dpgen.dpbin_direct("empty.bin") == 0
    hdr, patterns = read_database("empty.bin")
    assert os.path.getsize("empty.bin") == 328 + 28 * hdr["nsp"] and all(len(p) == 0 for _, p in patterns)
    assert dpgen.dpbin_direct("empty.bin") == -1
    dpgen.set_dpheader(0)
    missing = str(tmp_path / "no" / "dir.bin")
    assert dpgen.dpbin_direct(missing) == 4
    assert dpgen.dpbin_direct("empty.bin") == -1
    assert f"Error writing output file: {missing}\n" in capfd.readouterr().out


def test_text_header(tmp_path, monkeypatch, capfd):
    monkeypatch.chdir(tmp_path)
    assert generate("rutile", base=" hdr") == 0  # leading blanks stay in the name
    hdr, _ = read_database(" hdr.bin")
    capfd.readouterr()
    dpgen.write_dpheader(6, 0)
    lines = capfd.readouterr().out.splitlines()
    assert lines[0] == " " * 114 + "#!dmap"
    assert lines[1] == "#Diffraction map generated by Varnex Solutions Inc".rjust(120)
    assert lines[2].lstrip().startswith("#") and len(lines[2]) == 120
    assert lines[3] == "np     3"
    for line, p, xy in zip(lines[4:7], TRIANGLE, hdr["spxy"]):
        assert line[:15] == "".join(f"{v:5.1f}" for v in p)
        assert [float(line[15:25]), float(line[25:35])] == pytest.approx(xy, abs=6e-6)
    for at, label, m in [(7, "AD", hdr["ad"]), (11, "GMX", hdr["gmx"]), (15, "GMR", hdr["gmxr"])]:
        assert lines[at] == label.rjust(100)
        values = [float(line[k:k + 15]) for line in lines[at + 1:at + 4] for k in (0, 15, 30)]
        assert values == pytest.approx(m, rel=6e-5, abs=1e-30)  # five significant digits
    assert lines[19:] == ["dx   0.010000", "bound " + "".join(f"{b:10d}" for b in hdr["bound"]),
                          f"nsp {hdr['nsp']:7d}"]

    # A file channel is created once and appended to; channel 0 is standard error.
    dpgen.write_dpheader(9, 0)
    dpgen.write_dpheader(9, 0)
    assert open("dmap_9.txt").read().splitlines() == lines + lines
    dpgen.write_dpheader(0, 0)
    assert capfd.readouterr().err.splitlines() == lines

    dpgen.cleanup()
    assert dif.get_nbeams() == 0
    dpgen.write_dpheader(6, 0)
    assert capfd.readouterr().out.splitlines()[-1] == "nsp       0"


def test_inmask_against_plain_products(capfd):
    rng = np.random.default_rng(3)
    normals = np.asfortranarray(rng.normal(size=(3, 4)).astype(np.float32))
    for _ in range(200):
        zp = rng.normal(size=3).astype(np.float32)
        for n in range(5):
            d = [np.float32(normals[0, l] * zp[0] + normals[1, l] * zp[1] + normals[2, l] * zp[2])
                 for l in range(n)]
            assert dpgen.inmask(zp, normals, n) == int(all(v >= np.float32(-1e-4) for v in d))
    edge = np.zeros((3, 4), np.float32, order="F")
    edge[2, 0] = 1
    for z, expected in [(0.0, 1), (-1e-4, 1), (-1.001e-4, 0), (-1, 0)]:
        assert dpgen.inmask(np.array([0, 0, z], np.float32), edge, 1) == expected
    assert dpgen.inmask(np.zeros(3, np.float32), edge, -2) == 1
    assert dpgen.inmask(np.zeros(3, np.float32), edge, 5) == 0
    assert "out of range" in capfd.readouterr().out


def test_indexing_module_reads_the_database(tmp_path, monkeypatch):
    xidex = pytest.importorskip("_xidex")
    monkeypatch.chdir(tmp_path)
    assert generate("rutile") == 0
    hdr, patterns = read_database("db.bin")
    b0, b1, b2, b3 = hdr["bound"]
    rows, cols = b3 - b2 + 1, b1 - b0 + 1
    xidex.freeXidex()
    try:
        assert xidex.readDPDB("db.bin") == [0, rows, cols]
        mask = np.zeros(rows * cols, np.int16)
        assert xidex.DPGetMask(mask) == 0
        expect = np.zeros((rows, cols), np.int16)
        for head, _ in patterns:
            expect[b3 - head["iy"], head["ix"] - b0] = 1
        np.testing.assert_array_equal(mask.reshape(rows, cols), expect)
        # The display list of a selected pattern carries that pattern's spots.
        head, spots = patterns[len(patterns) // 2]
        assert xidex.DPListMaskSelect(int(head["ix"] - b0), int(b3 - head["iy"])) == 0
        status, shown = xidex.getDPListKDif(len(spots) + 1)
        assert status == 0
        assert [d[3] for d in shown[1:]] == [(s["h"], s["k"], s["l"]) for s in spots]
        np.testing.assert_allclose([d[:2] for d in shown[1:]],
                                   np.array([spots["px"], spots["py"]]).T * 100 + 256, atol=1e-3)
    finally:
        xidex.freeXidex()


def test_bad_state_is_refused_without_ending_the_process(tmp_path, monkeypatch, capfd):
    monkeypatch.chdir(tmp_path)
    # Without a crystal the mesh is refused; before any kinematic run the orientation matrix is
    # zero: its inverse does not exist.
    script = ("import numpy as np, kyros\n"
              "print('status', kyros.dpgen.do_dpgen(100, np.array([[0., 0, 1]]).T, 'db'))\n")
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True).stdout
    assert "smeshg: no crystal loaded" in out and "status -1" in out
    script = ("import numpy as np, kyros\n"
              "att = np.array([[0.125, 0.125, 0.125, 0.5, 1.0]], np.float32, order='F')\n"
              "kyros.dif.loadcrystal(np.array([5.431] * 3 + [90] * 3, np.float32), att,\n"
              "                      np.array([list('Si'.ljust(10))], dtype='S1'), np.array([227, 2], np.int32))\n"
              "print('status', kyros.dpgen.do_dpgen(100, np.array([[0., 0, 1]]).T, 'db'))\n")
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True).stdout
    assert "INVERTING A MATRIX FAILED, QUITTING..." in out and "status -1" in out
    # Mesh steps and corner counts from Python outside what the arrays hold.
    load("silicon", (0, 0, 1))
    capfd.readouterr()
    for name, value, message in [("dx", 0.0, "mesh step out of range"), ("dx", 1e-6, "mesh step out of range"),
                                 ("ns", 5, "corner directions out of range"),
                                 ("ns", -1, "corner directions out of range")]:
        dpgen.dx, dpgen.ns = np.float32(0.01), 3
        setattr(dpgen, name, value)
        dpgen.smeshg(0)
        assert message in capfd.readouterr().out
    for call in (lambda: dpgen.set_dpheader(0), lambda: dpgen.write_dpheader(6, 0)):
        call()
        assert "corner directions out of range" in capfd.readouterr().out
    # After the release the zone lists are gone: no pattern can be made.
    dpgen.cleanup()
    assert dpgen.do_dpgen(100, np.array(TRIANGLE, float).T, "db") == -1
    assert "ERROR: finding zone axis" in capfd.readouterr().out and not os.path.exists("db.bin")
    # Levels beyond the kept range leave every pattern with its direct beam alone.
    load("silicon", (0, 0, 1))
    dif.intz0 = 50
    capfd.readouterr()
    assert dpgen.do_dpgen(100, np.array(TRIANGLE, float).T, "db") == -1
    out = capfd.readouterr().out
    assert " amplititude is too small for DP #: " in out and "got here with error while writing .dat file" in out
    assert not os.path.exists("db.bin")
    # A spot count beyond the spot list of the last pattern is refused.
    assert generate("silicon") == 0
    capfd.readouterr()
    dpgen.write_dp(24, 1, 10 ** 6, 0)
    assert "fewer entries" in capfd.readouterr().out


def test_ctrl_c_stops_a_hemisphere_and_leaves_a_failed_run(tmp_path):
    """SIGINT during a long generation raises KeyboardInterrupt within a second; no file is left,
    and the next generation runs as after any failed one."""
    script = textwrap.dedent("""
        import sys, os, time, numpy as np, kyros
        sys.path.insert(0, %r)
        from crystal_loading import load_sites
        from test_dpgen import CRYSTALS, TRIANGLE
        dif, dpgen = kyros.dif, kyros.dpgen
        load_sites(*CRYSTALS["silicon"])
        dif.initcontrols()
        assert dif.diffract() == 1
        print("start", flush=True)
        t0 = time.monotonic()
        try:
            dpgen.do_dpgen(300, np.zeros((3, 0)), "db")
            print("not interrupted")
        except KeyboardInterrupt:
            print("interrupted", round(time.monotonic() - t0, 2), os.path.exists("db.bin"), flush=True)
        print("again", dpgen.do_dpgen(100, np.array(TRIANGLE, float).T, "db"), os.path.exists("db.bin"))
    """) % os.path.dirname(__file__)
    before, first, waited, rest = interrupt(script, "start\n", cwd=tmp_path)
    assert before == []
    words = first.split()
    assert words[0] == "interrupted" and words[2] == "False" and waited < 1.0
    assert rest.split() == ["again", "0", "True"]
