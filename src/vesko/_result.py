"""What vesko.sample returns: the draws of every chain, per-draw statistics, ArviZ views and the checks."""

from __future__ import annotations

import warnings
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

from vesko._metric import Metric, from_chain

# ArviZ's names for the per-draw statistics where they differ from ours.
_ARVIZ_STAT_NAMES = {"accept_stat": "acceptance_rate"}


class SamplingWarning(UserWarning):
    """A problem with a finished sampling run: divergences, depth-limit hits, poor convergence, interruption."""


def _arviz() -> Any:
    """ArviZ if installed, else None; imported on first use (it is slow to import). Its notice about a coming
    refactor (a FutureWarning at import) is not for vesko's users."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", FutureWarning)
            import arviz
    except ImportError:
        return None
    return arviz


def _arviz_major(arviz: Any) -> int:
    head = str(getattr(arviz, "__version__", "0")).split(".")[0]
    return int(head) if head.isdigit() else 0


def _import_arviz(purpose: str) -> Any:
    arviz = _arviz()
    if arviz is None:
        raise ImportError(f"{purpose} needs ArviZ, an optional dependency: pip install 'vesko[arviz]'")
    return arviz


def _arviz_from_dict(arviz: Any, groups: Dict[str, Optional[Dict[str, np.ndarray]]], *, coords: Dict[str, Any],
                     dims: Dict[str, List[str]], save_warmup: bool) -> Any:
    """InferenceData (ArviZ 0.x) or DataTree (ArviZ 1.x) of the given groups; empty groups are left out."""
    groups = {name: variables for name, variables in groups.items() if variables}
    if _arviz_major(arviz) >= 1:
        return arviz.from_dict(groups, coords=coords or None, dims=dims or None, save_warmup=save_warmup)
    return arviz.from_dict(**groups, coords=coords or None, dims=dims or None, save_warmup=save_warmup)


_FULL_WIDTH_TABLES: Dict[type, type] = {}


def _full_width(table: Any) -> Any:
    """The summary table as it is, but printed with every column (pandas otherwise elides the middle ones with
    "..." when the table is wider than the terminal)."""
    import pandas

    base = type(table)
    if not isinstance(table, pandas.DataFrame):
        return table
    if base not in _FULL_WIDTH_TABLES:
        def __repr__(self: Any) -> str:
            with pandas.option_context("display.max_columns", None, "display.width", 100_000):
                return base.__repr__(self)

        # Slices and arithmetic give the plain table type back.
        _FULL_WIDTH_TABLES[base] = type("SummaryTable", (base,), {
            "__repr__": __repr__, "__str__": __repr__, "_constructor": property(lambda self: base)})
    full = _FULL_WIDTH_TABLES[base](table)
    for name in getattr(base, "_metadata", ()):  # how the table's own type formats it (ArviZ 1.x rounds)
        if hasattr(table, name):
            setattr(full, name, getattr(table, name))
    return full


def _stacked(per_chain: List[Dict[str, np.ndarray]], count: int) -> Dict[str, np.ndarray]:
    if not per_chain or not per_chain[0]:
        return {}
    return {name: np.ascontiguousarray(np.stack([stats[name][:count] for stats in per_chain]))
            for name in per_chain[0]}


class SampleResult:
    """The chains of one vesko.sample call.

    draws: float64 array (chains, draws, n), C-contiguous.
    stats: dict of (chains, draws) arrays per draw: lp, step_size, tree_depth, n_steps, accept_stat, energy,
        diverging, reached_max_treedepth (empty for sampler=... objects, which keep no per-draw statistics).
    warmup_draws, warmup_stats: likewise for the warm-up iterations when keep_warmup=True, else None.
    draws_per_chain: kept draws each chain made; all equal `draws` unless the run was interrupted or failed.
        Then `draws` (and everything per chain) holds only the chains that made draws, each cut to the
        shortest of them, and chain_ids says which chains these are.
    chain_ids: the chain number of each row of `draws`: (0, 1, ..., chains - 1) after a complete run.
    step_size, inv_metric: per chain, as tuned (adaptive NUTS only).
    metric: per chain, the vesko.Metric it ended with (kind, diagonal, low-rank factors or dense matrix; None
        for a unit metric): pass one back as vesko.sample(..., metric=result.metric[0]) to start from it.
    warmup_seconds: per chain, the wall-clock time of its warm-up (adaptive NUTS only).
    n_grad_evals: gradient evaluations per chain (adaptive NUTS only).
    starts: the start of each chain (after jitter). seed_entropy: reproduces the run as seed=SeedSequence(it).
    posterior: None, or the draws as named variables when the target came with names: for a model
        (`model=`), name -> array (chains, draws, *shape), the model's variables in their own space, while
        `draws` holds the flat unconstrained vectors the sampler moved; for `jax_logdensity=` and `torch_logdensity=`,
        x0's structure (a pytree of NumPy arrays with leading (chains, draws) axes, each in its leaf's dtype;
        float64 for PyTorch).
        warmup_posterior: likewise for the warm-up. coords (dimension name -> labels) and dims (variable name
        -> dimension names) label their axes.
    chain_states: each chain's complete state where it ended (adaptive NUTS runs that finished), which
        extend() continues from.
    """

    chain_states: Optional[List[Dict[str, np.ndarray]]] = None
    _target: Any = None

    draws: npt.NDArray[np.float64]
    stats: Dict[str, np.ndarray]
    warmup_draws: Optional[npt.NDArray[np.float64]]
    warmup_stats: Optional[Dict[str, np.ndarray]]
    # Names, shapes and structure of a model's parameters (vesko.models), when the run had them.

    def __init__(self, draws: np.ndarray, stats: Dict[str, np.ndarray], *,
                 warmup_draws: Optional[np.ndarray] = None, warmup_stats: Optional[Dict[str, np.ndarray]] = None,
                 draws_per_chain: Sequence[int] = (), chain_ids: Optional[Sequence[int]] = None,
                 step_size: Optional[np.ndarray] = None,
                 inv_metric: Optional[List[np.ndarray]] = None, n_grad_evals: Optional[np.ndarray] = None,
                 starts: Optional[np.ndarray] = None, sampler: str = "adaptive NUTS",
                 settings: Optional[Dict[str, Any]] = None, seed_entropy: Any = None,
                 metric: Optional[List[Optional[Metric]]] = None,
                 warmup_seconds: Optional[np.ndarray] = None) -> None:
        self.draws = draws
        self.stats = stats
        self.warmup_draws = warmup_draws
        self.warmup_stats = warmup_stats
        self.draws_per_chain = tuple(int(count) for count in draws_per_chain)
        self.chain_ids = tuple(range(draws.shape[0]) if chain_ids is None else (int(chain) for chain in chain_ids))
        self.step_size = step_size
        self.inv_metric = inv_metric
        self.n_grad_evals = n_grad_evals
        self.starts = starts
        self.sampler = sampler
        self.settings = dict(settings or {})
        self.seed_entropy = seed_entropy
        self.metric = metric
        self.warmup_seconds = warmup_seconds
        self.posterior: Any = None
        #: Attributes of the run that the ArviZ views carry in every group (a PyMC model's "model_route").
        self.attrs: Dict[str, Any] = {}
        self._named: Optional[Dict[str, np.ndarray]] = None
        self._warmup_named: Optional[Dict[str, np.ndarray]] = None
        self.warmup_posterior: Optional[Dict[str, np.ndarray]] = None
        self.coords: Dict[str, Any] = {}
        self.dims: Dict[str, List[str]] = {}

    def set_variables(self, posterior: Dict[str, np.ndarray], *, warmup_posterior: Optional[Dict[str, np.ndarray]]
                      = None, coords: Optional[Dict[str, Any]] = None,
                      dims: Optional[Dict[str, Sequence[str]]] = None, structured: Any = None,
                      warmup_structured: Any = None) -> None:
        """Attach named variables (name -> array (chains, draws, *shape)) that stand for the flat draws; ArviZ
        views then show these instead of one vector `x`. `structured` (and `warmup_structured`), when given,
        is what `posterior` shows users instead of the flat mapping (a pytree of the same arrays)."""
        chains, count = self.draws.shape[:2]
        for name, values in posterior.items():
            if np.shape(values)[:2] != (chains, count):
                raise ValueError(f"posterior[{name!r}] must start with the axes (chains, draws) = {(chains, count)}; "
                                 f"got shape {np.shape(values)}")
        self._named = dict(posterior)
        self._warmup_named = dict(warmup_posterior) if warmup_posterior is not None else None
        self.posterior = structured if structured is not None else self._named
        self.warmup_posterior = warmup_structured if warmup_structured is not None else self._warmup_named
        self.coords = dict(coords or {})
        self.dims = {name: list(names) for name, names in (dims or {}).items()}

    @classmethod
    def from_chains(cls, results: Sequence[Optional[Dict[str, Any]]], tasks: Sequence[Any], *, starts: np.ndarray,
                    sampler: Any, seed_sequence: np.random.SeedSequence) -> "SampleResult":
        n = starts.shape[1]
        counts = [result["draws"].shape[0] if result is not None else 0 for result in results]
        # After an interruption or a failure, the chains that drew anything, each cut to the shortest of them.
        chain_ids = [chain for chain, count in enumerate(counts) if count > 0] or list(range(len(results)))
        results = [results[chain] for chain in chain_ids]
        ran = [result for result in results if result is not None]
        kept = min(counts[chain] for chain in chain_ids) if chain_ids else 0
        draws = np.ascontiguousarray(
            np.stack([result["draws"][:kept] if result is not None else np.empty((0, n)) for result in results]),
            dtype=np.float64)
        stats = _stacked([result["stats"] for result in ran], kept) if len(ran) == len(results) else {}
        warmup_draws = warmup_stats = None
        if tasks and tasks[0].keep_warmup:
            warm_counts = [result["warmup_draws"].shape[0] if result is not None else 0 for result in results]
            warm_kept = min(warm_counts)
            warmup_draws = np.ascontiguousarray(np.stack(
                [result["warmup_draws"][:warm_kept] if result is not None else np.empty((0, n))
                 for result in results]), dtype=np.float64)
            warmup_stats = _stacked([result["warmup_stats"] for result in ran], warm_kept) \
                if len(ran) == len(results) else {}
        adaptive = sampler is None
        complete = adaptive and len(ran) == len(results)
        settings = dict(tasks[0].settings) if tasks else {}
        settings.pop("initial_metric", None)
        if tasks:
            settings.update(draws=tasks[0].draws, tune=tasks[0].tune)
        return cls(
            draws, stats, warmup_draws=warmup_draws, warmup_stats=warmup_stats, draws_per_chain=counts,
            chain_ids=chain_ids,
            step_size=np.array([result["step_size"] for result in ran]) if complete else None,
            inv_metric=[np.asarray(result["inv_metric"]) for result in ran] if complete else None,
            n_grad_evals=np.array([result["n_grad_evals"] for result in ran]) if complete else None,
            starts=starts, sampler="adaptive NUTS" if adaptive else type(sampler).__name__, settings=settings,
            seed_entropy=seed_sequence.entropy,
            metric=[from_chain(result) for result in ran] if complete else None,
            warmup_seconds=np.array([result.get("warmup_seconds", np.nan) for result in ran]) if complete else None
        )._with_states(results if complete else ())

    def _with_states(self, results: Sequence[Optional[Dict[str, Any]]]) -> "SampleResult":
        states = [result.get("state") for result in results if result is not None]
        if states and all(state is not None for state in states):
            self.chain_states = states
        return self

    def __getstate__(self) -> Dict[str, Any]:
        # The target stays behind: its callables need not pickle.
        state = dict(self.__dict__)
        state.pop("_target", None)
        return state

    def extend(self, draws: int, **keywords: Any) -> "SampleResult":
        """A new result with `draws` more draws per chain, continuing each chain from where it ended without a
        new warm-up: sample(draws=1000).extend(1000) equals sample(draws=2000) bit for bit. Keywords cores,
        backend, executor, progress, start_method and convergence_checks are as for vesko.sample. Needs a
        finished adaptive NUTS run made in this process (the run's target is kept on the result, not pickled)."""
        from vesko import _longrun

        return _longrun.extend(self, draws, **keywords)

    def _shape(self) -> tuple:
        return tuple(self.draws.shape)

    @property
    def chains(self) -> int:
        return int(self.draws.shape[0])

    def __repr__(self) -> str:
        chains, draws, n = self.draws.shape
        return f"<vesko.SampleResult: {self.sampler}, {chains} chains x {draws} draws of {n} coordinates>"

    def to_inference_data(self, var_name: str = "x") -> Any:
        """The run for ArviZ: an InferenceData with ArviZ 0.x, a DataTree with ArviZ 1.x. Its posterior holds the
        named variables when there are (a model's variables with their coords and dims; one variable per leaf of
        a jax_logdensity= or torch_logdensity= run's x0, named by its dict keys, "x[0]" for positions), else the draws as one variable
        `var_name` (chain, draw, x_dim_0); then sample_stats, and warmup groups when the warm-up was kept. Every
        group's attributes hold `attrs` and give each chain's metric kind, its rank and the warm-up's seconds
        (adaptive NUTS). Needs ArviZ."""
        arviz = _import_arviz("to_inference_data()")
        if self.posterior is not None:
            posterior, warmup_posterior = self._named, self._warmup_named
            coords, dims = self.coords, self.dims
        else:
            posterior, warmup_posterior = {var_name: self.draws}, {var_name: self.warmup_draws}
            coords, dims = {}, {var_name: [f"{var_name}_dim_0"]}

        def renamed(stats: Optional[Dict[str, np.ndarray]]) -> Optional[Dict[str, np.ndarray]]:
            if not stats:
                return None
            return {_ARVIZ_STAT_NAMES.get(name, name): values for name, values in stats.items()}

        keep_warmup = self.warmup_draws is not None
        data = _arviz_from_dict(arviz, {
            "posterior": posterior, "sample_stats": renamed(self.stats),
            "warmup_posterior": warmup_posterior if keep_warmup else None,
            "warmup_sample_stats": renamed(self.warmup_stats) if keep_warmup else None},
            coords=coords, dims=dims, save_warmup=keep_warmup)
        attrs = {**getattr(self, "attrs", {}), **self._metric_attrs()}
        if attrs:
            for group in ("posterior", "sample_stats", "warmup_posterior", "warmup_sample_stats"):
                try:
                    data[group].attrs.update(attrs)
                except (KeyError, TypeError):  # a group the run does not have
                    pass
        return data

    def _metric_attrs(self) -> Dict[str, Any]:
        """The metric each chain chose, its rank and the warm-up's time, as attributes of every group."""
        if self.metric is None:
            return {}
        attrs: Dict[str, Any] = {
            "metric": [metric.kind if metric is not None else "unit" for metric in self.metric],
            "metric_rank": [metric.rank if metric is not None else 0 for metric in self.metric]}
        if self.warmup_seconds is not None:
            attrs["warmup_seconds"] = [float(seconds) for seconds in self.warmup_seconds]
        return attrs

    def summary(self, var_name: str = "x", **kwargs: Any) -> Any:
        """ArviZ's summary table (mean, sd, credible interval, MCSE, bulk and tail ESS, R-hat) per coordinate, a
        pandas DataFrame that prints every column; keywords go to arviz.summary. Needs ArviZ (either line: the
        interval is an HDI with 0.x, as 1.x's rcParams say with 1.x)."""
        arviz = _import_arviz("summary()")
        return _full_width(arviz.summary(self.to_inference_data(var_name), **kwargs))

    def report(self, *, interrupted: bool, convergence_checks: bool) -> None:
        """Warn, as the peers do, about what makes the draws doubtful. Never raises: the draws are kept."""
        try:
            self._report(interrupted=interrupted, convergence_checks=convergence_checks)
        except KeyboardInterrupt:  # the checks of many draws take seconds: Ctrl-C then ends them, not the run
            warnings.warn("Ctrl-C during the checks after sampling: the draws are returned unchecked",
                          SamplingWarning, stacklevel=3)
        except Exception as error:  # a fault of the checks must not lose a finished run
            warnings.warn(f"the checks after sampling failed ({type(error).__name__}: {error}); the draws are "
                          "returned unchecked", SamplingWarning, stacklevel=3)

    def _report(self, *, interrupted: bool, convergence_checks: bool) -> None:
        from vesko import _checks

        chains, draws = self._shape()[:2]
        if interrupted:
            warnings.warn(f"sampling was interrupted: the chains made {list(self.draws_per_chain)} draws; "
                          f"the result holds the first {draws} draws of chains {list(self.chain_ids)}",
                          SamplingWarning, stacklevel=4)
        diverging = self._stat("diverging")
        if diverging is not None and diverging.any():
            per_chain = diverging.sum(axis=1).tolist()
            warnings.warn(f"{int(diverging.sum())} of {diverging.size} draws after tuning diverged (per chain: "
                          f"{per_chain}); raise target_accept (now {self.settings.get('target_accept')}) or "
                          "reparameterise the model", SamplingWarning, stacklevel=4)
        at_limit = self._stat("reached_max_treedepth")
        if at_limit is not None and at_limit.any():
            warnings.warn(_checks.depth_limit_message(int(at_limit.sum()), at_limit.size,
                                                      self.settings.get("max_tree_depth")),
                          SamplingWarning, stacklevel=4)
        if not convergence_checks:
            return
        for message in self._convergence_messages():
            warnings.warn(message, SamplingWarning, stacklevel=4)

    def _stat(self, name: str) -> Optional[np.ndarray]:
        return self.stats.get(name)

    def _convergence_messages(self) -> List[str]:
        from vesko import _checks

        return _checks.convergence_messages(self.draws, self.stats)
