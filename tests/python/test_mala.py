import numpy as np
import pytest

import vesko
from conftest import CountingTarget, std_normal_log_density
from gaussian_check import assert_mean_and_covariance

X0 = np.array([0.3, -0.2])

# One iteration: the mean at the state, the density at the proposal, then the
# correction's means at the proposal and at the state. A gradient call is always
# followed by a density call at the same point.
ITERATION = [
    ("grad_log_density", "state"),
    ("log_density", "state"),
    ("log_density", "proposal"),
    ("grad_log_density", "proposal"),
    ("log_density", "proposal"),
    ("grad_log_density", "state"),
    ("log_density", "state"),
]


def test_call_counts_and_order():
    n_burnin, n_samples = 3, 5
    n_iter = n_burnin + n_samples
    target = CountingTarget()
    sampler = vesko.MALA(x0=X0, n_burnin=n_burnin, n_samples=n_samples, seed=5, scale=1.1)
    draws = sampler.sample(target.log_density, target.grad_log_density)

    assert target.count("log_density") == 1 + 4 * n_iter
    assert target.count("grad_log_density") == 3 * n_iter
    assert target.calls[0][0] == "log_density"
    np.testing.assert_array_equal(target.calls[0][1], X0, err_msg="the run starts with the density at x0")

    state = X0
    n_accept_kept = 0
    n_moves = 0
    for t in range(n_iter):
        block = target.calls[1 + 7 * t: 8 + 7 * t]
        assert [name for name, _ in block] == [name for name, _ in ITERATION], f"iteration {t}"
        proposal = block[2][1]
        for (_, where), (_, x) in zip(ITERATION, block):
            np.testing.assert_array_equal(x, state if where == "state" else proposal,
                                          err_msg=f"iteration {t}: call at the {where}")
        after = target.calls[1 + 7 * (t + 1)][1] if t + 1 < n_iter else draws[-1]
        accepted = np.array_equal(after, proposal)
        assert accepted or np.array_equal(after, state), f"iteration {t} ends at its proposal or its state"
        if t >= n_burnin:
            np.testing.assert_array_equal(draws[t - n_burnin], after, err_msg=f"kept row of iteration {t}")
            n_accept_kept += accepted
        n_moves += accepted
        state = after
    assert sampler.n_accept == n_accept_kept, "acceptances of the kept iterations only"
    assert 0 < n_moves < n_iter, "seed 5 should both accept and reject"


@pytest.mark.parametrize(
    "precond, scale",
    [(None, 0.5), (np.array([[1.0, 1.6], [1.6, 4.0]]), 1.2)],
    ids=["identity", "matching"],
)
def test_recovers_a_correlated_gaussian(precond, scale):
    mean = np.array([1.0, -2.0])
    cov = np.array([[1.0, 1.6], [1.6, 4.0]])  # correlation 0.8
    prec = np.linalg.inv(cov)
    sampler = vesko.MALA(x0=mean + 1.0, n_burnin=1000, n_samples=20000, seed=2024, scale=scale, precond=precond)
    draws = sampler.sample(lambda x: -0.5 * (x - mean) @ prec @ (x - mean), lambda x: -prec @ (x - mean))
    assert_mean_and_covariance(draws, mean, cov)
