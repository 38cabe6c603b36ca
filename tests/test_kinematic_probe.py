"""Result lists, work arrays and simulation controls of the kinematic component.

Also holds `run_probe`, the driver of tests/cpp/kinematic_probe.cpp used by the other
kinematic test modules.
"""
import json
import math

import pytest


def run_probe(cpp_program, script):
    """Runs a probe script; returns (results, messages).

    results is the list of result objects ({key: value}) in order, messages the engine's own
    output lines, stripped.
    """
    out = cpp_program("kinematic_probe", input=script.strip() + "\n")
    results, messages = [], []
    for line in out.splitlines():
        if line.startswith("@"):
            results.append(json.loads(line[1:]))
        elif line.strip():
            messages.append(" ".join(line.split()))
    return results, messages


def values(results, key):
    return [r[key] for r in results if key in r]


# ---- result lists ---------------------------------------------------------------------------

@pytest.mark.parametrize("script, fetched, count, messages", [
    # an empty allocated list: count 0, fetch fails silently
    ("alloc klines 0\ncount klines\nfetch kline 1", {"ierr": 1}, 0, []),
    # a Kikuchi list is fetched silently out of range, the HOLZ and disk lists complain
    ("alloc klines 2\nfetch kline 0\nfetch kline 3\ncount klines", {"ierr": 1}, 2, []),
    ("alloc hlines 2\nfetch hline 3\ncount hlines", {"ierr": 1}, 2,
     ["ERROR: RETRIEVING HOLZ LINE#: 3"]),
    ("alloc disks 2\nfetch disk 0\ncount disks", {"ierr": 1}, 2,
     ["ERROR: RETRIEVING DISKS, INDEX OUT OF BOUNDS"]),
    # counts of released lists: silent for lines, a message for disks
    ("alloc klines 3\nfree klines\ncount klines", None, 0, []),
    ("alloc disks 3\nfree disks\ncount disks", None, 0, ["ERROR: NO DISKS CREATED"]),
    # trimming beyond the count empties the list but keeps it allocated
    ("alloc hlines 3\ntrim hlines 5\ncount hlines\nfetch hline 1", {"ierr": 1}, 0,
     ["ERROR: NO HOLZ LINE EXISTS OR IN WRONG SIZE", "ERROR: RETRIEVING HOLZ LINE#: 1"]),
    ("trim klines 0\ncount klines", None, 0, ["ERROR: NO KIKUCHI LINE EXISTS OR IN WRONG SIZE"]),
    ("alloc disks 1\nfree all\ntrim disks 0\nalloc disks 0\ncount disks", None, 0,
     ["ERROR: NO DISKS CREATED OR IN WRONG SIZE"]),
])
def test_result_list_rules(cpp_program, script, fetched, count, messages):
    results, out = run_probe(cpp_program, script)
    assert values(results, "count") == [count]
    if fetched is not None:
        for f in values(results, "fetch"):
            assert f["ierr"] == fetched["ierr"]
            assert f["f"] == [-7, -7, -7, -7] and f["i"] == [-7, -7, -7]  # outputs untouched
    assert out == messages


def test_records_are_delivered_and_trimmed(cpp_program):
    results, out = run_probe(cpp_program, """
        alloc disks 4
        put disk 1 1.5 -2 0.5 -1 1 0
        put disk 2 3 4 0.25 2 0 0
        trim disks 2
        fetch disk 1
        fetch disk 3
        count disks
        alloc hlines 2
        put hline 2 1 2 3 4 3
        fetch hline 2
    """)
    disk1, disk3, hline = values(results, "fetch")
    assert disk1 == {"ierr": 0, "f": [1.5, -2, 0.5, -7], "i": [-1, 1, 0]}
    assert disk3["ierr"] == 1
    assert values(results, "count") == [2]
    assert hline == {"ierr": 0, "f": [1, 2, 3, 4], "i": [3, -7, -7]}
    assert out == ["ERROR: RETRIEVING DISKS, INDEX OUT OF BOUNDS"]


def test_diagnostic_printers(cpp_program):
    _, out = run_probe(cpp_program, "print_line 1 K 7\nprint_line 2 H 8\nprint_disk")
    assert out[0].startswith("kline:d 7: (") and out[0].endswith(") 2")
    assert out[1].startswith("hline:e 8: (")
    assert out[2].startswith("Disk# 3") and out[2].endswith("I: -1 1 0")


# ---- work arrays ----------------------------------------------------------------------------

def _counts(results):
    return values(results, "counts")


def test_free_diff_arrays_keeps_the_beam_list_only_for_flag_1(cpp_program):
    names = "glist znlist hkl beampos amp2 klparams hlparams klist hlist dlist"
    alloc = "\n".join(f"alloc {n} 4" for n in names.split())
    results, out = run_probe(cpp_program, f"""
        {alloc}
        dump counts
        free_diff_arrays 1
        dump counts
        {alloc}
        free_diff_arrays 0
        dump counts
        free_diff_arrays 5
        dump counts
        alloc hkl 0
        dump counts
    """)
    full, kept, none, again, empty_hkl = _counts(results)
    assert full == {"n": [4] * 6, "allocated": [1] * 10}
    assert kept == {"n": [0, 0, 4, 0, 0, 0], "allocated": [0, 0, 1] + [0] * 7}
    assert none == again == {"n": [0] * 6, "allocated": [0] * 10}
    assert empty_hkl == {"n": [0] * 6, "allocated": [0, 0, 1] + [0] * 7}
    assert out == []


# ---- simulation controls --------------------------------------------------------------------

def _controls(cpp_program, script):
    results, _ = run_probe(cpp_program, script + "\ndump controls")
    return values(results, "controls")[-1]


def test_initcontrols_sets_the_defaults_and_leaves_fi_and_spot(cpp_program):
    c = _controls(cpp_program, "set fi 12\nset spot 9 8 7 6 5 4 3 2 1 0\nset zone0 1.9 -1.9 0.5\n"
                  "set gx0 1 2 3\ninitcontrols")
    expected = dict(mode=1, disks=0.05, gctl=6, zonctl=5, sgmin=0.3, sgmax=2, gmax=3.5,
                    bmin=0.1, intctl=5, intz0=0, cl=1000, kv=200, tiltx=0, tilty=0, xdef=0,
                    ydef=0, isgx0=0, startzn=[1, -1, 0], gx0=[0, 0, 0], fi=12,
                    spot=[9, 8, 7, 6, 5, 4, 3, 2, 1, 0])
    for key, value in expected.items():
        assert c[key] == pytest.approx(value, rel=1e-6), key


@pytest.mark.parametrize("script, key, value", [
    ("setmode 3", "mode", 1),
    ("setmode 0", "mode", 1),
    ("setmode 2", "mode", 2),
    ("setmode 2\nsetdisksize 0.005", "disks", 0.01),
    ("setmode 2\nsetdisksize 0.7", "disks", 0.5),
    ("setmode 2\nsetdisksize 0.16", "disks", 0.16),
    ("setmode 2\nsetdisksize 0", "disks", 0.01),
    ("setmode 1\nsetdisksize 0.3", "disks", 0.05),
    ("setmode 2\nsetdisksize 0.3\nsetmode 1", "disks", 0.3),  # the mode changes no size
    ("setzone 1.9 -1.9 0.5", "startzn", [1, -1, 0]),
    ("setzone 0.5 0.5 0.5", "startzn", [0, 0, 0]),
    ("setzone 1e20 -1e20 nan", "startzn", [2**31 - 1, -2**31, 0]),
    ("setintensities 7 1.5", "intz0", 1.5),
])
def test_setters(cpp_program, script, key, value):
    assert _controls(cpp_program, script)[key] == pytest.approx(value, rel=1e-6)


def test_default_getters_report_constants(cpp_program):
    results, _ = run_probe(cpp_program, "set zone0 1 1 0\nset gmax 9\ndefaults")
    (sim,), (sam,), (mic,) = (values(results, k) for k in ("sim", "sam", "mic"))
    assert sim[0] == pytest.approx([0.3, 2.0, 3.5, 0.1, 0.0, 6.0, 5.0]) and sim[1] == [5, 1]
    assert sam == [[1, 1, 0, 0], 0]
    assert mic == pytest.approx([1000, 200, 0.05, 0.16, 0.01, 0.5])


@pytest.mark.parametrize("x, level", [
    (0.0, 0), (-1.0, 1), (-2.5, 3), (-0.5, 1), (0.5, 0), (3.0, 0), (-5.4, 5), (-5.5, -1),
    (float("-inf"), -1), (float("inf"), 0), (float("nan"), -1)])
def test_intensity_levels_round_halves_away_from_zero(cpp_program, x, level):
    results, _ = run_probe(cpp_program, f"initcontrols\nlevel {x}")
    assert values(results, "level") == [level]
