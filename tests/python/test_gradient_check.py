"""vesko.check_gradient and vesko.sample's check before any chain runs: it refuses wrong gradients and passes
right ones, however badly scaled."""

import importlib.util
import math
import pathlib
import re
import warnings
from concurrent.futures import Executor

import numpy as np
import pytest

import vesko

BENCHMARKS = pathlib.Path(__file__).resolve().parents[2] / "benchmarks"


def _normal(x):
    return -0.5 * x @ x


def _diagonal(sds):
    precision = 1.0 / sds**2
    return (lambda x: -0.5 * x @ (precision * x)), (lambda x: -precision * x)


def _logistic():
    rng = np.random.default_rng(2026)
    features = np.column_stack([np.ones(200), rng.standard_normal((200, 2))])
    labels = (rng.uniform(size=200) < 1.0 / (1.0 + np.exp(-features @ np.array([-0.5, 1.2, -0.8])))).astype(float)

    def log_density(beta):
        eta = features @ beta
        return labels @ eta - np.logaddexp(0.0, eta).sum() - 0.5 * beta @ beta

    def gradient(beta):
        return features.T @ (labels - 1.0 / (1.0 + np.exp(-features @ beta))) - beta

    return log_density, gradient


def _swapped(gradient, i=0, j=1):
    def wrong(x):
        g = np.array(gradient(x), dtype=float)
        g[[i, j]] = g[[j, i]]
        return g
    return wrong


def _funnel(x):
    v, rest = x[0], x[1:]
    return -v * v / 18.0 - 0.5 * (rest @ rest) * np.exp(-v) - 0.5 * rest.size * v


def _funnel_grad(x):
    v, rest = x[0], x[1:]
    grad = np.empty_like(x)
    grad[0] = -v / 9.0 + 0.5 * (rest @ rest) * np.exp(-v) - 0.5 * rest.size
    grad[1:] = -rest * np.exp(-v)
    return grad


RNG = np.random.default_rng(11)
WIDE_SDS = np.logspace(-6, 6, 13)
WIDE = _diagonal(WIDE_SDS)
LOGISTIC = _logistic()
START = np.array([0.3, -0.7, 1.1])

RIGHT = {
    "normal (README)": (_normal, lambda x: -x, START),
    "normal, n = 2000": (_normal, lambda x: -x, RNG.standard_normal(2000)),
    "scales 1e-6..1e6, typical point": (*WIDE, WIDE_SDS * RNG.standard_normal(13)),
    "scales 1e-6..1e6, jittered zero": (*WIDE, RNG.uniform(-0.1, 0.1, 13)),
    "scales 1e-6 only": (*_diagonal(np.full(5, 1e-6)), 1e-6 * RNG.standard_normal(5)),
    "nearly flat": (lambda x: -1e-12 * np.sum(x**2), lambda x: -2e-12 * x, START),
    "flat on a large constant": (lambda x: 1e6 - 1e-6 * np.sum(x**2), lambda x: -2e-6 * x, START),
    "logistic regression": (*LOGISTIC, np.array([0.05, -0.02, 0.08])),
    "funnel, neck": (_funnel, _funnel_grad, np.r_[-4.0, 0.01 * RNG.standard_normal(9)]),
    "funnel, mouth": (_funnel, _funnel_grad, np.r_[3.0, 4.0 * RNG.standard_normal(9)]),
    "Rosenbrock": (lambda x: -(1 - x[0]) ** 2 - 100 * (x[1] - x[0] ** 2) ** 2,
                   lambda x: np.array([2 * (1 - x[0]) + 400 * x[0] * (x[1] - x[0] ** 2), -200 * (x[1] - x[0] ** 2)]),
                   np.array([-1.2, 1.0])),
    "log near zero (domain edge)": (lambda x: np.sum(np.log(x)) - np.sum(x), lambda x: 1 / x - 1,
                                    np.array([1e-7, 0.5, 3.0])),
    "Laplace (kinks)": (lambda x: -np.sum(np.abs(x)), lambda x: -np.sign(x), np.array([0.02, -0.3, 1.0])),
    "large values": (lambda x: -1e12 * np.sum((x - 1e6) ** 2), lambda x: -2e12 * (x - 1e6),
                     1e6 + 1e-5 * RNG.standard_normal(3)),
    "float32 arithmetic": (lambda x: float(np.float32(-0.5) * np.sum(np.float32(x) ** 2)), lambda x: -x, START),
    "near the mode": (_normal, lambda x: -x, np.array([1e-9, -2e-9, 0.0])),
}

WRONG = {
    "normal: sign": (_normal, lambda x: x, START, [0, 1, 2]),
    "normal: factor 2": (_normal, lambda x: -2 * x, START, [0, 1, 2]),
    "normal: swapped": (_normal, _swapped(lambda x: -x), START, [0, 1]),
    "normal, n = 2000: one coordinate wrong": (_normal, lambda x: np.r_[x[0], -x[1:]], RNG.standard_normal(2000), [0]),
    "logistic: sign": (LOGISTIC[0], lambda b: -LOGISTIC[1](b), np.array([0.05, -0.02, 0.08]), [0, 1, 2]),
    "logistic: factor 2": (LOGISTIC[0], lambda b: 2 * LOGISTIC[1](b), np.array([0.05, -0.02, 0.08]), [0, 1, 2]),
    "logistic: swapped": (LOGISTIC[0], _swapped(LOGISTIC[1], 1, 2), np.array([0.05, -0.02, 0.08]), [1, 2]),
    "scales 1e-6..1e6: sign": (WIDE[0], lambda x: -WIDE[1](x), WIDE_SDS * RNG.standard_normal(13), None),
    "funnel: prior term missing": (_funnel, lambda x: _funnel_grad(x) + np.r_[x[0] / 9.0, np.zeros(9)],
                                   np.r_[1.0, RNG.standard_normal(9)], [0]),
    "another function's gradient": (_normal, lambda x: -x / 4.0, START, [0, 1, 2]),
}


@pytest.mark.parametrize("case", list(RIGHT))
def test_a_right_gradient_passes(case):
    log_density, gradient, x = RIGHT[case]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert vesko.check_gradient(log_density, gradient, x) is None


@pytest.mark.parametrize("case", list(WRONG))
def test_a_wrong_gradient_is_refused_naming_the_coordinates(case):
    log_density, gradient, x, coordinates = WRONG[case]
    with pytest.raises(ValueError, match=r"the gradient disagrees with finite differences of the log density") as caught:
        vesko.check_gradient(log_density, gradient, x)
    message = str(caught.value)
    named = [int(i) for i in re.findall(r"coordinate (\d+): gradient", message)]
    if coordinates is not None:
        assert named[:len(coordinates)] == coordinates[:5], message
        i = coordinates[0]
        assert re.search(rf"coordinate {i}: gradient {float(gradient(x)[i]):.6g}, finite difference [-\d.e+]+", message)
    else:
        assert named, message


def _load_benchmark(name):
    spec = importlib.util.spec_from_file_location(f"bench_{name}", BENCHMARKS / f"suite_{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def _benchmark_targets():
    adaptive = _load_benchmark("adaptive")
    front = _load_benchmark("front")
    targets = {
        "adaptive: standard normal": (adaptive.standard_normal, 10),
        "adaptive: diagonal": (adaptive.diagonal_gaussian(np.logspace(-2, 0, 100)), 100),
        "adaptive: correlated": (adaptive.correlated_gaussian(0.99)[0], 2),
        "adaptive: logistic": (adaptive.logistic_regression(), 25),
        "adaptive: funnel": (adaptive.funnel, 10),
        "front: logistic": (front.logistic_target(), 25),
        "front: diagonal": (front.diagonal_target(), 100),
    }
    return targets, adaptive


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_the_benchmarks_targets_pass(seed):
    targets, adaptive = _benchmark_targets()
    rng = np.random.default_rng(seed)
    for name, (value_and_grad, n) in targets.items():
        for start in adaptive.starts(n, rng):  # the benchmarks' own start points
            vesko.check_gradient(lambda x: value_and_grad(x)[0], lambda x: value_and_grad(x)[1], start)
    x = np.array([0.3, 2.0])
    vesko.check_gradient(lambda x: adaptive.beta_half_normal(x)[0], lambda x: adaptive.beta_half_normal(x)[1], x)


@pytest.mark.slow  # compiles every benchmark target with numba
def test_the_compiled_benchmarks_targets_pass():
    pytest.importorskip("numba")
    compiled = _load_benchmark("compiled")
    rng = np.random.default_rng(4)
    for name, (_, target, n) in compiled.numba_targets().items():
        for _ in range(3):
            vesko.check_gradient(target, None, rng.uniform(-2.0, 2.0, n))


@pytest.mark.parametrize("args, error, message", [
    ((_normal, lambda x: -x, [[0.0, 1.0]]), ValueError, r"x must be a non-empty 1-D array of floats; got shape \(1, 2\)"),
    ((_normal, lambda x: -x, [np.inf]), ValueError, r"x must be finite"),
    ((_normal, None, [1.0]), TypeError, r"grad_log_density must be callable; got None"),
    (("f", lambda x: -x, [1.0]), TypeError, r"log_density must be callable; got 'f'"),
    ((_normal, lambda x: -x, _normal), TypeError, r"x must be a 1-D array of floats; got <function _normal"),
    ((lambda x: -np.inf, lambda x: -x, [1.0]), ValueError, r"the log density must be finite at x"),
    ((_normal, lambda x: -x[:1], [1.0, 2.0]), ValueError, r"the gradient must have shape \(2,\); at x it has shape \(1,\)"),
])
def test_bad_arguments_are_refused(args, error, message):
    with pytest.raises(error, match=message):
        vesko.check_gradient(*args)


# ---- Through vesko.sample ---------------------------------------------------------------------------------

class NoChainsExecutor(Executor):
    """Fails the test if a chain is submitted: the check must come first."""

    def submit(self, fn, *args, **kwargs):
        raise AssertionError("a chain was started before the gradient was checked")


def _sign_error_value_and_grad(x):
    return -0.5 * x @ x, x


@pytest.mark.parametrize("route", ["pair", "value_and_grad", "sampler=MALA", "sampler=NUTS", "bounds"])
def test_sample_refuses_a_wrong_gradient_before_any_chain_runs(route):
    options = dict(x0=np.array([0.4, -0.3]), chains=2, seed=1, progress=False, executor=NoChainsExecutor())
    if route == "pair":
        call = dict(log_density=_normal, grad_log_density=lambda x: 2 * x)
    elif route == "value_and_grad":
        call = dict(value_and_grad=_sign_error_value_and_grad)
    elif route == "bounds":
        # math.log raises outside the bounds, where the probes must not go.
        call = dict(log_density=lambda x: math.log(x[0]) + math.log(-x[1]),
                    grad_log_density=lambda x: np.array([-1 / x[0], 1 / x[1]]), bounds=[(0.0, None), (-1.0, 0.0)])
        options["x0"] = np.array([0.05, -0.5])
    else:
        sampler = vesko.MALA(scale=0.3) if route == "sampler=MALA" else vesko.NUTS(n_adapt=10)
        call = dict(log_density=_normal, grad_log_density=_swapped(lambda x: -x), sampler=sampler)
    with pytest.raises(ValueError, match=r"the gradient disagrees with finite differences .* coordinate 0: gradient"):
        vesko.sample(**call, **options)


def test_sample_with_check_gradient_false_runs_a_wrong_gradient():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", vesko.SamplingWarning)
        result = vesko.sample(_normal, lambda x: 2 * x, x0=np.zeros(2), chains=1, draws=20, tune=20, seed=1,
                              progress=False, check_gradient=False, max_tree_depth=4)
    assert result.draws.shape == (1, 20, 2)
    with pytest.raises(TypeError, match=r"check_gradient must be True or False; got 'no'"):
        vesko.sample(_normal, lambda x: -x, x0=np.zeros(2), check_gradient="no")


def test_rwmh_runs_are_not_checked():
    # RWMH ignores the gradient, so a wrong one given with it is no error.
    result = vesko.sample(_normal, lambda x: 5 * x, x0=np.zeros(2), chains=1, draws=50, tune=10, seed=1,
                          progress=False, sampler=vesko.RWMH(scale=0.8), convergence_checks=False)
    assert result.draws.shape == (1, 50, 2)


def test_a_compiled_target_is_checked():
    pytest.importorskip("numba")
    from vesko.compiled import numba_target

    @numba_target
    def wrong(x, grad):
        if grad is not None:
            grad[:] = x  # the sign is wrong
        return -0.5 * np.sum(x * x)

    @numba_target
    def right(x, grad):
        if grad is not None:
            grad[:] = -x
        return -0.5 * np.sum(x * x)

    x = np.array([0.5, -1.0, 2.0])
    vesko.check_gradient(right, None, x)
    with pytest.raises(ValueError, match=r"coordinate 0: gradient 0.5, finite difference -0.5"):
        vesko.check_gradient(wrong, None, x)
    with pytest.raises(ValueError, match=r"the gradient disagrees"):
        vesko.sample(wrong, x0=x, chains=2, progress=False, executor=NoChainsExecutor())
