"""vesko.sample with bounds of any finite width: a standard normal inside bounds from +-10 to the largest
double, and half-bounded, keeps its full precision and gives correct draws."""
import sys

import numpy as np
import pytest

import vesko

MAX = sys.float_info.max


def log_density(x):
    return -0.5 * float(x @ x)


def grad_log_density(x):
    return -x


@pytest.mark.parametrize(
    "bound",
    [(-10.0, 10.0), (-1e15, 1e15), (-1e17, 1e17), (-1e100, 1e100), (-1e308, 1e308), (-MAX, MAX),
     (-1e17, None), (None, 1e17), (-1e308, None), (None, MAX), (-3.0, 1e300)],
    ids=["10", "1e15", "1e17", "1e100", "1e308", "max", "lower 1e17", "upper 1e17", "lower 1e308", "upper max",
         "lopsided"],
)
def test_a_standard_normal_inside_wide_bounds(bound):
    result = vesko.sample(log_density, grad_log_density, x0=np.zeros(2), bounds=[bound, bound], chains=2,
                          draws=1000, tune=500, cores=1, seed=3, progress=False, convergence_checks=False)
    draws = result.draws.reshape(-1, 2)
    assert np.all(np.isfinite(draws))
    # Every move lands on a distinct point: no width rounds the draws onto a coarse grid.
    assert np.unique(draws[:, 0]).size > 0.8 * draws.shape[0]
    assert result.stats["diverging"].sum() == 0
    # 2000 draws of N(0, 1) with an ESS of several hundred: mean within 0.2, sd within 15%.
    np.testing.assert_allclose(draws.mean(axis=0), 0.0, atol=0.2)
    np.testing.assert_allclose(draws.std(axis=0), 1.0, rtol=0.15)


@pytest.mark.parametrize("bound, x0", [((0.0, 1e-300), 5e-301), ((1e15, 1e15 + 1000.0), 1e15 + 500.0)],
                         ids=["1e-300 wide at 0", "1000 wide at 1e15"])
def test_a_uniform_on_a_narrow_or_remote_box(bound, x0):
    # A flat density: the draws are the box's uniform distribution, its mean the box's midpoint.
    low, high = bound
    result = vesko.sample(lambda x: 0.0, lambda x: np.zeros_like(x), x0=[x0], bounds=[bound], chains=2, draws=1000,
                          tune=500, cores=1, seed=5, progress=False, convergence_checks=False)
    fractions = (result.draws.ravel() - low) / (high - low)
    assert np.all((fractions > 0.0) & (fractions < 1.0))
    assert abs(fractions.mean() - 0.5) < 0.06
    assert abs(fractions.std() - np.sqrt(1 / 12)) < 0.04


@pytest.mark.parametrize(
    "x0, bounds, message",
    [
        ([0.5, 0.0], [(0.5, None), (None, None)], r"x0 must lie strictly inside its bounds: coordinate 0 is 0\.5 "
                                                   r"\(on a bound\), bounds \(0\.5, inf\)"),
        ([0.0, 1e308], [(None, None), (-1e308, 1e308)], r"x0 must lie strictly inside its bounds: coordinate 1 is "
                                                         r"1e\+308 \(on a bound\)"),
        ([0.0, 2.0], [(None, None), (None, 1.0)], r"x0 must lie strictly inside its bounds: coordinate 1 is 2\.0, "
                                                   r"bounds \(-inf, 1\.0\)"),
        ([[0.0, 0.0], [0.0, -MAX]], [(None, None), (-MAX, MAX)], r"x0 of chain 1 must lie strictly inside its "
                                                                  r"bounds: coordinate 1 is -1\.79.*e\+308 \(on a bound\)"),
    ],
    ids=["shared on lower", "shared on 1e308", "shared outside", "per chain on -max"],
)
def test_a_start_on_or_outside_a_bound_is_refused_naming_the_given_start(x0, bounds, message):
    # A shared start is refused as given, not as whichever chain its jitter left on the bound.
    with pytest.raises(ValueError, match=message):
        vesko.sample(log_density, grad_log_density, x0=x0, bounds=bounds, chains=2, progress=False)


# ---- Random bounds of every magnitude -------------------------------------------------------------------------

hypothesis = pytest.importorskip("hypothesis")
st = hypothesis.strategies

magnitudes = st.builds(lambda sign, mantissa, exponent: sign * mantissa * 10.0 ** exponent,
                       st.sampled_from([-1.0, 1.0]), st.floats(1.0, 9.99), st.integers(-300, 307))
bound_pairs = st.one_of(
    st.tuples(magnitudes, magnitudes).map(sorted).filter(lambda pair: pair[0] < pair[1]).map(tuple),
    st.tuples(magnitudes, st.none()),
    st.tuples(st.none(), magnitudes),
    st.sampled_from([(-MAX, MAX), (-MAX, None), (None, MAX), (-1e308, 1e308)]),
)


@hypothesis.settings(max_examples=40, deadline=None, database=None, derandomize=True,
                     suppress_health_check=[hypothesis.HealthCheck.filter_too_much])
@hypothesis.given(bound=bound_pairs, fraction=st.floats(0.01, 0.99), offset_exponent=st.integers(-20, 20))
def test_a_normal_well_inside_random_bounds_is_sampled_correctly(bound, fraction, offset_exponent):
    low, high = bound
    if low is not None and high is not None:
        x0 = low * (1.0 - fraction) + high * fraction
    elif low is not None:
        x0 = low + abs(low) * fraction + 10.0 ** offset_exponent
    else:
        x0 = high - abs(high) * fraction - 10.0 ** offset_exponent
    hypothesis.assume(np.isfinite(x0) and (low is None or low < x0) and (high is None or x0 < high))
    # A normal at x0 whose bounds lie 10 sd away or more, with an sd of at most 1e15 (a density spread over
    # much more than that is out of the warm-up's range, see misc/box_map.hpp) and far above x0's rounding.
    sd = min(0.1 * min(abs(x0 - b) for b in bound if b is not None), 1e15)
    hypothesis.assume(sd > 1e-150 and sd > 1e-12 * abs(x0))

    def value_and_grad(x):
        z = (float(x[0]) - x0) / sd  # Python floats: a far trajectory gives -inf, not an overflow warning
        return -0.5 * z * z, np.array([-z / sd])

    result = vesko.sample(value_and_grad=value_and_grad, x0=[x0], bounds=[bound], chains=1, draws=200, tune=200,
                          jitter=0.0, cores=1, seed=7, progress=False, convergence_checks=False)
    draws = result.draws.ravel()
    assert np.all(np.isfinite(draws))
    assert np.all((draws > (-np.inf if low is None else low)) & (draws < (np.inf if high is None else high)))
    assert np.unique(draws).size > 100
    # The mean of 200 draws is within 0.2 sd of x0 give or take; 1 sd allows for a poor chain.
    assert abs(draws.mean() - x0) < sd
    assert 0.5 < draws.std() / sd < 1.5
