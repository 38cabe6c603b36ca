"""_xidex against hostile use from Python and hostile files: views of records that are gone,
memory planted in the image records, headers that lie, sizes at the ends of their ranges, file
names that name another file, streams without a size.  Each case must end in a refusal (status
or Python error), never in a read or write of memory that is not there or a huge allocation."""
import numpy as np
import pytest

import _xidex as x
from test_xidex_database import dpdb_bytes, spots


@pytest.fixture(autouse=True)
def clean(capfd):
    x.freeXidex()
    yield
    x.freeXidex()
    x.edc_t_sigma_set(x.cvar.edc, 2.0)
    x.edc_t_set_center(x.cvar.edc, 256.0, 256.0)
    capfd.readouterr()


def gone(kind, view=None):
    """A record made and deleted, or the view of one of its fields taken before deleting it."""
    rec = getattr(x, f"new_{kind}")()
    if view is not None:
        rec_view = getattr(x, f"{kind}_{view}_get")(rec)
    getattr(x, f"delete_{kind}")(rec)
    return rec if view is None else rec_view


def freed_buffer():
    """The element buffer of an image record, taken before a new image replaced it."""
    rec = x.new_IMAGE()
    assert x.IMAGE_setImage_from_numpy(rec, np.ones((100, 100), np.float32)) == 0
    data = x.IMAGE_data_get(rec)
    assert x.IMAGE_setImage_from_numpy(rec, np.ones((100, 100), np.float32)) == 0
    x.delete_IMAGE(rec)
    return data


def planted_ximg(data):
    """cvar.ximg replaced by a record made here, holding the given memory as 100 x 100 reals."""
    rec = x.new_IMAGE()
    h = x.IMAGE_h_get(rec)
    for field, value in [("ncol", 100), ("nrow", 100), ("nlayer", 1), ("type", 2)]:
        getattr(x, f"HEADER_{field}_set")(h, value)
    x.IMAGE_data_set(rec, data)
    x.cvar.ximg = rec
    x.delete_IMAGE(rec)


def centre_of_gone_record():
    return gone("edc_t", "img_center")


# Views of memory that is gone: every use is refused (status or TypeError), nothing is touched.
GONE = [
    ("getImageCenter", lambda: x.getImageCenter(centre_of_gone_record(), centre_of_gone_record()), TypeError),
    ("img_center from a gone record", lambda: x.edc_t_img_center_set(x.cvar.edc, centre_of_gone_record()),
     TypeError),
    ("indx from a gone record", lambda: x.kdif_t_indx_set(x.new_kdif_t(), gone("kdif_t", "indx")), TypeError),
    ("pattern image into a gone record",
     lambda: x.DPListPatternImage(centre_of_gone_record(), 1, 2, 0.0, 0.0, 0.0, 1.0, 1.0, 0), 0),
    ("layer copied into a freed buffer",
     lambda: (x.IMAGE_setImage_from_numpy(x.cvar.ximg, np.ones((100, 100), np.float32)),
              x.getCurrentXImage(freed_buffer(), 100 * 100))[1], -1),
    ("experimental image in a freed buffer: elements",
     lambda: (planted_ximg(freed_buffer()), x.IMAGE_getImageData(x.cvar.ximg))[1], TypeError),
    ("experimental image in a freed buffer: loaded",
     lambda: (planted_ximg(freed_buffer()), x.IMAGE_img_loaded(x.cvar.ximg))[1], 0),
    ("experimental image in a freed buffer: search",
     lambda: (planted_ximg(freed_buffer()), x.prepareSearch(50.0, 50.0, 5.0))[1], [-1, 0, 0]),
]


@pytest.mark.parametrize("call, outcome", [c[1:] for c in GONE], ids=[c[0] for c in GONE])
def test_memory_that_is_gone_is_never_touched(tmp_path, db_bytes, call, outcome):
    (tmp_path / "db.bin").write_bytes(db_bytes[0])
    assert x.readDPDB(str(tmp_path / "db.bin"))[0] == 0  # pattern 0 selected: one to draw
    if isinstance(outcome, type):
        with pytest.raises(outcome):
            call()
    else:
        assert call() == outcome


REUSE = [("IMAGE", "HEADER", lambda r: x.IMAGE_rmode_set(r, 7)),
         ("IMAGE", "edc_t", lambda r: x.IMAGE_data_set(r, None)),
         ("edc_t", "HEADER", lambda r: x.edc_t_set_center(r, 1.0, 2.0)),
         ("HEADER", "edc_t", lambda r: x.HEADER_ncol_get(r))]
FILL = {"HEADER": (x.HEADER_ncol_set, x.HEADER_ncol_get, 3), "edc_t": (x.edc_t_cc_set, x.edc_t_cc_get, 5.0)}


@pytest.mark.parametrize("old, new, use", REUSE, ids=[f"{a} over {b}" for a, b, _ in REUSE])
def test_views_of_deleted_records_never_reach_a_new_record(old, new, use):
    """The allocator hands the address of a deleted record to the next record of its size class
    (here most of the new records): a view kept of the old record must neither use the new one
    as the old kind nor delete it."""
    olds = [getattr(x, f"new_{old}")() for _ in range(40)]
    for r in olds:
        getattr(x, f"delete_{old}")(r)
    news = [getattr(x, f"new_{new}")() for _ in range(80)]
    put, get, value = FILL[new]
    try:
        for r in news:
            put(r, value)
        for r in olds:
            with pytest.raises(TypeError):
                use(r)
            getattr(x, f"delete_{old}")(r)
        assert [get(r) for r in news] == [value] * len(news)
    finally:
        for r in news:
            getattr(x, f"delete_{new}")(r)


def test_image_buffer_of_a_deleted_record():
    """A record's buffer goes with the record, unless ximg shares it: then ximg keeps it until
    ximg is next replaced or released; or unless its address was handed out: then it stays."""
    plane = np.arange(100 * 120, dtype=np.float32).reshape(100, 120)
    rec = x.new_IMAGE()
    assert x.IMAGE_setImage_from_numpy(rec, plane) == 0
    x.cvar.ximg = rec
    x.delete_IMAGE(rec)
    np.testing.assert_array_equal(x.IMAGE_getImageData(x.cvar.ximg), plane.ravel())
    shared = x.IMAGE_data_get(x.cvar.ximg)
    assert x.freeXidex() == 0
    assert x.getCurrentXImage(shared, 100 * 120) == -1  # released with ximg
    rec = x.new_IMAGE()
    assert x.IMAGE_setImage_from_numpy(rec, plane) == 0
    own = x.IMAGE_data_get(rec)
    assert x.IMAGE_setImage_from_numpy(x.cvar.ximg, plane) == 0
    assert x.getCurrentXImage(own, 100 * 120) == 0
    x.delete_IMAGE(rec)
    assert x.getCurrentXImage(own, 100 * 120) == 0  # its address was handed out: it stays


def test_a_header_view_is_not_a_header_record():
    img = x.new_IMAGE()
    try:
        assert x.IMAGE_setImage_from_numpy(img, np.ones((100, 100), np.float32)) == 0
        x.delete_HEADER(x.IMAGE_h_get(img))  # not a record of its own: nothing happens
        assert x.IMAGE_get_width(img) == 100 and len(x.IMAGE_getImageData(img)) == 100 * 100
    finally:
        x.delete_IMAGE(img)


LARGEST = 2**31 - 1
# Sizes from Python at the ends of their ranges: a refusal, with sizes computed without overflow.
HUGE = [
    ("pattern image of the largest sizes",
     lambda c: x.DPListPatternImage(c, LARGEST, LARGEST, 0.0, 0.0, 0.0, 1.0, 1.0, 1), 0,
     f"output memory too small for imageexisting dimension: 2Input dimension: {LARGEST**2}\n"),
    ("pattern image of negative sizes",
     lambda c: x.DPListPatternImage(c, -LARGEST - 1, LARGEST, 0.0, 0.0, 0.0, 1.0, 1.0, 1), 0,
     "output memory too small for imageexisting dimension: 2Input dimension: 0\n"),
]


@pytest.mark.parametrize("call, status, out", [c[1:] for c in HUGE], ids=[c[0] for c in HUGE])
def test_sizes_at_the_ends_of_their_ranges(capfd, call, status, out):
    capfd.readouterr()
    assert call(x.edc_t_img_center_get(x.cvar.edc)) == status
    assert capfd.readouterr().out == out


@pytest.mark.parametrize("call", [
    lambda p: x.readDPDB(p), lambda p: x.loadXImage(p), lambda p: x.loadXMask(p),
    lambda p: x.loadXTemplateMask(p), lambda p: x.loadRawImage(p, 0, 2, 100, 100, 1),
    lambda p: x.prepareSearch(100.0, 100.0, 5.0, p)], ids=["readDPDB", "loadXImage", "loadXMask",
                                                         "loadXTemplateMask", "loadRawImage", "prepareSearch"])
def test_a_file_name_with_a_null_character_names_no_file(tmp_path, db_bytes, call):
    """The name up to the null character is another file, which must not be read."""
    (tmp_path / "f").write_bytes(db_bytes[0])
    assert x.IMAGE_setImage_from_numpy(x.cvar.ximg, np.ones((200, 200), np.float32)) == 0
    with pytest.raises(TypeError, match=r"argument \d of type 'char const \*'"):
        call(str(tmp_path / "f") + "\0.img")


def test_live_views_still_work():
    """The refusals above leave the uses of live memory as they were."""
    e = x.new_edc_t()
    try:
        c = x.edc_t_img_center_get(e)
        x.edc_t_set_center(x.cvar.edc, 7.5, 9.0)
        assert x.getImageCenter(c, c) is None
        x.edc_t_img_center_set(x.cvar.edc, c)
        assert x.edc_t_get_center(x.cvar.edc) == [9.0, 0.0]  # x, then y, stored at one place
    finally:
        x.delete_edc_t(e)


def pattern_spots(rng, label, n=12):
    pts = [(r * np.cos(a), r * np.sin(a)) for r, a in zip(rng.uniform(1.5, 4.5, n), rng.uniform(0, 2 * np.pi, n))]
    return spots([(label, k + 1, -k, px, py, rng.uniform(20, 100)) for k, (px, py) in enumerate(pts)])


@pytest.fixture(scope="module")
def db_bytes():
    rng = np.random.default_rng(3)
    pats = [(ix, iy, (ix, iy, 10), pattern_spots(rng, 3 * iy + ix)) for iy in range(3) for ix in range(3)]
    return dpdb_bytes(pats, (-1, 3, -1, 3)), pats


def spot_image(lines, size=256, cx=128.0, cy=128.0):
    rows, cols = np.mgrid[0:size, 0:size]
    img = np.full((size, size), 2.0)
    for sx, sy, inten in zip(lines["px"] * 23.75 + cx, lines["py"] * 23.75 + cy, lines["inten"]):
        img += 10 * inten * np.exp(-4 * np.log(2) * ((cols - sx) ** 2 + (rows - sy) ** 2) / 9.0)
    img += 5000 * np.exp(-4 * np.log(2) * ((cols - cx) ** 2 + (rows - cy) ** 2) / 36.0)
    return img.astype(np.float32)


@pytest.fixture
def searched(tmp_path, db_bytes):
    """A database read and the peaks of an image of its pattern 4 found: ready to index."""
    path = tmp_path / "db.bin"
    path.write_bytes(db_bytes[0])
    assert x.readDPDB(str(path))[0] == 0
    assert x.IMAGE_setImage_from_numpy(x.cvar.ximg, spot_image(db_bytes[1][4][3])) == 0
    assert x.prepareSearch(128.0, 128.0, 12.0)[0] == 0
    assert x.searchXPeaks(7.0) == 0
    return str(path)


def lying_header(ncol, nrow):
    """cvar.ximg replaced by a record whose 512 x 512 buffer is described by another header."""
    rec = x.new_IMAGE()
    assert x.IMAGE_setImage_from_numpy(rec, np.ones((512, 512), np.float32)) == 0
    x.HEADER_ncol_set(x.IMAGE_h_get(rec), ncol)
    x.HEADER_nrow_set(x.IMAGE_h_get(rec), nrow)
    x.cvar.ximg = rec
    return rec


# (ncol, nrow) of a header that lies about a 512 x 512 buffer: a plane beyond the largest image
# or beyond the buffer is never sized, allocated or read from the header.
LIES = [(65535, 4), (4, 65535), (65535, 65535), (513, 512), (0, 512)]


@pytest.mark.parametrize("ncol, nrow", LIES)
def test_lying_header_of_the_experimental_image(searched, ncol, nrow):
    rec = lying_header(ncol, nrow)
    try:
        assert x.indexXPeaks(5.0, 11.0, 5.0) == -1
        assert x.searchXPeaks(7.0) == -1
        assert x.prepareSearch(2.0, 2.0, 1.0)[0] == -1
    finally:
        x.delete_IMAGE(rec)


def test_streams_of_unknown_length():
    """A device or pipe cannot show that it holds what a header asks for: an image of more than a
    gigabyte is refused before any buffer is made; smaller ones are read as from a file."""
    assert x.loadRawImage("/dev/zero", 0, 14, 512, 512, 32767, 2, 1) == -1
    assert x.loadRawImage("/dev/zero", 0, 12, 100, 120, 3, 2, 1) == 0
    assert x.IMAGE_getImageData(x.cvar.ximg) == [0.0] * 12000
    assert x.readDPDB("/dev/zero") == [0, 1, 1]  # a header of zeros: no pattern, a 1 x 1 grid
