"""_xidex against hostile use from Python and hostile files: views of records that are gone,
memory planted in the image records, headers that lie, mutated image and database files.  Each
case must end in a refusal (status or Python error), never in a read or write of memory that is
not there, a huge allocation or a hang."""
import numpy as np
import pytest

import _xidex as x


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
    """The element buffer of an image record, taken before the record was deleted."""
    rec = x.new_IMAGE()
    assert x.IMAGE_setImage_from_numpy(rec, np.ones((100, 100), np.float32)) == 0
    data = x.IMAGE_data_get(rec)
    x.delete_IMAGE(rec)
    return data


def planted_ximg(data, ncol=100, nrow=100, type_code=2):
    """cvar.ximg replaced by a record made here, holding the given memory and header."""
    rec = x.new_IMAGE()
    h = x.IMAGE_h_get(rec)
    for field, value in [("ncol", ncol), ("nrow", nrow), ("nlayer", 1), ("type", type_code)]:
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
     lambda: x.DPListPatternImage(centre_of_gone_record(), 1, 2, 0.0, 0.0, 0.0, 1.0, 1.0, 1), 0),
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
def test_memory_that_is_gone_is_never_touched(call, outcome):
    if isinstance(outcome, type):
        with pytest.raises(outcome):
            call()
    else:
        assert call() == outcome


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
