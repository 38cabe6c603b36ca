"""The module kyros as Python sees it: objects, attributes, argument conversion, shared storage."""
import numpy as np
import pytest

import kyros

dif = kyros.dif


def test_module_attributes():
    assert repr(dif) == "<fortran object>" and type(dif).__name__ == "fortran"
    err = kyros._kyros_error
    assert issubclass(err, Exception) and str(err) == "<class 'kyros.error'>"
    assert not hasattr(kyros, "error")
    assert kyros.__version__ == kyros.__f2py_numpy_version__ == np.__version__
    for name in ("mxtal", "stereo", "dpgen", "bloch", "powder", "csf", "dif", "metric"):
        assert type(getattr(kyros, name)).__name__ == "fortran"
    doc = kyros.__doc__
    assert "Functions:" in doc and "  /metric/ gmx(3,3),gmxr(3,3)" in doc.splitlines()
    last = doc.splitlines()[-1]
    assert last.startswith("  dif --- ") and last.endswith(".") and not doc.endswith("\n")
    assert "  csf --- " in last and "crystal_printall()" in last
    order = [last.index(f"  {c} --- ") for c in ("dif", "csf", "powder", "bloch", "dpgen", "stereo", "mxtal")]
    assert order == sorted(order)


def test_object_attribute_rules():
    with pytest.raises(AttributeError, match="^over-writing fortran routine$"):
        dif.crystal_printall = 1
    with pytest.raises(AttributeError, match="^over-writing fortran routine$"):
        del dif.crystaldelete
    with pytest.raises(AttributeError, match="^delete non-existing fortran attribute$"):
        del dif.no_such_thing
    with pytest.raises(TypeError, match="^this fortran object is not callable$"):
        kyros.metric()
    dif.note = "kept"
    assert dif.note == "kept" and dif.__dict__["note"] == "kept"
    del dif.note
    assert "note" not in dif.__dict__
    routine = dif.crystaldelete
    routine.__name__ = "crystaldelete"
    assert repr(routine) == "<fortran crystaldelete>"
    import ctypes  # noqa: F401  - the capsule holds the entry address
    assert type(routine._cpointer).__name__ == "PyCapsule"
    with pytest.raises(AttributeError):
        dif._cpointer  # only a single routine has one


def test_docstrings():
    assert dif.crystaldelete.__doc__ == "crystaldelete()\n\nWrapper for ``crystaldelete``.\n\n"
    assert dif.vlen.__doc__ == (
        "vlen = vlen(x0,y0,z0,[ty])\n\nWrapper for ``vlen``.\n\n"
        "Parameters\n----------\nx0 : input float\ny0 : input float\nz0 : input float\n\n"
        "Other Parameters\n----------------\nty : input int, optional\n    Default: 0\n\n"
        "Returns\n-------\nvlen : float\n")
    assert "zd : rank-1 array('f') with bounds (3)" in dif.drtrans.__doc__
    assert kyros.metric.__doc__ == "gmx : 'd'-array(3,3)\ngmxr : 'd'-array(3,3)\n"


@pytest.fixture
def cubic4():
    kyros.metric.gmx = np.eye(3) * 16.0
    kyros.metric.gmxr = np.eye(3) / 16.0
    yield


def test_shared_metric_storage():
    m = np.arange(9.0).reshape(3, 3) + 1
    kyros.csf.gmx = m
    for obj in (kyros.metric, kyros.csf, kyros.bloch, kyros.dpgen, kyros.mxtal):
        np.testing.assert_array_equal(obj.gmx, m)  # element (i, j) lands in (i, j)
    view = kyros.metric.gmxr
    kyros.mxtal.gmxr = m.T
    np.testing.assert_array_equal(view, m.T)
    assert view.flags.f_contiguous and view.flags.writeable and view.dtype == np.float64
    view[0, 1] = -5.0
    assert kyros.bloch.gmxr[0, 1] == -5.0


@pytest.mark.parametrize("value, message", [
    (1.0, "0-th dimension must be 3 but got 0 (not defined).\n"),
    (np.zeros((3, 4)), "1-th dimension must be fixed to 3 but got 4\n"),
    (np.zeros(4), "0-th dimension must be fixed to 3 but got 4\n"),
    (np.zeros((2, 3, 3)), "too many axes: 3 (effrank=3), expected rank=2\n"),
    (np.zeros((1, 3, 3, 2)), None),
])
def test_assignment_dimension_errors_leave_storage(value, message):
    before = np.array(kyros.metric.gmx)
    with pytest.raises(ValueError) as info:
        kyros.metric.gmx = value
    if message:
        assert str(info.value) == message
    np.testing.assert_array_equal(kyros.metric.gmx, before)


# (value given for the int keyword ty of drtrans, expected ty or (exception, message))
INT_CASES = [
    ("12", 12), (b"1", 1), (2.9, 2), ([1, 8], 1), (True, 1), (1 + 4j, 1), (np.int64(1), 1),
    ("1.5", (ValueError, "kyros.dif.drtrans() 4th keyword (ty) can't be converted to int")),
    ([], (IndexError, "kyros.dif.drtrans() 4th keyword (ty) can't be converted to int")),
    (object(), (TypeError, "kyros.dif.drtrans() 4th keyword (ty) can't be converted to int")),
    (2**31, (OverflowError, "Python int too large to convert to C int")),
    (-2**31 - 1, (OverflowError, "Python int too large to convert to C int")),
]


@pytest.mark.parametrize("value, expected", INT_CASES)
def test_integer_conversion(cubic4, value, expected):
    if isinstance(expected, tuple):
        with pytest.raises(expected[0]) as info:
            dif.drtrans(1, 0, 0, value)
        assert str(info.value) == expected[1] and type(info.value) is expected[0]
    else:
        z = dif.drtrans(1, 0, 0, value)
        assert z.tolist() == ([16, 0, 0] if expected == 0 else [0.0625, 0, 0] if expected == 1 else [0, 0, 0])


REAL_CASES = [
    ("2.5", 2.5), (b"2.5", 2.5), (3, 3.0), ([2.5, 9], 2.5), (2.5 - 1j, 2.5), (np.float32(0.1), float(np.float32(0.1))),
    (None, (TypeError, "kyros.dif.vlen() 1st argument (x0) can't be converted to double")),
    ("x", (ValueError, "kyros.dif.vlen() 1st argument (x0) can't be converted to double")),
    (10**400, (OverflowError, "kyros.dif.vlen() 1st argument (x0) can't be converted to double")),
]


@pytest.mark.parametrize("value, expected", REAL_CASES)
def test_real_conversion(cubic4, value, expected):
    if isinstance(expected, tuple):
        with pytest.raises(expected[0]) as info:
            dif.vlen(value, 0, 0)
        assert str(info.value) == expected[1]
    else:
        # vlen takes each component to single precision before the length
        assert dif.vlen(value, 0, 0, 0) == pytest.approx(4 * float(np.float32(expected)), rel=1e-15)


def test_f32_arguments_and_results(cubic4):
    assert dif.ang(1, 0, 0, 0, 1, 0) == 90.0
    assert dif.ang(1, 2, 3, 1, 2, 3) == 0.0
    assert dif.ang() == 0.0  # zero vectors: a message, not an exit
    v = dif.vlen(1, 1, 1, 1)
    assert v == pytest.approx(np.sqrt(3) / 4, rel=1e-15) and isinstance(v, float)
    with pytest.raises(TypeError):
        dif.vlen(1, 2)  # too few arguments: the interpreter's own error
    with pytest.raises(TypeError, match="kyros.dif.vlen"):
        dif.vlen(1, 2, 3, bogus=1)
    assert dif.vlen(z0=1, y0=0, x0=0) == 4.0


def test_created_array_is_new_and_zeroed(cubic4):
    a = dif.drtrans(1, 0, 0, 5)  # an unknown ty leaves zd unwritten
    b = dif.drtrans(1, 0, 0, 5)
    assert a.tolist() == [0, 0, 0] and a is not b and a.dtype == np.float32
    assert dif.drtrans(2, 0, 0, 0).tolist() == [32, 0, 0]


def test_crystal_printall_without_crystal(capfd):
    dif.crystaldelete()
    dif.crystaldelete()  # twice is harmless
    dif.crystal_printall()
    out = capfd.readouterr().out.splitlines()
    assert out[0] == " GMX: " and any(line.startswith(" NUM SITE:") for line in out)
    # released arrays print as empty lines, whatever the counts still say
    for title in (" XYZ: ", " ABX: ", " ATPAR: ", " GP: ", " SMULT: ", " DW: "):
        assert out[out.index(title) + 1] == ""
    assert out[-2] == " -----Crystal & Misc Info-----"


SI_CELL = [5.431, 5.431, 5.431, 90, 90, 90]
SI_ATT = np.array([[0.125, 0.125, 0.125, 0.5, 1.0]], dtype=np.float32, order="F")
SI_LABEL = np.array([list("Si".ljust(10))], dtype="S1")


@pytest.mark.parametrize("args, position, cause", [
    ((SI_CELL[:5], SI_ATT, SI_LABEL, [227, 2]), "1st argument `cel'", "0-th dimension must be fixed to 6 but got 5\n"),
    ((SI_CELL, SI_ATT, np.array(["Si".ljust(10)], dtype="S10"), [227, 2]), "3rd argument `aarr'",
     "1-th dimension must be 10 but got 0 (not defined).\n"),
    ((SI_CELL, np.vstack([SI_ATT, SI_ATT]), SI_LABEL, [227, 2]), "3rd argument `aarr'",
     "unexpected array size: new_size=20, got array with arr_size=10\n"),
    ((SI_CELL, SI_ATT, SI_LABEL, [227, 2, 3]), "4th argument `spg'", "0-th dimension must be fixed to 2 but got 3\n"),
    ((SI_CELL, SI_ATT, SI_LABEL, "ab"), "4th argument `spg'", None),
])
def test_array_conversion_errors_carry_their_cause(args, position, cause):
    with pytest.raises(ValueError) as info:
        dif.loadcrystal(*args)
    assert str(info.value) == f"failed in converting {position} of kyros.dif.loadcrystal to C/Fortran array"
    assert info.value.__cause__ is not None
    if cause:
        assert str(info.value.__cause__) == cause


def test_input_arrays_in_any_form(capfd):
    forms = [
        (SI_CELL, SI_ATT, SI_LABEL, [227, 2]),
        (np.array(SI_CELL), np.ascontiguousarray(SI_ATT, dtype=np.float64), ["Si        "], (227.9, 2.2)),
        (tuple(SI_CELL), SI_ATT.tolist(), SI_LABEL.astype("U1"), np.array([227, 2], dtype=np.int64)),
    ]
    for cel, att, aarr, spg in forms:
        assert dif.loadcrystal(cel, att, aarr, spg) == 0
    capfd.readouterr()
    dif.crystal_printall()
    out = capfd.readouterr().out
    assert " NUM SITE:            1" in out and " LABELS: SI        " in out


def test_text_conversion_messages():
    msg = "string_from_pyobj failed in converting 1st argument `ctype' of kyros.dif.crule to C string"
    for value in ("F", b"I", None, 5, "longer than one", np.array([b"F"])):
        assert dif.crule(value, [1, 1, 1], 0) is None
    with pytest.raises(UnicodeEncodeError) as info:
        dif.crule("\u00e9", [1, 1, 1], 0)
    assert msg in str(info.value)
    with pytest.raises(ValueError, match="^" + msg.replace("(", r"\(").replace(")", r"\)") + "$"):
        dif.crule(np.array([[b"a", b"b"], [b"c", b"d"]])[:, 0], [1, 1, 1], 0)  # not contiguous


def test_file_names_with_an_inner_zero_byte_are_refused(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    msg = "string_from_pyobj failed in converting 3rd argument `fn' of kyros.bloch.openimgfile to C string"
    with pytest.raises(ValueError, match="^" + msg.replace("(", r"\(").replace(")", r"\)") + "$"):
        kyros.bloch.openimgfile(4, 1, "a.img\x00b", 5)
    assert list(tmp_path.iterdir()) == []
    # zero bytes that only end the name are fine
    assert kyros.bloch.openimgfile(4, 1, np.array(b"a.img\x00\x00"), 5) == 0
    assert kyros.bloch.closeimgfile() == 0
    assert [p.name for p in tmp_path.iterdir()] == ["a.img"]
