"""Runs kept in a Zarr store while the chains run: their draws, statistics and complete chain states.

Layout (ArviZ opens it with `arviz.from_zarr`): groups `posterior` (variable `x`, dims chain, draw, x_dim_0),
`sample_stats`, and `warmup_posterior`, `warmup_sample_stats` with keep_warmup; each array chunked by chain and by
`flush_every` draws, every chunk with a CRC-32C checksum (chunk keys "c.CHAIN.BLOCK..."; arrays of 8-byte values,
draws and statistics, are stored uncompressed, as compressing them costs more than writing them; the boolean
statistics with zstd). Group `chain_state` holds one
record per chain (the chain's complete state at its last flush, with the counts it had done), written after that
flush's draws: a record is the commit point, so draws beyond it are ignored and recomputed on resume. Group `run`
holds the starts, the engine seeds, the bounds when there are any, the log density at the first start (to recognise
the model on resume) and the target itself when it pickles. The run's settings are the root group's attribute "vesko".

Writes go through zarr: each array's metadata document is made by zarr, and a whole chunk is encoded by the array's
own codecs and put by the store's own write, in the calling thread; only a chunk that a flush fills in part goes
through zarr's asynchronous read-modify-write. (zarr's asynchronous path hands every file and every compression to
threads, which for the few small chunks of a flush costs several times the work itself.)

zarr is imported only when a store is used.
"""

from __future__ import annotations

import functools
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
# Statistics whose flagged draws the checks after a run count.
FLAGS = ("diverging", "reached_max_treedepth")
# ArviZ's names for the statistics where they differ from ours.
ARVIZ_STAT_NAMES = {"accept_stat": "acceptance_rate"}
# Fill values never written by a chain: a chunk that is missing reads as these and is reported.
_FILLS = {"float64": float("nan"), "int64": -1, "bool": False}
VAR_NAME = "x"

StoreLike = Union[str, "os.PathLike[str]"]


class StoreError(ValueError):
    """A store that cannot be used as asked: it holds another run, belongs to another model, or is damaged."""


class StoreWriteError(OSError):
    """A chain's flush could not be written to its store (a full disk, a lost connection, ...)."""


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


def _is_local(url: str) -> bool:
    return "://" not in url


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
    if _is_local(url) and not os.path.exists(url):
        return False
    zarr = _zarr()
    try:
        group = zarr.open_group(url, mode="r")
    except (FileNotFoundError, ValueError, TypeError):
        return False
    return "vesko" in group.attrs


# ---- Writing --------------------------------------------------------------------------------------------------

def _prototype() -> Any:
    from zarr.core.buffer import default_buffer_prototype

    return default_buffer_prototype()


@functools.lru_cache(maxsize=None)
def _array_config() -> Any:
    from zarr.core.array_spec import ArrayConfig

    return ArrayConfig.from_dict({})


@functools.lru_cache(maxsize=256)
def _array_metadata(shape: Tuple[int, ...], chunks: Tuple[int, ...], dtype: str,
                    dims: Tuple[str, ...]) -> Tuple[Any, Any]:
    """(zarr's metadata of the array, its zarr.json document). Arrays of 8-byte values are kept uncompressed
    (draws and real statistics barely compress, and zstd would cost more than the writes: on the integer
    statistics it takes about 0.07 us a value, several times their write), the others with zstd; every chunk
    with a CRC-32C checksum. Chunk keys "c.i.j...": no directory per chain. Cached: a layout repeats the same few
    kinds of array, and so do runs of one model."""
    from zarr.core.metadata.v3 import ArrayV3Metadata

    codecs: List[Dict[str, Any]] = [{"name": "bytes", "configuration": {"endian": "little"}}]
    if np.dtype(dtype).itemsize < 8:
        codecs.append({"name": "zstd", "configuration": {"level": 1, "checksum": False}})
    codecs.append({"name": "crc32c"})
    fill = _FILLS.get(dtype, 0)
    metadata = ArrayV3Metadata.from_dict({
        "zarr_format": 3, "node_type": "array", "shape": list(shape), "data_type": dtype,
        "chunk_grid": {"name": "regular", "configuration": {"chunk_shape": list(chunks)}},
        "chunk_key_encoding": {"name": "default", "configuration": {"separator": "."}},
        "fill_value": "NaN" if isinstance(fill, float) and fill != fill else fill, "codecs": codecs,
        "attributes": {}, "dimension_names": list(dims)})
    if len(_made_here) > 1024:
        _made_here.clear()
    _made_here[id(metadata)] = (metadata, (shape, chunks, dtype, dims))
    return metadata, metadata.to_buffer_dict(_prototype())["zarr.json"]


# By id of array metadata made by _array_metadata (kept alive here): its arguments, which a writer sends to a
# worker in place of the metadata (rebuilt there from _array_metadata's cache, which forked workers share).
_made_here: Dict[int, Tuple[Any, Tuple]] = {}


@functools.lru_cache(maxsize=None)
def _group_document() -> Any:
    from zarr.core.group import GroupMetadata

    return GroupMetadata().to_buffer_dict(_prototype())["zarr.json"]


def _encode(metadata: Any, values: np.ndarray) -> Any:
    """One whole chunk (values of the chunk's shape) encoded by the array's codecs."""
    from zarr.core.array_spec import ArraySpec

    prototype = _prototype()
    # Built here rather than asked of the metadata, whose method for it is gone from newer zarr releases.
    spec = ArraySpec(shape=values.shape, dtype=metadata.dtype, fill_value=metadata.fill_value,
                     config=_array_config(), prototype=prototype)
    data = prototype.nd_buffer.from_numpy_array(values)
    for codec in metadata.codecs:
        data = codec._encode_sync(data, spec)
    return data


def _encode_chunk(metadata: Any, values: np.ndarray) -> Tuple[Any, ...]:
    """One whole chunk encoded, as the parts of its bytes (written one after the other, not joined)."""
    encode = _encoder_of(metadata)
    return (_encode(metadata, values).as_buffer_like(),) if encode is None else encode(values)


def _encoder_of(metadata: Any) -> Any:
    entry = _chunk_encoders.get(id(metadata))
    if entry is None or entry[0] is not metadata:
        if len(_chunk_encoders) > 1024:
            _chunk_encoders.clear()
        entry = _chunk_encoders[id(metadata)] = (metadata, _chunk_encoder(metadata))
    return entry[1]


@functools.lru_cache(maxsize=None)
def _check_encoders() -> None:
    """Compare the chunk encodings of every kind of array a chain writes with zarr's, once (before worker
    processes fork, which then need not)."""
    for dtype in ("float64", "int64", "bool", "uint64"):
        _encoder_of(_array_metadata((1, 1), (1, 1), dtype, ("a", "b"))[0])


# By id of an array's metadata (kept alive here): its chunk encoder, or None to use zarr's pipeline.
_chunk_encoders: Dict[int, Tuple[Any, Any]] = {}
# By codec chain: whether _chunk_encoder's encoding was found the same as zarr's.
_encoders_agree: Dict[Tuple, bool] = {}


def _chunk_encoder(metadata: Any) -> Any:
    """For the codec chains this module lays out (bytes, zstd where used, crc32c), zarr's steps without its
    pipeline's per-call overhead (about 0.2 ms a chunk, most of a small flush): the values' little-endian
    bytes, compressed by the array's own zstd codec, then their CRC-32C. Checked once per codec chain against
    zarr's own encoding; None (zarr's pipeline is used) for any other chain or any difference."""
    try:
        import google_crc32c
        from zarr.codecs import BytesCodec, Crc32cCodec, ZstdCodec

        codecs = list(metadata.codecs)
        if (len(codecs) < 2 or not isinstance(codecs[0], BytesCodec) or not isinstance(codecs[-1], Crc32cCodec)
                or not all(isinstance(codec, ZstdCodec) for codec in codecs[1:-1])
                or getattr(codecs[0].endian, "value", "little") != "little"):
            return None
        dtype = metadata.dtype.to_native_dtype() if hasattr(metadata.dtype, "to_native_dtype") else metadata.dtype
        dtype = np.dtype(dtype).newbyteorder("<")
        compressors = [codec._zstd_codec.encode for codec in codecs[1:-1]]
        signature = (dtype.str, str(metadata.fill_value), tuple(repr(codec) for codec in codecs))

        def encode(values: np.ndarray) -> Tuple[Any, ...]:
            data: Any = np.ascontiguousarray(values, dtype=dtype).reshape(-1).view(np.uint8)
            for compress in compressors:
                data = compress(data)
            return data, google_crc32c.value(data).to_bytes(4, "little")

        agrees = _encoders_agree.get(signature)
        if agrees is None:
            probe = (np.arange(2 * 7, dtype=np.int64) % 7).reshape(2, 7).astype(dtype)
            agrees = _encoders_agree[signature] = \
                b"".join(bytes(part) for part in encode(probe)) == bytes(_encode(metadata, probe).as_buffer_like())
        return encode if agrees else None
    except Exception:
        return None


def _put_all(store: Any, items: Sequence[Tuple[str, Any]]) -> None:
    """Put (key, encoded bytes: a zarr buffer or a tuple of parts) into the store: in a local directory as a
    new file renamed into place, as zarr's local store does, in this thread; in any other store, in one batch
    of concurrent requests."""
    if not items:
        return
    if _is_local_store(store):
        root = str(store.root)
        for key, value in items:
            _put_file(os.path.join(root, key), value if isinstance(value, tuple) else (value.as_buffer_like(),))
        return
    import asyncio

    from zarr.core.sync import sync

    prototype = _prototype()
    buffers = [(key, prototype.buffer.from_bytes(b"".join(bytes(part) for part in value))
                if isinstance(value, tuple) else value) for key, value in items]

    async def put_all() -> None:
        await asyncio.gather(*(store.set(key, value) for key, value in buffers))

    sync(put_all())


_WRITEV = hasattr(os, "writev")
_NEW_FILE = os.O_WRONLY | os.O_CREAT | os.O_TRUNC | getattr(os, "O_CLOEXEC", 0) | getattr(os, "O_BINARY", 0)


def _put_file(path: str, parts: Sequence[Any]) -> None:
    """Write the parts to a new file beside `path`, then rename it into place (a reader never sees half a
    file), making the directory if it is missing. Plain os calls: Python's file objects and pathlib cost
    several times the system calls for files this small."""
    partial = f"{path}.{os.getpid()}.partial"
    try:
        descriptor = os.open(partial, _NEW_FILE, 0o666)
    except FileNotFoundError:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        descriptor = os.open(partial, _NEW_FILE, 0o666)
    try:
        try:
            views = [memoryview(part).cast("B") for part in parts]
            while views:
                written = os.writev(descriptor, views) if _WRITEV else os.write(descriptor, views[0])
                while views and written >= len(views[0]):
                    written -= len(views[0])
                    views.pop(0)
                if views and written:
                    views[0] = views[0][written:]
        finally:
            os.close(descriptor)
        os.replace(partial, path)
    except BaseException:
        try:
            os.unlink(partial)
        except OSError:
            pass
        raise


def _zarr_array(store: Any, path: str, metadata: Any) -> Any:
    """A zarr.Array over `path` of the store with known metadata (nothing read)."""
    import zarr
    from zarr.core.array import AsyncArray
    from zarr.storage import StorePath

    return zarr.Array(AsyncArray(metadata=metadata, store_path=StorePath(store, path)))


def _layout(chains: int, n: int, draws: int, tune: int, keep_warmup: bool, flush_every: int) -> List[Tuple]:
    """(path, shape, chunks, dtype, dims) of every array of the draws and statistics, coordinates included."""
    dims = ("chain", "draw", f"{VAR_NAME}_dim_0")
    phases = [("posterior", "sample_stats", draws)]
    if keep_warmup:
        phases.append(("warmup_posterior", "warmup_sample_stats", tune))
    arrays: List[Tuple] = []
    for posterior, stats, rows in phases:
        chunk = max(1, min(flush_every, rows))
        for group, sizes in ((posterior, (chains, rows, n)), (stats, (chains, rows))):
            for name, size in zip(dims, sizes):
                arrays.append((f"{group}/{name}", (size,), (max(size, 1),), "int64", (name,)))
        arrays.append((f"{posterior}/{VAR_NAME}", (chains, rows, n), (1, chunk, n), "float64", dims))
        for stat, dtype in STAT_DTYPES.items():
            arrays.append((f"{stats}/{ARVIZ_STAT_NAMES.get(stat, stat)}", (chains, rows), (1, chunk), dtype,
                           dims[:2]))
    return arrays


def _written_paths(keep_warmup: bool) -> List[str]:
    """The arrays a chain writes its rows into."""
    groups = [("posterior", "sample_stats")] + ([("warmup_posterior", "warmup_sample_stats")] if keep_warmup else [])
    return [path for posterior, stats in groups
            for path in [f"{posterior}/{VAR_NAME}"] + [f"{stats}/{ARVIZ_STAT_NAMES.get(stat, stat)}"
                                                        for stat in STAT_DTYPES]]


def create(store: Any, *, mode: str, chains: int, n: int, draws: int, tune: int, keep_warmup: bool,
           flush_every: int, settings: Dict[str, Any], starts: np.ndarray, seed_words: Sequence[Sequence[int]],
           start_log_density: float, seed_entropy: Any, target_bytes: Optional[bytes]) -> "StoredRun":
    """Lay out a new store for a run and return it open for writing; refuses a store that already holds a run
    unless mode is "overwrite". The root's document, with the run's attribute (it marks the store as holding a
    run), is written last."""
    url = store_url(store)
    if mode not in ("create", "overwrite"):
        raise ValueError(f"store_mode must be 'create' or 'overwrite'; got {mode!r}")
    if mode == "create" and holds_run(url):
        info = _run_info(_open(url, "r"), url)
        raise StoreError(f"store {url!r} already holds a run ({info['chains']} chains x {info['draws']} draws of "
                         f"{info['n']} coordinates); vesko.resume(store) continues it, store_mode='overwrite' "
                         "replaces it")
    if mode == "create" and _is_local(url) and os.path.isdir(url) and os.listdir(url):
        raise StoreError(f"store {url!r} is a directory holding other files, not a run: writing a store there would "
                         "delete them; give a new or empty directory, or store_mode='overwrite' to empty it")
    zarr = _zarr()
    if _is_local(url) and not os.path.exists(url):
        from zarr.storage import LocalStore

        zarr_store = LocalStore(url)
    else:  # emptied first, as zarr does for mode "w"
        try:
            zarr_store = zarr.open_group(url, mode="w").store
        except OSError as error:
            raise StoreWriteError(f"store {url!r} cannot be written ({type(error).__name__}: {error})") from error

    lower = settings.get("lower")
    upper = settings.get("upper")
    bounded = lower is not None or upper is not None
    run_data = {
        "starts": (np.asarray(starts, dtype=np.float64), ("chain", f"{VAR_NAME}_dim_0")),
        "seed_words": (np.asarray(seed_words, dtype=np.uint32), ("chain", "seed_word")),
    }
    if bounded:
        run_data["lower"] = (np.full(n, -np.inf) if lower is None else np.asarray(lower, dtype=np.float64),
                             (f"{VAR_NAME}_dim_0",))
        run_data["upper"] = (np.full(n, np.inf) if upper is None else np.asarray(upper, dtype=np.float64),
                             (f"{VAR_NAME}_dim_0",))
    if target_bytes is not None:
        run_data["target"] = (np.frombuffer(target_bytes, dtype=np.uint8), ("byte",))
    layout = _layout(chains, n, draws, tune, keep_warmup, flush_every)
    plain = {key: value for key, value in settings.items() if key not in ("lower", "upper")}
    info = {
        "format": FORMAT, "chains": chains, "n": n, "draws": draws, "tune": tune, "keep_warmup": keep_warmup,
        "flush_every": flush_every, "bounded": bounded, "settings": plain,
        "start_log_density": repr(float(start_log_density)), "seed_entropy": str(seed_entropy),
    }

    items: List[Tuple[str, Any]] = [(f"{group}/zarr.json", _group_document()) for group in
                                    sorted({path.split("/")[0] for path, *_ in layout} | {"run", "chain_state"})]
    _check_encoders()
    metadata: Dict[str, Any] = {}
    for path, shape, chunks, dtype, dims in layout:
        metadata[path], document = _array_metadata(shape, chunks, dtype, dims)
        items.append((f"{path}/zarr.json", document))
        if path.split("/")[1] == dims[0] and shape[0]:  # a coordinate: its values
            items.append((f"{path}/{metadata[path].encode_chunk_key((0,))}",
                          _encode_chunk(metadata[path], np.arange(shape[0], dtype=np.int64))))
    for name, (data, dims) in run_data.items():
        array_metadata, document = _array_metadata(data.shape, data.shape, str(data.dtype), dims)
        items += [(f"run/{name}/zarr.json", document),
                  (f"run/{name}/{array_metadata.encode_chunk_key((0,) * data.ndim)}",
                   _encode_chunk(array_metadata, data))]
    from zarr.core.group import AsyncGroup, GroupMetadata
    from zarr.storage import StorePath

    root_metadata = GroupMetadata(attributes={"vesko": info})
    try:
        _put_all(zarr_store, items)
        _put_all(zarr_store, [("zarr.json", root_metadata.to_buffer_dict(_prototype())["zarr.json"])])
    except OSError as error:
        raise StoreWriteError(f"store {url!r} cannot be written ({type(error).__name__}: {error})") from error

    run = StoredRun.__new__(StoredRun)
    run._made(url, zarr.Group(AsyncGroup(metadata=root_metadata, store_path=StorePath(zarr_store, ""))), info,
              metadata, {name: data for name, (data, _) in run_data.items()})
    return run


class ChainWriter:
    """Writes one chain's flushes into a store: the new rows, then the chain's state record. Picklable (the
    store and its arrays' metadata travel with it: a worker reads no metadata), so it works from worker
    processes, threads and cluster workers alike."""

    def __init__(self, url: str, chain: int, store: Any, metadata: Dict[str, Any], fresh: bool = False,
                 slot: int = 0) -> None:
        self.url = url
        self.chain = chain
        self._store = store
        self._metadata = dict(metadata)  # by path; "chain_state/CHAIN" once the chain's record array is known
        self._arrays: Dict[str, Any] = {}  # zarr arrays, for chunks written in part
        self._grids: Dict[str, Tuple[Any, int, int]] = {}  # (metadata, rows per chunk, rows) by path
        self._fresh = fresh
        self._slot = slot  # of the chain's two record slots, the one its next record goes to
        # Draws flagged diverging or at the depth limit among those this writer wrote, when it wrote them all
        # (a chain from its start): the checks at the end of a run then need not read them back.
        self._flagged: Optional[Dict[str, int]] = {name: 0 for name in FLAGS} if fresh else None

    def __getstate__(self) -> Dict[str, Any]:
        made = {path: _made_here.get(id(metadata)) for path, metadata in self._metadata.items()}
        return {"url": self.url, "chain": self.chain, "store": self._store, "fresh": self._fresh, "slot": self._slot,
                "metadata": {path: metadata for path, metadata in self._metadata.items()
                             if made[path] is None or made[path][0] is not metadata},
                "made": {path: entry[1] for path, entry in made.items()
                         if entry is not None and entry[0] is self._metadata[path]}}

    def __setstate__(self, state: Dict[str, Any]) -> None:
        metadata = dict(state["metadata"])
        metadata.update({path: _array_metadata(*key)[0] for path, key in state.get("made", {}).items()})
        self.__init__(state["url"], state["chain"], state["store"], metadata,  # type: ignore[misc]
                      state["fresh"], state["slot"])

    def flagged(self) -> Optional[Dict[str, int]]:
        """How many of the chain's draws were flagged by each of FLAGS; None unless this writer wrote them all."""
        return None if self._flagged is None else dict(self._flagged)

    def _array_metadata_of(self, path: str) -> Any:
        metadata = self._metadata.get(path)
        if metadata is None:
            metadata = self._metadata[path] = _zarr().open_array(store=self._store, path=path, mode="r").metadata
        return metadata

    def _rows(self, path: str, values: np.ndarray, done: int, whole: List[Tuple[str, Any]],
              partial: List[Tuple[Any, Any, np.ndarray]]) -> None:
        """Rows [done - len(values), done) of the chain in the array at `path`: each chunk they fill whole is
        encoded here, the others are left to zarr."""
        metadata = self._array_metadata_of(path)
        grid = self._grids.get(path)
        if grid is None or grid[0] is not metadata:
            grid = self._grids[path] = (metadata, metadata.chunks[1], metadata.shape[1])
        chunk_rows, total = grid[1], grid[2]
        first = done - values.shape[0]
        at = first
        while at < done:
            block = at // chunk_rows
            start, end = block * chunk_rows, min((block + 1) * chunk_rows, total)
            stop = min(done, end)
            rows = values[at - first:stop - first]
            if at == start and stop == end:
                if end - start < chunk_rows:  # the last chunk, stored whole: filled past the end
                    padded = np.full((chunk_rows,) + rows.shape[1:], metadata.fill_value, dtype=rows.dtype)
                    padded[:end - start] = rows
                    rows = padded
                key = metadata.encode_chunk_key((self.chain, block) + (0,) * (metadata.ndim - 2))
                whole.append((f"{path}/{key}", _encode_chunk(metadata, rows[None])))
            else:
                array = self._arrays.get(path)
                if array is None:
                    array = self._arrays[path] = _zarr_array(self._store, path, metadata)
                partial.append((array, (self.chain, slice(at, stop)) + (slice(None),) * (metadata.ndim - 2), rows))
            at = stop

    def __call__(self, chunk: Dict[str, Any]) -> None:
        try:
            self._write(chunk)
        except MemoryError:
            raise
        except Exception as error:
            raise StoreWriteError(f"writing its draws up to iteration {int(chunk['iteration'])} to store {self.url!r} "
                                  f"failed ({type(error).__name__}: {error})") from error

    def _write(self, chunk: Dict[str, Any]) -> None:
        whole: List[Tuple[str, Any]] = []
        partial: List[Tuple[Any, Any, np.ndarray]] = []
        phases = [("posterior", "sample_stats", "draws", "stats", "draws_done")]
        if chunk["warmup_draws"].shape[0]:
            phases.append(("warmup_posterior", "warmup_sample_stats", "warmup_draws", "warmup_stats", "tune_done"))
        for posterior, stats_group, draws, stats, done in phases:
            if chunk[draws].shape[0] == 0:
                continue
            self._rows(f"{posterior}/{VAR_NAME}", chunk[draws], int(chunk[done]), whole, partial)
            for stat, values in chunk[stats].items():
                if self._flagged is not None and stats == "stats" and stat in self._flagged:
                    self._flagged[stat] += int(np.count_nonzero(values))
                self._rows(f"{stats_group}/{ARVIZ_STAT_NAMES.get(stat, stat)}", values, int(chunk[done]), whole,
                           partial)
        # The record goes to the slot that does not hold the last one, as a new file: replacing a file makes
        # some file systems (ext4) write it out at once, which costs milliseconds; the other slot keeps the last
        # record until this one is whole.
        record = encode_record(chunk)
        name = f"chain_state/{self.chain}"
        metadata = self._metadata.get(name)
        stale: List[str] = []
        documents = []
        if metadata is None or metadata.shape != (2, record.size):
            if metadata is not None:  # records of another size: until the new one is written the chain has none
                stale = [f"{name}/{_record_key(metadata, slot)}" for slot in (0, 1)]
            metadata, document = _array_metadata((2, record.size), (1, record.size), "uint64",
                                                 ("slot", f"record_{self.chain}"))
            self._metadata[name] = metadata
            documents.append((f"{name}/zarr.json", document))
        elif _is_local_store(self._store):
            stale = [f"{name}/{_record_key(metadata, self._slot)}"]
        _put_all(self._store, whole)
        _write_all(partial)
        # Last: the record commits the rows before it.
        _delete_all(self._store, stale)
        _put_all(self._store, documents + [(f"{name}/{_record_key(metadata, self._slot)}",
                                            _encode_chunk(metadata, record[None]))])
        self._slot = 1 - self._slot


def _record_key(metadata: Any, slot: int) -> str:
    return metadata.encode_chunk_key((slot, 0) if metadata.ndim == 2 else (0,))


def _is_local_store(store: Any) -> bool:
    from zarr.storage import LocalStore

    return isinstance(store, LocalStore)


def _delete_all(store: Any, keys: Sequence[str]) -> None:
    if not keys:
        return
    if _is_local_store(store):
        for key in keys:
            (store.root / key).unlink(missing_ok=True)
        return
    import asyncio

    from zarr.core.sync import sync

    async def delete_all() -> None:
        await asyncio.gather(*(store.delete(key) for key in keys))

    sync(delete_all())


def _write_all(writes: List[Tuple[Any, Any, np.ndarray]]) -> None:
    """Every (array, selection, values) written through zarr in one request to the store, concurrently."""
    if not writes:
        return
    import asyncio

    from zarr.core.sync import sync

    async def write() -> None:
        await asyncio.gather(*(_async(array).setitem(selection, values) for array, selection, values in writes))

    sync(write())


def _async(array: Any) -> Any:
    return array.async_array if hasattr(array, "async_array") else array._async_array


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

    def _made(self, url: str, root: Any, info: Dict[str, Any], metadata: Dict[str, Any],
              run_data: Dict[str, np.ndarray]) -> None:
        self.url = url
        self.root = root
        self.store = root.store
        self.info = info
        self.chains = int(info["chains"])
        self.n = int(info["n"])
        self.draws = int(info["draws"])
        self.tune = int(info["tune"])
        self.keep_warmup = bool(info["keep_warmup"])
        self._metadata = metadata  # arrays' metadata by path, where known without reading it
        self._arrays: Dict[str, Any] = {}  # opened arrays by path: each array's metadata is read once
        self._run_data = run_data
        self.records: List[Optional[Dict[str, Any]]] = [None] * self.chains
        # Each chain's count of draws flagged by each of FLAGS, when its writer counted them all.
        self.flagged: Optional[List[Dict[str, int]]] = None

    def array(self, path: str) -> Any:
        array = self._arrays.get(path)
        if array is None:
            metadata = self._metadata.get(path)
            array = self.root[path] if metadata is None else _zarr_array(self.store, path, metadata)
            self._arrays[path] = array
        return array

    def forget_arrays(self) -> None:
        """Drop the opened arrays (after their shapes changed)."""
        self._arrays = {}
        self._metadata = {}

    def writer(self, chain: int, fresh: bool = False) -> ChainWriter:
        """The chain's writer, carrying the metadata of the arrays it writes (and of its record, unless fresh)."""
        metadata = {path: self._metadata[path] if path in self._metadata else self.array(path).metadata
                    for path in _written_paths(self.keep_warmup)}
        slot = 0
        if not fresh:
            records = self.root["chain_state"]
            if str(chain) in records:
                metadata[f"chain_state/{chain}"] = records[str(chain)].metadata
            record = self.records[chain]
            slot = 1 - record.get("slot", 1) if record is not None else 0
        return ChainWriter(self.url, chain, self.store, metadata, fresh, slot)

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
        # Two slots (one in stores of an earlier layout); the last record is the one furthest on. A slot never
        # written reads as zeros.
        best: Optional[Dict[str, Any]] = None
        for slot, row in enumerate(np.atleast_2d(raw)):
            if not np.any(row):
                continue
            record = decode_record(row, where)
            record["slot"] = slot
            if best is None or record["iteration"] > best["iteration"]:
                best = record
        return best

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
