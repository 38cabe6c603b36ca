"""Writes to files report their failures where they happen, and names that would be wrong files
(no base name, a length reaching into the blanks) and image files that would not be whole are
refused before anything is written."""
import json
import os
import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from test_bloch_physics import load_silicon, silicon_run

kyros = pytest.importorskip("kyros")
dif, bloch, dpgen = kyros.dif, kyros.bloch, kyros.dpgen

TESTS = pathlib.Path(__file__).parent


@pytest.mark.parametrize("name, length, message", [
    ("/dev/full", 9, "Writing header data to file failed"),                       # full device
    ("w.img", 8, "File name must not end in a blank: 'w.img   '\n"),              # length beyond the text
    ("", 3, "File name must not end in a blank: '   '\n"),
])
def test_image_file_open_refused(tmp_path, monkeypatch, capfd, name, length, message):
    if name == "/dev/full" and not os.path.exists(name):
        pytest.skip("no /dev/full")
    monkeypatch.chdir(tmp_path)
    capfd.readouterr()
    assert bloch.openimgfile(16, 1, name, length) == 1
    assert bloch.closeimgfile() == 1  # nothing was left open
    assert capfd.readouterr().out == message + "Failed to close the file\n"
    assert os.listdir(tmp_path) == []


def test_image_written_to_a_full_device_fails_at_once(tmp_path):
    """The header fits, the layers (2 KiB, less than one stream buffer) do not: getimage reports
    it (-3, the run released), and the file is no longer open."""
    fn = str(tmp_path / "full.img")
    child = textwrap.dedent(f"""
        import resource, signal, sys
        sys.path.insert(0, {str(TESTS)!r})
        import numpy as np
        import kyros
        from test_bloch_physics import silicon_run
        silicon_run(apr=0.6, samp=1)
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (1000, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
        print(kyros.bloch.openimgfile(16, 2, {fn!r}, {len(fn)}), flush=True)
        ymo = np.zeros((16, 16, 2), np.float32, order="F")
        _, ret = kyros.bloch.getimage(np.array([100, 300], np.int32), ymo, det=16, bsave=1)
        print(ret, kyros.dif.get_nbeams(), flush=True)
        print(kyros.bloch.closeimgfile(), flush=True)
        """)
    out = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True, timeout=120,
                         env={**os.environ, "PYTHONDONTWRITEBYTECODE": "1"}).stdout
    assert out.splitlines() == ["0", "Failed to write data: invalid data",
                                " failed to write data at: " + "%12d%12d" % (100, 300),
                                "-3 0", "Failed to close the file", "1"]
    assert os.path.getsize(fn) <= 1000


@pytest.mark.parametrize("det, thicknesses, blacbed", [
    (8, [100, 300], 0),         # smaller images than the file's
    (16, [100], 0),             # fewer layers
    (16, [100, 300, 500], 0),   # more layers
    (16, [100, 300], 1),        # one layer per thickness and beam
], ids=["smaller images", "fewer layers", "more layers", "a layer per beam"])
def test_image_file_of_another_shape_is_refused_before_writing(tmp_path, capfd, det, thicknesses, blacbed):
    """A file opened for 16 x 16 x 2 takes no layers of another size or count: getimage refuses
    (-3, the run released, as every failed image) before the image or the file is touched."""
    silicon_run(apr=0.6, samp=1)
    fn = str(tmp_path / "bloch.img")
    assert bloch.openimgfile(16, 2, fn, len(fn)) == 0
    layers = len(thicknesses) * (bloch.getncalcbeams() if blacbed else 1)
    ymo = np.zeros((det, det, layers), np.float32, order="F")
    capfd.readouterr()
    _, ret = bloch.getimage(np.array(thicknesses, np.int32), ymo, det=det, bsave=1, blacbed=blacbed)
    assert ret == -3 and capfd.readouterr().out == (
        f" getimage: the image file was opened for 16 x 16 x 2, not det x det x layers = {det} x {det} x {layers}\n")
    assert (ymo == 0).all() and dif.get_nbeams() == 0
    assert bloch.closeimgfile() == 0  # still open, holding its header alone
    assert np.fromfile(fn, "<u2").tolist() == [16, 16, 2, 14]


def test_image_file_takes_the_layers_of_one_call(tmp_path, capfd):
    """A file holds the layers of the one call it was opened for: a second call of the same shape
    is refused (-3, the run released) before the image or the file is touched, so the file closed
    holds exactly the layers its header counts, those of the first call."""
    fn = str(tmp_path / "bloch.img")
    silicon_run(apr=0.6, samp=1)
    assert bloch.openimgfile(16, 2, fn, len(fn)) == 0
    first, ret = bloch.getimage(np.array([100, 300], np.int32), np.zeros((16, 16, 2), np.float32, order="F"),
                                det=16, bsave=1)
    assert ret == 0 and first.max() > 0
    silicon_run(apr=0.6, samp=1)
    capfd.readouterr()
    ymo, ret = bloch.getimage(np.array([500, 700], np.int32), np.zeros((16, 16, 2), np.float32, order="F"),
                              det=16, bsave=1)
    assert ret == -3 and (ymo == 0).all() and dif.get_nbeams() == 0
    assert capfd.readouterr().out == (" getimage: the image file already holds the 2 layers it was opened for:"
                                      " close it and open another with bloch.openimgfile\n")
    assert bloch.closeimgfile() == 0
    data = open(fn, "rb").read()
    assert np.frombuffer(data[:8], "<u2").tolist() == [16, 16, 2, 14] and len(data) == 8 + 4 * 16 * 16 * 2
    assert np.array_equal(np.frombuffer(data[8:], "<f4").reshape(2, 16, 16), first.transpose(2, 0, 1))


@pytest.mark.parametrize("det, layers", [(0, 1), (-16, 1), (65536, 1), (16, 0), (16, -1), (16, 65536)])
def test_image_file_of_no_size_or_beyond_its_header_is_not_opened(tmp_path, capfd, det, layers):
    """Sizes and layer counts outside 1 .. 65535 (the header's 16 bits) are refused before anything
    is opened: no file is made and the file already open stays open, taking layers as before."""
    first, refused = str(tmp_path / "first.img"), str(tmp_path / "refused.img")
    assert bloch.openimgfile(16, 1, first, len(first)) == 0
    capfd.readouterr()
    assert bloch.openimgfile(det, layers, refused, len(refused)) == 1
    assert capfd.readouterr().out == ("Image file not opened: rows, columns and layers must each be 1 to 65535, "
                                      f"not {det} x {det} x {layers}\n")
    assert not os.path.exists(refused)
    silicon_run(apr=0.6, samp=1)
    assert bloch.getimage([100], np.zeros((16, 16, 1), np.float32, order="F"), det=16, bsave=1)[1] == 0
    assert bloch.closeimgfile() == 0
    assert np.fromfile(first, "<u2")[:4].tolist() == [16, 16, 1, 14] and os.path.getsize(first) == 8 + 4 * 16 * 16


def test_image_file_of_the_largest_size_and_count(tmp_path):
    fn = str(tmp_path / "largest.img")
    assert bloch.openimgfile(65535, 65535, fn, len(fn)) == 0 and bloch.closeimgfile() == 0
    assert np.fromfile(fn, "<u2").tolist() == [65535, 65535, 65535, 14]


@pytest.mark.parametrize("base", ["", " " * 256])
def test_database_without_base_name_refused(tmp_path, monkeypatch, capfd, base):
    monkeypatch.chdir(tmp_path)
    load_silicon()
    dif.initcontrols()
    assert dif.diffract() == 1
    at = dif.at.copy()
    capfd.readouterr()
    spoints = np.array([[0, 0, 1], [1, 0, 1], [1, 1, 1]], float).T
    assert dpgen.do_dpgen(150.0, spoints, base) == 4
    assert capfd.readouterr().out == " Error: no base name for the database file\n"
    assert os.listdir(tmp_path) == [] and np.array_equal(dif.at, at)


@pytest.mark.parametrize("threads", ["1", "3"])
@pytest.mark.parametrize("save", [False, True], ids=["kept", "saved"])
def test_image_run_out_of_memory_anywhere(cpp_program, tmp_path, monkeypatch, threads, save):
    """Whichever allocation of getimage fails, the call returns -3 with a line saying so and the run
    released, as every failed image, and raises nothing; the file to save into holds its header
    alone.  (A failure that is made up for, such as a worker thread not started, gives the image of
    a call without it.)"""
    scipy_openblas32 = pytest.importorskip("scipy_openblas32")
    lib = f"{scipy_openblas32.get_lib_dir()}/{scipy_openblas32.get_library(True)}"
    monkeypatch.setenv("KYROS_NUM_THREADS", threads)
    det = 16
    out = cpp_program("image_memory_probe", lib, det, tmp_path / "m.img" if save else "-")
    calls, lines = [], []
    for line in out.splitlines():
        if line.startswith("@"):
            calls.append({**json.loads(line[1:]), "lines": lines})
            lines = []
        else:
            lines.append(line)
    whole = 8 + 4 * det * det * 2 if save else -1
    *failing, last = calls
    assert len(failing) > 20 and not last["failed"] and last["ret"] == 0 and last["same"] and last["bytes"] == whole
    for c in failing:
        assert c["failed"] and not c["threw"], c
        if c["ret"] == 0:
            assert c["same"] and c["lines"] == [] and c["bytes"] == whole, c
        else:
            assert c["ret"] == -3 and c["released"] and any(" no memory for " in s for s in c["lines"]), c
            assert c["bytes"] == (8 if save else -1), c
    assert " getimage: no memory for the image run" in (line for c in failing for line in c["lines"])
