import pickle

import numpy as np
import pytest

import vesko
from conftest import CountingTarget, effective_sample_size, run

X0 = np.array([0.3, -0.2])


def test_n_adapt_keyword_property_and_override():
    sampler = vesko.AutoMALA(x0=X0, n_adapt=4, n_samples=6)
    assert sampler.n_adapt == 4
    sampler.n_adapt = 9
    assert (sampler.n_adapt, sampler.n_samples, sampler.n_burnin) == (9, 6, 0), "only n_adapt changes"
    run(sampler, n_adapt=2)
    assert sampler.n_adapt == 2, "a per-call n_adapt stays in the object"
    with pytest.raises(ValueError, match="n_adapt must be a non-negative integer; got -1"):
        sampler.n_adapt = -1
    assert sampler.n_adapt == 2


@pytest.mark.parametrize("n_burnin, n_adapt", [(0, 0), (2, 2), (2, 7), (0, 40)])
def test_kept_rows_of_iterations_that_do_not_move_hold_the_start(n_burnin, n_adapt):
    n_samples = 12
    sampler = vesko.AutoMALA(x0=X0, n_burnin=n_burnin, n_samples=n_samples, n_adapt=n_adapt, seed=3)
    draws = run(sampler)
    n_still = min(max(n_adapt - n_burnin, 0), n_samples)
    np.testing.assert_array_equal(draws[:n_still], np.tile(X0, (n_still, 1)))
    # With n_adapt >= n_burnin the chain is at X0 before the first row that may move, so
    # every accepted proposal shows as a row that differs from the one before.
    previous = np.vstack([X0, draws[:-1]])
    moves = int(np.any(draws != previous, axis=1).sum())
    assert sampler.n_accept == moves
    np.testing.assert_array_equal(sampler.x0, draws[-1])
    if n_still < n_samples:
        assert moves > 0, "seed 3 should accept at least once"


def test_calls_gradient_then_log_density_in_every_leapfrog_evaluation():
    target = CountingTarget()
    vesko.AutoMALA(x0=X0, n_burnin=3, n_samples=5, n_adapt=2).sample(target.log_density, target.grad_log_density)
    names = [name for name, _ in target.calls]
    assert names[0] == "log_density", "the run starts with the log density alone"
    np.testing.assert_array_equal(target.calls[0][1], X0)
    pairs = target.calls[1:]
    assert len(pairs) % 4 == 0, "pairs of evaluations, two per leap-frog step"
    for k in range(0, len(pairs), 2):
        (first, x_first), (second, x_second) = pairs[k], pairs[k + 1]
        assert (first, second) == ("grad_log_density", "log_density"), f"evaluation {k // 2}"
        np.testing.assert_array_equal(x_first, x_second)
    np.testing.assert_array_equal(pairs[0][1], X0, err_msg="the first leap-frog step starts at the start")


def test_call_counts_when_every_search_stops_at_once():
    # A log density that is NaN at every leap-frog evaluation makes each search one step
    # and rejects every proposal: iterations within n_adapt search once, the others twice.
    calls = {"log_density": 0, "grad_log_density": 0}

    def log_density(x):
        calls["log_density"] += 1
        return 0.0 if calls["log_density"] == 1 else float("nan")

    def grad_log_density(x):
        calls["grad_log_density"] += 1
        return np.zeros_like(x)

    sampler = vesko.AutoMALA(x0=X0, n_burnin=2, n_samples=3, n_adapt=1)
    draws = sampler.sample(log_density, grad_log_density)
    n_adapt_iterations, n_full_iterations = 1, 4
    assert calls["grad_log_density"] == 2 * n_adapt_iterations + 4 * n_full_iterations
    assert calls["log_density"] == 1 + calls["grad_log_density"]
    np.testing.assert_array_equal(draws, np.tile(X0, (3, 1)))
    assert sampler.n_accept == 0


def test_state_tuple_has_nine_entries_in_order():
    precond = np.array([[2.0, 0.5], [0.5, 1.0]])
    sampler = vesko.AutoMALA(x0=X0, n_burnin=4, n_samples=30, n_adapt=3, seed=11, scale=0.6, precond=precond)
    run(sampler)
    state = sampler.__getstate__()
    assert len(state) == 9
    assert isinstance(state[0], str) and len(state[0].split()) == 313
    assert state[1] == 11
    np.testing.assert_array_equal(state[2], sampler.x0)
    assert state[3:6] == (4, 30, 3), "n_burnin, n_samples, n_adapt"
    assert state[6] == 0.6 and isinstance(state[6], float)
    np.testing.assert_array_equal(state[7], precond)
    assert state[8] == sampler.n_accept and isinstance(state[8], int)

    restored = pickle.loads(pickle.dumps(sampler))
    assert restored.n_adapt == 3
    assert restored.__getstate__()[0] == state[0], "the engine state survives exactly"


@pytest.mark.slow  # 80,000 iterations calling Python: tens of seconds
@pytest.mark.parametrize(
    "mean, cov, n_samples",
    [
        (np.array([1.0, -2.0]), np.array([[1.0, 0.6], [0.6, 2.0]]), 20000),
        (np.array([0.0, 3.0]), np.diag([1.0, 100.0]), 60000),
    ],
    ids=["correlated", "badly-scaled"],
)
def test_recovers_a_gaussian_from_the_default_step_size(mean, cov, n_samples):
    prec = np.linalg.inv(cov)
    sampler = vesko.AutoMALA(x0=mean + np.sqrt(np.diag(cov)), n_burnin=1000, n_samples=n_samples, seed=2024)
    draws = sampler.sample(lambda x: -0.5 * (x - mean) @ prec @ (x - mean), lambda x: -prec @ (x - mean))
    # With sd 10 against step sizes near 1, the wide coordinate's autocorrelation time is
    # a few hundred iterations; the floor only guards against a chain that barely moves.
    ess = min(effective_sample_size(draws[:, i]) for i in range(2))
    assert ess > 100, f"chain mixes too slowly for the check (ESS {ess:.0f})"
    # Mean: 4 Monte Carlo standard errors, sqrt(variance / ESS). Covariance entries: a
    # Gaussian product moment x_i x_j has variance var_i var_j + cov_ij^2 <= 2 var_i var_j,
    # so its standard error is at most sqrt(2 var_i var_j / ESS); allow 4 of those.
    var = np.diag(cov)
    np.testing.assert_array_less(np.abs(draws.mean(axis=0) - mean), 4 * np.sqrt(var / ess))
    cov_se = np.sqrt(2 * np.outer(var, var) / ess)
    np.testing.assert_array_less(np.abs(np.cov(draws.T) - cov), 4 * cov_se)
