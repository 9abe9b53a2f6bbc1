"""vesko - Light-weight MCMC sampling in Python"""

from collections.abc import Callable, Sequence
from typing import Any, Optional, SupportsFloat, SupportsIndex, SupportsInt, Union, overload

import numpy as np
import numpy.typing as npt

_Vector = npt.ArrayLike
_Matrix = npt.ArrayLike
_Draws = npt.NDArray[np.float64]
_LogDensity = Callable[[npt.NDArray[np.float64]], float]
_Gradient = Callable[[npt.NDArray[np.float64]], npt.ArrayLike]
_Int = Union[SupportsInt, SupportsIndex]
_Float = Union[SupportsFloat, SupportsIndex]
# A compiled log density double (const double *x, double *grad, intptr_t n, void *user_data): a
# scipy.LowLevelCallable, a numba cfunc or a ctypes function pointer.
CompiledLogDensity = Any

class _Sampler:
    @property
    def x0(self) -> Optional[npt.NDArray[np.float64]]: ...
    @x0.setter
    def x0(self, value: _Vector) -> None: ...
    n_burnin: int
    n_samples: int
    scale: float
    @property
    def precond(self) -> npt.NDArray[np.float64]: ...
    @precond.setter
    def precond(self, value: _Matrix) -> None: ...
    @property
    def n_accept(self) -> int: ...
    seed: int
    def __getstate__(self) -> tuple: ...
    def __setstate__(self, state: tuple) -> None: ...
    def __repr__(self) -> str: ...

class RWMH(_Sampler):
    def __init__(self, x0: Optional[_Vector] = None, n_burnin: _Int = 0, n_samples: _Int = 1000, seed: _Int = 42,
                 scale: _Float = 1.0, precond: Optional[_Matrix] = None) -> None: ...
    @overload
    def sample(self, log_density: CompiledLogDensity, grad_log_density: None = None, x0: Optional[_Vector] = None,
               n_samples: Optional[_Int] = None, n_burnin: Optional[_Int] = None) -> _Draws: ...
    @overload
    def sample(self, log_density: Optional[_LogDensity], grad_log_density: Optional[_Gradient] = None,
               x0: Optional[_Vector] = None, n_samples: Optional[_Int] = None,
               n_burnin: Optional[_Int] = None) -> _Draws: ...

class MALA(_Sampler):
    def __init__(self, x0: Optional[_Vector] = None, n_burnin: _Int = 0, n_samples: _Int = 1000, seed: _Int = 42,
                 scale: _Float = 1.0, precond: Optional[_Matrix] = None) -> None: ...
    @overload
    def sample(self, log_density: CompiledLogDensity, grad_log_density: None = None, x0: Optional[_Vector] = None,
               n_samples: Optional[_Int] = None, n_burnin: Optional[_Int] = None) -> _Draws: ...
    @overload
    def sample(self, log_density: Optional[_LogDensity], grad_log_density: Optional[_Gradient],
               x0: Optional[_Vector] = None, n_samples: Optional[_Int] = None,
               n_burnin: Optional[_Int] = None) -> _Draws: ...

class HMC(_Sampler):
    n_leap: int
    def __init__(self, x0: Optional[_Vector] = None, n_burnin: _Int = 0, n_samples: _Int = 1000, seed: _Int = 42,
                 n_leap: _Int = 32, scale: _Float = 1.0, precond: Optional[_Matrix] = None) -> None: ...
    @overload
    def sample(self, log_density: CompiledLogDensity, grad_log_density: None = None, x0: Optional[_Vector] = None,
               n_samples: Optional[_Int] = None, n_burnin: Optional[_Int] = None) -> _Draws: ...
    @overload
    def sample(self, log_density: Optional[_LogDensity], grad_log_density: Optional[_Gradient],
               x0: Optional[_Vector] = None, n_samples: Optional[_Int] = None,
               n_burnin: Optional[_Int] = None) -> _Draws: ...

class NUTS(_Sampler):
    n_adapt: int
    target_accept: float
    max_tree_depth: int
    gamma: float
    t0: float
    kappa: float
    def __init__(self, x0: Optional[_Vector] = None, n_burnin: _Int = 0, n_samples: _Int = 1000, n_adapt: _Int = 0,
                 seed: _Int = 42, target_accept: _Float = 0.651, max_tree_depth: _Int = 10, gamma: _Float = 0.05,
                 t0: _Int = 10, kappa: _Float = 0.75, scale: _Float = 1.0,
                 precond: Optional[_Matrix] = None) -> None: ...
    @overload
    def sample(self, log_density: CompiledLogDensity, grad_log_density: None = None, x0: Optional[_Vector] = None,
               n_samples: Optional[_Int] = None, n_burnin: Optional[_Int] = None,
               n_adapt: Optional[_Int] = None) -> _Draws: ...
    @overload
    def sample(self, log_density: Optional[_LogDensity], grad_log_density: Optional[_Gradient],
               x0: Optional[_Vector] = None, n_samples: Optional[_Int] = None, n_burnin: Optional[_Int] = None,
               n_adapt: Optional[_Int] = None) -> _Draws: ...

class AutoMALA(_Sampler):
    n_adapt: int
    def __init__(self, x0: Optional[_Vector] = None, n_burnin: _Int = 0, n_samples: _Int = 1000, n_adapt: _Int = 0,
                 seed: _Int = 42, scale: _Float = 1.0, precond: Optional[_Matrix] = None) -> None: ...
    @overload
    def sample(self, log_density: CompiledLogDensity, grad_log_density: None = None, x0: Optional[_Vector] = None,
               n_samples: Optional[_Int] = None, n_burnin: Optional[_Int] = None,
               n_adapt: Optional[_Int] = None) -> _Draws: ...
    @overload
    def sample(self, log_density: Optional[_LogDensity], grad_log_density: Optional[_Gradient],
               x0: Optional[_Vector] = None, n_samples: Optional[_Int] = None, n_burnin: Optional[_Int] = None,
               n_adapt: Optional[_Int] = None) -> _Draws: ...

_Target = Callable[[npt.NDArray[np.float64]], tuple[float, npt.ArrayLike]]
_ProgressCallback = Callable[[dict[str, Any]], Any]

def adaptive_nuts_chain(target: Union[_Target, CompiledLogDensity], x0: _Vector, *, draws: _Int, tune: _Int, seed_words: Sequence[_Int],
                        metric: str = "diag", target_accept: _Float = 0.8, max_tree_depth: _Int = 10,
                        lower: Optional[_Vector] = None, upper: Optional[_Vector] = None, keep_warmup: bool = False,
                        callback: Optional[_ProgressCallback] = None, callback_every: _Int = 100,
                        metric_estimator: str = "gradient", callback_min_interval: _Float = 0.0,
                        resume_state: Optional[dict[str, npt.NDArray[Any]]] = None,
                        writer: Optional[Callable[[dict[str, Any]], object]] = None, flush_every: _Int = 100,
                        flush_seconds: _Float = 10.0, initial_step_size: Optional[_Float] = None,
                        initial_inv_metric: Optional[npt.ArrayLike] = None,
                        initial_metric: Optional[tuple[Any, ...]] = None, max_rank: Optional[_Int] = None,
                        eigenvalue_cutoff: _Float = 2.0, shrinkage: _Float = 2.0) -> dict[str, Any]: ...

def is_compiled_target(obj: object) -> bool: ...
def compiled_value_and_grad(target: CompiledLogDensity, x: _Vector) -> tuple[float, npt.NDArray[np.float64]]: ...

# Chains sharing one function of many points (vesko.models._batched), not part of the API; a compiled target.
class EvaluationBatch:
    def __init__(self, function: Callable[[npt.NDArray[np.float64], int], npt.ArrayLike], n: int,
                 capacity: int) -> None: ...
    def enter(self) -> None: ...
    def leave(self) -> None: ...
    @property
    def members(self) -> int: ...
    @property
    def n(self) -> int: ...
    @property
    def capacity(self) -> int: ...
    @property
    def calls(self) -> int: ...

# The chains of one batch as fibres on one thread (vesko._chains.run_chain_group), not part of the API: a job
# holds adaptive_nuts_chain's checked arguments, its target the batch; run_fibre_chains runs each job once.
class AdaptiveChainJob: ...

def adaptive_nuts_job(target: EvaluationBatch, x0: _Vector, *, draws: _Int, tune: _Int, seed_words: Sequence[_Int],
                      metric: str = "diag", target_accept: _Float = 0.8, max_tree_depth: _Int = 10,
                      lower: Optional[_Vector] = None, upper: Optional[_Vector] = None, keep_warmup: bool = False,
                      callback: Optional[_ProgressCallback] = None, callback_every: _Int = 100,
                      metric_estimator: str = "gradient", callback_min_interval: _Float = 0.0,
                      resume_state: Optional[dict[str, npt.NDArray[Any]]] = None,
                      writer: Optional[Callable[[dict[str, Any]], object]] = None, flush_every: _Int = 100,
                      flush_seconds: _Float = 10.0, initial_step_size: Optional[_Float] = None,
                      initial_inv_metric: Optional[npt.ArrayLike] = None,
                      initial_metric: Optional[tuple[Any, ...]] = None, max_rank: Optional[_Int] = None,
                      eigenvalue_cutoff: _Float = 2.0, shrinkage: _Float = 2.0) -> AdaptiveChainJob: ...
def run_fibre_chains(batch: EvaluationBatch, jobs: list[AdaptiveChainJob],
                     on_done: Callable[[int, dict[str, Any]], object]) -> None: ...

# vesko.sample's chains of a configured object, not part of the API: the sample call with n_burnin=0 that
# returns the draws made before an exception, and the exception (None after a complete run).
def _class_chain(sampler: _Sampler, log_density: Optional[_LogDensity], grad_log_density: Optional[_Gradient],
                 x0: _Vector, n_samples: _Int) -> tuple[_Draws, Optional[BaseException]]: ...

# Benchmark aids (benchmarks/suite_classes.py), not part of the API.
def _time_draws(engine_state: str, n_vals: _Int, n_vectors: _Int, n_uniforms: _Int, repeats: _Int) -> tuple[float, int]: ...
def _engine_outputs_between(before: str, after: str, limit: _Int) -> int: ...
