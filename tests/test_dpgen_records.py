"""The database writer, the beam-direction records and the GF list, driven from an engine
program; files read back with numpy."""
import re

import numpy as np

from test_dpgen import HEAD, HEADER, LINE, read_database


def run(cpp_program, *commands):
    """(text printed before the status, status) per command."""
    parts = re.split(r"@(-?\d+)\n", cpp_program("dpdb_probe", input="\n".join(commands) + "\n"))
    return [(text, int(code)) for text, code in zip(parts[::2], parts[1::2])]


def test_writer_fills_and_writes_patterns(cpp_program, tmp_path):
    path = tmp_path / "w.bin"
    results = run(cpp_program,
                  "line 0 0 1 1 1 1 2 3 4 5",
                  "init 3 3 0.01",
                  "header 3 1 0 0 0 0 0 0 1",
                  "header 0 2 -1 70000 -0.01 0.5 0 0.6 0.8",
                  "line 0 2 1 1 1 1 2 3 4 5",
                  "line 3 0 1 1 1 1 2 3 4 5",
                  "line 1 0 1 1 1 1 2 3 4 5",
                  "line 0 0 1 -2 70000 0.5 0.1 0.2 100 0.3",
                  "line 0 1 -1 2 -3 0.6 -0.1 -0.2 50 -0.3",
                  "header 2 0 5 6 0.05 0.06 0 0 1",
                  f"write {path}",
                  f"write {tmp_path / 'again.bin'}",
                  "init 0 1 0.01",
                  "header 0 0 0 0 0 0 0 0 1",
                  f"write {tmp_path / 'one.bin'}")
    assert results[:12] == [
        ("Error setting diffraction pattern line: 0\n", 2),  # no list yet
        ("", 0),
        ("Error setting diffraction pattern header: 3\n", 2),
        ("", 0),
        ("Error setting diffraction pattern line j: 2, 2\n", 3),
        ("Error setting diffraction pattern line: 3\n", 2),
        ("Error setting diffraction pattern line j: 0, 0\n", 3),  # pattern 1 was never filled
        ("", 0), ("", 0), ("", 0), ("", 0),
        ("Error writing DPDB: empty data", -1),
    ]
    assert not (tmp_path / "again.bin").exists()
    hdr, patterns = read_database(path)
    assert (hdr["zero"], hdr["ns"], hdr["nsp"], hdr["dx"]) == (0, 3, 3, np.float32(0.01))
    assert path.stat().st_size == 328 + 28 * (3 + 2)
    head, lines = patterns[0]
    assert (head["ix"], head["iy"], head["nlines"]) == (-1, 70000 - 65536, 2)
    assert head.tobytes()[:2] == b"\xff\xff"
    assert (head["sx"], head["sy"]) == (np.float32(-0.01), np.float32(0.5))
    assert head["beamdir"].tolist() == [0, np.float32(0.6), np.float32(0.8)]
    assert lines.tolist() == [(1, -2, 70000 - 65536, 0, .5, np.float32(.1), np.float32(.2), 100, np.float32(.3)),
                              (-1, 2, -3, 0, np.float32(.6), np.float32(-.1), np.float32(-.2), 50, np.float32(-.3))]
    assert patterns[1][0].tobytes() == bytes(28) and len(patterns[1][1]) == 0
    assert (patterns[2][0]["ix"], patterns[2][0]["nlines"]) == (5, 0)
    assert (tmp_path / "one.bin").stat().st_size == 356


def test_records_readers_and_printers(cpp_program, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    results = run(cpp_program,
                  "dir 1", "ndp 3", "recs 2",
                  "rec 1 -3 4 -0.03 0.04 0.1 -0.2 0.97", "rec 2 12 -345 0.12 -3.45 1 0 0",
                  "dir 0", "dir 3", "dir 2", "print 1 6", "print 2 11", "print 1 11", "print 3 6",
                  "printgf", "gf 2", "gfset 1 1 1.6", "gfset 4 1 0.5", "gfset 10 2 -2.5", "gfset 5 2 123456",
                  "printgf", "printgfpar", "freegf", "printgf")
    no_values = "0 0 0\n"
    assert results[:3] == [(no_values, 1), (" ERROR: DATA AVAILABLE\n", 0), ("", 2)]
    assert results[5:12] == [(no_values, 1), (no_values, 1), ("1 0 0\n", 0),
                             ("   -3    4  -0.030000   0.040000  0.100000 -0.200000  0.970000\n", 0),
                             ("", 0), ("", 0), ("", 1)]
    assert open("dmap_11.txt").read().splitlines() == [
        "   12 -345   0.120000  -3.450000  1.000000  0.000000  0.000000",
        "   -3    4  -0.030000   0.040000  0.100000 -0.200000  0.970000"]
    assert results[12] == (" GF is not allocated and nothing to print\n", 0)
    g0 = "    0.0000    "
    assert results[18][0].splitlines() == [
        "#    2    0    0   0.50000    " + g0 * 5,
        "#    2    0    0   0.50000    " + g0 * 5 + "   0   0",
        "#    0    0    0" + g0 + "   0.12346E+06" + g0 * 4 + "  -3   0"]
    assert results[19][0].splitlines() == [" #!PAR", results[18][0].splitlines()[0], "#" + g0 * 9, " #!END"]
    assert results[20:] == [("", 2), (" GF is not allocated and nothing to print\n", 0)]
