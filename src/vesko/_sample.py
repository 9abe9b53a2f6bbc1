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
from typing import Any, Callable, Dict, Literal, Mapping, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

from vesko import _core, _gradient_check, _guard, _metric
from vesko._chains import ChainTask, Target, failure_text
from vesko._metric import Metric
from vesko._parallel import ChainFailure, run_tasks
from vesko._result import SampleResult

_SAMPLER_CLASSES = (_core.RWMH, _core.MALA, _core.HMC, _core.NUTS, _core.AutoMALA)
_BACKENDS = ("processes", "threads")
_MAX_TREE_DEPTH_LIMIT = 30
# The most chains one call runs: each costs a task, a result and its share of the collecting.
MAX_CHAINS = 100_000
# A shared start is jittered by at most this much per coordinate.
_MAX_JITTER = 1e100

LogDensity = Callable[[npt.NDArray[np.float64]], Any]
Gradient = Callable[[npt.NDArray[np.float64]], Any]
ValueAndGrad = Callable[[npt.NDArray[np.float64]], Tuple[Any, Any]]
Bound = Optional[float]
Sampler = Union[_core.RWMH, _core.MALA, _core.HMC, _core.NUTS, _core.AutoMALA]


class ChainError(RuntimeError):
    """A chain failed (its target raised, its worker died, its store could not be written or memory could not be
    had); `chain` names it, `__cause__` is the original exception and `result` holds the draws of every chain up to
    the failure."""

    def __init__(self, message: str, chain: int, result: Optional[SampleResult] = None) -> None:
        super().__init__(message)
        self.chain = chain
        self.result = result


def sample(
    log_density: Optional[LogDensity] = None,
    grad_log_density: Optional[Gradient] = None,
    *,
    value_and_grad: Optional[ValueAndGrad] = None,
    jax_logdensity: Optional[Callable[[Any], Any]] = None,
    torch_logdensity: Optional[Callable[[Any], Any]] = None,
    model: Any = None,
    x0: Any = None,
    chains: int = 4,
    draws: int = 1000,
    tune: int = 1000,
    seed: Union[None, int, np.random.SeedSequence] = None,
    metric: Union[Literal["diag", "dense", "low_rank", "auto", "unit"], Metric, np.ndarray, Sequence[float],
                  Sequence[Sequence[float]]] = "auto",
    metric_options: Optional[Mapping[str, Any]] = None,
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
    check_gradient: bool = True,
    store: Union[None, str, "os.PathLike[str]"] = None,
    store_mode: Literal["create", "overwrite"] = "create",
    flush_every: Optional[int] = None,
    flush_seconds: float = 10.0,
    init: Any = None,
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
    jax_logdensity: instead of the above, a JAX function of a pytree of parameters, `fn(params) -> scalar` (as
        BlackJAX takes it), with `x0` a pytree of that structure (one start). vesko compiles its value and
        gradient once (jax.jit of jax.value_and_grad over the flat vector of jax.flatten_util.ravel_pytree) and
        `result.posterior` holds the draws in x0's structure; `result.draws` stays flat, in ravel_pytree's order
        (which `bounds`, if given, follow). It runs on the faster of two routes, chosen before any chain runs
        (`result.attrs["model_route"]` says which): "cpp" where jax_enable_x64 is on, a C++ compiler is at
        hand, the generator covers every primitive and the gradient is cheap (at most
        vesko.models._jaxpr_cpp.AUTO_WORK_LIMIT element operations, 50,000, a matrix product's multiply-adds
        counted ten times; the first run compiles for about a second): C++ generated from the jaxpr, checked
        against JAX at x0 and a few jittered points and kept in $VESKO_CACHE_DIR/jax, whose chains run on
        threads without JAX and without the GIL; "jax" otherwise, silently. On JAX's route the chains run on
        threads by default: the chains that run at once (cores, by default chains) run as fibres on one thread,
        or on one thread per CPU when the function is costly, and each round of their evaluations is one call
        of the function mapped over their points (jax.lax.map: the draws are the same however they are
        batched). Worker processes start by forkserver or spawn, never fork. JAX computes in the leaves'
        dtypes: float32 unless jax_enable_x64 is on (vesko does not change it, and float32 functions stay on
        JAX's route); the chains move in float64, the function sees the point rounded to its dtype, and
        `result.posterior` has the leaves' dtypes (integer leaves become JAX's default float). Needs JAX: pip
        install 'vesko[jax]'. Or the result of `vesko.models.jax.compile_logdensity(fn, x0, backend=...)`
        (x0 may then be left out), which chooses the route: "jax" forces JAX's, "cpp" insists on C++ (an error
        where it cannot), "auto" chooses as above.
    torch_logdensity: instead of the above, a PyTorch function of a tensor or a pytree of tensors (dicts, lists,
        tuples, named tuples), `fn(params) -> scalar tensor`, with `x0` a start of that structure (tensors,
        arrays or numbers). The function runs on the CPU and sees float64 tensors of x0's shapes; its gradient
        comes from PyTorch's reverse-mode autodiff (torch.autograd, the same numbers as
        torch.func.grad_and_value). `result.posterior` holds the draws in x0's structure (float64 NumPy
        arrays), `result.draws` stays flat in torch.utils._pytree's order of the leaves. The chains run on
        threads by default, as fibres on one thread, and each round of their evaluations is one call that evaluates
        their points one after the other (the same draws however they are batched), so only one thread runs
        PyTorch at a time, and on one thread (torch.set_num_threads(1) during each call, put back after it).
        Needs PyTorch: pip install 'vesko[torch]'.
    chains, draws, tune: number of chains (at most 100,000), kept draws per chain and warm-up
        (tuning) iterations per chain. The draws of all chains must fit in this machine's memory.
    seed: None draws fresh entropy; an int (or numpy SeedSequence) gives exactly reproducible results. Each
        chain gets its own stream (SeedSequence.spawn), so results do not depend on cores/backend/executor.
    metric: the metric (inverse mass matrix) the warm-up learns: "auto" (default; a low-rank metric that
        falls back to the diagonal where it finds no correlation), "diag" (one scale per coordinate),
        "dense" (a full covariance: O(n^2) per step, for small n), "low_rank" (a diagonal scale and up to 10
        directions of correlation, learned from draws and gradients together: O(n k) per step) or "unit". Or a metric
        to start the warm-up from (and, with tune=0, to sample with): a vesko.Metric (result.metric[chain] of an
        earlier run, say) or an inverse metric array, 1-D (its diagonal) or 2-D (dense, symmetric positive
        definite). `result.metric` holds what each chain learned.
    metric_options: settings of the low-rank fit ("low_rank" and "auto" only), a dict with any of
        "max_rank" (the most directions kept, an int >= 0; default 10, and for "auto" n in up to 100
        dimensions), "eigenvalue_cutoff" (a direction is kept when its variance ratio to the diagonal scale
        lies outside [1 / cutoff, cutoff]; finite, >= 1; default 2) and "shrinkage" (the draws' and gradients'
        covariances within the candidate directions are shrunk as if this many uncorrelated draws were added:
        towards their diagonal, or towards a multiple of the identity while the window has fewer draws than
        directions; finite, >= 0; default 2).
    target_accept: the average acceptance statistic the step size is tuned to, in (0, 1).
    max_tree_depth: the largest trajectory is 2**max_tree_depth leapfrog steps.
    bounds: None, or one (lower, upper) pair per coordinate; None or +-inf means unbounded on that side. Any
        finite bounds work, up to +-the largest double: a bounded coordinate moves on a log (one bound) or
        log-odds (two bounds) scale measured from its start, rescaled when the start lies far inside, so a
        distribution well inside wide bounds samples as if unbounded. One spread across a box wider than about
        1e19 samples poorly (its scale leaves the range the warm-up adapts to).
    cores: chains run at the same time (default min(chains, CPUs); never more than chains, with a warning
        above the CPU count); 1 runs them in turn in this process.
    backend: "processes" (the default for Python callables; they travel by cloudpickle, so closures and lambdas
        work) or "threads" (the default for a compiled target, which runs without the GIL: no process start-up;
        Python callables must release the GIL to gain from it).
    executor: any concurrent.futures.Executor (for example a Dask distributed Client's `get_executor()`) to run
        the chains; `cores` and `backend` do not apply then.
    progress: one progress bar per chain (tqdm), or one for all above 32 chains; default on when stderr is a
        terminal.
    keep_warmup: also keep the warm-up draws and statistics (`result.warmup_draws`, `result.warmup_stats`).
    sampler: a configured RWMH, MALA, HMC, NUTS or AutoMALA object to run instead of the adaptive NUTS. Each
        chain runs a copy with its own engine seed, in one sample call of tune + draws iterations (the first
        tune are warm-up); metric, target_accept, max_tree_depth and bounds do not apply.
    convergence_checks: after sampling, warn about R-hat above 1.01, bulk or tail ESS below 100 per chain,
        E-BFMI below 0.3 and chains that did not move (vesko.diagnostics: milliseconds, no ArviZ needed).
        Divergences, depth-limit hits and interruptions are always reported.
    start_method: how worker processes start. Default "fork" where available while this process runs no other
        thread, native ones included (fast; the main script is not run again), else "forkserver" or "spawn",
        which import the main module in each worker, so a script then needs the usual
        `if __name__ == "__main__":` guard.
    check_gradient: before any chain runs, compare the gradient at the first chain's start with central finite
        differences of the log density (see vesko.check_gradient); a mismatch raises ValueError naming the
        coordinates. False skips it (for log densities too rough for finite differences).
    store: a directory path, pathlib.Path or fsspec URL (any that every worker reaches, for a cluster) of a Zarr
        store (needs zarr: pip install 'vesko[store]') that the chains write while they run: draws, statistics
        (and the warm-up's with keep_warmup), each chain's complete state and the run's settings. The draws are
        then not held in memory: the result reads them from the store. A killed run loses only what came after
        each chain's last flush; vesko.resume(store) continues it exactly, vesko.open(store) reads it.
    store_mode: "create" (default) refuses a store that already holds a run; "overwrite" replaces it.
    flush_every, flush_seconds: a chain flushes to the store every flush_every iterations of the warm-up and of
        the sampling (the store's chunk length; default: about 4 MiB of draws per chunk, from 100 to 100,000
        iterations), at the end of each, and when flush_seconds (default 10) have passed since its last flush,
        whichever comes first.
    init: a previous result (or a store holding one) to warm start from: each chain starts at a previous chain's
        last draw, with its step size and metric (a low-rank one whole into a low-rank run, else recast to this
        run's metric), so a short `tune` suffices. Only for the same parameter space
        (the same coordinates in the same order and scale, e.g. a refit of a slightly changed model); x0 is
        then left out.

    Everything is checked before any chain runs: a bad keyword raises ValueError or TypeError naming it, and a
    start whose log density or gradient is not finite raises ValueError naming the chain and the point.
    Ctrl-C stops every chain within about a second and returns the draws so far, with a warning; worker
    processes ignore the terminal's SIGINT and stop when this process asks. A target blocked in a C call or a
    long sleep on a thread cannot be stopped: a second Ctrl-C then raises KeyboardInterrupt at once, leaving
    that thread behind. An exception raised by the target stops every chain and is re-raised as ChainError
    naming the chain (the original is its __cause__); so is a worker process that dies, named with its exit
    code or signal. Either way the error's .result holds every other chain's draws.

    model: a PyMC model with continuous free variables, in place of a log density (`pip install 'vesko[pymc]'`).
        Its log density and gradient on the unconstrained space (the model's own transforms) are compiled into a
        compiled target: generated C++ built by the system's C++ compiler where there is one and the ops are
        covered, else numba (see `vesko.models.pymc.compile_model(model, backend=...)`; where numba cannot
        compile an op, pytensor's default backend runs as a Python callable, with a warning); chains run on
        threads (on the C++ route backend="processes" or an executor too); `result.attrs["model_route"]` says
        which. x0 is optional: by default each chain starts at
        the model's initial point moved by U(-1, 1) per unconstrained coordinate, as PyMC jitters it (none with
        jitter=0); a given x0 is a flat unconstrained vector (or one per chain) as for a log density.
        `result.draws` holds the flat unconstrained vectors the sampler moved; `result.posterior` the model's
        variables by name in their own space (deterministics included) with coords and dims, which
        `to_inference_data()` and `summary()` show, as pm.sample's result would. To compile once and sample
        many times, pass `vesko.models.pymc.compile_model(pm_model)` as `model`. The machine code is kept on
        disk (in $VESKO_CACHE_DIR/pymc, by default ~/.cache/vesko/pymc), so the same model compiles in
        seconds in a later process.
    """
    _guard.refuse_sampling_in_a_starting_worker()
    model_target = None
    if model is not None:
        model_target = _model_target(model, log_density, grad_log_density, value_and_grad)
        log_density, value_and_grad = model_target.compiled, model_target.value_and_grad
    pytree_model = None
    if jax_logdensity is not None:
        pytree_model, value_and_grad, x0, backend, start_method = _jax_target(
            jax_logdensity, x0, log_density, grad_log_density, value_and_grad, backend, start_method)
    if torch_logdensity is not None:
        pytree_model, value_and_grad, x0 = _torch_target(torch_logdensity, x0, log_density, grad_log_density,
                                                         value_and_grad, jax_logdensity)
        backend = "threads" if backend is None else backend
    target = _check_target(log_density, grad_log_density, value_and_grad, sampler)
    library = getattr(target.compiled, "library_bytes", None)
    if model_target is not None and library is not None:  # the C++ route: worker processes load their own copy
        from vesko.models.jax import CompiledLibraryTarget

        target = CompiledLibraryTarget(target.compiled, library, model_target.n)
    warm_tuning = None
    if init is not None:
        from vesko import _longrun

        if x0 is not None:
            raise TypeError("give x0 or init (which starts from the previous run's last draws), not both")
        if sampler is not None:
            raise ValueError("init warm-starts the default adaptive NUTS only, not sampler=...")
        x0, warm_tuning = _longrun.warm_start(init, _count("chains", chains, minimum=1))
    if x0 is None and model_target is None:
        raise TypeError("x0 is required: one start (n,) or one row per chain (chains, n)")
    if store is not None:
        from vesko import _longrun, _store

        if sampler is not None:
            raise ValueError("store applies to the default adaptive NUTS only, not to sampler=...")
        store = _store.store_url(store)
        if store_mode not in ("create", "overwrite"):
            raise ValueError(f"store_mode must be 'create' or 'overwrite'; got {store_mode!r}")
        flush_every, flush_seconds = _longrun.check_flush(flush_every, flush_seconds)
    chains = _count("chains", chains, minimum=1)
    _check_chain_count(chains)
    draws = _count("draws", draws, minimum=1)
    tune = _count("tune", tune, minimum=0)
    seed_sequence = _seed_sequence(seed)
    if isinstance(metric, str) and metric not in _metric.METRIC_NAMES:
        _metric.resolve(metric, 0)  # raises, naming the keyword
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
                        ("convergence_checks", convergence_checks), ("check_gradient", check_gradient)):
        if value is not None and not isinstance(value, (bool, np.bool_)):
            raise TypeError(f"{name} must be True or False{' or None' if name == 'progress' else ''}; "
                            f"got {value!r}")
    if keep_warmup is None or convergence_checks is None or check_gradient is None:
        raise TypeError("keep_warmup, convergence_checks and check_gradient must be True or False; got None")
    jitter = _real("jitter", jitter)
    if not (math.isfinite(jitter) and jitter >= 0.0):
        raise ValueError(f"jitter must be finite and >= 0; got {jitter!r}")
    if jitter > _MAX_JITTER:
        raise ValueError(f"jitter must be at most {_MAX_JITTER:g} (a shift of each coordinate of x0); got {jitter!r}")
    if sampler is not None:
        _check_sampler_keywords(sampler, metric=metric if isinstance(metric, str) else "given",
                                target_accept=target_accept,
                                max_tree_depth=max_tree_depth, bounds=bounds)
        if metric_options is not None:
            raise ValueError(f"metric_options applies to the default adaptive NUTS only, not to "
                             f"sampler={type(sampler).__name__}(...); got metric_options={metric_options!r}")
    elif isinstance(metric, str):  # a metric to start from is checked with x0's size below
        _metric.low_rank_options(metric_options, metric)

    starts_given, shared = _starts(x0 if x0 is not None else model_target.initial_point, chains)
    n = starts_given.shape[1]
    if model_target is not None and n != model_target.n:
        raise ValueError(f"x0 for this model must have {model_target.n} coordinates, one per unconstrained "
                         f"value ({', '.join(model_target.value_names)}); got {n}")
    cores = _check_sizes(chains=chains, draws=draws, tune=tune, keep_warmup=bool(keep_warmup), n=n, cores=cores,
                         held_in_memory=store is None)
    metric_name, initial_metric = _metric.resolve(metric, n) if sampler is None else ("diag", None)
    fit_keywords = _metric.low_rank_options(metric_options, metric_name) if sampler is None else {}
    if warm_tuning is not None and initial_metric is not None:
        raise ValueError("init already gives each chain the metric it starts from; give metric as a name with init, "
                         "not a metric to start from")
    lower, upper = _bounds(bounds, n)
    if shared:  # before the jitter, which would name whichever chain it happened to leave on the bound
        _refuse_outside(starts_given[0], lower, upper, "x0")
    # One stream per chain for the engine, and one more for the start jitter.
    streams = seed_sequence.spawn(chains + 1)
    if model_target is not None and x0 is None:
        starts = model_target.starts(chains, np.random.default_rng(streams[chains]), jitter=jitter > 0.0)
    else:
        starts = _jittered(starts_given, shared, jitter, lower, upper, np.random.default_rng(streams[chains]))
    if pytree_model is not None:  # chains on threads share each round of evaluations
        target, concurrent = pytree_model.batched_target(chains, cores, backend, executor)
        if cores is None and executor is None and backend == "threads":
            cores = concurrent
    gradient_needed = not isinstance(sampler, _core.RWMH)
    _check_starts(target, starts, lower, upper, gradient_needed=gradient_needed)
    if check_gradient and gradient_needed and model_target is None and pytree_model is None:  # autodiff gradients
        _gradient_check.check_start(target, starts[0], lower, upper)
    if sampler is not None:
        _check_sampler_runs(sampler, starts[0])

    settings: Dict[str, Any] = {}
    sampler_state = None
    if sampler is None:
        settings = {"metric": metric_name, "target_accept": target_accept, "max_tree_depth": max_tree_depth,
                    "initial_metric": initial_metric.core_arguments() if initial_metric is not None else None,
                    "lower": lower if bounds is not None else None, "upper": upper if bounds is not None else None,
                    **fit_keywords}
    else:
        sampler_state = pickle.dumps(sampler)
    tasks = [
        ChainTask(chain=chain, x0=starts[chain], draws=draws, tune=tune, keep_warmup=bool(keep_warmup),
                  seed_words=streams[chain].generate_state(8).tolist(), settings=settings,
                  sampler_state=sampler_state, sampler_seed=int(streams[chain].generate_state(1, np.uint64)[0]))
        for chain in range(chains)
    ]

    if warm_tuning is not None:
        for task, tuning in zip(tasks, warm_tuning):
            task.chain_settings.update(_warm_keywords(tuning, metric_name, n))
    if store is not None:
        stored_run = _longrun.start_store(store, store_mode, tasks, target, starts, settings, seed_sequence.entropy,
                                          flush_every, flush_seconds)

    if executor is None and cores is None:
        cores = min(chains, os.cpu_count() or 1)
    if progress is None:
        progress = _stderr_is_terminal()
    outcome = run_tasks(target, tasks, cores=cores, backend=backend, executor=executor, progress=bool(progress),
                        start_method=start_method)

    if store is not None:
        result = _longrun.StoredResult(_longrun.finished_run(stored_run, outcome.results, outcome.interrupted), target)
    else:
        result = SampleResult.from_chains(outcome.results, tasks, starts=starts, sampler=sampler,
                                          seed_sequence=seed_sequence)
        result._target = target
        if model_target is not None or pytree_model is not None:
            _attach_variables(result, model_target, pytree_model)
    failed = [(task.chain, res["error"]) for task, res in zip(tasks, outcome.results)
              if res is not None and res["error"] is not None and not isinstance(res["error"], KeyboardInterrupt)]
    failed = sorted(failed + list(outcome.failures.items()), key=lambda item: item[0])
    if failed:
        chain, error = failed[0]
        raise ChainError(_failure_message(chain, error, seed_sequence), chain, result) from error
    result.report(interrupted=outcome.interrupted, convergence_checks=bool(convergence_checks))
    return result


def _attach_variables(result: SampleResult, model_target: Any, pytree_model: Any) -> None:
    """The draws as the model's named variables (or a JAX or PyTorch run's pytree). A failure here must not lose
    the run: it is a warning, and the flat draws stay."""
    warm = result.warmup_draws
    try:
        if model_target is not None:
            result.attrs["model_route"] = model_target.route
            result.set_variables(model_target.expand(result.draws), coords=model_target.coords,
                                 dims=model_target.dims,
                                 warmup_posterior=model_target.expand(warm) if warm is not None else None)
        else:
            if getattr(pytree_model, "route", None) is not None:
                result.attrs["model_route"] = pytree_model.route
            layout = pytree_model.layout
            result.set_variables(layout.named(result.draws), structured=layout.structured(result.draws),
                                 warmup_posterior=layout.named(warm) if warm is not None else None,
                                 warmup_structured=layout.structured(warm) if warm is not None else None)
    except Exception as error:  # noqa: BLE001 - the draws are worth more than the names
        import warnings

        from vesko._result import SamplingWarning

        warnings.warn(f"the draws could not be given the model's variable names ({type(error).__name__}: {error}); "
                      "result.draws holds them flat", SamplingWarning, stacklevel=3)


def _failure_message(chain: int, error: BaseException, seed_sequence: np.random.SeedSequence) -> str:
    if isinstance(error, ChainFailure):
        return (f"chain {chain}: {error}. The other chains' draws are in this error's .result. Every chain is "
                f"reproducible: the same call with seed=numpy.random.SeedSequence({seed_sequence.entropy}) "
                "runs it again")
    return f"chain {chain}: {failure_text(error)}"


def _check_chain_count(chains: int) -> None:
    if chains > MAX_CHAINS:
        raise ValueError(f"chains must be at most {MAX_CHAINS}; got {chains}")


def _check_sizes(*, chains: int, draws: int, tune: int, keep_warmup: bool, n: int, cores: Optional[int],
                 held_in_memory: bool = True) -> Optional[int]:
    """Counts that can be run: draws that fit in memory (unless a store holds them); cores capped at chains."""
    rows = draws + (tune if keep_warmup else 0)
    need = 8 * n * rows * chains if held_in_memory else 0
    try:
        memory = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (ValueError, OSError, AttributeError):
        memory = 2**40
    if need > memory:
        what = "draws + tune (keep_warmup=True)" if keep_warmup else "draws"
        raise ValueError(f"{what} = {rows} per chain, times chains={chains} and {n} coordinates, needs "
                         f"{need / 2**30:.3g} GiB for the draws alone, more than this machine's memory "
                         f"({memory / 2**30:.3g} GiB); got draws={draws}")
    if cores is not None:
        cores = min(cores, chains)
        cpus = os.cpu_count() or 1
        if cores > cpus:
            import warnings

            warnings.warn(f"cores={cores} is more than this machine's {cpus} CPUs: chains will share them",
                          RuntimeWarning, stacklevel=3)
    return cores


def _check_sampler_runs(sampler: Any, start: np.ndarray) -> None:
    """The object's own checks (precond against the dimension and positive definite, counts): one draw of a copy
    on a standard normal, before any chain runs."""
    trial = pickle.loads(pickle.dumps(sampler))
    try:
        trial.sample(lambda x: -0.5 * float(x @ x), lambda x: -x, x0=start, n_samples=1, n_burnin=0)
    except (ValueError, TypeError, RuntimeError) as error:
        raise ValueError(f"sampler={type(sampler).__name__}(...) cannot run on x0 of {start.shape[0]} "
                         f"coordinates: {error}") from error


def _jax_target(fn: Any, x0: Any, log_density: Any, grad_log_density: Any, value_and_grad: Any, backend: Any,
                start_method: Any) -> Tuple[Any, Any, np.ndarray, Any, Any]:
    """The JAX model, the value_and_grad callable it gives, its flat start, and where its chains run:
    threads by default (JAX releases the GIL while it computes), never forked processes (they deadlock
    in JAX)."""
    if log_density is not None or grad_log_density is not None or value_and_grad is not None:
        raise TypeError("jax_logdensity replaces log_density, grad_log_density and value_and_grad; give only one "
                        "target")
    from vesko.models.jax import JaxLogDensity

    compiled = isinstance(fn, JaxLogDensity)  # from vesko.models.jax.compile_logdensity
    if x0 is None and not compiled:
        raise TypeError("x0 is required with jax_logdensity: a pytree of parameters of the structure "
                        "jax_logdensity takes (one start for every chain)")
    if start_method == "fork":
        raise ValueError("start_method='fork' cannot run a JAX log density (a forked worker deadlocks in JAX); "
                         "give 'forkserver' or 'spawn', or leave it None")
    if compiled:
        model = fn if x0 is None else JaxLogDensity(fn._fn, x0, backend=fn.backend, cache=fn.cache)
    else:
        model = JaxLogDensity(fn, x0, backend="auto")
    if backend is None:
        backend = "threads"
    if start_method is None:
        start_method = "forkserver" if "forkserver" in multiprocessing.get_all_start_methods() else "spawn"
    return model, model, model.x0, backend, start_method


def _torch_target(fn: Any, x0: Any, log_density: Any, grad_log_density: Any, value_and_grad: Any,
                  jax_logdensity: Any) -> Tuple[Any, Any, np.ndarray]:
    """The PyTorch model, the value_and_grad callable it gives and its flat start."""
    if (log_density is not None or grad_log_density is not None or value_and_grad is not None
            or jax_logdensity is not None):
        raise TypeError("torch_logdensity replaces log_density, grad_log_density, value_and_grad and "
                        "jax_logdensity; give only one target")
    if x0 is None:
        raise TypeError("x0 is required with torch_logdensity: a tensor or a pytree of tensors of the structure "
                        "torch_logdensity takes (one start for every chain)")
    from vesko.models.torch import TorchLogDensity

    model = TorchLogDensity(fn, x0)
    return model, model, model.x0


def _warm_keywords(tuning: Dict[str, Any], metric: str, n: int) -> Dict[str, Any]:
    """A previous chain's step size and metric as keywords of the core, the metric recast to this run's kind."""
    inv_metric = np.asarray(tuning["initial_inv_metric"], dtype=np.float64)
    if inv_metric.shape[0] != n:
        raise ValueError(f"init holds a run of {inv_metric.shape[0]} coordinates; this one has {n}")
    keywords: Dict[str, Any] = {"initial_step_size": tuning["initial_step_size"]}
    if metric == "diag":
        keywords["initial_inv_metric"] = np.diag(inv_metric).copy() if inv_metric.ndim == 2 else inv_metric
    elif metric == "dense":
        keywords["initial_inv_metric"] = inv_metric if inv_metric.ndim == 2 else np.diag(inv_metric)
    elif metric in ("low_rank", "auto"):  # "auto" runs a low-rank metric
        previous = tuning.get("metric")
        if previous is not None and previous.kind == "low_rank":
            keywords["initial_metric"] = previous.core_arguments()
        else:  # the previous metric's diagonal, with no direction of its own yet
            diagonal = np.diag(inv_metric).copy() if inv_metric.ndim == 2 else inv_metric
            keywords["initial_metric"] = ("low_rank", diagonal, np.zeros((n, 0)), np.zeros(0))
    return keywords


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
        raise TypeError("grad_log_density is required: pass log_density and grad_log_density, or one callable "
                        "value_and_grad=f with f(x) -> (log density, gradient) (only sampler=RWMH(...) runs "
                        "without a gradient)")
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


def _refuse_outside(start: np.ndarray, lower: np.ndarray, upper: np.ndarray, name: str) -> None:
    outside = ~((start > lower) & (start < upper))
    if np.any(outside):
        i = int(np.flatnonzero(outside)[0])
        where = " (on a bound)" if start[i] == lower[i] or start[i] == upper[i] else ""
        raise ValueError(f"{name} must lie strictly inside its bounds: coordinate {i} is {float(start[i])!r}{where}, "
                         f"bounds ({float(lower[i])!r}, {float(upper[i])!r})")


def _check_starts(target: Target, starts: np.ndarray, lower: np.ndarray, upper: np.ndarray,
                  gradient_needed: bool) -> None:
    for chain, start in enumerate(starts):
        _refuse_outside(start, lower, upper, f"x0 of chain {chain}")
        point = start.copy()
        if gradient_needed:
            value, gradient = _value_and_grad_at(target, point, chain)
        else:
            value, gradient = target.log_density(point), None
        if isinstance(value, complex) or np.iscomplexobj(value):
            raise TypeError(f"the log density must return a real float; at the start of chain {chain} ({start!r}) "
                            f"it returned {value!r}")
        try:
            if isinstance(value, (str, bytes, bytearray)):  # float() reads "1.5"; the core does not
                raise TypeError
            value = float(value)
        except OverflowError:
            raise ValueError(f"the log density must return a float; at the start of chain {chain} ({start!r}) it "
                             f"returned an int too large for a float, {value!r:.40}...") from None
        except (TypeError, ValueError):
            # Worded as the five classes word it (theirs is a RuntimeError, the binding's cast error).
            source = "log_density" if target.value_and_grad_callable is None else "value_and_grad's log density"
            raise TypeError(f"{source} must return a float; got {type(value).__name__} ({value!r}) at the start of "
                            f"chain {chain}, x = {start!r}") from None
        if not math.isfinite(value):
            raise ValueError(f"x0: the log density is {value!r} at the start of chain {chain}, x = {start!r}; "
                             "start where it is finite")
        if gradient is None:
            continue
        if np.iscomplexobj(gradient):
            raise TypeError(f"the gradient must be real; at the start of chain {chain} ({start!r}) it is "
                            f"complex: {gradient!r}")
        try:
            gradient = np.asarray(gradient, dtype=np.float64)
        except (TypeError, ValueError, OverflowError):
            raise TypeError(f"the gradient must be an array of floats; at the start of chain {chain} ({start!r}) "
                            f"it is {gradient!r}") from None
        if gradient.shape != start.shape:
            raise ValueError(f"the gradient must have shape {start.shape}; at the start of chain {chain} "
                             f"({start!r}) it has shape {gradient.shape}")
        if not np.all(np.isfinite(gradient)):
            raise ValueError(f"x0: the gradient is not finite at the start of chain {chain}, x = {start!r}: "
                             f"{gradient!r}")


def _value_and_grad_at(target: Target, point: np.ndarray, chain: int) -> Tuple[Any, Any]:
    """The target's (log density, gradient) at a start, refusing a value_and_grad result of another form."""
    if target.value_and_grad_callable is None or target.compiled is not None:
        return target.value_and_grad(point)
    returned = target.value_and_grad_callable(point)
    if not isinstance(returned, (tuple, list)) or len(returned) != 2:
        form = f"a {len(returned)}-{type(returned).__name__}" if isinstance(returned, (tuple, list)) \
            else f"{type(returned).__name__} {returned!r:.60}"
        raise TypeError(f"value_and_grad must return a pair (log density, gradient); at the start of chain "
                        f"{chain} it returned {form}")
    return returned[0], returned[1]


def _check_sampler_keywords(sampler: Any, **given: Any) -> None:
    defaults = {"metric": "auto", "target_accept": 0.8, "max_tree_depth": 10, "bounds": None}
    for name, value in given.items():
        changed = value is not None if name == "bounds" else value != defaults[name]
        if changed:
            raise ValueError(f"{name} applies to the default adaptive NUTS only, not to "
                             f"sampler={type(sampler).__name__}(...); got {name}={value!r}")
