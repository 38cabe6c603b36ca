"""README.md against what can be made again: its first example runs as written, its snippets for
capturing printed reports and for a user's own image work, occupancies are read as it says, and
every figure it quotes is the one tools/readme_figures.py printed at full size (kept in
tools/readme_figures.txt), which the reduced run reproduces; the test of an indexing's answer
that the figures and examples/index_pattern.py share."""
import importlib.util
import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
README = (ROOT / "README.md").read_text()


def figures(text):
    return dict(line.split(" = ", 1) for line in text.splitlines() if " = " in line)


FULL = figures((ROOT / "tools" / "readme_figures.txt").read_text())


def examples_common():
    spec = importlib.util.spec_from_file_location("examples_common", ROOT / "examples" / "common.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def python_blocks():
    return re.findall(r"^```python\n(.*?)^```", README, re.M | re.S)


def test_reduced_run_reproduces_the_full_run(tmp_path):
    res = subprocess.run([sys.executable, str(ROOT / "tools" / "readme_figures.py"), "--quick"], cwd=tmp_path,
                         capture_output=True, text=True, timeout=900)
    assert res.returncode == 0, res.stderr
    quick = figures(res.stdout)
    assert res.stdout.count("\n") == len(quick) and set(quick) == set(FULL)    # nothing else printed
    assert not list(tmp_path.iterdir())
    for key, value in quick.items():
        if key.endswith("_trials"):
            # the reduced series are the first orientations of the full ones, with the same outcome
            assert FULL[key].startswith(value), key
        elif re.fullmatch(r"\d+ of \d+", value) or key.startswith("wrong_answers"):
            continue    # counts over the series: checked through the outcomes above
        else:
            assert value == FULL[key], key


# key -> the README's wording of the figure, {} standing for the value
QUOTED = [
    ("silicon_zones_failed_default_gctl", "this happened for {} of the"),
    ("zones_tried", "{} silicon zones with indices 0 to 7"),
    ("rutile_zones_failed_default_gctl", "({} of 415 for rutile)"),
    ("si127_zone_used_default", "silicon started at [1 2 7] runs on {} by default"),
    ("si127_zone_used_zctl8", "on {} after `dif.setzctl(8)`"),
    ("si001_perturbation_median_500", "median pixel difference {} (500 Å)"),
    ("si001_perturbation_median_1500", "and {} (1500 Å)"),
    ("si001_perturbation_largest_500", "its largest pixel difference is {} (500 Å)"),
    ("si001_perturbation_largest_1500", "and {} (1500 Å) of the brightest"),
    ("si001_beams_default", "the default list ({} beams)"),
    ("si001_beams_sgmax5", "differs from {} beams"),
    ("si001_more_beams_largest_1500", "by at most {} of the brightest pixel at 1500 Å"),
    ("si110_beams_default", "The default list of silicon [110] ({} beams"),
    ("si110_transmitted_2000_default", "transmitted intensity at 2000 Å {} with it"),
    ("si110_transmitted_2000_sgmax4", "against {} with"),
    ("si110_beams_sgmax4", "{} beams (`dif.setexcitation(0.3, 4)`)"),
    ("si110_transmitted_2000_sgmax5", "and {} with"),
    ("si110_beams_sgmax5", "{} beams (`dif.setexcitation(0.3, 5)`)"),
    ("si001_transmitted_1000", "intensity at 1000 Å from {} to"),
    ("si001_transmitted_1000_after_csf_100kv", "to {} (default mode"),
    ("si_powder_111_220", "|U₁₁₁|² : |U₂₂₀|² = {}"),
    ("si_triangle", "triangle alone: {} for silicon"),
    ("rutile_triangle", "and {} for rutile"),
    ("si_doubled", "for rutile) {} (silicon)"),
    ("rutile_doubled", "and {} (rutile)"),
    ("pyrite_doubled", "the doubled region [001]–[101]–[111]–[011] gives {}"),
    ("pyrite_twelfth", "[0 −1 1]–[1 −1 1]–[1 1 1]–[0 1 1], {}"),
    ("cawo4_doubled", "class 4/m) [001]–[100]–[110]–[010] gives {}"),
    ("cawo4_quarter", "on both sides of the equator) {}"),
    ("si_doubled_rows_flipped", "with the rows flipped, {} (silicon"),
    ("si_doubled_rows_flipped_beam_direction", "up to the crystal's symmetry in {}: the indices"),
    ("si_doubled_smooth1", "silicon {} with it"),
    ("si_doubled", "against {} without"),
    ("fe3c_doubled_smooth1", "[−100]) {} with it"),
    ("fe3c_doubled", "and {} without"),
    ("si_calibration_1pc_off", "1 % off: {}"),
    ("si_calibration_2pc_off", "2 % off: {}"),
    ("si_calibration_5pc_off", "5 % off: {}"),
    ("si_centre_1px_off", "1 pixel off: {}"),
    ("si_centre_2px_off", "2 pixels off: {}"),
    ("si_centre_4px_off", "4 pixels off: {}"),
    ("wrong_answers_reliability_above_5", "{} of the"),
    ("wrong_answers", "{} wrong answers"),
    ("wrong_answers_reliability_100", "{} of them at 100"),
]


@pytest.mark.parametrize("key, wording", QUOTED, ids=[f"{k}:{w[:12]}" for k, w in QUOTED])
def test_readme_quotes_the_full_run(key, wording):
    text = " ".join(README.split())
    assert wording.format(FULL[key]) in text


def test_first_example_runs_as_written(tmp_path):
    res = subprocess.run([sys.executable, "-c", python_blocks()[0]], cwd=tmp_path, capture_output=True,
                         text=True, timeout=300)
    assert res.returncode == 0, res.stderr
    spots = re.findall(r"^\( *(-?\d+) +(-?\d+) +(-?\d+)\)  x = +(\S+) mm  y = +(\S+) mm  radius (\S+) mm$",
                       res.stdout, re.M)
    assert len(spots) == 9 and spots[0][:3] == ("0", "0", "0")
    # every spot lies in the zone [1 1 0]: h + k = 0
    assert all(int(h) + int(k) == 0 for h, k, *_ in spots)
    assert not list(tmp_path.iterdir())


def test_capture_snippet_collects_what_the_modules_print(tmp_path):
    block = next(b for b in python_blocks() if "os.dup2" in b)
    script = block + "\ntext = captured(_xidex.indexXPeaks, 15.0, 55.0, 10.0)\nprint(repr(text))\n"
    res = subprocess.run([sys.executable, "-c", "import _xidex\n" + script], cwd=tmp_path, capture_output=True,
                         text=True, timeout=60)
    assert res.returncode == 0, res.stderr
    assert res.stdout.strip() == repr("DPDB must be loaded first\n")


def own_image_block():
    return next(b for b in python_blocks() if "loadXImage" in b)


def the_same(block, route):
    """The snippet's alternative call named in its comment "the same ROUTE: CALL" as a statement."""
    return re.search(rf"^# the same {route}: (.*)$", block, re.M).group(1)


OWN_IMAGE = [  # how the image reaches the search: a change of the README's snippet
    ("file of 32-bit reals", None, None),
    ("file of type 14, 32-bit reals", '[300, 400, 1, 2], "<u2")', '[300, 400, 1, 14], "<u2")'),
    ("file of 16-bit integers", '[300, 400, 1, 2], "<u2").tobytes() + image.astype("<f4")',
     '[300, 400, 1, 1], "<u2").tobytes() + image.astype("<i2")'),
    ("file of 64-bit reals", '[300, 400, 1, 2], "<u2").tobytes() + image.astype("<f4")',
     '[300, 400, 1, 4], "<u2").tobytes() + image.astype("<f8")'),
    ("headerless file", "loadXImage", "from a headerless file"),
    ("numpy array", "loadXImage", "without a file"),
]


@pytest.mark.parametrize("old, new", [o[1:] for o in OWN_IMAGE], ids=[o[0] for o in OWN_IMAGE])
def test_own_image_snippet_finds_every_spot(tmp_path, old, new):
    block = own_image_block()
    if old == "loadXImage":
        call = next(line for line in block.splitlines() if line.startswith("assert _xidex.loadXImage"))
        block = block.replace(call, "assert " + the_same(block, new))
    elif old is not None:
        assert old in block
        block = block.replace(old, new)
    # every spot of the net but the direct beam, each found where it was drawn (rows from the top)
    check = ("\non_net = [abs((c - centre[0] + 20) % 40 - 20) < 0.5 and abs((r - centre[1] + 20) % 40 - 20) < 0.5"
             " for c, r, *_ in peaks[1:]]\nprint('found', count, all(on_net))\n")
    res = subprocess.run([sys.executable, "-c", block + check], cwd=tmp_path, capture_output=True, text=True,
                         timeout=120)
    assert res.returncode == 0, res.stdout + res.stderr
    assert "62 peaks: [(150, 160), (110, 200), (190, 200), (150, 240)] ..." in res.stdout
    assert res.stdout.splitlines()[-1] == "found 62 True"


def test_occupancies_are_read_with_nocc_0():
    """The README names nocc where it gives occupancies; without nocc=0 a site shared by Si 0.9 and
    Ge 0.1 scatters as one shared by Si 0.5 and Ge 0.5 (both taken at full occupancy)."""
    text = " ".join(README.split())
    assert "nocc=0" in python_blocks()[0] and "occupancies (read with `nocc=0`" in text
    common = examples_common()
    kyros = common.kyros

    def profile(occupancies, **nocc):
        cell = np.array([5.50, 5.50, 5.50, 90, 90, 90], np.float32)
        att = np.array([[0.125, 0.125, 0.125, 0.5, occupancy] for occupancy in occupancies], np.float32, order="F")
        labels = np.array([list("Si".ljust(10)), list("Ge".ljust(10))], dtype="S1")
        assert kyros.dif.loadcrystal(cell, att, labels, np.array([227, 2], np.int32), **nocc) == 0
        p = np.zeros((2, 4001), np.float32, order="F")
        assert kyros.powder.generate_powder(p, 200.0, 0.05, 0.6, 0.0, 2e-4) == 0
        return p[1].copy()

    assert np.array_equal(profile((0.9, 0.1)), profile((0.5, 0.5)))
    assert not np.allclose(profile((0.9, 0.1), nocc=0), profile((0.5, 0.5), nocc=0), rtol=1e-3)


def test_classification_limits_are_given_in_their_unit():
    # dif.sgmin and dif.sgmax bound K^2 - |K + g|^2 (1/A^2); the README gives the excitation errors
    # s = (K^2 - |K + g|^2) / 2K (1/A) they come to at the default 200 kV
    common = examples_common()
    dif = common.kyros.dif
    common.load("silicon")
    dif.initcontrols()
    with common.printed():
        assert dif.diffract() == 1
    k, sgmin, sgmax = float(dif.bigk), float(dif.sgmin), float(dif.sgmax)
    dif.diff_delete()
    dif.diff_internaldelete(0)
    assert (f"at 200 kV (K = 1/λ = {k:.2f} Å⁻¹) {sgmin:.1f} Å⁻² is s ≈ {sgmin / (2 * k):.3f} Å⁻¹ and "
            f"{sgmax:.1f} Å⁻² is s ≈ {sgmax / (2 * k):.3f} Å⁻¹") in " ".join(README.split())


# Crystals of the table below besides the examples' own: pyrite (Pa-3, Laue class m-3: no fourfold
# axis though its cell is cubic) and magnesium (P6_3/mmc: threefold and sixfold axes, which no
# signed permutation of the axes gives).  Sites: label, x, y, z, B (A^2), occupancy.
CRYSTALS = {
    "pyrite": ((5.417, 5.417, 5.417, 90, 90, 90), (205, 1),
               [("Fe", 0.0, 0.0, 0.0, 0.5, 1.0), ("S", 0.3851, 0.3851, 0.3851, 0.5, 1.0)]),
    "magnesium": ((3.209, 3.209, 5.211, 90, 90, 120), (194, 1), [("Mg", 1 / 3, 2 / 3, 0.25, 0.5, 1.0)]),
}
# Answers to a pattern drawn along a beam direction: the operation applied to the drawn indices
# (None: no peak indexed), the beam direction found, and whether that is a success.  The matrices
# act on (h, k, l); a hexagonal cell's threefold about c takes the direction [1 0 0] to [0 1 0]
# while its matrix on the indices takes (h, k, l) to (-h-k, h, l).
FOURFOLD_Z = [[0, -1, 0], [1, 0, 0], [0, 0, 1]]
THREEFOLD = [[0, 0, 1], [1, 0, 0], [0, 1, 0]]
MIRROR_XY = [[0, 1, 0], [1, 0, 0], [0, 0, 1]]
SIXFOLD_C = [[0, -1, 0], [1, 1, 0], [0, 0, 1]]
THREEFOLD_C = [[-1, -1, 0], [1, 0, 0], [0, 0, 1]]
SI_001 = [(2, 2, 0), (-2, 2, 0), (-2, -2, 0), (4, 4, 0)]
FES2_001 = [(2, 0, 0), (0, 2, 0), (2, 1, 0), (-2, 1, 0)]
MG_001 = [(1, 0, 0), (0, 1, 0), (1, 1, 0), (2, -1, 0)]
MG_100 = [(0, 0, 2), (0, 1, 0), (0, 1, 1), (1, 0, 1)]     # (1 0 1): a spot of the first Laue zone
ANSWERS = [
    ("as drawn", "silicon", SI_001, (0, 0, 1), np.eye(3, dtype=int), (0, 0, 1), True),
    ("turned about the beam", "silicon", SI_001, (0, 0, 1), FOURFOLD_Z, (0, 0, 1), True),
    ("an equivalent direction", "silicon", SI_001, (0, 0, 1), THREEFOLD, (1, 0, 0), True),
    ("Friedel mate", "silicon", SI_001, (0, 0, 1), -np.eye(3, dtype=int), (0, 0, 1), True),
    ("beam 3 degrees off", "silicon", SI_001, (0, 0, 1), np.eye(3, dtype=int), (0, 0.0524, 1), False),
    ("indices mirrored", "silicon", SI_001, (0, 0, 1), MIRROR_XY, (0, 0, 1), False),
    ("no peak indexed", "silicon", SI_001, (0, 0, 1), None, (0, 0, 1), False),
    ("pyrite: a fourfold of its cell alone", "pyrite", FES2_001, (0, 0, 1), FOURFOLD_Z, (0, 0, 1), False),
    ("pyrite: its threefold", "pyrite", FES2_001, (0, 0, 1), THREEFOLD, (1, 0, 0), True),
    ("pyrite: its Friedel mate", "pyrite", FES2_001, (0, 0, 1), -np.eye(3, dtype=int), (0, 0, 1), True),
    ("hexagonal: sixfold about the beam", "magnesium", MG_001, (0, 0, 1), SIXFOLD_C, (0, 0, 1), True),
    ("hexagonal: threefold to an equivalent direction", "magnesium", MG_100, (1, 0, 0), THREEFOLD_C,
     (0, 1, 0), True),
    ("hexagonal: indices turned, beam not", "magnesium", MG_100, (1, 0, 0), THREEFOLD_C, (1, 0, 0), False),
]


@pytest.mark.parametrize("crystal, drawn_indices, beam, op, found, success", [a[1:] for a in ANSWERS],
                         ids=[a[0] for a in ANSWERS])
def test_an_answer_succeeds_by_its_beam_direction_and_indices(crystal, drawn_indices, beam, op, found, success):
    common = examples_common()
    common.CRYSTALS.update(CRYSTALS)
    common.load(crystal)
    drawn = {(300.0 + 44 * i, 256.0 - 30 * i): hkl for i, hkl in enumerate(drawn_indices)}
    peaks = [(col + 0.4, row - 0.3, None if op is None else tuple(int(v) for v in np.array(op) @ hkl))
             for (col, row), hkl in drawn.items()]
    peaks.append((100.0, 100.0, None))              # a peak left unindexed
    result = common.compare(np.array(beam, float), np.array(found, float), peaks, drawn)
    assert common.recovered(*result) == success


@pytest.mark.parametrize("crystal, order", [("silicon", 48), ("rutile", 16), ("pyrite", 24), ("magnesium", 24)])
def test_the_judge_takes_the_crystal_s_laue_group(crystal, order):
    # m-3m, 4/mmm, m-3 and 6/mmm; on the indices every operation keeps the reciprocal metric
    common = examples_common()
    common.CRYSTALS.update(CRYSTALS)
    common.load(crystal)
    ops = list(common.laue_group())
    gr = common.kyros.metric.gmxr.astype(float)
    assert len(ops) == order
    assert all(np.allclose(op.T @ gr @ op, gr, rtol=1e-5, atol=1e-5 * gr.max()) for op in ops)
