"""Running chain tasks: in turn in this process, on threads, on worker processes or on any Executor;
progress bars, stop requests, Ctrl-C, dead workers, and collecting what every chain drew.

Who handles Ctrl-C: this process alone. Worker processes ignore SIGINT (a terminal sends it to the whole
process group); the first Ctrl-C here asks every chain to stop through the stop request they poll, and a
chain that has not answered after STOP_GRACE seconds (a slow or stuck target) is interrupted inside its
target. A second Ctrl-C gives up waiting: worker processes are ended and chain threads abandoned.
"""

from __future__ import annotations

import collections
import ctypes
import multiprocessing
import multiprocessing.connection
import os
import signal
import sys
import threading
import time
import queue as queue_module
from concurrent.futures import FIRST_COMPLETED, Executor, Future, wait
from dataclasses import dataclass, field
from typing import Any, Callable, Deque, Dict, List, Optional, Sequence

from vesko import _guard
from vesko._chains import (STUCK_CHAIN_SIGNAL, Channel, ChainTask, StopFlag, Target, run_chain, run_chain_group,
                           run_chain_payload, worker_main)

# How often the collecting loop wakes to draw progress bars and notice stops.
_POLL_SECONDS = 0.1
# How long a chain has to answer a stop request before it is interrupted inside its target.
STOP_GRACE = 0.5
# Above this many chains one bar counts the iterations of all of them.
MAX_CHAIN_BARS = 32
# A forked worker that uses no CPU and says nothing for this long is reported as likely deadlocked.
SILENT_WORKER_SECONDS = 30.0


class ChainFailure(RuntimeError):
    """What ended a chain that came back without a result: a dead worker or a failed executor future."""


@dataclass
class Outcome:
    results: List[Optional[Dict[str, Any]]]  # None: the chain never ran, or its draws were lost
    interrupted: bool
    failures: Dict[int, BaseException] = field(default_factory=dict)  # chains that came back without a result


class ProgressBars:
    """One tqdm bar per chain (iterations, warm-up then draws; draws/s, divergences and step size), or one bar for
    all chains when there are more than MAX_CHAIN_BARS."""

    def __init__(self, tasks: Sequence[ChainTask]) -> None:
        try:
            from tqdm.auto import tqdm  # type: ignore[import-untyped]
        except ImportError:  # pragma: no cover - tqdm is a dependency
            raise ImportError("progress bars need tqdm: pip install tqdm") from None
        self._lock = threading.Lock()
        self._started: set = set()

        class Bar(tqdm):  # type: ignore[misc, valid-type]
            # No monitor thread: it would outlive the bars and make later runs start workers without "fork".
            monitor_interval = 0

        self._one_bar = len(tasks) > MAX_CHAIN_BARS
        if self._one_bar:
            self._done = [0] * len(tasks)
            self._finished = 0
            self._bars = [Bar(total=sum(task.tune + task.draws for task in tasks), desc=f"{len(tasks)} chains",
                              unit="it", file=sys.stderr, leave=True, dynamic_ncols=True)]
        else:
            self._bars = [Bar(total=task.tune + task.draws, desc=f"chain {task.chain}", position=index,
                              unit="draws", file=sys.stderr, leave=True, dynamic_ncols=True)
                          for index, task in enumerate(tasks)]

    def update(self, chain: int, info: Dict[str, Any]) -> None:
        with self._lock:
            if self._one_bar:
                self._update_total(chain, info)
                return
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

    def _update_total(self, chain: int, info: Dict[str, Any]) -> None:
        bar: Any = self._bars[0]
        iteration = int(info.get("iteration", self._done[chain]))
        bar.n += iteration - self._done[chain]
        self._done[chain] = iteration
        if info.get("finished"):
            self._finished += 1
            bar.set_postfix({"chains done": self._finished}, refresh=False)
        bar.refresh()

    def close(self) -> None:
        with self._lock:
            for bar in self._bars:
                bar.close()


class _Interrupts:
    """This process's SIGINT handler while chains run (main thread only, and only where Python's own handler is
    in place: an ignored or custom SIGINT is left alone). The first Ctrl-C calls the stop request given to
    `arm` (at once if it came before); the next raises KeyboardInterrupt (stop waiting). `kick()` (from
    another thread) interrupts a chain running in the main thread inside its target."""

    def __init__(self) -> None:
        self.on_first: Optional[Callable[[], None]] = None
        self.count = 0
        self.chain_in_main_thread = False
        self._kicked = False
        self._previous: Any = None
        self._installed = False

    def __enter__(self) -> "_Interrupts":
        if threading.current_thread() is threading.main_thread() and \
                signal.getsignal(signal.SIGINT) is signal.default_int_handler:
            self._previous = signal.signal(signal.SIGINT, self._handle)
            self._installed = True
        return self

    def __exit__(self, *exc: Any) -> None:
        if self._installed:
            signal.signal(signal.SIGINT, self._previous)

    def _handle(self, signum: int, frame: Any) -> None:
        if self._kicked:
            self._kicked = False
            if self.chain_in_main_thread:
                raise KeyboardInterrupt
            return
        self.interrupt()

    def interrupt(self) -> None:
        """A Ctrl-C: the first asks the chains to stop, the second gives up waiting."""
        self.count += 1
        if self.count > 1:
            raise KeyboardInterrupt
        if self.on_first is not None:
            self.on_first()

    def arm(self, on_first: Callable[[], None]) -> None:
        self.on_first = on_first
        if self.count > 0:
            on_first()

    def kick(self) -> None:
        if self._installed and self.chain_in_main_thread:
            self._kicked = True
            signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)  # type: ignore[arg-type]


def run_tasks(target: Target, tasks: List[ChainTask], *, cores: Optional[int], backend: str,
              executor: Optional[Executor], progress: bool, start_method: Optional[str] = None) -> Outcome:
    # One owner of Ctrl-C from here on: a chain that never started has nothing to lose, and one that did
    # keeps its draws.
    interrupts = _Interrupts()
    bars: Optional[ProgressBars] = None
    with interrupts:
        try:
            bars = ProgressBars(tasks) if progress else None
            if executor is not None:
                return _on_executor(target, tasks, executor, bars, interrupts)
            if cores == 1 or len(tasks) == 1:
                return _in_turn(target, tasks, bars, interrupts)
            if backend == "threads":
                return _on_threads(target, tasks, cores or 1, bars, interrupts)
            return _on_processes(target, tasks, cores or 1, bars, start_method, interrupts)
        except KeyboardInterrupt:
            if interrupts.count != 1:  # a second Ctrl-C: stop waiting
                raise
            return Outcome([None] * len(tasks), True)  # before any chain started
        finally:
            if bars is not None:
                bars.close()


def _stops_everything(result: Dict[str, Any]) -> bool:
    return result["error"] is not None or bool(result.get("stopped"))


def _in_turn(target: Target, tasks: List[ChainTask], bars: Optional[ProgressBars],
             interrupts: _Interrupts) -> Outcome:
    stop = threading.Event()
    channel = Channel(stop, bars.update if bars is not None else None)
    results: List[Optional[Dict[str, Any]]] = [None] * len(tasks)
    kicker: Optional[threading.Timer] = None

    def first_interrupt() -> None:
        nonlocal kicker
        stop.set()
        kicker = threading.Timer(STOP_GRACE, interrupts.kick)
        kicker.daemon = True
        kicker.start()

    interrupts.arm(first_interrupt)
    try:
        for task in tasks:
            if stop.is_set():
                break
            interrupts.chain_in_main_thread = True
            try:
                result = run_chain(target, task, channel)
            finally:
                interrupts.chain_in_main_thread = False
            results[task.chain] = result
            if result["error"] is not None:
                break
    except KeyboardInterrupt:  # outside the handler's reach: this chain's draws are lost
        if interrupts.count > 1:
            raise
        interrupts.count = 1
    finally:
        if kicker is not None:
            kicker.cancel()
    interrupted = interrupts.count > 0 or any(
        result is not None and isinstance(result["error"], KeyboardInterrupt) for result in results)
    return Outcome(results, interrupted)


def _async_raise(thread_id: int, exception: type) -> None:
    """Raise `exception` in another Python thread at its next bytecode (not inside a C call or a sleep)."""
    ctypes.pythonapi.PyThreadState_SetAsyncExc(ctypes.c_ulong(thread_id), ctypes.py_object(exception))


def _on_threads(target: Target, tasks: List[ChainTask], cores: int, bars: Optional[ProgressBars],
                interrupts: _Interrupts) -> Outcome:
    """Chains on daemon threads of their own (a chain stuck in a blocking call cannot be stopped, and must not
    keep the interpreter from exiting after a second Ctrl-C)."""
    stop = threading.Event()
    channel = Channel(stop, bars.update if bars is not None else None)
    results: List[Optional[Dict[str, Any]]] = [None] * len(tasks)
    failures: Dict[int, BaseException] = {}
    todo: "queue_module.SimpleQueue[Optional[ChainTask]]" = queue_module.SimpleQueue()
    finished: "queue_module.SimpleQueue[Any]" = queue_module.SimpleQueue()
    running: Dict[int, int] = {}  # thread id -> chain
    lock = threading.Lock()

    def work(seat: int) -> None:
        # A kick (at most one per thread) that lands between two chains has nothing to end: the thread still
        # says it exits, at worst twice, and prints no traceback.
        ident = threading.get_ident()
        served = False
        while True:
            try:
                if not served:
                    serve(ident, seat)
                    served = True
                finished.put(("exit", seat, None))  # by seat: a thread's ident may be reused by a later one
                return
            except KeyboardInterrupt:
                served = True

    def serve(ident: int, seat: int) -> None:
        while True:
            task = todo.get()
            if task is None or stop.is_set():
                return
            if isinstance(task, list):  # chains of a batched target, together on this thread
                with lock:
                    running[ident] = task[0].chain
                run_chain_group(target, seat, task, channel,
                                lambda done, result: finished.put(("result", done.chain, result)))
                with lock:
                    running.pop(ident, None)
                continue
            with lock:
                running[ident] = task.chain
            try:
                result: Any = run_chain(target, task, channel)
            except BaseException as error:  # noqa: BLE001 - a KeyboardInterrupt that missed the core, say
                result = error
            with lock:
                running.pop(ident, None)
            finished.put(("result", task.chain, result))

    units: List[Any] = list(tasks)
    n_threads = min(cores, len(tasks))
    if getattr(target, "runs_fibres", False) and all(task.sampler_state is None for task in tasks):
        # A thread per batch, its chains as fibres on it.
        units = [tasks[start:start + target.capacity] for start in range(0, len(tasks), target.capacity)]
        n_threads = min(target.groups, len(units))
    for unit in units:
        todo.put(unit)
    for _ in range(n_threads):
        todo.put(None)
    stopped_at: List[float] = []
    kicked: set = set()

    def request_stop() -> None:
        if not stop.is_set():
            stop.set()
            stopped_at.append(time.monotonic())

    threads = [threading.Thread(target=work, args=(index,), name=f"vesko-chain-{index}", daemon=True)
               for index in range(n_threads)]
    interrupts.arm(request_stop)
    for thread in threads:
        thread.start()
    alive = n_threads
    exited: set = set()
    while alive:
        try:
            try:
                kind, key, value = finished.get(timeout=_POLL_SECONDS)
            except queue_module.Empty:
                kind = None
            if kind == "exit":
                if key not in exited:
                    exited.add(key)
                    alive -= 1
            elif kind == "result":
                if isinstance(value, BaseException):
                    if not isinstance(value, KeyboardInterrupt):
                        failures[key] = value
                    request_stop()
                else:
                    results[key] = value
                    if _stops_everything(value):
                        request_stop()
            if stopped_at and time.monotonic() - stopped_at[0] > STOP_GRACE:
                with lock:
                    stuck = [ident for ident in running if ident not in kicked]
                for ident in stuck:
                    kicked.add(ident)
                    _async_raise(ident, KeyboardInterrupt)
        except KeyboardInterrupt:  # SIGINT without our handler in place, or the second one
            interrupts.interrupt()
    return Outcome(results, interrupts.count > 0, failures)


_OPENBLAS_THREAD_COUNTS = ("openblas_get_num_threads", "openblas_get_num_threads64_",
                           "scipy_openblas_get_num_threads", "scipy_openblas_get_num_threads64_")


def _openblas_pool_threads() -> int:
    """Threads of the OpenBLAS pools loaded in this process (NumPy's among them): OpenBLAS stops its pool
    around fork, so they are safe to fork with."""
    import ctypes

    try:
        with open("/proc/self/maps") as maps:
            paths = {line.split()[-1] for line in maps if "openblas" in line.lower() and ".so" in line}
    except OSError:
        return 0
    threads = 0
    for path in paths:
        try:
            library = ctypes.CDLL(path, mode=os.RTLD_NOLOAD | os.RTLD_LAZY)
        except OSError:
            continue
        for name in _OPENBLAS_THREAD_COUNTS:
            count = getattr(library, name, None)
            if count is not None:
                count.restype = ctypes.c_int
                threads += max(0, int(count()) - 1)  # the calling thread is one of them
                break
    return threads


def native_threads_beyond_this_one() -> int:
    """Threads this process runs besides the calling one that forking is not safe with: Python threads and
    native ones (which threading.active_count does not see: JAX's, numba's, a BLAS other than OpenBLAS),
    counted from /proc/self/task on Linux. Elsewhere only Python's threads are seen."""
    python_threads = threading.active_count() - 1
    try:
        tasks = len(os.listdir("/proc/self/task"))
    except OSError:
        return python_threads
    return max(python_threads, tasks - 1 - _openblas_pool_threads())


def process_context(start_method: Optional[str]) -> Any:
    """The multiprocessing context for worker processes.

    By default "fork" where it exists and this process runs no other thread (native threads included,
    counted from /proc/self/task on Linux; OpenBLAS's pool, which stops around fork, excepted): workers start in milliseconds and the main script is not run
    again in them (so scripts need no `if __name__ == "__main__"` guard). With other threads running, a
    forked worker could inherit a lock held by one of them and hang, so then "forkserver" (or "spawn"),
    which re-run the main module in the workers like any multiprocessing program.
    """
    methods = multiprocessing.get_all_start_methods()
    if start_method is None:
        if "zarr" in sys.modules:  # a store read before: its I/O thread alone would rule out fork
            from vesko._store import release_io_thread_if_alone

            release_io_thread_if_alone()
        if "fork" in methods and native_threads_beyond_this_one() == 0:
            start_method = "fork"
        else:
            start_method = "forkserver" if "forkserver" in methods else "spawn"
    context = multiprocessing.get_context(start_method)
    if start_method == "forkserver":
        # Workers fork from a server that has imported these once.
        context.set_forkserver_preload(["numpy", "vesko", "cloudpickle"])
    return context


def pickled_target(target: Target) -> bytes:
    import cloudpickle  # type: ignore[import-untyped]

    pickled = getattr(target, "pickled", None)  # pickled already for a store
    if pickled is not None:
        return pickled
    try:
        return cloudpickle.dumps(target)
    except Exception as error:
        raise TypeError(f"the target's callables must be picklable (by cloudpickle) to run in worker processes; "
                        f"{type(error).__name__}: {error}. Use backend='threads' or cores=1 to run them in "
                        "this process") from error


def _how_it_died(exitcode: Optional[int]) -> str:
    if exitcode is None:
        return "it stopped answering"
    if exitcode < 0:
        try:
            name = signal.Signals(-exitcode).name
        except ValueError:
            name = f"signal {-exitcode}"
        cause = {"SIGKILL": " (sent by the system when it runs out of memory, or by a user)",
                 "SIGSEGV": " (a segmentation fault: the target, or a library it calls, read memory it must not)",
                 "SIGBUS": " (a bus error in the target or a library it calls)",
                 "SIGABRT": " (an abort in the target or a library it calls)"}.get(name, "")
        return f"killed by {name}{cause}"
    return f"exit code {exitcode}"


def _cpu_seconds(pid: int) -> Optional[float]:
    try:
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, ValueError, IndexError):
        return None


class _Worker:
    def __init__(self, context: Any, stop: StopFlag, payload: bytes, progress: bool, index: int) -> None:
        self.connection, child_end = context.Pipe(duplex=True)
        self.process = context.Process(target=worker_main, args=(child_end, stop, payload, progress),
                                       name=_guard.WORKER_NAME_PREFIX + str(index), daemon=True)
        self.process.start()
        child_end.close()
        self.assigned: Deque[int] = collections.deque()  # chains sent, in the order it runs them
        self.kicked = False
        self.closed = False
        self.heard_at = time.monotonic()
        self.cpu_at = 0.0
        self.warned = False

    @property
    def chain(self) -> Optional[int]:
        """The chain it runs now (or will next)."""
        return self.assigned[0] if self.assigned else None

    def give(self, task: ChainTask) -> None:
        self.connection.send(task)
        if not self.assigned:
            self.heard_at = time.monotonic()
            self.cpu_at = _cpu_seconds(self.process.pid) or 0.0
        self.assigned.append(task.chain)


def _on_processes(target: Target, tasks: List[ChainTask], cores: int, bars: Optional[ProgressBars],
                  start_method: Optional[str], interrupts: Optional[_Interrupts] = None) -> Outcome:
    """Chains on worker processes of their own, each connected by a pipe that carries its chains, their
    progress and their results. A worker that dies costs only the chain it ran."""
    payload = pickled_target(target)
    context = process_context(start_method)
    forked = context.get_start_method() == "fork"
    stop = StopFlag(context)
    results: List[Optional[Dict[str, Any]]] = [None] * len(tasks)
    failures: Dict[int, BaseException] = {}
    todo: Deque[ChainTask] = collections.deque(tasks)
    stopped_at: List[float] = []

    def request_stop() -> None:
        if not stop.is_set():
            stop.set()
            stopped_at.append(time.monotonic())

    def receive(worker: _Worker) -> None:
        """Everything the worker has sent so far."""
        while not worker.closed:
            try:
                if not worker.connection.poll():
                    return
                kind, chain, body = worker.connection.recv()
            except (EOFError, OSError):
                worker.closed = True
                return
            worker.heard_at = time.monotonic()
            if kind == "progress":
                if bars is not None:
                    bars.update(chain, body)
                continue
            if chain in worker.assigned:
                worker.assigned.remove(chain)
            if kind == "skipped":  # asked to stop before it started
                continue
            if body.get("lost"):
                if not isinstance(body["error"], KeyboardInterrupt):
                    failures[chain] = body["error"]
                request_stop()
                continue
            results[chain] = body
            if _stops_everything(body):
                request_stop()

    def check_alive(worker: _Worker) -> None:
        if worker.process.is_alive():
            return
        receive(worker)  # what it sent before it died
        if worker.process.exitcode == _guard.UNGUARDED_EXIT_CODE:
            raise _guard.unguarded_main_error(context.get_start_method()) from None
        worker.closed = True
        if worker.chain is not None:
            failures[worker.chain] = ChainFailure(
                f"its worker process died ({_how_it_died(worker.process.exitcode)}); its draws are lost")
            worker.assigned.clear()  # the chains queued behind it never started
            request_stop()

    def watch_silence(worker: _Worker) -> None:
        # A forked worker can hang for ever on a lock copied from a thread of this process; say so.
        if not forked or worker.warned or time.monotonic() - worker.heard_at < SILENT_WORKER_SECONDS:
            return
        cpu = _cpu_seconds(worker.process.pid)
        if cpu is not None and cpu - worker.cpu_at < 0.01:
            import warnings

            worker.warned = True
            warnings.warn(f"chain {worker.chain}: its worker process has used no CPU and sent nothing for "
                          f"{SILENT_WORKER_SECONDS:.0f} s; it may be deadlocked on a lock inherited by fork from a "
                          "thread of this process. Press Ctrl-C to stop, and pass start_method='forkserver'",
                          RuntimeWarning, stacklevel=5)
        else:
            worker.heard_at, worker.cpu_at = time.monotonic(), cpu or 0.0

    # Chains sent ahead to each worker: with many short chains a worker never waits for this process.
    ahead = max(1, min(32, len(tasks) // (16 * max(1, cores))))
    workers: List[_Worker] = []
    if interrupts is None:
        interrupts = _Interrupts()
    interrupts.arm(request_stop)
    completed = False
    try:
        for _ in range(min(cores, len(tasks))):
            if stop.is_set():
                break
            workers.append(_Worker(context, stop, payload, bars is not None, len(workers)))
        while True:
            try:
                for depth in range(1, ahead + 1):  # one chain to each idle worker first, then the ones ahead
                    for worker in workers:
                        if len(worker.assigned) < depth and not worker.closed and todo and not stop.is_set():
                            try:
                                worker.give(todo.popleft())
                            except (BrokenPipeError, OSError):
                                worker.closed = True
                busy = [worker for worker in workers if worker.chain is not None]
                if not busy:
                    break
                multiprocessing.connection.wait([worker.connection for worker in busy if not worker.closed] +
                                                [worker.process.sentinel for worker in busy],
                                                timeout=_POLL_SECONDS)
                for worker in busy:
                    receive(worker)
                    check_alive(worker)
                    watch_silence(worker)
                if stopped_at and time.monotonic() - stopped_at[0] > STOP_GRACE:
                    for worker in workers:
                        if worker.chain is not None and not worker.kicked:
                            worker.kicked = True
                            try:
                                os.kill(worker.process.pid, STUCK_CHAIN_SIGNAL)
                            except ProcessLookupError:
                                pass
                if not todo and not any(worker.chain is not None for worker in workers):
                    break
            except KeyboardInterrupt:  # SIGINT without our handler in place, or the second one
                interrupts.interrupt()
        completed = True
    finally:
        _end_workers(workers, gently=completed)
    return Outcome(results, interrupts.count > 0, failures)


def _end_workers(workers: List[_Worker], gently: bool) -> None:
    """Tell idle workers to leave, then end whatever is still running; no process is left behind."""
    for worker in workers:
        if gently and worker.chain is None and not worker.closed:
            try:
                worker.connection.send(None)
            except (BrokenPipeError, OSError):
                pass
    deadline = time.monotonic() + (1.0 if gently else 0.0)
    for worker in workers:
        worker.process.join(timeout=max(0.0, deadline - time.monotonic()))
    for worker in workers:
        if worker.process.is_alive():
            worker.process.kill()
    for worker in workers:
        worker.process.join(timeout=1.0)
        worker.connection.close()
        try:
            worker.process.close()
        except ValueError:  # still running after SIGKILL and a second: leave it to the kernel
            pass


def _on_executor(target: Target, tasks: List[ChainTask], executor: Executor,
                 bars: Optional[ProgressBars], interrupts: _Interrupts) -> Outcome:
    """Chains on a caller's executor: no stop requests reach them, so Ctrl-C or a chain whose target raised
    cancels the chains not yet finished and returns the finished ones. A future that fails (a dead worker, say)
    is that chain's failure: the others run on to the end and keep their draws."""
    payload = pickled_target(target)
    results: List[Optional[Dict[str, Any]]] = [None] * len(tasks)
    failures: Dict[int, BaseException] = {}
    futures: Dict[Future, int] = {}
    for task in tasks:
        future = executor.submit(run_chain_payload, payload, task)
        if not isinstance(future, Future):
            for other in futures:
                other.cancel()
            raise TypeError(f"executor.submit must return a concurrent.futures.Future; {executor!r} returned "
                            f"{future!r}")
        futures[future] = task.chain

    pending = set(futures)
    interrupted = False

    def stop_all() -> None:
        nonlocal pending
        for other in pending:
            other.cancel()
        pending = set()

    requested = threading.Event()
    interrupts.arm(requested.set)
    try:
        while pending:
            done, pending = wait(pending, timeout=_POLL_SECONDS, return_when=FIRST_COMPLETED)
            if requested.is_set():
                interrupted = True
                stop_all()
            for future in done:
                chain = futures[future]
                if future.cancelled():
                    continue
                try:
                    result = future.result()
                except Exception as error:  # the executor's own report: a lost worker, say
                    # The others cannot be asked to stop, and cancelling a running one loses its draws: they
                    # finish (Ctrl-C cancels them).
                    failures[chain] = ChainFailure(f"the executor reported {type(error).__name__}: {error}")
                    failures[chain].__cause__ = error
                    continue
                results[chain] = result
                if bars is not None:
                    diverging = result["stats"].get("diverging")
                    bars.update(chain, {"iteration": result["n_tune_done"] + result["n_draws_done"], "finished": True,
                                        "divergences": int(sum(diverging)) if diverging is not None else 0,
                                        "step_size": result.get("step_size", float("nan"))})
                if _stops_everything(result):
                    stop_all()
    except KeyboardInterrupt:
        interrupted = True
        stop_all()
    return Outcome(results, interrupted, failures)
