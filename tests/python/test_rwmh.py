import numpy as np
import pytest

import vesko
from conftest import CountingTarget, effective_sample_size, std_normal_log_density


def test_calls_log_density_once_per_iteration_plus_the_start():
    target = CountingTarget()
    vesko.RWMH(x0=np.zeros(3), n_burnin=7, n_samples=11).sample(target.log_density, target.grad_log_density)
    assert target.count("log_density") == 7 + 11 + 1
    assert target.count("grad_log_density") == 0, "RWMH never calls the gradient"


def test_grad_log_density_changes_nothing():
    with_grad = vesko.RWMH(x0=np.ones(2), n_samples=200).sample(std_normal_log_density, lambda x: 1 / 0)
    without = vesko.RWMH(x0=np.ones(2), n_samples=200).sample(std_normal_log_density)
    np.testing.assert_array_equal(with_grad, without)


def test_rejections_repeat_rows_and_count_only_kept_accepts():
    # A target that is -inf everywhere but the start rejects every proposal.
    x0 = np.array([0.5, -0.5])
    sampler = vesko.RWMH(x0=x0, n_burnin=5, n_samples=20)
    draws = sampler.sample(lambda x: 0.0 if np.array_equal(x, x0) else -np.inf)
    np.testing.assert_array_equal(draws, np.tile(x0, (20, 1)))
    assert sampler.n_accept == 0


@pytest.mark.parametrize("precond", [None, np.array([[1.0, 1.8], [1.8, 4.0]])], ids=["identity", "matching"])
def test_recovers_a_correlated_gaussian(precond):
    cov = np.array([[1.0, 1.8], [1.8, 4.0]])
    prec = np.linalg.inv(cov)
    mean = np.array([1.0, -2.0])
    sampler = vesko.RWMH(x0=mean, n_burnin=1000, n_samples=40000, seed=2024, scale=1.0 if precond is None else 1.4,
                         precond=precond)
    draws = sampler.sample(lambda x: -0.5 * (x - mean) @ prec @ (x - mean))
    ess = min(effective_sample_size(draws[:, i]) for i in range(2))
    assert ess > 300, f"chain mixes too slowly for the check (ESS {ess:.0f})"
    # Mean: 4 Monte Carlo standard errors. Covariance entries: the variance of a product
    # moment of a Gaussian is at most 2 * max variance^2, so its standard error is
    # sqrt(2) * 4 / sqrt(ESS); allow 4 of those.
    mcse = np.sqrt(np.diag(cov) / ess)
    np.testing.assert_array_less(np.abs(draws.mean(axis=0) - mean), 4 * mcse)
    np.testing.assert_array_less(np.abs(np.cov(draws.T) - cov), 4 * np.sqrt(2) * 4.0 / np.sqrt(ess))
