"""One chain, run where an executor puts it: in this process, a worker process, a thread or a cluster.

Everything here is importable by name so that process and cluster workers can run it; the target
travels as cloudpickle bytes, so closures and lambdas work with every start method.
"""

from __future__ import annotations

import contextlib
import os
import pickle
import signal
import sys
import threading
import time
from dataclasses import dataclass, field
from typing import Any, Callable, ContextManager, Dict, List, Optional, Tuple

import numpy as np

# Iterations between the core's calls back into Python (stop requests and progress).
CALLBACK_EVERY = 10
# Least time between two progress reports of one chain.
PROGRESS_INTERVAL = 0.1
# Least time between two calls back into Python of a chain on a compiled target: the chain runs
# without the GIL and takes it back only that often.
COMPILED_CALLBACK_INTERVAL = 0.05


class Target:
    """The user's callables as the core wants them: x -> (log density, gradient).

    Built from the pair (log_density, grad_log_density), from one value_and_grad callable, or from a
    compiled target (see vesko.compiled), which the core calls directly, without the GIL.
    """

    def __init__(self, log_density: Optional[Callable[..., Any]], grad_log_density: Optional[Callable[..., Any]],
                 value_and_grad: Optional[Callable[..., Any]], compiled: Any = None) -> None:
        self.log_density_callable = log_density
        self.grad_callable = grad_log_density
        self.value_and_grad_callable = value_and_grad
        self.compiled = compiled
        self.pickled: Optional[bytes] = None  # this target's cloudpickle bytes, once made for a store
        self._last_x: Optional[np.ndarray] = None
        self._last_value: Any = None

    def core_target(self) -> Any:
        """What adaptive_nuts_chain takes: the compiled target itself, or x -> (log density, gradient)."""
        return self.compiled if self.compiled is not None else self.value_and_grad

    def chain_target(self, chain: int) -> ContextManager[Any]:
        """core_target() for one chain, held while the chain runs (a batched target seats the chain)."""
        return contextlib.nullcontext(self.core_target())

    def value_and_grad(self, x: np.ndarray) -> Tuple[Any, Any]:
        if self.compiled is not None:
            from vesko import _core

            return _core.compiled_value_and_grad(self.compiled, x)
        if self.value_and_grad_callable is not None:
            return self.value_and_grad_callable(x)
        assert self.log_density_callable is not None and self.grad_callable is not None
        return self.log_density_callable(x), self.grad_callable(x)

    # The five classes call the two halves separately, usually at the same point in turn; one
    # value_and_grad call serves both.
    def _cached(self, x: np.ndarray) -> Tuple[Any, Any]:
        if self._last_x is None or not np.array_equal(self._last_x, x):
            self._last_value = self.value_and_grad_callable(x)  # type: ignore[misc]
            self._last_x = np.array(x, copy=True)
        return self._last_value

    def log_density(self, x: np.ndarray) -> Any:
        if self.compiled is not None:
            return self.value_and_grad(x)[0]
        if self.value_and_grad_callable is None:
            assert self.log_density_callable is not None
            return self.log_density_callable(x)
        return self._cached(x)[0]

    def gradient(self, x: np.ndarray) -> Any:
        if self.value_and_grad_callable is None:
            assert self.grad_callable is not None
            return self.grad_callable(x)
        return self._cached(x)[1]

    def class_callables(self) -> Tuple[Callable[..., Any], Optional[Callable[..., Any]]]:
        """(log_density, grad_log_density) for a sample call of the five classes."""
        if self.compiled is not None:
            return self.compiled, None
        if self.value_and_grad_callable is None:
            assert self.log_density_callable is not None
            return self.log_density_callable, self.grad_callable
        return self.log_density, self.gradient


@dataclass
class ChainTask:
    chain: int
    x0: np.ndarray
    draws: int
    tune: int
    keep_warmup: bool
    seed_words: List[int]
    # The default sampler's settings (keywords of adaptive_nuts_chain).
    settings: Dict[str, Any] = field(default_factory=dict)
    # Or a pickled object of one of the five classes, run with this engine seed.
    sampler_state: Optional[bytes] = None
    sampler_seed: int = 0
    # This chain's own keywords of adaptive_nuts_chain: a state to resume from, a warm start's tuning, and
    # the writer its draws and states go to (a store's; None keeps them in memory).
    chain_settings: Dict[str, Any] = field(default_factory=dict)


class Channel:
    """How a running chain hears a stop request and reports progress; None parts are skipped."""

    def __init__(self, stop: Any = None, progress: Optional[Callable[[int, Dict[str, Any]], None]] = None) -> None:
        self.stop = stop
        self.progress = progress

    def make_callback(self, chain: int) -> Callable[[Dict[str, Any]], bool]:
        stop, progress = self.stop, self.progress
        last = [0.0]

        def callback(info: Dict[str, Any]) -> bool:
            if progress is not None:
                now = time.monotonic()
                if now - last[0] >= PROGRESS_INTERVAL:
                    last[0] = now
                    progress(chain, dict(info))
            return stop is not None and stop.is_set()

        return callback


def _transportable(error: Optional[BaseException]) -> Optional[BaseException]:
    """The error itself if it pickles (to travel back from a worker), else a RuntimeError telling it."""
    if error is None:
        return None
    try:
        pickle.loads(pickle.dumps(error))
        return error
    except Exception:
        return RuntimeError(f"{type(error).__name__}: {error}")


def run_chain(target: Target, task: ChainTask, channel: Channel) -> Dict[str, Any]:
    """Run one chain; a failure of the target comes back as the result's "error" with the draws before it."""
    if task.sampler_state is not None:
        result = _run_class_chain(target, task, channel)
    else:
        from vesko import _core

        with target.chain_target(task.chain) as core_target:
            result = dict(_core.adaptive_nuts_chain(core_target, task.x0, **chain_keywords(target, task, channel)))
    try:
        return finish_chain(task, result, channel)
    except KeyboardInterrupt:
        if threading.current_thread() is threading.main_thread():
            raise  # Ctrl-C: the caller's
        # A kick (vesko._parallel ends a thread's chain that did not stop when asked) come as the chain ended:
        # its draws stand. What a store's checks need is read without the progress report.
        return finish_chain(task, result, Channel())


def chain_keywords(target: Target, task: ChainTask, channel: Channel) -> Dict[str, Any]:
    """The keywords of adaptive_nuts_chain (and adaptive_nuts_job) for a task of the default sampler."""
    return dict(draws=task.draws, tune=task.tune, seed_words=task.seed_words, keep_warmup=task.keep_warmup,
                callback=channel.make_callback(task.chain), callback_every=CALLBACK_EVERY,
                callback_min_interval=COMPILED_CALLBACK_INTERVAL if target.compiled is not None else 0.0,
                **{**task.settings, **task.chain_settings})


def finish_chain(task: ChainTask, result: Dict[str, Any], channel: Channel) -> Dict[str, Any]:
    """A chain's result once it ended: what a store's checks need, and the chain's last progress report."""
    if task.sampler_state is None:
        writer = task.chain_settings.get("writer")
        if writer is not None and hasattr(writer, "flagged"):  # a store's: what the checks need, counted
            result["flagged"] = writer.flagged()
    if channel.progress is not None:
        diverging = result["stats"].get("diverging")
        channel.progress(task.chain, {"iteration": result["n_tune_done"] + result["n_draws_done"],
                                      "draws_done": result["n_draws_done"], "finished": True,
                                      "divergences": int(np.sum(diverging)) if diverging is not None else 0,
                                      "step_size": result.get("step_size", float("nan"))})
    return result


def run_chain_group(target: Any, seat: int, tasks: List[ChainTask], channel: Channel,
                    on_result: Callable[[ChainTask, Any], None]) -> None:
    """Run tasks of the default sampler on a batched target together on this thread, as fibres that share the
    target's batch `seat` (vesko.models._batched); on_result(task, result or exception) as each ends. The
    draws are those run_chain draws."""
    from vesko import _core

    batch = target.fibre_batch(seat)
    jobs, runnable = [], []
    for task in tasks:
        try:
            jobs.append(_core.adaptive_nuts_job(batch, task.x0, **chain_keywords(target, task, channel)))
            runnable.append(task)
        except BaseException as error:  # noqa: BLE001 - the task's arguments: its failure alone
            on_result(task, error)
    reported: set = set()

    # A kick (vesko._parallel raises KeyboardInterrupt in a thread whose chains did not stop when asked) can
    # land here as a chain ends. The chain's result is handed on all the same, then the kick is raised again
    # for run_fibre_chains, which calls on_done once more with this result (the kick may have come before the
    # result was taken) and ends the chains still running with it.
    def on_done(index: int, result: Dict[str, Any]) -> None:
        if index in reported:
            return
        task = runnable[index]
        kick: Optional[KeyboardInterrupt] = None
        finished: Any = dict(result)
        try:
            finish_chain(task, finished, channel)
        except KeyboardInterrupt as caught:
            kick = caught
            finish_chain(task, finished, Channel())  # what a store's checks need, without the progress report
        except BaseException as error:  # noqa: BLE001 - as run_chain's caller sees it raised
            finished = error
        on_result(task, finished)
        reported.add(index)
        if kick is not None:
            raise kick

    try:
        _core.run_fibre_chains(batch, jobs, on_done)
    except BaseException as error:  # noqa: BLE001 - every chain not yet reported fails with it
        for index, task in enumerate(runnable):
            if index not in reported:
                on_result(task, error)


def failure_text(error: BaseException) -> str:
    """What ended a chain, for its error message: the target's exception, a failed write to the store, or memory
    that could not be had (the draws kept in memory, the sampler's workspace or the target's own)."""
    from vesko._store import StoreWriteError

    if isinstance(error, StoreWriteError):
        return str(error)
    if isinstance(error, MemoryError):
        return f"ran out of memory ({type(error).__name__}: {error})"
    return f"the target raised {type(error).__name__}: {error}"


class StopRequested(Exception):
    """Raised in a chain of a configured object at its next call of the target once a stop is requested."""


def _stopping(function: Optional[Callable[..., Any]], stop: Any) -> Optional[Callable[..., Any]]:
    """function, asking first whether the chain should stop (the five classes have no callback of their own)."""
    if function is None or stop is None:
        return function
    is_set = stop.is_set

    def checked(x: np.ndarray) -> Any:
        if is_set():
            raise StopRequested
        return function(x)

    return checked


def _run_class_chain(target: Target, task: ChainTask, channel: Channel) -> Dict[str, Any]:
    """One run of a copy of a configured object: warm-up and kept draws are one run of tune + draws
    iterations, split afterwards, so the object's random numbers are used once. A stop request or an
    exception ends it with the draws made so far."""
    from vesko import _core

    sampler = pickle.loads(task.sampler_state)  # type: ignore[arg-type]
    sampler.seed = task.sampler_seed
    # A target of its own: the value_and_grad cache must not be shared by chains on threads.
    own_target = Target(target.log_density_callable, target.grad_callable, target.value_and_grad_callable,
                        target.compiled)
    log_density, gradient = own_target.class_callables()
    n = task.x0.shape[0]
    error: Optional[BaseException] = None
    stopped = False
    if own_target.compiled is not None:
        # Runs without the GIL and without Python calls: only a signal in the main thread stops it.
        try:
            everything = sampler.sample(log_density, gradient, x0=task.x0, n_samples=task.tune + task.draws,
                                        n_burnin=0)
        except BaseException as caught:  # KeyboardInterrupt included: it ends this chain only
            error = caught
            everything = np.empty((0, n))
    else:
        everything, error = _core._class_chain(sampler, _stopping(log_density, channel.stop),
                                              _stopping(gradient, channel.stop), task.x0, task.tune + task.draws)
        if isinstance(error, StopRequested):
            error, stopped = None, True
    warmup, kept = everything[:task.tune], everything[task.tune:]
    done = everything.shape[0]
    return {
        "draws": np.ascontiguousarray(kept), "stats": {},
        "warmup_draws": np.ascontiguousarray(warmup) if task.keep_warmup else None,
        "warmup_stats": {} if task.keep_warmup else None,
        "n_tune_done": min(done, task.tune), "n_draws_done": kept.shape[0],
        "n_accept": sampler.n_accept if error is None and not stopped else 0,
        "stopped": stopped, "error": error,
    }


# ---- In worker processes -------------------------------------------------------------------------

class StopFlag:
    """A stop request shared with worker processes: one byte of shared memory, read at every poll (cheaper
    than an Event's lock when the five classes' chains poll at every call of the target)."""

    def __init__(self, context: Any) -> None:
        self._value = context.RawValue("b", 0)

    def is_set(self) -> bool:
        return bool(self._value.value)

    def set(self) -> None:
        self._value.value = 1


_chain_running = False
_worker_stop: Any = None


def _end_stuck_chain(signum: int, frame: Any) -> None:
    # The parent's last word to a chain that did not answer a stop request (a slow or sleeping target):
    # end it inside the target, where the core keeps what was drawn.
    if _chain_running and _worker_stop is not None and _worker_stop.is_set():
        raise KeyboardInterrupt


def _exit_with_parent() -> None:
    """On Linux, have the kernel end this worker when the process that started it dies (killed, say), so no
    worker is left waiting for chains that will never come."""
    if not sys.platform.startswith("linux"):
        return
    try:
        import ctypes

        set_parent_death_signal = 1  # PR_SET_PDEATHSIG
        ctypes.CDLL(None, use_errno=True).prctl(set_parent_death_signal, int(signal.SIGKILL))
    except (OSError, AttributeError):
        return
    if os.getppid() == 1:  # the parent died before the request took effect
        os._exit(1)


# The signal the parent sends a worker whose chain must end now.
STUCK_CHAIN_SIGNAL = signal.SIGUSR1


def worker_main(connection: Any, stop: Any, target_bytes: bytes, progress: bool) -> None:
    """A worker process: runs the chains the parent sends over `connection` until it sends None, reporting
    progress and results on it. Ctrl-C is the parent's to handle (a terminal sends it to the whole process
    group): workers ignore SIGINT and stop when the parent asks through `stop`."""
    global _chain_running, _worker_stop
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    _exit_with_parent()
    _worker_stop = stop
    signal.signal(STUCK_CHAIN_SIGNAL, _end_stuck_chain)
    import cloudpickle  # type: ignore[import-untyped]

    def report(chain: int, info: Dict[str, Any]) -> None:
        connection.send(("progress", chain, info))

    channel = Channel(stop, report if progress else None)
    target: Optional[Target] = None
    while True:
        try:
            task = connection.recv()
        except (EOFError, OSError):
            return
        if task is None:
            return
        if stop.is_set():  # sent ahead, and a stop came before it started
            try:
                connection.send(("skipped", task.chain, None))
            except (BrokenPipeError, OSError):
                return
            continue
        try:
            if target is None:
                target = cloudpickle.loads(target_bytes)
            _chain_running = True
            try:
                result = run_chain(target, task, channel)
            finally:
                _chain_running = False
            result["error"] = _transportable(result["error"])
        except BaseException as error:  # noqa: BLE001 - every failure goes back to the parent with its chain
            result = {"error": _transportable(error), "lost": True}
        try:
            connection.send(("result", task.chain, result))
        except (BrokenPipeError, OSError):
            return


def run_chain_payload(target_bytes: bytes, task: ChainTask) -> Dict[str, Any]:
    """Entry point of a cluster worker (an Executor's): the target arrives as cloudpickle bytes."""
    import cloudpickle  # type: ignore[import-untyped]

    target = cloudpickle.loads(target_bytes)
    result = run_chain(target, task, Channel())
    result["error"] = _transportable(result["error"])
    return result


def run_chain_here(target: Target, task: ChainTask, channel: Channel) -> Dict[str, Any]:
    """Entry point in this process (one core or threads)."""
    return run_chain(target, task, channel)
