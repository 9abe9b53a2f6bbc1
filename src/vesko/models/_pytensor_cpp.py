"""A pytensor graph of (log density, gradient) as one C++ function of vesko's compiled-target signature.

The graph is rewritten as for pytensor's numba backend (fusion of elementwise ops into composites, no
in-place rewrites), then every intermediate is evaluated once at the model's initial point with pytensor's
Python implementations: that gives each intermediate's shape (static once the model's dims and data are
frozen) and the value of everything that does not depend on the point (data, shapes, folded constants).
Each remaining node becomes a loop nest of fixed extents over strided views; views (slices, dimshuffles,
reshapes of contiguous arrays) cost nothing. Constants of more than one element go into one binary table
that the assembler embeds in the library (the compiler never parses them); intermediates live in one block
per thread, on the stack when small, else allocated once per thread. The function allocates nothing per
call, keeps no state between calls and holds no GIL.

The system's C++ compiler builds a shared library (no -ffast-math: IEEE arithmetic as written, special
functions from the C library or written here to a few ulps). exp, log1p, softplus and sigmoid are written here
without branches, so that elementwise loops vectorise; on x86-64 the entry point is built for AVX2 and for the
baseline, and gives the same bits in both. An op outside the covered set raises :class:`Unsupported`; the caller
then takes another route.
"""

from __future__ import annotations

import ctypes
import hashlib
import math
import os
import shutil
import subprocess
import tempfile
import threading
from pathlib import Path
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np

#: Bumped whenever the emitted code changes, so that cached libraries of an older generator are not used.
GENERATOR_VERSION = "6"
#: Flags of every build (part of the cache key). IEEE semantics: no fast-math, no contraction into FMAs, and no
#: -march=native so that a library in a shared cache runs on any machine of the architecture.
#: -fno-trapping-math lets the compiler compute both sides of a select (the code reads no floating-point flags);
#: it changes no value.
CXX_FLAGS = ("-std=c++17", "-O3", "-fPIC", "-shared", "-fno-math-errno", "-fno-trapping-math", "-ffp-contract=off",
             "-fvisibility=hidden")
#: Intermediates up to this many bytes live on the calling thread's stack; larger blocks are allocated once per
#: thread.
STACK_LIMIT = 128 * 1024
#: Columns of a matrix-vector product taken in one pass over the output (see _Generator._axpy_columns).
AXPY_BLOCK = 8
ENTRY = "vesko_log_density"


class Unsupported(Exception):
    """The graph holds an op (or a case of one) that the generator does not cover."""


_CTYPES = {
    "float64": "double", "float32": "float", "int64": "int64_t", "int32": "int32_t", "int16": "int16_t",
    "int8": "int8_t", "uint64": "uint64_t", "uint32": "uint32_t", "uint16": "uint16_t", "uint8": "uint8_t",
    "bool": "bool",
}


def _ctype(dtype: Any) -> str:
    name = np.dtype(dtype).name
    if name not in _CTYPES:
        raise Unsupported(f"dtype {name}")
    return _CTYPES[name]


def _is_float(dtype: Any) -> bool:
    return np.dtype(dtype).kind == "f"


def literal(value: Any, dtype: Any) -> str:
    """A C++ literal of value in dtype."""
    dtype = np.dtype(dtype)
    ctype = _ctype(dtype)
    if dtype.kind == "b":
        return "true" if bool(value) else "false"
    if dtype.kind == "f":
        number = float(value)
        if math.isnan(number):
            text = "std::numeric_limits<double>::quiet_NaN()"
        elif math.isinf(number):
            text = ("-" if number < 0 else "") + "std::numeric_limits<double>::infinity()"
        else:
            text = repr(number)
            if "e" not in text and "." not in text:
                text += ".0"
        return f"static_cast<{ctype}>({text})" if ctype != "double" else f"({text})"
    return f"static_cast<{ctype}>(INT64_C({int(value)}))" if dtype.kind == "i" else \
        f"static_cast<{ctype}>(UINT64_C({int(value)}))"


class View:
    """A strided view of a C array: element (i0, i1, ...) is pointer[offset + sum(i_k * strides_k)]. A view
    without pointer is one literal value broadcast to its shape."""

    __slots__ = ("pointer", "offset", "shape", "strides", "dtype", "literal")

    def __init__(self, pointer: Optional[str], offset: int, shape: Sequence[int], strides: Sequence[int],
                 dtype: Any, literal_text: Optional[str] = None) -> None:
        self.pointer, self.offset = pointer, int(offset)
        self.shape, self.strides = tuple(int(s) for s in shape), tuple(int(s) for s in strides)
        self.dtype, self.literal = np.dtype(dtype), literal_text

    def at(self, indices: Sequence[str]) -> str:
        """The C expression of the element at the loop indices (one per dimension)."""
        if self.literal is not None:
            return self.literal
        terms = [str(self.offset)] if self.offset else []
        for index, extent, stride in zip(indices, self.shape, self.strides):
            if extent != 1 and stride != 0:
                terms.append(index if stride == 1 else f"{index} * {stride}")
        return f"{self.pointer}[{' + '.join(terms) or '0'}]"

    def is_contiguous(self) -> bool:
        expected = 1
        for extent, stride in zip(reversed(self.shape), reversed(self.strides)):
            if extent != 1 and stride != expected:
                return False
            expected *= extent
        return self.literal is None

    def broadcast_to(self, shape: Sequence[int]) -> "View":
        """The view broadcast to shape (leading dimensions added, extents of 1 stretched)."""
        shape = tuple(shape)
        pad = len(shape) - len(self.shape)
        if pad < 0:
            raise Unsupported(f"broadcast of {self.shape} to {shape}")
        own_shape, own_strides = (1,) * pad + self.shape, (0,) * pad + self.strides
        strides = []
        for extent, own, stride in zip(shape, own_shape, own_strides):
            if own == extent:
                strides.append(stride if own != 1 else 0)
            elif own == 1:
                strides.append(0)
            else:
                raise Unsupported(f"broadcast of {self.shape} to {shape}")
        return View(self.pointer, self.offset, shape, strides, self.dtype, self.literal)


def _contiguous_strides(shape: Sequence[int]) -> Tuple[int, ...]:
    strides, step = [], 1
    for extent in reversed(shape):
        strides.append(step)
        step *= max(int(extent), 1)
    return tuple(reversed(strides))


# Scalar ops: class name -> C++ expression of the inputs a, b, c ({0}, {1}, ...), computed in the output type.
_UNARY_FLOAT = {
    "Exp": "vk::exp({0})", "Exp2": "std::exp2({0})", "Expm1": "std::expm1({0})", "Log": "std::log({0})",
    "Log2": "std::log2({0})", "Log10": "std::log10({0})", "Log1p": "vk::log1p({0})", "Sqrt": "std::sqrt({0})",
    "Sin": "std::sin({0})", "Cos": "std::cos({0})", "Tan": "std::tan({0})", "ArcSin": "std::asin({0})",
    "ArcCos": "std::acos({0})", "ArcTan": "std::atan({0})", "Sinh": "std::sinh({0})", "Cosh": "std::cosh({0})",
    "Tanh": "std::tanh({0})", "ArcSinh": "std::asinh({0})", "ArcCosh": "std::acosh({0})",
    "ArcTanh": "std::atanh({0})", "Erf": "std::erf({0})", "Erfc": "std::erfc({0})", "Floor": "std::floor({0})",
    "Ceil": "std::ceil({0})", "Trunc": "std::trunc({0})", "RoundHalfToEven": "std::nearbyint({0})",
    "Softplus": "vk::softplus({0})", "Sigmoid": "vk::sigmoid({0})", "Log1mexp": "vk::log1mexp({0})",
    "GammaLn": "vk::gammaln({0})", "Psi": "vk::digamma({0})", "TriGamma": "vk::trigamma({0})", "Gamma": "std::tgamma({0})",
    "Reciprocal": "(1.0 / {0})", "Deg2Rad": "({0} * 0.017453292519943295)",
}
_COMPARE = {"GT": ">", "GE": ">=", "LT": "<", "LE": "<=", "EQ": "==", "NEQ": "!="}


def _scalar_expression(op: Any, args: List[str], in_dtypes: List[np.dtype], out_dtype: np.dtype) -> str:
    """One scalar op applied to argument expressions, as a C++ expression of the output type."""
    name = type(op).__name__
    ctype = _ctype(out_dtype)

    def cast(index: int) -> str:
        return args[index] if in_dtypes[index] == out_dtype else f"static_cast<{ctype}>({args[index]})"

    casted = [cast(i) for i in range(len(args))]
    if name == "Add":
        return f"({' + '.join(casted)})"
    if name == "Mul":
        return f"({' * '.join(casted)})"
    if name == "Sub":
        return f"({casted[0]} - {casted[1]})"
    if name == "Neg":
        return f"(-{casted[0]})"
    if name == "TrueDiv":
        return f"({casted[0]} / {casted[1]})"
    if name == "Sqr":
        return f"({casted[0]} * {casted[0]})"
    if name == "Pow":
        if not _is_float(out_dtype):
            raise Unsupported("integer pow")
        return f"std::pow({casted[0]}, {casted[1]})"
    if name in _UNARY_FLOAT:
        if not _is_float(out_dtype):
            raise Unsupported(f"{name} of {out_dtype}")
        return _UNARY_FLOAT[name].format(*casted)
    if name in _COMPARE:
        return f"({args[0]} {_COMPARE[name]} {args[1]})"
    if name == "Switch":
        return f"({args[0]} ? {cast(1)} : {cast(2)})"
    if name in ("AND", "OR", "XOR"):
        symbol = {"AND": "&", "OR": "|", "XOR": "^"}[name]
        return f"static_cast<{ctype}>({f' {symbol} '.join(args)})"
    if name == "Invert":
        return f"(!{args[0]})" if out_dtype.kind == "b" else f"(~{args[0]})"
    if name == "Abs":
        return f"std::fabs({casted[0]})" if _is_float(out_dtype) else f"static_cast<{ctype}>(std::abs({args[0]}))"
    if name == "Sign":
        if _is_float(out_dtype):
            return f"vk::sign({casted[0]})"
        return f"static_cast<{ctype}>(({args[0]} > 0) - ({args[0]} < 0))"
    if name in ("ScalarMaximum", "Maximum"):
        return f"vk::maximum({casted[0]}, {casted[1]})"
    if name in ("ScalarMinimum", "Minimum"):
        return f"vk::minimum({casted[0]}, {casted[1]})"
    if name == "Clip":
        return f"vk::clip({casted[0]}, {casted[1]}, {casted[2]})"
    if name in ("Cast", "Identity") or name.startswith("Convert"):
        return cast(0)
    if name == "Second":
        return cast(1)
    if name == "IsNan":
        return f"std::isnan({args[0]})" if _is_float(in_dtypes[0]) else "false"
    if name == "IsInf":
        return f"std::isinf({args[0]})" if _is_float(in_dtypes[0]) else "false"
    if name == "IntDiv" and not _is_float(out_dtype):
        return f"vk::floor_div<{ctype}>({casted[0]}, {casted[1]})"
    if name == "Mod" and not _is_float(out_dtype):
        return f"vk::floor_mod<{ctype}>({casted[0]}, {casted[1]})"
    if name == "ArcTan2":
        return f"std::atan2({casted[0]}, {casted[1]})"
    raise Unsupported(f"scalar op {name}")


class _Names:
    def __init__(self) -> None:
        self.count = 0

    def __call__(self, prefix: str) -> str:
        self.count += 1
        return f"{prefix}{self.count}"


def _scalar_code(op: Any, args: List[str], in_dtypes: List[np.dtype], out_dtypes: List[np.dtype],
                 names: _Names, lines: List[str]) -> List[str]:
    """Statements (appended to lines) computing a scalar op, a fused composite included; its output expressions."""
    if hasattr(op, "fgraph") and type(op).__name__ == "Composite":
        from pytensor.graph.basic import Constant

        inner = op.fgraph
        values: Dict[Any, str] = {}
        for variable, arg, dtype in zip(inner.inputs, args, in_dtypes):
            if np.dtype(variable.type.dtype) != dtype:
                arg = f"static_cast<{_ctype(variable.type.dtype)}>({arg})"
            values[variable] = arg
        order = inner.toposort()
        owners = _switch_arm_owners(inner, order)

        def argument(variable: Any) -> str:
            return literal(variable.data, variable.type.dtype) if isinstance(variable, Constant) else values[variable]

        def emit(owner: Any, block: List[str]) -> None:
            for node in order:
                if owners.get(node) != owner:
                    continue
                in_dtypes = [np.dtype(v.type.dtype) for v in node.inputs]
                out_dtypes_of_node = [np.dtype(v.type.dtype) for v in node.outputs]
                if type(node.op).__name__ == "Switch" and any(key in owners.values() for key in ((node, 1), (node, 2))):
                    # Each arm computed only where the condition takes it: a softplus or exp that only one
                    # arm needs costs nothing on the other side. The values taken are the same bits.
                    ctype = _ctype(out_dtypes_of_node[0])
                    result = names("t")
                    block.append(f"{ctype} {result};")
                    block.append(f"if ({argument(node.inputs[0])}) {{")
                    for arm in (1, 2):
                        if arm == 2:
                            block.append("} else {")
                        emit((node, arm), block)
                        value = argument(node.inputs[arm])
                        if in_dtypes[arm] != out_dtypes_of_node[0]:
                            value = f"static_cast<{ctype}>({value})"
                        block.append(f"{result} = {value};")
                    block.append("}")
                    values[node.outputs[0]] = result
                    continue
                outputs = _scalar_code(node.op, [argument(v) for v in node.inputs], in_dtypes, out_dtypes_of_node,
                                       names, block)
                values.update(zip(node.outputs, outputs))

        emit(None, lines)
        results = []
        for variable, dtype in zip(inner.outputs, out_dtypes):
            if isinstance(variable, Constant):
                results.append(literal(variable.data, dtype))
            else:
                results.append(values[variable] if np.dtype(variable.type.dtype) == dtype
                               else f"static_cast<{_ctype(dtype)}>({values[variable]})")
        return results
    if len(out_dtypes) != 1:
        raise Unsupported(f"scalar op {type(op).__name__} with {len(out_dtypes)} outputs")
    temporary = names("t")
    lines.append(f"const {_ctype(out_dtypes[0])} {temporary} = {_scalar_expression(op, args, in_dtypes, out_dtypes[0])};")
    return [temporary]


def _switch_arm_owners(fgraph: Any, order: List[Any]) -> Dict[Any, Any]:
    """For each node of a scalar graph that only one arm of one switch needs, (that switch's node, 1 or 2);
    None for the others. A node is an arm's when every use of its outputs is that arm of that switch, or a
    node of that arm; switches nest."""
    owners: Dict[Any, Any] = {}
    outputs = set(fgraph.outputs)
    for node in reversed(order):
        contexts = set()
        for variable in node.outputs:
            if variable in outputs:
                contexts.add(None)
            for client, index in fgraph.clients.get(variable, []):
                if isinstance(client, str) or getattr(client, "op", None) is None or client not in owners:
                    contexts.add(None)  # an output of the graph
                elif type(client.op).__name__ == "Switch" and index in (1, 2):
                    contexts.add((client, index))
                else:
                    contexts.add(owners[client])
        owners[node] = contexts.pop() if len(contexts) == 1 else None
    return owners


def _reduction_loops(shape: Sequence[int], axes: Sequence[int], names: _Names) \
        -> Tuple[List[str], List[str], str, List[str], str, List[str]]:
    """Loops for a reduction over axes of shape: kept dimensions outside, reduced ones inside (one accumulator per
    output element). (outer heads, outer indices, outer close, inner heads, inner close, every dimension's index.)"""
    kept = [d for d in range(len(shape)) if d not in axes]
    outer_heads, outer_indices, outer_close = _loops([shape[d] for d in kept], names)
    inner_heads, inner_indices, inner_close = _loops([shape[d] for d in axes], names)
    indices = [""] * len(shape)
    for d, index in zip(kept, outer_indices):
        indices[d] = index
    for d, index in zip(axes, inner_indices):
        indices[d] = index
    return outer_heads, outer_indices, outer_close, inner_heads, inner_close, indices


def _loops(shape: Sequence[int], names: _Names) -> Tuple[List[str], List[str], str]:
    """Loop heads over shape, their index names and the closing braces."""
    indices = [names("i") for _ in shape]
    heads = [f"for (intptr_t {index} = 0; {index} < {extent}; ++{index}) {{" for index, extent in zip(indices, shape)]
    return heads, indices, "}" * len(shape)


class _Generator:
    """The C++ body of one graph: views of variables, the arena of intermediates and the table of constants."""

    def __init__(self, values: Dict[Any, np.ndarray], dynamic: set) -> None:
        self.values, self.dynamic = values, dynamic
        self.views: Dict[Any, View] = {}
        self.lines: List[str] = []
        self.arena = 0  # bytes
        self.table = bytearray()
        self.table_pointers: List[str] = []
        self.names = _Names()
        self.checks: List[str] = []

    # storage ---------------------------------------------------------------------------------------------------
    def buffer(self, shape: Sequence[int], dtype: Any) -> View:
        """A new contiguous intermediate in the arena."""
        ctype = _ctype(dtype)
        itemsize = np.dtype(dtype).itemsize
        self.arena = (self.arena + 63) // 64 * 64
        offset = self.arena
        self.arena += itemsize * int(np.prod(shape, dtype=np.int64))
        name = self.names("b")
        self.lines.append(f"{ctype}* const {name} = reinterpret_cast<{ctype}*>(arena + {offset});")
        return View(name, 0, shape, _contiguous_strides(shape), dtype)

    def constant(self, value: Any, dtype: Any) -> View:
        """A constant: a literal when it has one element (or all equal), else a slice of the table."""
        array = np.asarray(value, dtype=dtype)
        shape = array.shape
        if array.size and np.all(array == array.flat[0]) and not (
                array.dtype.kind == "f" and np.isnan(array).any() and not np.isnan(array).all()):
            return View(None, 0, shape, (0,) * len(shape), dtype, literal(array.flat[0], dtype))
        ctype = _ctype(dtype)
        offset = (len(self.table) + 63) // 64 * 64
        self.table.extend(b"\0" * (offset - len(self.table)))
        self.table.extend(np.ascontiguousarray(array).tobytes())
        name = self.names("d")
        self.table_pointers.append(f"const {ctype}* const {name} = reinterpret_cast<const {ctype}*>(vesko_table + {offset});")
        return View(name, 0, shape, _contiguous_strides(shape), dtype)

    def view(self, variable: Any) -> View:
        if variable not in self.views:
            if variable in self.dynamic:
                raise Unsupported("a variable computed before its use")  # not expected from a toposort
            self.views[variable] = self.constant(self.values[variable], variable.type.dtype)
        return self.views[variable]

    def shape(self, variable: Any) -> Tuple[int, ...]:
        return tuple(int(s) for s in np.shape(self.values[variable]))

    def contiguous(self, view: View) -> View:
        if view.is_contiguous():
            return view
        out = self.buffer(view.shape, view.dtype)
        self.copy(out, view)
        return out

    def copy(self, out: View, source: View, operator: str = "=") -> None:
        source = source.broadcast_to(out.shape)
        heads, indices, close = _loops(out.shape, self.names)
        self.lines += heads + [f"{out.at(indices)} {operator} {source.at(indices)};", close]

    # nodes -----------------------------------------------------------------------------------------------------
    def node(self, node: Any) -> None:
        from pytensor.tensor.elemwise import CAReduce, DimShuffle, Elemwise

        op = node.op
        name = type(op).__name__
        if isinstance(op, Elemwise):
            return self.elemwise(node)
        if isinstance(op, DimShuffle):
            return self.dimshuffle(node)
        if isinstance(op, CAReduce):
            return self.reduce(node)
        handler = getattr(self, "op_" + name, None)
        if handler is None:
            raise Unsupported(f"op {name}")
        handler(node)

    def alias(self, node: Any, view: View) -> None:
        self.views[node.outputs[0]] = view

    def elemwise(self, node: Any) -> None:
        shape = self.shape(node.outputs[0])
        inputs = [self.view(variable).broadcast_to(shape) for variable in node.inputs]
        outputs = [self.buffer(shape, variable.type.dtype) for variable in node.outputs]
        heads, indices, close = _loops(shape, self.names)
        body: List[str] = []
        args = []
        for view in inputs:
            if view.literal is not None:
                args.append(view.literal)
            else:
                arg = self.names("a")
                body.append(f"const {_ctype(view.dtype)} {arg} = {view.at(indices)};")
                args.append(arg)
        results = _scalar_code(node.op.scalar_op, args, [view.dtype for view in inputs],
                               [view.dtype for view in outputs], self.names, body)
        for out, result in zip(outputs, results):
            body.append(f"{out.at(indices)} = {result};")
        self.lines += heads + body + [close]
        for variable, out in zip(node.outputs, outputs):
            self.views[variable] = out

    def dimshuffle(self, node: Any) -> None:
        source = self.view(node.inputs[0])
        shape, strides = [], []
        for item in node.op.new_order:
            if item == "x":
                shape.append(1)
                strides.append(0)
            else:
                shape.append(source.shape[item])
                strides.append(source.strides[item])
        if tuple(shape) != self.shape(node.outputs[0]):
            raise Unsupported("dimshuffle shape")
        self.alias(node, View(source.pointer, source.offset, shape, strides, source.dtype, source.literal))

    def reduce(self, node: Any) -> None:
        op = node.op
        scalar = type(op.scalar_op).__name__
        source = self.view(node.inputs[0])
        axes = tuple(range(len(source.shape))) if op.axis is None else tuple(a % max(len(source.shape), 1)
                                                                           for a in op.axis)
        out_dtype = np.dtype(node.outputs[0].type.dtype)
        acc_dtype = np.dtype(getattr(op, "acc_dtype", None) or out_dtype)
        ctype = _ctype(acc_dtype)
        identity, combine = {
            "Add": ("0", "{acc} += {x};"),
            "Mul": ("1", "{acc} *= {x};"),
            "MulWithoutZeros": ("1", "if ({x} != 0) {acc} *= {x};"),
            "ScalarMaximum": ("-std::numeric_limits<double>::infinity()" if _is_float(acc_dtype)
                              else f"std::numeric_limits<{ctype}>::lowest()", "{acc} = vk::maximum({acc}, {x});"),
            "ScalarMinimum": ("std::numeric_limits<double>::infinity()" if _is_float(acc_dtype)
                              else f"std::numeric_limits<{ctype}>::max()", "{acc} = vk::minimum({acc}, {x});"),
            # Without short-circuit (the accumulator is 0 or 1), so that the loop vectorises.
            "AND": ("true", "{acc} = {acc} && {x};" if _is_float(acc_dtype) else
                    "{acc} = {acc} & static_cast<bool>({x});"),
            "OR": ("false", "{acc} = {acc} || {x};" if _is_float(acc_dtype) else
                   "{acc} = {acc} | static_cast<bool>({x});"),
        }.get({"Maximum": "ScalarMaximum", "Minimum": "ScalarMinimum"}.get(scalar, scalar), (None, None))
        if identity is None:
            raise Unsupported(f"reduction by {scalar}")
        kept = [d for d in range(len(source.shape)) if d not in axes]
        out = self.buffer([source.shape[d] for d in kept], out_dtype)
        outer_heads, outer_indices, outer_close, inner_heads, inner_close, indices = _reduction_loops(
            source.shape, axes, self.names)
        acc = self.names("acc")
        value = f"static_cast<{ctype}>({source.at(indices)})"
        # A logical reduction accumulates in a byte: the compiler vectorises that, not a bool.
        acc_ctype = "unsigned char" if ctype == "bool" and scalar in ("AND", "OR") else ctype
        self.lines += outer_heads + [f"{acc_ctype} {acc} = static_cast<{ctype}>({identity});"] + inner_heads + [
            combine.format(acc=acc, x=value), inner_close,
            f"{out.at(outer_indices)} = static_cast<{_ctype(out_dtype)}>({acc});", outer_close]
        self.alias(node, out)

    def _index_values(self, node: Any, first_index: int) -> List[Any]:
        """Subtensor indices as Python ints and slices (they must not depend on the point)."""
        from pytensor.tensor.subtensor import get_idx_list

        for variable in node.inputs[first_index:]:
            if variable in self.dynamic:
                raise Unsupported("an index that depends on the point")
        items = get_idx_list(node.inputs[first_index - 1:], node.op.idx_list)
        resolved = []
        for item in items:
            if isinstance(item, slice):
                resolved.append(slice(*[None if part is None else int(self._value_of(part))
                                        for part in (item.start, item.stop, item.step)]))
            else:
                resolved.append(int(self._value_of(item)))
        return resolved

    def _value_of(self, item: Any) -> Any:
        if isinstance(item, (int, np.integer)):
            return item
        if item in self.values:
            return self.values[item]
        data = getattr(item, "data", None)
        if data is None:
            raise Unsupported("an index without a known value")
        return data

    @staticmethod
    def _indexed(view: View, indices: List[Any]) -> View:
        offset, shape, strides = view.offset, [], []
        for d, (extent, stride) in enumerate(zip(view.shape, view.strides)):
            if d >= len(indices):
                shape.append(extent)
                strides.append(stride)
                continue
            item = indices[d]
            if isinstance(item, slice):
                start, stop, step = item.indices(extent)
                count = len(range(start, stop, step))
                offset += start * stride if count else 0
                shape.append(count)
                strides.append(stride * step)
            else:
                index = item + extent if item < 0 else item
                if not 0 <= index < extent:
                    raise Unsupported("an index out of bounds")
                offset += index * stride
        return View(view.pointer, offset, shape, strides, view.dtype, view.literal)

    def op_Subtensor(self, node: Any) -> None:
        view = self._indexed(self.view(node.inputs[0]), self._index_values(node, 1))
        if view.shape != self.shape(node.outputs[0]):
            raise Unsupported("subtensor shape")
        self.alias(node, view)

    def op_IncSubtensor(self, node: Any) -> None:
        out = self.buffer(self.shape(node.outputs[0]), node.outputs[0].type.dtype)
        self.copy(out, self.view(node.inputs[0]))
        target = self._indexed(out, self._index_values(node, 2))
        self.copy(target, self.view(node.inputs[1]), "=" if node.op.set_instead_of_inc else "+=")
        self.alias(node, out)

    def _constant_index(self, variable: Any, extent: int) -> np.ndarray:
        if variable in self.dynamic:
            raise Unsupported("an index that depends on the point")
        index = np.asarray(self.values[variable]).astype(np.int64)
        if index.ndim != 1:
            raise Unsupported("an index array of more than one dimension")
        index = np.where(index < 0, index + extent, index)
        if index.size and (index.min() < 0 or index.max() >= extent):
            raise Unsupported("an index out of bounds")
        return index

    def _index_table(self, index: np.ndarray) -> View:
        dtype = np.int32 if index.size == 0 or index.max() < 2**31 else np.int64
        return self.constant(index.astype(dtype), dtype)

    def op_AdvancedSubtensor1(self, node: Any) -> None:
        source = self.view(node.inputs[0])
        index = self._constant_index(node.inputs[1], source.shape[0])
        table = self._index_table(index)
        out = self.buffer((len(index),) + source.shape[1:], node.outputs[0].type.dtype)
        row = self.names("i")
        rest = View(source.pointer, source.offset, source.shape[1:], source.strides[1:], source.dtype, source.literal)
        heads, indices, close = _loops(out.shape[1:], self.names)
        base = f"{table.at([row])} * {source.strides[0]}"
        element = rest.at(indices) if rest.literal is not None else \
            rest.at(indices)[:-1] + f" + {base}]"
        self.lines += [f"for (intptr_t {row} = 0; {row} < {len(index)}; ++{row}) {{"] + heads + [
            f"{out.at([row] + indices)} = {element};", close, "}"]
        self.alias(node, out)

    def _rows_of_first_axis(self, node: Any, index_input: int) -> None:
        """Pytensor 3 has no AdvancedSubtensor1 or AdvancedIncSubtensor1: x[idx] with an integer vector idx on the
        first axis (every other axis whole) is their AdvancedSubtensor or AdvancedIncSubtensor, idx_list (0,).
        Refuses any other pattern, and pytensor 2's own AdvancedSubtensor (no idx_list)."""
        idx_list = getattr(node.op, "idx_list", None)
        if idx_list is None or len(idx_list) == 0 or len(node.inputs) != index_input + 1:
            raise Unsupported(f"op {type(node.op).__name__} other than rows of the first axis")
        first, rest = idx_list[0], idx_list[1:]
        if isinstance(first, slice) or first != 0 or any(entry != slice(None) for entry in rest):
            raise Unsupported(f"op {type(node.op).__name__} other than rows of the first axis")
        if np.dtype(node.inputs[index_input].type.dtype).kind not in "iu":
            raise Unsupported(f"op {type(node.op).__name__} with an index of dtype {node.inputs[index_input].type.dtype}")

    def op_AdvancedSubtensor(self, node: Any) -> None:
        self._rows_of_first_axis(node, 1)
        self.op_AdvancedSubtensor1(node)

    def op_AdvancedIncSubtensor(self, node: Any) -> None:
        self._rows_of_first_axis(node, 2)
        if getattr(node.op, "ignore_duplicates", False) and not node.op.set_instead_of_inc:
            raise Unsupported("an increment that ignores repeated indices")  # the loop below adds every one
        self.op_AdvancedIncSubtensor1(node)

    def op_AdvancedIncSubtensor1(self, node: Any) -> None:
        out = self.buffer(self.shape(node.outputs[0]), node.outputs[0].type.dtype)
        self.copy(out, self.view(node.inputs[0]))
        index = self._constant_index(node.inputs[2], out.shape[0])
        table = self._index_table(index)
        values = self.view(node.inputs[1]).broadcast_to((len(index),) + out.shape[1:])
        row = self.names("i")
        heads, indices, close = _loops(out.shape[1:], self.names)
        rest = View(out.pointer, 0, out.shape[1:], out.strides[1:], out.dtype)
        target = rest.at(indices)[:-1] + f" + {table.at([row])} * {out.strides[0]}]"
        operator = "=" if node.op.set_instead_of_inc else "+="
        self.lines += [f"for (intptr_t {row} = 0; {row} < {len(index)}; ++{row}) {{"] + heads + [
            f"{target} {operator} {values.at([row] + indices)};", close, "}"]
        self.alias(node, out)

    def op_Alloc(self, node: Any) -> None:
        out = self.buffer(self.shape(node.outputs[0]), node.outputs[0].type.dtype)
        self.copy(out, self.view(node.inputs[0]))
        self.alias(node, out)

    def op_SpecifyShape(self, node: Any) -> None:
        self.alias(node, self.view(node.inputs[0]))

    op_ScalarFromTensor = op_TensorFromScalar = op_DeepCopyOp = op_OutputGuard = op_ViewOp = op_SpecifyShape

    def op_CheckParameterValue(self, node: Any) -> None:
        # The model's parameter checks: a point that fails one has log density -inf.
        for variable in node.inputs[1:]:
            view = self.view(variable)
            heads, indices, close = _loops(view.shape, self.names)
            self.lines += heads + [f"if (!({view.at(indices)})) failed = true;", close]
        self.alias(node, self.view(node.inputs[0]))

    op_Assert = op_CheckParameterValue

    def op_Reshape(self, node: Any) -> None:
        source = self.contiguous(self.view(node.inputs[0]))
        shape = self.shape(node.outputs[0])
        self.alias(node, View(source.pointer, source.offset, shape, _contiguous_strides(shape), source.dtype))

    def op_MakeVector(self, node: Any) -> None:
        out = self.buffer((len(node.inputs),), node.outputs[0].type.dtype)
        for position, variable in enumerate(node.inputs):
            self.lines.append(f"{out.pointer}[{position}] = static_cast<{_ctype(out.dtype)}>({self.view(variable).at([])});")
        self.alias(node, out)

    def op_Join(self, node: Any) -> None:
        out = self.buffer(self.shape(node.outputs[0]), node.outputs[0].type.dtype)
        if isinstance(getattr(node.op, "axis", None), int):
            axis, parts = node.op.axis, node.inputs  # pytensor 3: the axis is the op's (never negative)
        else:
            if node.inputs[0] in self.dynamic:
                raise Unsupported("a join axis that depends on the point")
            axis, parts = int(self.values[node.inputs[0]]) % len(out.shape), node.inputs[1:]
        start = 0
        for variable in parts:
            part = self.view(variable)
            count = part.shape[axis]
            target = self._indexed(out, [slice(None)] * axis + [slice(start, start + count)])
            self.copy(target, part)
            start += count
        self.alias(node, out)

    def op_Split(self, node: Any) -> None:
        source = self.view(node.inputs[0])
        if isinstance(getattr(node.op, "axis", None), int):
            axis, splits = node.op.axis % len(source.shape), node.inputs[1]  # pytensor 3: (x, splits), the op's axis
        else:
            if node.inputs[1] in self.dynamic:
                raise Unsupported("a split that depends on the point")
            axis, splits = int(self.values[node.inputs[1]]) % len(source.shape), node.inputs[2]
        if splits in self.dynamic:
            raise Unsupported("a split that depends on the point")
        start = 0
        for variable, count in zip(node.outputs, np.asarray(self.values[splits]).tolist()):
            self.views[variable] = self._indexed(source, [slice(None)] * axis + [slice(start, start + int(count))])
            start += int(count)

    def _column_major(self, variable: Any) -> View:
        """A constant matrix stored column by column (a matrix-vector product then runs along memory in the
        output's index, which vectorises without reordering any sum)."""
        value = np.asarray(self.values[variable])
        stored = self.constant(np.ascontiguousarray(value.T), variable.type.dtype)
        if stored.literal is not None:
            return self.view(variable)
        return View(stored.pointer, 0, value.shape, (1, value.shape[0]), stored.dtype)

    def op_Dot(self, node: Any) -> None:
        b = self.view(node.inputs[1])
        if np.ndim(self.values[node.inputs[0]]) == 2 and (len(b.shape) == 1 or b.shape[1:] == (1,)) \
                and node.inputs[0] not in self.dynamic and node.inputs[0] not in self.views:
            a = self._column_major(node.inputs[0])
        else:
            a = self.view(node.inputs[0])
        out = self.buffer(self.shape(node.outputs[0]), node.outputs[0].type.dtype)
        if not (_is_float(a.dtype) and _is_float(b.dtype)):
            raise Unsupported("dot of integers")
        if len(a.shape) == 1:
            a = View(a.pointer, a.offset, (1,) + a.shape, (0,) + a.strides, a.dtype, a.literal)
        if len(b.shape) == 1:
            b = View(b.pointer, b.offset, b.shape + (1,), b.strides + (0,), b.dtype, b.literal)
        if len(a.shape) != 2 or len(b.shape) != 2:
            raise Unsupported("dot of more than two dimensions")
        rows, inner, columns = a.shape[0], a.shape[1], b.shape[1]
        out2 = View(out.pointer, 0, (rows, columns), (columns, 1) if len(out.shape) else (0, 0), out.dtype)
        i, j, k = self.names("i"), self.names("i"), self.names("i")
        acc = self.names("acc")
        ctype = _ctype(out.dtype)
        if a.literal is None and b.literal is None and abs(a.strides[0]) < abs(a.strides[1]) and columns == 1:
            # A transposed matrix times a vector: walk the matrix along its memory, a column at a time.
            self._axpy_columns(lambda row: out2.at([row, "0"]), rows, lambda row, col: a.at([row, col]),
                               lambda col: b.at([col, "0"]), inner, ctype)
        elif a.literal is None and b.literal is None and rows == 1 and b.strides[1] == 1 and columns > 1:
            # A vector times a row-major matrix: the same, a row of the matrix at a time.
            self._axpy_columns(lambda column: out2.at(["0", column]), columns,
                               lambda column, row: b.at([row, column]), lambda row: a.at(["0", row]), inner, ctype)
        else:
            self.lines += [f"for (intptr_t {i} = 0; {i} < {rows}; ++{i}) {{",
                           f"for (intptr_t {j} = 0; {j} < {columns}; ++{j}) {{",
                           f"{ctype} {acc} = 0;",
                           f"for (intptr_t {k} = 0; {k} < {inner}; ++{k}) {acc} += {a.at([i, k])} * {b.at([k, j])};",
                           f"{out2.at([i, j])} = {acc};", "}}"]
        self.alias(node, out)

    def _axpy_columns(self, out: Any, count: int, matrix: Any, coefficient: Any, inner: int, ctype: str) -> None:
        """out(i) = sum over k of matrix(i, k) * coefficient(k), each sum in the order of k, for i along memory.
        Columns go in blocks of AXPY_BLOCK, each block one pass over out with the running sum in a register: the
        same additions in the same order as a column at a time, with a load and a store of out per block rather
        than per column. The arguments make the C expressions of the elements at given index expressions."""
        i, k = self.names("i"), self.names("i")
        self.lines.append(f"for (intptr_t {i} = 0; {i} < {count}; ++{i}) {out(i)} = 0;")

        def block(first: str, width: int) -> List[str]:
            columns = [f"({first} + {u})" if u else first for u in range(width)]
            weights = [self.names("acc") for _ in range(width)]
            running = self.names("t")
            return [f"const {ctype} {weight} = {coefficient(column)};" for weight, column in zip(weights, columns)] + [
                f"for (intptr_t {i} = 0; {i} < {count}; ++{i}) {{", f"{ctype} {running} = {out(i)};",
                *[f"{running} += {matrix(i, column)} * {weight};" for weight, column in zip(weights, columns)],
                f"{out(i)} = {running};", "}"]

        whole = inner - inner % AXPY_BLOCK
        if whole:
            self.lines += [f"for (intptr_t {k} = 0; {k} < {whole}; {k} += {AXPY_BLOCK}) {{",
                           *block(k, AXPY_BLOCK), "}"]
        if inner % AXPY_BLOCK:
            self.lines += ["{", *block(str(whole), inner % AXPY_BLOCK), "}"]

    def _softmax_loops(self, view: View, axis: Optional[int]) -> Tuple[List[str], List[str], str, List[str], str]:
        axes = list(range(len(view.shape))) if axis is None else [axis % len(view.shape)]
        outer = [d for d in range(len(view.shape)) if d not in axes]
        outer_heads, outer_indices, outer_close = _loops([view.shape[d] for d in outer], self.names)
        inner_heads, inner_indices, inner_close = _loops([view.shape[d] for d in axes], self.names)
        indices = [""] * len(view.shape)
        for d, index in zip(outer, outer_indices):
            indices[d] = index
        for d, index in zip(axes, inner_indices):
            indices[d] = index
        return outer_heads + [], indices, outer_close, inner_heads, inner_close

    def op_Softmax(self, node: Any, log: bool = False) -> None:
        source = self.view(node.inputs[0])
        out = self.buffer(source.shape, node.outputs[0].type.dtype)
        heads, indices, close, inner, inner_close = self._softmax_loops(source, node.op.axis)
        peak, total = self.names("acc"), self.names("acc")
        x, y = source.at(indices), out.at(indices)
        body = [f"double {peak} = -std::numeric_limits<double>::infinity();", *inner,
                f"{peak} = vk::maximum({peak}, {x});", inner_close,
                f"if (std::isinf({peak})) {peak} = 0;" if log else f"if (std::isinf({peak})) {peak} = 0;",
                f"double {total} = 0;", *inner, f"{y} = std::exp({x} - {peak});", f"{total} += {y};", inner_close]
        if log:
            body += [*inner, f"{y} = {x} - {peak} - std::log({total});", inner_close]
        else:
            body += [*inner, f"{y} /= {total};", inner_close]
        self.lines += heads + body + [close]
        self.alias(node, out)

    def op_LogSoftmax(self, node: Any) -> None:
        self.op_Softmax(node, log=True)

    def op_SoftmaxGrad(self, node: Any) -> None:
        dy, sm = (self.view(variable) for variable in node.inputs)
        out = self.buffer(sm.shape, node.outputs[0].type.dtype)
        dy = dy.broadcast_to(sm.shape)
        heads, indices, close, inner, inner_close = self._softmax_loops(sm, node.op.axis)
        total = self.names("acc")
        body = [f"double {total} = 0;", *inner, f"{total} += {dy.at(indices)} * {sm.at(indices)};", inner_close,
                *inner, f"{out.at(indices)} = ({dy.at(indices)} - {total}) * {sm.at(indices)};", inner_close]
        self.lines += heads + body + [close]
        self.alias(node, out)


_SUPPORT = r"""
// The entry point in an AVX2 and a baseline x86-64 build, the one to run picked when the library loads: a library
// in a shared cache runs on any machine, and gives the same bits on each (IEEE operations either way, no FMA).
#if defined(__x86_64__) && defined(__GLIBC__) && defined(__has_attribute)
#if __has_attribute(target_clones)
#define VK_CLONES __attribute__((target_clones("avx2", "default")))
#endif
#endif
#ifndef VK_CLONES
#define VK_CLONES
#endif
namespace vk {
// exp and log1p of plain IEEE operations, without branches or tables: the loops that call them vectorise, and a
// vector lane gives the same bits as a scalar call (no contraction into FMAs, no reassociation), so results do
// not depend on the vector width. Within 1.5 ulp of the exact values over the whole range.
inline std::uint64_t bits_of(double x) { std::uint64_t b; std::memcpy(&b, &x, 8); return b; }
inline double from_bits(std::uint64_t b) { double x; std::memcpy(&x, &b, 8); return x; }
inline double exp(double x) {
    // 2^n exp(r), n = round(x / ln 2), |r| <= ln 2 / 2; 2^n applied as two powers of two so that results in the
    // subnormals and the overflow to inf come out right. NaN passes the clamp (its comparisons are false).
    const double shift = 0x1.8p52;  // adding it rounds to an integer, which lands in the low bits
    const double c = x > 709.8 ? 709.8 : (x < -746.0 ? -746.0 : x);
    const double n = (c * 0x1.71547652b82fep+0 + shift) - shift;
    const double r = (c - n * 0x1.62e42ff000000p-1) - n * -0x1.718432a1b0e26p-35;  // ln 2 in two parts, the
    // first of 32 bits: n times it is exact
    const double p = 1.0 / 2 + r * (1.0 / 6 + r * (1.0 / 24 + r * (1.0 / 120 + r * (1.0 / 720 + r * (1.0 / 5040
                     + r * (1.0 / 40320 + r * (1.0 / 362880 + r * (1.0 / 3628800 + r * (1.0 / 39916800
                     + r * (1.0 / 479001600 + r * (1.0 / 6227020800.0)))))))))));
    const double y = 1.0 + (r + r * r * p);
    const double half = (n * 0.5 + shift) - shift;
    const double scale1 = from_bits((bits_of(half + shift) + 1023) << 52);
    const double scale2 = from_bits((bits_of((n - half) + shift) + 1023) << 52);
    return y * scale1 * scale2;
}
inline double log1p(double x) {
    // 1 + x = u = 2^k (1 + f), 1 + f in [sqrt(1/2), sqrt(2)): log(1 + f) = 2 atanh(f / (2 + f)) by its series,
    // and (x - (u - 1)) / u adds back what the rounding of u lost.
    const double u = 1.0 + x;
    const std::uint64_t b = bits_of(u);
    const double m1 = from_bits((b & 0x000fffffffffffffULL) | 0x3ff0000000000000ULL);  // in [1, 2)
    const bool big = m1 > 0x1.6a09e667f3bcdp+0;
    const double m = m1 * (big ? 0.5 : 1.0);
    const double e = from_bits(0x4330000000000000ULL | (b >> 52)) - 0x1p52;  // the biased exponent (u >= 0)
    const double k = (e - 1023.0) + (big ? 1.0 : 0.0);
    const double f = m - 1.0;
    const double s = f / (2.0 + f);
    const double z = s * s;
    const double R = z * (2.0 / 3 + z * (2.0 / 5 + z * (2.0 / 7 + z * (2.0 / 9 + z * (2.0 / 11 + z * (2.0 / 13
                     + z * (2.0 / 15 + z * (2.0 / 17 + z * (2.0 / 19 + z * (2.0 / 21))))))))));
    const double hfsq = 0.5 * f * f;
    const double c = (x - (u - 1.0)) / u;
    double result = k * 0x1.62e42ff000000p-1 - ((hfsq - (s * (hfsq + R) + (k * -0x1.718432a1b0e26p-35 + c))) - f);
    result = std::fabs(x) < 0x1p-54 ? x : result;  // keeps -0 and the subnormals
    result = x == -1.0 ? -std::numeric_limits<double>::infinity() : result;
    result = x < -1.0 ? std::numeric_limits<double>::quiet_NaN() : result;
    return x < std::numeric_limits<double>::infinity() ? result : x;  // +inf and NaN
}
// The softplus and the sigmoid of one argument share exp(-|x|) (the compiler sees the same expression).
inline double softplus(double x) {  // max(x, 0) + log1p(exp(-|x|))
    const double p = vk::log1p(vk::exp(-std::fabs(x)));
    return (x > 0 ? x : 0.0) + p;
}
inline double sigmoid(double x) {
    const double e = vk::exp(-std::fabs(x));
    return (x >= 0 ? 1.0 : e) / (1.0 + e);
}
inline double log1mexp(double x) {  // log(1 - exp(x)) for x <= 0
    return x < -0.6931471805599453 ? std::log1p(-std::exp(x)) : std::log(-std::expm1(x));
}
inline double gammaln(double x) {  // reentrant, unlike lgamma (which writes the global signgam)
    int sign;
    return lgamma_r(x, &sign);
}
inline double digamma(double x) {
    if (std::isnan(x) || x == -std::numeric_limits<double>::infinity()) return std::numeric_limits<double>::quiet_NaN();
    if (x == std::numeric_limits<double>::infinity()) return x;
    double result = 0.0;
    if (x <= 0.0) {
        if (x == 0.0) return -std::copysign(std::numeric_limits<double>::infinity(), x);  // a pole
        if (x == std::floor(x)) return std::numeric_limits<double>::quiet_NaN();
        // Reflection: psi(1 - x) - psi(x) = pi / tan(pi x), with x less its nearest integer (an exact
        // subtraction) in the tangent.
        const double reduced = x - std::nearbyint(x);
        result = -3.141592653589793238 / std::tan(3.141592653589793238 * reduced);
        x = 1.0 - x;
    }
    while (x < 10.0) {
        result -= 1.0 / x;
        x += 1.0;
    }
    const double r = 1.0 / (x * x);
    const double series = r * (1.0 / 12 - r * (1.0 / 120 - r * (1.0 / 252 - r * (1.0 / 240 - r * (1.0 / 132
                          - r * (691.0 / 32760 - r / 12.0))))));
    return result + std::log(x) - 0.5 / x - series;
}
inline double trigamma(double x) {
    if (std::isnan(x) || x == -std::numeric_limits<double>::infinity()) return std::numeric_limits<double>::quiet_NaN();
    if (x == std::numeric_limits<double>::infinity()) return 0.0;
    double result = 0.0;
    if (x <= 0.0) {
        if (x == std::floor(x)) return std::numeric_limits<double>::infinity();
        // Reflection: psi1(1 - x) + psi1(x) = pi^2 / sin^2(pi x).
        const double s = std::sin(3.141592653589793238 * (x - std::nearbyint(x)));
        result = 9.869604401089358619 / (s * s);
        return result - trigamma(1.0 - x);
    }
    while (x < 10.0) {
        result += 1.0 / (x * x);
        x += 1.0;
    }
    const double r = 1.0 / (x * x);
    const double series = r * (1.0 / 6 - r * (1.0 / 30 - r * (1.0 / 42 - r * (1.0 / 30 - r * (5.0 / 66
                          - r * (691.0 / 2730 - r * 7.0 / 6))))));
    return result + 1.0 / x + 0.5 * r + series / x;
}
template <class T> inline T maximum(T a, T b) { return (a > b || a != a) ? a : b; }
template <class T> inline T minimum(T a, T b) { return (a < b || a != a) ? a : b; }
inline double maximum(double a, float b) { return maximum<double>(a, b); }
inline double minimum(double a, float b) { return minimum<double>(a, b); }
template <class T> inline T clip(T x, T low, T high) { return x < low ? low : (x > high ? high : x); }
inline double sign(double x) { return x > 0 ? 1.0 : (x < 0 ? -1.0 : x); }
inline float sign(float x) { return x > 0 ? 1.0f : (x < 0 ? -1.0f : x); }
// Python's floor division and modulo; 0 for a zero divisor, where C++ would stop the process, and
// NumPy's wrapped quotient for the lowest value over -1, which would stop it too.
template <class T> inline T floor_div(T a, T b) {
    if (b == 0) return 0;
    if constexpr (std::is_signed_v<T>) {
        if (b == -1) return static_cast<T>(std::make_unsigned_t<T>(0) - static_cast<std::make_unsigned_t<T>>(a));
    }
    T q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
template <class T> inline T floor_mod(T a, T b) {
    if (b == 0) return 0;
    if constexpr (std::is_signed_v<T>) {
        if (b == -1) return 0;
    }
    T m = a % b;
    return (m != 0 && ((m < 0) != (b < 0))) ? m + b : m;
}
}  // namespace vk
"""


def _evaluate(fgraph: Any, point: np.ndarray) -> Dict[Any, np.ndarray]:
    """Every variable of the graph at point, by pytensor's Python implementation of each op."""
    from pytensor.graph.basic import Constant

    storage: Dict[Any, List[Any]] = {}
    compute: Dict[Any, List[bool]] = {}
    for variable in fgraph.variables:
        if isinstance(variable, Constant):
            storage[variable], compute[variable] = [variable.data], [True]
        else:
            storage[variable], compute[variable] = [None], [False]
    storage[fgraph.inputs[0]][0] = point
    compute[fgraph.inputs[0]][0] = True
    for node in fgraph.toposort():
        thunk = node.op.make_py_thunk(node, storage, compute, [])
        thunk()
    return {variable: cell[0] for variable, cell in storage.items()}


def rewritten_graph(pytensor: Any, x: Any, outputs: List[Any]) -> Any:
    """The graph of outputs as pytensor's numba backend rewrites it (fused elementwise ops), without in-place
    rewrites: every op then makes a new value, which the generator needs. Pytensor 3 then wraps elementwise
    ops, reductions and scalar reads into graphs of its own for numba (fuse_indexed_into_elemwise); those
    are left out too, so the generator sees the same Elemwise(Composite) graph under pytensor 2 and 3 (an
    unknown name is no error to pytensor 2's excluding)."""
    from pytensor.compile.mode import get_mode
    from pytensor.graph.fg import FunctionGraph

    mode = get_mode("NUMBA").excluding("inplace", "fuse_indexed_into_elemwise")
    fgraph = FunctionGraph([x], outputs, clone=True)
    mode.optimizer.rewrite(fgraph)
    return fgraph


def generate(fgraph: Any, point: np.ndarray) -> Tuple[str, bytes]:
    """The C++ source of the compiled target of fgraph (inputs: the point; outputs: log density, gradient) and the
    table of its constants. Raises Unsupported for an op outside the covered set."""
    from pytensor.graph.basic import Constant

    if len(fgraph.inputs) != 1 or len(fgraph.outputs) != 2:
        raise Unsupported("a graph of other inputs or outputs than (point) -> (log density, gradient)")
    x = fgraph.inputs[0]
    values = _evaluate(fgraph, np.asarray(point, dtype=np.float64))
    n = int(np.size(point))
    # What depends on the point; shapes do not (they are static once the model is frozen).
    dynamic = {x}
    for node in fgraph.toposort():
        if type(node.op).__name__ in ("Shape", "Shape_i"):
            continue
        if any(variable in dynamic for variable in node.inputs):
            dynamic.update(node.outputs)
    for variable in fgraph.variables:
        if isinstance(variable, Constant):
            continue
        value = values.get(variable)
        if value is None:
            raise Unsupported("a variable without a value")
        if np.dtype(getattr(value, "dtype", type(value))) != np.dtype(variable.type.dtype) and \
                not np.isscalar(value):
            raise Unsupported(f"a value of dtype {getattr(value, 'dtype', None)} for {variable.type}")
        static = getattr(variable.type, "shape", None)
        if static is not None and any(s is not None and s != t for s, t in zip(static, np.shape(value))):
            raise Unsupported("a value whose shape differs from its type's")
    generator = _Generator(values, dynamic)
    generator.views[x] = View("x", 0, (n,), (1,), np.float64)
    for node in fgraph.toposort():
        if not any(variable in dynamic for variable in node.outputs):
            continue
        generator.node(node)
    logp, grad = (generator.view(variable) for variable in fgraph.outputs)
    if logp.shape != () or grad.shape != (n,):
        raise Unsupported(f"outputs of shapes {logp.shape} and {grad.shape}")
    table_lines = generator.table_pointers
    arena_bytes = max(generator.arena, 64)
    if arena_bytes <= STACK_LIMIT:
        arena = [f"alignas(64) unsigned char arena[{arena_bytes}];"]
    else:
        arena = ["// Intermediates: allocated once per thread, kept for the thread's later calls.",
                 "static thread_local std::unique_ptr<double[]> block;",
                 f"if (!block) block.reset(new double[{(arena_bytes + 7) // 8}]);",
                 "unsigned char* const arena = reinterpret_cast<unsigned char*>(block.get());"]
    heads, indices, close = _loops((n,), generator.names)
    source = "\n".join([
        "// Generated by vesko.models._pytensor_cpp: a PyMC model's log density and gradient.",
        "#include <cmath>", "#include <cstdint>", "#include <cstring>", "#include <limits>", "#include <memory>", "#include <type_traits>",
        "#include <math.h>",
        _SUPPORT,
        "extern \"C\" const unsigned char vesko_table[];",
        "",
        f"extern \"C\" __attribute__((visibility(\"default\"))) const intptr_t vesko_dimension = {n};",
        "",
        f"extern \"C\" __attribute__((visibility(\"default\"))) VK_CLONES double {ENTRY}(const double* x, "
        "double* grad, intptr_t n, void*) {",
        f"if (n != {n}) return std::numeric_limits<double>::quiet_NaN();",
        *arena, *table_lines,
        "bool failed = false;",
        *generator.lines,
        "if (failed) {",
        f"if (grad) for (intptr_t i = 0; i < {n}; ++i) grad[i] = 0.0;",
        "return -std::numeric_limits<double>::infinity();", "}",
        "if (grad) {", *heads, f"grad[{indices[0]}] = static_cast<double>({grad.at(indices)});", close, "}",
        f"return static_cast<double>({logp.at([])});",
        "}", "",
    ])
    return source, bytes(generator.table)


# The compiler ---------------------------------------------------------------------------------------------------

_COMPILER_LOCK = threading.Lock()
_COMPILER: Dict[str, Optional[Tuple[str, str]]] = {}


def find_compiler() -> Optional[Tuple[str, str]]:
    """The C++ compiler to use and its identity (its --version text): $CXX when set (empty: none), else c++, g++
    or clang++ on the PATH; None when there is none that runs."""
    wanted = os.environ.get("CXX")
    with _COMPILER_LOCK:
        if wanted in _COMPILER:
            return _COMPILER[wanted]
        found = None
        candidates = [wanted] if wanted is not None else ["c++", "g++", "clang++"]
        for candidate in candidates:
            path = shutil.which(candidate) if candidate else None
            if path is None:
                continue
            try:
                version = subprocess.run([path, "--version"], capture_output=True, text=True, timeout=30, check=True)
            except (OSError, subprocess.SubprocessError):
                continue
            found = (path, version.stdout.strip())
            break
        _COMPILER[wanted] = found
        return found


def build_key(compiler: Tuple[str, str]) -> str:
    """What, besides the graph, makes the machine code: generator, compiler and flags."""
    return "\n".join(["C++ route", GENERATOR_VERSION, compiler[0], compiler[1], " ".join(CXX_FLAGS), _SUPPORT])


def compile_library(source: str, table: bytes, compiler: Tuple[str, str], destination: Path) -> None:
    """Compile source (with table embedded) into the shared library destination, written atomically."""
    destination.parent.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="vesko-cpp-", dir=destination.parent) as scratch:
        table_path = Path(scratch) / "table.bin"
        table_path.write_bytes(table + b"\0" * 64)
        if '"' in str(table_path) or "\\" in str(table_path):
            raise OSError(f"the build directory {scratch!r} has a quote or backslash in its name")
        embed = (f'__asm__(".section .rodata\\n.balign 64\\n.globl vesko_table\\n.hidden vesko_table\\n'
                 f'vesko_table:\\n.incbin \\"{table_path}\\"\\n.previous\\n");\n')
        source_path = Path(scratch) / "target.cpp"
        source_path.write_text(source + embed)
        library = Path(scratch) / "target.so"
        result = subprocess.run([compiler[0], *CXX_FLAGS, "-o", str(library), str(source_path)],
                                capture_output=True, text=True)
        if result.returncode != 0:
            raise RuntimeError(f"the C++ compiler failed: {result.stderr.strip()[:2000]}")
        os.replace(library, destination)


def load_library(path: Path, n: int) -> Any:
    """The compiled target in the library at path, as a ctypes function pointer of vesko's signature."""
    library = ctypes.CDLL(str(path))
    dimension = ctypes.c_ssize_t.in_dll(library, "vesko_dimension").value
    if dimension != n:
        raise ValueError(f"the library {path} is for {dimension} coordinates, not {n}")
    function = getattr(library, ENTRY)
    function.restype = ctypes.c_double
    function.argtypes = [ctypes.POINTER(ctypes.c_double), ctypes.POINTER(ctypes.c_double), ctypes.c_ssize_t,
                         ctypes.c_void_p]
    function._vesko_library = library  # keeps the library referenced as long as the function
    return function


def source_key(source: str, table: bytes, compiler: Tuple[str, str]) -> str:
    text = build_key(compiler) + "\n" + source + "\n" + hashlib.sha256(table).hexdigest()
    return hashlib.sha256(text.encode()).hexdigest()
