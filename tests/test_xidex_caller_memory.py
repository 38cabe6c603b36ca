"""_xidex and memory the caller designates by wrapped pointers: memory another module of the same
binding kind made is used as given (no size can be known); memory of this module is size-checked
while it lives and refused once freed; an element buffer whose address was handed out outlives
its record.  Also the record classes' instance initialisation, the database reader's pattern
count, and the single-layer loader's stack codes."""
import os
import subprocess
import sys
import sysconfig
import textwrap

import numpy as np
import pytest

import _xidex as x
from test_xidex_database import SMALL, BOUND, dpdb_bytes, spots, write_dpdb

SWIG_VERSION = "4.2.1"  # the generator _xidex is built with

# A module of the same binding kind with memory of its own: static storage, so that no address
# this module hands out was ever memory of _xidex.
FOREIGN_I = textwrap.dedent("""\
    %module foreign
    %{
    static float storage[512 * 512 + 16];
    static float *floats(int i) { return storage + i; }
    static short *shorts(void) { return (short *)storage; }
    static int *ints(int i) { return (int *)storage + i; }
    static void *memory(void) { return storage; }
    static PyObject *bytes_at(int offset, int bytes) {
      return PyBytes_FromStringAndSize((const char *)storage + offset, bytes);
    }
    static void fill_with(float v) { for (int i = 0; i < 512 * 512 + 16; ++i) storage[i] = v; }
    %}
    float *floats(int i);
    short *shorts(void);
    int *ints(int i);
    void *memory(void);
    PyObject *bytes_at(int offset, int bytes);
    void fill_with(float v);
    """)


@pytest.fixture(scope="module")
def foreign(tmp_path_factory):
    """The other module, generated and compiled here."""
    swig = pytest.importorskip("swig")
    assert swig.__version__ == SWIG_VERSION
    d = tmp_path_factory.mktemp("foreign")
    (d / "foreign.i").write_text(FOREIGN_I)
    env = dict(os.environ, SWIG_LIB=swig.SWIG_LIB_ENV["SWIG_LIB"])
    subprocess.run([os.path.join(swig.BIN_DIR, "swig"), "-python", "-o", str(d / "foreign_wrap.c"),
                    "-outdir", str(d), str(d / "foreign.i")], check=True, env=env, cwd=d)
    so = d / ("_foreign" + sysconfig.get_config_var("EXT_SUFFIX"))
    subprocess.run([os.environ.get("CC", "cc"), "-shared", "-fPIC", "-O1", "-w",
                    "-I" + sysconfig.get_paths()["include"], str(d / "foreign_wrap.c"), "-o", str(so)],
                   check=True, cwd=d)
    sys.path.insert(0, str(d))
    try:
        import _foreign
    finally:
        sys.path.remove(str(d))
    _foreign.fill_with(0.0)
    return _foreign


def floats_of(foreign, n, offset=0):
    return np.frombuffer(foreign.bytes_at(4 * offset, 4 * n), np.float32)


@pytest.fixture(autouse=True)
def clean(capfd):
    x.freeXidex()
    capfd.readouterr()
    yield
    x.freeXidex()
    x.edc_t_set_center(x.cvar.edc, 256.0, 256.0)
    capfd.readouterr()


# ---- instance initialisation of the record classes ---------------------------------------------

class Shell:
    """An instance of a class the Python layer would build from the record entries."""


@pytest.mark.parametrize("prefix", ["edc_t", "kdif_t", "HEADER", "IMAGE"])
def test_swiginit_chains_pointers_and_refuses_other_values(prefix):
    init, new, delete = (getattr(x, f"{prefix}_swiginit"), getattr(x, f"new_{prefix}"),
                         getattr(x, f"delete_{prefix}"))
    inst, first, second = Shell(), new(), new()
    try:
        assert init(inst, first) is None and inst.this is first
        with pytest.raises(TypeError, match="^Attempt to append a non SwigPyObject$"):
            init(inst, 5)
        assert init(inst, second) is None and first.next() is second
        assert init(inst, second) is None and init(inst, first) is None  # already chained
        assert first.next() is second and second.next() is None
    finally:
        delete(first)
        delete(second)


# ---- memory another module made ----------------------------------------------------------------

def test_image_centre_into_and_arrays_from_foreign_memory(foreign):
    x.edc_t_set_center(x.cvar.edc, 12.5, -3.25)
    assert x.getImageCenter(foreign.floats(0), foreign.floats(7)) is None
    assert floats_of(foreign, 8)[[0, 7]].tolist() == [12.5, -3.25]
    rec = x.new_edc_t()
    try:
        x.edc_t_img_center_set(rec, foreign.floats(6))  # (.., -3.25 at 7)
        assert x.edc_t_get_center(rec) == [0.0, -3.25]
    finally:
        x.delete_edc_t(rec)
    k = x.new_kdif_t()
    try:
        foreign.fill_with(1.0)
        x.kdif_t_indx_set(k, foreign.shorts())
        assert x.kdif_t_get_mindex(k) == np.frombuffer(foreign.bytes_at(0, 6), np.int16).tolist() == [0, 16256, 0]
    finally:
        x.delete_kdif_t(k)


def test_current_layer_copied_into_foreign_memory(foreign, capfd):
    plane = np.arange(100 * 120, dtype=np.float32).reshape(100, 120) / 7
    assert x.IMAGE_setImage_from_numpy(x.cvar.ximg, plane) == 0
    foreign.fill_with(-1.0)
    assert x.getCurrentXImage(foreign.memory(), 100 * 120) == 0
    np.testing.assert_array_equal(floats_of(foreign, 100 * 120), plane.ravel())
    foreign.fill_with(-1.0)
    assert x.getCurrentXImage_new(foreign.floats(16), foreign.ints(0), foreign.ints(1)) == 0
    assert np.frombuffer(foreign.bytes_at(0, 8), np.int32).tolist() == [12000, 2]
    np.testing.assert_array_equal(floats_of(foreign, 100 * 120, offset=16), plane.ravel())
    assert capfd.readouterr().out == "Current image selection layer: 1\n" * 2


def test_image_planted_in_foreign_memory(foreign):
    """An image record whose data is memory of another module: read as its header says, searched
    and taken as the experimental image."""
    foreign.fill_with(0.0)
    plane = np.zeros((100, 100), np.float32)
    plane[50, 50] = 1.0
    rec = x.new_IMAGE()
    try:
        h = x.IMAGE_h_get(rec)
        for field, value in [("ncol", 100), ("nrow", 100), ("nlayer", 1), ("type", 2)]:
            getattr(x, f"HEADER_{field}_set")(h, value)
        x.IMAGE_data_set(rec, foreign.memory())
        assert x.IMAGE_img_loaded(rec) == 1
        assert x.IMAGE_getImageData(rec) == [0.0] * 10000
        x.cvar.ximg = rec
        assert x.prepareSearch(50.0, 50.0, 5.0) == [0, 7, 7]
    finally:
        x.delete_IMAGE(rec)
    x.cvar.ximg = x.new_IMAGE()  # the global forgets the foreign memory


@pytest.fixture
def database(tmp_path):
    assert x.readDPDB(write_dpdb(tmp_path / "db.bin", SMALL, BOUND))[0] == 0  # pattern 0: 3 spots
    return tmp_path


@pytest.mark.parametrize("size", [(100, 100), (120, 300)])
def test_pattern_image_drawn_into_foreign_memory(foreign, database, capfd, size):
    """The caller gives the size: no check can be made, and the drawing equals the module's own."""
    nrow, ncol = size
    own = np.full(size, -1.0, np.float32)
    assert x.DPGetCurrentImage(own) == 3  # centre (ncol/2, nrow/2), scale 100, width 10
    foreign.fill_with(-1.0)
    assert x.DPListPatternImage(foreign.floats(0), nrow, ncol, ncol * 0.5, nrow * 0.5, 0.0, 100.0, 10.0, 0) == 3
    np.testing.assert_array_equal(floats_of(foreign, nrow * ncol).reshape(size), own)
    assert floats_of(foreign, 1, offset=nrow * ncol)[0] == -1.0  # nothing beyond
    assert capfd.readouterr().out == ""


# ---- memory of this module ---------------------------------------------------------------------

def handed_out_buffer(plane):
    rec = x.new_IMAGE()
    assert x.IMAGE_setImage_from_numpy(rec, plane) == 0
    return rec, x.IMAGE_data_get(rec)


def test_a_buffer_handed_out_outlives_its_record():
    plane = np.arange(100 * 100, dtype=np.float32).reshape(100, 100)
    rec, data = handed_out_buffer(plane)
    x.delete_IMAGE(rec)
    other = x.new_IMAGE()
    try:  # another record given the pointer reads the elements, and loses nothing on delete
        x.IMAGE_h_set(other, x.IMAGE_h_get(x.cvar.ximg))
        for field, value in [("ncol", 100), ("nrow", 100), ("nlayer", 1), ("type", 2)]:
            getattr(x, f"HEADER_{field}_set")(x.IMAGE_h_get(other), value)
        x.IMAGE_data_set(other, data)
        np.testing.assert_array_equal(x.IMAGE_getImageData(other), plane.ravel())
    finally:
        x.delete_IMAGE(other)
    assert x.IMAGE_setImage_from_numpy(x.cvar.ximg, plane + 1) == 0
    assert x.getCurrentXImage(data, 100 * 100) == 0  # written, within its size


def gone_buffer():
    """A buffer handed out, then released by a new image of its record."""
    rec, data = handed_out_buffer(np.ones((100, 100), np.float32))
    assert x.IMAGE_setImage_from_numpy(rec, np.ones((100, 100), np.float32)) == 0
    x.delete_IMAGE(rec)
    return data


KEPT = []


@pytest.fixture(scope="module", autouse=True)
def release_kept():
    yield
    for rec in KEPT:
        x.delete_edc_t(rec)


def small_record():
    """Live memory of the module: the centre of a 20-byte record (kept until the end)."""
    KEPT.append(x.new_edc_t())
    return x.edc_t_img_center_get(KEPT[-1])


def gone_centre():
    """The centre of a record that was deleted: two reals of freed module memory."""
    rec = x.new_edc_t()
    centre = x.edc_t_img_center_get(rec)
    x.delete_edc_t(rec)
    return centre


# (what, call, result or exception, printed): live memory of the module too small and memory it
# freed are refused; the refusal prints the size the caller gave.
REFUSED = [
    ("layer into a gone buffer", lambda: x.getCurrentXImage(gone_buffer(), 100 * 100), -1,
     "Current image selection layer: 1\noutput memory too small for imageexisting dimension: 10000"
     "Input dimension: 10000\n"),
    ("layer into a small record", lambda: x.getCurrentXImage(small_record(), 100 * 100), -1,
     "Current image selection layer: 1\noutput memory too small for imageexisting dimension: 10000"
     "Input dimension: 2\n"),
    ("pattern image into a gone record",
     lambda: x.DPListPatternImage(gone_centre(), 100, 100, 50.0, 50.0, 0.0, 100.0, 10.0, 0), 0,
     "output memory too small for imageexisting dimension: 0Input dimension: 10000\n"),
    ("centre into a gone record", lambda: x.getImageCenter(gone_centre(), gone_centre()),
     (TypeError, "in method 'getImageCenter', argument 1 of type 'float *'"), ""),
    ("centre from a gone record", lambda: x.edc_t_img_center_set(x.cvar.edc, gone_centre()),
     (TypeError, "in variable 'img_center' of type 'float [2]'"), ""),
    ("image in a gone buffer", lambda: planted(gone_buffer()), 0, ""),
]


def planted(data):
    rec = x.new_IMAGE()
    h = x.IMAGE_h_get(rec)
    x.HEADER_ncol_set(h, 100)
    x.HEADER_nrow_set(h, 100)
    x.IMAGE_data_set(rec, data)
    try:
        return x.IMAGE_img_loaded(rec)
    finally:
        x.delete_IMAGE(rec)


@pytest.mark.parametrize("call, outcome, printed", [r[1:] for r in REFUSED], ids=[r[0] for r in REFUSED])
def test_module_memory_refused(database, capfd, call, outcome, printed):
    assert x.IMAGE_setImage_from_numpy(x.cvar.ximg, np.ones((100, 100), np.float32)) == 0
    capfd.readouterr()
    if isinstance(outcome, tuple):
        with pytest.raises(outcome[0], match=f"^{outcome[1]}".replace("*", r"\*").replace("[", r"\[")):
            call()
    else:
        assert call() == outcome
    assert capfd.readouterr().out == printed
    assert x.DPGetCurrentImage(np.zeros((10, 10), np.float32)) == 3  # the state is as before


def test_image_loaded_looks_at_data_and_sizes_only():
    rec = x.new_IMAGE()
    try:
        assert x.IMAGE_setImage_from_numpy(rec, np.ones((100, 100), np.float32)) == 0
        x.HEADER_type_set(x.IMAGE_h_get(rec), 7)  # a type code without elements
        assert x.IMAGE_img_loaded(rec) == 1
        x.HEADER_nrow_set(x.IMAGE_h_get(rec), 0)
        assert x.IMAGE_img_loaded(rec) == 0
    finally:
        x.delete_IMAGE(rec)


# ---- files ---------------------------------------------------------------------------------------

def test_more_patterns_declared_than_the_file_holds(tmp_path, capfd):
    """Read up to the first missing pattern: code 4 with the new header's grid, nothing held."""
    assert x.readDPDB(write_dpdb(tmp_path / "db.bin", SMALL, BOUND)) == [0, 4, 5]
    (tmp_path / "long.bin").write_bytes(dpdb_bytes(SMALL, (0, 6, 0, 2), nsp=2**31 - 1))
    capfd.readouterr()
    assert x.readDPDB(str(tmp_path / "long.bin")) == [4, 3, 7]
    err = capfd.readouterr().err
    assert err.startswith("Error reading dphead") and err.count("\n") == 1
    assert x.DPGetMask(np.zeros(21, np.int16)) == 1 and x.DPListMaskSelect(1, 1) == -1
    assert capfd.readouterr().out == ("Error creating DP mask image: DP list list empty!\n"
                                      "Diffraction pattern list empty. \n")


# stack codes above 20 read as their single-layer code minus 10, then refused as not float
@pytest.mark.parametrize("code, width", [(21, 2), (22, 4), (23, 8), (24, 4)])
@pytest.mark.parametrize("loader, what", [(x.loadXMask, "Mask"), (x.loadXTemplateMask, "Template")])
def test_single_layer_loader_reads_stack_codes_above_twenty(tmp_path, capfd, loader, what, code, width):
    header = np.array([12, 10, 1, code], "<u2").tobytes()
    (tmp_path / "m.img").write_bytes(header + bytes(120 * width))
    assert loader(str(tmp_path / "m.img")) == [-1, 0, 0]
    assert capfd.readouterr().out == f"{what} image must be float type{code}\n"
    (tmp_path / "s.img").write_bytes(header + bytes(120 * width - 1))
    assert loader(str(tmp_path / "s.img"))[0] == -1
    assert capfd.readouterr().out.startswith(f"Error reading image data {119}read in, but expect: 120\n")
