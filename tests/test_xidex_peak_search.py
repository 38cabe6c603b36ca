"""The peak search against results recorded from its first, window-by-window implementation
(tests/data/peak_search_recorded.npz), and its interruption by Ctrl-C.

The images are made from integer hashes and rounded Gaussians, so they are the same on every
machine.  Regenerate the record only from a build known to be right:
    python tests/test_xidex_peak_search.py tests/data/peak_search_recorded.npz
"""
import contextlib
import os
import pathlib
import sys
import tempfile
import textwrap

import numpy as np
import pytest
from interrupting import interrupt

import _xidex as x

RECORD = pathlib.Path(__file__).parent / "data" / "peak_search_recorded.npz"


def hashed(n, seed):
    """n pseudo-random 64-bit integers (a fixed integer mixer; no library generator)."""
    h = np.arange(n, dtype=np.uint64) * np.uint64(0x9E3779B97F4A7C15) + np.uint64(seed)
    for shift, mul in ((30, 0xBF58476D1CE4E5B9), (27, 0x94D049BB133111EB)):
        h = (h ^ (h >> np.uint64(shift))) * np.uint64(mul)
    return h ^ (h >> np.uint64(31))


def counts(nrow, ncol, seed, nspots, noise=16):
    """Integer counts: noise below `noise` plus Gaussian spots of full width 3 px, rounded."""
    img = (hashed(nrow * ncol, seed) % np.uint64(noise)).astype(np.float64).reshape(nrow, ncol)
    p = hashed(3 * nspots, seed + 1).reshape(3, nspots)
    sx = 4 + (p[0] % np.uint64(100 * (ncol - 8))).astype(np.float64) / 100
    sy = 4 + (p[1] % np.uint64(100 * (nrow - 8))).astype(np.float64) / 100
    amp = 50 + (p[2] % np.uint64(2000)).astype(np.float64)
    rows, cols = np.mgrid[0:nrow, 0:ncol]
    for x0, y0, a in zip(sx, sy, amp):
        r0, c0 = int(y0), int(x0)
        win = np.s_[max(0, r0 - 8):r0 + 9, max(0, c0 - 8):c0 + 9]
        img[win] += np.rint(a * np.exp(-4 * np.log(2) * ((cols[win] - x0) ** 2 + (rows[win] - y0) ** 2) / 9.0))
    return img


def image_file(path, img, type_code):
    nrow, ncol = img.shape
    dtype = {1: "<i2", 2: "<f4"}[type_code]
    path.write_bytes(np.array([ncol, nrow, 1, type_code], "<u2").tobytes() + img.astype(dtype).tobytes())
    return str(path)


SPOTS = counts(512, 512, 11, 150)
KERNEL5 = np.array([[0, .1, .2, .1, 0], [.1, .5, .8, .4, .1], [.2, .9, 1, .7, .2],
                    [.1, .4, .8, .5, 0], [0, .1, .3, .1, 0]], np.float32)

# name: image, how it is given (array, or a file of that type code), sigma, centre, mask radius,
# spot window, threshold, kernel file contents (a built kernel when None)
CASES = {
    "counts, 7x7 kernel": (SPOTS, "array", 2.0, (250.3, 261.7), 12.0, 7.0, 0.6, None),
    "fractional values, 9x9 kernel, even window": (SPOTS / 3, "array", 3.0, (256.0, 256.0), 20.0, 10.0, 0.5, None),
    "noise only, more maxima than the list holds": (counts(512, 512, 5, 0), "array", 2.0, (200.5, 300.25), 8.0, 5.0, 0.05, None),
    "kernel from a file, one pass": (SPOTS, "array", 2.0, (250.3, 261.7), 12.0, 7.0, 0.6, KERNEL5),
    "16-bit file, 300 x 200, wide window": (counts(200, 300, 3, 40), 1, 1.5, (140.0, 90.0), 6.0, 41.0, 0.55, None),
    "no maximum above the threshold": (counts(128, 128, 9, 0), "array", 2.0, (64.0, 64.0), 6.0, 7.0, 0.999, None),
}


@contextlib.contextmanager
def stdout_text(out):
    """Collects what is written to file descriptor 1 (the module's output) into out[0]."""
    sys.stdout.flush()
    saved = os.dup(1)
    with tempfile.TemporaryFile() as f:
        os.dup2(f.fileno(), 1)
        try:
            yield
        finally:
            os.dup2(saved, 1)
            os.close(saved)
            f.seek(0)
            out.append(f.read().decode())


def run_case(name, tmp):
    img, given, sigma, (cx, cy), rad, window, tau, kernel = CASES[name]
    x.freeXidex()
    x.edc_t_sigma_set(x.cvar.edc, sigma)
    if given == "array":
        assert x.IMAGE_setImage_from_numpy(x.cvar.ximg, img.astype(np.float32)) == 0
    else:
        assert x.loadXImage(image_file(tmp / "image.bin", img, given)) == 0
    kernel_path = None if kernel is None else image_file(tmp / "kernel.bin", kernel, 2)
    ok, th, tw = x.prepareSearch(cx, cy, rad, kernel_path)
    assert ok == 0
    text = []
    with stdout_text(text):
        status = x.searchXPeaks(window, tau)
    n = x.getExpImagePeaks() if status == 0 else 0  # a failed search leaves the previous list
    disks = np.zeros((0, 3))
    if n > 0:
        ok, listed = x.getXKDif(n + 1)
        assert ok == 0
        disks = np.array([d[:3] for d in listed[1:]])
    ok, tmpl = x.getXTemplateMask(th * tw)
    assert ok == 0
    x.freeXidex()
    x.edc_t_sigma_set(x.cvar.edc, 2.0)
    x.edc_t_set_center(x.cvar.edc, 256.0, 256.0)
    return {"status": status, "text": text[0], "count": n, "disks": disks.astype(np.float32),
            "template": np.asarray(tmpl, np.float32)}


@pytest.fixture(scope="module")
def recorded():
    with np.load(RECORD) as f:
        return {k: f[k] for k in f.files}


@pytest.mark.parametrize("name", CASES)
def test_search_gives_the_recorded_peaks(name, recorded, tmp_path):
    got = run_case(name, tmp_path)
    key = name.replace(" ", "_")
    assert got["status"] == recorded[key + ".status"]
    assert got["text"] == str(recorded[key + ".text"])
    assert got["count"] == recorded[key + ".count"]
    want = recorded[key + ".disks"]
    assert got["disks"].shape == want.shape
    np.testing.assert_allclose(got["disks"][:, :2], want[:, :2], rtol=0, atol=1e-5)  # positions, px
    np.testing.assert_allclose(got["disks"][:, 2], want[:, 2], rtol=1e-6)  # display radii from intensities
    np.testing.assert_allclose(got["template"], recorded[key + ".template"], rtol=0, atol=1e-7)


def test_record_covers_the_limits(recorded):
    """The cases reach the list's capacity, a failing search and a one-pass search."""
    assert recorded["noise_only,_more_maxima_than_the_list_holds.count"] == 5000
    assert recorded["no_maximum_above_the_threshold.status"] == -1


@pytest.mark.parametrize("kernel_shape", [(5, 100), (100, 5), (101, 5)])
def test_kernel_as_wide_or_high_as_the_image_finds_nothing(kernel_shape, tmp_path, capfd):
    """No window position in one direction: no correlation, so no reference spot."""
    x.freeXidex()
    assert x.IMAGE_setImage_from_numpy(x.cvar.ximg, counts(100, 100, 1, 5).astype(np.float32)) == 0
    kernel = image_file(tmp_path / "k.bin", np.ones(kernel_shape, np.float32), 2)
    assert x.prepareSearch(50.0, 50.0, 4.0, kernel) == [0, *kernel_shape]
    capfd.readouterr()
    assert x.searchXPeaks(7.0) == -1
    assert capfd.readouterr().out == "Fatal error, cant continue\n"
    x.freeXidex()
    x.edc_t_set_center(x.cvar.edc, 256.0, 256.0)


CHILD = textwrap.dedent("""
    import numpy as np
    import _xidex as x
    dots = np.full((512, 512), 3.0, np.float32)
    dots[::37, ::41] = 900.0
    assert x.IMAGE_setImage_from_numpy(x.cvar.ximg, dots) == 0
    assert x.prepareSearch(256.0, 256.0, 4.0) == [0, 7, 7] and x.searchXPeaks(7.0) == 0
    count = x.getExpImagePeaks()
    # five broad spots searched with a 255 x 255 kernel: both passes run, a second or more each
    r, c = np.mgrid[0:512, 0:512]
    blobs = np.full((512, 512), 3.0)
    for y0, x0 in [(150, 140), (380, 120), (140, 390), (370, 360), (256, 256)]:
        blobs += 1000 * np.exp(-4 * np.log(2) * ((r - y0) ** 2 + (c - x0) ** 2) / 85.0 ** 2)
    assert x.IMAGE_setImage_from_numpy(x.cvar.ximg, np.rint(blobs).astype(np.float32)) == 0
    x.edc_t_sigma_set(x.cvar.edc, 85.0)
    assert x.prepareSearch(256.0, 256.0, 4.0) == [0, 255, 255]
    print("@start", flush=True)
    try:
        x.searchXPeaks(7.0, 0.3)
    except KeyboardInterrupt:
        print("@interrupted", flush=True)
    print("@count kept", x.getExpImagePeaks() == count > 0)
    assert x.prepareSearch(256.0, 256.0, 4.0)[0] == 0 and x.freeXidex() == 0
    print("@usable", flush=True)
""")


def test_ctrl_c_stops_a_long_search():
    _, first, stopped, rest = interrupt(CHILD, "@start\n")
    out = first + rest
    assert [line for line in out.splitlines() if line.startswith("@")] == [
        "@interrupted", "@count kept True", "@usable"], out
    assert first == "@interrupted\n"  # nothing printed before: stopped before the search ended
    assert stopped < 1.0


def write_record(path):
    out = {}
    with tempfile.TemporaryDirectory() as d:
        for name in CASES:
            for k, v in run_case(name, pathlib.Path(d)).items():
                out[name.replace(" ", "_") + "." + k] = v
    np.savez_compressed(path, **out)


if __name__ == "__main__":
    write_record(sys.argv[1])
