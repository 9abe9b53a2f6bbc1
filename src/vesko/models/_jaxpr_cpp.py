"""The jaxpr of a JAX log density's flat value and gradient as one C++ function of vesko's compiled-target
signature, compiled with the system's compiler: the chains then call it on threads without the GIL and without
JAX's fixed cost per call.

The jaxpr is that of ``point -> concatenate([value], gradient)`` (vesko.models.jax builds it). Shapes are static
in a jaxpr, so every intermediate is a loop nest of fixed extents over a strided view; reshapes of contiguous
arrays, transposes, broadcasts, slices and squeezes are views and cost nothing. Whatever depends only on
constants (data, iotas, index arithmetic) is evaluated here, once, by JAX itself; constants of more than one
element go into the library's binary table (by pointer, never as literals). Gathers and scatter-adds whose
indices are constant become tables of offsets, computed by JAX on an array of positions. Nested jaxprs (pjit,
closed calls, custom_jvp/custom_vjp calls, remat) are inlined.

A primitive outside the covered set, an index that depends on the point, or any float32 value raises
:class:`Unsupported`; the caller then keeps JAX's own route.
"""

from __future__ import annotations

import os
import tempfile
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

import numpy as np

from vesko.models._pytensor_cpp import (_SUPPORT, ENTRY, STACK_LIMIT, View, _contiguous_strides, _ctype, _loops,
                                        _Names, _reduction_loops, literal)

#: Bumped whenever the emitted code changes (it is part of the source, hence of the cache key).
GENERATOR_VERSION = "2"
#: Constant-only equations whose result has more elements than this are computed in the library instead.
FOLD_LIMIT = 1 << 22
#: backend="auto" (what jax_logdensity=fn takes) takes the C++ route for functions of at most this many element
#: operations per gradient (see element_operations, which counts a matrix product's multiply-adds PRODUCT_WEIGHT
#: times); above it JAX's fused and vectorised code is faster than the generated scalar loops, whose advantage is
#: the fixed cost of a JAX call they do not pay. Measured (benchmarks/jax_route_choice.py, wall time per gradient,
#: 4 chains): elementwise hierarchical models run 10x faster in C++ at 400 operations and 1.3-2x at 40,000; a
#: logistic regression breaks even at 200 rows x 10 coefficients (8,600 operations and 4,000 multiply-adds) and is
#: 2x slower in C++ at 400 x 25; varying intercepts over 2,000 rows (90,000 operations, no product) break even.
AUTO_WORK_LIMIT = 50_000
#: What one multiply-add of a matrix product counts towards AUTO_WORK_LIMIT: the generated loop adds one product
#: at a time where JAX calls a vectorised matrix kernel.
PRODUCT_WEIGHT = 10
#: The largest (updates x operand) product for which a scatter-add's offsets are worked out here.
SCATTER_LIMIT = 1 << 24


class Unsupported(Exception):
    """The jaxpr holds a primitive (or a case of one) that the generator does not cover."""


class OverLimit(Exception):
    """The generated function would take more element operations per gradient than the limit given."""

    def __init__(self, work: int) -> None:
        super().__init__(f"{work:,} element operations")
        self.work = work


_UNARY = {
    "neg": "(-{0})", "exp": "std::exp({0})", "exp2": "std::exp2({0})", "log": "std::log({0})",
    "log1p": "std::log1p({0})", "expm1": "std::expm1({0})", "sqrt": "std::sqrt({0})",
    "rsqrt": "(1.0 / std::sqrt({0}))", "cbrt": "std::cbrt({0})", "abs": "std::fabs({0})", "sign": "vk::sign({0})",
    "logistic": "vk::sigmoid({0})", "erf": "std::erf({0})", "erfc": "std::erfc({0})", "lgamma": "vk::gammaln({0})",
    "digamma": "vk::digamma({0})", "tanh": "std::tanh({0})", "sin": "std::sin({0})", "cos": "std::cos({0})",
    "tan": "std::tan({0})", "asin": "std::asin({0})", "acos": "std::acos({0})", "atan": "std::atan({0})",
    "sinh": "std::sinh({0})", "cosh": "std::cosh({0})", "asinh": "std::asinh({0})", "acosh": "std::acosh({0})",
    "atanh": "std::atanh({0})", "floor": "std::floor({0})", "ceil": "std::ceil({0})",
    "square": "({0} * {0})", "is_finite": "std::isfinite({0})",
}
_BINARY = {
    "add": "({0} + {1})", "add_any": "({0} + {1})", "sub": "({0} - {1})", "mul": "({0} * {1})", "pow": "std::pow({0}, {1})",
    "max": "vk::maximum({0}, {1})", "min": "vk::minimum({0}, {1})", "atan2": "std::atan2({0}, {1})",
    "rem": "std::fmod({0}, {1})", "nextafter": "std::nextafter({0}, {1})",
    "eq": "({0} == {1})", "ne": "({0} != {1})", "lt": "({0} < {1})", "le": "({0} <= {1})", "gt": "({0} > {1})",
    "ge": "({0} >= {1})",
}
_LOGICAL = {"and": "&", "or": "|", "xor": "^"}
_INLINED = {"pjit": "jaxpr", "jit": "jaxpr", "closed_call": "call_jaxpr", "core_call": "call_jaxpr",
            "custom_jvp_call": "call_jaxpr", "custom_vjp_call": "call_jaxpr", "custom_vjp_call_jaxpr": "fun_jaxpr",
            "remat": "jaxpr", "checkpoint": "jaxpr", "remat2": "jaxpr"}

_EXTRA_SUPPORT = r"""
namespace vk {
inline double ipow(double x, long long y) {  // x**y for an integer y, by repeated squaring
    const bool invert = y < 0;
    unsigned long long e = invert ? 0ULL - static_cast<unsigned long long>(y) : static_cast<unsigned long long>(y);
    double result = 1.0, base = x;
    while (e) {
        if (e & 1ULL) result *= base;
        e >>= 1;
        if (e) base *= base;
    }
    return invert ? 1.0 / result : result;
}
template <class T> inline T int_div(T a, T b) { return b == 0 ? T(0) : a / b; }
template <class T> inline T int_rem(T a, T b) { return b == 0 ? T(0) : a % b; }
}  // namespace vk
"""


def _size(shape: Sequence[int]) -> int:
    return int(np.prod(shape, dtype=np.int64))


def _bind(eqn: Any, *arguments: Any) -> Any:
    """The equation's primitive applied to arguments, by JAX (older releases return sub-functions too)."""
    bound = eqn.primitive.get_bind_params(eqn.params)
    subfuns, params = bound if isinstance(bound, tuple) else ((), bound)
    return eqn.primitive.bind(*subfuns, *arguments, **params)


def _is_literal(atom: Any) -> bool:
    return type(atom).__name__ == "Literal"


class _Lazy:
    """An elementwise result not stored: its expression at given loop indices, inlined where it is used."""

    literal = None

    def __init__(self, shape: Sequence[int], dtype: Any, expression: Callable[[List[str]], str]) -> None:
        self.shape, self.dtype, self._expression = tuple(shape), np.dtype(dtype), expression

    def at(self, indices: Sequence[str]) -> str:
        return self._expression(list(indices))


class _Generator:
    def __init__(self) -> None:
        self.env: Dict[Any, Any] = {}  # var -> View (computed) or np.ndarray (constant)
        self.lines: List[str] = []
        self.arena = 0
        self.table = bytearray()
        self.table_pointers: List[str] = []
        self.names = _Names()
        self.uses: Dict[Any, int] = {}
        self.work = 0  # element operations per evaluation: loop iterations of every emitted loop nest
        self.products = 0  # of which multiply-adds of matrix products
        self.work_limit: Optional[int] = None  # stop generating (OverLimit) once the weighted work exceeds it

    # storage ---------------------------------------------------------------------------------------------------
    def buffer(self, shape: Sequence[int], dtype: Any) -> View:
        ctype = _ctype(dtype)
        self.arena = (self.arena + 63) // 64 * 64
        offset = self.arena
        self.arena += np.dtype(dtype).itemsize * int(np.prod(shape, dtype=np.int64))
        name = self.names("b")
        self.lines.append(f"{ctype}* const {name} = reinterpret_cast<{ctype}*>(arena + {offset});")
        return View(name, 0, shape, _contiguous_strides(shape), dtype)

    def constant(self, value: Any) -> View:
        array = np.asarray(value)
        if array.dtype == np.float32:
            raise Unsupported("a float32 constant")
        dtype = array.dtype
        _ctype(dtype)
        shape = array.shape
        if array.size and (array == array.flat[0]).all() and not (dtype.kind == "f" and np.isnan(array).any()):
            return View(None, 0, shape, (0,) * len(shape), dtype, literal(array.flat[0], dtype))
        if array.size and dtype.kind == "f" and np.isnan(array).all():
            return View(None, 0, shape, (0,) * len(shape), dtype, literal(float("nan"), dtype))
        offset = (len(self.table) + 63) // 64 * 64
        self.table.extend(b"\0" * (offset - len(self.table)))
        self.table.extend(np.ascontiguousarray(array).tobytes())
        name = self.names("d")
        ctype = _ctype(dtype)
        self.table_pointers.append(
            f"const {ctype}* const {name} = reinterpret_cast<const {ctype}*>(vesko_table + {offset});")
        return View(name, 0, shape, _contiguous_strides(shape), dtype)

    def read(self, atom: Any) -> Any:
        if _is_literal(atom):
            return np.asarray(atom.val)
        return self.env[atom]

    def view(self, atom: Any) -> View:
        value = self.read(atom)
        if isinstance(value, _Lazy):
            value = self.env[atom] = self.materialize(value)
        if isinstance(value, View):
            return value
        view = self.constant(value)
        if not _is_literal(atom):
            self.env[atom] = view
        return view

    def contiguous(self, view: View) -> View:
        if view.is_contiguous():
            return view
        out = self.buffer(view.shape, view.dtype)
        self.copy(out, view)
        return out

    def copy(self, out: View, source: View, operator: str = "=") -> None:
        source = source.broadcast_to(out.shape)
        self.work += _size(out.shape)
        heads, indices, close = _loops(out.shape, self.names)
        self.lines += heads + [f"{out.at(indices)} {operator} {source.at(indices)};", close]

    # the jaxpr ---------------------------------------------------------------------------------------------------
    def run(self, jaxpr: Any, consts: Sequence[Any], args: Sequence[Any]) -> List[Any]:
        """The jaxpr's outputs (views, or arrays of constants), its equations' code appended to lines."""
        for var, value in zip(jaxpr.constvars, consts):
            self.env[var] = np.asarray(value)
        for var, value in zip(jaxpr.invars, args):
            self.env[var] = value
        for eqn in jaxpr.eqns:
            for atom in eqn.invars:
                if not _is_literal(atom):
                    self.uses[atom] = self.uses.get(atom, 0) + 1
        for atom in jaxpr.outvars:  # what leaves the jaxpr is stored
            if not _is_literal(atom):
                self.uses[atom] = self.uses.get(atom, 0) + 2
        for eqn in jaxpr.eqns:
            self.equation(eqn)
        return [self.view(atom) if isinstance(self.read(atom), _Lazy) else self.read(atom)
                for atom in jaxpr.outvars]

    def weighted_work(self) -> int:
        return self.work + (PRODUCT_WEIGHT - 1) * self.products

    def equation(self, eqn: Any) -> None:
        if self.work_limit is not None and self.weighted_work() > self.work_limit:
            raise OverLimit(self.weighted_work())
        name = eqn.primitive.name
        for var in eqn.outvars:
            dtype = getattr(var.aval, "dtype", None)
            if dtype is not None and np.dtype(dtype) == np.float32:
                raise Unsupported("float32 values (vesko's C++ route computes in float64: turn jax_enable_x64 on)")
        if name in _INLINED:
            inner = eqn.params.get(_INLINED[name])
            if inner is None:
                raise Unsupported(f"primitive {name} without its jaxpr")
            closed = inner() if callable(inner) and not hasattr(inner, "jaxpr") and not hasattr(inner, "eqns") \
                else inner
            jaxpr, consts = (closed.jaxpr, closed.consts) if hasattr(closed, "consts") else (closed, [])
            outs = self.run(jaxpr, consts, [self.view(atom) if isinstance(self.read(atom), _Lazy) else self.read(atom)
                                            for atom in eqn.invars])
            for var, value in zip(eqn.outvars, outs):
                self.env[var] = value
            return
        inputs = [self.read(atom) for atom in eqn.invars]
        if all(isinstance(value, np.ndarray) for value in inputs) and self._fold(eqn, inputs):
            return
        handler = getattr(self, "p_" + name.replace("-", "_"), None)
        if handler is None:
            if name in _UNARY or name in _BINARY or name in _LOGICAL or name in ("div", "not", "integer_pow",
                                                                               "select_n", "clamp", "polygamma",
                                                                               "convert_element_type"):
                handler = self.elementwise
            else:
                raise Unsupported(f"primitive {name}")
        handler(eqn)

    def _fold(self, eqn: Any, inputs: List[np.ndarray]) -> bool:
        """Evaluate an equation of constants with JAX (once, here)."""
        size = sum(int(np.prod(getattr(var.aval, "shape", ()), dtype=np.int64)) for var in eqn.outvars)
        if size > FOLD_LIMIT:
            return False
        outs = _bind(eqn, *inputs)
        if not eqn.primitive.multiple_results:
            outs = [outs]
        for var, value in zip(eqn.outvars, outs):
            self.env[var] = np.asarray(value)
        return True

    def set(self, eqn: Any, view: View) -> None:
        self.env[eqn.outvars[0]] = view

    @staticmethod
    def out_shape(eqn: Any, position: int = 0) -> Tuple[int, ...]:
        return tuple(int(s) for s in eqn.outvars[position].aval.shape)

    @staticmethod
    def out_dtype(eqn: Any, position: int = 0) -> np.dtype:
        return np.dtype(eqn.outvars[position].aval.dtype)

    # elementwise -----------------------------------------------------------------------------------------------
    def elementwise(self, eqn: Any) -> None:
        shape, dtype = self.out_shape(eqn), self.out_dtype(eqn)
        inputs = []
        for atom in eqn.invars:
            value = self.read(atom)
            inputs.append(value if isinstance(value, _Lazy) and value.shape == shape
                          else self.view(atom).broadcast_to(shape))
        self._expression(eqn, inputs, ["0"] * len(shape))  # raises Unsupported now, not at its use
        lazy = _Lazy(shape, dtype, lambda indices: self._expression(eqn, inputs, indices))
        if self.uses.get(eqn.outvars[0], 0) == 1:
            # Used once, by the next elementwise op or reduction: computed inside its loop, never stored.
            self.set(eqn, lazy)
            return
        self.set(eqn, self.materialize(lazy))

    def materialize(self, lazy: "_Lazy") -> View:
        out = self.buffer(lazy.shape, lazy.dtype)
        self.work += _size(lazy.shape)
        heads, indices, close = _loops(lazy.shape, self.names)
        self.lines += heads + [f"{out.at(indices)} = {lazy.at(indices)};", close]
        return out

    def _expression(self, eqn: Any, inputs: List[Any], indices: List[str]) -> str:
        """The C++ expression of the equation's output element at the loop indices."""
        name = eqn.primitive.name
        dtype = self.out_dtype(eqn)
        args = [view.at(indices) for view in inputs]
        ctype = _ctype(dtype)
        floating = dtype.kind == "f"
        if name in _UNARY:
            if not floating and name not in ("neg", "abs", "sign", "square", "is_finite"):
                raise Unsupported(f"{name} of {dtype}")
            if name == "is_finite":
                expression = _UNARY[name].format(*args) if inputs[0].dtype.kind == "f" else "true"
            elif not floating and name in ("abs", "sign"):
                expression = (f"static_cast<{ctype}>(std::abs({args[0]}))" if name == "abs"
                              else f"static_cast<{ctype}>(({args[0]} > 0) - ({args[0]} < 0))")
            else:
                expression = _UNARY[name].format(*args)
        elif name in _BINARY:
            if name in ("pow", "atan2", "nextafter") and not floating:
                raise Unsupported(f"{name} of {dtype}")
            if name == "rem" and not floating:
                expression = f"vk::int_rem<{ctype}>({args[0]}, {args[1]})"
            else:
                expression = _BINARY[name].format(*args)
        elif name == "div":
            expression = f"({args[0]} / {args[1]})" if floating else f"vk::int_div<{ctype}>({args[0]}, {args[1]})"
        elif name in _LOGICAL:
            expression = f"static_cast<{ctype}>({args[0]} {_LOGICAL[name]} {args[1]})"
        elif name == "not":
            expression = f"(!{args[0]})" if dtype.kind == "b" else f"static_cast<{ctype}>(~{args[0]})"
        elif name == "integer_pow":
            if not floating:
                raise Unsupported(f"integer_pow of {dtype}")
            y = int(eqn.params["y"])
            expression = {0: "1.0", 1: args[0], 2: f"({args[0]} * {args[0]})"}.get(
                y, f"vk::ipow({args[0]}, {y})")
        elif name == "select_n":
            which, cases = args[0], args[1:]
            if inputs[0].dtype.kind == "b":
                expression = f"({which} ? {cases[1]} : {cases[0]})" if len(cases) == 2 else cases[0]
            else:
                expression = cases[-1]
                for k in range(len(cases) - 2, -1, -1):
                    expression = f"({which} == {k} ? {cases[k]} : {expression})"
        elif name == "polygamma":  # digamma's derivative: the order a constant 0 or 1
            order = self.read(eqn.invars[0])
            orders = set() if not isinstance(order, np.ndarray) else set(np.unique(order).tolist())
            if not orders or not orders <= {0.0, 1.0} or len(orders) != 1:
                raise Unsupported("polygamma of an order other than a constant 0 or 1")
            expression = f"{'vk::digamma' if orders == {0.0} else 'vk::trigamma'}({args[1]})"
        elif name == "clamp":
            expression = f"vk::clip({args[1]}, {args[0]}, {args[2]})"
        elif name == "convert_element_type":
            expression = f"static_cast<{ctype}>({args[0]})"
        else:
            raise Unsupported(f"primitive {name}")
        return f"static_cast<{ctype}>({expression})"

    def p_copy(self, eqn: Any) -> None:
        self.set(eqn, self.view(eqn.invars[0]))

    p_copy_p = p_optimization_barrier = p_stop_gradient = p_copy

    # views -------------------------------------------------------------------------------------------------------
    def p_broadcast_in_dim(self, eqn: Any) -> None:
        source = self.view(eqn.invars[0])
        shape = self.out_shape(eqn)
        strides = [0] * len(shape)
        for d, target in enumerate(eqn.params["broadcast_dimensions"]):
            if source.shape[d] == shape[target]:
                strides[target] = source.strides[d] if source.shape[d] != 1 else 0
            elif source.shape[d] != 1:
                raise Unsupported("broadcast_in_dim shapes")
        self.set(eqn, View(source.pointer, source.offset, shape, strides, source.dtype, source.literal))

    def p_reshape(self, eqn: Any) -> None:
        if eqn.params.get("dimensions") is not None:
            raise Unsupported("reshape with dimensions")
        source = self.view(eqn.invars[0])
        shape = self.out_shape(eqn)
        if source.literal is not None:
            self.set(eqn, View(None, 0, shape, (0,) * len(shape), source.dtype, source.literal))
            return
        source = self.contiguous(source)
        self.set(eqn, View(source.pointer, source.offset, shape, _contiguous_strides(shape), source.dtype))

    def p_squeeze(self, eqn: Any) -> None:
        source = self.view(eqn.invars[0])
        dropped = {d % max(len(source.shape), 1) for d in eqn.params["dimensions"]}
        kept = [d for d in range(len(source.shape)) if d not in dropped]
        self.set(eqn, View(source.pointer, source.offset, [source.shape[d] for d in kept],
                           [source.strides[d] for d in kept], source.dtype, source.literal))

    def p_transpose(self, eqn: Any) -> None:
        source = self.view(eqn.invars[0])
        order = eqn.params["permutation"]
        self.set(eqn, View(source.pointer, source.offset, [source.shape[d] for d in order],
                           [source.strides[d] for d in order], source.dtype, source.literal))

    def _sliced(self, source: View, starts: Sequence[int], limits: Sequence[int], steps: Sequence[int]) -> View:
        offset, shape, strides = source.offset, [], []
        for extent, stride, start, limit, step in zip(source.shape, source.strides, starts, limits, steps):
            count = len(range(start, limit, step))
            offset += start * stride if count and source.literal is None else 0
            shape.append(count)
            strides.append(stride * step)
        return View(source.pointer, offset, shape, strides, source.dtype, source.literal)

    def p_slice(self, eqn: Any) -> None:
        source = self.view(eqn.invars[0])
        steps = eqn.params.get("strides") or (1,) * len(source.shape)
        self.set(eqn, self._sliced(source, eqn.params["start_indices"], eqn.params["limit_indices"], steps))

    def _constant_starts(self, atoms: Sequence[Any], shape: Sequence[int], sizes: Sequence[int]) -> List[int]:
        starts = []
        for atom, extent, size in zip(atoms, shape, sizes):
            value = self.read(atom)
            if not isinstance(value, np.ndarray):
                raise Unsupported("an index that depends on the point")
            starts.append(min(max(int(value), 0), extent - size))  # clamped, as XLA clamps
        return starts

    def p_dynamic_slice(self, eqn: Any) -> None:
        source = self.view(eqn.invars[0])
        sizes = eqn.params["slice_sizes"]
        starts = self._constant_starts(eqn.invars[1:1 + len(source.shape)], source.shape, sizes)
        self.set(eqn, self._sliced(source, starts, [s + z for s, z in zip(starts, sizes)], [1] * len(sizes)))

    def p_dynamic_update_slice(self, eqn: Any) -> None:
        out = self.buffer(self.out_shape(eqn), self.out_dtype(eqn))
        self.copy(out, self.view(eqn.invars[0]))
        update = self.view(eqn.invars[1])
        starts = self._constant_starts(eqn.invars[2:], out.shape, update.shape)
        self.copy(self._sliced(out, starts, [s + z for s, z in zip(starts, update.shape)], [1] * len(starts)),
                  update)
        self.set(eqn, out)

    def p_concatenate(self, eqn: Any) -> None:
        out = self.buffer(self.out_shape(eqn), self.out_dtype(eqn))
        axis = int(eqn.params["dimension"])
        start = 0
        for atom in eqn.invars:
            part = self.view(atom)
            count = part.shape[axis]
            starts = [0] * len(out.shape)
            limits = list(out.shape)
            starts[axis], limits[axis] = start, start + count
            self.copy(self._sliced(out, starts, limits, [1] * len(out.shape)), part)
            start += count
        self.set(eqn, out)

    def p_split(self, eqn: Any) -> None:
        source = self.view(eqn.invars[0])
        axis = int(eqn.params["axis"]) % len(source.shape)
        start = 0
        for var, size in zip(eqn.outvars, eqn.params["sizes"]):
            starts, limits = [0] * len(source.shape), list(source.shape)
            starts[axis], limits[axis] = start, start + int(size)
            self.env[var] = self._sliced(source, starts, limits, [1] * len(starts))
            start += int(size)

    def p_pad(self, eqn: Any) -> None:
        out = self.buffer(self.out_shape(eqn), self.out_dtype(eqn))
        self.copy(out, self.view(eqn.invars[1]))
        source = self.view(eqn.invars[0])
        starts, limits, steps = [], [], []
        for (low, high, interior), extent in zip(eqn.params["padding_config"], source.shape):
            if low < 0 or high < 0 or interior < 0:
                raise Unsupported("negative padding")
            starts.append(low)
            steps.append(interior + 1)
            limits.append(low + (extent - 1) * (interior + 1) + 1 if extent else low)
        self.copy(self._sliced(out, starts, limits, steps), source)
        self.set(eqn, out)

    # reductions and products ---------------------------------------------------------------------------------------
    def _reduce(self, eqn: Any, identity: str, combine: str) -> None:
        source = self.read(eqn.invars[0])
        if not isinstance(source, _Lazy):
            source = self.view(eqn.invars[0])
        axes = sorted(int(a) for a in eqn.params["axes"])
        dtype = self.out_dtype(eqn)
        ctype = _ctype(dtype)
        kept = [d for d in range(len(source.shape)) if d not in axes]
        out = self.buffer([source.shape[d] for d in kept], dtype)
        outer_heads, outer_indices, outer_close, inner_heads, inner_close, indices = _reduction_loops(
            source.shape, axes, self.names)
        acc = self.names("acc")
        self.work += _size(source.shape)
        self.lines += outer_heads + [f"{ctype} {acc} = {identity};"] + inner_heads + [
            combine.format(acc=acc, x=source.at(indices)), inner_close, f"{out.at(outer_indices)} = {acc};",
            outer_close]
        self.set(eqn, out)

    def p_reduce_sum(self, eqn: Any) -> None:
        self._reduce(eqn, "0", "{acc} += {x};")

    def p_reduce_prod(self, eqn: Any) -> None:
        self._reduce(eqn, "1", "{acc} *= {x};")

    def p_reduce_max(self, eqn: Any) -> None:
        dtype = self.out_dtype(eqn)
        low = "-std::numeric_limits<double>::infinity()" if dtype.kind == "f" else \
            f"std::numeric_limits<{_ctype(dtype)}>::lowest()"
        self._reduce(eqn, low, "{acc} = vk::maximum({acc}, {x});")

    def p_reduce_min(self, eqn: Any) -> None:
        dtype = self.out_dtype(eqn)
        high = "std::numeric_limits<double>::infinity()" if dtype.kind == "f" else \
            f"std::numeric_limits<{_ctype(dtype)}>::max()"
        self._reduce(eqn, high, "{acc} = vk::minimum({acc}, {x});")

    def p_dot_general(self, eqn: Any) -> None:
        (a_contract, b_contract), (a_batch, b_batch) = eqn.params["dimension_numbers"]
        a, b = self.view(eqn.invars[0]), self.view(eqn.invars[1])
        dtype = self.out_dtype(eqn)
        if dtype.kind != "f":
            raise Unsupported("dot_general of integers")
        a_free = [d for d in range(len(a.shape)) if d not in a_contract and d not in a_batch]
        b_free = [d for d in range(len(b.shape)) if d not in b_contract and d not in b_batch]
        out = self.buffer(self.out_shape(eqn), dtype)
        out_heads, out_indices, out_close = _loops(out.shape, self.names)
        inner_heads, inner_indices, inner_close = _loops([a.shape[d] for d in a_contract], self.names)
        a_index, b_index = [""] * len(a.shape), [""] * len(b.shape)
        position = 0
        for da, db in zip(a_batch, b_batch):
            a_index[da] = b_index[db] = out_indices[position]
            position += 1
        for d in a_free:
            a_index[d] = out_indices[position]
            position += 1
        for d in b_free:
            b_index[d] = out_indices[position]
            position += 1
        for da, db, index in zip(a_contract, b_contract, inner_indices):
            a_index[da] = b_index[db] = index
        acc = self.names("acc")
        self.work += _size(out.shape) * _size([a.shape[d] for d in a_contract])
        self.products += _size(out.shape) * _size([a.shape[d] for d in a_contract])
        self.lines += out_heads + ["double " + acc + " = 0;"] + inner_heads + [
            f"{acc} += static_cast<double>({a.at(a_index)}) * static_cast<double>({b.at(b_index)});", inner_close,
            f"{out.at(out_indices)} = {acc};", out_close]
        self.set(eqn, out)

    # gather and scatter-add with constant indices ----------------------------------------------------------------
    def _offsets_table(self, offsets: np.ndarray) -> View:
        dtype = np.int32 if offsets.size == 0 or offsets.max() < 2**31 else np.int64
        array = offsets.astype(dtype)
        offset = (len(self.table) + 63) // 64 * 64
        self.table.extend(b"\0" * (offset - len(self.table)))
        self.table.extend(np.ascontiguousarray(array).tobytes())
        name = self.names("d")
        ctype = _ctype(dtype)
        self.table_pointers.append(
            f"const {ctype}* const {name} = reinterpret_cast<const {ctype}*>(vesko_table + {offset});")
        return View(name, 0, array.shape, _contiguous_strides(array.shape), dtype)

    @staticmethod
    def _bind(eqn: Any, *arguments: Any, as_array: bool = True) -> Any:
        out = _bind(eqn, *arguments)
        return np.asarray(out) if as_array else out

    def p_gather(self, eqn: Any) -> None:
        indices = self.read(eqn.invars[1])
        if not isinstance(indices, np.ndarray):
            raise Unsupported("a gather whose indices depend on the point")
        source = self.view(eqn.invars[0])
        if source.literal is not None:  # every element the same value
            self.set(eqn, View(None, 0, self.out_shape(eqn), (0,) * len(self.out_shape(eqn)), source.dtype,
                               source.literal))
            return
        source = self.contiguous(source)
        size = int(np.prod(source.shape, dtype=np.int64))
        # The same gather of the positions of the operand's elements: where each output element comes from.
        positions = np.arange(size, dtype=np.int64).reshape(source.shape)
        try:
            offsets = self._bind(eqn, positions, indices)
        except Exception as error:  # noqa: BLE001 - a gather JAX does not take on integers
            raise Unsupported(f"gather ({type(error).__name__})") from error
        if offsets.shape != self.out_shape(eqn) or offsets.size and (offsets.min() < 0 or offsets.max() >= size):
            raise Unsupported("a gather that fills out-of-bounds elements")
        table = self._offsets_table(offsets.ravel())
        out = self.buffer(self.out_shape(eqn), self.out_dtype(eqn))
        count = self.names("i")
        self.work += int(offsets.size)
        self.lines += [f"for (intptr_t {count} = 0; {count} < {offsets.size}; ++{count}) "
                       f"{out.pointer}[{count}] = {source.pointer}[{source.offset} + {table.pointer}[{count}]];"]
        self.set(eqn, out)

    def p_scatter_add(self, eqn: Any) -> None:
        indices = self.read(eqn.invars[1])
        if not isinstance(indices, np.ndarray):
            raise Unsupported("a scatter-add whose indices depend on the point")
        shape, dtype = self.out_shape(eqn), self.out_dtype(eqn)
        size = int(np.prod(shape, dtype=np.int64))
        update_shape = tuple(int(s) for s in eqn.invars[2].aval.shape)
        count = int(np.prod(update_shape, dtype=np.int64))
        if size * count > SCATTER_LIMIT:
            raise Unsupported("a scatter-add too large to map here")
        # Each update element's one-hot scattered by itself: which operand element (if any) it adds to.
        try:
            import jax
            import jax.numpy as jnp

            one_hot = jnp.eye(count, dtype=jnp.float64).reshape((count,) + update_shape)
            zeros = jnp.zeros(shape, jnp.float64)
            hits = np.asarray(jax.vmap(lambda update: self._bind(eqn, zeros, jnp.asarray(indices), update,
                                                                 as_array=False))(one_hot)).reshape(count, size)
        except Exception as error:  # noqa: BLE001 - a scatter JAX does not take on these arguments
            raise Unsupported(f"scatter-add ({type(error).__name__}: {error})") from error
        if not np.all((hits == 0) | (hits == 1)) or np.any(hits.sum(axis=1) > 1):
            raise Unsupported("a scatter-add whose positions could not be read")
        used = hits.sum(axis=1) == 1
        targets = hits.argmax(axis=1)
        out = self.buffer(shape, dtype)
        self.copy(out, self.view(eqn.invars[0]))
        kept = np.flatnonzero(used)
        if kept.size:
            source = self.contiguous(self.view(eqn.invars[2]))
            from_table = self._offsets_table(kept)
            to_table = self._offsets_table(targets[kept])
            k = self.names("i")
            self.work += int(kept.size)
            value = source.literal if source.literal is not None else \
                f"{source.pointer}[{source.offset} + {from_table.pointer}[{k}]]"
            # In the order of the updates, as a sequential scatter adds them.
            self.lines += [f"for (intptr_t {k} = 0; {k} < {kept.size}; ++{k}) "
                           f"{out.pointer}[{to_table.pointer}[{k}]] += {value};"]
        self.set(eqn, out)


def generate(closed_jaxpr: Any, n: int) -> Tuple[str, bytes]:
    """The C++ source of the compiled target whose jaxpr maps the point (n,) to [value, gradient] (n + 1,), and
    the table of its constants. Raises Unsupported for what the generator does not cover."""
    source, table, _ = _generate(closed_jaxpr, n)
    return source, table


def element_operations(closed_jaxpr: Any, n: int) -> int:
    """The generated function's loop iterations per evaluation (element operations, each a few instructions or a
    scalar call of the C library's math), a matrix product's multiply-adds counted PRODUCT_WEIGHT times: what the
    C++ route costs against JAX's, roughly. Raises Unsupported."""
    return _generate(closed_jaxpr, n)[2]


def _generate(closed_jaxpr: Any, n: int, work_limit: Optional[int] = None) -> Tuple[str, bytes, int]:
    """(source, table, weighted element operations); OverLimit as soon as these exceed work_limit (where given)."""
    jaxpr = closed_jaxpr.jaxpr
    if len(jaxpr.invars) != 1 or len(jaxpr.outvars) != 1:
        raise Unsupported("a jaxpr of other inputs or outputs than point -> [value, gradient]")
    invar, outvar = jaxpr.invars[0], jaxpr.outvars[0]
    if tuple(invar.aval.shape) != (n,) or np.dtype(invar.aval.dtype) != np.float64:
        raise Unsupported("a point that is not float64 (vesko's C++ route needs jax_enable_x64)")
    if tuple(outvar.aval.shape) != (n + 1,) or np.dtype(outvar.aval.dtype) != np.float64:
        raise Unsupported("an output that is not float64 [value, gradient]")
    generator = _Generator()
    generator.work_limit = work_limit
    x = View("x", 0, (n,), (1,), np.float64)
    (result,) = generator.run(jaxpr, closed_jaxpr.consts, [x])
    if work_limit is not None and generator.weighted_work() > work_limit:
        raise OverLimit(generator.weighted_work())
    if not isinstance(result, View):
        result = generator.constant(result)
    result = generator.contiguous(result.broadcast_to((n + 1,)))
    first = result.literal if result.literal is not None else f"{result.pointer}[{result.offset}]"
    rest = result.literal if result.literal is not None else f"{result.pointer}[{result.offset + 1} + {{i}}]"
    arena_bytes = max(generator.arena, 64)
    if arena_bytes <= STACK_LIMIT:
        arena = [f"alignas(64) unsigned char arena[{arena_bytes}];"]
    else:
        arena = ["// Intermediates: allocated once per thread, kept for the thread's later calls.",
                 "static thread_local std::unique_ptr<double[]> block;",
                 f"if (!block) block.reset(new double[{(arena_bytes + 7) // 8}]);",
                 "unsigned char* const arena = reinterpret_cast<unsigned char*>(block.get());"]
    i = generator.names("i")
    source = "\n".join([
        f"// Generated by vesko.models._jaxpr_cpp (version {GENERATOR_VERSION}): a JAX log density and gradient.",
        "#include <cmath>", "#include <cstdint>", "#include <cstring>", "#include <cstdlib>", "#include <limits>",
        "#include <memory>", "#include <math.h>",
        _SUPPORT, _EXTRA_SUPPORT,
        "extern \"C\" const unsigned char vesko_table[];",
        "",
        f"extern \"C\" __attribute__((visibility(\"default\"))) const intptr_t vesko_dimension = {n};",
        "",
        f"extern \"C\" __attribute__((visibility(\"default\"))) VK_CLONES double {ENTRY}(const double* x, "
        "double* grad, intptr_t n, void*) {",
        f"if (n != {n}) return std::numeric_limits<double>::quiet_NaN();",
        *arena, *generator.table_pointers,
        *generator.lines,
        f"if (grad) for (intptr_t {i} = 0; {i} < {n}; ++{i}) grad[{i}] = {rest.format(i=i)};",
        f"return {first};",
        "}", "",
    ])
    return source, bytes(generator.table), generator.weighted_work()


# The route: generate, compile, check against JAX, cache ------------------------------------------------------------

#: Jittered points checked besides the start (a fixed seed: the same points on every run).
CHECK_POINTS = 3


def default_cache_directory() -> Path:
    """The directory of compiled JAX log densities: $VESKO_CACHE_DIR/jax, else $XDG_CACHE_HOME/vesko/jax (by
    default ~/.cache/vesko/jax)."""
    from vesko.models import cache_root

    return cache_root() / "jax"


def cpp_target(flat_value_and_grad: Callable[[Any], Any], reference: Callable[[Any], Any], x0: np.ndarray,
               cache_directory: Optional[Path], work_limit: Optional[int] = None) -> Tuple[Any, bytes]:
    """(compiled target, its library's bytes) of flat_value_and_grad (point -> [value, gradient]), checked
    against reference (the jitted function) at x0 and a few jittered points. Raises RouteUnavailable, also when
    the function's element operations per evaluation exceed work_limit (where given)."""
    import jax

    from vesko.models import _cpp_route
    from vesko.models import _pytensor_cpp as cpp
    from vesko.models._cpp_route import RouteUnavailable

    compiler = cpp.find_compiler()
    if compiler is None:
        raise RouteUnavailable("no C++ compiler was found ($CXX, c++, g++ or clang++)")
    if not jax.config.read("jax_enable_x64"):
        raise RouteUnavailable("JAX computes in float32 (jax_enable_x64 is off); the C++ route computes in float64")
    n = int(x0.size)
    try:
        closed = jax.make_jaxpr(flat_value_and_grad)(jax.numpy.asarray(x0))
        source, table, _ = _generate(closed, n, work_limit)
    except Unsupported as error:
        raise RouteUnavailable(f"the C++ generator does not cover this function ({error})") from error
    except OverLimit as error:
        raise RouteUnavailable(f"the generated function takes at least {error.work:,} element operations per "
                               f"gradient (a matrix product's multiply-adds counted {PRODUCT_WEIGHT} times), more "
                               f"than {work_limit:,}: there JAX's fused, vectorised code is faster than its scalar "
                               "loops (backend='cpp' takes the C++ route all the same)") from error
    path = None
    if cache_directory is not None:
        path = _cpp_route._library_path(cache_directory, "JAX\n" + cpp.source_key(source, table, compiler))
        function = _cpp_route._load_if_there(path, n)
        if function is not None:
            return function, path.read_bytes()
    with tempfile.TemporaryDirectory(prefix="vesko-jax-cpp-") as scratch:
        built = Path(scratch) / "target.so"
        try:
            cpp.compile_library(source, table, compiler, built)
            function = cpp.load_library(built, n)
        except (OSError, RuntimeError, ValueError) as error:
            raise RouteUnavailable(f"the C++ route failed to build this function ({error})", warn=True) from error
        _check(function, reference, x0)
        library = built.read_bytes()
        if path is not None:
            try:
                _cpp_route._publish(built, path)
            except OSError:  # a cache that cannot be written: the library runs all the same
                pass
    return function, library


def _check(function: Any, reference: Callable[[Any], Any], x0: np.ndarray) -> None:
    from vesko.models._cpp_route import CHECK_RTOL, RouteUnavailable, _agrees, evaluate

    rng = np.random.default_rng(20261217)
    points = [x0] + [x0 + rng.uniform(-1.0, 1.0, x0.size) for _ in range(CHECK_POINTS)]
    for point in points:
        expected = np.asarray(reference(point), dtype=np.float64)
        value, gradient = evaluate(function, point)
        if not (_agrees(np.array([value]), expected[:1]) and _agrees(gradient, expected[1:])):
            differs = np.flatnonzero(~np.isclose(gradient, expected[1:], rtol=CHECK_RTOL, atol=0.0, equal_nan=True))
            where = f"; gradient[{differs[0]}] {gradient[differs[0]]!r} against {expected[1 + differs[0]]!r}" \
                if differs.size else ""
            raise RouteUnavailable(f"the generated C++ disagrees with JAX at a point (log density {value!r} against "
                                   f"{float(expected[0])!r}{where})", warn=True)


def load_from_bytes(library: bytes, n: int) -> Any:
    """The compiled target of a library's bytes (a worker process's copy of the parent's), loaded from a file of
    this process's own."""
    from vesko.models import _pytensor_cpp as cpp

    handle, name = tempfile.mkstemp(prefix="vesko-jax-cpp-", suffix=".so")
    try:
        with os.fdopen(handle, "wb") as file:
            file.write(library)
        return cpp.load_library(Path(name), n)
    finally:
        os.unlink(name)  # the loaded library stays mapped
