"""JAX log densities for vesko.sample(jax_logdensity=fn, x0=params): `fn(params) -> scalar` of a pytree of
parameters, as BlackJAX takes it. Its value and gradient are compiled once, by jax.jit of jax.value_and_grad
over the flat vector the sampler moves (jax.flatten_util.ravel_pytree), and the draws go back into the
pytree's structure. JAX is imported only when this is used.

Two routes evaluate the density, chosen before any sampling (so that a seed gives the same draws on every run)
by ``compile_logdensity(fn, x0, backend=...)``:

- ``"jax"``: the jitted function, one batched call per round of the chains' evaluations;
- ``"cpp"``: vesko generates C++ from the jaxpr of the flat value and gradient and compiles it with the system's
  C++ compiler (vesko.models._jaxpr_cpp); the chains then call it on threads without the GIL and without JAX's
  fixed cost per call. It needs jax_enable_x64 and covers the common primitives; it is checked against JAX's
  own value and gradient at the start and a few jittered points, and kept on disk ($VESKO_CACHE_DIR/jax);
- ``"auto"`` (compile_logdensity's default, and what ``jax_logdensity=fn`` takes): "cpp" where it applies and
  the gradient is cheap (_jaxpr_cpp.AUTO_WORK_LIMIT), else "jax" (with a warning only when the generated code
  disagrees with JAX or fails to compile). A float32 function (jax_enable_x64 off) stays on JAX's route: the
  C++ route computes in float64 and would change its numbers.

The route taken is ``JaxLogDensity.route`` and the result's ``attrs["model_route"]``.
"""

from __future__ import annotations

import functools
import os
import threading
import warnings
from collections import OrderedDict
from pathlib import Path
from typing import Any, Callable, List, Literal, Optional, Tuple, Union

import numpy as np

from vesko._chains import Target
from vesko.models._layout import ParameterLayout


# Compiled value-and-gradient functions by (function, pytree structure, shapes, dtypes, x64): sampling the
# same function again (another vesko.sample call) does not compile it again, as a jitted function would not.
_COMPILED_CACHE_SIZE = 16
_compiled: "OrderedDict[Any, Any]" = OrderedDict()
_compiled_lock = threading.Lock()


def _import_jax() -> Any:
    try:
        import jax
    except ImportError:
        raise ImportError("jax_logdensity= needs JAX, an optional dependency: pip install 'vesko[jax]'") from None
    return jax


def _unflatten(treedef: Any, leaves: List[np.ndarray]) -> Any:
    import jax

    return jax.tree_util.tree_unflatten(treedef, leaves)


def _leaf_name(path: Tuple[Any, ...]) -> str:
    """A variable name for a leaf: dict keys and attributes joined by ".", positions as "[i]"; "x" for
    the root itself or a position at the top ("x[0]")."""
    import jax

    name = ""
    for entry in path:
        if isinstance(entry, jax.tree_util.DictKey):
            name += f".{entry.key}"
        elif isinstance(entry, jax.tree_util.GetAttrKey):
            name += f".{entry.name}"
        elif isinstance(entry, jax.tree_util.SequenceKey):
            name += f"[{entry.idx}]"
        elif isinstance(entry, jax.tree_util.FlattenedIndexKey):
            name += f"[{entry.key}]"
        else:
            name += str(entry)
    if not name or name.startswith("["):
        return "x" + name
    return name.lstrip(".")


def _floating_leaves(params: Any) -> Tuple[List[Tuple[Any, ...]], List[Any], Any]:
    """The leaves of x0 as JAX arrays in the dtypes JAX computes in: floating leaves keep theirs (float64
    becomes float32 when jax_enable_x64 is off), integer and boolean ones become JAX's default float."""
    jax = _import_jax()
    import jax.numpy as jnp

    try:
        with_paths, treedef = jax.tree_util.tree_flatten_with_path(params)
    except Exception as error:
        raise TypeError(f"x0 must be a pytree of parameters (arrays, or dicts, lists and tuples of them); "
                        f"got {params!r}") from error
    if not with_paths:
        raise ValueError(f"x0 must hold at least one parameter; got {params!r}")
    paths, leaves = [], []
    for path, leaf in with_paths:
        try:
            array = jnp.asarray(leaf)
        except Exception:
            raise TypeError(f"x0{jax.tree_util.keystr(path)} must be an array of real numbers; got {leaf!r}") \
                from None
        if jnp.issubdtype(array.dtype, jnp.complexfloating) or not (
                jnp.issubdtype(array.dtype, jnp.floating) or jnp.issubdtype(array.dtype, jnp.integer)
                or array.dtype == jnp.bool_):
            raise TypeError(f"x0{jax.tree_util.keystr(path)} must be real (floating or integer); got dtype "
                            f"{array.dtype}")
        if not jnp.issubdtype(array.dtype, jnp.floating):
            array = array.astype(jnp.asarray(0.0).dtype)
        paths.append(path)
        leaves.append(array)
    return paths, leaves, treedef


def _flat_value_and_grad(fn: Callable[[Any], Any], unravel: Callable[[Any], Any], flat_dtype: Any,
                         flat: Any) -> Any:
    import jax
    import jax.numpy as jnp

    value, gradient = jax.value_and_grad(lambda point: fn(unravel(point)))(flat.astype(flat_dtype))
    # Value and gradient in one array: one transfer, one array for the core to read; float64 when JAX
    # has it, so the core reads it without converting.
    out_dtype = jnp.asarray(np.float64(0.0)).dtype
    return jnp.concatenate([jnp.reshape(value, (1,)).astype(out_dtype), gradient.astype(out_dtype)])


def _flat_batch_value_and_grad(fn: Callable[[Any], Any], unravel: Callable[[Any], Any], flat_dtype: Any,
                               points: Any) -> Any:
    import jax

    # lax.map computes each row by itself, bit for bit as the single call would: a chain draws the same
    # whatever other chains share its batch (vmap's rounding could depend on the batch).
    return jax.lax.map(functools.partial(_flat_value_and_grad, fn, unravel, flat_dtype), points)


class _Compiled:
    """A density's jitted value-and-gradient functions, and the batch split chosen for each count of chains
    that run at once (timed once, so that later runs reuse its compilation); its C++ route once tried, by
    backend: (compiled target, library bytes), or the reason it is unavailable."""

    def __init__(self, single: Callable[[Any], Any], batched: Callable[[Any], Any],
                 flat_value_and_grad: Callable[[Any], Any]) -> None:
        self.single = single
        self.batched = batched
        self.flat_value_and_grad = flat_value_and_grad
        self.groups: dict = {}
        self.cpp: dict = {}


#: The routes of compile_logdensity.
BACKENDS = ("auto", "cpp", "jax")
Backend = Literal["auto", "cpp", "jax"]


class CppRouteWarning(UserWarning):
    """The C++ route of a JAX log density failed its check against JAX (or its compiler failed): the density
    runs on JAX's route instead."""




@functools.lru_cache(maxsize=1)
def _empty_call() -> Callable[[Any], Any]:
    """A jitted call that computes nothing: JAX's fixed cost per call."""
    import jax

    return jax.jit(lambda points: points)


class _BatchedCall:
    """function(points, count) for vesko._core.EvaluationBatch: every row of points in one jitted call (the
    stale rows from count on too, so that one compilation serves every round)."""

    def __init__(self, jitted: Callable[[Any], Any]) -> None:
        self._jitted = jitted

    def __call__(self, points: np.ndarray, count: int) -> np.ndarray:
        return np.asarray(self._jitted(points))


class JaxLogDensity:
    """x -> (log density, gradient) for the core, from a JAX function of a parameter pytree.

    `x0` is the flat float64 start; `layout` maps flat draws back to the pytree. One jitted call per
    evaluation returns value and gradient together, so the core reads one array; runs take
    `batched_target`, whose chains share one call per round of evaluations. Pickles as the function and
    the start, and compiles again where it is unpickled (in a worker process).
    """

    #: How the density runs: "cpp" (generated C++, no GIL) or "jax" (jitted JAX calls, batched across chains).
    route: str
    #: Why the C++ route was not taken (None when it was, or was not asked for).
    cpp_skipped: Optional[str]

    def __init__(self, fn: Callable[[Any], Any], params: Any, backend: Backend = "jax",
                 cache: Union[bool, str, "os.PathLike[str]"] = True) -> None:
        if backend not in BACKENDS:
            raise ValueError(f"backend must be one of {', '.join(map(repr, BACKENDS))}; got {backend!r}")
        if not callable(fn):
            raise TypeError(f"jax_logdensity must be callable, fn(params) -> scalar; got {fn!r}")
        if not (isinstance(cache, (bool, str, os.PathLike)) or cache is None):
            raise TypeError(f"cache must be True, False or a directory (str or path); got {cache!r}")
        jax = _import_jax()
        from jax.flatten_util import ravel_pytree

        paths, leaves, treedef = _floating_leaves(params)
        self._fn = fn
        self._treedef = treedef
        self._leaves = leaves
        tree = jax.tree_util.tree_unflatten(treedef, leaves)
        flat, self._unravel = ravel_pytree(tree)
        self._flat_dtype = flat.dtype
        self.x0 = np.asarray(flat, dtype=np.float64)
        names = [_leaf_name(path) for path in paths]
        if len(set(names)) < len(names):
            names = ["x" + jax.tree_util.keystr(path) for path in paths]
        self.layout = ParameterLayout(names, [leaf.shape for leaf in leaves], [leaf.dtype for leaf in leaves],
                                      functools.partial(_unflatten, treedef))
        key: Any = (fn, treedef, self.layout.shapes, self.layout.dtypes, bool(jax.config.read("jax_enable_x64")))
        try:
            hash(key)
        except TypeError:  # an unhashable callable: compiled for this run only
            key = None
        with _compiled_lock:
            jitted = _compiled.get(key) if key is not None else None
            if jitted is not None:
                _compiled.move_to_end(key)
        if jitted is None:
            flat_value_and_grad = functools.partial(_flat_value_and_grad, fn, self._unravel, self._flat_dtype)
            self._check(tree, flat, flat_value_and_grad)
            # Both compile at their first call: a run uses the batched one, check calls the single one.
            jitted = _Compiled(jax.jit(flat_value_and_grad),
                               jax.jit(functools.partial(_flat_batch_value_and_grad, fn, self._unravel,
                                                         self._flat_dtype)), flat_value_and_grad)
            if key is not None:
                with _compiled_lock:
                    _compiled[key] = jitted
                    while len(_compiled) > _COMPILED_CACHE_SIZE:
                        _compiled.popitem(last=False)
        self._compiled = jitted
        self._jitted, self._batched = jitted.single, jitted.batched
        self.backend, self.cache = backend, cache
        self.route, self.cpp_skipped = "jax", None
        self.compiled: Any = None
        self._library: Optional[bytes] = None
        if backend != "jax":
            self._take_cpp_route(backend, cache)

    def _take_cpp_route(self, backend: str, cache: Any) -> None:
        from vesko.models import _cpp_route, _jaxpr_cpp

        if backend not in self._compiled.cpp:
            directory = _jaxpr_cpp.default_cache_directory() if cache is True else \
                (None if cache is False or cache is None else Path(cache))
            try:
                self._compiled.cpp[backend] = _jaxpr_cpp.cpp_target(
                    self._compiled.flat_value_and_grad, self._jitted, self.x0, directory,
                    work_limit=_jaxpr_cpp.AUTO_WORK_LIMIT if backend == "auto" else None)
            except _cpp_route.RouteUnavailable as error:
                self._compiled.cpp[backend] = error
        outcome = self._compiled.cpp[backend]
        if isinstance(outcome, _cpp_route.RouteUnavailable):
            if backend == "cpp":
                raise RuntimeError(f"backend='cpp' cannot compile this JAX log density: {outcome}") from outcome
            self.cpp_skipped = str(outcome)
            if outcome.warn:
                warnings.warn(f"{outcome}; the log density runs on JAX's route instead", CppRouteWarning,
                              stacklevel=4)
            return
        self.compiled, self._library = outcome
        self.route = "cpp"

    def batched_function(self, capacity: int) -> Callable[[np.ndarray, int], np.ndarray]:
        """function(points, count) -> array (capacity, 1 + n) of values and gradients, for a batch of capacity
        points (see vesko.models._batched)."""
        return _BatchedCall(self._batched)

    def batched_target(self, chains: int, cores: Any, backend: str, executor: Any) -> Any:
        """The Target that runs this density's chains in batches, and the chains that run at once (on the C++
        route: the compiled target, every chain by itself)."""
        from vesko.models._batched import BatchedTarget, concurrent_chains

        if self.compiled is not None:
            assert self._library is not None
            return CompiledLibraryTarget(self.compiled, self._library, self.x0.size), cores

        concurrent = concurrent_chains(chains, cores, backend, executor)
        groups = self._compiled.groups.get(concurrent)
        if groups is None:
            groups = self._compiled.groups[concurrent] = self._groups(concurrent)
        capacity = -(-concurrent // groups)
        return BatchedTarget(self.batched_function, self.x0.size, capacity, groups=groups), concurrent

    def _groups(self, concurrent: int) -> int:
        """Batches to split `concurrent` chains into: one, unless computing a round takes longer than two calls'
        fixed cost, when batches on every CPU compute in parallel (JAX releases the GIL while it computes). Timed
        here, on the function itself (a round's draws are the same however it is split)."""
        import os
        import time

        from vesko.models._batched import MIN_CAPACITY

        cpus = os.cpu_count() or 1
        if cpus < 2 or concurrent < 2 * MIN_CAPACITY:
            return 1
        points = np.repeat(self.x0[None, :], concurrent, axis=0)
        call = self.batched_function(concurrent)
        empty = _BatchedCall(_empty_call())
        seconds = []
        for function, argument in ((call, points), (empty, points[:1])):
            function(argument, len(argument))  # compiles
            times = []
            for _ in range(3):
                start = time.perf_counter()
                function(argument, len(argument))
                times.append(time.perf_counter() - start)
            seconds.append(min(times))
        round_seconds, fixed_seconds = seconds
        if round_seconds - fixed_seconds <= 2.0 * fixed_seconds:
            return 1
        return max(1, min(cpus, concurrent // MIN_CAPACITY))

    def _check(self, tree: Any, flat: Any, flat_value_and_grad: Callable[[Any], Any]) -> None:
        import jax
        import jax.numpy as jnp

        try:
            out = jax.eval_shape(self._fn, tree)
        except Exception as error:
            raise TypeError(f"jax_logdensity must be a JAX function of the pytree x0, fn(params) -> scalar; "
                            f"tracing it at x0 raised {type(error).__name__}: {error}") from error
        if not isinstance(out, jax.ShapeDtypeStruct):
            raise TypeError(f"jax_logdensity must return a scalar log density; it returns {out!r}")
        if out.shape != ():
            raise ValueError(f"jax_logdensity must return a scalar log density; it returns an array of shape "
                             f"{out.shape}")
        if not jnp.issubdtype(out.dtype, jnp.floating):
            raise TypeError(f"jax_logdensity must return a real floating-point scalar (jax.grad needs one); it "
                            f"returns dtype {out.dtype}")
        try:
            jax.eval_shape(flat_value_and_grad, flat)
        except Exception as error:
            raise TypeError(f"jax_logdensity must be differentiable by jax.grad; differentiating it at x0 raised "
                            f"{type(error).__name__}: {error}") from error

    def __call__(self, x: np.ndarray) -> Tuple[Any, np.ndarray]:
        out = np.asarray(self._jitted(x))
        return out[0], out[1:]

    def __reduce__(self) -> Any:
        import jax

        # The x64 setting is restored before the function is unpickled: arrays it closes over are made again
        # in the caller's dtypes.
        params = _unflatten(self._treedef, [np.asarray(leaf) for leaf in self._leaves])
        # A worker takes the route this process took: JAX's is not tried for C++ again.
        backend = "jax" if self.route == "jax" else self.backend
        return _rebuild, (_X64Setting(bool(jax.config.read("jax_enable_x64"))), self._fn, params, backend)


class _X64Setting:
    """Unpickles as the caller's jax_enable_x64, set in this process (a worker's JAX starts with the default)."""

    def __init__(self, enabled: bool) -> None:
        self.enabled = enabled

    def __reduce__(self) -> Any:
        return _apply_x64, (self.enabled,)


def _apply_x64(enabled: bool) -> bool:
    jax = _import_jax()
    if bool(jax.config.read("jax_enable_x64")) != enabled:
        jax.config.update("jax_enable_x64", enabled)
    return enabled


def _rebuild(x64: bool, fn: Callable[[Any], Any], params: Any, backend: Backend = "jax") -> JaxLogDensity:
    return JaxLogDensity(fn, params, backend=backend)


def compile_logdensity(fn: Callable[[Any], Any], x0: Any, backend: Backend = "auto",
                       cache: Union[bool, str, "os.PathLike[str]"] = True) -> JaxLogDensity:
    """A JAX log density `fn(params) -> scalar` compiled once for vesko.sample(jax_logdensity=...), which
    takes it in place of fn (x0 may then be left out: the start is the x0 given here).

    backend: "auto" (the default, as jax_logdensity=fn takes) generates C++ from the jaxpr of the flat value and
    gradient and compiles it with the system's C++ compiler where the function's primitives are covered,
    jax_enable_x64 is on and the gradient is cheap (at most vesko.models._jaxpr_cpp.AUTO_WORK_LIMIT element
    operations, a matrix product's multiply-adds counted PRODUCT_WEIGHT times: there JAX's fixed cost per call
    dominates), JAX's jitted route otherwise; "cpp" insists on C++
    (RuntimeError when it cannot); "jax" forces JAX's route. The generated code is checked against JAX's value
    and gradient at x0 and a few jittered points before it is used. cache: True keeps the compiled library in $VESKO_CACHE_DIR/jax (by
    default ~/.cache/vesko/jax), a directory keeps it there, False keeps none. The route taken is the
    result's ``route`` (and a run's ``attrs["model_route"]``); ``cpp_skipped`` says why C++ was not taken.
    """
    return JaxLogDensity(fn, x0, backend=backend, cache=cache)


def _load_library_target(library: bytes, n: int) -> "CompiledLibraryTarget":
    from vesko.models._jaxpr_cpp import load_from_bytes

    return CompiledLibraryTarget(load_from_bytes(library, n), library, n)


class CompiledLibraryTarget(Target):
    """The C++ route's compiled target; pickles as its library's bytes (a worker process or a store loads its own
    copy)."""

    compiled_pickles = True

    def __init__(self, compiled: Any, library: bytes, n: int) -> None:
        super().__init__(None, None, None, compiled=compiled)
        self._library, self._n = library, n

    def __reduce__(self) -> Any:
        return _load_library_target, (self._library, self._n)
