"""Indexing a diffraction pattern: a pattern database of silicon, a spot-pattern image of a
crystal in a known orientation, the peak search and the indexing, and the orientation found
compared with the one the image was made for.  Writes the database si_db.bin, the image file
pattern.img, and index_pattern.png when matplotlib is installed, into outdir, by default a new
temporary directory.

    python examples/index_pattern.py [outdir]
"""
import re

import numpy as np

import _xidex as xidex
import kyros
from common import compare, indexed_peaks, load, output_directory, printed, pyplot, recovered

dif, dpgen, metric = kyros.dif, kyros.dpgen, kyros.metric

DATABASE = "si_db"               # the database file is DATABASE + ".bin"
PATTERN_FILE = "pattern.img"
SIZE = 512                       # image of SIZE x SIZE pixels (the indexing reads up to 512)
PIXEL = 0.2                      # detector pixel (mm) at the camera length of the run (1000 mm)
CENTRE = (251.3, 262.8)          # direct beam on the image: column, row (pixels)
FWHM = 3.0                       # spot width on the image (pixels)
ZONE, TILTS = (1, 1, 3), (2.5, -1.5)   # the orientation of the pattern: [113] tilted by 2.5, -1.5 degrees


def make_database(outdir):
    """Kinematic spot patterns of silicon for beam directions on a stereographic mesh, written to
    the database file DATABASE + ".bin" in outdir.

    The region matters.  The indexing turns a database pattern in the plane of the image; it
    never mirrors it.  The usual orientation triangle [001]-[101]-[111] of a cubic crystal holds
    the patterns of one handedness only: a crystal whose pattern is the mirror image of all of
    them finds no match, and the indexing then reports a wrong answer without warning.  The
    doubled region, the triangle and its mirror image [001]-[111]-[011], holds both
    handednesses.  That holds for the Laue classes m-3m and 4/mmm (with [001]-[100]-[110]-[010]):
    a crystal of another class needs 1/n of the sphere, n the number of rotations in its Laue
    group (for m-3 [0 -1 1]-[1 -1 1]-[1 1 1]-[0 1 1]).  The README gives the regions and the
    success rates.
    """
    load("silicon")
    dif.initcontrols()                       # the database uses this run's crystal and controls
    dif.setzone(0, 0, 1)
    if dif.diffract() != 1:
        raise RuntimeError("diffract failed")
    corners = np.array([(0, 0, 1), (1, 0, 1), (1, 1, 1), (0, 1, 1)], float).T   # one per column
    # 100 mesh points per unit of the stereographic plane (the coarsest, 100 to 300 accepted):
    # about 1.1 degrees between neighbouring patterns near [001]
    if dpgen.do_dpgen(100, corners, str(outdir / DATABASE)) != 0:
        raise RuntimeError("do_dpgen failed")
    dpgen.cleanup()


def make_pattern(outdir):
    """A spot pattern of silicon in a known orientation, drawn as the image file PATTERN_FILE in
    outdir, and the beam direction (direct components, towards the source) of that orientation."""
    load("silicon")
    dif.initcontrols()
    dif.setzone(*ZONE)
    dif.setsamplecontrols(*TILTS)
    if dif.diffract() != 1:
        raise RuntimeError("diffract failed")
    # the beam direction of the run: along the zone, less the tangential tilt of the wave vector
    beam = dif.bigkz * dif.zone.astype(float) - metric.gmxr @ dif.tilt.astype(float)
    spots = np.zeros((dif.getdnum(), 6), np.float32, order="F")   # x, y, radius (mm), h, k, l
    dif.get_disks(spots)
    # pixels per 1/A on the image: what the indexing needs as its camera calibration
    calibration = dif.cl * dif.wavel / PIXEL
    dif.diff_delete()
    dif.diff_internaldelete(0)

    # Image convention of the indexing: column, row and the beam towards the source form a
    # right-handed frame.  The screen's x, y and the beam towards the source do, so x runs along
    # the columns and y along the rows.  An image recorded the other way round (seen from the
    # other side, or flipped by the camera software) must have its rows flipped first.
    columns = CENTRE[0] + spots[:, 0] / PIXEL
    rows = CENTRE[1] + spots[:, 1] / PIXEL
    # the spot radius shows the intensity level, one decade a level (dif.spot: radius per level)
    level = np.abs(spots[:, 2:3] - dif.spot[None, :]).argmin(axis=1)
    amplitude = np.where((spots[:, 3:] == 0).all(axis=1), 5000.0, 1000.0 * 10.0 ** -level)
    r, c = np.mgrid[0:SIZE, 0:SIZE]
    image = np.full((SIZE, SIZE), 5.0, np.float32)             # a flat background
    for col, row, a in zip(columns, rows, amplitude):
        image += a * np.exp(-4 * np.log(2) * ((c - col) ** 2 + (r - row) ** 2) / FWHM**2)
    # the image file: 8-byte header (columns, rows, layers, type 2 = 32-bit reals), then the
    # rows from the top (row 0) down
    with open(outdir / PATTERN_FILE, "wb") as f:
        f.write(np.array([SIZE, SIZE, 1, 2], "<u2").tobytes() + image.astype("<f4").tobytes())
    drawn = {(round(col, 1), round(row, 1)): tuple(int(v) for v in hkl)
             for col, row, hkl in zip(columns, rows, spots[:, 3:])}
    return beam, calibration, drawn, image


def index(outdir, calibration):
    """Peak search and indexing of the image file in outdir against the database there; returns
    the beam direction found (None when the indexing returned -1), the peaks as (column, row,
    (h, k, l) or None) and the report printed by the indexing."""
    report = []
    if xidex.readDPDB(str(outdir / (DATABASE + ".bin")))[0] != 0:
        raise RuntimeError("readDPDB failed")
    if xidex.loadXImage(str(outdir / PATTERN_FILE)) != 0:
        raise RuntimeError("loadXImage failed")
    # The camera calibration, pixels per 1/A: camera length x wavelength / pixel size.  It must
    # be right within about 1 % (the README gives the success rates).  Peaks are matched within
    # sigma pixels, so peaks far out ask for more.  Calibrate it on a known pattern of the same
    # camera.
    xidex.edc_t_cc_set(xidex.cvar.edc, calibration)
    xidex.edc_t_sigma_set(xidex.cvar.edc, 2.0)        # search kernel width (pixels)
    # the direct beam's position, and the radius (pixels) of the disk around it left out
    if xidex.prepareSearch(*CENTRE, 12.0)[0] != 0:
        raise RuntimeError("prepareSearch failed")
    if xidex.searchXPeaks(7.0) != 0:                  # spot window (pixels)
        raise RuntimeError("searchXPeaks failed")
    # rmin 15 pixels; foption 55 weighs every spot 1 on both sides; the 10 best patterns by
    # radial profile are candidates; layer 1; no expected grid position (grad -1); smoothing 0.
    # The default smoothing (1) averages the fit map over neighbouring patterns and lowers the
    # success rate (the README gives the figures); a wrong answer may still report a
    # reliability index above 5.
    with printed(report):
        status = xidex.indexXPeaks(15.0, 55.0, 10.0, 1.0, 0.0, 0.0, 0.0, -1.0, 0.0)
    print(report[-1], end="")
    # -1: no answer, or an answer that indexes no peak (its report is printed all the same); the
    # orientation is not recovered either way
    if status != 0:
        return None, indexed_peaks(), report[0]
    found = np.array(re.search(r"Beam direction: (.*)", report[0]).group(1).split(), float)
    return found, indexed_peaks(), report[0]


def draw(plt, outdir, image, peaks):
    fig, ax = plt.subplots(figsize=(5.6, 5.6), layout="constrained")
    ax.imshow(np.log10(np.maximum(image - image.min(), 1e-3)), cmap="gray_r", vmin=-2.5, vmax=1.5)
    for col, row, hkl in peaks:
        ax.plot(col, row, "o", mfc="none", mec="tab:red" if hkl else "tab:blue", ms=10)
        if hkl is not None:
            label = "".join(rf"\bar{{{-v}}}" if v < 0 else str(v) for v in hkl)
            ax.annotate(f"${label}$", (col, row), xytext=(6, 6), textcoords="offset points",
                        color="tab:red", fontsize=9)
    ax.set(title="Si: peaks found, indexed (red) or not (blue)", xticks=[], yticks=[])
    fig.savefig(outdir / "index_pattern.png", dpi=72)


def main():
    outdir = output_directory(__doc__)
    make_database(outdir)
    beam, calibration, drawn, image = make_pattern(outdir)
    print(f"pattern of silicon along {np.round(beam / np.sqrt(beam @ metric.gmx @ beam), 4).tolist()}"
          f" ({len(drawn)} spots), calibration {calibration:.2f} pixels per 1/A")
    found, peaks, _ = index(outdir, calibration)
    indexed, best = compare(beam, found, peaks, drawn) if found is not None else (0, None)
    print(f"{indexed} of {len(peaks)} peaks indexed:")
    for col, row, hkl in peaks:
        if hkl is not None:
            print(f"  column {col:6.1f}  row {row:6.1f}  ({hkl[0]:3d} {hkl[1]:3d} {hkl[2]:3d})")
    if recovered(indexed, best):
        print(f"orientation recovered: the beam direction found is {best[0]:.2f} degrees from the"
              f" drawn one, indices related by the symmetry operation {best[1].tolist()}")
    else:
        # e.g. an image of the other handedness: the mirror-image orientation, indices mirrored
        why = ("indexXPeaks returned -1" if found is None else "no peak indexed" if indexed == 0
               else "no symmetry operation maps the indices" if best is None
               else f"beam direction {best[0]:.1f} degrees off")
        print(f"orientation not recovered: {why}")
    xidex.freeXidex()
    plt = pyplot()
    if plt is not None:
        draw(plt, outdir, image, peaks)
        print("saved index_pattern.png")


if __name__ == "__main__":
    main()
