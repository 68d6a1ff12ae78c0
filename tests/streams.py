"""Builders of small stream texts for the tests."""

import random

BEGIN = "----- Begin chunk -----"
END = "----- End chunk -----"
HEADING = "   h    k    l          I   sigma(I)       peak background  fs/px  ss/px panel"


def reflection(h=1, k=2, l=3, i=100.0, sigma=10.0, peak=50.0, bg=1.0, fs=100.5, ss=200.5, panel="p0"):
    return f"{h:4d} {k:4d} {l:4d} {i:10.2f} {sigma:10.2f} {peak:10.2f} {bg:10.2f} {fs:6.1f} {ss:6.1f} {panel}"


def crystal(reflections=(), cell="Cell parameters 7.84000 7.84000 3.79000 nm, 90.00000 90.00000 90.00000 deg",
            vectors=("astar = +0.1275510 +0.0000000 +0.0000000 nm^-1",
                     "bstar = +0.0000000 +0.1275510 +0.0000000 nm^-1",
                     "cstar = +0.0000000 +0.0000000 +0.2638522 nm^-1"),
            keys=("lattice_type = tetragonal", "centering = P", "unique_axis = c",
                  "profile_radius = 0.00250 nm^-1",
                  "predict_refine/det_shift x = 0.034 y = -0.022 mm",
                  "diffraction_resolution_limit = 2.43 nm^-1 or 4.12 A"),
            end_reflections=True, end_crystal=True):
    lines = ["--- Begin crystal", cell, *vectors, *keys, f"num_reflections = {len(reflections)}",
             "Reflections measured after indexing", HEADING, *reflections]
    if end_reflections:
        lines.append("End of reflections")
    if end_crystal:
        lines.append("--- End crystal")
    return lines


def chunk(crystals=(), filename="img.h5", event="//1", keys=("photon_energy_eV = 9500.5",
                                                             "average_camera_length = 0.150000 m",
                                                             "num_peaks = 2"),
          peaks=True, end=True):
    lines = [BEGIN, f"Image filename: {filename}"]
    if event is not None:
        lines.append(f"Event: {event}")
    lines += ["Image serial number: 1", *keys]
    if peaks:
        lines += ["Peaks from peak search", "  fs/px   ss/px (1/d)/nm^-1   Intensity  Panel",
                  "  10.00   20.00       1.00      100.00   p0", "End of peak list"]
    for c in crystals:
        lines += c
    if end:
        lines.append(END)
    return "\n".join(lines) + "\n"


def offset_of(text, line_start, nth=0):
    """Byte offset of the nth line of text that starts with line_start."""
    pos = 0
    seen = 0
    for line in text.encode().splitlines(keepends=True):
        if line.startswith(line_start.encode()):
            if seen == nth:
                return pos
            seen += 1
        pos += len(line)
    raise ValueError(f"no line {nth} starting with {line_start!r}")


def random_stream(seed, n_chunks):
    """A header and n_chunks chunks with faults of most kinds, the same text for the same seed."""
    rng = random.Random(seed)
    out = ["CrystFEL stream format 2.3\nheader\n"]
    for n in range(n_chunks):
        crystals = []
        for _ in range(rng.choice([0, 0, 1, 1, 2, 3])):
            refl = [reflection(rng.randrange(-50, 50), rng.randrange(-50, 50), rng.randrange(-50, 50),
                               rng.uniform(-100, 1e4), panel=rng.choice(["p0", "p1", "zz"]))
                    for _ in range(rng.randrange(30))]
            if rng.random() < 0.1:
                refl.insert(rng.randrange(len(refl) + 1), rng.choice(["1 2", "1.5 2 3 4 5 6 7 8 9 p0",
                                                                       "70000 0 0 1 1 1 1 1 1 p0"]))
            crystals.append(crystal(refl, end_reflections=rng.random() > 0.05,
                                    keys=(f"det_shift x = {n} y = 1 mm", "profile_radius = 0.003")))
        text = chunk(crystals, filename=f"f{n}.h5", event=f"//{n}", end=rng.random() > 0.05,
                     keys=(f"num_peaks = {rng.choice(['5', 'x', '7.5'])}", f"photon_energy_eV = {9000 + n}"))
        if rng.random() < 0.05:
            text = f"{BEGIN}\n{END}\n"
        if rng.random() < 0.05:
            text = f"{BEGIN}\nImage filename: t\n"
        out.append(text)
    return "".join(out)


def cut_file(folder, seed, cuts, n_chunks=20):
    """A random stream written to folder/s.stream, and chunk rows that cut it at the points
    ``cuts`` (taken modulo its size) whatever lines they fall in: (path, rows)."""
    import numpy as np

    text = random_stream(seed, n_chunks)
    path = folder / "s.stream"
    path.write_text(text)
    size = len(text.encode())
    points = sorted({0, size, *(c % (size + 1) for c in cuts)})
    return path, np.array([[a, b, 1, 10] for a, b in zip(points, points[1:])], np.int64)
