import numpy as np
import pytest

import vesko
from conftest import CountingTarget, run, std_normal_log_density
from gaussian_check import assert_mean_and_covariance

X0 = np.array([0.3, -0.2])


def test_default_run_calls_the_callables_as_often_as_32_leapfrog_steps_need():
    target = CountingTarget()
    draws = vesko.HMC(x0=X0).sample(target.log_density, target.grad_log_density)
    assert draws.shape == (1000, 2)
    assert target.count("grad_log_density") == 64000, "2 gradients per step, 32 steps, 1000 trajectories"
    assert target.count("log_density") == 65001


def test_call_order_of_a_trajectory():
    # Each half step calls the gradient, then the density, at its position; the position
    # reached by one step is evaluated again at the start of the next; the trajectory
    # ends with the density alone at its end point.
    n_burnin, n_samples, n_leap = 2, 4, 3
    n_iter = n_burnin + n_samples
    per_iter = 4 * n_leap + 1
    target = CountingTarget()
    sampler = vesko.HMC(x0=X0, n_burnin=n_burnin, n_samples=n_samples, n_leap=n_leap, scale=0.5, seed=8)
    draws = sampler.sample(target.log_density, target.grad_log_density)

    assert len(target.calls) == 1 + n_iter * per_iter
    np.testing.assert_array_equal(target.calls[0][1], X0)
    state = X0
    n_accept_kept = 0
    for t in range(n_iter):
        block = target.calls[1 + per_iter * t: 1 + per_iter * (t + 1)]
        names = [name for name, _ in block]
        assert names == ["grad_log_density", "log_density"] * (2 * n_leap) + ["log_density"], f"iteration {t}"
        points = [x for _, x in block]
        np.testing.assert_array_equal(points[0], state, err_msg=f"iteration {t} starts at the state")
        for k in range(0, len(points) - 1, 2):
            np.testing.assert_array_equal(points[k], points[k + 1], err_msg=f"iteration {t}: a half step's pair")
        for k in range(1, n_leap):
            np.testing.assert_array_equal(points[4 * k], points[4 * k - 2],
                                          err_msg=f"iteration {t}: step {k} starts where step {k - 1} ended")
        end = points[-1]
        np.testing.assert_array_equal(end, points[-2], err_msg=f"iteration {t}: density at the end point")
        after = target.calls[1 + per_iter * (t + 1)][1] if t + 1 < n_iter else draws[-1]
        accepted = np.array_equal(after, end)
        assert accepted or np.array_equal(after, state), f"iteration {t} ends at its end point or its state"
        if t >= n_burnin:
            np.testing.assert_array_equal(draws[t - n_burnin], after)
            n_accept_kept += accepted
        state = after
    assert sampler.n_accept == n_accept_kept


def test_n_leap_property_sets_the_next_trajectory_length():
    sampler = vesko.HMC(x0=X0, n_samples=3)
    sampler.n_leap = 5
    assert sampler.n_leap == 5
    target = CountingTarget()
    sampler.sample(target.log_density, target.grad_log_density)
    assert target.count("grad_log_density") == 3 * 2 * 5


def test_no_leapfrog_steps_accepts_the_unchanged_state_every_time():
    target = CountingTarget()
    sampler = vesko.HMC(x0=X0, n_burnin=4, n_samples=10, n_leap=0)
    draws = sampler.sample(target.log_density, target.grad_log_density)
    np.testing.assert_array_equal(draws, np.tile(X0, (10, 1)))
    assert sampler.n_accept == 10, "the energy does not change, so every trajectory is accepted"
    assert target.count("grad_log_density") == 0
    assert target.count("log_density") == 1 + 14


@pytest.mark.parametrize(
    "precond, scale, n_leap",
    [(None, 0.3, 10), (np.linalg.inv(np.array([[1.0, 1.6], [1.6, 4.0]])), 0.4, 6)],
    ids=["identity", "matching"],
)
def test_recovers_a_correlated_gaussian(precond, scale, n_leap):
    # A matching mass matrix is the target's precision: momenta then have covariance
    # cov^-1 and positions move along cov times the momentum.
    mean = np.array([1.0, -2.0])
    cov = np.array([[1.0, 1.6], [1.6, 4.0]])  # correlation 0.8
    prec = np.linalg.inv(cov)
    sampler = vesko.HMC(x0=mean + 1.0, n_burnin=500, n_samples=8000, seed=2024, n_leap=n_leap, scale=scale,
                        precond=precond)
    draws = sampler.sample(lambda x: -0.5 * (x - mean) @ prec @ (x - mean), lambda x: -prec @ (x - mean))
    assert_mean_and_covariance(draws, mean, cov)
