"""vesko.sample: many chains of the adaptive NUTS (or of a configured sampler object), checked and collected."""

from __future__ import annotations

import math
import multiprocessing
import numbers
import operator
import os
import pickle
import sys
from concurrent.futures import Executor
from typing import Any, Callable, Dict, Literal, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

from vesko import _core
from vesko._chains import ChainTask, Target
from vesko._parallel import run_tasks
from vesko._result import SampleResult

_SAMPLER_CLASSES = (_core.RWMH, _core.MALA, _core.HMC, _core.NUTS, _core.AutoMALA)
_METRICS = ("diag", "dense", "unit")
_BACKENDS = ("processes", "threads")
_MAX_TREE_DEPTH_LIMIT = 30

LogDensity = Callable[[npt.NDArray[np.float64]], Any]
Gradient = Callable[[npt.NDArray[np.float64]], Any]
ValueAndGrad = Callable[[npt.NDArray[np.float64]], Tuple[Any, Any]]
Bound = Optional[float]
Sampler = Union[_core.RWMH, _core.MALA, _core.HMC, _core.NUTS, _core.AutoMALA]


class ChainError(RuntimeError):
    """A chain's target raised; `chain` names it, `__cause__` is the original exception and `result` holds the
    draws of every chain up to the failure."""

    def __init__(self, message: str, chain: int, result: Optional[SampleResult] = None) -> None:
        super().__init__(message)
        self.chain = chain
        self.result = result


def sample(
    log_density: Optional[LogDensity] = None,
    grad_log_density: Optional[Gradient] = None,
    *,
    value_and_grad: Optional[ValueAndGrad] = None,
    model: Any = None,
    x0: Optional[npt.ArrayLike] = None,
    chains: int = 4,
    draws: int = 1000,
    tune: int = 1000,
    seed: Union[None, int, np.random.SeedSequence] = None,
    metric: Literal["diag", "dense", "unit"] = "diag",
    target_accept: float = 0.8,
    max_tree_depth: int = 10,
    bounds: Optional[Sequence[Tuple[Bound, Bound]]] = None,
    cores: Optional[int] = None,
    backend: Optional[Literal["processes", "threads"]] = None,
    executor: Optional[Executor] = None,
    progress: Optional[bool] = None,
    keep_warmup: bool = False,
    sampler: Optional[Sampler] = None,
    jitter: float = 0.1,
    convergence_checks: bool = True,
    start_method: Optional[Literal["fork", "forkserver", "spawn"]] = None,
) -> SampleResult:
    """Draw `chains` independent chains from the density exp(log_density) and return them checked.

    The target is either the pair `log_density(x) -> float` and `grad_log_density(x) -> array of len n`, or
    one callable `value_and_grad=f` with `f(x) -> (log density, gradient)`, for targets whose two parts share
    work. `x` is a 1-D float64 array; it must not be kept (it may be reused). Or `log_density` is a compiled
    target (a scipy.LowLevelCallable, numba cfunc or ctypes function pointer; see vesko.compiled), which the
    chains call with no Python in the loop and without the GIL; they then run on threads by default.

    x0: one start (shape (n,)) for every chain, each moved by an independent uniform jitter of at most
        `jitter` (default 0.1) per coordinate, or one row per chain (shape (chains, n)), used as given.
        A jittered coordinate that would leave its bounds keeps its given value.
    chains, draws, tune: number of chains, kept draws per chain and warm-up (tuning) iterations per chain.
    seed: None draws fresh entropy; an int (or numpy SeedSequence) gives exactly reproducible results. Each
        chain gets its own stream (SeedSequence.spawn), so results do not depend on cores/backend/executor.
    metric: "diag" (default), "dense" or "unit": the mass matrix the warm-up learns.
    target_accept: the average acceptance statistic the step size is tuned to, in (0, 1).
    max_tree_depth: the largest trajectory is 2**max_tree_depth leapfrog steps.
    bounds: None, or one (lower, upper) pair per coordinate; None or +-inf means unbounded on that side.
    cores: chains run at the same time (default min(chains, CPUs)); 1 runs them in turn in this process.
    backend: "processes" (the default for Python callables; they travel by cloudpickle, so closures and lambdas
        work) or "threads" (the default for a compiled target, which runs without the GIL: no process start-up;
        Python callables must release the GIL to gain from it).
    executor: any concurrent.futures.Executor (for example a Dask distributed Client's `get_executor()`) to run
        the chains; `cores` and `backend` do not apply then.
    progress: one progress bar per chain (tqdm); default on when stderr is a terminal.
    keep_warmup: also keep the warm-up draws and statistics (`result.warmup_draws`, `result.warmup_stats`).
    sampler: a configured RWMH, MALA, HMC, NUTS or AutoMALA object to run instead of the adaptive NUTS. Each
        chain runs a copy with its own engine seed, in one sample call of tune + draws iterations (the first
        tune are warm-up); metric, target_accept, max_tree_depth and bounds do not apply.
    convergence_checks: after sampling, warn about R-hat above 1.01 and bulk or tail ESS below 100 per chain
        (with ArviZ installed; its first import takes seconds). Divergences, depth-limit hits and interruptions
        are always reported.
    start_method: how worker processes start. Default "fork" where available while this process runs no other
        thread (fast; the main script is not run again), else "forkserver" or "spawn", which import the main
        module in each worker, so a script then needs the usual `if __name__ == "__main__":` guard.

    Everything is checked before any chain runs: a bad keyword raises ValueError or TypeError naming it, and a
    start whose log density or gradient is not finite raises ValueError naming the chain and the point.
    Ctrl-C stops every chain within about a second and returns the draws so far, with a warning. An exception
    raised by the target stops every chain and is re-raised as ChainError naming the chain (the original is its
    __cause__).

    model: a PyMC model with continuous free variables, in place of a log density (`pip install 'vesko[pymc]'`).
        Its log density and gradient on the unconstrained space (the model's own transforms) are compiled with
        numba into a compiled target (where numba cannot compile an op, pytensor's default backend runs as a
        Python callable, with a warning); chains run on threads. x0 is optional: by default each chain starts at
        the model's initial point moved by U(-1, 1) per unconstrained coordinate, as PyMC jitters it (none with
        jitter=0); a given x0 is a flat unconstrained vector (or one per chain) as for a log density.
        `result.draws` holds the flat unconstrained vectors the sampler moved; `result.posterior` the model's
        variables by name in their own space (deterministics included) with coords and dims, which
        `to_inference_data()` and `summary()` show, as pm.sample's result would. To compile once and sample
        many times, pass `vesko.models.pymc.compile_model(pm_model)` as `model`.
    """
    model_target = None
    if model is not None:
        model_target = _model_target(model, log_density, grad_log_density, value_and_grad)
        log_density, value_and_grad = model_target.compiled, model_target.value_and_grad
    elif x0 is None:
        raise TypeError("x0 is required: the start of the chains (a 1-D array, or one row per chain)")
    target = _check_target(log_density, grad_log_density, value_and_grad, sampler)
    chains = _count("chains", chains, minimum=1)
    draws = _count("draws", draws, minimum=1)
    tune = _count("tune", tune, minimum=0)
    seed_sequence = _seed_sequence(seed)
    if metric not in _METRICS:
        raise ValueError(f"metric must be one of {', '.join(map(repr, _METRICS))}; got {metric!r}")
    target_accept = _real("target_accept", target_accept)
    if not 0.0 < target_accept < 1.0:
        raise ValueError(f"target_accept must lie in the open interval (0, 1); got {target_accept!r}")
    max_tree_depth = _count("max_tree_depth", max_tree_depth, minimum=1)
    if max_tree_depth > _MAX_TREE_DEPTH_LIMIT:
        raise ValueError(f"max_tree_depth must be at most {_MAX_TREE_DEPTH_LIMIT}; got {max_tree_depth}")
    if cores is not None:
        cores = _count("cores", cores, minimum=1)
    if backend is None:
        backend = "threads" if target.compiled is not None or model_target is not None else "processes"
    if backend not in _BACKENDS:
        raise ValueError(f"backend must be one of {', '.join(map(repr, _BACKENDS))}; got {backend!r}")
    start_methods = multiprocessing.get_all_start_methods()
    if start_method is not None and start_method not in start_methods:
        raise ValueError(f"start_method must be None or one of {', '.join(map(repr, start_methods))}; "
                         f"got {start_method!r}")
    if executor is not None and not isinstance(executor, Executor):
        raise TypeError(f"executor must be a concurrent.futures.Executor or None; got {executor!r}")
    if executor is not None and cores is not None:
        raise ValueError(f"cores does not apply when an executor is given; got cores={cores!r}")
    for name, value in (("progress", progress), ("keep_warmup", keep_warmup),
                        ("convergence_checks", convergence_checks)):
        if value is not None and not isinstance(value, (bool, np.bool_)):
            raise TypeError(f"{name} must be True or False{' or None' if name == 'progress' else ''}; "
                            f"got {value!r}")
    if keep_warmup is None or convergence_checks is None:
        raise TypeError("keep_warmup and convergence_checks must be True or False; got None")
    jitter = _real("jitter", jitter)
    if not (math.isfinite(jitter) and jitter >= 0.0):
        raise ValueError(f"jitter must be finite and >= 0; got {jitter!r}")
    if sampler is not None:
        _check_sampler_keywords(sampler, metric=metric, target_accept=target_accept,
                                max_tree_depth=max_tree_depth, bounds=bounds)

    starts_given, shared = _starts(x0 if x0 is not None else model_target.initial_point, chains)
    n = starts_given.shape[1]
    if model_target is not None and n != model_target.n:
        raise ValueError(f"x0 for this model must have {model_target.n} coordinates, one per unconstrained "
                         f"value ({', '.join(model_target.value_names)}); got {n}")
    lower, upper = _bounds(bounds, n)
    # One stream per chain for the engine, and one more for the start jitter.
    streams = seed_sequence.spawn(chains + 1)
    if model_target is not None and x0 is None:
        starts = model_target.starts(chains, np.random.default_rng(streams[chains]), jitter=jitter > 0.0)
    else:
        starts = _jittered(starts_given, shared, jitter, lower, upper, np.random.default_rng(streams[chains]))
    _check_starts(target, starts, lower, upper, gradient_needed=not isinstance(sampler, _core.RWMH))

    settings: Dict[str, Any] = {}
    sampler_state = None
    if sampler is None:
        settings = {"metric": metric, "target_accept": target_accept, "max_tree_depth": max_tree_depth,
                    "lower": lower if bounds is not None else None, "upper": upper if bounds is not None else None}
    else:
        sampler_state = pickle.dumps(sampler)
    tasks = [
        ChainTask(chain=chain, x0=starts[chain], draws=draws, tune=tune, keep_warmup=bool(keep_warmup),
                  seed_words=streams[chain].generate_state(8).tolist(), settings=settings,
                  sampler_state=sampler_state, sampler_seed=int(streams[chain].generate_state(1, np.uint64)[0]))
        for chain in range(chains)
    ]

    if executor is None and cores is None:
        cores = min(chains, os.cpu_count() or 1)
    if progress is None:
        progress = _stderr_is_terminal()
    outcome = run_tasks(target, tasks, cores=cores, backend=backend, executor=executor, progress=bool(progress),
                        start_method=start_method)

    result = SampleResult.from_chains(outcome.results, tasks, starts=starts, sampler=sampler,
                                      seed_sequence=seed_sequence)
    if model_target is not None:
        result.set_variables(model_target.expand(result.draws), coords=model_target.coords, dims=model_target.dims,
                             warmup_posterior=model_target.expand(result.warmup_draws)
                             if result.warmup_draws is not None else None)
    failed = [(task.chain, res["error"]) for task, res in zip(tasks, outcome.results)
              if res is not None and res["error"] is not None and not isinstance(res["error"], KeyboardInterrupt)]
    if failed:
        chain, error = failed[0]
        raise ChainError(f"chain {chain}: the target raised {type(error).__name__}: {error}", chain,
                         result) from error
    result.report(interrupted=outcome.interrupted, convergence_checks=bool(convergence_checks))
    return result


def _stderr_is_terminal() -> bool:
    try:
        return sys.stderr is not None and sys.stderr.isatty()
    except (AttributeError, ValueError):
        return False


def _check_target(log_density: Any, grad_log_density: Any, value_and_grad: Any, sampler: Any) -> Target:
    if sampler is not None and not isinstance(sampler, _SAMPLER_CLASSES):
        raise TypeError(f"sampler must be an RWMH, MALA, HMC, NUTS or AutoMALA object or None; got {sampler!r}")
    if value_and_grad is not None:
        if log_density is not None or grad_log_density is not None:
            raise TypeError("give either log_density and grad_log_density, or value_and_grad; got both")
        if not callable(value_and_grad):
            raise TypeError(f"value_and_grad must be callable; got {value_and_grad!r}")
        return Target(None, None, value_and_grad)
    if log_density is not None and _core.is_compiled_target(log_density):  # a wrong signature raises here
        if grad_log_density is not None:
            raise TypeError("grad_log_density must be left out when log_density is a compiled target, which gives "
                            f"the gradient itself; got {grad_log_density!r}")
        return Target(None, None, None, compiled=log_density)
    if log_density is None:
        raise TypeError("log_density is required (or value_and_grad=f with f(x) -> (log density, gradient))")
    if not callable(log_density):
        raise TypeError(f"log_density must be callable; got {log_density!r}")
    if grad_log_density is None and not isinstance(sampler, _core.RWMH):
        raise TypeError("grad_log_density is required (only sampler=RWMH(...) runs without a gradient)")
    if grad_log_density is not None and not callable(grad_log_density):
        raise TypeError(f"grad_log_density must be callable; got {grad_log_density!r}")
    return Target(log_density, grad_log_density, None)


def _model_target(model: Any, log_density: Any, grad_log_density: Any, value_and_grad: Any) -> Any:
    if log_density is not None or grad_log_density is not None or value_and_grad is not None:
        raise TypeError("give either model or a log density (log_density, grad_log_density, value_and_grad); "
                        "got both")
    if type(model).__name__ == "PymcTarget" and type(model).__module__ == "vesko.models.pymc":
        return model  # compiled once by vesko.models.pymc.compile_model, sampled again
    from vesko.models import pymc

    if not pymc.is_pymc_model(model):
        raise TypeError(f"model must be a PyMC model (pymc.Model); got {model!r}")
    return pymc.PymcTarget(model)


def _count(name: str, value: Any, minimum: int) -> int:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
        try:
            if isinstance(value, (bool, np.bool_)):
                raise TypeError
            value = operator.index(value)
        except TypeError:
            raise TypeError(f"{name} must be an integer; got {value!r}") from None
    value = int(value)
    if value < minimum:
        raise ValueError(f"{name} must be at least {minimum}; got {value}")
    return value


def _real(name: str, value: Any) -> float:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number; got {value!r}")
    return float(value)


def _seed_sequence(seed: Any) -> np.random.SeedSequence:
    if seed is None:
        return np.random.SeedSequence()
    if isinstance(seed, np.random.SeedSequence):
        return seed
    if isinstance(seed, (bool, np.bool_)) or not isinstance(seed, numbers.Integral):
        raise TypeError(f"seed must be None, a non-negative integer or a numpy SeedSequence; got {seed!r}")
    if seed < 0:
        raise ValueError(f"seed must be a non-negative integer; got {seed!r}")
    return np.random.SeedSequence(int(seed))


def _starts(x0: Any, chains: int) -> Tuple[np.ndarray, bool]:
    """One start per chain (rows) and whether they are copies of one given start."""
    try:
        starts = np.array(x0, dtype=np.float64, ndmin=1)
    except (TypeError, ValueError):
        raise TypeError(f"x0 must be a 1-D array of floats or one row per chain; got {x0!r}") from None
    if starts.ndim == 1:
        starts = np.repeat(starts[np.newaxis, :], chains, axis=0)
        shared = True
    elif starts.ndim == 2:
        if starts.shape[0] != chains:
            raise ValueError(f"x0 with one row per chain must have {chains} rows (chains={chains}); "
                             f"got shape {starts.shape}")
        shared = False
    else:
        raise ValueError(f"x0 must be 1-D (one start) or 2-D (one row per chain); got shape {starts.shape}")
    if starts.shape[1] == 0:
        raise ValueError("x0 must have at least one coordinate; got an empty array")
    if not np.all(np.isfinite(starts)):
        raise ValueError(f"x0 must be finite; got {np.asarray(x0)!r}")
    return np.ascontiguousarray(starts), shared


def _bounds(bounds: Any, n: int) -> Tuple[np.ndarray, np.ndarray]:
    lower = np.full(n, -np.inf)
    upper = np.full(n, np.inf)
    if bounds is None:
        return lower, upper
    try:
        pairs = list(bounds)
    except TypeError:
        raise TypeError(f"bounds must be a sequence of (lower, upper) pairs, one per coordinate; "
                        f"got {bounds!r}") from None
    if len(pairs) != n:
        raise ValueError(f"bounds must have one (lower, upper) pair per coordinate ({n}); got {len(pairs)} pairs")
    for i, pair in enumerate(pairs):
        try:
            low, high = pair
        except (TypeError, ValueError):
            raise TypeError(f"bounds[{i}] must be a (lower, upper) pair; got {pair!r}") from None
        for side, value, none_value, store in (("lower", low, -np.inf, lower), ("upper", high, np.inf, upper)):
            if value is None:
                store[i] = none_value
                continue
            if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
                raise TypeError(f"bounds[{i}] {side} bound must be a real number or None; got {value!r}")
            if math.isnan(value):
                raise ValueError(f"bounds[{i}] {side} bound must not be NaN; got {pair!r}")
            store[i] = float(value)
        if not lower[i] < upper[i] or lower[i] == np.inf or upper[i] == -np.inf:
            raise ValueError(f"bounds[{i}] must have lower < upper; got {pair!r}")
    return lower, upper


def _jittered(starts: np.ndarray, shared: bool, jitter: float, lower: np.ndarray, upper: np.ndarray,
              rng: np.random.Generator) -> np.ndarray:
    """Move a shared start by U(-jitter, jitter) per chain and coordinate, keeping coordinates inside bounds."""
    if not shared or jitter == 0.0:
        return starts
    moved = starts + rng.uniform(-jitter, jitter, size=starts.shape)
    inside = (moved > lower) & (moved < upper)
    return np.ascontiguousarray(np.where(inside, moved, starts))


def _check_starts(target: Target, starts: np.ndarray, lower: np.ndarray, upper: np.ndarray,
                  gradient_needed: bool) -> None:
    for chain, start in enumerate(starts):
        outside = ~((start > lower) & (start < upper))
        if np.any(outside):
            i = int(np.flatnonzero(outside)[0])
            raise ValueError(f"x0 of chain {chain} must lie strictly inside its bounds: coordinate {i} is "
                             f"{float(start[i])!r}, bounds ({float(lower[i])!r}, {float(upper[i])!r})")
        point = start.copy()
        if gradient_needed:
            value, gradient = target.value_and_grad(point)
        else:
            value, gradient = target.log_density(point), None
        try:
            value = float(value)
        except (TypeError, ValueError):
            raise TypeError(f"the log density must return a float; at the start of chain {chain} ({start!r}) it "
                            f"returned {value!r}") from None
        if not math.isfinite(value):
            raise ValueError(f"x0: the log density is {value!r} at the start of chain {chain}, x = {start!r}; "
                             "start where it is finite")
        if gradient is None:
            continue
        gradient = np.asarray(gradient, dtype=np.float64)
        if gradient.shape != start.shape:
            raise ValueError(f"the gradient must have shape {start.shape}; at the start of chain {chain} "
                             f"({start!r}) it has shape {gradient.shape}")
        if not np.all(np.isfinite(gradient)):
            raise ValueError(f"x0: the gradient is not finite at the start of chain {chain}, x = {start!r}: "
                             f"{gradient!r}")


def _check_sampler_keywords(sampler: Any, **given: Any) -> None:
    defaults = {"metric": "diag", "target_accept": 0.8, "max_tree_depth": 10, "bounds": None}
    for name, value in given.items():
        changed = value is not None if name == "bounds" else value != defaults[name]
        if changed:
            raise ValueError(f"{name} applies to the default adaptive NUTS only, not to "
                             f"sampler={type(sampler).__name__}(...); got {name}={value!r}")
