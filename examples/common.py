"""What the three examples share: the directory they write into, the crystals, given as a user
gives them, the capture of what the modules print, and the plotting library when it is
installed."""
import argparse
import contextlib
import os
import pathlib
import sys
import tempfile

import numpy as np

import kyros

# name: cell (a, b, c in A; alpha, beta, gamma in degrees), (space group, setting), and one row per
# site: label (its element symbol names the atom type), x, y, z, B (A^2), occupancy
CRYSTALS = {
    "silicon": ((5.431, 5.431, 5.431, 90, 90, 90), (227, 2), [("Si", 0.125, 0.125, 0.125, 0.5, 1.0)]),
    "rutile": ((4.594, 4.594, 2.959, 90, 90, 90), (136, 1),
               [("Ti", 0.0, 0.0, 0.0, 0.5, 1.0), ("O", 0.3053, 0.3053, 0.0, 0.5, 1.0)]),
}


def output_directory(doc):
    """The directory an example writes its files into: the one given as the first command-line
    argument (created if missing), else a fresh temporary directory.  Prints its path."""
    parser = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("outdir", nargs="?", type=pathlib.Path,
                        help="directory for the files written (default: a new temporary directory)")
    outdir = parser.parse_args().outdir
    if outdir is None:
        outdir = pathlib.Path(tempfile.mkdtemp(prefix="kyros-example-"))
    else:
        outdir.mkdir(parents=True, exist_ok=True)
    print(f"Files written to {outdir.resolve()}")
    return outdir


def load(name):
    """Loads one of CRYSTALS into the engine (it holds one crystal at a time)."""
    cell, spacegroup, sites = CRYSTALS[name]
    att = np.array([site[1:] for site in sites], np.float32, order="F")
    labels = np.array([list(site[0].ljust(10)) for site in sites], dtype="S1")
    if kyros.dif.loadcrystal(np.array(cell, np.float32), att, labels, np.array(spacegroup, np.int32)) != 0:
        raise RuntimeError(f"the engine refused the crystal {name}")


@contextlib.contextmanager
def printed(into=None):
    """What the modules print on standard output (file descriptor 1, which sys.stdout does not
    see) while inside, appended to `into` when given."""
    sys.stdout.flush()
    saved = os.dup(1)
    with tempfile.TemporaryFile("w+") as tmp:
        os.dup2(tmp.fileno(), 1)
        try:
            yield
        finally:
            os.dup2(saved, 1)
            os.close(saved)
            if into is not None:
                tmp.seek(0)
                into.append(tmp.read())


def pyplot():
    """matplotlib's pyplot drawing into files, or None when matplotlib is not installed."""
    try:
        import matplotlib
    except ImportError:
        return None
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    return plt
