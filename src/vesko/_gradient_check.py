"""The gradient check: a hand-written gradient against central finite differences of the log density."""

from __future__ import annotations

import math
import warnings
from typing import Any, Callable, Iterator, Optional, Tuple

import numpy as np
import numpy.typing as npt

# Random directions the gradient is checked along.
_DIRECTIONS = 3
# Steps of the finite differences: from the largest down by factors of 4, 17 in all (nine decades), so that
# some step suits coordinates of any scale; the estimate with the smallest error bound is used.
_STEP_FACTOR = 4.0
_STEPS = 17
# Relative rounding error allowed in one evaluation of the log density (about 500 units in the last place:
# sums of many terms lose more than one).
_VALUE_ROUNDING = 1e-13
# A disagreement beyond this share of the derivative (after the error bound) is a wrong gradient; a sign
# error, a factor of two or a swapped coordinate are far beyond it.
_RELATIVE_TOLERANCE = 1e-2
_ERROR_BOUND_FACTOR = 4.0
# Coordinates named in the error.
_NAMED = 5


def check_gradient(log_density: Callable[[npt.NDArray[np.float64]], Any],
                   grad_log_density: Optional[Callable[[npt.NDArray[np.float64]], Any]],
                   x: npt.ArrayLike) -> None:
    """Check a gradient against central finite differences of the log density at `x`.

    The derivative along a few random directions, and on a mismatch along each coordinate, is compared with
    central differences at steps over nine decades (the one with the smallest error bound counts), allowing
    for rounding. Raises ValueError naming the coordinates and both values when they disagree beyond that;
    returns None when they agree (or when the log density is too rough near x to tell). `vesko.sample` runs
    this check at the first chain's start unless `check_gradient=False`.

    log_density: x -> float, or a compiled target (see vesko.compiled) with grad_log_density None.
    grad_log_density: x -> array of len(x). For one callable f(x) -> (value, gradient), pass
        `lambda x: f(x)[0], lambda x: f(x)[1]`.
    x: the point, a 1-D array of floats where the log density is finite.
    """
    from vesko import _core

    if log_density is None or not (callable(log_density) or _core.is_compiled_target(log_density)):
        raise TypeError(f"log_density must be callable; got {log_density!r}")
    try:
        point = np.array(x, dtype=np.float64, ndmin=1)
    except (TypeError, ValueError):
        raise TypeError(f"x must be a 1-D array of floats; got {x!r}") from None
    if point.ndim != 1 or point.size == 0:
        raise ValueError(f"x must be a non-empty 1-D array of floats; got shape {point.shape}")
    if not np.all(np.isfinite(point)):
        raise ValueError(f"x must be finite; got {point!r}")
    if log_density is not None and _core.is_compiled_target(log_density):
        if grad_log_density is not None:
            raise TypeError("grad_log_density must be None when log_density is a compiled target, which gives the "
                            f"gradient itself; got {grad_log_density!r}")
        compiled = log_density

        def value_and_grad(at: np.ndarray) -> Tuple[Any, Any]:
            return _core.compiled_value_and_grad(compiled, at)

        def value(at: np.ndarray) -> Any:
            return _core.compiled_value_and_grad(compiled, at)[0]
    else:
        if not callable(log_density):
            raise TypeError(f"log_density must be callable; got {log_density!r}")
        if not callable(grad_log_density):
            raise TypeError(f"grad_log_density must be callable; got {grad_log_density!r}")
        def value(at: np.ndarray) -> Any:
            return log_density(at)

        def value_and_grad(at: np.ndarray) -> Tuple[Any, Any]:
            return log_density(at.copy()), grad_log_density(at.copy())

    value0, gradient = value_and_grad(point.copy())
    value0 = float(value0)
    gradient = np.asarray(gradient, dtype=np.float64)
    if not math.isfinite(value0):
        raise ValueError(f"x: the log density must be finite at x to check the gradient; got {value0!r} at {point!r}")
    if gradient.shape != point.shape:
        raise ValueError(f"the gradient must have shape {point.shape}; at x it has shape {gradient.shape}")
    if not np.all(np.isfinite(gradient)):
        raise ValueError(f"the gradient must be finite at x; got {gradient!r}")
    _check_at(_quiet(value), point, value0, gradient, np.random.default_rng(0))


def _quiet(value: Callable[[np.ndarray], Any], lower: Optional[np.ndarray] = None,
           upper: Optional[np.ndarray] = None) -> Callable[[np.ndarray], float]:
    """The log density at the probe points: NaN where it raises or warns (a step may leave its domain, or its
    bounds), without the warnings reaching the user."""

    def probed(at: np.ndarray) -> float:
        if lower is not None and upper is not None and not np.all((at > lower) & (at < upper)):
            return math.nan
        try:
            with warnings.catch_warnings(), np.errstate(all="ignore"):
                warnings.simplefilter("ignore")
                return float(value(at.copy()))
        except Exception:
            return math.nan

    return probed


def _check_at(value: Callable[[np.ndarray], float], point: np.ndarray, value0: float, gradient: np.ndarray,
              rng: np.random.Generator) -> None:
    """Raise ValueError if `gradient` disagrees with finite differences of `value` at `point`."""
    n = point.size
    largest_step = 0.125 * (1.0 + float(np.max(np.abs(point))))
    for _ in range(_DIRECTIONS):
        direction = rng.standard_normal(n)
        direction /= np.linalg.norm(direction)
        if _disagrees(value, point, value0, gradient, direction, largest_step):
            _raise_mismatch(value, point, value0, gradient, direction, largest_step)


def _central_differences(value: Callable[[np.ndarray], float], point: np.ndarray, value0: float,
                         direction: np.ndarray, largest_step: float) -> Iterator[Tuple[float, float]]:
    """Central differences along `direction` from the largest step down, each with its rounding bound (NaN and
    inf where the log density was not finite at a probe)."""
    step = largest_step
    for _ in range(_STEPS):
        forward, backward = value(point + step * direction), value(point - step * direction)
        if math.isfinite(forward) and math.isfinite(backward):
            rounding = _VALUE_ROUNDING * (abs(forward) + abs(backward) + abs(value0)) / step
            yield (forward - backward) / (2.0 * step), rounding
        else:
            yield math.nan, math.inf
        step /= _STEP_FACTOR


def _allowed(estimate: float, bound: float, claimed: float, claimed_rounding: float) -> float:
    return _ERROR_BOUND_FACTOR * bound + claimed_rounding + _RELATIVE_TOLERANCE * max(abs(estimate), abs(claimed))


def _compare(value: Callable[[np.ndarray], float], point: np.ndarray, value0: float, gradient: np.ndarray,
             direction: np.ndarray, largest_step: float) -> Optional[float]:
    """None if the gradient agrees with finite differences along `direction` (or they cannot tell), else the
    finite-difference derivative it disagrees with.

    Steps go from the largest down and stop once two in a row agree, so a right gradient usually costs four
    evaluations of the log density per direction; a disagreement is decided on all steps, by the estimate with
    the smallest error bound (the change from the next coarser step, which bounds the truncation error and
    shows noise, plus rounding)."""
    claimed = float(gradient @ direction)
    # Rounding of the dot product itself.
    claimed_rounding = 4.0 * float(np.finfo(np.float64).eps) * float(np.abs(gradient) @ np.abs(direction)) \
        * math.sqrt(direction.size)
    best: Optional[Tuple[float, float]] = None
    previous = math.nan
    agreed = False
    for estimate, rounding in _central_differences(value, point, value0, direction, largest_step):
        # Agreement counts only at a step whose rounding is small beside the derivative: where rounding
        # dominates, anything agrees.
        agrees = (math.isfinite(estimate)
                  and _ERROR_BOUND_FACTOR * rounding <= _RELATIVE_TOLERANCE * max(abs(estimate), abs(claimed))
                  and abs(estimate - claimed) <= _allowed(estimate, rounding, claimed, claimed_rounding))
        if agrees and agreed:
            return None
        agreed = agrees
        if math.isfinite(estimate) and math.isfinite(previous):
            bound = abs(estimate - previous) + rounding
            if best is None or bound < best[1]:
                best = (estimate, bound)
        previous = estimate
    if best is None:
        return None
    estimate, bound = best
    if abs(estimate - claimed) > _allowed(estimate, bound, claimed, claimed_rounding):
        return estimate
    return None


def _disagrees(value: Callable[[np.ndarray], float], point: np.ndarray, value0: float, gradient: np.ndarray,
               direction: np.ndarray, largest_step: float) -> bool:
    return _compare(value, point, value0, gradient, direction, largest_step) is not None


def _raise_mismatch(value: Callable[[np.ndarray], float], point: np.ndarray, value0: float, gradient: np.ndarray,
                    direction: np.ndarray, largest_step: float) -> None:
    n = point.size
    where = np.array2string(point, threshold=12, precision=6)
    wrong = []
    for i in range(n):
        axis = np.zeros(n)
        axis[i] = 1.0
        coordinate_step = 0.125 * (1.0 + abs(float(point[i])))
        estimate = _compare(value, point, value0, gradient, axis, coordinate_step)
        if estimate is not None:
            wrong.append((i, float(gradient[i]), estimate))
            if len(wrong) > _NAMED:
                break
    advice = ("check the gradient (its sign, constant factors, the order of the coordinates, that it belongs "
              "to this log density), or pass check_gradient=False to vesko.sample if the log density is "
              "too rough for finite differences")
    if wrong:
        listed = "; ".join(f"coordinate {i}: gradient {given:.6g}, finite difference {estimate:.6g}"
                           for i, given, estimate in wrong[:_NAMED])
        more = " (and more)" if len(wrong) > _NAMED else ""
        raise ValueError(f"the gradient disagrees with finite differences of the log density at x = {where}: "
                         f"{listed}{more}. {advice[0].upper()}{advice[1:]}")
    estimate = _compare(value, point, value0, gradient, direction, largest_step)
    raise ValueError(f"the gradient disagrees with finite differences of the log density at x = {where}: "
                     f"along a random direction the gradient gives a derivative of {float(gradient @ direction):.6g}, "
                     f"finite differences {estimate:.6g} (no single coordinate is off by itself). "
                     f"{advice[0].upper()}{advice[1:]}")


def check_start(target: Any, x: np.ndarray, lower: np.ndarray, upper: np.ndarray) -> None:
    """vesko.sample's check at a chain's start, for any of its targets (pair, value_and_grad, compiled); the
    probe points stay inside the bounds."""
    value0, gradient = target.value_and_grad(x.copy())
    _check_at(_quiet(target.log_density, lower, upper), x, float(value0), np.asarray(gradient, dtype=np.float64),
              np.random.default_rng(0))
