"""PyTorch log densities for vesko.sample(torch_logdensity=fn, x0=params): `fn(params) -> scalar tensor` of a
tensor or a pytree (dicts, lists, tuples, named tuples) of tensors, as torch.func takes it. The function runs
in float64 on the CPU; its gradient comes from reverse-mode autodiff with respect to every leaf (the same
numbers as torch.func.grad_and_value, at half its fixed cost per call), and the draws go back into the
pytree's structure. PyTorch is imported only when this is used.
"""

from __future__ import annotations

import functools
import math
from typing import Any, Callable, List, Sequence, Tuple

import numpy as np

from vesko.models._layout import ParameterLayout


def _import_torch() -> Any:
    try:
        import torch
        import torch.utils._pytree  # noqa: F401 - flattening and rebuilding the pytree
    except ImportError:
        raise ImportError("torch_logdensity= needs PyTorch, an optional dependency: pip install 'vesko[torch]' "
                          "(a CPU-only build is enough)") from None
    return torch


def _unflatten(template: Any, leaves: List[Any]) -> Any:
    """The structure of `template` (x0 with NumPy leaves) with `leaves` in place of its own."""
    from torch.utils import _pytree

    return _pytree.tree_unflatten(leaves, _pytree.tree_structure(template))


def _leaf_name(path: Tuple[Any, ...]) -> str:
    """A variable name for a leaf, as the JAX route names it: dict keys and attributes joined by ".",
    positions as "[i]"; "x" for the root itself or a position at the top ("x[0]")."""
    name = ""
    for entry in path:
        if hasattr(entry, "key"):
            name += f".{entry.key}"
        elif hasattr(entry, "name"):
            name += f".{entry.name}"
        elif hasattr(entry, "idx"):
            name += f"[{entry.idx}]"
        else:
            name += str(entry)
    if not name or name.startswith("["):
        return "x" + name
    return name.lstrip(".")


def _float64_leaves(params: Any) -> Tuple[List[Tuple[Any, ...]], List[np.ndarray], Any]:
    """The paths of x0's leaves, the leaves as float64 NumPy arrays, and x0 rebuilt with them."""
    torch = _import_torch()
    from torch.utils import _pytree

    with_paths, treedef = _pytree.tree_flatten_with_path(params)
    if not with_paths:
        raise ValueError(f"x0 must hold at least one parameter; got {params!r}")
    paths, leaves = [], []
    for path, leaf in with_paths:
        where = "x0" + _pytree.keystr(path)
        try:
            tensor = torch.as_tensor(leaf.detach() if isinstance(leaf, torch.Tensor) else leaf)
        except Exception:
            raise TypeError(f"{where} must be a tensor or array of real numbers; got {leaf!r}") from None
        if tensor.is_complex():
            raise TypeError(f"{where} must be real (floating, integer or boolean); got dtype {tensor.dtype}")
        paths.append(path)
        leaves.append(np.array(tensor.to(device="cpu", dtype=torch.float64).numpy(), dtype=np.float64))
    return paths, leaves, _pytree.tree_unflatten(leaves, treedef)


class _RowEvaluation:
    """Writes the log density at a flat float64 point, then its gradient, into a row of n + 1 float64 values.

    The point's memory is handed to PyTorch as it is (each leaf a view of its slice, no copy); each leaf is a
    tensor of its own requiring a gradient, so the backward pass gives each leaf's gradient apart (no slicing
    of a flat tensor in the graph), copied once into its place in the row.
    """

    def __init__(self, fn: Callable[[Any], Any], layout: ParameterLayout, template: Any) -> None:
        import torch
        from torch.utils import _pytree

        self._torch = torch
        self._tree_unflatten = _pytree.tree_unflatten
        self._fn = fn
        self._treedef = _pytree.tree_structure(template)
        self._slices = [(offset, offset + math.prod(shape), shape)
                        for offset, shape in zip(layout.offsets, layout.shapes)]

    def __call__(self, point: np.ndarray, row: Any) -> None:
        torch = self._torch
        flat = torch.from_numpy(point)
        leaves = [flat[start:stop].view(shape).detach().requires_grad_(True) for start, stop, shape in self._slices]
        with torch.enable_grad():
            value = self._fn(self._tree_unflatten(leaves, self._treedef))
            gradients: Sequence[Any] = (torch.autograd.grad(value, leaves, allow_unused=True)
                                        if value.requires_grad else [None] * len(leaves))
        row[0] = value.detach()
        for (start, stop, _), gradient in zip(self._slices, gradients):
            if gradient is None:  # the value does not depend on this leaf
                row[1 + start:1 + stop] = 0.0
            else:
                row[1 + start:1 + stop] = gradient.reshape(-1)


class _TorchBatchedCall:
    """function(points, count) for vesko._core.EvaluationBatch: the first count rows, one after the other (each
    row by itself, so a chain draws the same whatever shares its batch), into one reused output array.

    PyTorch runs on one thread during the call. Its pool of threads gains nothing on a log density's small
    operations, and its threads spin between operations while the chains need the CPUs: on 2 busy CPUs the
    default pool of 2 made a 25-coefficient logistic regression's gradient cost 10 to 15 times the CPU time.
    The setting is PyTorch's own for the calling thread and the threads it starts later, so it is put back
    after the call, to what it was where this object was made.
    """

    def __init__(self, evaluate: _RowEvaluation, capacity: int, n: int) -> None:
        import torch

        self._evaluate = evaluate
        self._out = np.zeros((capacity, n + 1))
        self._rows = torch.from_numpy(self._out)
        self._torch = torch
        self._threads = torch.get_num_threads()

    def __call__(self, points: np.ndarray, count: int) -> np.ndarray:
        torch = self._torch
        torch.set_num_threads(1)
        try:
            for index in range(count):
                self._evaluate(points[index], self._rows[index])
        finally:
            torch.set_num_threads(self._threads)
        return self._out


class TorchLogDensity:
    """x -> (log density, gradient) for the core, from a PyTorch function of a parameter pytree.

    `x0` is the flat float64 start (the leaves in the order of torch.utils._pytree, each in C order); `layout`
    maps flat draws back to the pytree. Runs take `batched_target`, whose chains on threads share one call per
    round of evaluations, so that only one thread runs PyTorch at a time. Pickles as the function and the
    start.
    """

    def __init__(self, fn: Callable[[Any], Any], params: Any, check: bool = True) -> None:
        if not callable(fn):
            raise TypeError(f"torch_logdensity must be callable, fn(params) -> scalar tensor; got {fn!r}")
        _import_torch()
        from torch.utils import _pytree

        paths, leaves, template = _float64_leaves(params)
        self._fn = fn
        self._template = template
        self.x0 = np.concatenate([leaf.reshape(-1) for leaf in leaves])
        names = [_leaf_name(path) for path in paths]
        if len(set(names)) < len(names):
            names = ["x" + _pytree.keystr(path) for path in paths]
        self.layout = ParameterLayout(names, [leaf.shape for leaf in leaves], [np.float64] * len(leaves),
                                      functools.partial(_unflatten, template))
        self._evaluate = _RowEvaluation(fn, self.layout, template)
        if check:
            self._check()

    def _check(self) -> None:
        """The function at x0: a real floating-point scalar tensor with a gradient."""
        import torch
        from torch.utils import _pytree

        leaves = [torch.from_numpy(leaf.copy()).requires_grad_(True)
                  for leaf in _pytree.tree_leaves(self._template)]
        try:
            with torch.enable_grad():
                value = self._fn(_pytree.tree_unflatten(leaves, _pytree.tree_structure(self._template)))
        except Exception as error:
            raise TypeError(f"torch_logdensity must be a PyTorch function of the pytree x0, fn(params) -> scalar "
                            f"tensor; calling it at x0 raised {type(error).__name__}: {error}") from error
        if not isinstance(value, torch.Tensor):
            raise TypeError(f"torch_logdensity must return a scalar tensor (its gradient comes from PyTorch's "
                            f"autodiff); it returns {type(value).__name__} {value!r}")
        if value.shape != ():
            raise ValueError(f"torch_logdensity must return a scalar log density; it returns a tensor of shape "
                             f"{tuple(value.shape)}")
        if not value.is_floating_point():
            raise TypeError(f"torch_logdensity must return a real floating-point scalar (autodiff needs one); it "
                            f"returns dtype {value.dtype}")
        if not value.requires_grad:
            raise ValueError("torch_logdensity's value does not depend on the parameters through PyTorch's autodiff "
                             "at x0 (computed outside PyTorch, detached, or constant), so it has no gradient")
        try:
            self(self.x0)
        except Exception as error:
            raise TypeError(f"torch_logdensity must be differentiable by PyTorch's autodiff; differentiating it "
                            f"at x0 raised {type(error).__name__}: {error}") from error

    def batched_function(self, capacity: int) -> Callable[[np.ndarray, int], np.ndarray]:
        """function(points, count) -> array (capacity, 1 + n) of values and gradients (see vesko.models._batched)."""
        return _TorchBatchedCall(self._evaluate, capacity, self.x0.size)

    def batched_target(self, chains: int, cores: Any, backend: str, executor: Any) -> Any:
        """The Target that runs this density's chains in one batch, and the chains that run at once. One batch:
        PyTorch's eager calls hold the GIL between operations, so batches on other threads would gain little,
        and one call at a time leaves PyTorch's own threads the CPUs for large operations."""
        from vesko.models._batched import BatchedTarget, concurrent_chains

        concurrent = concurrent_chains(chains, cores, backend, executor)
        return BatchedTarget(self.batched_function, self.x0.size, concurrent), concurrent

    def __call__(self, x: np.ndarray) -> Tuple[float, np.ndarray]:
        point = np.array(x, dtype=np.float64)  # PyTorch shares its memory; a copy, as x may be read-only
        row = np.empty(point.size + 1)
        self._evaluate(point, _import_torch().from_numpy(row))
        return float(row[0]), row[1:]

    def __reduce__(self) -> Any:
        return _rebuild, (self._fn, self._template)


def _rebuild(fn: Callable[[Any], Any], params: Any) -> TorchLogDensity:
    return TorchLogDensity(fn, params, check=False)  # checked where it was made
