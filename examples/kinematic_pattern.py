"""Kinematic convergent-beam pattern of silicon along [111]: disks, Kikuchi lines and HOLZ lines
on the 150 mm screen.  Writes kinematic_pattern.png into outdir, by default a new temporary
directory, when matplotlib is installed, else prints the records.

    python examples/kinematic_pattern.py [outdir]
"""
import numpy as np

import kyros
from common import load, output_directory, pyplot

dif = kyros.dif


def records(count, reader, columns):
    """One of the result lists as an array; the readers fill column-major float32 arrays."""
    out = np.zeros((count, columns), np.float32, order="F")
    if count and reader(out) != 0:
        raise RuntimeError("the result list could not be read")
    return out


def pattern():
    load("silicon")
    dif.initcontrols()                 # 200 kV, camera length 1000 mm, spot mode
    dif.setmode(2)                     # convergent beam: disks and HOLZ lines
    dif.setdisksize(0.16)              # disk radius in 1/A (0.01 to 0.5)
    dif.setzone(1, 1, 1)
    if dif.diffract() != 1:
        raise RuntimeError("diffract failed")
    # lines: x1, y1, x2, y2 (mm, direct beam at 0, 0), intensity level (0 strongest, one decade
    # a level); disks: x, y, radius (mm), h, k, l
    kikuchi = records(dif.getknum(), dif.get_klines, 5)
    holz = records(dif.gethnum(), dif.get_hlines, 5)
    disks = records(dif.getdnum(), dif.get_disks, 6)
    zone = tuple(int(v) for v in dif.indz0)
    dif.diff_delete()
    dif.diff_internaldelete(0)
    dif.crystaldelete()
    return zone, kikuchi, holz, disks


def draw(plt, outdir, zone, kikuchi, holz, disks):
    """The whole screen, and the central disk enlarged with the deficient HOLZ lines in it."""
    fig, axes = plt.subplots(1, 2, figsize=(9, 4.6), layout="constrained")
    strongest = min([*kikuchi[:, 4], *holz[:, 4]], default=0)
    for ax, half in zip(axes, (75, 1.2 * disks[0, 2])):
        for lines, colour in ((kikuchi, "0.35"), (holz, "tab:red")):
            for x1, y1, x2, y2, level in lines:
                ax.plot((x1, x2), (y1, y2), color=colour, lw=1.4 * 0.5 ** (level - strongest))
        for x, y, r, *_ in disks:
            ax.add_patch(plt.Circle((x, y), r, fill=False, color="tab:blue", lw=0.8))
        ax.set(xlim=(-half, half), ylim=(-half, half), aspect="equal", xlabel="x (mm)", ylabel="y (mm)")
    axes[0].set_title(f"Si [{' '.join(map(str, zone))}], 200 kV, L = 1000 mm")
    axes[1].set_title("000 disk: HOLZ lines (red)")
    fig.savefig(outdir / "kinematic_pattern.png", dpi=80)


def main():
    outdir = output_directory(__doc__)
    zone, kikuchi, holz, disks = pattern()
    print(f"zone axis {list(zone)}: {len(disks)} disks, {len(kikuchi)} Kikuchi lines, {len(holz)} HOLZ lines")
    plt = pyplot()
    if plt is not None:
        draw(plt, outdir, zone, kikuchi, holz, disks)
        print("saved kinematic_pattern.png")
        return
    print("  h  k  l      x (mm)   y (mm)  radius")
    for x, y, r, h, k, l in disks[:7]:
        print(f"{int(h):3d}{int(k):3d}{int(l):3d}  {x:9.2f} {y:8.2f} {r:7.2f}")
    print("HOLZ lines: x1, y1, x2, y2 (mm), level")
    for x1, y1, x2, y2, level in holz[:5]:
        print(f"  {x1:8.2f} {y1:8.2f} {x2:8.2f} {y2:8.2f}  {int(level)}")


if __name__ == "__main__":
    main()
