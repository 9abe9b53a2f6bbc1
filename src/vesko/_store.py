"""Runs kept in a Zarr store while the chains run: their draws, statistics and complete chain states.

Layout (ArviZ opens it with `arviz.from_zarr`): groups `posterior` (variable `x`, dims chain, draw, x_dim_0),
`sample_stats`, and `warmup_posterior`, `warmup_sample_stats` with keep_warmup; each array chunked by chain and by
`flush_every` draws, every chunk with a CRC-32C checksum. Group `chain_state` holds one record per chain (the
chain's complete state at its last flush, with the counts it had done), written after that flush's draws: a record
is the commit point, so draws beyond it are ignored and recomputed on resume. Group `run` holds the starts, the
engine seeds, the bounds, the log density at the first start (to recognise the model on resume) and the target
itself when it pickles. The run's settings are the root group's attribute "vesko".

zarr is imported only when a store is used.
"""

from __future__ import annotations

import os
import pathlib
import threading
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np

FORMAT = 1
_RECORD_TAG = 0x76736B6F73746F72  # first word of a chain-state record
_HEADER = 8  # tag, iteration, tune_done, draws_done, n_grad_evals, n_reals, n_words, step size (float bits)
STAT_DTYPES = {"lp": "float64", "step_size": "float64", "tree_depth": "int64", "n_steps": "int64",
               "accept_stat": "float64", "energy": "float64", "diverging": "bool",
               "reached_max_treedepth": "bool"}
# ArviZ's names for the statistics where they differ from ours.
ARVIZ_STAT_NAMES = {"accept_stat": "acceptance_rate"}
# Fill values never written by a chain: a chunk that is missing reads as these and is reported.
_FILLS = {"float64": float("nan"), "int64": -1, "bool": False}
VAR_NAME = "x"

StoreLike = Union[str, "os.PathLike[str]"]


class StoreError(ValueError):
    """A store that cannot be used as asked: it holds another run, belongs to another model, or is damaged."""


def _zarr() -> Any:
    try:
        import zarr
    except ImportError:
        raise ImportError("store= needs zarr, an optional dependency: pip install 'vesko[store]'") from None
    return zarr


def store_url(store: Any) -> str:
    """The store as a string: a local path or an fsspec URL (s3://..., gcs://..., file://...)."""
    if isinstance(store, pathlib.PurePath):
        return str(store)
    if isinstance(store, str) and store:
        # A local URL as a path: zarr's local store writes atomically and makes the directory.
        return store[len("file://"):] if store.startswith("file://") else store
    raise TypeError(f"store must be a path or URL string or a pathlib.Path; got {store!r}")


def release_io_thread() -> None:
    """Stop zarr's I/O thread (it restarts on next use): with no other thread running, worker processes can
    then start by fork, quickly and without re-running the main script."""
    try:
        from zarr.core.sync import cleanup_resources
    except ImportError:  # pragma: no cover - another zarr layout: workers then start by forkserver
        return
    cleanup_resources()
    # Closing the loop leaves its default executor's threads to end on their own: wait for them.
    for thread in threading.enumerate():
        if thread.name.startswith("asyncio_") and thread is not threading.current_thread():
            thread.join(timeout=1.0)


def release_io_thread_if_alone() -> None:
    """release_io_thread, unless other threads of the program run (they could be using zarr)."""
    current = threading.current_thread()
    if all(thread is current or thread.name == "zarr_io" or thread.name.startswith("asyncio_")
           for thread in threading.enumerate()):
        release_io_thread()


def _codecs(dtype: str) -> Dict[str, Any]:
    from zarr.codecs import Crc32cCodec, ZstdCodec

    return {"compressors": [ZstdCodec(level=1), Crc32cCodec()], "fill_value": _FILLS[dtype]}


def _open(url: str, mode: str) -> Any:
    zarr = _zarr()
    try:
        return zarr.open_group(url, mode=mode)
    except FileNotFoundError:
        raise StoreError(f"store {url!r} holds no run (nothing found there)") from None


def _run_info(group: Any, url: str) -> Dict[str, Any]:
    info = group.attrs.get("vesko")
    if not isinstance(info, dict) or info.get("format") != FORMAT:
        raise StoreError(f"store {url!r} holds no vesko run (no 'vesko' attribute of format {FORMAT})")
    return dict(info)


def holds_run(url: str) -> bool:
    zarr = _zarr()
    try:
        group = zarr.open_group(url, mode="r")
    except (FileNotFoundError, ValueError, TypeError):
        return False
    return "vesko" in group.attrs


def _layout(chains: int, n: int, draws: int, tune: int, keep_warmup: bool, flush_every: int) -> List[Tuple]:
    """(path, shape, chunks, dtype, dims) of every array of the draws and statistics, coordinates included."""
    dims = ("chain", "draw", f"{VAR_NAME}_dim_0")
    phases = [("posterior", "sample_stats", draws)]
    if keep_warmup:
        phases.append(("warmup_posterior", "warmup_sample_stats", tune))
    arrays: List[Tuple] = []
    for posterior, stats, rows in phases:
        chunk = max(1, min(flush_every, rows))
        for group, sizes in ((posterior, (chains, rows, n)), (stats, (chains, rows, 0))):
            for name, size in zip(dims, sizes):
                arrays.append((f"{group}/{name}", (size,), (max(size, 1),), "int64", (name,)))
        arrays.append((f"{posterior}/{VAR_NAME}", (chains, rows, n), (1, chunk, n), "float64", dims))
        for stat, dtype in STAT_DTYPES.items():
            arrays.append((f"{stats}/{ARVIZ_STAT_NAMES.get(stat, stat)}", (chains, rows), (1, chunk), dtype,
                           dims[:2]))
    return arrays


def create(store: Any, *, mode: str, chains: int, n: int, draws: int, tune: int, keep_warmup: bool,
           flush_every: int, settings: Dict[str, Any], starts: np.ndarray, seed_words: Sequence[Sequence[int]],
           start_log_density: float, seed_entropy: Any, target_bytes: Optional[bytes]) -> "StoredRun":
    """Lay out a new store for a run and return it open for writing; refuses a store that already holds a run
    unless mode is "overwrite". Every group and array is made in one batch of concurrent writes, the run's
    attribute last (it marks the store as holding a run)."""
    url = store_url(store)
    if mode not in ("create", "overwrite"):
        raise ValueError(f"store_mode must be 'create' or 'overwrite'; got {mode!r}")
    if mode == "create" and holds_run(url):
        info = _run_info(_open(url, "r"), url)
        raise StoreError(f"store {url!r} already holds a run ({info['chains']} chains x {info['draws']} draws of "
                         f"{info['n']} coordinates); vesko.resume(store) continues it, store_mode='overwrite' "
                         "replaces it")
    zarr = _zarr()
    import asyncio

    from zarr.core.sync import sync

    lower = settings.get("lower")
    upper = settings.get("upper")
    run_data = {
        "starts": (np.asarray(starts, dtype=np.float64), ("chain", f"{VAR_NAME}_dim_0")),
        "seed_words": (np.asarray(seed_words, dtype=np.uint32), ("chain", "seed_word")),
        "lower": (np.full(n, -np.inf) if lower is None else np.asarray(lower, dtype=np.float64), (f"{VAR_NAME}_dim_0",)),
        "upper": (np.full(n, np.inf) if upper is None else np.asarray(upper, dtype=np.float64), (f"{VAR_NAME}_dim_0",)),
    }
    if target_bytes is not None:
        run_data["target"] = (np.frombuffer(target_bytes, dtype=np.uint8), ("byte",))
    layout = _layout(chains, n, draws, tune, keep_warmup, flush_every)
    plain = {key: value for key, value in settings.items() if key not in ("lower", "upper")}
    info = {
        "format": FORMAT, "chains": chains, "n": n, "draws": draws, "tune": tune, "keep_warmup": keep_warmup,
        "flush_every": flush_every, "bounded": lower is not None or upper is not None, "settings": plain,
        "start_log_density": repr(float(start_log_density)), "seed_entropy": str(seed_entropy),
    }

    async def lay_out() -> Tuple[Any, Dict[str, Any], Any]:
        from zarr.core.array import AsyncArray
        from zarr.core.group import AsyncGroup, GroupMetadata
        from zarr.storage import MemoryStore, StorePath

        # The hierarchy, coordinates and run arrays made in memory, then copied in one batch of concurrent
        # writes: the store was just emptied, so none of zarr's per-node checks for existing nodes is needed.
        root = await zarr.api.asynchronous.open_group(url, mode="w")
        documents: Dict[str, Any] = {}
        scratch = await zarr.api.asynchronous.open_group(MemoryStore(store_dict=documents), mode="w")
        specs = [(path, dict(shape=shape, chunks=chunks, dtype=dtype, dimension_names=list(dims), **_codecs(dtype)))
                 for path, shape, chunks, dtype, dims in layout]
        specs += [(f"run/{name}", dict(data=data, dimension_names=list(dims))) for name, (data, dims) in run_data.items()]
        group_names = sorted({path.split("/")[0] for path, _ in specs} | {"chain_state"})
        groups = dict(zip(group_names, await asyncio.gather(*(scratch.create_group(name) for name in group_names))))
        made = dict(zip((path for path, _ in specs), await asyncio.gather(
            *(groups[path.split("/")[0]].create_array(path.split("/")[1], **spec) for path, spec in specs))))
        await asyncio.gather(*(made[path].setitem(slice(None), np.arange(shape[0]))
                               for path, shape, _, _, dims in layout if path.split("/")[1] == dims[0] and shape[0]))
        store = root.store_path.store
        await asyncio.gather(*(store.set(key, value) for key, value in documents.items() if key != "zarr.json"))
        arrays = {path: AsyncArray(metadata=array.metadata, store_path=StorePath(store, path))
                  for path, array in made.items() if not path.startswith("run/")}
        await root.update_attributes({"vesko": info})
        state_group = AsyncGroup(metadata=GroupMetadata(), store_path=StorePath(store, "chain_state"))
        return root, arrays, state_group

    root, arrays, state_group = sync(lay_out())
    run = StoredRun.__new__(StoredRun)
    run._made(url, zarr.Group(root), info, {path: zarr.Array(array) for path, array in arrays.items()},
              {name: data for name, (data, _) in run_data.items()})
    run._state_group = zarr.Group(state_group)
    return run


class ChainWriter:
    """Writes one chain's flushes into a store: the new rows, then the chain's state record. Picklable (the
    store's arrays travel with it: a worker reads no metadata), so it works from worker processes, threads and
    cluster workers alike."""

    def __init__(self, url: str, chain: int, arrays: Optional[Dict[str, Any]] = None,
                 state_group: Any = None, fresh: bool = False) -> None:
        self.url = url
        self.chain = chain
        self._arrays: Dict[str, Any] = dict(arrays or {})
        self._state_group = state_group
        self._fresh = fresh  # a new store: the chain has no state record yet
        self._root: Any = None

    def __getstate__(self) -> Dict[str, Any]:
        return {"url": self.url, "chain": self.chain, "arrays": self._arrays, "state_group": self._state_group,
                "fresh": self._fresh}

    def __setstate__(self, state: Dict[str, Any]) -> None:
        self.__init__(state["url"], state["chain"], state["arrays"], state["state_group"],  # type: ignore[misc]
                      state["fresh"])

    def _get(self, path: str) -> Any:
        array = self._arrays.get(path)
        if array is None:
            if self._root is None:
                self._root = _open(self.url, "r+")
            array = self._arrays[path] = self._root[path]
        return array

    def _rows(self, posterior: str, stats_group: str, draws: np.ndarray, stats: Dict[str, np.ndarray],
              done: int) -> List[Tuple[Any, Any, np.ndarray]]:
        count = draws.shape[0]
        if count == 0:
            return []
        rows = slice(done - count, done)
        writes = [(self._get(f"{posterior}/{VAR_NAME}"), (self.chain, rows, slice(None)), draws)]
        for stat, values in stats.items():
            writes.append((self._get(f"{stats_group}/{ARVIZ_STAT_NAMES.get(stat, stat)}"), (self.chain, rows), values))
        return writes

    def __call__(self, chunk: Dict[str, Any]) -> None:
        writes = self._rows("posterior", "sample_stats", chunk["draws"], chunk["stats"], int(chunk["draws_done"]))
        if chunk["warmup_draws"].shape[0]:
            writes += self._rows("warmup_posterior", "warmup_sample_stats", chunk["warmup_draws"],
                                 chunk["warmup_stats"], int(chunk["tune_done"]))
        record = encode_record(chunk)
        name = f"chain_state/{self.chain}"
        array = self._arrays.get(name)
        if array is None or array.shape != record.shape:
            if self._state_group is None:
                if self._root is None:
                    self._root = _open(self.url, "r+")
                self._state_group = self._root["chain_state"]
            array = self._arrays[name] = _state_array(self._state_group, self.chain, record.shape,
                                                      known_absent=array is None and self._fresh)
        _write_all(writes)
        array[:] = record  # last: the record commits the rows before it


def _write_all(writes: List[Tuple[Any, Any, np.ndarray]]) -> None:
    """Every (array, selection, values) written in one request to the store, concurrently."""
    if not writes:
        return
    import asyncio

    from zarr.core.sync import sync

    async def write() -> None:
        await asyncio.gather(*(_async(array).setitem(selection, values) for array, selection, values in writes))

    sync(write())


def _async(array: Any) -> Any:
    return array.async_array if hasattr(array, "async_array") else array._async_array


def _state_array(group: Any, chain: int, shape: Tuple[int, ...], known_absent: bool = False) -> Any:
    name = str(chain)
    if not known_absent and name in group and group[name].shape == shape:
        return group[name]
    from zarr.codecs import Crc32cCodec

    return group.create_array(name, shape=shape, chunks=shape, dtype="uint64", overwrite=True, fill_value=0,
                              compressors=[Crc32cCodec()], dimension_names=[f"record_{chain}"])


def encode_record(chunk: Dict[str, Any]) -> np.ndarray:
    state = chunk["state"]
    reals = np.ascontiguousarray(state["reals"], dtype=np.float64)
    words = np.ascontiguousarray(state["words"], dtype=np.uint64)
    header = np.array([_RECORD_TAG, int(chunk["iteration"]), int(chunk["tune_done"]), int(chunk["draws_done"]),
                       int(chunk["n_grad_evals"]), reals.size, words.size, 0], dtype=np.uint64)
    header[7:8] = np.array([float(chunk["step_size"])], dtype=np.float64).view(np.uint64)
    return np.concatenate([header, reals.view(np.uint64), words])


def decode_record(record: np.ndarray, where: str) -> Dict[str, Any]:
    record = np.asarray(record, dtype=np.uint64)
    if record.size < _HEADER or int(record[0]) != _RECORD_TAG:
        raise StoreError(f"{where}: the chain-state record is damaged (no record header)")
    n_reals, n_words = int(record[5]), int(record[6])
    if record.size != _HEADER + n_reals + n_words:
        raise StoreError(f"{where}: the chain-state record is damaged ({record.size} words; its header says "
                         f"{_HEADER + n_reals + n_words})")
    return {
        "iteration": int(record[1]), "tune_done": int(record[2]), "draws_done": int(record[3]),
        "n_grad_evals": int(record[4]), "step_size": float(record[7:8].view(np.float64)[0]),
        "state": {"reals": record[_HEADER:_HEADER + n_reals].view(np.float64).copy(),
                  "words": record[_HEADER + n_reals:].copy()},
    }


# ---- Reading -------------------------------------------------------------------------------------------------

class StoredRun:
    """A store opened for reading: its settings, each chain's last flushed record, lazy reads of rows."""

    def __init__(self, store: Any, mode: str = "r") -> None:
        url = store_url(store)
        root = _open(url, mode)
        self._made(url, root, _run_info(root, url), {}, {})
        self.records = [self._record(chain) for chain in range(self.chains)]

    def _made(self, url: str, root: Any, info: Dict[str, Any], arrays: Dict[str, Any],
              run_data: Dict[str, np.ndarray]) -> None:
        self.url = url
        self.root = root
        self.info = info
        self.chains = int(info["chains"])
        self.n = int(info["n"])
        self.draws = int(info["draws"])
        self.tune = int(info["tune"])
        self.keep_warmup = bool(info["keep_warmup"])
        self._arrays = arrays  # opened arrays by path: each array's metadata is read once
        self._run_data = run_data
        self._state_group: Any = None
        self.records: List[Optional[Dict[str, Any]]] = [None] * self.chains

    def array(self, path: str) -> Any:
        array = self._arrays.get(path)
        if array is None:
            array = self._arrays[path] = self.root[path]
        return array

    def forget_arrays(self) -> None:
        """Drop the opened arrays (after their shapes changed)."""
        self._arrays = {}

    def writer(self, chain: int, fresh: bool = False) -> ChainWriter:
        """The chain's writer, carrying this store's opened arrays of the draws and statistics."""
        arrays = {path: array for path, array in self._arrays.items() if not path.startswith("chain_state/")}
        if self._state_group is None:
            self._state_group = self.root["chain_state"]
        if not fresh and str(chain) in self._state_group:
            arrays[f"chain_state/{chain}"] = self._state_group[str(chain)]
        return ChainWriter(self.url, chain, arrays, self._state_group, fresh)

    def with_records(self, records: List[Optional[Dict[str, Any]]]) -> "StoredRun":
        """This store with the chains' last records as their writers flushed them (none read back)."""
        self.records = list(records)
        return self

    def _record(self, chain: int) -> Optional[Dict[str, Any]]:
        group = self.root["chain_state"]
        if str(chain) not in group:
            return None
        where = f"store {self.url!r}, chain {chain}"
        try:
            raw = group[str(chain)][:]
        except Exception as error:
            raise StoreError(f"{where}: the chain-state record cannot be read ({type(error).__name__}: {error}); "
                             "the store is damaged") from error
        if not np.any(raw):  # the array was made but its first record never written (killed in between)
            return None
        return decode_record(raw, where)

    def done(self, chain: int) -> Tuple[int, int]:
        """(warm-up iterations, draws) the chain had flushed."""
        record = self.records[chain]
        return (0, 0) if record is None else (record["tune_done"], record["draws_done"])

    def run_array(self, name: str) -> np.ndarray:
        data = self._run_data.get(name)
        return np.array(data) if data is not None else np.asarray(self.root[f"run/{name}"][:])

    def read_rows(self, group: str, name: str, chains: Sequence[int], count: int,
                  columns: Optional[slice] = None, first: int = 0) -> np.ndarray:
        """Rows [first, count) of the listed chains (and of `columns` of an array of draws), read in one request,
        checked: a damaged or missing chunk raises StoreError."""
        array = self.array(f"{group}/{name}")
        where = f"store {self.url!r}, {group}/{name}"
        chains = [int(chain) for chain in chains]
        rest: Tuple[slice, ...] = (slice(None) if columns is None else columns,) if len(array.shape) > 2 else ()
        try:
            if not chains:
                values = np.empty((0, count - first) + tuple(array.shape[2:]),
                                  dtype=array.dtype)[(slice(None),) * 2 + rest]
            elif chains == list(range(chains[0], chains[-1] + 1)):
                values = np.asarray(array[(slice(chains[0], chains[-1] + 1), slice(first, count)) + rest])
            else:
                values = np.asarray(array.get_orthogonal_selection((chains, slice(first, count)) + rest))
        except Exception as error:
            raise StoreError(f"{where}: a chunk is damaged or truncated and cannot be read "
                             f"({type(error).__name__}: {error})") from error
        missing = np.isnan(values) if values.dtype.kind == "f" else (values == -1 if values.dtype.kind == "i" else None)
        if missing is not None and missing.any():
            chain_index, row = np.argwhere(missing)[0][:2]
            raise StoreError(f"{where}: chain {chains[int(chain_index)]} row {first + int(row)} was flushed but its chunk is "
                             "missing; the store is damaged")
        return values


def check_target_matches(run: StoredRun, value: Any) -> None:
    """The log density at the run's first start must be what it was: else the target is another model."""
    expected = float(run.info["start_log_density"])
    try:
        got = float(value)
    except (TypeError, ValueError):
        got = float("nan")
    if not got == expected:
        raise StoreError(f"store {run.url!r} was written for another model: its log density at the first start was "
                         f"{expected!r}, the given target gives {got!r}")
