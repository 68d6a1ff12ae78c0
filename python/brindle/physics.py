"""Reciprocal-space geometry per reflection: d-spacing, scattering vector q and diffracted beam s1."""

from __future__ import annotations

from typing import TYPE_CHECKING, Literal

import numpy as np
import numpy.typing as npt

if TYPE_CHECKING:
    from .stream import Stream

#: h·c in eV·Å: the wavelength in Å of a photon of energy E eV is HC_EV_ANGSTROM / E.
HC_EV_ANGSTROM = 12398.4198

F64 = npt.NDArray[np.float64]

VECTORS: tuple[Literal["astar", "bstar", "cstar"], ...] = ("astar", "bstar", "cstar")


def scattering_vectors(stream: Stream) -> F64:
    """q = h·a* + k·b* + l·c* of every reflection, (n, 3) float64, inverse Å, laboratory frame.

    The basis is that of the reflection's crystal; the sums are done in float64 from the stored
    float32 vectors.
    """
    cols = stream.columns
    hkl = cols["hkl"]
    crystal = cols["crystal_id"]
    q = np.zeros((len(hkl), 3), dtype=np.float64)
    for i, name in enumerate(VECTORS):
        basis = cols[name].astype(np.float64)[crystal]
        basis *= hkl[:, i : i + 1]
        q += basis
    return q


def d_spacing(stream: Stream) -> F64:
    """Lattice-plane spacing d = 1 / |q| of every reflection, float64, Å (inf for 0 0 0)."""
    q = scattering_vectors(stream)
    length = np.sqrt(np.einsum("ij,ij->i", q, q))
    with np.errstate(divide="ignore"):
        d: F64 = np.divide(1.0, length)
    return d


def inverse_wavelength(stream: Stream) -> F64:
    """1 / λ of every image, float64, inverse Å; NaN where the photon energy is missing.

    The parser stores a missing or unreadable photon energy as 0; any energy that is not a finite
    positive number is taken as missing. Computed as E / hc, so no division by the energy occurs.
    """
    energy = stream.columns["beam_energy"].astype(np.float64)
    valid = np.isfinite(energy) & (energy > 0)
    return np.where(valid, energy / HC_EV_ANGSTROM, np.nan)


def wavelength(stream: Stream) -> F64:
    """λ of every image, float64, Å; NaN where the photon energy is missing."""
    energy = stream.columns["beam_energy"].astype(np.float64)
    valid = np.isfinite(energy) & (energy > 0)
    safe = np.where(valid, energy, 1.0)
    return np.where(valid, HC_EV_ANGSTROM / safe, np.nan)


def s1(stream: Stream) -> F64:
    """Diffracted-beam vector s1 = q + s0 of every reflection, (n, 3) float64, inverse Å.

    s0 = (0, 0, 1/λ) with λ from the photon energy of the reflection's image; a reflection whose
    image has no photon energy gets a row of NaN.
    """
    cols = stream.columns
    image_of_reflection = cols["image_id"][cols["crystal_id"]]
    k = inverse_wavelength(stream)[image_of_reflection]
    out = scattering_vectors(stream)
    out[:, 2] += k
    out[np.isnan(k)] = np.nan
    return out
