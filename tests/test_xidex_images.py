"""Image files and raw files read by _xidex, written here with numpy and read back."""
import numpy as np
import pytest

import _xidex as x

DTYPE = {1: "<i2", 11: "<i2", 2: "<f4", 12: "<f4", 14: "<f4", 4: "<f8", 3: "<c8", 13: "<c8"}


def write_image(path, layers, type_code, header=None, trim=0):
    """An image file: 8-byte header (ncol, nrow, nlayer, type), then the layers row by row."""
    layers = np.asarray(layers)
    nl, nrow, ncol = layers.shape
    hdr = np.array(header if header is not None else (ncol, nrow, nl, type_code), "<u2")
    data = layers.astype(DTYPE[type_code]).tobytes()
    path.write_bytes(hdr.tobytes() + data[:len(data) - trim])
    return str(path)


def stack(nl, nrow, ncol, seed=0):
    rng = np.random.default_rng(seed)
    return rng.integers(-3000, 3000, size=(nl, nrow, ncol)).astype(np.float32) / 4


def ximg_values():
    return np.array(x.IMAGE_getImageData(x.cvar.ximg), np.float32)


def ximg_header():
    h = x.IMAGE_h_get(x.cvar.ximg)
    return (x.HEADER_ncol_get(h), x.HEADER_nrow_get(h), x.HEADER_nlayer_get(h), x.HEADER_type_get(h),
            x.IMAGE_ilayer_get(x.cvar.ximg), x.IMAGE_rmode_get(x.cvar.ximg))


@pytest.fixture
def store(capfd):
    """An empty image store; yields a reader of what the routines printed since the last read."""
    x.freeXidex()
    capfd.readouterr()
    yield lambda: capfd.readouterr()
    x.freeXidex()


@pytest.fixture
def dest():
    """Memory of 512 x 512 32-bit reals designated by a wrapped pointer, and a reader of it."""
    rec = x.new_IMAGE()
    assert x.IMAGE_setImage_from_numpy(rec, np.zeros((512, 512), np.float32)) == 0

    def read(count=512 * 512, type_code=2):
        """The first count elements of the memory, taken as elements of the given type."""
        h = x.IMAGE_h_get(rec)
        x.HEADER_ncol_set(h, count)
        x.HEADER_nrow_set(h, 1)
        x.HEADER_type_set(h, type_code)
        return np.array(x.IMAGE_getImageData(rec), np.float64)

    yield x.IMAGE_data_get(rec), read
    x.delete_IMAGE(rec)


# (layers in the file, type, rmode, layer) -> the layer(s) held afterwards, ilayer
LOADS = [
    (1, 2, 1, 1, [0], 0),
    (1, 1, 1, 1, [0], 0),
    (1, 4, 1, 1, [0], 0),
    (3, 2, 1, 3, [2], 2),       # one layer of a stack read alone
    (3, 12, 2, 1, [0, 1, 2], 1),  # every layer held; the selection keeps the 1-based number
    (3, 11, 1, 2, [1], 1),
    (4, 14, 1, 2, [1], 1),      # type 14: 4-byte reals, as the engine writes them
    (4, 14, 2, 1, [0, 1, 2, 3], 1),
]


@pytest.mark.parametrize("nl, type_code, rmode, layer, held, ilayer", LOADS)
def test_load_image_file(tmp_path, store, nl, type_code, rmode, layer, held, ilayer):
    layers = stack(nl, 120, 150, seed=type_code)
    path = write_image(tmp_path / "a.img", layers, type_code)
    assert x.loadXImage(path, rmode, layer) == 0
    assert store().out == ""
    assert ximg_header() == (150, 120, nl, type_code, ilayer, rmode)
    # the first layer held reads back exactly (integers as ints)
    first = layers[held[0]].astype(DTYPE[type_code]).ravel()
    got = x.IMAGE_getImageData(x.cvar.ximg)
    assert got == first.tolist()
    assert x.IMAGE_img_loaded(x.cvar.ximg) == 1


def test_load_defaults_and_copy_out(tmp_path, store, dest):
    layers = stack(1, 200, 300)
    path = write_image(tmp_path / "a.img", layers, 2)
    assert x.loadXImage(path) == 0
    assert ximg_header() == (300, 200, 1, 2, 0, 1)
    ptr, read = dest
    assert x.getCurrentXImage(ptr, 60000) == 0
    assert store().out == "Current image selection layer: 0\n"
    np.testing.assert_array_equal(read(60000), layers[0].ravel())
    assert x.getCurrentXImage(ptr, 59999) == -1
    assert store().out == ("output memory too small for imageexisting dimension: 60000"
                           "Input dimension: 59999\n")
    # memory the module knows is never written past its end: here a 20-byte record
    small = x.new_edc_t()
    assert x.getCurrentXImage(small, 60000) == -1
    x.delete_edc_t(small)
    assert store().out == ("Current image selection layer: 0\noutput memory too small for image"
                           "existing dimension: 60000Input dimension: 5\n")


@pytest.mark.parametrize("type_code", [1, 2, 4])
def test_copy_current_layer_keeps_element_width(tmp_path, store, dest, type_code):
    layers = stack(3, 100, 110, seed=5)
    path = write_image(tmp_path / "a.img", layers, type_code)
    assert x.loadXImage(path, 1, 2) == 0
    ptr, read = dest
    assert x.getCurrentXImage(ptr, 11000) == 0
    np.testing.assert_array_equal(read(11000, type_code), layers[1].astype(DTYPE[type_code]).ravel())


def test_layer_selection_of_a_stack(tmp_path, store, dest):
    layers = stack(3, 100, 100)
    path = write_image(tmp_path / "s.img", layers, 12)
    assert x.loadXImage(path, 2, 1) == 0
    assert [x.selectExSHImage(3), x.selectExSHImage(4), x.selectExSHImage(0)] == [2, -2, -2]
    assert store().out == "Image index invalid \nImage index invalid \n"
    assert x.getCurrentXImage(dest[0], 10000) == -1
    assert store().out == "Current image selection layer: 2\nUnsupported image type\n"
    np.testing.assert_array_equal(ximg_values(), layers[0].ravel())  # nothing was reloaded
    # a float stack from a raw file: the selection picks the layer copied, never one not held
    raw = tmp_path / "s.raw"
    raw.write_bytes(layers.astype("<f4").tobytes())
    ptr, read = dest
    assert x.loadRawImage(str(raw), 0, 2, 100, 100, 3, 2, 1) == 0
    assert x.selectExSHImage(2) == 1
    assert x.getCurrentXImage(ptr, 10000) == 0
    np.testing.assert_array_equal(read(10000), layers[1].ravel())
    x.IMAGE_ilayer_set(x.cvar.ximg, 3)  # within 0 .. nlayer, but not a layer held
    store()
    assert x.getCurrentXImage(ptr, 10000) == -1
    assert store().out == "Current image selection layer: 3\nCurrent image selection is invalid3\n"


@pytest.mark.parametrize("offset, type_code, nl, rmode, layer", [
    (0, 2, 1, 1, 1), (100, 1, 1, 1, 1), (37, 4, 2, 1, 2), (8, 12, 3, 2, 1), (32767, 11, 2, 1, 2),
])
def test_raw_files(tmp_path, store, offset, type_code, nl, rmode, layer):
    layers = stack(nl, 101, 103, seed=offset)
    path = tmp_path / "r.raw"
    path.write_bytes(b"\x5a" * offset + layers.astype(DTYPE[type_code]).tobytes())
    assert x.loadRawImage(str(path), offset, type_code, 103, 101, nl, rmode, layer) == 0
    assert store().out == ""
    first = layers[0 if rmode == 2 else layer - 1].astype(DTYPE[type_code]).astype(np.float32)
    np.testing.assert_array_equal(ximg_values(), first.ravel())


def test_load_failures(tmp_path, store, capfd):
    good = write_image(tmp_path / "good.img", stack(1, 100, 100), 2)
    assert x.loadXImage(good) == 0
    before = ximg_values()

    def refused(call, out):
        assert call() == -1
        assert store().out == out

    # refusals before the file is read leave the image as it was
    p = write_image(tmp_path / "wide.img", stack(1, 2, 513), 2)
    refused(lambda: x.loadXImage(p), f"Image dimensions out of range 513,2 - 512\nError loading image: {p}\n")
    p = write_image(tmp_path / "c.img", stack(1, 100, 100), 3)
    refused(lambda: x.loadXImage(p), "Image type must be 1 - short int, 2 - float, 3 - complex, "
                                     f"4 - double ...\nError loading image: {p}\n")
    p = write_image(tmp_path / "s.img", stack(2, 100, 100), 12)
    refused(lambda: x.loadXImage(p, 1, 3), f"The selected layer of image out of range3 2\nError loading image: {p}\n")
    refused(lambda: x.loadRawImage(p, 0, 2, 0, 100, 1),
            f"Expected positive integers for image dimensions0,100 - \nError loading image: {p}\n")
    p = str(tmp_path / "missing.img")
    assert x.loadXImage(p) == -1
    assert capfd.readouterr().err == f'read: open "{p}" failed\n'
    (tmp_path / "short.img").write_bytes(b"\x01\x00\x02\x00\x01")
    refused(lambda: x.loadXImage(str(tmp_path / "short.img")),
            "Error reading image file, check if its format is supported\n")
    np.testing.assert_array_equal(ximg_values(), before)

    # failures after the file opened leave no data behind
    p = write_image(tmp_path / "t.img", stack(1, 200, 300), 2, trim=4)
    refused(lambda: x.loadXImage(p), "Error reading image data 59999read in, but expect: 60000\n"
                                     f"Error loading image: {p}\n")
    assert x.IMAGE_img_loaded(x.cvar.ximg) == 0
    assert ximg_header()[:4] == (300, 200, 1, 2)
    refused(lambda: x.loadRawImage(good, -1, 2, 100, 100, 1), f"Error reading image file\nError loading image: {good}\n")
    # a huge declared stack is measured against the file, not allocated
    refused(lambda: x.loadRawImage(good, 0, 14, 512, 512, 32767, 2, 1),
            f"Error reading image data 10002read in, but expect: 8589672448\nError loading image: {good}\n")
    # an engine stack of 2 layers has no fourth layer
    p = write_image(tmp_path / "e.img", stack(2, 100, 100), 14)
    refused(lambda: x.loadXImage(p, 1, 4), f"The selected layer of image out of range4 2\nError loading image: {p}\n")


@pytest.mark.parametrize("loader, getter, what", [
    (x.loadXMask, x.getXMask, "Mask"),
    (x.loadXTemplateMask, x.getXTemplateMask, "Template"),
])
def test_template_and_mask(tmp_path, store, loader, getter, what):
    plane = stack(1, 15, 21)
    path = write_image(tmp_path / "m.img", plane, 2)
    assert loader(path) == [0, 15, 21]
    status, out = getter(400)
    assert status == 0 and out.dtype == np.float32 and out.shape == (400,)
    np.testing.assert_array_equal(out[:315], plane.ravel())
    assert getter(314)[0] == -1
    assert store().out == ("output memory too small for imageexisting dimension: 315"
                           "Input dimension: 314\n")
    # a single-layer type passes whatever nlayer it declares; a float stack type does not
    path = write_image(tmp_path / "m3.img", plane, 2, header=(21, 15, 3, 2))
    assert loader(path)[0] == 0
    path = write_image(tmp_path / "m12.img", stack(2, 15, 21), 12)
    assert loader(path) == [-1, 0, 0]
    assert store().out == f"{what} image can only have one layer\n"
    path = write_image(tmp_path / "m12.img", stack(1, 15, 21), 12)
    assert loader(path)[0] == -1
    assert store().out == f"{what} image must be float type12\n"
    path = write_image(tmp_path / "c.img", stack(1, 15, 21), 3)
    assert loader(path)[0] == -1
    assert store().out == f"{what} image must be float type3\n"
    status, out = getter(315)  # the refused complex image is read as reals, never beyond it
    assert status == 0 and np.all(np.isfinite(out))
    failed = ("Error loading experimental template and/or kernel image" if what == "Template"
              else "Error loading experimental image mask image")
    path = write_image(tmp_path / "z.img", stack(1, 15, 21), 12, header=(21, 15, 0, 12))
    assert loader(path)[0] == -1
    assert store().out == f"The selected layer of image out of range1 0\n{failed}\n"
    path = write_image(tmp_path / "u.img", stack(1, 15, 21), 2, header=(21, 15, 1, 7))
    assert loader(path)[0] == -1
    assert store().out == f"Image data type not supported\n{failed}\n"
    path = write_image(tmp_path / "s.img", stack(1, 15, 21), 2, trim=1)
    assert loader(path)[0] == -1
    assert store().out == f"Error reading image data 314read in, but expect: 315\n{failed}\n"
    assert getter(315)[0] == -1  # the short read left no data


def test_free_and_empty_store(tmp_path, store, capfd):
    status, out = x.getFitMap(10)  # never filled: nothing to copy
    assert status == 0 and out.shape == (10,)
    assert x.getFitImage(0)[0] == 0
    x.loadXMask(write_image(tmp_path / "m.img", stack(1, 10, 10), 2))
    x.loadXImage(write_image(tmp_path / "a.img", stack(1, 100, 100), 2))
    store()
    assert x.freeXidex() == 0
    # (the pattern database is reported only while none was ever loaded, or released)
    assert store().out.removeprefix("Info: DP list is emppty, nothing to free") == (
        "Info: image is empty or not loaded\n" * 3)  # xtmpl, fitimg, fitmap
    assert x.getXMask(10 ** 6)[0] == -1  # the header outlived the buffer
    assert x.selectExSHImage(1) == -2
    assert store().out == ("Image loaded is empty or not valid\n"
                           "No external experimental images are loaded\n")
    with pytest.raises(ValueError):
        x.getXMask(-1)


def test_planted_buffers_are_never_freed(tmp_path, store):
    rec = x.new_IMAGE()
    plane = stack(1, 100, 120)[0]
    assert x.IMAGE_setImage_from_numpy(rec, plane) == 0
    x.cvar.ximg = rec  # ximg now shares rec's buffer
    np.testing.assert_array_equal(ximg_values(), plane.ravel())
    assert x.loadXImage(write_image(tmp_path / "a.img", stack(1, 100, 100, seed=3), 2)) == 0
    assert x.freeXidex() == 0
    np.testing.assert_array_equal(np.array(x.IMAGE_getImageData(rec), np.float32), plane.ravel())
    # setImage_from_numpy on the global makes a buffer of the module's, released by the next load
    assert x.IMAGE_setImage_from_numpy(x.cvar.ximg, plane) == 0
    assert ximg_header() == (120, 100, 1, 2, 1, 1)
    assert x.loadXImage(write_image(tmp_path / "b.img", stack(1, 100, 100, seed=4), 2)) == 0
    x.delete_IMAGE(rec)
