"""Merged intensities and figures of merit per resolution shell.

``merge(stream, symmetry)`` (also ``Stream.merge``) moves each observation's indices into the
reciprocal asymmetric unit of the space group and keeps, per unique reflection, what the merged
value and the figures of merit need: the number of observations, their mean and sum of squared
deviations, the sum of their squared σ(I), and the count and sum of each half-set. These sums combine exactly, so the
``Merged`` results of ``iter_stream`` pieces join with ``combine`` into the merge of the whole file
without holding every observation.

Which observations count, and the figures:

- an observation is a reflection row whose I is finite and whose σ(I) is finite and not
  negative; rows of systematically absent reflections and of 0 0 0 are left out and counted
  (``Merged.left_out``), and so is a unique reflection whose one observation has σ(I) = 0 (no
  σ(I) to give it; decided on the whole merge, so that ``combine`` gives the same);
- merged I is the mean of the observations; σ(I) the larger of their sample standard deviation
  (n - 1) over √n and the σ propagated from their own σ(I), √(Σ σⱼ²) / n, or the one
  observation's own σ when n = 1. Observations that agree by construction or repetition have
  no spread, and would read as exact by it alone; ``sigma="spread"`` takes the spread alone, as
  the field's merging programs do;
- the reference cell is the median of each cell parameter over the crystals that have one, made
  to obey the lattice of the space group (``symmetric_cell``: tied lengths averaged, fixed angles
  set), or ``cell=`` as given (``CellSymmetryWarning`` when it does not fit the lattice); a
  unique reflection's d comes from it, and ``d_min`` / ``d_max`` cut by it;
- shells are of equal volume in reciprocal space (edges equally spaced in 1/d³) between the
  largest and smallest d of the merged reflections; a reflection on an edge goes to the shell on
  its high-resolution side;
- the half-sets are the crystals with an even file-wide crystal number and those with an odd one.

With ``anomalous=True`` the Friedel mates of an acentric reflection merge apart: I(+) under the
asymmetric-unit indices, I(-) under their negation. A centric reflection's mates are the same
reflection by symmetry and merge as one. The statistics then add the anomalous figures over the
Bijvoet pairs, the acentric reflections whose I(+) and I(-) are both measured in both half-sets.

With ``scale="linear"`` or ``scale="gb"`` each crystal is scaled before the merge (see
``brindle.merging.scaling``), a crystal only with at least ``min_observations``
(``MIN_OBSERVATIONS``) observations to fit; the scales are in ``Merged.scales``, and a scaled
merge does not ``combine``.

The package holds one concept per module: ``keys`` (asymmetric unit and keys), ``sums`` (merging
a Stream, combining results), ``merged`` (the result), ``cell`` (the reference cell),
``possible`` (possible reflections), ``figures`` (figures of merit), ``output`` (files),
``plot`` (the figure per shell), ``scaling`` (per-crystal scaling) and ``ambiguity`` (resolving
an indexing ambiguity: ``resolve_ambiguity``, also ``Stream.resolve_ambiguity``, finds each
crystal's setting; ``merge(..., ambiguity=)`` merges in the settings found).
"""

from .ambiguity import Ambiguity, Settings, ambiguity_settings, resolve_ambiguity
from .cell import (ANGLE_TOLERANCE, FAR_ANGLE, FAR_LENGTH, LENGTH_TOLERANCE, MIN_VOLUME_SHARE,
                   CellSymmetryWarning, check_cell, symmetric_cell)
from .figures import ANOMALOUS_FIGURES, FIGURES, Figures, Statistics
from .merged import LEFT_OUT, MAX_SHELLS, RESOLUTION_MARGIN, SIGMAS, Merged, ResolutionWarning
from .output import point_group_name
from .possible import MAX_LATTICE_POINTS, count_possible
from .scaling import MIN_OBSERVATIONS, SCALES, Scales, ScalingWarning
from .sums import NO_LIMIT, combine, merge

__all__ = ["ANGLE_TOLERANCE", "ANOMALOUS_FIGURES", "FAR_ANGLE", "FAR_LENGTH", "FIGURES", "LEFT_OUT",
           "LENGTH_TOLERANCE", "MAX_LATTICE_POINTS", "MAX_SHELLS", "MIN_OBSERVATIONS", "MIN_VOLUME_SHARE",
           "NO_LIMIT", "RESOLUTION_MARGIN", "SCALES", "SIGMAS", "Ambiguity", "CellSymmetryWarning", "Figures",
           "Merged", "ResolutionWarning", "Scales", "ScalingWarning", "Settings", "Statistics",
           "ambiguity_settings", "check_cell", "combine", "count_possible", "merge", "point_group_name",
           "resolve_ambiguity", "symmetric_cell"]
