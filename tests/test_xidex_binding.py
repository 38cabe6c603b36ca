"""The _xidex records, globals and argument rules as Python sees them."""
import math

import numpy as np
import pytest

import _xidex as x


def fresh(kind):
    """A new record of the given kind, with its destructor run when the test ends."""
    rec = getattr(x, f"new_{kind}")()
    fresh.made.append((kind, rec))
    return rec


fresh.made = []


@pytest.fixture(autouse=True)
def _release_records():
    yield
    while fresh.made:
        kind, rec = fresh.made.pop()
        getattr(x, f"delete_{kind}")(rec)


def test_import_state_and_constants():
    consts = dict(MAX_IMAGESIZE=512, MIN_IMAGESIZE=100, DEF_KERNEL_SIZE=6, Q_INT=1, QY_INT=11,
                  Q_FLOAT=2, QY_FLOAT=12, Q_DOUBLE=4, QY_DOUBLE=14)
    assert {k: getattr(x, k) for k in consts} == consts
    assert x.__doc__ is None
    assert repr(x.cvar) == "<Swig global variables>"
    edc = x.cvar.edc
    assert [x.edc_t_alpha_get(edc), x.edc_t_cc_get(edc), x.edc_t_sigma_get(edc)] == [0.0, 23.75, 2.0]
    assert x.edc_t_get_center(edc) == [256.0, 256.0]
    ximg = x.cvar.ximg
    assert x.IMAGE_img_loaded(ximg) == 0
    with pytest.raises(TypeError, match="^Image loaded is empty or not valid$"):
        x.IMAGE_getImageData(ximg)


def test_records_start_zeroed_and_round_trip():
    h, k, e, img = fresh("HEADER"), fresh("kdif_t"), fresh("edc_t"), fresh("IMAGE")
    assert [x.HEADER_ncol_get(h), x.HEADER_type_get(h), x.kdif_t_rad_get(k), x.edc_t_cc_get(e),
            x.IMAGE_rmode_get(img), x.IMAGE_data_get(img)] == [0, 0, 0.0, 0.0, 0, None]
    for field, value in [("ncol", 65535), ("nrow", 0), ("nlayer", 7), ("type", 14)]:
        getattr(x, f"HEADER_{field}_set")(h, value)
        assert getattr(x, f"HEADER_{field}_get")(h) == value
    x.kdif_t_cx_set(k, 1e300)
    x.kdif_t_ktype_set(k, -32768)
    assert (x.kdif_t_cx_get(k), x.kdif_t_ktype_get(k)) == (1e300, -32768)
    x.edc_t_alpha_set(e, 0.1)
    assert x.edc_t_alpha_get(e) == np.float32(0.1)  # stored as a 32-bit real
    x.edc_t_alpha_set(e, math.inf)
    assert x.edc_t_alpha_get(e) == math.inf
    x.edc_t_set_center(e, 1e300, -2.5)  # 'double' arguments: the 32-bit store overflows to inf
    assert x.edc_t_get_center(e) == [math.inf, -2.5]
    x.IMAGE_ilayer_set(img, True)
    assert x.IMAGE_ilayer_get(img) == 1


def test_array_fields_and_views():
    a, b = fresh("edc_t"), fresh("edc_t")
    x.edc_t_set_center(b, 12.5, 40.0)
    x.edc_t_img_center_set(a, x.edc_t_img_center_get(b))  # copies b's centre
    assert x.edc_t_get_center(a) == [12.5, 40.0]
    k1, k2 = fresh("kdif_t"), fresh("kdif_t")
    x.kdif_t_indx_set(k2, x.kdif_t_indx_get(k1))
    assert x.kdif_t_get_mindex(k2) == [0, 0, 0]
    # the header of an image is a view into it; setting it copies a header
    img, h = fresh("IMAGE"), fresh("HEADER")
    x.HEADER_ncol_set(x.IMAGE_h_get(img), 300)
    assert x.IMAGE_get_width(img) == 300
    x.HEADER_nrow_set(h, 120)
    x.IMAGE_h_set(img, h)
    assert (x.IMAGE_get_width(img), x.IMAGE_get_height(img)) == (0, 120)


def test_setters_ignore_a_missing_record():
    for call in [lambda: x.edc_t_alpha_set(None, 1.0), lambda: x.HEADER_ncol_set(None, 3),
                 lambda: x.edc_t_img_center_set(None, x.edc_t_img_center_get(x.cvar.edc)),
                 lambda: x.IMAGE_data_set(None, None), lambda: x.delete_IMAGE(None)]:
        assert call() is None


E_OVF, E_TYPE, E_VAL, E_ATTR = OverflowError, TypeError, ValueError, AttributeError


def arg_msg(entry, n, kind):
    return f"in method '{entry}', argument {n} of type '{kind}'"


CASES = [
    # (call, exception, message)
    (lambda: x.HEADER_ncol_set(fresh("HEADER"), 65536), E_OVF, arg_msg("HEADER_ncol_set", 2, "unsigned short")),
    (lambda: x.HEADER_ncol_set(fresh("HEADER"), -1), E_OVF, arg_msg("HEADER_ncol_set", 2, "unsigned short")),
    (lambda: x.HEADER_type_set(fresh("HEADER"), 1.0), E_TYPE, arg_msg("HEADER_type_set", 2, "unsigned short")),
    (lambda: x.kdif_t_ktype_set(fresh("kdif_t"), 40000), E_OVF, arg_msg("kdif_t_ktype_set", 2, "short")),
    (lambda: x.kdif_t_cx_set(fresh("kdif_t"), "1"), E_TYPE, arg_msg("kdif_t_cx_set", 2, "double")),
    (lambda: x.kdif_t_cx_set(fresh("kdif_t"), 10**400), E_TYPE, arg_msg("kdif_t_cx_set", 2, "double")),
    (lambda: x.IMAGE_ilayer_set(fresh("IMAGE"), 2.0), E_TYPE, arg_msg("IMAGE_ilayer_set", 2, "int")),
    (lambda: x.IMAGE_rmode_set(fresh("IMAGE"), 2**31), E_OVF, arg_msg("IMAGE_rmode_set", 2, "int")),
    (lambda: x.edc_t_alpha_set(fresh("edc_t"), 1e300), E_OVF, arg_msg("edc_t_alpha_set", 2, "float")),
    (lambda: x.edc_t_sigma_set(fresh("edc_t"), None), E_TYPE, arg_msg("edc_t_sigma_set", 2, "float")),
    (lambda: x.edc_t_set_center(fresh("edc_t"), 1.0, "y"), E_TYPE, arg_msg("edc_t_set_center", 3, "double")),
    (lambda: x.edc_t_alpha_get(fresh("kdif_t")), E_TYPE, arg_msg("edc_t_alpha_get", 1, "struct EDCONTROLS *")),
    (lambda: x.edc_t_alpha_get(None), E_TYPE, arg_msg("edc_t_alpha_get", 1, "struct EDCONTROLS *")),
    (lambda: x.IMAGE_get_width(None), E_TYPE, arg_msg("IMAGE_get_width", 1, "struct IMAGE *")),
    (lambda: x.IMAGE_getImageData(None), E_TYPE, arg_msg("IMAGE_getImageData", 1, "struct IMAGE *")),
    (lambda: x.kdif_t_get_mindex(None), E_TYPE, arg_msg("kdif_t_get_mindex", 1, "struct KDIFDISK *")),
    (lambda: x.HEADER_nrow_get(x.cvar.edc), E_TYPE, arg_msg("HEADER_nrow_get", 1, "struct HEADER *")),
    (lambda: x.IMAGE_h_set(fresh("IMAGE"), None), E_TYPE, arg_msg("IMAGE_h_set", 2, "HEADER *")),
    (lambda: x.IMAGE_data_set(fresh("IMAGE"), 5), E_TYPE, arg_msg("IMAGE_data_set", 2, "void *")),
    (lambda: x.edc_t_img_center_set(fresh("edc_t"), None), E_VAL,
     "invalid null reference in variable 'img_center' of type 'float [2]'"),
    (lambda: x.kdif_t_indx_set(fresh("kdif_t"), None), E_VAL,
     "invalid null reference in variable 'indx' of type 'short [3]'"),
    (lambda: x.kdif_t_indx_set(fresh("kdif_t"), x.edc_t_img_center_get(x.cvar.edc)), E_TYPE,
     arg_msg("kdif_t_indx_set", 2, "short [3]")),
    (lambda: x.HEADER_ncol_set(fresh("HEADER")), E_TYPE, "HEADER_ncol_set expected 2 arguments, got 1"),
    (lambda: x.edc_t_set_center(fresh("edc_t"), 1.0), E_TYPE, "edc_t_set_center expected 3 arguments, got 2"),
    (lambda: x.HEADER_swiginit(1), E_TYPE, "swiginit expected 2 arguments, got 1"),
    (lambda: setattr(x.cvar, "ximg", None), E_VAL, "invalid null reference in variable 'ximg' of type 'IMAGE'"),
    (lambda: setattr(x.cvar, "edc", None), E_VAL, "invalid null reference in variable 'edc' of type 'edc_t'"),
    (lambda: setattr(x.cvar, "edc", fresh("HEADER")), E_TYPE, "in variable 'edc' of type 'edc_t'"),
    (lambda: setattr(x.cvar, "ximg", 3), E_TYPE, "in variable 'ximg' of type 'IMAGE'"),
    (lambda: x.cvar.fitimg, E_ATTR, "Unknown C global variable 'fitimg'"),
    (lambda: setattr(x.cvar, "xtmpl", 1), E_ATTR, "Unknown C global variable 'xtmpl'"),
    # routines of the image store
    (lambda: x.loadXImage(), E_TYPE, "loadXImage expected at least 1 arguments, got 0"),
    (lambda: x.loadXImage("a", 1, 1, 1), E_TYPE, "loadXImage expected at most 3 arguments, got 4"),
    (lambda: x.loadRawImage("a", 0, 2, 100, 100), E_TYPE, "loadRawImage expected at least 6 arguments, got 5"),
    (lambda: x.getCurrentXImage_new(None, None), E_TYPE, "getCurrentXImage_new expected 3 arguments, got 2"),
    (lambda: x.loadXImage(None), E_TYPE, arg_msg("loadXImage", 1, "char const *")),
    (lambda: x.loadXImage(b"file.img"), E_TYPE, arg_msg("loadXImage", 1, "char const *")),
    (lambda: x.loadXMask(None), E_TYPE, arg_msg("loadXMask", 1, "char const *")),
    (lambda: x.loadXTemplateMask(3), E_TYPE, arg_msg("loadXTemplateMask", 1, "char const *")),
    (lambda: x.loadRawImage(None, 0, 2, 100, 100, 1), E_TYPE, arg_msg("loadRawImage", 1, "char const *")),
    (lambda: x.loadXImage("a", 1.5), E_TYPE, arg_msg("loadXImage", 2, "int")),
    (lambda: x.loadXImage("a", 1, 2**31), E_OVF, arg_msg("loadXImage", 3, "int")),
    (lambda: x.loadRawImage("a", 40000, 2, 100, 100, 1), E_OVF, arg_msg("loadRawImage", 2, "short")),
    (lambda: x.loadRawImage("a", 1.0, 2, 100, 100, 1), E_TYPE, arg_msg("loadRawImage", 2, "short")),
    (lambda: x.loadRawImage("a", 0, 2, 100, 100, 1, 1, 32768), E_OVF, arg_msg("loadRawImage", 8, "short")),
    (lambda: x.selectExSHImage("1"), E_TYPE, arg_msg("selectExSHImage", 1, "int")),
    (lambda: x.getXMask("a"), E_TYPE, "Int dimension expected.  'string' given."),
    (lambda: x.getFitMap(2.5), E_TYPE, "Int dimension expected.  'float' given."),
    (lambda: x.getXTemplateMask(None), E_TYPE, "Int dimension expected.  'Python None' given."),
    (lambda: x.getFitImage([3]), E_TYPE, "Int dimension expected.  'list' given."),
    (lambda: x.getCurrentXImage(None, 10), E_TYPE, arg_msg("getCurrentXImage", 1, "void *")),
    (lambda: x.getCurrentXImage(x.cvar.edc, "10"), E_TYPE, arg_msg("getCurrentXImage", 2, "int")),
    (lambda: x.getCurrentXImage_new(x.edc_t_img_center_get(x.cvar.edc), None, None), E_TYPE,
     arg_msg("getCurrentXImage_new", 2, "int *")),
    (lambda: x.getCurrentXImage_new(None, None, None), E_TYPE, arg_msg("getCurrentXImage_new", 1, "void *")),
]


@pytest.mark.parametrize("call, exc, message", CASES)
def test_argument_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message and type(info.value) is exc


@pytest.mark.parametrize("entry", ["selectExSHImage", "getXMask", "loadXMask", "freeXidex",
                                   "HEADER_swigregister"])
def test_interpreter_counts(entry):
    with pytest.raises(TypeError, match=r"takes (exactly one argument|no arguments)"):
        getattr(x, entry)(1, 2)


def test_cvar_assignment_copies_records():
    saved = fresh("edc_t")
    x.edc_t_set_center(saved, *x.edc_t_get_center(x.cvar.edc))
    for f in ("alpha", "cc", "sigma"):
        getattr(x, f"edc_t_{f}_set")(saved, getattr(x, f"edc_t_{f}_get")(x.cvar.edc))
    try:
        e = fresh("edc_t")
        x.edc_t_alpha_set(e, 1.0)
        x.edc_t_cc_set(e, 2.0)
        x.edc_t_sigma_set(e, 3.0)
        x.edc_t_set_center(e, 4.0, 5.0)
        x.cvar.edc = e
        g = x.cvar.edc
        assert [x.edc_t_alpha_get(g), x.edc_t_cc_get(g), x.edc_t_sigma_get(g)] == [1.0, 2.0, 3.0]
        assert x.edc_t_get_center(g) == [4.0, 5.0]
        x.edc_t_sigma_set(x.cvar.edc, 7.5)  # a view of the global writes the global
        assert x.edc_t_sigma_get(x.cvar.edc) == 7.5
    finally:
        x.cvar.edc = saved


def test_deleted_records_are_refused():
    img = x.new_IMAGE()
    h = x.IMAGE_h_get(img)
    x.delete_IMAGE(img)
    x.delete_IMAGE(img)  # a second delete does nothing
    with pytest.raises(TypeError, match=r"argument 1 of type 'struct HEADER \*'"):
        x.HEADER_ncol_get(h)
    with pytest.raises(TypeError, match="^in variable 'ximg' of type 'IMAGE'$"):
        x.cvar.ximg = img
    x.delete_IMAGE(x.cvar.ximg)  # not made by new_IMAGE: nothing happens
    x.delete_edc_t(x.cvar.edc)
    assert x.edc_t_cc_get(x.cvar.edc) > 0
    assert x.HEADER_ncol_get(x.IMAGE_h_get(x.cvar.ximg)) >= 0


def test_set_image_from_numpy_and_read_back(capfd):
    img = fresh("IMAGE")
    a = np.arange(120 * 300, dtype=np.float32).reshape(120, 300) / 7
    assert x.IMAGE_setImage_from_numpy(img, a) == 0
    assert (x.IMAGE_get_width(img), x.IMAGE_get_height(img), x.IMAGE_img_loaded(img)) == (300, 120, 1)
    assert x.IMAGE_getImageData(img) == a.ravel().tolist()
    h = x.IMAGE_h_get(img)
    assert [x.HEADER_nlayer_get(h), x.HEADER_type_get(h), x.IMAGE_ilayer_get(img),
            x.IMAGE_rmode_get(img)] == [1, 2, 1, 1]
    # lossless types and any layout are taken element by element
    b = (np.arange(100 * 100, dtype=np.int16).reshape(100, 100) - 50).T
    assert x.IMAGE_setImage_from_numpy(img, b) == 0
    assert x.IMAGE_getImageData(img) == b.astype(np.float32).ravel().tolist()
    assert x.IMAGE_setImage_from_numpy(img, np.ones((100, 100), ">f4")) == 0
    # a non-array is reported on standard output only
    capfd.readouterr()
    assert x.IMAGE_setImage_from_numpy(img, [[1.0]]) == -1
    assert capfd.readouterr().out == "input must be a numpy array"
    assert x.IMAGE_get_width(img) == 100


@pytest.mark.parametrize("arr, message", [
    (np.zeros((100, 100), np.float64), "Array type is not supported"),
    (np.zeros((100, 100), np.int32), "Array type is not supported"),
    (np.zeros(10000, np.float32), "Python array must have two dimensions"),
    (np.zeros((99, 100), np.float32), "Image dimensions out of predefined bounds"),
    (np.zeros((512, 513), np.float32), "Image dimensions out of predefined bounds"),
])
def test_set_image_from_numpy_refusals(arr, message):
    img = fresh("IMAGE")
    with pytest.raises(TypeError) as info:
        x.IMAGE_setImage_from_numpy(img, arr)
    assert str(info.value) == message
    assert x.IMAGE_img_loaded(img) == 0


def test_image_data_by_type():
    img = fresh("IMAGE")
    assert x.IMAGE_setImage_from_numpy(img, np.zeros((100, 100), np.float32)) == 0
    h = x.IMAGE_h_get(img)
    x.HEADER_type_set(h, 3)
    with pytest.raises(TypeError, match="^Unsupported data type$"):
        x.IMAGE_getImageData(img)
    x.HEADER_ncol_set(h, 0)
    x.HEADER_type_set(h, 2)
    with pytest.raises(TypeError, match="^Image loaded is empty or not valid$"):
        x.IMAGE_getImageData(img)
    # a header claiming more than the buffer holds is refused, not read beyond
    x.HEADER_ncol_set(h, 512)
    x.HEADER_nrow_set(h, 512)
    with pytest.raises(TypeError, match="^Image loaded is empty or not valid$"):
        x.IMAGE_getImageData(img)
    # data planted from a record is read within that record only
    e = fresh("edc_t")
    x.edc_t_set_center(e, 5.0, 6.0)
    x.IMAGE_data_set(img, x.edc_t_img_center_get(e))
    x.HEADER_ncol_set(h, 2)
    x.HEADER_nrow_set(h, 1)
    assert x.IMAGE_getImageData(img) == [5.0, 6.0]
    x.HEADER_ncol_set(h, 3)
    with pytest.raises(TypeError, match="^Image loaded is empty or not valid$"):
        x.IMAGE_getImageData(img)
