"""Hostile input from Python: values that once overflowed, walked billions of empty cells or read
past a buffer, and a sweep in which every routine of every object meets None and garbage.

Each case runs in its own interpreter, so that a crash or a hang fails the case and not the run,
and in a temporary working directory, which takes any file a routine writes there.
"""
import subprocess
import sys
import textwrap

import pytest

PRELUDE = """
import numpy as np
import kyros
dif, bloch, dpgen, mxtal, csf = kyros.dif, kyros.bloch, kyros.dpgen, kyros.mxtal, kyros.csf
BIG, LOW = 2**31 - 1, -2**31

def silicon():
    cell = np.array([5.431] * 3 + [90] * 3, np.float32)
    att = np.array([[0.125, 0.125, 0.125, 0.5, 1.0]], np.float32, order="F")
    labels = np.array([list("Si".ljust(10))], dtype="S1")
    assert dif.loadcrystal(cell, att, labels, np.array([227, 2], np.int32)) == 0

def cbed(samp=2):
    silicon()
    dif.initcontrols()
    dif.setmode(2)
    dif.setdisksize(0.1)
    assert dif.diffract() == 1
    assert bloch.dobloch(1.0, 10, samp, 0) == 0

def show(*values):
    print("=>", *values, flush=True)
"""


def run(code, cwd, timeout=300):
    """Runs the prelude and `code` in a fresh interpreter working in `cwd`; returns its standard
    output lines."""
    res = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(code)], capture_output=True,
                         text=True, timeout=timeout, cwd=cwd)
    assert res.returncode == 0, f"exit {res.returncode}\n{res.stdout[-3000:]}\n{res.stderr[-3000:]}"
    return [ln.strip() for ln in res.stdout.splitlines()]


CASES = [
    # Grid readers: entry indices of any 32-bit arguments are formed without overflow, and any
    # entry outside the (here absent) intensity buffer reads as 0 after the range message.
    ("tval extreme indices", """
        cbed()
        show(bloch.tval(1, 1, LOW, BIG, 1), bloch.tval(BIG, BIG, BIG, LOW, 1))
     """, ["Error: index out of range", "=> 0.0 0.0"]),
    ("tintp of a huge grid radius", """
        cbed()
        bloch.nx2 = BIG
        show(bloch.tintp(0.5, 0.5, 1.0, BIG, 1), bloch.tval(1, 1, 5, 1, 1))
     """, ["Error: index out of range", "=> 0.0 0.0"]),
    ("tintp far off the grid", """
        cbed()
        show(bloch.tintp(-1e30, 1e30, 1e30, LOW, 1))
     """, ["Error: index out of range"]),
    # The image run refuses a grid radius whose buffer cannot be sized.
    ("getimage with a huge grid radius", """
        cbed()
        bloch.nx2 = BIG
        ymo = np.zeros((16, 16, 1), np.float32, order="F")
        out, ret = bloch.getimage([100], ymo, pix=100, det=16)
        show(ret, float(np.abs(ymo).max()))
     """, ["=> -3 0.0"]),
    # A disk far wider than the image fills the image and no more.
    ("getimage with a disk wider than any image", """
        cbed()
        ymo = np.zeros((8, 8, 1), np.float32, order="F")
        bloch.disk = 1e30
        out, ret = bloch.getimage([100], ymo, pix=1, det=8)
        show(ret, bool(np.all(np.isfinite(ymo))))
     """, ["=> 0 True"]),
    # A Bloch-wave run needs the crystal's atoms: after crystaldelete it is refused, not run on
    # an empty potential.
    ("Bloch run after crystaldelete", """
        cbed()
        dif.crystaldelete()
        show(bloch.dobloch(1.0, 10, 2, 0), bloch.setugh())
     """, ["Fatal Error: code B0001", "setugh: no crystal loaded", "=> -100 1"]),
    # Pattern database: the lowest pattern number has no pattern index below it.
    ("write_dp lowest pattern number", """
        silicon()
        dif.initcontrols()
        assert dif.diffract() == 1
        dif.getdlist_dp()
        dpgen.write_dp(24, LOW, 3, 0)
        show("done")
     """, ["Error setting diffraction pattern line: -1", "=> done"]),
    # Mesh bounds of the header are widened by one step: bounds at the 32-bit limits are refused.
    ("set_dpheader mesh bounds at the limits", """
        dpgen.imax = BIG
        dpgen.set_dpheader(0)
        dpgen.imax, dpgen.jmin = 0, LOW
        dpgen.set_dpheader(0)
        show("done")
     """, ["Error: mesh bounds out of range: 0 2147483647 0 0",
           "Error: mesh bounds out of range: 0 0 -2147483648 0", "=> done"]),
    # A voltage of 0 gives an infinite wavelength: the run fails instead of selecting beams on an
    # Ewald sphere of radius 0.
    ("diffract at 0 kV", """
        silicon()
        dif.initcontrols()
        dif.setemcontrols(1000, 0)
        show(dif.diffract())
     """, ["Error: electron wavelength not set", "=> 0"]),
    # Reflection searches: an empty index range in one direction walks none of the others.
    ("gselct empty third range", """
        silicon()
        dif.initcontrols()
        dif.wavel = 0.025
        dif.gselct([1, 0, 0], [0, 1, 0], [0, 0, 1], np.eye(3), 0.01, 1, 0, 100, BIG, -1, 5)
        show("done")
     """, ["Fatal error in kinematic diffraction module: code 2", "=> done"]),
    ("structure-factor and powder lists of an empty range", """
        silicon()
        coplanar = [1, 0, 0], [0, 1, 0], [1, 1, 0]
        csf.setsfgls(1.0, BIG, BIG, -1, 10, *coplanar)
        kyros.powder.setpwdgls(1.0, BIG, BIG, -1, 10, *coplanar)
        show("done")
     """, ["=> done"]),
    # Crystal builder: a block empty in one direction walks no cells of the others.
    ("box empty in one direction", """
        silicon()
        mxtal.box(LOW, LOW, 0, BIG, BIG, 0)
        mxtal.box0(1.0, LOW, LOW, 5, BIG, BIG, 0)
        show(mxtal.get_nxyz())
     """, ["=> 0"]),
]


@pytest.mark.parametrize("code, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_hostile_case(tmp_path, code, expected):
    out = run(code, tmp_path)
    text = [" ".join(ln.split()) for ln in out]
    at = 0
    for want in expected:
        found = [i for i in range(at, len(text)) if text[i].startswith(" ".join(want.split()))]
        assert found, f"{want!r} not in\n" + "\n".join(out[-40:])
        at = found[0] + 1


SWEEP = """
import re
names = ["dif", "csf", "powder", "bloch", "dpgen", "stereo", "mxtal"]
routines = [(kyros, "kyros_cgeev"), (kyros, "inverse_eigen")]
for n in names:
    obj = getattr(kyros, n)
    routines += [(obj, r) for r in dir(obj) if callable(getattr(obj, r)) and not r.startswith("_")]

def arity(fn):
    first = fn.__doc__.splitlines()[0]
    inside = re.search(r"\\((.*)\\)", first).group(1)
    return len([a for a in re.sub(r"\\[.*\\]", "", inside).split(",") if a])

GARBAGE = [None, "x", -1, BIG, LOW, float("nan"), np.zeros(0), np.full((2, 2, 2), np.nan), 1e300]
calls = 0
for state in ["fresh", "deleted", "cbed", "after cleanup"]:
    if state == "deleted":
        dif.crystaldelete(); dif.diff_delete(); bloch.free_bloch()
    elif state == "cbed":
        cbed()
    elif state == "after cleanup":
        dpgen.cleanup(); mxtal.cleanup(); csf.delete_sfmem(); bloch.free_bloch(); dif.crystaldelete()
    for obj, name in routines:
        fn = getattr(obj, name)
        if name == "do_dpgen":     # a corner list of garbage may be a whole hemisphere of patterns
            continue
        for g in GARBAGE:
            try:
                fn(*[g] * arity(fn))
            except SystemError:
                raise
            except Exception:       # refused by the binding: the error names the argument
                pass
            calls += 1
show("calls", calls, len(routines))
"""


def test_every_routine_survives_garbage(tmp_path):
    """Each routine, in four states (fresh, deleted, after a run, after every cleanup), with all its
    required arguments None, text, -1, the 32-bit limits, NaN, an empty array, a wrong-rank array
    of NaN or a huge real: it returns or raises a Python error, and the process lives on."""
    out = run(SWEEP, tmp_path, timeout=600)
    tag, calls, routines = out[-1].split()[1:]
    assert tag == "calls" and int(routines) >= 130 and int(calls) == 4 * 9 * (int(routines) - 1)
