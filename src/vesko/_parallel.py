"""Running chain tasks: in turn in this process, on threads, on worker processes or on any Executor;
progress bars, stop requests on Ctrl-C, and collecting what every chain drew."""

from __future__ import annotations

import multiprocessing
import os
import queue as queue_module
import signal
import sys
import threading
from concurrent.futures import FIRST_COMPLETED, Executor, Future, ProcessPoolExecutor, ThreadPoolExecutor, wait
from concurrent.futures.process import BrokenProcessPool
from dataclasses import dataclass
from typing import Any, Callable, Dict, List, Optional, Sequence, Set

from vesko import _guard
from vesko._chains import Channel, ChainTask, Target, init_worker, run_chain, run_chain_payload

# How often the collecting loop wakes to draw progress bars and notice Ctrl-C.
_POLL_SECONDS = 0.1


@dataclass
class Outcome:
    results: List[Optional[Dict[str, Any]]]  # None: the chain never ran
    interrupted: bool


class ProgressBars:
    """One tqdm bar per chain: iterations (warm-up then draws), draws/s, divergences and step size."""

    def __init__(self, tasks: Sequence[ChainTask]) -> None:
        try:
            from tqdm.auto import tqdm  # type: ignore[import-untyped]
        except ImportError:  # pragma: no cover - tqdm is a dependency
            raise ImportError("progress bars need tqdm: pip install tqdm") from None
        self._lock = threading.Lock()
        self._started: Set[int] = set()
        class Bar(tqdm):  # type: ignore[misc, valid-type]
            # No monitor thread: it would outlive the bars and make later runs start workers without "fork".
            monitor_interval = 0

        self._bars = [Bar(total=task.tune + task.draws, desc=f"chain {task.chain}", position=index,
                           unit="draws", file=sys.stderr, leave=True, dynamic_ncols=True)
                      for index, task in enumerate(tasks)]

    def update(self, chain: int, info: Dict[str, Any]) -> None:
        with self._lock:
            bar: Any = self._bars[chain]
            if chain not in self._started:
                # Rates count from the chain's own start, not from when it was queued.
                self._started.add(chain)
                bar.reset(total=bar.total)
            bar.n = int(info.get("iteration", bar.n))
            bar.set_postfix({"phase": "tune" if info.get("tuning") else "draw",
                             "divergences": int(info.get("divergences", 0)),
                             "step": f"{float(info.get('step_size', float('nan'))):.3g}"}, refresh=False)
            bar.refresh()

    def close(self) -> None:
        with self._lock:
            for bar in self._bars:
                bar.close()


def run_tasks(target: Target, tasks: List[ChainTask], *, cores: Optional[int], backend: str,
              executor: Optional[Executor], progress: bool, start_method: Optional[str] = None) -> Outcome:
    bars = ProgressBars(tasks) if progress else None
    try:
        if executor is not None:
            return _on_executor(target, tasks, executor, bars)
        if cores == 1 or len(tasks) == 1:
            return _in_turn(target, tasks, bars)
        if backend == "threads":
            return _on_threads(target, tasks, cores or 1, bars)
        return _on_processes(target, tasks, cores or 1, bars, start_method)
    finally:
        if bars is not None:
            bars.close()


def _stops_everything(result: Dict[str, Any]) -> bool:
    return result["error"] is not None or bool(result.get("stopped"))


def _in_turn(target: Target, tasks: List[ChainTask], bars: Optional[ProgressBars]) -> Outcome:
    channel = Channel(threading.Event(), bars.update if bars is not None else None)
    results: List[Optional[Dict[str, Any]]] = [None] * len(tasks)
    for task in tasks:
        try:
            result = run_chain(target, task, channel)
        except KeyboardInterrupt:  # arrived outside the target: this chain's draws are lost
            return Outcome(results, True)
        results[task.chain] = result
        if result["error"] is not None:
            return Outcome(results, isinstance(result["error"], KeyboardInterrupt))
    return Outcome(results, False)


def _collect(futures: Dict[Future, int], results: List[Optional[Dict[str, Any]]], stop: Any,
             drain: Optional[Callable[[], None]] = None,
             interrupt: Optional[Callable[[], None]] = None) -> bool:
    """Wait for every future, asking the rest to stop once one fails or Ctrl-C comes; True if interrupted."""
    interrupted = False
    pending = set(futures)
    while pending:
        try:
            done, pending = wait(pending, timeout=_POLL_SECONDS, return_when=FIRST_COMPLETED)
            if drain is not None:
                drain()
            for future in done:
                if future.cancelled():
                    continue
                try:
                    result = future.result()
                except KeyboardInterrupt:  # a worker interrupted outside its chain's run: its draws are lost
                    interrupted = True
                    continue
                results[futures[future]] = result
                if _stops_everything(result):
                    stop.set()
                    for other in pending:
                        other.cancel()
        except KeyboardInterrupt:
            if interrupted and stop.is_set():  # a second Ctrl-C: give up waiting
                raise
            interrupted = True
            stop.set()
            for other in pending:
                other.cancel()
            if interrupt is not None:
                interrupt()
    if drain is not None:
        drain()
    return interrupted


def _on_threads(target: Target, tasks: List[ChainTask], cores: int, bars: Optional[ProgressBars]) -> Outcome:
    stop = threading.Event()
    channel = Channel(stop, bars.update if bars is not None else None)
    results: List[Optional[Dict[str, Any]]] = [None] * len(tasks)
    with ThreadPoolExecutor(max_workers=cores, thread_name_prefix="vesko-chain") as pool:
        futures = {pool.submit(run_chain, target, task, channel): task.chain for task in tasks}
        interrupted = _collect(futures, results, stop)
    return Outcome(results, interrupted)


def process_context(start_method: Optional[str]) -> Any:
    """The multiprocessing context for worker processes.

    By default "fork" where it exists and this process runs no other thread: workers start in milliseconds
    and the main script is not run again in them (so scripts need no `if __name__ == "__main__"` guard).
    With other threads running, forking could copy a lock held by one of them, so then "forkserver" (or
    "spawn"), which re-run the main module in the workers like any multiprocessing program.
    """
    methods = multiprocessing.get_all_start_methods()
    if start_method is None:
        if "fork" in methods and threading.active_count() == 1:
            start_method = "fork"
        else:
            start_method = "forkserver" if "forkserver" in methods else "spawn"
    context = multiprocessing.get_context(start_method)
    if start_method == "forkserver":
        # Workers fork from a server that has imported these once.
        context.set_forkserver_preload(["numpy", "vesko", "cloudpickle"])
    return _guard.NamedWorkers(context)


def pickled_target(target: Target) -> bytes:
    import cloudpickle  # type: ignore[import-untyped]

    try:
        return cloudpickle.dumps(target)
    except Exception as error:
        raise TypeError(f"the target's callables must be picklable (by cloudpickle) to run in worker processes; "
                        f"{type(error).__name__}: {error}. Use backend='threads' or cores=1 to run them in "
                        "this process") from error


def _on_processes(target: Target, tasks: List[ChainTask], cores: int, bars: Optional[ProgressBars],
                  start_method: Optional[str]) -> Outcome:
    payload = pickled_target(target)
    context = process_context(start_method)
    stop = context.Event()
    reports = context.Queue() if bars is not None else None
    results: List[Optional[Dict[str, Any]]] = [None] * len(tasks)

    def drain() -> None:
        if reports is None or bars is None:
            return
        while True:
            try:
                chain, info = reports.get_nowait()
            except queue_module.Empty:
                return
            bars.update(chain, info)

    pool = ProcessPoolExecutor(max_workers=cores, mp_context=context, initializer=init_worker,
                               initargs=(stop, reports))
    workers: List[Any] = []
    try:
        futures = {pool.submit(run_chain_payload, payload, task): task.chain for task in tasks}
        workers = list(getattr(pool, "_processes", {}).values())

        def interrupt() -> None:
            # Ends each running chain at its next call into Python, however slow the target.
            for process in list(getattr(pool, "_processes", {}).values()):
                try:
                    os.kill(process.pid, signal.SIGINT)
                except (ProcessLookupError, TypeError):
                    pass

        interrupted = _collect(futures, results, stop, drain, interrupt)
    except BaseException as error:
        # A second Ctrl-C or a broken pool: end the workers rather than leave them running.
        for process in list(getattr(pool, "_processes", {}).values()):
            process.terminate()
        pool.shutdown(wait=True, cancel_futures=True)
        if isinstance(error, BrokenProcessPool) and _guard.any_left_unguarded(workers):
            raise _guard.unguarded_main_error(context.get_start_method()) from None
        raise
    pool.shutdown(wait=True)
    if reports is not None:
        reports.close()
        reports.join_thread()
    return Outcome(results, interrupted)


def _on_executor(target: Target, tasks: List[ChainTask], executor: Executor,
                 bars: Optional[ProgressBars]) -> Outcome:
    """Chains on a caller's executor: no stop requests reach them, so Ctrl-C cancels the chains not yet
    finished and returns the finished ones."""
    payload = pickled_target(target)
    results: List[Optional[Dict[str, Any]]] = [None] * len(tasks)
    futures = {executor.submit(run_chain_payload, payload, task): task.chain for task in tasks}

    pending = set(futures)
    interrupted = False
    try:
        while pending:
            done, pending = wait(pending, timeout=_POLL_SECONDS, return_when=FIRST_COMPLETED)
            for future in done:
                result = future.result()
                results[futures[future]] = result
                if bars is not None:
                    task = tasks[futures[future]]
                    bars.update(task.chain, {"iteration": result["n_tune_done"] + result["n_draws_done"],
                                             "divergences": int(sum(result["stats"].get("diverging", []))),
                                             "step_size": result.get("step_size", float("nan"))})
                if _stops_everything(result):
                    for other in pending:
                        other.cancel()
                    pending = set()
    except KeyboardInterrupt:
        interrupted = True
        for other in pending:
            other.cancel()
    return Outcome(results, interrupted)
