"""Where each named parameter of a structured model sits in the flat vector the sampler moves."""

from __future__ import annotations

import math
from typing import Any, Callable, Dict, List, Sequence, Tuple

import numpy as np


class ParameterLayout:
    """Names, shapes and dtypes of a model's parameters, laid one after the other (each in C order) in a
    flat vector, and how to rebuild the user's structure (a pytree, a dict) from arrays of them.

    `rebuild` takes the list of per-parameter arrays in order and returns the structure; it must pickle
    (a SampleResult carries the layout).
    """

    def __init__(self, names: Sequence[str], shapes: Sequence[Tuple[int, ...]], dtypes: Sequence[Any],
                 rebuild: Callable[[List[np.ndarray]], Any]) -> None:
        self.names = tuple(names)
        self.shapes = tuple(tuple(int(size) for size in shape) for shape in shapes)
        self.dtypes = tuple(np.dtype(dtype) for dtype in dtypes)
        self.rebuild = rebuild
        sizes = [math.prod(shape) for shape in self.shapes]
        self.offsets = tuple(int(offset) for offset in np.cumsum([0] + sizes[:-1]))
        self.size = int(sum(sizes))

    def split(self, flat: np.ndarray) -> List[np.ndarray]:
        """Per-parameter arrays from flat draws of shape (..., size): each (..., *shape), in its dtype."""
        lead = flat.shape[:-1]
        return [np.array(flat[..., offset:offset + math.prod(shape)].reshape(lead + shape), dtype=dtype, order="C")
                for offset, shape, dtype in zip(self.offsets, self.shapes, self.dtypes)]

    def named(self, flat: np.ndarray) -> Dict[str, np.ndarray]:
        """{name: array (..., *shape)} from flat draws of shape (..., size)."""
        return dict(zip(self.names, self.split(flat)))

    def structured(self, flat: np.ndarray) -> Any:
        """The user's structure with arrays (..., *shape) as its leaves."""
        return self.rebuild(self.split(flat))
