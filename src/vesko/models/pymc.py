"""PyMC models for vesko.sample: the model's log density on its unconstrained space, compiled once.

The sampler sees one flat vector: the model's value variables (each free variable after its transform,
for example log(sigma) for a positive sigma) raveled and joined in the model's order. The log density
(Jacobian terms included) and its gradient are compiled through pytensor's numba backend into a compiled
target, so chains run on threads with no Python and no GIL per evaluation. A graph that numba cannot
compile (an op without a numba implementation) runs through pytensor's default backend as a Python
callable instead, with a warning. After sampling, :meth:`PymcTarget.expand` maps the flat draws to the
model's named variables in their own (constrained) space, deterministics included.

Data (``pm.Data``) and coordinate lengths are frozen into the compiled function: a model changed with
``pm.set_data`` after this is compiled again on the next ``sample`` call.

The machine code is kept on disk, keyed on the model's compiled graph (its ops, their wiring and every
constant, data included), so the same model compiles in seconds in a later process. The directory is
``$VESKO_CACHE_DIR/pymc`` when that variable is set, else ``$XDG_CACHE_HOME/vesko/pymc`` (by default
``~/.cache/vesko/pymc``); ``compile_model(model, cache=...)`` takes another directory, or ``False`` for
none. It may be deleted at any time.
"""

from __future__ import annotations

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

    def __init__(self, model: Any, cache: Union[bool, str, "os.PathLike[str]"] = True) -> None:
        started = time.perf_counter()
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
        grad = pytensor.grad(logp, x)

        self.compiled, self.value_and_grad = None, None
        self.cache_file, self.from_cache = None, False
        try:
            self.compiled, self.cache_file = _numba_target(pytensor, x, logp, grad, cache_directory)
            self.from_cache = getattr(self.compiled, "cache_hits", 0) > 0
        except Exception as error:  # numba or pytensor's numba backend could not compile the graph
            warnings.warn(f"numba could not compile this model's log density ({_first_line(error)}); it runs "
                          "through pytensor's default backend as a Python callable instead, which holds the GIL "
                          "during each evaluation", FallbackWarning, stacklevel=4)
            self.value_and_grad = _python_value_and_grad(pytensor, x, logp, grad)

        # The named variables as pm.sample keeps them: free variables in their own space, then deterministics.
        outputs = [frozen.named_vars[variable.name] for variable in model.free_RVs + model.deterministics]
        self.names = [variable.name for variable in outputs]
        constrained = graph_replace(frozen.replace_rvs_by_values(outputs), pieces, strict=False)
        self._expand_one = pytensor.function([x], constrained, mode="FAST_COMPILE", on_unused_input="ignore")
        # The same for a batch of points at once (one row each), where pytensor can vectorise the graph.
        self._expand_batch = None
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
        self.compile_seconds = time.perf_counter() - started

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
        if self._expand_batch is not None and count:
            points = np.ascontiguousarray(draws.reshape(chains * count, self.n))
            outputs = self._expand_batch(points)
            shapes = [np.shape(value) for value in self._expand_one(self.initial_point)]
            if all(np.shape(value) == (chains * count,) + shape for value, shape in zip(outputs, shapes)):
                return {name: np.asarray(value).reshape((chains, count) + shape)
                        for name, value, shape in zip(self.names, outputs, shapes)}
        values: Dict[str, List[np.ndarray]] = {name: [] for name in self.names}
        for point in draws.reshape(chains * count, self.n):
            for name, value in zip(self.names, self._expand_one(point)):
                values[name].append(np.asarray(value))
        if not count:  # an interrupted run without draws: empty arrays of the variables' shapes
            shapes = [np.shape(value) for value in self._expand_one(self.initial_point)]
            return {name: np.empty((chains, 0) + shape) for name, shape in zip(self.names, shapes)}
        return {name: np.stack(items).reshape((chains, count) + np.shape(items[0])) for name, items in values.items()}



def compile_model(model: Any, *, cache: Union[bool, str, "os.PathLike[str]"] = True) -> PymcTarget:
    """Compile a PyMC model once for several ``vesko.sample(model=...)`` calls (each call with the model itself
    compiles it again, loading the machine code from the disk cache when it is there). Data and coordinate
    lengths are those the model has now.

    cache: where the machine code is kept for later processes: True for the default directory
    (``$VESKO_CACHE_DIR/pymc``, else ``$XDG_CACHE_HOME/vesko/pymc`` or ``~/.cache/vesko/pymc``), a directory,
    or False to compile without a disk cache. The entry is keyed on the compiled graph, data included: a
    changed model compiles anew.
    """
    return PymcTarget(model, cache=cache)


def default_cache_directory() -> Path:
    """The directory of compiled PyMC models: $VESKO_CACHE_DIR/pymc, else $XDG_CACHE_HOME/vesko/pymc (by
    default ~/.cache/vesko/pymc)."""
    root = os.environ.get("VESKO_CACHE_DIR")
    if not root:
        root = os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache"),
                            "vesko")
    return Path(root) / "pymc"


def _cache_directory(cache: Union[bool, str, "os.PathLike[str]"]) -> Optional[Path]:
    if cache is True:
        return default_cache_directory()
    if cache is False or cache is None:
        return None
    if isinstance(cache, (str, os.PathLike)):
        return Path(cache)
    raise TypeError(f"cache must be True, False or a directory (str or path); got {cache!r}")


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

    The cfunc calls pytensor's jitted graph, which numba compiles (or loads from pytensor's own cache) once;
    numba then links it in and optimises the whole once more. With a cache directory, that result is kept on
    disk under a key of the graph, so a later process loads it instead."""
    import numba

    from vesko.compiled import _numba_parts

    signature, is_null = _numba_parts()
    with warnings.catch_warnings():
        warnings.filterwarnings("error", message=".*object mode.*")
        warnings.filterwarnings("ignore", message=".*BLAS.*")
        # A graph numba cannot keep on disk (it refers to addresses of this process) is compiled each time.
        warnings.filterwarnings("ignore", message="Cannot cache compiled function")
        function = pytensor.function([x], [logp, grad], mode="NUMBA", on_unused_input="ignore")
        if len(function.maker.fgraph.inputs) != 1:
            raise ValueError("the compiled graph has inputs other than the point")
        graph = function.vm.jit_fn  # the jitted graph pytensor's numba linker calls: point -> (value, gradient)
        key = _target_key(pytensor, numba, graph) if cache_directory is not None else None
        namespace, cache_file = None, None
        if key is not None:
            try:
                cache_file = _target_file(cache_directory, key)
                namespace = _load_module(cache_file).__dict__
            except OSError as error:
                warnings.warn(f"the compile cache {str(cache_directory)!r} cannot be used ({error}); this model is "
                              "compiled without it", RuntimeWarning, stacklevel=5)
                cache_file = None
        if namespace is None:
            namespace = {}
            exec(compile(_TARGET_SOURCE, "<vesko PyMC target>", "exec"), namespace)
        namespace.update(graph=graph, carray=numba.carray, is_null=is_null)
        # numba.cfunc compiles (or loads) at once: failures surface here.
        return numba.cfunc(signature, cache=cache_file is not None)(namespace["target"]), cache_file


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
