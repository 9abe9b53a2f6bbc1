"""The metric (inverse mass matrix) of the adaptive NUTS: what a run learned, and what a run can start from."""

from __future__ import annotations

import math
import numbers
from typing import Any, Dict, Mapping, Optional, Tuple

import numpy as np
import numpy.typing as npt

# The kinds vesko.sample(metric=...) accepts by name; "auto" learns a low-rank metric and reports it as "diag"
# when it kept no direction.
METRIC_NAMES = ("diag", "dense", "low_rank", "auto", "unit")
_ORTHONORMAL_TOLERANCE = 1e-6
# The settings of the low-rank fit vesko.sample(metric_options=...) takes, with their defaults.
LOW_RANK_OPTIONS = {"max_rank": None, "eigenvalue_cutoff": 2.0, "shrinkage": 2.0}


class Metric:
    """An inverse metric M^-1 of the adaptive NUTS: the covariance its momenta move the chain along.

    kind: "diag" (M^-1 = diag(diagonal)), "dense" (M^-1 = dense) or "low_rank"
        (M^-1 = S (I + U diag(values - 1) U^T) S with S = diag(scale)^(1/2) and U = vectors, of orthonormal columns).
    diagonal: the diagonal of M^-1, for every kind. rank: the number of low-rank directions (0 otherwise).

    Build one with Metric.diag(array), Metric.dense(matrix), Metric.low_rank(scale, vectors, values) or
    Metric.from_array(array) (1-D: diagonal, 2-D: dense), or take one from `result.metric[chain]`; pass it as
    `vesko.sample(..., metric=that)` to start the warm-up from it (or, with tune=0, to sample with it as is).
    Every entry is checked when it is made: finite, positive (definite) and of consistent shapes.
    """

    __slots__ = ("kind", "diagonal", "dense_matrix", "scale", "vectors", "values")

    def __init__(self, kind: str, *, diagonal: Optional[npt.ArrayLike] = None, dense: Optional[npt.ArrayLike] = None,
                 scale: Optional[npt.ArrayLike] = None, vectors: Optional[npt.ArrayLike] = None,
                 values: Optional[npt.ArrayLike] = None) -> None:
        self.kind = kind
        self.dense_matrix: Optional[np.ndarray] = None
        self.scale: Optional[np.ndarray] = None
        self.vectors: Optional[np.ndarray] = None
        self.values: Optional[np.ndarray] = None
        if kind == "diag":
            self.diagonal = _positive_vector(diagonal, "the diagonal")
        elif kind == "dense":
            self.dense_matrix = _positive_definite(dense)
            self.diagonal = np.ascontiguousarray(np.diagonal(self.dense_matrix))
        elif kind == "low_rank":
            self.scale = _positive_vector(scale, "the scale")
            n = self.scale.shape[0]
            self.values = _positive_vector(values, "the low-rank values", allow_empty=True)
            self.vectors = _matrix(vectors, "the low-rank vectors", (n, self.values.shape[0]))
            k = self.values.shape[0]
            if k > n:
                raise ValueError(f"metric: a low-rank metric of {n} coordinates has at most {n} directions; got {k}")
            if k and np.max(np.abs(self.vectors.T @ self.vectors - np.eye(k))) > _ORTHONORMAL_TOLERANCE:
                raise ValueError("metric: the low-rank vectors must be orthonormal columns (U^T U = I)")
            middle = 1.0 + (self.vectors ** 2) @ (self.values - 1.0) if k else np.ones(n)
            self.diagonal = self.scale * middle
        else:
            raise ValueError(f"metric kind must be 'diag', 'dense' or 'low_rank'; got {kind!r}")
        for array in (self.diagonal, self.dense_matrix, self.scale, self.vectors, self.values):
            if array is not None:
                array.setflags(write=False)

    @classmethod
    def diag(cls, diagonal: npt.ArrayLike) -> "Metric":
        """A diagonal inverse metric: the variances the momenta assume per coordinate."""
        return cls("diag", diagonal=diagonal)

    @classmethod
    def dense(cls, matrix: npt.ArrayLike) -> "Metric":
        """A dense inverse metric: a symmetric positive definite (n, n) matrix, for example a covariance."""
        return cls("dense", dense=matrix)

    @classmethod
    def low_rank(cls, scale: npt.ArrayLike, vectors: npt.ArrayLike, values: npt.ArrayLike) -> "Metric":
        """M^-1 = S (I + U diag(values - 1) U^T) S, S = diag(scale)^(1/2), U = vectors (n, k), orthonormal."""
        return cls("low_rank", scale=scale, vectors=vectors, values=values)

    @classmethod
    def from_array(cls, array: npt.ArrayLike) -> "Metric":
        """A diagonal (1-D array) or dense (2-D array) inverse metric."""
        values = np.asarray(array)
        if values.ndim == 1:
            return cls.diag(values)
        if values.ndim == 2:
            return cls.dense(values)
        raise ValueError(f"metric: an inverse metric array must be 1-D (diagonal) or 2-D (dense); got shape "
                         f"{values.shape}")

    @property
    def size(self) -> int:
        """The number of coordinates."""
        return int(self.diagonal.shape[0])

    @property
    def rank(self) -> int:
        """The number of low-rank directions (0 for a diagonal or dense metric)."""
        return 0 if self.values is None else int(self.values.shape[0])

    def to_dense(self) -> npt.NDArray[np.float64]:
        """M^-1 as an (n, n) array (O(n^2) memory: for inspection of small metrics)."""
        if self.kind == "diag":
            return np.diag(self.diagonal)
        if self.kind == "dense":
            assert self.dense_matrix is not None
            return self.dense_matrix.copy()
        assert self.scale is not None and self.vectors is not None and self.values is not None
        root = np.sqrt(self.scale)
        middle = np.eye(self.size) + (self.vectors * (self.values - 1.0)) @ self.vectors.T
        return root[:, None] * middle * root[None, :]

    def core_arguments(self) -> Tuple[Any, ...]:
        """The tuple adaptive_nuts_chain's initial_metric takes."""
        if self.kind == "diag":
            return ("diag", self.diagonal)
        if self.kind == "dense":
            return ("dense", self.dense_matrix)
        return ("low_rank", self.scale, self.vectors, self.values)

    def __getstate__(self) -> Dict[str, Any]:
        return {name: getattr(self, name) for name in self.__slots__}

    def __setstate__(self, state: Dict[str, Any]) -> None:
        for name in self.__slots__:
            object.__setattr__(self, name, state[name])

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Metric):
            return NotImplemented
        return self.kind == other.kind and all(
            (mine is None and theirs is None) or (mine is not None and theirs is not None and
                                                  np.array_equal(mine, theirs))
            for mine, theirs in ((getattr(self, name), getattr(other, name)) for name in self.__slots__[1:]))

    __hash__ = None  # type: ignore[assignment]

    def __repr__(self) -> str:
        rank = f", rank {self.rank}" if self.kind == "low_rank" else ""
        return f"<vesko.Metric {self.kind!r} of {self.size} coordinates{rank}>"


def _positive_vector(value: Any, what: str, allow_empty: bool = False) -> np.ndarray:
    try:
        array = np.array(value, dtype=np.float64)
    except (TypeError, ValueError):
        raise TypeError(f"metric: {what} must be a 1-D array of floats; got {value!r}") from None
    if array.ndim != 1 or (array.shape[0] == 0 and not allow_empty):
        raise ValueError(f"metric: {what} must be a non-empty 1-D array; got shape {array.shape}")
    if not np.all(np.isfinite(array)) or not np.all(array > 0.0):
        raise ValueError(f"metric: {what} must hold finite, positive numbers; got {array!r}")
    return array


def _matrix(value: Any, what: str, shape: Tuple[int, int]) -> np.ndarray:
    try:
        array = np.array(value, dtype=np.float64)
    except (TypeError, ValueError):
        raise TypeError(f"metric: {what} must be a 2-D array of floats; got {value!r}") from None
    if array.ndim == 1 and array.shape[0] == 0 and shape[1] == 0:
        array = array.reshape(shape)
    if array.shape != shape:
        raise ValueError(f"metric: {what} must have shape {shape}; got {array.shape}")
    if not np.all(np.isfinite(array)):
        raise ValueError(f"metric: {what} must be finite")
    return array


def _positive_definite(value: Any) -> np.ndarray:
    try:
        array = np.array(value, dtype=np.float64)
    except (TypeError, ValueError):
        raise TypeError(f"metric: a dense inverse metric must be a 2-D array of floats; got {value!r}") from None
    if array.ndim != 2 or array.shape[0] != array.shape[1] or array.shape[0] == 0:
        raise ValueError(f"metric: a dense inverse metric must be a square (n, n) array; got shape {array.shape}")
    if not np.all(np.isfinite(array)):
        raise ValueError("metric: a dense inverse metric must be finite")
    if not np.allclose(array, array.T, rtol=1e-10, atol=0.0):
        raise ValueError("metric: a dense inverse metric must be symmetric")
    try:
        np.linalg.cholesky(array)
    except np.linalg.LinAlgError:
        raise ValueError("metric: a dense inverse metric must be positive definite") from None
    return array


def resolve(metric: Any, n: int) -> Tuple[str, Optional[Metric]]:
    """The core's metric name and the metric to start from, for vesko.sample(metric=...) on n coordinates."""
    if isinstance(metric, str):
        if metric not in METRIC_NAMES:
            raise ValueError(f"metric must be one of {', '.join(map(repr, METRIC_NAMES))}, a vesko.Metric or an "
                             f"inverse metric array; got {metric!r}")
        return metric, None
    if isinstance(metric, Metric):
        start = metric
    elif isinstance(metric, (np.ndarray, list, tuple)):
        start = Metric.from_array(metric)
    else:
        raise TypeError(f"metric must be a name ({', '.join(map(repr, METRIC_NAMES))}), a vesko.Metric or an "
                        f"inverse metric array; got {metric!r}")
    if start.size != n:
        raise ValueError(f"metric: the metric has {start.size} coordinates but x0 has {n}")
    return start.kind, start


def from_chain(result: Dict[str, Any]) -> Optional[Metric]:
    """The metric a chain of adaptive_nuts_chain ended with (None for a unit metric)."""
    kind = result.get("metric")
    if kind == "unit" or kind is None:
        return None
    if "low_rank_values" in result:
        metric = Metric.low_rank(result["low_rank_scale"], result["low_rank_vectors"], result["low_rank_values"])
        if kind == "diag":  # "auto" kept no direction
            return Metric.diag(metric.scale)
        return metric
    inv_metric = np.asarray(result["inv_metric"])
    return Metric.dense(inv_metric) if inv_metric.ndim == 2 else Metric.diag(inv_metric)


def low_rank_options(options: Optional[Mapping[str, Any]], metric_name: str) -> Dict[str, Any]:
    """The core's keywords for vesko.sample(metric_options=...) with the metric named metric_name, checked."""
    if options is None:
        return {}
    if not isinstance(options, Mapping):
        raise TypeError(f"metric_options must be None or a dict; got {options!r}")
    unknown = sorted(map(str, set(options) - set(LOW_RANK_OPTIONS)))
    if unknown:
        raise ValueError(f"metric_options takes {', '.join(map(repr, LOW_RANK_OPTIONS))}; got {', '.join(unknown)}")
    if options and metric_name not in ("low_rank", "auto"):
        raise ValueError(f"metric_options apply to metric='low_rank' or 'auto' (or a low-rank vesko.Metric); "
                         f"got a {metric_name!r} metric")
    keywords: Dict[str, Any] = {}
    for name, value in options.items():
        if name == "max_rank":
            if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
                raise TypeError(f"metric_options['max_rank'] must be an int >= 0; got {value!r}")
            if not 0 <= int(value) <= 2 ** 40:
                raise ValueError(f"metric_options['max_rank'] must be an int >= 0; got {value!r}")
            keywords[name] = int(value)
            continue
        if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
            raise TypeError(f"metric_options[{name!r}] must be a real number; got {value!r}")
        minimum = 1.0 if name == "eigenvalue_cutoff" else 0.0
        if not (math.isfinite(float(value)) and float(value) >= minimum):
            raise ValueError(f"metric_options[{name!r}] must be finite and >= {minimum:g}; got {value!r}")
        keywords[name] = float(value)
    return keywords
