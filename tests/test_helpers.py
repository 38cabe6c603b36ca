"""Shared engine helpers: sort, centring rules, metric tensors, vector helpers, printers."""
import itertools
import math
import random

import numpy as np
import pytest


def run(cpp_program, *lines):
    return cpp_program("helpers_probe", input="\n".join(lines) + "\n").splitlines()


def test_sort_matches_standard_library_and_carries_partners(cpp_program):
    rng = random.Random(5)
    cases = [[3, 1, 2], [1.0], [2, 2, 2, 1], list(range(40, 0, -1))]
    cases += [[round(rng.uniform(-50, 50), 3) for _ in range(n)] for n in (2, 7, 13, 100, 1000)]
    cases += [[rng.choice([0.5, 1.5, -2.0]) for _ in range(60)]]  # many ties
    for values in cases:
        for k in (1, -1, 2, -2):
            out = run(cpp_program, f"sort {k} {len(values)} " + " ".join(map(str, values)))
            x = [float(np.float32(v)) for v in out[0].split()[1:]]
            y = [int(v) for v in out[1].split()[1:]]
            f32 = [float(np.float32(v)) for v in values]
            assert x == sorted(f32, reverse=k < 0)
            if abs(k) == 2:  # the carried indices still point at their values
                assert sorted(y) == list(range(len(values)))
                assert [f32[i] for i in y] == x
            else:
                assert y == list(range(len(values)))


def test_sort_refuses_bad_controls(cpp_program):
    out = cpp_program("helpers_probe", input="sort 3 3 3 1 2\nsort 1 0\n")
    lines = out.splitlines()
    assert lines[0] == " The sort control parameter, K, is not 2, 1, -1, or -2."
    assert lines[1:3] == ["X 3 1 2", "Y 0 1 2"]
    assert lines[3] == " The number of values to be sorted is not positive."


def brute_factor(letter, h, k, l):
    """Centring factor from the translations of the lattice, summed as a structure factor."""
    translations = {
        "P": [(0, 0, 0)],
        "A": [(0, 0, 0), (0, .5, .5)],
        "B": [(0, 0, 0), (.5, 0, .5)],
        "C": [(0, 0, 0), (.5, .5, 0)],
        "I": [(0, 0, 0), (.5, .5, .5)],
        "F": [(0, 0, 0), (0, .5, .5), (.5, 0, .5), (.5, .5, 0)],
        "R": [(0, 0, 0), (2 / 3, 1 / 3, 1 / 3), (1 / 3, 2 / 3, 2 / 3)],
        "V": [(0, 0, 0), (1 / 3, 2 / 3, 1 / 3), (2 / 3, 1 / 3, 2 / 3)],
    }[letter]
    s = sum(complex(math.cos(2 * math.pi * (h * x + k * y + l * z)), math.sin(2 * math.pi * (h * x + k * y + l * z)))
            for x, y, z in translations)
    return round(abs(s))


def test_centering_factor_and_basis_against_lattice_translations(cpp_program):
    rng = range(-3, 4)
    for letter in "PABCFIRV":
        cmds = [f"centering {letter} {h} {k} {l}" for h, k, l in itertools.product(rng, rng, rng)]
        out = run(cpp_program, *cmds)
        basis = None
        for (h, k, l), line in zip(itertools.product(rng, rng, rng), out):
            vals = [int(v) for v in line.split()]
            assert vals[0] == brute_factor(letter, h, k, l), (letter, h, k, l)
            basis = np.array(vals[1:]).reshape(3, 3)
        # The basis spans exactly the allowed reflections: unimodular index = number of translations.
        assert abs(round(np.linalg.det(basis))) == {"P": 1, "F": 4, "R": 3, "V": 3}.get(letter, 2)
        for g in basis:
            assert brute_factor(letter, *g) > 0
    # a letter without a rule leaves the basis untouched and counts as primitive
    assert run(cpp_program, "centering X 1 0 0")[0].split() == ["1"] + ["9"] * 9


@pytest.mark.parametrize("cell", [(4, 4, 4, 90, 90, 90), (3, 3, 5, 90, 90, 120),
                                  (5.1, 6.2, 7.3, 81, 97, 113), (9.4, 4.7, 5.3, 90, 104.5, 90)])
def test_metric_tensors(cpp_program, cell):
    vals = [float(v) for v in run(cpp_program, "cell " + " ".join(map(str, cell)))[0].split()]
    assert vals[0] == 1
    gmx = np.array(vals[1:10]).reshape(3, 3, order="F")
    gmxr = np.array(vals[10:19]).reshape(3, 3, order="F")
    a, b, c = cell[:3]
    ca, cb, cg = (np.cos(np.radians(x)) for x in cell[3:])
    expected = np.array([[a * a, a * b * cg, a * c * cb], [a * b * cg, b * b, b * c * ca], [a * c * cb, b * c * ca, c * c]])
    np.testing.assert_allclose(gmx, expected, rtol=1e-6, atol=1e-5)
    np.testing.assert_allclose(gmxr @ gmx, np.eye(3), atol=1e-12)
    # each entry is formed in single precision
    assert all(float(np.float32(v)) == v for v in gmx.ravel())


def test_degenerate_cell_is_refused_without_ending_the_process(cpp_program):
    out = run(cpp_program, "cell 4 4 4 0 0 0")
    assert out[0] == " INVERTING A MATRIX FAILED, QUITTING..."
    assert out[1].split()[0] == "0"


def test_lengths_angles_and_zero_vectors(cpp_program):
    out = run(cpp_program, "cell 4 4 4 90 90 90", "lengths 1 1 1 1 1 0 0", "lengths 0 1 0 0 0 1 0",
              "lengths 0 0 0 0 1 0 0", "lengths 1 1 0 0 0 0 0")
    length, ok, cos, area = (float(v) for v in out[1].split())
    assert length == pytest.approx(math.sqrt(3) / 4) and ok == 1
    assert cos == pytest.approx(1 / math.sqrt(3))
    length, ok, cos, area = (float(v) for v in out[2].split())
    assert (length, ok) == (4, 1) and cos == pytest.approx(0, abs=1e-7) and area == pytest.approx(16)
    assert out[3] == " Faltal error: code MTRC001"
    assert out[4].split()[1] == "0"
    assert out[5] == " Faltal error: code MTRC002"


def test_printers_use_fortran_edit_descriptors(cpp_program):
    out = run(cpp_program, "print")
    assert out[:3] == ["    0.15000E+04   -0.60000E+04    0.10500E+05   -0.30000E+04",
                       "    0.75000E+04   -0.12000E+05    0.45000E+04   -0.90000E+04",
                       "    0.13500E+05"]
    # column order, 5 per line, F14.7
    assert out[3] == "    -1.0000000    -0.7500000    -0.5000000    -0.2500000     0.0000000"
    # row order of the same 3 x 4 matrix
    assert out[6] == "    -1.0000000    -0.2500000     0.5000000     1.2500000    -0.7500000"
    assert out[9] == "     -1.0000000     -0.7500000     -0.5000000     -0.2500000      0.0000000"
    assert out[11].split()[:4] == ["0", "7", "14", "-9"] and len(out[11].split()) == 15
    assert out[13] == ""  # a count of zero prints one empty line
    assert out[14] == "END"


def test_string_helpers(cpp_program):
    assert run(cpp_program, "strings") == ["3 0 0 4 FE#1      |"]
