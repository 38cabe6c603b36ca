"""Loading a crystal given as (label, x, y, z) sites, isotropic B = 0.5 and full occupancy."""
import numpy as np

import kyros


def load_sites(cell, spg, sites, cty=0):
    """Loads the crystal into the engine and checks that the loader accepted it."""
    att = np.zeros((len(sites), 5), np.float32, order="F")
    for i, (_, x, y, z) in enumerate(sites):
        att[i] = (x, y, z, 0.5, 1.0)
    labels = np.array([list(s[0].ljust(10)) for s in sites], dtype="S1")
    ret = kyros.dif.loadcrystal(np.array(cell, np.float32), att, labels, np.array(spg, np.int32), cty=cty)
    assert ret == 0
