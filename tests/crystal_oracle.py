"""Independent symmetry data from gemmi for the crystal tests: the full operator list of each
setting of the engine's space-group table, and site expansion with it."""
import gemmi
import numpy as np

MONO_AXIS = (3, 4, 6, 10, 11)
MONO_CELL = (5, 7, 8, 9, 12, 13, 14, 15)
RHOMBOHEDRAL = (146, 148, 155, 160, 161, 166, 167)
ORIGIN_CHOICE = (48, 50, 59, 68, 70, 85, 86, 88, 125, 126, 129, 130, 133, 134, 137, 138, 141,
                 142, 201, 203, 222, 224, 227, 228)
_F = [(0, 12, 12), (12, 0, 12), (12, 12, 0)]
_I = [(12, 12, 12)]


def operators(g, s):
    """Set of (rotation as 9 ints, translation in 24ths) of setting s of group g, centring and
    inversion included."""
    if g >= 231:  # F1, F-1, I1, I-1
        rots = [(1, 0, 0, 0, 1, 0, 0, 0, 1)]
        if g in (232, 234):
            rots.append((-1, 0, 0, 0, -1, 0, 0, 0, -1))
        cen = [(0, 0, 0)] + (_F if g < 233 else _I)
        return {(r, c) for r in rots for c in cen}
    if g in MONO_AXIS or g in MONO_CELL:
        quals = ["b", "c"] if g in MONO_AXIS else ["b1", "b2", "b3", "c1", "c2", "c3"]
        sg = next(x for x in gemmi.spacegroup_table()
                  if x.number == g and x.qualifier == quals[s - 1])
    elif g in RHOMBOHEDRAL:
        sg = gemmi.find_spacegroup_by_name(gemmi.find_spacegroup_by_number(g).hm + (":H", ":R")[s - 1])
    elif g in ORIGIN_CHOICE:
        sg = gemmi.find_spacegroup_by_name(gemmi.find_spacegroup_by_number(g).hm + f":{s}")
    else:
        sg = gemmi.find_spacegroup_by_number(g)
    return {(tuple(v // 24 for row in o.rot for v in row), tuple(v % 24 for v in o.tran))
            for o in sg.operations()}


def images(g, s, p, tol=1e-4):
    """Distinct images of fractional position p in the cell, coordinates in [0, 1)."""
    out = []
    for r, t in sorted(operators(g, s)):
        q = (np.array(r).reshape(3, 3) @ np.asarray(p, float) + np.array(t) / 24.0) % 1.0
        if not any(periodic_distance(q, x) < tol for x in out):
            out.append(q)
    return out


def periodic_distance(a, b):
    d = (np.asarray(a) - np.asarray(b) + 0.5) % 1.0 - 0.5
    return float(np.abs(d).sum())
