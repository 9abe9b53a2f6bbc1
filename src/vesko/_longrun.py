"""Long runs: sampling into a store, vesko.resume, vesko.open, SampleResult.extend and warm starts (init=)."""

from __future__ import annotations

import math
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np

from vesko import _store
from vesko._chains import ChainTask, Target, failure_text
from vesko._result import SampleResult

# Defaults of the flushes to a store: every this many iterations of a phase, or this many seconds after the
# last flush, whichever comes first.
FLUSH_SECONDS = 10.0
# The default flush_every: chunks of about this many bytes of draws per chain, within these bounds (each flush
# writes ten chunks, whose cost is mostly fixed: small chunks would make the store cost per draw).
FLUSH_CHUNK_BYTES = 4 * 2**20
FLUSH_EVERY_BOUNDS = (100, 100_000)
_CORE_KEYWORDS = ("metric", "target_accept", "max_tree_depth", "lower", "upper")


def default_flush_every(n: int) -> int:
    low, high = FLUSH_EVERY_BOUNDS
    return int(min(max(FLUSH_CHUNK_BYTES // (8 * max(n, 1)), low), high))


def check_flush(flush_every: Any, flush_seconds: Any) -> Tuple[Optional[int], float]:
    """flush_every (None: the default, set by the dimension) and flush_seconds, checked."""
    from vesko._sample import _count, _real

    flush_every = None if flush_every is None else _count("flush_every", flush_every, minimum=1)
    flush_seconds = _real("flush_seconds", flush_seconds)
    if not (math.isfinite(flush_seconds) and flush_seconds > 0.0):
        raise ValueError(f"flush_seconds must be a finite number of seconds > 0; got {flush_seconds!r}")
    return flush_every, flush_seconds


def _target_bytes(target: Target) -> Optional[bytes]:
    """The target pickled for vesko.resume without arguments; None when it does not pickle (compiled targets)."""
    if target.compiled is not None and not getattr(target, "compiled_pickles", False):
        return None
    try:
        import cloudpickle  # type: ignore[import-untyped]

        pickled = bytes(cloudpickle.dumps(target))
    except Exception:
        return None
    target.pickled = pickled  # the same bytes go to worker processes: pickled once
    return pickled


def start_store(store: Any, store_mode: str, tasks: List[ChainTask], target: Target, starts: np.ndarray,
                settings: Dict[str, Any], seed_entropy: Any, flush_every: Optional[int],
                flush_seconds: float) -> _store.StoredRun:
    """Lay out the store and give every task its writer."""
    first = tasks[0]
    if flush_every is None:
        flush_every = default_flush_every(starts.shape[1])
    start_value, _ = target.value_and_grad(starts[0].copy())
    run = _store.create(store, mode=store_mode, chains=len(tasks), n=starts.shape[1], draws=first.draws,
                        tune=first.tune, keep_warmup=first.keep_warmup, flush_every=flush_every, settings=settings,
                        starts=starts, seed_words=[task.seed_words for task in tasks],
                        start_log_density=float(start_value), seed_entropy=seed_entropy,
                        target_bytes=_target_bytes(target))
    for task in tasks:
        task.chain_settings.update(writer=run.writer(task.chain, fresh=True), flush_every=flush_every,
                                   flush_seconds=flush_seconds)
    _store.release_io_thread()
    return run


def finished_run(run: _store.StoredRun, results: Sequence[Optional[Dict[str, Any]]],
                 interrupted: bool) -> _store.StoredRun:
    """The store after its chains ran: their last records are those the chains returned (each chain's last flush
    wrote the same), so nothing is read back; after a failure the records are read from the store."""
    if interrupted or any(res is None or res.get("state") is None or res.get("error") is not None
                          for res in results):
        return _store.StoredRun(run.url, "r")
    run.with_records([{"iteration": res["n_tune_done"] + res["n_draws_done"], "tune_done": res["n_tune_done"],
                       "draws_done": res["n_draws_done"], "n_grad_evals": res["n_grad_evals"],
                       "step_size": res["step_size"], "state": res["state"]} for res in results])
    flagged = [res.get("flagged") for res in results]
    run.flagged = flagged if all(counts is not None for counts in flagged) else None  # type: ignore[assignment]
    return run


class StoredResult(SampleResult):
    """A SampleResult read from a store: draws and statistics are read when asked for, never kept.

    After a run that was killed or stopped, it holds every chain's draws up to its last flush, each cut to
    the shortest chain (as an interrupted in-memory run); `chain_progress` says how far each chain got.
    """

    def __init__(self, run: _store.StoredRun, target: Optional[Target] = None) -> None:  # noqa: D107
        self._run = run
        self._target = target
        self.store = run.url
        done = [run.done(chain) for chain in range(run.chains)]
        self.chain_progress = tuple({"tune_done": tune_done, "draws_done": draws_done, "tune": run.tune,
                                     "draws": run.draws} for tune_done, draws_done in done)
        counts = [draws_done for _, draws_done in done]
        self.draws_per_chain = tuple(counts)
        self.chain_ids = tuple(chain for chain, count in enumerate(counts) if count > 0) or tuple(range(run.chains))
        self._kept = min(counts[chain] for chain in self.chain_ids)
        warm = [tune_done for tune_done, _ in done]
        self._warm_kept = min(warm[chain] for chain in self.chain_ids) if run.keep_warmup else 0
        self.complete = all(count == run.draws for count in counts)
        records = run.records
        finished = all(record is not None for record in records)
        self.chain_states = [record["state"] for record in records] if finished else None  # type: ignore[index]
        self.step_size = np.array([record["step_size"] for record in records]) if finished else None  # type: ignore[index]
        self.n_grad_evals = np.array([record["n_grad_evals"] for record in records]) \
            if finished else None  # type: ignore[index]
        self.inv_metric = [inv_metric_of_state(state) for state in self.chain_states] if self.chain_states else None
        self.metric = [metric_of_state(state) for state in self.chain_states] if self.chain_states else None
        self.starts = run.run_array("starts")
        self.sampler = "adaptive NUTS"
        settings = dict(run.info["settings"])
        if run.info.get("bounded"):
            settings.update(lower=run.run_array("lower"), upper=run.run_array("upper"))
        else:
            settings.update(lower=None, upper=None)
        settings.update(draws=run.draws, tune=run.tune)
        self.settings = settings
        self.seed_entropy = run.info.get("seed_entropy")

    # The arrays, read from the store at each access.
    @property  # type: ignore[override]
    def draws(self) -> np.ndarray:
        return np.ascontiguousarray(self._run.read_rows("posterior", _store.VAR_NAME, self.chain_ids, self._kept))

    @property  # type: ignore[override]
    def stats(self) -> Dict[str, np.ndarray]:
        return self._stats("sample_stats", self._kept)

    @property  # type: ignore[override]
    def warmup_draws(self) -> Optional[np.ndarray]:
        if not self._run.keep_warmup:
            return None
        return np.ascontiguousarray(self._run.read_rows("warmup_posterior", _store.VAR_NAME, self.chain_ids,
                                                        self._warm_kept))

    @property  # type: ignore[override]
    def warmup_stats(self) -> Optional[Dict[str, np.ndarray]]:
        return self._stats("warmup_sample_stats", self._warm_kept) if self._run.keep_warmup else None

    def _stat(self, name: str) -> Optional[np.ndarray]:
        flagged = self._run.flagged
        if name in _store.FLAGS and flagged is not None and self.complete and \
                not any(flagged[chain][name] for chain in self.chain_ids):
            return np.zeros((len(self.chain_ids), self._kept), dtype=bool)  # the chains counted none
        return self._run.read_rows("sample_stats", _store.ARVIZ_STAT_NAMES.get(name, name), self.chain_ids, self._kept)

    def _convergence_messages(self) -> List[str]:
        from vesko import _checks

        chains, count, n = len(self.chain_ids), self._kept, self._run.n
        block = self._block()
        if block >= n:
            return _checks.convergence_messages(self.draws, {"energy": self._stat("energy")})
        import tempfile

        with tempfile.TemporaryDirectory(prefix="vesko-checks-") as scratch:
            read_columns = self._columns_by_block(scratch, block)
            return _checks.convergence_messages_in_blocks(read_columns, (chains, count, n), self._stat("energy"),
                                                          block)

    def _columns_by_block(self, scratch: str, block: int) -> Any:
        """The draws copied once, chunk of rows by chunk of rows, into one scratch file per block of `block`
        coordinates; then read_columns(start, stop) of a block reads its file alone. (The store's chunks span
        every coordinate: reading a block straight from it would decompress the whole run once per block.)"""
        import builtins
        import os

        chains, count, n = len(self.chain_ids), self._kept, self._run.n
        rows_per_read = max(1, int(self._run.info["flush_every"]))
        pieces: List[int] = []
        for first in range(0, count, rows_per_read):
            rows = self._run.read_rows("posterior", _store.VAR_NAME, self.chain_ids, min(first + rows_per_read, count),
                                       first=first)
            pieces.append(rows.shape[1])
            for start in range(0, n, block):
                with builtins.open(os.path.join(scratch, str(start)), "ab") as file:  # this module's open is vesko.open
                    file.write(np.ascontiguousarray(rows[:, :, start:start + block]).tobytes())
            del rows

        def read_columns(start: int, stop: int) -> np.ndarray:
            flat = np.fromfile(os.path.join(scratch, str(start)), dtype=np.float64)
            parts, at = [], 0
            for length in pieces:
                size = chains * length * (stop - start)
                parts.append(flat[at:at + size].reshape(chains, length, stop - start))
                at += size
            return np.concatenate(parts, axis=1)

        return read_columns

    def _block(self) -> int:
        """Coordinates per block of the checks and summary(): memory then holds one block and its workspace,
        whatever the number of draws."""
        from vesko import _checks

        return _checks.coordinates_per_block(len(self.chain_ids), self._kept)

    def summary(self, var_name: str = "x", **kwargs: Any) -> Any:
        """As SampleResult.summary(), computed over blocks of coordinates in turn, so that memory holds one block
        whatever the number of draws. The draws are read from the store once, into a scratch file per block."""
        from vesko._result import _full_width, _import_arviz

        arviz = _import_arviz("summary()")
        import tempfile

        import pandas

        data = self.to_inference_data(var_name)
        n, block = self._run.n, self._block()
        if block >= n:
            return _full_width(arviz.summary(data, **kwargs))
        dim = f"{var_name}_dim_0"
        posterior = data["posterior"]
        posterior = posterior.to_dataset() if hasattr(posterior, "to_dataset") else posterior
        parts = []
        with tempfile.TemporaryDirectory(prefix="vesko-summary-") as scratch:
            read_columns = self._columns_by_block(scratch, block)
            for start in range(0, n, block):
                stop = min(start + block, n)
                columns = posterior.isel({dim: slice(start, stop)})  # its labels; its values from the scratch file
                parts.append(arviz.summary(columns.copy(data={var_name: read_columns(start, stop)}), **kwargs))
        return _full_width(pandas.concat(parts))

    def _stats(self, group: str, count: int) -> Dict[str, np.ndarray]:
        return {stat: self._run.read_rows(group, _store.ARVIZ_STAT_NAMES.get(stat, stat), self.chain_ids, count)
                for stat in _store.STAT_DTYPES}

    @property
    def chains(self) -> int:
        return len(self.chain_ids)

    def to_inference_data(self, var_name: str = "x") -> Any:
        """An ArviZ InferenceData (ArviZ 0.x) or DataTree (ArviZ 1.x) over the store's arrays, read lazily (as
        the in-memory result's, cut to the draws every listed chain has flushed). Needs ArviZ and xarray."""
        from vesko._result import _import_arviz

        arviz = _import_arviz("to_inference_data()")
        import xarray

        tree = xarray.open_datatree(self.store, engine="zarr", consolidated=False)
        groups = {}
        for name, count in (("posterior", self._kept), ("sample_stats", self._kept),
                            ("warmup_posterior", self._warm_kept), ("warmup_sample_stats", self._warm_kept)):
            if name not in tree.children:
                continue
            dataset = tree[name].to_dataset().isel(chain=list(self.chain_ids), draw=slice(0, count))
            dataset = dataset.assign_coords(chain=np.arange(len(self.chain_ids)), draw=np.arange(count))
            if var_name != _store.VAR_NAME:
                dataset = dataset.rename({_store.VAR_NAME: var_name, f"{_store.VAR_NAME}_dim_0": f"{var_name}_dim_0"})
            groups[name] = dataset
        from vesko._result import _arviz_major

        if _arviz_major(arviz) >= 1:  # ArviZ 1.x works on xarray's DataTree
            return xarray.DataTree.from_dict(groups)
        return arviz.InferenceData(**groups)

    def _shape(self) -> tuple:
        return (len(self.chain_ids), self._kept, self._run.n)

    def __reduce__(self) -> Tuple[Any, Tuple[str]]:
        # Pickled as the store it reads (a path or URL), not as its arrays.
        return (open, (self.store,))

    def __repr__(self) -> str:
        text = (f"<vesko.SampleResult: {self.sampler}, {self.chains} chains x {self._kept} draws of {self._run.n} "
                f"coordinates, in store {self.store!r}")
        if not self.complete:
            got = ", ".join(f"chain {chain}: {p['tune_done']}/{p['tune']} warm-up, {p['draws_done']}/{p['draws']} draws"
                            for chain, p in enumerate(self.chain_progress))
            text += f"; unfinished ({got}); vesko.resume(store) continues it"
        return text + ">"

    def extend(self, draws: int, **keywords: Any) -> "SampleResult":
        """`draws` more draws per chain, written to the same store: vesko.resume(store, draws=total)."""
        from vesko._sample import _count

        draws = _count("draws", draws, minimum=1)
        return resume(self.store, draws=self._run.draws + draws, _target=self._target, **keywords)


def open(store: Any) -> StoredResult:  # noqa: A001 - vesko.open is the public name
    """Open the run in a store (a path, pathlib.Path or fsspec URL) read-only, as a SampleResult.

    Its draws, stats, summary() and to_inference_data() work as for an in-memory result and read the store when
    asked. A store of a run that was killed or is still running opens with every chain's draws up to its last
    flush; `chain_progress` tells how far each chain got. A damaged chunk raises StoreError when read.
    """
    return StoredResult(_store.StoredRun(store, "r"))


def resume(store: Any, log_density: Any = None, grad_log_density: Any = None, *, value_and_grad: Any = None,
           draws: Optional[int] = None, cores: Optional[int] = None, backend: Optional[str] = None,
           executor: Any = None, progress: Optional[bool] = None, start_method: Optional[str] = None,
           flush_every: Optional[int] = None, flush_seconds: float = FLUSH_SECONDS,
           convergence_checks: bool = True, _target: Optional[Target] = None) -> SampleResult:
    """Continue every chain of the run in `store` from its last flushed state, to `draws` draws per chain.

    The result is exactly that of the run had it never stopped, bit for bit (the chains' engines, step sizes,
    metrics and warm-up progress are in the store). With `draws` larger than the run's (default: the run's own),
    the chains go on without a new warm-up: a run of 1000 draws resumed to 2000 equals one of 2000.

    The target is the one pickled into the store unless given here (log_density and grad_log_density, or
    value_and_grad, or a compiled target, which never pickles); it must be the same model: a target whose log
    density at the run's first start differs is refused. cores, backend, executor, progress and start_method are
    as for vesko.sample. Returns the store opened as by vesko.open.
    """
    from vesko import _sample
    from vesko._parallel import run_tasks

    run = _store.StoredRun(store, "r+")
    if _target is not None and log_density is None and value_and_grad is None:
        target = _target
    elif log_density is not None or value_and_grad is not None:
        target = _sample._check_target(log_density, grad_log_density, value_and_grad, None)
    else:
        if "target" not in run.root["run"]:
            raise TypeError(f"store {run.url!r} holds no pickled target (a compiled target does not pickle): pass "
                            "the target, as to vesko.sample")
        import cloudpickle  # type: ignore[import-untyped]

        target = cloudpickle.loads(run.run_array("target").tobytes())
    starts = run.run_array("starts")
    if starts.shape[1] != run.n:
        raise _store.StoreError(f"store {run.url!r} is damaged: its starts have {starts.shape[1]} coordinates, "
                                f"its run {run.n}")
    try:
        value, _ = target.value_and_grad(starts[0].copy())
    except Exception as error:
        raise _store.StoreError(f"store {run.url!r} holds a run of {run.n} coordinates; the given target fails at "
                                f"its first start ({type(error).__name__}: {error}): another model or dimension") \
            from error
    _store.check_target_matches(run, value)

    total = run.draws if draws is None else _sample._count("draws", draws, minimum=1)
    if total < run.draws:
        raise ValueError(f"draws must be at least the run's {run.draws} draws per chain; got {total}")
    every, seconds = check_flush(run.info["flush_every"] if flush_every is None else flush_every, flush_seconds)
    if total > run.draws:
        _grow(run, total)

    settings = {key: value for key, value in run.info["settings"].items() if key in _CORE_KEYWORDS}
    if run.info.get("bounded"):
        settings.update(lower=run.run_array("lower"), upper=run.run_array("upper"))
    else:
        settings.update(lower=None, upper=None)
    seed_words = run.run_array("seed_words")
    tasks = []
    for chain in range(run.chains):
        record = run.records[chain]
        if record is not None and record["iteration"] >= run.tune + total:
            continue
        chain_settings: Dict[str, Any] = {"writer": run.writer(chain), "flush_every": every,
                                          "flush_seconds": seconds}
        if record is not None:
            chain_settings["resume_state"] = record["state"]
        tasks.append(ChainTask(chain=chain, x0=starts[chain], draws=total, tune=run.tune,
                               keep_warmup=run.keep_warmup, seed_words=seed_words[chain].tolist(), settings=settings,
                               chain_settings=chain_settings))
    failed: List[Tuple[int, BaseException]] = []
    interrupted = False
    if tasks:
        if executor is None and cores is None:
            import os

            cores = min(len(tasks), os.cpu_count() or 1)
        if backend is None:
            backend = "threads" if target.compiled is not None else "processes"
        _store.release_io_thread()
        # Chains are numbered by their place in the task list while they run.
        numbered = [ChainTask(chain=index, x0=task.x0, draws=task.draws, tune=task.tune,
                              keep_warmup=task.keep_warmup, seed_words=task.seed_words, settings=task.settings,
                              chain_settings=task.chain_settings) for index, task in enumerate(tasks)]
        outcome = run_tasks(target, numbered, cores=cores, backend=backend, executor=executor,
                            progress=bool(progress if progress is not None else _sample._stderr_is_terminal()),
                            start_method=start_method)
        interrupted = outcome.interrupted
        failed = [(task.chain, res["error"]) for task, res in zip(tasks, outcome.results)
                  if res is not None and res["error"] is not None and not isinstance(res["error"], KeyboardInterrupt)]
    result = StoredResult(_store.StoredRun(run.url, "r"), target)
    if failed:
        chain, error = failed[0]
        raise _sample.ChainError(f"chain {chain}: {failure_text(error)}", chain,
                                 result) from error
    result.report(interrupted=interrupted, convergence_checks=bool(convergence_checks))
    return result


def _grow(run: _store.StoredRun, total: int) -> None:
    """Make room for `total` draws per chain: array shapes only, no chunk is rewritten."""
    for group_name in ("posterior", "sample_stats"):
        group = run.root[group_name]
        for name in group.array_keys():
            array = group[name]
            if name == "draw":
                array.resize((total,))
                array[:] = np.arange(total)
            elif len(array.shape) >= 2:
                array.resize((array.shape[0], total) + tuple(array.shape[2:]))
    run.forget_arrays()
    info = dict(run.info)
    info["draws"] = total
    run.root.attrs["vesko"] = info
    run.info = info
    run.draws = total


# ---- In memory: extend and warm starts --------------------------------------------------------------------------

def extend(result: SampleResult, draws: int, *, cores: Optional[int] = None, backend: Optional[str] = None,
           executor: Any = None, progress: Optional[bool] = None, start_method: Optional[str] = None,
           convergence_checks: bool = True) -> SampleResult:
    from vesko import _sample
    from vesko._parallel import run_tasks

    draws = _sample._count("draws", draws, minimum=1)
    states = getattr(result, "chain_states", None)
    target = getattr(result, "_target", None)
    if result.sampler != "adaptive NUTS" or states is None or any(state is None for state in states):
        raise ValueError("extend() needs the final chain states of a finished adaptive NUTS run; this result has "
                         "none (a sampler=... run, an interrupted or failed run, or one loaded without them)")
    if target is None:
        raise ValueError("extend() needs the run's target, which this result does not hold (it was unpickled)")
    if any(count != result.settings["draws"] for count in result.draws_per_chain):
        raise ValueError(f"extend() continues finished runs only; the chains made {list(result.draws_per_chain)} "
                         f"of {result.settings['draws']} draws")
    total = int(result.settings["draws"]) + draws
    settings = {key: value for key, value in result.settings.items() if key in _CORE_KEYWORDS}
    tasks = [ChainTask(chain=chain, x0=result.starts[chain], draws=total, tune=int(result.settings["tune"]),  # type: ignore[index]
                       keep_warmup=False, seed_words=[0], settings=settings,
                       chain_settings={"resume_state": state}) for chain, state in enumerate(states)]
    if executor is None and cores is None:
        import os

        cores = min(len(tasks), os.cpu_count() or 1)
    if backend is None:
        backend = "threads" if target.compiled is not None else "processes"
    outcome = run_tasks(target, tasks, cores=cores, backend=backend, executor=executor,
                        progress=bool(progress if progress is not None else _sample._stderr_is_terminal()),
                        start_method=start_method)
    failed = [(task.chain, res["error"]) for task, res in zip(tasks, outcome.results)
              if res is None or (res["error"] is not None and not isinstance(res["error"], KeyboardInterrupt))]
    if failed:
        chain, error = failed[0]
        raise _sample.ChainError(f"chain {chain}: extending failed: {type(error).__name__}: {error}", chain) \
            from error
    new = [res for res in outcome.results if res is not None]
    kept = min(res["draws"].shape[0] for res in new)
    draws_all = np.ascontiguousarray(np.concatenate(
        [result.draws, np.stack([res["draws"][:kept] for res in new])], axis=1))
    stats = {name: np.ascontiguousarray(np.concatenate(
        [values, np.stack([res["stats"][name][:kept] for res in new])], axis=1)) for name, values in result.stats.items()}
    longer = SampleResult(
        draws_all, stats, warmup_draws=result.warmup_draws, warmup_stats=result.warmup_stats,
        draws_per_chain=[result.settings["draws"] + res["draws"].shape[0] for res in new],
        step_size=np.array([res["step_size"] for res in new]),
        inv_metric=[np.asarray(res["inv_metric"]) for res in new],
        n_grad_evals=np.array([res["n_grad_evals"] for res in new]), starts=result.starts, sampler=result.sampler,
        settings=dict(result.settings, draws=total), seed_entropy=result.seed_entropy)
    longer.chain_states = [res["state"] for res in new] if kept == draws and not outcome.interrupted else None
    longer._target = target
    longer.report(interrupted=outcome.interrupted, convergence_checks=bool(convergence_checks))
    return longer


def warm_start(init: Any, chains: int) -> Tuple[np.ndarray, List[Dict[str, Any]]]:
    """From a previous result (or a store): each chain's last position, step size and metric (chains beyond the
    previous run's take them in turn)."""
    if not isinstance(init, SampleResult):
        try:
            init = open(init)
        except TypeError:
            raise TypeError(f"init must be a SampleResult or a store (path or URL); got {init!r}") from None
    if init.sampler != "adaptive NUTS" or init.step_size is None:
        raise ValueError("init must be a finished adaptive NUTS run (it gives the step size and metric)")
    if isinstance(init, StoredResult):  # the last rows only, not the whole run
        if init._kept == 0:
            raise ValueError(f"init: store {init.store!r} holds no draws yet")
        array = init._run.root[f"posterior/{_store.VAR_NAME}"]
        last = np.stack([np.asarray(array[chain, init._kept - 1]) for chain in init.chain_ids])
    else:
        last = np.asarray(init.draws[:, -1, :], dtype=np.float64)
    inv_metric = init.inv_metric
    if inv_metric is None and isinstance(init, StoredResult):
        inv_metric = [inv_metric_of_state(state) for state in init.chain_states or []]
    metrics = getattr(init, "metric", None)
    previous = last.shape[0]
    points = np.ascontiguousarray(np.stack([last[chain % previous] for chain in range(chains)]))
    tuning = []
    for chain in range(chains):
        source = init.chain_ids[chain % previous]
        tuning.append({"initial_step_size": float(init.step_size[source]),
                       "initial_inv_metric": np.asarray(inv_metric[source]),  # type: ignore[index]
                       "metric": metrics[source] if metrics is not None else None})
    return points, tuning


def metric_of_state(state: Dict[str, np.ndarray]) -> Any:
    """The vesko.Metric in a chain state (None for a unit metric); see inv_metric_of_state for the layout."""
    from vesko._metric import Metric

    words, reals = state["words"], state["reals"]
    n, kind = int(words[1]), int(words[2])
    if kind == 3:
        k = int(words[11])
        at = 2 + 2 * n + 4
        return Metric.low_rank(reals[at:at + n], np.asarray(reals[at + n:at + n + n * k]).reshape(k, n).T,
                               reals[at + n + n * k:at + n + n * k + k])
    if kind in (1, 2):
        inv_metric = inv_metric_of_state(state)
        return Metric.dense(inv_metric) if kind == 2 else Metric.diag(inv_metric)
    return None


def inv_metric_of_state(state: Dict[str, np.ndarray]) -> np.ndarray:
    """M^{-1} in a chain state: the core saves the step size, the log density, the position and gradient (n
    each) and the step-size adapter (4) before the metric, after a header of 9 words (n, then the metric's kind:
    0 unit, 1 diagonal, 2 dense, 3 low rank); the metric's own words follow (kind, n, and a low-rank metric's
    rank k). A low-rank metric gives its diagonal, as an in-memory result does: scale (1 + U^2 (Lambda - 1))."""
    words, reals = state["words"], state["reals"]
    n, kind = int(words[1]), int(words[2])
    at = 2 + 2 * n + 4
    if kind == 1:
        return np.array(reals[at:at + n])
    if kind == 2:
        return np.array(reals[at:at + n * n]).reshape(n, n)
    if kind == 3:
        k = int(words[11])
        scale = np.asarray(reals[at:at + n])
        vectors = np.asarray(reals[at + n:at + n + n * k]).reshape(k, n).T  # stored column by column
        values = np.asarray(reals[at + n + n * k:at + n + n * k + k])
        return scale * (1.0 + (vectors ** 2) @ (values - 1.0)) if k else scale.copy()
    return np.ones(n)
