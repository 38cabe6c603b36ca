"""The examples run as a user runs them, without matplotlib (they then print their figures), in an
empty working directory; what they print and the files they write are checked."""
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
    """run(name[, outdir]) -> standard output of examples/<name>.py, run with matplotlib
    unimportable, and the directory it wrote into: the one given, else the fresh temporary
    directory it printed, made in the temporary-file directory.  The working directory stays
    empty."""
    blocker = tmp_path / "no_matplotlib"
    blocker.mkdir()
    (blocker / "sitecustomize.py").write_text("import sys\nsys.modules['matplotlib'] = None\n")
    work = tmp_path / "work"
    work.mkdir()
    temp = tmp_path / "temp"
    temp.mkdir()

    def example(name, *outdir):
        path = os.pathsep.join(filter(None, [str(blocker), os.environ.get("PYTHONPATH")]))
        res = subprocess.run([sys.executable, str(EXAMPLES / f"{name}.py"), *map(str, outdir)], cwd=work,
                             capture_output=True, text=True, timeout=600,
                             env={**os.environ, "PYTHONPATH": path, "TMPDIR": str(temp)})
        assert res.returncode == 0, res.stdout + res.stderr
        assert os.listdir(work) == []
        written = re.findall(r"^Files written to (.*)$", res.stdout, re.M)
        assert len(written) == 1
        written = pathlib.Path(written[0])
        if outdir:
            assert written == outdir[0].resolve()
        else:
            assert written.parent == temp.resolve() and written.name.startswith("kyros-example-")
        assert written.is_dir()
        return res.stdout, written
    return example


def test_kinematic_pattern(run):
    out, written = run("kinematic_pattern")
    assert os.listdir(written) == []                                   # the picture needs matplotlib
    counts = re.search(r"zone axis \[1, 1, 1\]: (\d+) disks, (\d+) Kikuchi lines, (\d+) HOLZ lines", out)
    assert counts and min(map(int, counts.groups())) > 0
    assert re.search(r"^  0  0  0 +0\.00 +0\.00 ", out, re.M)       # the direct beam leads the disks


def test_bloch_image_and_its_convergence(run, tmp_path):
    out, written = run("bloch_cbed", tmp_path / "results" / "bloch")   # made with its parents
    assert os.listdir(written) == ["si001.img"]
    image = written / "si001.img"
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
    out, written = run("index_pattern")
    assert sorted(os.listdir(written)) == ["pattern.img", "si_db.bin"]
    assert "Best matching database DP: " in out
    indexed = re.search(r"^(\d+) of (\d+) peaks indexed:", out, re.M)
    assert indexed and int(indexed.group(1)) >= 8
    assert len(re.findall(r"^  column .*\( *-?\d+ +-?\d+ +-?\d+\)$", out, re.M)) == int(indexed.group(1))
    off = re.search(r"orientation recovered: the beam direction found is (\S+) degrees", out)
    assert off and float(off.group(1)) < 2.5


def test_indexing_that_returns_minus_one_is_a_failed_answer(tmp_path):
    # indexXPeaks prints its report and returns -1 when its answer indexes no peak: the example
    # reports the orientation as not recovered, and goes on
    script = f"""
import sys
sys.path.insert(0, {str(EXAMPLES)!r})
sys.modules["matplotlib"] = None
sys.argv = ["index_pattern.py", {str(tmp_path)!r}]
import index_pattern
real = index_pattern.xidex.indexXPeaks
def no_peak_indexed(*args):
    real(*args)                                   # the report
    return -1
index_pattern.xidex.indexXPeaks = no_peak_indexed
index_pattern.main()
"""
    res = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, capture_output=True, text=True, timeout=600)
    assert res.returncode == 0, res.stdout + res.stderr
    assert "Best matching database DP: " in res.stdout
    assert "orientation not recovered: indexXPeaks returned -1" in res.stdout
