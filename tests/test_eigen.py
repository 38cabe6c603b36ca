"""Bloch-wave storage, the complex eigen-solver and inverse, and their Python entries."""
import json

import numpy as np
import pytest

ALLOC_FAILED = 1      # status of a failed allocation
REFUSED = -1000       # status of a call the eigen routines refuse
BIG = 2147483647      # an extent no allocation can satisfy in a square array


@pytest.fixture(scope="module")
def lapack_path():
    scipy_openblas32 = pytest.importorskip("scipy_openblas32")
    return f"{scipy_openblas32.get_lib_dir()}/{scipy_openblas32.get_library(True)}"


@pytest.fixture
def probe(cpp_program, lapack_path):
    """probe(script) -> (results, messages) of tests/cpp/eigen_probe.cpp."""
    def run(script):
        out = cpp_program("eigen_probe", lapack_path, input=script + "\n")
        results, messages = [], []
        for line in out.splitlines():
            if line.startswith("@"):
                results.append(json.loads(line[1:]))
            elif line.strip():
                messages.append(line)
        return results, messages
    return run


def words(a):
    """A complex matrix as probe input: real, imaginary pairs in column-major order."""
    a = np.asarray(a, dtype=np.complex64)
    return " ".join(f"{z.real:.9g} {z.imag:.9g}" for z in a.ravel(order="F"))


def matrix(columns):
    """Probe output (a list of columns of [re, im]) as a complex array."""
    c = np.array(columns, dtype=np.float32).reshape(len(columns), -1, 2)
    return (c[..., 0] + 1j * c[..., 1]).T.astype(np.complex64)


def same_spectrum(w, expected, tol):
    """Every expected eigenvalue has its own computed one within tol."""
    w = list(w)
    for e in expected:
        k = int(np.argmin([abs(x - e) for x in w]))
        if abs(w[k] - e) > tol:
            return False
        w.pop(k)
    return True


def eigen_arrays(m):
    return f"alloc eigval {m} alloc eigvec {m} {m} alloc eiginv {m} {m}"


def solve(probe, a, m=None):
    """Runs kyros_cgeev on a with eigen arrays of order m, then inverts V; returns (w, v, vinv, infos)."""
    n = len(a)
    m = m or n
    res, msgs = probe(f"{eigen_arrays(m)} cgeev {n} {n} {words(a)}")
    eig = res[-1]
    v = matrix(eig["v"])
    res, msgs2 = probe(f"{eigen_arrays(m)} setinv {n} {words(v)} inverse {n}")
    inv = matrix(res[-1]["inv"])
    assert msgs == [] and msgs2 == []
    return matrix(eig["w"])[:, 0], v, inv[:n, :n], (eig["info"], res[-1]["info"]), inv


@pytest.mark.parametrize("n, m, kind", [
    (1, 1, "general"), (2, 4, "general"), (7, 7, "general"), (40, 64, "general"),
    (30, 30, "hermitian"), (25, 25, "nonnormal"),
])
def test_eigen_residuals(probe, n, m, kind):
    """A.V = V.W and V.V^-1 = I, eigenvalues as numpy finds them, LAPACK's normalisation."""
    rng = np.random.default_rng(n)
    a = rng.normal(size=(n, n)) + 1j * rng.normal(size=(n, n))
    if kind == "hermitian":
        a = a + a.conj().T
    elif kind == "nonnormal":
        a = np.triu(a) * 3 + np.diag(np.arange(n)) + 0.01 * a
    a = a.astype(np.complex64)
    w, v, vinv, infos, whole = solve(probe, a, m)
    assert infos == (0, 0)
    scale = np.linalg.norm(a)
    assert np.linalg.norm(a @ v - v * w) <= 2e-6 * n * scale
    assert np.linalg.norm(v @ vinv - np.eye(n)) <= 1e-5 * n * np.linalg.cond(v)
    expected = np.linalg.eigvals(a.astype(np.complex128))
    assert same_spectrum(w, expected, 1e-5 * scale)
    # unit columns, largest component real
    assert np.allclose(np.linalg.norm(v, axis=0), 1, atol=1e-5)
    big = v[np.argmax(abs(v), axis=0), np.arange(n)]
    assert np.allclose(big.imag, 0, atol=1e-6)
    # only the leading n x n block of an order-m array is written
    assert not whole[n:, :].any() and not whole[:, n:].any()
    if kind == "hermitian":
        assert np.allclose(w.imag, 0, atol=1e-4 * scale)


@pytest.mark.parametrize("a", [
    [[1, 2], [3, 4]],
    [[2 + 1j, -1j], [0.5, -3 + 2j]],
    [[0, 1], [-1, 0]],          # rotation: eigenvalues +-i
    [[5, 0], [0, -2]],
])
def test_two_by_two_closed_form(probe, a):
    a = np.array(a, dtype=np.complex128)
    (p, q), (r, s) = a
    root = np.sqrt(((p - s) / 2) ** 2 + q * r)
    closed = np.array([(p + s) / 2 + root, (p + s) / 2 - root])
    w, v, vinv, infos, _ = solve(probe, a)
    assert infos == (0, 0)
    assert same_spectrum(w, closed, 1e-5)
    for k in range(2):  # the eigenvector of lam is parallel to (q, lam - p) or (lam - s, r)
        lam = w[k]
        ref = np.array([q, lam - p]) if abs(q) + abs(lam - p) > 1e-3 else np.array([lam - s, r])
        ref /= np.linalg.norm(ref)
        assert abs(abs(np.vdot(ref, v[:, k])) - 1) < 1e-5
    det = v[0, 0] * v[1, 1] - v[0, 1] * v[1, 0]
    closed_inv = np.array([[v[1, 1], -v[0, 1]], [-v[1, 0], v[0, 0]]]) / det
    assert np.allclose(vinv, closed_inv, atol=1e-5)


def test_order_one_and_identity(probe):
    res, msgs = probe(f"{eigen_arrays(3)} cgeev 1 1 {words([[2.5 - 1j]])}"
                      f" setinv 3 {words(np.eye(3))} inverse 3")
    assert msgs == []
    assert res[-2]["info"] == 0
    assert matrix(res[-2]["w"])[0, 0] == 2.5 - 1j and matrix(res[-2]["v"])[0, 0] == 1
    assert res[-1]["info"] == 0 and np.array_equal(matrix(res[-1]["inv"]), np.eye(3))


@pytest.mark.parametrize("zero_column", [1, 3, 4])
def test_singular_matrix(probe, zero_column):
    """The first zero pivot is reported in both fields; EIGINV keeps what was put there."""
    a = np.random.default_rng(zero_column).normal(size=(4, 4)).astype(np.complex64)
    a[:, zero_column - 1] = 0
    res, msgs = probe(f"{eigen_arrays(4)} setinv 4 {words(a)} inverse 4")
    assert res[-1]["info"] == zero_column
    assert msgs == [f"LU decomposition: U({zero_column:4d},{zero_column:4d}) = 0 "]
    assert np.array_equal(matrix(res[-1]["inv"]), a)


@pytest.mark.parametrize("script, info, message", [
    # larger than the allocated order, or nothing allocated: refused, nothing touched
    (f"{eigen_arrays(3)} setinv 3 {words(np.diag([1, 2, 4]))} inverse 4", REFUSED,
     " inverse_eigen: order 4 exceeds the allocated order 3 of the eigen arrays"),
    ("inverse 1", REFUSED, " inverse_eigen: order 1 exceeds the allocated order 0 of the eigen arrays"),
    ("alloc eiginv 5 2 inverse 3", REFUSED,
     " inverse_eigen: order 3 exceeds the allocated order 2 of the eigen arrays"),
    # a negative order is LAPACK's illegal first argument
    (f"{eigen_arrays(3)} setinv 3 {words(np.diag([1, 2, 4]))} inverse -1", -1, " LU decomposition:  illegal value "),
    # the empty matrix
    (f"{eigen_arrays(3)} setinv 3 {words(np.diag([1, 2, 4]))} inverse 0", 0, None),
])
def test_inverse_refusals(probe, script, info, message):
    res, msgs = probe(script)
    assert res[-1]["info"] == info
    assert msgs == ([message] if message else [])
    if "setinv" in script:  # the block stays as it was put there
        assert np.array_equal(matrix(res[-1]["inv"]), np.diag([1, 2, 4]))


@pytest.mark.parametrize("script, info, message", [
    ("alloc eigval 4 alloc eigvec 4 2 cgeev 3 3", REFUSED, " kyros_cgeev: the eigen arrays hold order 2, not 3"),
    ("cgeev 3 3", REFUSED, " kyros_cgeev: the eigen arrays hold order 0, not 3"),
    (f"{eigen_arrays(3)} cgeev 3 2", REFUSED, " kyros_cgeev: the matrix has 2 columns, fewer than its order 3"),
    (f"{eigen_arrays(3)} cgeev 0 0", 0, None),
])
def test_cgeev_refusals(probe, script, info, message):
    n, ncol = map(int, script.split()[-2:])
    a = np.arange(1, n * ncol + 1).reshape(n, ncol, order="F") * (1 + 0.5j)
    res, msgs = probe(f"{script} {words(a)}")
    assert res[-1]["info"] == info
    assert msgs == ([message] if message else [])
    if ncol < n:  # a refused short matrix is not read or written
        assert np.array_equal(matrix(res[-1]["aa"]), a)


# ---- storage -----------------------------------------------------------------------------------

def test_allocation_shapes_and_zero_fill(probe):
    res, msgs = probe("alloc sampts 9 alloc aplist 5 alloc strmat 4 alloc outpos 0 alloc blist -3"
                      " alloc eigval 6 alloc eigvec 6 6 alloc eiginv 6 6 alloc ibuf 12 3 state"
                      " dirty alloc strmat 2 alloc ibuf 2 2 state")
    assert msgs == [] and [r["status"] for r in res if "status" in r] == [0] * 11
    first, second = res[9], res[12]
    shapes = {k: v["shape"] for k, v in first.items() if isinstance(v, dict)}
    assert shapes == {"sampts": [2, 9], "aplist": [5, 1], "strmat": [4, 4], "outpos": [0, 1],
                      "blist": [0, 1], "eigval": [6, 1], "eigvec": [6, 6], "eiginv": [6, 6], "ibuf": [12, 3]}
    assert first["strmat"]["zero"] and first["ibuf"]["zero"] and first["nstrmat"] == 4
    # a second allocation gives a fresh zero-filled array of the new order
    assert second["strmat"] == {"shape": [2, 2], "zero": True} and second["nstrmat"] == 2
    assert second["ibuf"] == {"shape": [2, 2], "zero": True}
    assert not second["eigvec"]["zero"]


def test_group_releases(probe):
    alloc_all = ("alloc hkl 7 alloc sampts 4 alloc aplist 3 alloc strmat 3 alloc outpos 2 alloc blist 3"
                 " alloc eigval 2 alloc eigvec 2 2 alloc eiginv 2 2 alloc ibuf 2 2")
    res, msgs = probe(f"{alloc_all} free b state {alloc_all} free a state free b free a free a state"
                      " dirty zero_blist state")
    states = [r for r in res if "nstrmat" in r]
    after_b, after_a, after_all, after_zero = states
    released = lambda s: {k for k, v in s.items() if v is None}
    assert released(after_b) == {"sampts", "outpos", "eiginv", "eigvec", "eigval"} and after_b["nhkl"] == 0
    assert released(after_a) == {"aplist", "strmat", "blist"} and after_a["nhkl"] == 7
    assert after_a["nstrmat"] == 3  # freeing STRMAT keeps its order
    assert released(after_all) == released(after_b) | released(after_a) and after_all["ibuf"] is not None
    assert msgs == []


def test_blist_zeroing(probe):
    res, _ = probe("alloc blist 5 dirty state zero_blist state")
    assert res[1]["blist"]["zero"] is False and res[2]["blist"] == {"shape": [5, 1], "zero": True}


@pytest.mark.parametrize("script, message, released", [
    (f"alloc strmat 3 alloc strmat {BIG}", " Insufficient memory: code 5009", "strmat"),
    (f"alloc eigvec {BIG} {BIG}", " Insufficient memory: code 5008", "eigvec"),
    (f"alloc eiginv 2 2 alloc eiginv {BIG} {BIG}", " Insufficient memory: code 5007", "eiginv"),
    (f"alloc ibuf 2 2 alloc ibuf {BIG} {BIG}", None, "ibuf"),
])
def test_failed_allocation(probe, script, message, released):
    res, msgs = probe(f"{script} state")
    assert res[-2]["status"] == ALLOC_FAILED
    assert res[-1][released] is None
    assert msgs == ([message] if message else [])
    if released == "strmat":  # the order of a failed STRMAT is 0
        assert res[-1]["nstrmat"] == 0


# ---- Python entries ----------------------------------------------------------------------------

@pytest.fixture
def kyros():
    """The module with no Bloch-wave arrays allocated."""
    module = pytest.importorskip("kyros")
    if hasattr(module.bloch, "free_bloch"):
        module.bloch.free_bloch()
    return module


def test_python_surface(kyros):
    assert "\n  kyros_cgeev(aa,info,nd=shape(aa,0))\n  inverse_eigen(n,info)\n" in kyros.__doc__
    assert kyros.kyros_cgeev.__doc__ == (
        "kyros_cgeev(aa,info,[nd])\n\nWrapper for ``kyros_cgeev``.\n\nParameters\n----------\n"
        "aa : input rank-2 array('F') with bounds (nd,nd)\ninfo : input int\n\n"
        "Other Parameters\n----------------\nnd : input int, optional\n    Default: shape(aa,0)\n")
    assert kyros.inverse_eigen.__doc__ == (
        "inverse_eigen(n,info)\n\nWrapper for ``inverse_eigen``.\n\nParameters\n----------\n"
        "n : input int\ninfo : input int\n")


def test_python_matrix_in_place_or_copied(kyros, capfd):
    """complex64 column-major is overwritten in place (by its Schur form); other arrays are copied."""
    a = np.array([[1, 2, 0], [3, 4, 1j], [0, 1, -2]])
    for given in (a.astype(np.complex128), np.ascontiguousarray(a, dtype=np.complex64), a.tolist()):
        before = np.array(given, copy=True)
        assert kyros.kyros_cgeev(given, 0) is None
        assert np.array_equal(np.asarray(given), before)
    inplace = np.asfortranarray(a, dtype=np.complex64)
    capfd.readouterr()
    kyros.kyros_cgeev(inplace, 0)
    assert np.allclose(np.tril(inplace, -1), 0)
    assert same_spectrum(np.diag(inplace), np.linalg.eigvals(a), 1e-5)
    # without a Bloch-wave run there is no room for the eigenvectors: said, not raised
    assert capfd.readouterr().out == " kyros_cgeev: the eigen arrays hold order 0, not 3\n"


def test_python_refusals(kyros, capfd):
    a = np.eye(3, dtype=np.complex64, order="F")
    with pytest.raises(kyros._kyros_error) as e:
        kyros.kyros_cgeev(a, 0, nd=2)
    assert str(e.value) == "(shape(aa,0)==nd) failed for 1st keyword nd: kyros_cgeev:nd=2"
    with pytest.raises(TypeError, match=r"^kyros.inverse_eigen\(\) 2nd argument \(info\) can't be converted to int$"):
        kyros.inverse_eigen(2, None)
    capfd.readouterr()
    short = np.ones((3, 2), dtype=np.complex64, order="F")
    kyros.kyros_cgeev(short, 0)
    kyros.inverse_eigen(5, 0)
    assert capfd.readouterr().out.splitlines() == [
        " kyros_cgeev: the matrix has 2 columns, fewer than its order 3",
        " inverse_eigen: order 5 exceeds the allocated order 0 of the eigen arrays"]
    assert np.array_equal(short, np.ones((3, 2)))
