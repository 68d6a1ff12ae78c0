"""The partitions of brindle.dask on distributed's worker processes, which travel as their columns'
buffers.

A computed frame goes from the worker that holds it to the client either straight (a client made
with ``direct_to_workers=True``) or relayed by the scheduler, whose connections pickle with
protocol 4: a pandas DataFrame is then copied into one pickle and out of it again, which made a
default client's ``.compute()`` two to three times as slow. In worker processes (those a nanny
started: a ``LocalCluster`` of processes, ``dask worker``), the partitions of read_streams are
``WireFrame``s, DataFrames (every operation on one gives WireFrames) for which distributed's
"dask" serializer is registered: each column whose values are one plain NumPy array travels as
that array's buffer, the rest (categoricals, nullable and text columns, the column labels, an
index that is not one plain array, ``attrs``) as one small pickle. A worker process receives a
WireFrame, any other process (the client) a plain pandas DataFrame with the same contents.
Frames of every other type are serialized as before, and without worker processes (threads in
this process, or no distributed at all) no WireFrame is made.
"""

from __future__ import annotations

import pickle
from typing import Any

import numpy as np
import pandas as pd


class WireFrame(pd.DataFrame):
    """A pandas DataFrame that distributed moves between processes as its columns' buffers."""

    @property
    def _constructor(self) -> type[WireFrame]:
        return WireFrame


def _plain(values: Any) -> bool:
    return isinstance(values, np.ndarray) and values.ndim == 1 and not values.dtype.hasobject


def serialize(frame: pd.DataFrame) -> tuple[dict[str, Any], list[Any]]:
    """Header and frames: one pickle of what is not a plain array, then each plain array's frames."""
    from distributed.protocol.serialize import serialize as serialize_object

    arrays: list[tuple[int, Any]] = []
    rest: dict[int, Any] = {}
    for i in range(frame.shape[1]):
        values = frame.iloc[:, i].array
        if isinstance(values, pd.arrays.NumpyExtensionArray):
            values = values.to_numpy()
        if _plain(values):
            arrays.append((i, values))
        else:
            rest[i] = values
    index = frame.index
    plain_index = type(index) is pd.Index and _plain(index.to_numpy())
    if plain_index:
        arrays.append((-1, index.to_numpy()))
    small = {"columns": frame.columns, "rest": rest, "n": frame.shape[1], "attrs": frame.attrs,
             "index": None if plain_index else index, "index_name": index.name,
             "duplicates": frame.flags.allows_duplicate_labels}
    frames: list[Any] = [pickle.dumps(small, protocol=pickle.HIGHEST_PROTOCOL)]
    parts = []
    for i, values in arrays:
        header, array_frames = serialize_object(np.ascontiguousarray(values), serializers=("dask",), on_error="raise")
        parts.append((i, header, len(array_frames)))
        frames.extend(array_frames)
    return {"parts": parts}, frames


def deserialize(header: dict[str, Any], frames: list[Any]) -> pd.DataFrame:
    """The frame again: a WireFrame in a worker process, a plain DataFrame elsewhere."""
    from distributed.protocol.serialize import deserialize as deserialize_object

    small = pickle.loads(frames[0])
    columns: dict[int, Any] = dict(small["rest"])
    index = small["index"]
    at = 1
    for i, array_header, count in header["parts"]:
        values = deserialize_object(array_header, frames[at:at + count],  # type: ignore[no-untyped-call]
                                    deserializers=("dask",))
        at += count
        if i < 0:
            index = pd.Index(values, name=small["index_name"], copy=False)
        else:
            columns[i] = values
    kind: type[pd.DataFrame] = WireFrame if hosts_worker_process() else pd.DataFrame
    frame = kind({i: columns[i] for i in range(small["n"])}, index=index, copy=False)
    frame.columns = small["columns"]
    frame.attrs = small["attrs"]
    return frame.set_flags(allows_duplicate_labels=small["duplicates"])


def in_worker_process() -> bool:
    """Whether this runs in a task of a worker that a nanny started in a process of its own."""
    try:
        from distributed import get_worker
    except ImportError:
        return False
    try:
        return bool(get_worker().nanny)
    except ValueError:
        return False


def hosts_worker_process() -> bool:
    """Whether this process is one that a nanny started for a worker (outside a task too)."""
    try:
        from distributed import Worker
    except ImportError:
        return False
    return any(getattr(worker, "nanny", None) for worker in list(getattr(Worker, "_instances", ())))


def _register() -> None:
    try:
        from distributed.protocol.serialize import register_serialization
    except ImportError:  # without distributed, frames stay in one process or are pickled
        return
    register_serialization(WireFrame, serialize, deserialize)  # type: ignore[no-untyped-call]


_register()
