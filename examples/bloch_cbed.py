"""Convergent-beam (Bloch-wave) image of silicon along [001] at two thicknesses: the kinematic run
that gives the beams, the Bloch-wave set-up, the images written to an image file and read back
with plain numpy, and a check of convergence.  Writes the image file si001.img, and
bloch_cbed.png when matplotlib is installed (else prints intensities), into outdir, by default a
new temporary directory.

    python examples/bloch_cbed.py [outdir]
"""
# Threads: getimage and dobloch solve the sampling points on worker threads, one per core the
# process may use. On a shared machine set KYROS_NUM_THREADS (for example 2) before running;
# the images are the same, bit for bit, for any number of threads.
import numpy as np

import kyros
from common import load, output_directory, pyplot

dif, bloch = kyros.dif, kyros.bloch

THICKNESSES = (500, 1500)   # A
DET, PIX = 320, 140         # image of DET x DET pixels of PIX micrometres (camera length 1000 mm)
APERTURE = 1.0              # output beams: |g| below 1 / A
SAMPLING = 6                # sampling radius: 113 incident directions across each disk
IMAGE_FILE = "si001.img"


def cbed(exact=True, sgmax=None, sampling=SAMPLING, image_file=None):
    """Bloch-wave images, one layer per thickness, as a (DET, DET, layers) float32 array.

    exact: every beam of the kinematic beam list enters the eigenproblem.  Otherwise the
    defaults apply: only beams of excitation error up to dif.sgmin = 0.3, or coupled to a strong
    beam within twice omega (10), are diagonalised; the others enter by second-order
    perturbation, a few per cent off the exact solution for the same beams (the README gives
    the figures).
    sgmax: a larger excitation limit of the kinematic beam selection, i.e. a longer beam list.
    image_file: the path of an image file the images are also written to.
    """
    load("silicon")
    dif.initcontrols()
    dif.setmode(2)
    dif.setdisksize(0.16)                  # disk radius 0.16 / A: the disks nearly touch
    dif.setzone(0, 0, 1)
    if sgmax is not None:
        dif.setexcitation(0.3, sgmax)      # default (0.3, 2.0): 125 beams for Si [001]
    if dif.diffract() != 1:                # the Bloch-wave run works on this run's beam list
        raise RuntimeError("diffract failed")
    omega = 10
    if exact:
        omega = 0                          # classify by excitation error alone ...
        dif.sgmax = 1e6                    # ... with a limit that every beam of the list passes
    if bloch.dobloch(APERTURE, omega, sampling, 0) != 0:
        raise RuntimeError("dobloch failed")
    layers = len(THICKNESSES)
    ymo = np.zeros((DET, DET, layers), np.float32, order="F")   # getimage adds into it
    save = image_file is not None
    if save and bloch.openimgfile(DET, layers, image_file, len(image_file.encode())) != 0:
        raise RuntimeError(f"cannot open {image_file}")
    ymo, ret = bloch.getimage(np.array(THICKNESSES, np.int32), ymo, 0.0, PIX, DET, int(save))
    if save and bloch.closeimgfile() != 0:
        raise RuntimeError(f"cannot close {image_file}")
    if ret != 0:
        raise RuntimeError("getimage failed")
    print(f"  {dif.get_nbeams()} beams, up to {bloch.ndiag_max} in the eigenproblem,"
          f" {bloch.ntilt} incident directions")
    bloch.free_bloch()                     # also frees the kinematic beam list
    dif.diff_delete()
    dif.diff_internaldelete(0)
    return ymo


def read_image_file(path):
    """The image file: 8-byte header (columns, rows, layers, type 14), then 32-bit reals, layer
    after layer, row after row; row 0 is the top of the image."""
    ncol, nrow, layers, kind = np.fromfile(path, "<u2", 4)
    assert kind == 14
    return np.fromfile(path, "<f4", offset=8).reshape(layers, nrow, ncol)


def difference(a, b):
    """Largest pixel difference of each layer, relative to the layer's brightest pixel."""
    return np.abs(a - b).max(axis=(0, 1)) / np.abs(b).max(axis=(0, 1))


def main():
    outdir = output_directory(__doc__)
    print("Si [001], exact solution, default beam list:")
    image_file = str(outdir / IMAGE_FILE)
    image = cbed(image_file=image_file)
    layers = read_image_file(image_file)
    assert np.array_equal(layers, image.transpose(2, 0, 1))   # the file holds what came back
    centre = DET // 2 - 1                  # row and column of the direct beam's centre
    for t, layer in zip(THICKNESSES, layers):
        print(f"  {t:5d} A: transmitted beam {layer[centre, centre]:.4f}, brightest pixel {layer.max():.4f}")

    # Convergence: repeat with fewer sampling points (the disks are only drawn coarser) and
    # compare (1) the defaults' perturbation against the exact solution for the same beams and
    # (2) a longer beam list against the default one.  Raise the beam list, or the thickness
    # range, until (2) stops changing: for [110] the default list (95 beams) is not converged at
    # 2000 A (the README's "Convergence of the beam list" gives the figures).
    print("Convergence, sampling radius 2:")
    coarse = cbed(sampling=2)
    longer = cbed(sampling=2, sgmax=5.0)
    perturbed = cbed(sampling=2, exact=False)
    for name, other in (("more beams (excitation limit 5)", longer), ("default perturbation", perturbed)):
        change = ", ".join(f"{t} A {d:.1%}" for t, d in zip(THICKNESSES, difference(other, coarse)))
        print(f"  {name}: largest change {change}")

    plt = pyplot()
    if plt is None:
        return
    fig, axes = plt.subplots(1, len(THICKNESSES), figsize=(4 * len(THICKNESSES), 4.3), layout="constrained")
    for ax, t, layer in zip(axes, THICKNESSES, layers):
        ax.imshow(np.sqrt(layer), cmap="gray")     # square root: the weak disks stay visible
        ax.set(title=f"Si [001], 200 kV, {t} Å", xticks=[], yticks=[])
    fig.savefig(outdir / "bloch_cbed.png", dpi=72)
    print("saved bloch_cbed.png")


if __name__ == "__main__":
    main()
