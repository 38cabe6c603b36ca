"""What the three examples share: the crystals, given as a user gives them, and the plotting
library when it is installed."""
import numpy as np

import kyros

# name: cell (a, b, c in A; alpha, beta, gamma in degrees), (space group, setting), and one row per
# site: label (its element symbol names the atom type), x, y, z, B (A^2), occupancy
CRYSTALS = {
    "silicon": ((5.431, 5.431, 5.431, 90, 90, 90), (227, 2), [("Si", 0.125, 0.125, 0.125, 0.5, 1.0)]),
    "rutile": ((4.594, 4.594, 2.959, 90, 90, 90), (136, 1),
               [("Ti", 0.0, 0.0, 0.0, 0.5, 1.0), ("O", 0.3053, 0.3053, 0.0, 0.5, 1.0)]),
}


def load(name):
    """Loads one of CRYSTALS into the engine (it holds one crystal at a time)."""
    cell, spacegroup, sites = CRYSTALS[name]
    att = np.array([site[1:] for site in sites], np.float32, order="F")
    labels = np.array([list(site[0].ljust(10)) for site in sites], dtype="S1")
    if kyros.dif.loadcrystal(np.array(cell, np.float32), att, labels, np.array(spacegroup, np.int32)) != 0:
        raise RuntimeError(f"the engine refused the crystal {name}")


def pyplot():
    """matplotlib's pyplot drawing into files, or None when matplotlib is not installed."""
    try:
        import matplotlib
    except ImportError:
        return None
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    return plt
