"""The examples run as a user runs them, without matplotlib (they then print their figures), in an
empty working directory; what they print is checked."""
import os
import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"


@pytest.fixture
def run(tmp_path):
    """run(name) -> standard output of examples/<name>.py, run with matplotlib unimportable."""
    blocker = tmp_path / "no_matplotlib"
    blocker.mkdir()
    (blocker / "sitecustomize.py").write_text("import sys\nsys.modules['matplotlib'] = None\n")
    work = tmp_path / "work"
    work.mkdir()

    def example(name):
        path = os.pathsep.join(filter(None, [str(blocker), os.environ.get("PYTHONPATH")]))
        res = subprocess.run([sys.executable, str(EXAMPLES / f"{name}.py")], cwd=work, capture_output=True,
                             text=True, env={**os.environ, "PYTHONPATH": path}, timeout=600)
        assert res.returncode == 0, res.stdout + res.stderr
        assert not list(work.glob("*.png"))
        return res.stdout, work
    return example


def test_kinematic_pattern(run):
    out, _ = run("kinematic_pattern")
    counts = re.search(r"zone axis \[1, 1, 1\]: (\d+) disks, (\d+) Kikuchi lines, (\d+) HOLZ lines", out)
    assert counts and min(map(int, counts.groups())) > 0
    assert re.search(r"^  0  0  0 +0\.00 +0\.00 ", out, re.M)       # the direct beam leads the disks


def test_bloch_image_and_its_convergence(run):
    out, work = run("bloch_cbed")
    image = work / "si001.img"
    assert np.fromfile(image, "<u2", 4).tolist() == [320, 320, 2, 14]
    assert image.stat().st_size == 8 + 4 * 320 * 320 * 2
    transmitted = [float(v) for v in re.findall(r"transmitted beam (\S+),", out)]
    assert len(transmitted) == 2 and all(0 < v < 1 for v in transmitted)
    change = {name: [float(v) / 100 for v in re.findall(r"(\S+)%", line)]
              for name, line in re.findall(r"  (more beams|default perturbation).*: largest change (.*)", out)}
    # a longer beam list changes the exact solution little; the perturbation changes it more
    assert max(change["more beams"]) < 0.05
    assert max(change["default perturbation"]) > max(change["more beams"])


def test_indexing_recovers_the_orientation(run):
    out, work = run("index_pattern")
    assert (work / "si_db.bin").exists() and (work / "pattern.img").exists()
    assert "Best matching database DP: " in out
    indexed = re.search(r"^(\d+) of (\d+) peaks indexed:", out, re.M)
    assert indexed and int(indexed.group(1)) >= 8
    assert len(re.findall(r"^  column .*\( *-?\d+ +-?\d+ +-?\d+\)$", out, re.M)) == int(indexed.group(1))
    off = re.search(r"orientation recovered: the beam direction found is (\S+) degrees", out)
    assert off and float(off.group(1)) < 2.5
