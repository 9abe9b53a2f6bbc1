"""What only NUTS does: it advances the object's engine, leaves its step size in scale,
adapts by dual averaging and pickles max_tree_depth as a 14th entry."""

import pickle

import numpy as np
import pytest

import vesko
from conftest import CountingTarget, effective_sample_size, run, std_normal_grad, std_normal_log_density

X0 = np.array([0.3, -0.2])


def leapfrog_blocks(calls):
    """Splits a call record into leapfrog steps and lone log_density calls.

    A step is grad(a), log(a), grad(b), log(b), log(b): the two gradient evaluations and
    the potential at its end point. Returns (steps, lone points) in call order."""
    steps, lone, k = [], [], 0
    while k < len(calls):
        names = [name for name, _ in calls[k:k + 5]]
        if names[:1] == ["log_density"]:
            lone.append(calls[k][1])
            k += 1
            continue
        assert names == ["grad_log_density", "log_density", "grad_log_density", "log_density", "log_density"], (
            f"call {k}: a leapfrog step is grad, log, grad, log, log; got {names}")
        (_, a1), (_, a2), (_, b1), (_, b2), (_, b3) = calls[k:k + 5]
        np.testing.assert_array_equal(a1, a2, err_msg=f"call {k}: gradient and log density at the same point")
        np.testing.assert_array_equal(b1, b2, err_msg=f"call {k + 2}")
        np.testing.assert_array_equal(b2, b3, err_msg=f"call {k + 4}: the potential at the step's end")
        steps.append((a1, b1))
        k += 5
    return steps, lone


def test_calls_come_as_leapfrog_steps_and_start_with_the_search():
    target = CountingTarget()
    sampler = vesko.NUTS(x0=X0, n_burnin=5, n_samples=20, n_adapt=10, seed=8)
    sampler.sample(target.log_density, target.grad_log_density)

    steps, lone = leapfrog_blocks(target.calls)
    np.testing.assert_array_equal(lone[0], X0, err_msg="the search starts with the potential at x0")
    np.testing.assert_array_equal(lone[1], X0, err_msg="then the run's starting potential")
    assert len(lone) - 2 >= sampler.n_accept, "every accepted candidate costs one more log density"
    n_search_steps = next(k for k, (start, _) in enumerate(steps) if not np.array_equal(start, X0)) - 1
    assert n_search_steps >= 1
    assert len(steps) <= n_search_steps + 25 * (2 ** 10 - 1), "at most 1023 steps per iteration"


def test_engine_and_step_size_advance_even_when_a_callable_raises():
    calls = []

    def failing(x):
        calls.append(1)
        if len(calls) > 300:
            raise KeyError("boom")
        return std_normal_log_density(x)

    sampler = vesko.NUTS(x0=X0, n_samples=200, n_adapt=200, seed=4)
    engine_before = sampler.__getstate__()[0]
    with pytest.raises(KeyError, match="boom"):
        sampler.sample(failing, std_normal_grad)
    assert sampler.__getstate__()[0] != engine_before, "the draws made before the exception stay made"
    assert sampler.scale != 1.0, "the step sizes written before the exception stay written"
    assert sampler.n_accept == 0
    np.testing.assert_array_equal(sampler.x0, X0)


def test_without_adaptation_scale_keeps_its_value():
    sampler = vesko.NUTS(x0=X0, n_burnin=10, n_samples=30, n_adapt=0, scale=0.3)
    run(sampler)
    assert sampler.scale == 0.3, "n_adapt = 0: later iterations use scale itself, exactly"


def first_trial_point(sampler):
    """Where the next call's step-size search takes its first leapfrog step from 0.

    On a standard normal the gradient at 0 vanishes, so that step ends at scale * r for the
    search momentum r."""
    target = CountingTarget()
    sampler.sample(target.log_density, target.grad_log_density, x0=np.zeros(2), n_samples=1)
    return [x for name, x in target.calls if name == "grad_log_density"][1]


def test_next_search_starts_from_the_step_size_a_run_ended_with():
    sampler = vesko.NUTS(x0=X0, n_samples=50, n_adapt=50, seed=3, scale=0.5)
    run(sampler)
    ended_with = sampler.scale
    assert ended_with != 0.5, "adaptation changed the step size"
    twin = pickle.loads(pickle.dumps(sampler))  # the same engine state
    twin.scale = 4.0 * ended_with
    np.testing.assert_allclose(first_trial_point(twin), 4.0 * first_trial_point(sampler), rtol=1e-12)


def test_t0_takes_an_int_in_the_constructor_and_any_float_as_property():
    with pytest.raises(TypeError):
        vesko.NUTS(x0=X0, t0=10.5)
    sampler = vesko.NUTS(x0=X0, t0=12)
    assert sampler.t0 == 12.0 and isinstance(sampler.t0, float)
    sampler.t0 = 10.5
    assert sampler.t0 == 10.5


def test_n_adapt_property_and_override_stay_in_the_object():
    sampler = vesko.NUTS(x0=X0, n_samples=6)
    sampler.n_adapt = 500
    assert (sampler.n_adapt, sampler.n_samples) == (500, 6)
    run(sampler, n_adapt=3)
    assert sampler.n_adapt == 3


def test_sample_requires_the_gradient():
    with pytest.raises(TypeError):
        vesko.NUTS(x0=X0).sample(std_normal_log_density)


def test_pickle_keeps_max_tree_depth_as_fourteenth_entry():
    sampler = vesko.NUTS(x0=X0, n_samples=30, n_adapt=20, max_tree_depth=3, seed=5)
    run(sampler)
    state = sampler.__getstate__()
    assert len(state) == 14 and state[13] == 3
    restored = pickle.loads(pickle.dumps(sampler))
    assert restored.max_tree_depth == 3
    np.testing.assert_array_equal(run(restored), run(sampler))


@pytest.mark.parametrize("max_tree_depth", [10, 3])
def test_thirteen_entry_state_restores_depth_ten(max_tree_depth):
    sampler = vesko.NUTS(x0=X0, n_samples=30, n_adapt=20, max_tree_depth=max_tree_depth, seed=6)
    run(sampler)
    restored = vesko.NUTS.__new__(vesko.NUTS)
    restored.__setstate__(sampler.__getstate__()[:13])
    assert restored.max_tree_depth == 10
    assert restored.scale == sampler.scale and restored.n_adapt == 20
    if max_tree_depth == 10:
        np.testing.assert_array_equal(run(restored), run(sampler))
    else:
        assert not np.array_equal(run(restored), run(sampler)), "deeper trees give another chain"


def test_dual_averaging_holds_the_acceptance_statistic_at_target_accept():
    # With max_tree_depth = 1 an iteration moves exactly when its one leapfrog state lies
    # in the slice, with probability alpha_i, the statistic dual averaging adapts on; its
    # mean over the adaptation window is target_accept minus the residual
    # (N + t0) / N * gamma * (log(10 eps_0) - log eps_N) / sqrt(N). The observed rate
    # differs from that mean by a martingale average with standard deviation at most
    # 1 / (2 sqrt(N)).
    n_iter, dim = 20000, 5
    target = CountingTarget()
    sampler = vesko.NUTS(x0=np.zeros(dim), n_samples=n_iter, n_adapt=n_iter, max_tree_depth=1, seed=2024)
    start_scale = sampler.scale
    sampler.sample(target.log_density, target.grad_log_density)

    # The search's trials all step from x0 = 0, where the gradient vanishes: trial k ends
    # at eps_k * r, all along the search momentum r; the last of them used eps_0.
    steps, _ = leapfrog_blocks(target.calls)
    momentum = steps[0][1] / start_scale
    trial_ends = []
    for start, end in steps:
        if np.any(start != 0.0) or abs(end @ momentum) < (1 - 1e-12) * np.linalg.norm(end) * np.linalg.norm(momentum):
            break
        trial_ends.append(end)
    step_size_0 = np.linalg.norm(trial_ends[-1]) / np.linalg.norm(momentum)

    residual = ((n_iter + sampler.t0) / n_iter * sampler.gamma
                * (np.log(10.0 * step_size_0) - np.log(sampler.scale)) / np.sqrt(n_iter))
    rate = sampler.n_accept / n_iter
    assert abs(rate - (sampler.target_accept - residual)) < 4.0 / (2.0 * np.sqrt(n_iter)), (
        f"acceptance rate {rate:.4f}, residual {residual:.5f}")


@pytest.mark.parametrize("precond", [None, "precision"], ids=["identity", "precision"])
def test_recovers_mean_and_covariance_of_a_correlated_gaussian(precond):
    mean = np.array([1.0, -2.0])
    cov = np.array([[1.0, 1.8], [1.8, 4.0]])
    prec = np.linalg.inv(cov)
    sampler = vesko.NUTS(x0=mean, n_burnin=500, n_samples=4000, n_adapt=500, seed=2024,
                         precond=prec if precond else None)
    draws = sampler.sample(lambda x: -0.5 * (x - mean) @ prec @ (x - mean), lambda x: -prec @ (x - mean))

    # Each statistic's expectation: the coordinates give the mean, the centred products
    # (with the true mean) the covariance entries. Four standard errors from each
    # series' own variance and ESS; five checks fail together by chance with about 3e-4.
    centred = draws - mean
    series = {"mean 0": draws[:, 0], "mean 1": draws[:, 1], "cov 00": centred[:, 0] ** 2,
              "cov 11": centred[:, 1] ** 2, "cov 01": centred[:, 0] * centred[:, 1]}
    expected = {"mean 0": mean[0], "mean 1": mean[1], "cov 00": cov[0, 0], "cov 11": cov[1, 1], "cov 01": cov[0, 1]}
    for name, values in series.items():
        std_error = values.std(ddof=1) / np.sqrt(effective_sample_size(values))
        assert abs(values.mean() - expected[name]) < 4.0 * std_error, (
            f"{name}: {values.mean():.4f} vs {expected[name]}, standard error {std_error:.4f}")
