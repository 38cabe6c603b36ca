"""The tests that make the engine write files under relative names, and an example run as the README
runs it, leave the source tree as they found it."""
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent

# Engine writes under names relative to the working directory: database and image files, and the
# header text channels (dmap_<n>.txt, kept open for the rest of the process).
FILE_WRITERS = [
    "tests/test_file_writes.py",
    "tests/test_dpgen_records.py",
    "tests/test_hostile_input.py",
    "tests/test_dpgen.py::test_text_header",
    "tests/test_dpgen.py::test_writer_after_a_run",
    "tests/test_dpgen.py::test_refused_generation_writes_no_file",
    "tests/test_dpgen.py::test_bad_state_is_refused_without_ending_the_process",
    "tests/test_binding.py::test_file_names_with_an_inner_zero_byte_are_refused",
]

# What any build or run makes and the ignore list hides: byte code, the test cache, build trees and
# virtual environments.
TRANSIENT = {"__pycache__", ".pytest_cache", "build", "_skbuild", "dist"}


def tree_status():
    """The entries of `git status` that are not transient: changed, untracked and ignored paths."""
    res = subprocess.run(["git", "status", "--porcelain", "-z", "--ignored=matching", "--untracked-files=all"],
                         cwd=ROOT, capture_output=True, text=True, timeout=120)
    assert res.returncode == 0, res.stderr
    fields, entries = iter(res.stdout.split("\0")), set()
    for entry in fields:
        if entry[:1] in ("R", "C"):      # a rename or copy: the source path follows
            entry += " <- " + next(fields)
        parts = pathlib.PurePosixPath(entry[3:]).parts
        if entry and not any(p in TRANSIENT or p.startswith(".venv") or p.endswith(".egg-info") for p in parts):
            entries.add(entry)
    return entries


@pytest.fixture
def checkout():
    if shutil.which("git") is None or subprocess.run(
            ["git", "rev-parse", "--is-inside-work-tree"], cwd=ROOT, capture_output=True).returncode != 0:
        pytest.skip("not a git checkout")
    return ROOT


def test_file_writing_tests_and_an_example_leave_the_tree_clean(checkout, tmp_path):
    before = tree_status()
    # Temporary files, the inner run's tmp_path and the example's default directory go to tmp_path.
    env = {**os.environ, "TMPDIR": str(tmp_path)}
    tests = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", *FILE_WRITERS],
                           cwd=checkout, capture_output=True, text=True, env=env, timeout=1800)
    assert tests.returncode == 0, tests.stdout[-4000:] + tests.stderr[-4000:]
    example = subprocess.run([sys.executable, "examples/index_pattern.py"], cwd=checkout, capture_output=True,
                             text=True, env=env, timeout=600)
    assert example.returncode == 0, example.stdout[-4000:] + example.stderr[-4000:]
    written = [line for line in example.stdout.splitlines() if line.startswith("Files written to ")]
    assert written and pathlib.Path(written[0].removeprefix("Files written to ")).parent == tmp_path.resolve()
    assert tree_status() == before


def snapshot(root):
    """Every path under root with its size and modification time, byte-code caches and the
    repository's own directory left out."""
    seen = {}
    for top, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if d not in (".git", "__pycache__")]
        for name in dirs + files:
            path = pathlib.Path(top, name)
            st = path.lstat()
            seen[str(path.relative_to(root))] = (st.st_size if name in files else 0, st.st_mtime_ns)
    return seen


def test_the_test_command_leaves_no_cache_or_build_in_the_checkout(checkout, tmp_path):
    """The README's test command, on a test that builds and runs the engine test programs: neither
    pytest's cache nor the programs' build tree lands in the checkout, ignored or not."""
    before = snapshot(checkout)
    env = {**os.environ, "TMPDIR": str(tmp_path)}
    tests = subprocess.run([sys.executable, "-m", "pytest", "-q", "tests/test_helpers.py"], cwd=checkout,
                           capture_output=True, text=True, env=env, timeout=1800)
    assert tests.returncode == 0, tests.stdout[-4000:] + tests.stderr[-4000:]
    after = snapshot(checkout)
    assert {p: v for p, v in after.items() if before.get(p) != v} == {}
