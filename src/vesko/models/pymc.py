"""PyMC models for vesko.sample: the model's log density on its unconstrained space, compiled once.

The sampler sees one flat vector: the model's value variables (each free variable after its transform,
for example log(sigma) for a positive sigma) raveled and joined in the model's order. The log density
(Jacobian terms included) and its gradient are compiled through pytensor's numba backend into a compiled
target, so chains run on threads with no Python and no GIL per evaluation. A graph that numba cannot
compile (an op without a numba implementation) runs through pytensor's default backend as a Python
callable instead, with a warning. After sampling, :meth:`PymcTarget.expand` maps the flat draws to the
model's named variables in their own (constrained) space, deterministics included.

Two routes compile the log density, chosen before any sampling (so that a seed gives the same draws on every
run on a machine) by ``compile_model(model, backend=...)``:

- ``"cpp"``: vesko generates C++ source from the rewritten graph and compiles it with the system's C++
  compiler (``$CXX``, else ``c++``, ``g++`` or ``clang++``) in about a second. Before it is used, its value
  and gradient are compared with pytensor's Python implementation at the initial point and three jittered
  points.
- ``"numba"``: pytensor's numba backend, tens of CPU-seconds on a first compile.
- ``"auto"`` (the default): C++ when a compiler is found, every op of the graph is covered by the generator
  and the check passes; numba otherwise (a failed check warns, with :class:`CppRouteWarning`).

The route taken is ``PymcTarget.route`` (``"cpp"``, ``"numba"`` or ``"python"``) and the result's
``attrs["model_route"]``.

Data (``pm.Data``) and coordinate lengths are frozen into the compiled function: a model changed with
``pm.set_data`` after this is compiled again on the next ``sample`` call.

The machine code is kept on disk, keyed on the model's graph as built (its ops and their parameters, their
wiring and every constant, data included), so the same model loads in a later process without pytensor's
rewrites or numba's compilation. The directory is
``$VESKO_CACHE_DIR/pymc`` when that variable is set, else ``$XDG_CACHE_HOME/vesko/pymc`` (by default
``~/.cache/vesko/pymc``); ``compile_model(model, cache=...)`` takes another directory, or ``False`` for
none. It may be deleted at any time.
"""

from __future__ import annotations

import gc
import hashlib
import importlib.util
import os
import sys
import tempfile
import threading
import time
import warnings
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional, Tuple, Union

import numpy as np

# PyMC jitters each unconstrained start coordinate by U(-1, 1) and retries a start whose log density
# or gradient is not finite.
JITTER_SCALE = 1.0
JITTER_ATTEMPTS = 10


BACKENDS = ("auto", "cpp", "numba")


class CppRouteWarning(UserWarning):
    """The C++ route of a model failed its check against pytensor (or its compiler failed): the model runs on the
    numba route instead."""


class FallbackWarning(UserWarning):
    """A model's log density runs as a Python callable (pytensor's default backend) because numba cannot
    compile part of it: chains then hold the GIL during each evaluation."""


def _import_pymc() -> Tuple[Any, Any]:
    try:
        with warnings.catch_warnings():
            # pytensor's notice about a missing optimised BLAS concerns its C backend, not the numba route.
            warnings.filterwarnings("ignore", message=".*BLAS.*")
            import pymc
            import pytensor
    except ImportError as error:
        raise ImportError("model= needs PyMC, an optional dependency: pip install 'vesko[pymc]'") from error
    return pymc, pytensor


def is_pymc_model(model: Any) -> bool:
    """Whether model is a pymc.Model (or a subclass), without importing PyMC."""
    return any(cls.__name__ == "Model" and (cls.__module__ or "").split(".")[0] == "pymc"
               for cls in type(model).__mro__)


class PymcTarget:
    """A PyMC model as vesko samples it: a compiled target (or Python value_and_grad), starts, and the map from
    flat unconstrained draws to named constrained variables."""

    compiled: Any
    value_and_grad: Optional[Callable[[np.ndarray], Tuple[float, np.ndarray]]]
    #: The file of the compiled log density in the disk cache (None: not cached).
    cache_file: Optional[Path]
    #: Whether the compiled log density was loaded from the disk cache rather than compiled.
    from_cache: bool
    #: How the log density runs: "cpp" (generated C++), "numba" (pytensor's numba backend) or "python"
    #: (pytensor's default backend, holding the GIL).
    route: str
    #: Why the C++ route was not taken (None when it was, or was not asked for).
    cpp_skipped: Optional[str]

    def __init__(self, model: Any, cache: Union[bool, str, "os.PathLike[str]"] = True,
                 backend: str = "auto") -> None:
        started = time.perf_counter()
        if backend not in BACKENDS:
            raise ValueError(f"backend must be one of {', '.join(map(repr, BACKENDS))}; got {backend!r}")
        pymc, pytensor = _import_pymc()
        if not isinstance(model, pymc.Model):
            raise TypeError(f"model must be a pymc.Model; got {model!r}")
        cache_directory = _cache_directory(cache)
        discrete = [rv.name for rv in model.free_RVs if rv.type.dtype.startswith(("int", "uint", "bool"))]
        if discrete:
            raise ValueError(f"model has discrete free variables {discrete}: vesko samples continuous variables "
                             "only (marginalise them out, or make them observed)")
        if not model.free_RVs:
            raise ValueError("model has no free variables to sample")
        collecting = _pause_collector()
        try:
            self._build(model, pytensor, cache_directory, backend, collecting)
        finally:
            _resume_collector(collecting)
        self.compile_seconds = time.perf_counter() - started

    def _build(self, model: Any, pytensor: Any, cache_directory: Optional[Path], backend: str,
               collecting: bool) -> None:
        """The graphs and compiled functions, built with the collector paused (collecting: whether it ran before)."""
        from pymc.model.transform.optimization import freeze_dims_and_data

        import pytensor.tensor as pt
        from pytensor.graph.replace import graph_replace

        frozen = freeze_dims_and_data(model)
        initial = frozen.initial_point()
        # In the order of the model as written (freezing may reorder its variables).
        frozen_values = {value.name: value for value in frozen.value_vars}
        value_vars = [frozen_values[value.name] for value in model.value_vars]
        self.value_names = [value.name for value in value_vars]
        self.value_shapes = [tuple(np.shape(initial[name])) for name in self.value_names]
        sizes = [int(np.prod(shape, dtype=np.int64)) for shape in self.value_shapes]
        self.offsets = np.concatenate([[0], np.cumsum(sizes)]).astype(int)
        self.n = int(self.offsets[-1])
        self.initial_point = np.concatenate(
            [np.asarray(initial[name], dtype=np.float64).ravel() for name in self.value_names])

        x = pt.vector("x", dtype="float64")
        pieces = {value: self._piece(x, i).astype(value.dtype) for i, value in enumerate(value_vars)}
        logp = graph_replace(frozen.logp(jacobian=True), pieces, strict=False)
        # The gradient's graph is built only where it is compiled: a cached library needs none.
        gradients: List[Any] = []

        def gradient() -> Any:
            if not gradients:
                gradients.append(pytensor.grad(logp, x))
            return gradients[0]

        self.compiled, self.value_and_grad = None, None
        self.cache_file, self.from_cache = None, False
        self.route, self.cpp_skipped = "numba", None
        if backend in ("auto", "cpp"):
            from vesko.models import _cpp_route

            try:
                self.compiled, self.cache_file, self.from_cache = _cpp_route.cpp_target(
                    pytensor, x, logp, gradient, self.initial_point, cache_directory)
                self.route = "cpp"
            except _cpp_route.RouteUnavailable as error:
                if backend == "cpp":
                    raise RuntimeError(f"backend='cpp' cannot compile this model: {error}") from error
                self.cpp_skipped = str(error)
                if error.warn:
                    warnings.warn(f"{error}; the model runs on the numba route instead", CppRouteWarning,
                                  stacklevel=5)
        if self.compiled is None:
            graph = gradient()
            _resume_collector(collecting)  # numba allocates for tens of seconds: with the collector as it was
            try:
                self._compile_with_numba(pytensor, x, logp, graph, cache_directory)
            finally:
                _pause_collector()

        # The named variables as pm.sample keeps them: free variables in their own space, then deterministics.
        outputs = [frozen.named_vars[variable.name] for variable in model.free_RVs + model.deterministics]
        self.names = [variable.name for variable in outputs]
        # A free variable without a transform is its own slice of the point, copied out with NumPy; the others
        # (transformed variables, deterministics) go through a compiled graph.
        self._slices: Dict[str, int] = {}
        index_of_value = {name: i for i, name in enumerate(self.value_names)}
        for variable in model.free_RVs:
            value = model.rvs_to_values[variable]
            if model.rvs_to_transforms.get(variable) is None and value.dtype == "float64" \
                    and value.name in index_of_value:
                self._slices[variable.name] = index_of_value[value.name]
        computed = [variable for variable in outputs if variable.name not in self._slices]
        self._computed_names = [variable.name for variable in computed]
        self._expand_one: Optional[Callable[[np.ndarray], Any]] = None
        self._expand_batch: Optional[Callable[[np.ndarray], Any]] = None
        if computed:
            constrained = graph_replace(frozen.replace_rvs_by_values(computed), pieces, strict=False)
            self._expand_one = pytensor.function([x], constrained, mode="FAST_COMPILE", on_unused_input="ignore")
            # The same for a batch of points at once (one row each), where pytensor can vectorise the graph.
            try:
                from pytensor.graph.replace import vectorize_graph

                batch = pt.matrix("points", dtype="float64")
                self._expand_batch = pytensor.function([batch], vectorize_graph(constrained, replace={x: batch}),
                                                       mode="FAST_COMPILE", on_unused_input="ignore")
            except Exception:  # an op without a batched form: expand() goes point by point
                pass
        self.coords = {name: list(values) for name, values in (model.coords or {}).items() if values is not None}
        self.dims = {name: list(dims) for name, dims in model.named_vars_to_dims.items()
                     if name in self.names and dims}

    def _compile_with_numba(self, pytensor: Any, x: Any, logp: Any, grad: Any,
                            cache_directory: Optional[Path]) -> None:
        try:
            self.compiled, self.cache_file = _numba_target(pytensor, x, logp, grad, cache_directory)
            self.from_cache = getattr(self.compiled, "cache_hits", 0) > 0
            self.route = "numba"
        except Exception as error:  # numba or pytensor's numba backend could not compile the graph
            warnings.warn(f"numba could not compile this model's log density ({_first_line(error)}); it runs "
                          "through pytensor's default backend as a Python callable instead, which holds the GIL "
                          "during each evaluation", FallbackWarning, stacklevel=6)
            self.value_and_grad = _python_value_and_grad(pytensor, x, logp, grad)
            self.route = "python"

    def _piece(self, x: Any, i: int) -> Any:
        return x[self.offsets[i]:self.offsets[i + 1]].reshape(self.value_shapes[i])

    def evaluate(self, point: np.ndarray) -> Tuple[float, np.ndarray]:
        if self.compiled is not None:
            from vesko import _core

            value, gradient = _core.compiled_value_and_grad(self.compiled, point)
            return float(value), np.asarray(gradient)
        assert self.value_and_grad is not None
        return self.value_and_grad(point)

    def starts(self, chains: int, rng: np.random.Generator, jitter: bool) -> np.ndarray:
        """One start per chain: the model's initial point, jittered as PyMC jitters it (unless jitter is
        False); a jittered start where the log density or gradient is not finite is drawn again."""
        rows = np.repeat(self.initial_point[np.newaxis, :], chains, axis=0)
        if not jitter:
            return rows
        for chain in range(chains):
            for _ in range(JITTER_ATTEMPTS):
                candidate = self.initial_point + rng.uniform(-JITTER_SCALE, JITTER_SCALE, size=self.n)
                value, gradient = self.evaluate(candidate)
                if np.isfinite(value) and np.all(np.isfinite(gradient)):
                    rows[chain] = candidate
                    break
        return rows

    def expand(self, draws: np.ndarray) -> Dict[str, np.ndarray]:
        """Flat unconstrained draws (chains, draws, n) -> name -> (chains, draws, *shape) in the model's space."""
        chains, count, _ = draws.shape
        computed = dict(zip(self._computed_names, self._expand_computed(draws))) if self._computed_names else {}
        out: Dict[str, np.ndarray] = {}
        for name in self.names:
            if name in self._slices:
                i = self._slices[name]
                piece = draws[:, :, self.offsets[i]:self.offsets[i + 1]]
                out[name] = np.array(piece.reshape((chains, count) + self.value_shapes[i]), dtype=np.float64)
            else:
                out[name] = computed[name]
        return out

    def _expand_computed(self, draws: np.ndarray) -> List[np.ndarray]:
        """The outputs of the compiled graph (transformed variables and deterministics), in its order."""
        assert self._expand_one is not None
        chains, count, _ = draws.shape
        if self._expand_batch is not None and count:
            points = np.ascontiguousarray(draws.reshape(chains * count, self.n))
            outputs = self._expand_batch(points)
            shapes = [np.shape(value) for value in self._expand_one(self.initial_point)]
            if all(np.shape(value) == (chains * count,) + shape for value, shape in zip(outputs, shapes)):
                return [np.asarray(value).reshape((chains, count) + shape) for value, shape in zip(outputs, shapes)]
        values: List[List[np.ndarray]] = [[] for _ in self._computed_names]
        for point in draws.reshape(chains * count, self.n):
            for items, value in zip(values, self._expand_one(point)):
                items.append(np.asarray(value))
        if not count:  # an interrupted run without draws: empty arrays of the variables' shapes
            shapes = [np.shape(value) for value in self._expand_one(self.initial_point)]
            return [np.empty((chains, 0) + shape) for shape in shapes]
        return [np.stack(items).reshape((chains, count) + np.shape(items[0])) for items in values]


def compile_model(model: Any, *, cache: Union[bool, str, "os.PathLike[str]"] = True,
                  backend: str = "auto") -> PymcTarget:
    """Compile a PyMC model once for several ``vesko.sample(model=...)`` calls (each call with the model itself
    compiles it again, loading the machine code from the disk cache when it is there). Data and coordinate
    lengths are those the model has now.

    cache: where the machine code is kept for later processes: True for the default directory
    (``$VESKO_CACHE_DIR/pymc``, else ``$XDG_CACHE_HOME/vesko/pymc`` or ``~/.cache/vesko/pymc``), a directory,
    or False to compile without a disk cache. The entry is keyed on the model's graph, data included: a
    changed model compiles anew.

    backend: "auto" (the default) compiles generated C++ with the system's C++ compiler when there is one, the
    generator covers every op of the graph and the result agrees with pytensor at a few points, and uses
    pytensor's numba backend otherwise; "cpp" insists on C++ (RuntimeError when it cannot); "numba" takes the
    numba backend. The route taken is the result's ``route``.
    """
    return PymcTarget(model, cache=cache, backend=backend)


def default_cache_directory() -> Path:
    """The directory of compiled PyMC models: $VESKO_CACHE_DIR/pymc, else $XDG_CACHE_HOME/vesko/pymc (by
    default ~/.cache/vesko/pymc)."""
    from vesko.models import cache_root

    return cache_root() / "pymc"


def _cache_directory(cache: Union[bool, str, "os.PathLike[str]"]) -> Optional[Path]:
    if cache is True:
        return default_cache_directory()
    if cache is False or cache is None:
        return None
    if isinstance(cache, (str, os.PathLike)):
        return Path(cache)
    raise TypeError(f"cache must be True, False or a directory (str or path); got {cache!r}")


def _pause_collector() -> bool:
    """Stop the cyclic garbage collector while a model's graphs are built; whether it ran. Building them makes
    tens of thousands of objects, which set off collections of every object of the process (with PyMC and
    pytensor loaded, a full one takes a tenth of a second or more); they are collected once it runs again."""
    collecting = gc.isenabled()
    gc.disable()
    return collecting


def _resume_collector(collecting: bool) -> bool:
    """The collector as it was before _pause_collector (which returned collecting); returns collecting."""
    if collecting:
        gc.enable()
    return collecting


def _first_line(error: BaseException) -> str:
    text = str(error).strip().splitlines()
    return f"{type(error).__name__}: {text[0]}" if text else type(error).__name__


# The compiled target around pytensor's jitted graph. It is written to a file of the cache directory (named by
# the key) so that numba's own disk cache keeps its machine code; a change of this text changes every key.
_TARGET_SOURCE = '''"""One PyMC model's log density and gradient as vesko's compiled target (written by vesko.models.pymc).

numba keeps the machine code of target in __pycache__ beside this file. vesko sets graph (pytensor's jitted
graph: point -> (log density, gradient)), carray and is_null before numba compiles target.
"""


def target(x, grad, n, user_data):
    value, gradient = graph(carray(x, (n,)))
    if not is_null(grad):
        for i in range(n):
            grad[i] = gradient[i]
    return value.item()
'''


def _numba_target(pytensor: Any, x: Any, logp: Any, grad: Any, cache_directory: Optional[Path]) -> Tuple[Any, Any]:
    """The log density and gradient as one numba cfunc of vesko's compiled-target signature, and its cache file
    (None when not cached). Raises when an op has no numba implementation (pytensor would run it in numba's object
    mode, under the GIL).

    The cfunc calls pytensor's jitted graph, which numba compiles (or loads from pytensor's own cache) and
    optimises as part of the cfunc. With a cache directory, the cfunc's machine code is kept on disk under a key
    of the graph. The key is taken from the graph as built, before pytensor rewrites it, when every op and
    constant in it has a known identity: a later process then loads the machine code without rewriting or
    converting the graph at all. Otherwise the key is pytensor's own key of the rewritten graph."""
    import numba

    from vesko.compiled import _numba_parts

    signature, is_null = _numba_parts()
    with warnings.catch_warnings():
        warnings.filterwarnings("error", message=".*object mode.*")
        warnings.filterwarnings("ignore", message=".*BLAS.*")
        # A graph numba cannot keep on disk (it refers to addresses of this process) is compiled each time.
        warnings.filterwarnings("ignore", message="Cannot cache compiled function")
        key = _graph_key(pytensor, numba, x, [logp, grad]) if cache_directory is not None else None
        module = _cache_module(cache_directory, key) if cache_directory is not None and key is not None else None
        if module is not None:
            with _CACHE_MODULE_LOCK:
                cached = _load_cached_target(numba, signature, module.__dict__, carray=numba.carray,
                                             is_null=is_null)
            if cached is not None:
                return cached, Path(module.__file__)
        function = pytensor.function([x], [logp, grad], mode="NUMBA", on_unused_input="ignore")
        if len(function.maker.fgraph.inputs) != 1:
            raise ValueError("the compiled graph has inputs other than the point")
        graph = function.vm.jit_fn  # the jitted graph pytensor's numba linker calls: point -> (value, gradient)
        if module is None and key is None and cache_directory is not None:
            key = _target_key(pytensor, numba, graph)
            module = _cache_module(cache_directory, key) if key is not None else None
        if module is not None:
            namespace = module.__dict__
        else:
            namespace = {}
            exec(compile(_TARGET_SOURCE, "<vesko PyMC target>", "exec"), namespace)
        with _CACHE_MODULE_LOCK:
            namespace.update(graph=_inlined_graph(numba, graph), carray=numba.carray, is_null=is_null)
            # numba.cfunc compiles (or loads) at once: failures surface here.
            target = numba.cfunc(signature, cache=module is not None)(namespace["target"])
        return target, Path(module.__file__) if module is not None else None


# A cache module's globals are set before its target is compiled or loaded: one thread at a time.
_CACHE_MODULE_LOCK = threading.Lock()


def _cache_module(cache_directory: Path, key: str) -> Optional[Any]:
    """The cache's module of key (None, with a warning, when the directory cannot be used)."""
    try:
        return _load_module(_target_file(cache_directory, key))
    except OSError as error:
        warnings.warn(f"the compile cache {str(cache_directory)!r} cannot be used ({error}); this model is "
                      "compiled without it", RuntimeWarning, stacklevel=7)
        return None


def _load_cached_target(numba: Any, signature: Any, namespace: Dict[str, Any], **names: Any) -> Optional[Any]:
    """The cfunc of namespace's target loaded from numba's disk cache, or None when it is not there. The graph is
    left out of the namespace, so that without machine code on disk numba fails at once instead of compiling."""
    namespace.pop("graph", None)
    namespace.update(names)
    try:
        return numba.cfunc(signature, cache=True)(namespace["target"])
    except Exception:  # not in numba's cache (or stale): compiled from the graph instead
        return None


def _inlined_graph(numba: Any, graph: Any) -> Any:
    """pytensor's graph function, to be inlined into the target. pytensor's jitted graph is a cached wrapper around
    a jitted function of the graph's body: compiled as such, numba optimises and emits the whole graph three times
    (body, wrapper, target). Inlined, the body is optimised and emitted once, as part of the target; the ops stay
    their own (cached) numba functions. The wrapper itself when its layout is not the expected one."""
    body: Any = getattr(getattr(graph, "py_func", None), "__globals__", {}).get("jitable_func")
    py_func = getattr(body, "py_func", None)
    if body is None or py_func is None:
        return graph
    options = {key: value for key, value in body.targetoptions.items() if key in ("fastmath", "boundscheck")}
    return numba.njit(py_func, inline="always", no_cpython_wrapper=True, **options)


# pytensor settings that change the rewritten graph or its machine code.
_KEYED_SETTINGS = ("floatX", "numba__fastmath", "optimizer_excluding", "optimizer_including", "optimizer_requiring",
                   "cast_policy", "on_opt_error")


def _graph_key(pytensor: Any, numba: Any, point: Any, outputs: List[Any]) -> Optional[str]:
    """A key of the graph from point to outputs as built, before pytensor rewrites it: every node's op (its type
    and its parameters), its inputs (earlier nodes, the point, or constants with their values) and output types,
    with the settings and versions that compile it. None when an op or constant has no identity this can key
    (an op without __props__, a shared variable, an unknown parameter type): then the rewritten graph is keyed."""
    from pytensor.graph.basic import Constant

    try:
        from pytensor.graph.traversal import io_toposort
    except ImportError:  # pytensor before 2.32
        from pytensor.graph.basic import io_toposort  # type: ignore[no-redef]

    names: Dict[Any, str] = {point: "x"}
    lines = [f"x: {point.type}"]
    for index, node in enumerate(io_toposort([point], outputs)):
        inputs = []
        for variable in node.inputs:
            if variable in names:
                inputs.append(names[variable])
            elif isinstance(variable, Constant):
                constant = _value_key(variable.data)
                if constant is None:
                    return None
                inputs.append(f"{variable.type}={constant}")
            else:
                return None
        op = _value_key(node.op)
        if op is None:
            return None
        for position, variable in enumerate(node.outputs):
            names[variable] = f"n{index}.{position}"
        lines.append(f"{op}({', '.join(inputs)}) -> {[str(variable.type) for variable in node.outputs]}")
    if not all(output in names for output in outputs):
        return None
    lines.append(f"outputs: {[names[output] for output in outputs]}")
    settings = [f"{name}={getattr(pytensor.config, name, None)!r}" for name in _KEYED_SETTINGS]
    text = "\n".join(["graph before rewrites", _TARGET_SOURCE, pytensor.__version__, numba.__version__]
                     + settings + lines)
    return hashlib.sha256(text.encode()).hexdigest()


def _value_key(value: Any, depth: int = 0) -> Optional[str]:
    """Text that identifies value as pytensor compares ops and constants: ops by type and __props__, arrays by dtype,
    shape and bytes. None for anything else whose identity is not known."""
    if depth > 20:
        return None
    if value is None or isinstance(value, (bool, int, float, complex, str, bytes)):
        return f"{type(value).__name__}:{value!r}"
    if isinstance(value, (np.ndarray, np.generic)):
        array = np.asarray(value)
        if array.dtype.hasobject:
            return None
        digest = hashlib.sha256(np.ascontiguousarray(array).tobytes()).hexdigest()
        return f"array:{array.dtype.str}:{array.shape}:{digest}"
    if isinstance(value, np.dtype):
        return f"dtype:{value.str}"
    if isinstance(value, slice):
        items = _value_keys([value.start, value.stop, value.step], depth)
        return None if items is None else f"slice({', '.join(items)})"
    if isinstance(value, (tuple, list)):
        items = _value_keys(value, depth)
        return None if items is None else f"{type(value).__name__}({', '.join(items)})"
    if isinstance(value, dict):
        keys, values = _value_keys(list(value), depth), _value_keys(list(value.values()), depth)
        if keys is None or values is None:
            return None
        return "dict(" + ", ".join(sorted(f"{k}: {v}" for k, v in zip(keys, values))) + ")"
    kind = type(value)
    name = f"{kind.__module__}.{kind.__qualname__}"
    if isinstance(value, type) or callable(value) and hasattr(value, "__qualname__") and not hasattr(value, "__props__"):
        # A class or a module-level function (for example a scalar op's output type rule): its name is its identity.
        # A lambda or a local function is not named uniquely.
        qualname = getattr(value, "__qualname__", "<")
        return None if "<" in qualname else f"{getattr(value, '__module__', '?')}.{qualname}"
    props = getattr(kind, "__props__", None)
    if props is None:
        return _plain_object_key(value, name, depth)
    items = _value_keys([getattr(value, prop, None) for prop in props], depth)
    return None if items is None else f"{name}{{{', '.join(items)}}}"


def _value_keys(values: Any, depth: int) -> Optional[List[str]]:
    """The keys of values, or None when one of them has none."""
    keys = []
    for value in values:
        key = _value_key(value, depth + 1)
        if key is None:
            return None
        keys.append(key)
    return keys


def _plain_object_key(value: Any, name: str, depth: int) -> Optional[str]:
    """A small object compared by its attributes (for example pytensor's rule that an output takes an input's type);
    None for an object compared by identity, whose attributes do not define it."""
    kind = type(value)
    if kind.__eq__ is object.__eq__ or not hasattr(value, "__dict__"):
        return None
    attributes = sorted(vars(value).items())
    items = _value_keys([item for _, item in attributes], depth)
    if items is None:
        return None
    return f"{name}<{', '.join(f'{key}={item}' for (key, _), item in zip(attributes, items))}>"


def _target_key(pytensor: Any, numba: Any, graph: Any) -> Optional[str]:
    """A key of the compiled target: pytensor's key of the graph (every op, its inputs and each constant's
    value), the versions that compile it and the target's own source; None when pytensor has no key for it."""
    try:
        from pytensor.link.numba.cache import CACHED_SRC_FUNCTIONS
    except ImportError:  # a pytensor without keyed numba caching
        return None
    py_func = getattr(graph, "py_func", None)
    graph_key = CACHED_SRC_FUNCTIONS.get(py_func) if py_func is not None else None
    if graph_key is None:
        return None
    text = "\n".join([_TARGET_SOURCE, graph_key, pytensor.__version__, numba.__version__])
    return hashlib.sha256(text.encode()).hexdigest()


def _target_file(directory: Path, key: str) -> Path:
    """The cache's source file for key, written once (numba's cache of it checks the file's time stamp)."""
    path = directory / f"target_{key[:40]}.py"
    try:
        if path.read_text() == _TARGET_SOURCE:
            return path
    except FileNotFoundError:
        pass
    directory.mkdir(parents=True, exist_ok=True)
    handle, temporary = tempfile.mkstemp(dir=directory, suffix=".tmp")
    try:
        with os.fdopen(handle, "w") as file:
            file.write(_TARGET_SOURCE)
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise
    return path


def _load_module(path: Path) -> Any:
    """The cache file as a module, registered in sys.modules: numba finds the globals of a function through its
    module's name, both when it compiles and when it loads the machine code again."""
    name = f"vesko_pymc_{path.stem}"
    module = sys.modules.get(name)
    if module is not None and getattr(module, "__file__", None) == str(path):
        return module
    spec = importlib.util.spec_from_file_location(name, path)
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    sys.modules[name] = module
    return module


def _python_value_and_grad(pytensor: Any, x: Any, logp: Any, grad: Any) -> Callable[[np.ndarray], Any]:
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message=".*BLAS.*")
        function = pytensor.function([x], [logp, grad], on_unused_input="ignore")

    # A pytensor function keeps its inputs and outputs in its own storage: one copy per thread (chain).
    per_thread = threading.local()

    def value_and_grad(point: np.ndarray) -> Tuple[float, np.ndarray]:
        own = getattr(per_thread, "function", None)
        if own is None:
            own = per_thread.function = function.copy()
        value, gradient = own(point)
        return float(value), np.array(gradient, dtype=np.float64)

    return value_and_grad
