"""The C++ route of a PyMC model: generate, compile, check and cache its compiled target.

The library is kept in the model cache directory as ``cpp_<key>.so``. The key is taken from the log density's
graph as built (before pytensor's rewrites, as the numba route keys it; the gradient's graph follows from it)
together with the generator's version, the compiler's path and ``--version`` text and the flags; a hit loads the
library without building the gradient's graph, rewriting or compiling anything. A graph without such a key is
keyed on the generated source and its table of constants.
A library is written to the cache only after it passed its check against pytensor.
"""

from __future__ import annotations

import ctypes
import hashlib
import os
import struct
import tempfile
import types
import warnings
from pathlib import Path
from typing import Any, Callable, Optional, Tuple

import numpy as np

from vesko.models import _pytensor_cpp as cpp

#: The check's tolerance: the generated function and pytensor agree to this relative error (of the value, and of
#: the gradient relative to its largest component).
CHECK_RTOL = 1e-9
#: Jittered points checked besides the initial point (a fixed seed: the same points on every run).
CHECK_POINTS = 3

# The graph key of the numba route names numba's version; this route does not depend on it.
_NO_NUMBA = types.SimpleNamespace(__version__="-")


class RouteUnavailable(Exception):
    """The C++ route cannot run this model. warn: whether the user should hear of it (a failed check or compiler
    error) rather than a normal outcome (no compiler, an op the generator does not cover)."""

    def __init__(self, message: str, warn: bool = False) -> None:
        super().__init__(message)
        self.warn = warn


def cpp_target(pytensor: Any, x: Any, logp: Any, grad: Any, initial_point: np.ndarray,
               cache_directory: Optional[Path]) -> Tuple[Any, Optional[Path], bool]:
    """(compiled target, its cache file or None, whether it came from the cache). Raises RouteUnavailable. The
    compiled target's ``library_bytes`` are its library's.

    grad is the gradient's graph, or a function of no arguments that builds it, called only when the library
    is not in the cache (the key is taken from logp's graph: its gradient follows from it and pytensor's
    version, which the key holds)."""
    if not callable(grad):
        grad = (lambda built: lambda: built)(grad)
    with warnings.catch_warnings():
        # pytensor's notice about a missing optimised BLAS concerns its C backend, not this route.
        warnings.filterwarnings("ignore", message=".*BLAS.*")
        return _cpp_target(pytensor, x, logp, grad, initial_point, cache_directory)


def _cpp_target(pytensor: Any, x: Any, logp: Any, grad: Callable[[], Any], initial_point: np.ndarray,
                cache_directory: Optional[Path]) -> Tuple[Any, Optional[Path], bool]:
    compiler = cpp.find_compiler()
    if compiler is None:
        raise RouteUnavailable("no C++ compiler was found ($CXX, c++, g++ or clang++)")
    n = int(np.size(initial_point))
    path: Optional[Path] = None
    if cache_directory is not None:
        from vesko.models.pymc import _graph_key

        graph_key = _graph_key(pytensor, _NO_NUMBA, x, [logp])
        if graph_key is not None:
            path = _library_path(cache_directory, cpp.build_key(compiler) + "\n" + graph_key)
            loaded = _load_if_there(path, n)
            if loaded is not None:
                return loaded, path, True
    grad = grad()
    try:
        fgraph = cpp.rewritten_graph(pytensor, x, [logp, grad])
        source, table = cpp.generate(fgraph, initial_point)
    except cpp.Unsupported as error:
        raise RouteUnavailable(f"the C++ generator does not cover this model ({error})") from error
    except Exception as error:  # noqa: BLE001 - pytensor could not evaluate the graph at the initial point
        raise RouteUnavailable(f"the C++ route could not generate this model's code ({type(error).__name__}: "
                               f"{error})", warn=True) from error
    if cache_directory is not None and path is None:
        path = _library_path(cache_directory, cpp.source_key(source, table, compiler))
        loaded = _load_if_there(path, n)
        if loaded is not None:
            return loaded, path, True
    with tempfile.TemporaryDirectory(prefix="vesko-cpp-") as scratch:
        built = Path(scratch) / "target.so"
        try:
            cpp.compile_library(source, table, compiler, built)
            function = cpp.load_library(built, n)
        except (OSError, RuntimeError, ValueError) as error:
            raise RouteUnavailable(f"the C++ route failed to build this model ({error})", warn=True) from error
        _check(pytensor, x, logp, grad, function, initial_point)
        function.library_bytes = built.read_bytes()  # for worker processes, which load a copy of their own
        if path is not None:
            try:
                _publish(built, path)
            except OSError as error:  # a cache that cannot be written: the library runs all the same
                warnings.warn(f"the compile cache {str(path.parent)!r} cannot be used ({error}); this model is "
                              "compiled without it", RuntimeWarning, stacklevel=6)
                path = None
    return function, path, False


def evaluate(function: Any, point: np.ndarray) -> Tuple[float, np.ndarray]:
    """The compiled target's value and gradient at point (for checks and tests)."""
    point = np.ascontiguousarray(point, dtype=np.float64)
    gradient = np.zeros(point.size)
    double_pointer = ctypes.POINTER(ctypes.c_double)
    value = function(point.ctypes.data_as(double_pointer), gradient.ctypes.data_as(double_pointer), point.size,
                     None)
    return float(value), gradient


def _check(pytensor: Any, x: Any, logp: Any, grad: Any, function: Any, initial_point: np.ndarray) -> None:
    """The generated function against pytensor's Python implementation of the graph as built (few rewrites)."""
    from pytensor.compile.mode import Mode

    reference = pytensor.function([x], [logp, grad], mode=Mode(linker="py", optimizer="fast_compile"),
                                  on_unused_input="ignore")
    rng = np.random.default_rng(20261217)
    points = [initial_point] + [initial_point + rng.uniform(-1.0, 1.0, initial_point.size)
                                for _ in range(CHECK_POINTS)]
    for point in points:
        try:
            expected_value, expected_gradient = (np.asarray(item, dtype=np.float64) for item in reference(point))
        except Exception:  # noqa: BLE001 - a parameter check that pytensor raises on: nothing to compare
            continue
        value, gradient = evaluate(function, point)
        if not (_agrees(np.array([value]), expected_value.reshape(1)) and _agrees(gradient, expected_gradient)):
            differs = np.flatnonzero(~np.isclose(gradient, expected_gradient, rtol=CHECK_RTOL, atol=0.0,
                                                 equal_nan=True))
            where = f"; gradient[{differs[0]}] {gradient[differs[0]]!r} against {expected_gradient[differs[0]]!r}" \
                if differs.size else ""
            raise RouteUnavailable(f"the generated C++ disagrees with pytensor at a point (log density {value!r} "
                                   f"against {float(expected_value)!r}{where})", warn=True)


def _agrees(actual: np.ndarray, expected: np.ndarray) -> bool:
    if actual.shape != expected.shape:
        return False
    finite = np.isfinite(expected)
    if not np.array_equal(finite, np.isfinite(actual)):
        return False
    if not np.array_equal(actual[~finite], expected[~finite], equal_nan=True):
        return False
    if not finite.any():
        return True
    scale = max(1.0, float(np.max(np.abs(expected[finite]))))
    return bool(np.all(np.abs(actual[finite] - expected[finite]) <= CHECK_RTOL * scale))


def _library_path(directory: Path, text: str) -> Path:
    return directory / f"cpp_{hashlib.sha256(text.encode()).hexdigest()[:40]}.so"


def _load_if_there(path: Path, n: int) -> Optional[Any]:
    if not path.is_file():
        return None
    try:
        data = path.read_bytes()
        if not _whole_library(data):
            return None
        function = cpp.load_library(path, n)
    except (OSError, ValueError, AttributeError):  # damaged or foreign: built again
        return None
    function.library_bytes = data
    return function


def _whole_library(data: bytes) -> bool:
    """Whether an ELF file's bytes hold every byte its headers point to. The loader maps a cut-short library
    all the same, and the process dies of SIGBUS at its first touch of a page past the end."""
    if len(data) < 64 or data[:4] != b"\x7fELF" or data[4] not in (1, 2) or data[5] not in (1, 2):
        return False
    order = "<" if data[5] == 1 else ">"
    if data[4] == 2:  # 64-bit
        phoff, shoff = struct.unpack_from(order + "QQ", data, 32)
        phentsize, phnum, shentsize, shnum = struct.unpack_from(order + "HHHH", data, 54)
        segment = order + "8xQ16xQ"  # p_offset, p_filesz
    else:
        phoff, shoff = struct.unpack_from(order + "II", data, 28)
        phentsize, phnum, shentsize, shnum = struct.unpack_from(order + "HHHH", data, 42)
        segment = order + "4xI8xI"
    size = len(data)
    if phoff + phnum * phentsize > size or shoff + shnum * shentsize > size or \
            phentsize < struct.calcsize(segment):
        return False
    for index in range(phnum):
        offset, length = struct.unpack_from(segment, data, phoff + index * phentsize)
        if offset + length > size:
            return False
    return True


def _publish(built: Path, path: Path) -> None:
    """Copy the checked library into the cache under its final name, atomically."""
    path.parent.mkdir(parents=True, exist_ok=True)
    handle, temporary = tempfile.mkstemp(dir=path.parent, suffix=".tmp")
    try:
        with os.fdopen(handle, "wb") as file:
            file.write(built.read_bytes())
        os.replace(temporary, path)
    except BaseException:
        if os.path.exists(temporary):
            os.unlink(temporary)
        raise
