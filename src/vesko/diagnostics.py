"""Convergence diagnostics of MCMC draws, in NumPy alone: rank-normalised split R-hat, bulk and tail effective
sample size, Monte Carlo standard error of the mean, and E-BFMI.

The estimators are those of Vehtari, Gelman, Simpson, Carpenter and Bürkner (2021), "Rank-normalization,
folding, and localization: an improved R-hat for assessing convergence of MCMC", Bayesian Analysis 16(2):
split chains, ranks normalised with Blom's offset 3/8, autocorrelations summed by Geyer's initial monotone
sequence. They match the values ArviZ reports to rounding.

Every function takes draws shaped (chains, draws) or (chains, draws, *shape) and returns one value per
coordinate (a float for 2-D input, an array of `shape` otherwise). Where an estimate does not exist (fewer
than 4 draws per chain, a draw that is not finite, or a coordinate that never changed) it is NaN.
"""

from __future__ import annotations

import math
from typing import Any, Dict, Tuple, Union

import numpy as np
import numpy.typing as npt

__all__ = ["rhat", "ess_bulk", "ess_tail", "ess_mean", "mcse_mean", "e_bfmi", "rhat_and_ess"]

Estimate = Union[float, npt.NDArray[np.float64]]

_MIN_DRAWS = 4
_TAIL_PROBABILITIES = (0.05, 0.95)


def rhat(draws: npt.ArrayLike) -> Estimate:
    """Rank-normalised split R-hat: the larger of the bulk R-hat (of the rank-normalised draws) and the tail
    R-hat (of the rank-normalised distances from the median). Needs at least 2 chains (one chain gives NaN);
    values above 1.01 say the chains have not mixed."""
    values, shape = _as_chains("draws", draws)
    return _shaped(_rhat(values, _rank_normalised(_split_chains(values))), shape)


def ess_bulk(draws: npt.ArrayLike) -> Estimate:
    """Bulk effective sample size: of the rank-normalised split chains, for estimates of the centre."""
    values, shape = _as_chains("draws", draws)
    return _shaped(_ess_bulk(values, _rank_normalised(_split_chains(values))), shape)


def ess_tail(draws: npt.ArrayLike) -> Estimate:
    """Tail effective sample size: the smaller of those of the indicators of the 5% and 95% quantiles, for
    estimates of the tails (quantiles, intervals)."""
    values, shape = _as_chains("draws", draws)
    return _shaped(_ess_tail(values), shape)


def ess_mean(draws: npt.ArrayLike) -> Estimate:
    """Effective sample size of the mean: of the split chains as they are (not rank-normalised)."""
    values, shape = _as_chains("draws", draws)
    return _shaped(_invalid_to_nan(values, _ess_of_split(_split_chains(values))), shape)


def mcse_mean(draws: npt.ArrayLike) -> Estimate:
    """Monte Carlo standard error of the mean: the draws' standard deviation over the square root of
    ess_mean."""
    values, shape = _as_chains("draws", draws)
    flat = values.reshape(values.shape[0], -1)
    with np.errstate(divide="ignore", invalid="ignore"):
        result = np.std(flat, axis=1, ddof=1) / np.sqrt(_ess_of_split(_split_chains(values)))
    return _shaped(_invalid_to_nan(values, result), shape)


def e_bfmi(energy: npt.ArrayLike) -> npt.NDArray[np.float64]:
    """Estimated Bayesian fraction of missing information per chain, from the Hamiltonian energy of each draw
    (shape (chains, draws); `result.stats["energy"]` of vesko.sample): the mean squared change of energy from
    draw to draw over the energy's variance. Below 0.3 the momentum resampling explores the energy levels
    poorly, which usually means heavy tails or a poor metric."""
    try:
        values = np.asarray(energy, dtype=np.float64)
    except (TypeError, ValueError):
        raise TypeError(f"energy must be an array of floats shaped (chains, draws); got {energy!r}") from None
    if values.ndim != 2:
        raise ValueError(f"energy must be shaped (chains, draws); got shape {values.shape}")
    if values.shape[1] < 2:
        return np.full(values.shape[0], np.nan)
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.asarray(np.square(np.diff(values, axis=1)).mean(axis=1) / np.var(values, axis=1, ddof=1))


def rhat_and_ess(draws: npt.ArrayLike) -> Tuple[Estimate, Estimate, Estimate]:
    """rhat, ess_bulk and ess_tail at once, sharing the rank normalisation (what vesko.sample's checks use)."""
    values, shape = _as_chains("draws", draws)
    normalised = _rank_normalised(_split_chains(values))
    return (_shaped(_rhat(values, normalised), shape), _shaped(_ess_bulk(values, normalised), shape),
            _shaped(_ess_tail(values), shape))


# ---- internals: coordinates first, then chains and draws ------------------------------------------------

def _rhat(values: np.ndarray, normalised_split: np.ndarray) -> np.ndarray:
    if values.shape[1] < 2:
        return np.full(values.shape[0], np.nan)
    bulk = _rhat_of_split(normalised_split)
    folded = np.abs(values - _median(values.reshape(values.shape[0], -1))[:, None, None])
    tail = _rhat_of_split(_rank_normalised(_split_chains(folded)))
    result = np.maximum(bulk, tail)
    return _invalid_to_nan(values, result)


def _median(rows: np.ndarray) -> np.ndarray:
    """Each row's median (np.median's NaN handling imports numpy.ma, which costs more than the checks)."""
    width = rows.shape[1]
    middle = width // 2
    if width % 2:
        return np.partition(rows, middle, axis=1)[:, middle]
    parted = np.partition(rows, (middle - 1, middle), axis=1)
    return 0.5 * (parted[:, middle - 1] + parted[:, middle])


def _quantile(rows: np.ndarray, probability: float) -> np.ndarray:
    """Each row's quantile, interpolated linearly between order statistics as np.quantile's default (whose
    code imports numpy.ma)."""
    position = (rows.shape[1] - 1) * probability
    below = int(math.floor(position))
    above = min(below + 1, rows.shape[1] - 1)
    parted = np.partition(rows, (below, above), axis=1)
    low, high, fraction = parted[:, below], parted[:, above], position - below
    difference = high - low
    # NumPy's interpolation, from the nearer end.
    return np.asarray(low + difference * fraction if fraction < 0.5 else high - difference * (1.0 - fraction))


def _ess_bulk(values: np.ndarray, normalised_split: np.ndarray) -> np.ndarray:
    return _invalid_to_nan(values, _ess_of_split(normalised_split))


def _ess_tail(values: np.ndarray) -> np.ndarray:
    flat = values.reshape(values.shape[0], -1)
    quantiles = np.stack([_quantile(flat, probability) for probability in _TAIL_PROBABILITIES])
    # Both indicators in one pass: (2 x coordinates, chains, draws).
    indicators = (values[None] <= quantiles[:, :, None, None]).astype(np.float64)
    ess = _ess_of_split(_split_chains(indicators.reshape(-1, *values.shape[1:]))).reshape(2, -1)
    return _invalid_to_nan(values, np.minimum(ess[0], ess[1]))

def _as_chains(name: str, draws: Any) -> Tuple[np.ndarray, Tuple[int, ...]]:
    """The draws as (coordinates, chains, draws) float64, and the shape of one draw ((): a 2-D input)."""
    try:
        values = np.asarray(draws, dtype=np.float64)
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be an array of floats shaped (chains, draws, ...); got {draws!r}") from None
    if values.ndim < 2:
        raise ValueError(f"{name} must be shaped (chains, draws) or (chains, draws, ...); got shape {values.shape}")
    if values.shape[0] < 1 or values.shape[1] < 1:
        raise ValueError(f"{name} must hold at least one chain of one draw; got shape {values.shape}")
    shape = values.shape[2:]
    chains, count = values.shape[:2]
    coordinates = values.reshape(chains, count, -1)
    return np.ascontiguousarray(np.moveaxis(coordinates, 2, 0)), shape


def _shaped(result: np.ndarray, shape: Tuple[int, ...]) -> Estimate:
    if shape == ():
        return float(result[0])
    return result.reshape(shape)


def _invalid_to_nan(values: np.ndarray, result: np.ndarray) -> np.ndarray:
    """NaN for coordinates with too few draws per chain or with a draw that is not finite."""
    result = np.asarray(result, dtype=np.float64)
    if values.shape[2] < _MIN_DRAWS:
        return np.full(values.shape[0], np.nan)
    finite = np.isfinite(values).all(axis=(1, 2))
    return np.where(finite, result, np.nan)


def _split_chains(values: np.ndarray) -> np.ndarray:
    """Each chain cut into its first and second half (the middle draw of an odd count dropped)."""
    half = values.shape[2] // 2
    return np.concatenate([values[:, :, :half], values[:, :, values.shape[2] - half:]], axis=1)


def _rhat_of_split(values: np.ndarray) -> np.ndarray:
    count = values.shape[2]
    with np.errstate(divide="ignore", invalid="ignore"):
        between = count * np.var(values.mean(axis=2), axis=1, ddof=1)
        within = np.var(values, axis=2, ddof=1).mean(axis=1)
        return np.asarray(np.sqrt((between / within + count - 1) / count))


def _average_ranks(rows: np.ndarray) -> np.ndarray:
    """Ranks 1..m of each row's values, ties given the average of their ranks."""
    count, width = rows.shape
    order = np.argsort(rows, axis=1)  # ties get one average rank, so their order does not matter
    ordered = np.take_along_axis(rows, order, axis=1)
    starts = np.ones((count, width), dtype=bool)
    starts[:, 1:] = ordered[:, 1:] != ordered[:, :-1]
    flat_starts = np.flatnonzero(starts.ravel())
    group_sizes = np.diff(np.append(flat_starts, count * width))
    # The average of ranks s+1 .. s+k is s + (k + 1) / 2, with s the group's first position in its row.
    group_ranks = (flat_starts % width) + (group_sizes + 1) / 2.0
    ranks_in_order = np.repeat(group_ranks, group_sizes).reshape(count, width)
    ranks = np.empty_like(ranks_in_order)
    np.put_along_axis(ranks, order, ranks_in_order, axis=1)
    return ranks


def _rank_normalised(values: np.ndarray) -> np.ndarray:
    """Each coordinate's draws replaced by the normal quantiles of their pooled ranks, (r - 3/8) / (S + 1/4)."""
    coordinates, chains, count = values.shape
    size = chains * count
    ranks = _average_ranks(values.reshape(coordinates, size))
    # Average ranks are multiples of 1/2: the quantiles come from a table of the 2S - 1 possible ones.
    table = _normal_quantiles_of_ranks(size)
    return table[(2.0 * ranks).astype(np.intp) - 2].reshape(values.shape)


_quantile_tables: Dict[int, np.ndarray] = {}


def _normal_quantiles_of_ranks(size: int) -> np.ndarray:
    table = _quantile_tables.get(size)
    if table is None:
        doubled_ranks = np.arange(2, 2 * size + 1, dtype=np.float64)  # 2r for r = 1, 1.5, ..., size
        numerators = doubled_ranks / 2.0 - 0.375
        denominator = size + 0.25
        # Lower-tail probabilities exactly (1 - p from its own numerator), signs by symmetry.
        lower = np.minimum(numerators, denominator - numerators) / denominator
        magnitude = _standard_normal_lower_quantile(lower)
        table = np.where(numerators > denominator - numerators, -magnitude, magnitude)
        if len(_quantile_tables) > 8:
            _quantile_tables.clear()
        _quantile_tables[size] = table
    return table


# Coefficients of P. J. Acklam's rational approximation of the standard normal quantile (relative error
# below 1.2e-9), refined by one step of Halley's method against erfc to full double precision.
_A = (-3.969683028665376e+01, 2.209460984245205e+02, -2.759285104469687e+02, 1.383577518672690e+02,
      -3.066479806614716e+01, 2.506628277459239e+00)
_B = (-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02, 6.680131188771972e+01,
      -1.328068155288572e+01)
_C = (-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00, -2.549671366681840e+00,
      4.374664141464968e+00, 2.938163982698783e+00)
_D = (7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00, 3.754408661907416e+00)
_P_LOW = 0.02425


def _standard_normal_lower_quantile(p: np.ndarray) -> np.ndarray:
    """The standard normal quantile of probabilities p in (0, 1/2]."""
    p = np.asarray(p, dtype=np.float64)
    x = np.empty_like(p)
    low = p < _P_LOW
    q = np.sqrt(-2.0 * np.log(p[low]))
    x[low] = ((((((_C[0] * q + _C[1]) * q + _C[2]) * q + _C[3]) * q + _C[4]) * q + _C[5])
              / ((((_D[0] * q + _D[1]) * q + _D[2]) * q + _D[3]) * q + 1.0))
    central = ~low
    q = p[central] - 0.5
    r = q * q
    x[central] = ((((((_A[0] * r + _A[1]) * r + _A[2]) * r + _A[3]) * r + _A[4]) * r + _A[5]) * q
                  / (((((_B[0] * r + _B[1]) * r + _B[2]) * r + _B[3]) * r + _B[4]) * r + 1.0))
    erfc = np.frompyfunc(math.erfc, 1, 1)
    error = 0.5 * np.asarray(erfc(-x / math.sqrt(2.0)), dtype=np.float64) - p
    u = error * math.sqrt(2.0 * math.pi) * np.exp(0.5 * x * x)
    return np.asarray(x - u / (1.0 + 0.5 * x * u))


def _autocovariances(values: np.ndarray) -> np.ndarray:
    """Biased autocovariance of each chain at lags 0..n-1 (by FFT, zero-padded against wrap-around)."""
    count = values.shape[-1]
    centred = values - values.mean(axis=-1, keepdims=True)
    size = 1 << (2 * count - 1).bit_length()
    spectrum = np.fft.rfft(centred, n=size, axis=-1)
    return np.asarray(np.fft.irfft(spectrum * np.conj(spectrum), n=size, axis=-1)[..., :count] / count)


def _ess_of_split(values: np.ndarray) -> np.ndarray:
    """Effective sample size of each coordinate of (coordinates, chains, draws), by Geyer's initial monotone
    sequence of the chains' combined autocorrelations."""
    coordinates, chains, count = values.shape
    if count < 2:
        return np.full(coordinates, np.nan)
    acov = _autocovariances(values)
    mean_var = acov[:, :, 0].mean(axis=1) * count / (count - 1.0)
    var_plus = mean_var * (count - 1.0) / count
    if chains > 1:
        var_plus = var_plus + np.var(values.mean(axis=2), axis=1, ddof=1)
    with np.errstate(divide="ignore", invalid="ignore"):
        rho = 1.0 - (mean_var[:, None] - acov.mean(axis=1)) / var_plus[:, None]
    rho[:, 0] = 1.0
    # Pairs (rho[2k], rho[2k + 1]), k = 0 .. last, where the sequence may continue (lag 2k - 1 < count - 3).
    last = _last_pair(count)
    pairs = rho[:, :2 * (last + 1)].reshape(coordinates, last + 1, 2)
    pair_sums = pairs.sum(axis=2)
    # The sequence stops at the first pair k >= 1 whose sum is not positive (or at the last pair allowed).
    nonpositive = pair_sums[:, 1:] <= 0.0
    if last == 0:
        stop = np.zeros(coordinates, dtype=np.intp)
    else:
        stop = np.where(nonpositive.any(axis=1), nonpositive.argmax(axis=1) + 1, last)
    stop = np.where(pair_sums[:, 0] > 0.0, stop, 0)
    # Pairs before the stop, made monotone (a running minimum of the pair sums), count twice ...
    monotone = np.minimum.accumulate(pair_sums, axis=1)
    before_stop = np.arange(last + 1)[None, :] < stop[:, None]
    total = 2.0 * np.where(before_stop, monotone, 0.0).sum(axis=1)
    # ... and the stopping pair's first autocorrelation once, if its pair sum is not negative or it is positive.
    rows = np.arange(coordinates)
    stop_even = pairs[rows, stop, 0]
    stop_sum = pair_sums[rows, stop]
    total += np.where((stop_sum >= 0.0) | (stop_even > 0.0), stop_even, 0.0)
    size = chains * count
    tau = np.maximum(total - 1.0, 1.0 / math.log10(size))
    ess = size / tau
    return np.where(np.isnan(rho).any(axis=1) | ~np.isfinite(var_plus) | (var_plus <= 0.0), np.nan, ess)


def _last_pair(count: int) -> int:
    """The last pair index k the initial sequence may reach: the pair of lag 2k - 1 < count - 3."""
    last = 0
    while 2 * (last + 1) - 1 < count - 3:
        last += 1
    return last
