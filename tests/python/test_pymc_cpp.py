"""The C++ route of PyMC models: generated code against pytensor, route choice, fallbacks and the disk cache."""

import re
import warnings

import numpy as np
import pytest

import vesko

with warnings.catch_warnings():
    warnings.simplefilter("ignore")  # pytensor's notice about BLAS
    pm = pytest.importorskip("pymc")
    pytensor = pytest.importorskip("pytensor")
    pt = pytest.importorskip("pytensor.tensor")

from pytensor.compile.mode import Mode  # noqa: E402

from vesko.models import _cpp_route, _pytensor_cpp  # noqa: E402
from vesko.models.pymc import compile_model  # noqa: E402

# Each case compiles a C++ library (about a second): on the test command's interpreter only.
pytestmark = [pytest.mark.slow,
              pytest.mark.skipif(_pytensor_cpp.find_compiler() is None, reason="no C++ compiler")]

RNG = np.random.default_rng(7)
DATA = RNG.normal(size=(5, 6))
SQUARE = RNG.normal(size=(3, 4))
GROUPS = np.array([0, 2, 2, 1, 0, 5, 5, 3, 4, 1], dtype=np.int64)


def elementwise(x):
    positive = pt.exp(x)
    return pt.sum(positive * pt.sigmoid(x) - pt.log1p(x ** 2) + pt.softplus(3 * x) + pt.erf(x) + pt.erfc(x)
                  + pt.gammaln(positive) + pt.psi(positive + 0.1) + pt.sqrt(positive) + pt.expm1(x / 3)
                  + (pt.abs(x) + 1) ** 1.5 + pt.tanh(x) + pt.log1mexp(-positive) + pt.log(positive + 2)
                  + 1 / (1 + x ** 2) - pt.sqr(x) / 7)


def branches(x):
    return pt.sum(pt.switch(x > 0, x ** 2, -x) + pt.maximum(x, 0.5) + pt.minimum(x, -0.2) * pt.sign(x)
                  + pt.cast(x > 0.1, "float64") * x + pt.switch(pt.eq(x, x) & (x <= 3), x, 0.0)
                  + pt.clip(x, -0.3, 0.4)
                  # arms that only their side computes, nested: a Bernoulli log-likelihood's pattern
                  + pt.switch(x < 0.2, -pt.softplus(-x), pt.switch(x > 0.5, -pt.softplus(x) * pt.exp(-x), x ** 3)))


def broadcast_and_reduce(x):
    matrix = x.reshape((2, 3))
    row = pt.as_tensor(np.array([0.5, -1.0, 2.0]))
    column = x[:2][:, None]
    product = pt.exp(matrix * row[None, :] - column)
    return (product.sum(axis=0) ** 2).sum() + pt.max(matrix, axis=1).sum() + pt.min(matrix) \
        + pt.prod(1 + 0.1 * x) + (matrix.T * matrix.T).sum(axis=1).dot(row) + pt.mean(x) * x.sum()


def products(x):
    matrix = x.reshape((2, 3))
    return pt.sum(pt.sigmoid(pt.dot(DATA, x))) + pt.dot(x, DATA.T).dot(pt.arange(5) / 5.0) \
        + pt.sum(pt.dot(matrix, SQUARE) ** 2) + pt.dot(x, x) + pt.sum(pt.dot(matrix.T, matrix))


def indexing(x):
    gathered = x[GROUPS]  # a group index with repeats
    placed = pt.set_subtensor(pt.zeros(8)[2:8], x)
    added = pt.inc_subtensor(placed[::2], x[:4] ** 2)
    return pt.sum(gathered ** 2 * pt.arange(10)) + pt.sum(added * pt.arange(8)) + x[-1] * x[1] \
        + pt.sum(x[::-2] * x[1::2]) + pt.sum(pt.inc_subtensor(pt.zeros(6)[GROUPS], pt.exp(gathered)) * x)


def joins_and_normalisers(x):
    joined = pt.concatenate([x[:2], pt.exp(x[2:]), pt.stack([x[0] * x[1], x[2]])])
    first, second = pt.split(joined, [3, 5], n_splits=2, axis=0)
    filled = pt.alloc(x[0], 3) * pt.arange(3)
    weights = pt.special.softmax(x)
    return pt.sum(joined ** 2) + pt.sum(first) * pt.sum(second ** 3) + pt.sum(filled) \
        + pt.sum(weights * pt.arange(6)) + pt.sum(pt.special.log_softmax(x) * pt.arange(6)) \
        + pt.logsumexp(x)


def integer_division(x):
    # Python's floor semantics for negative operands and a divisor of -1, on integers that depend on the point.
    counts = pt.cast(pt.floor(x * 1000), "int64")
    divisors = pt.as_tensor(np.array([1, -1, 2, -3, 5, -7], dtype=np.int64))
    return pt.sum(x * pt.cast(counts // divisors + counts % divisors, "float64"))


GRAPHS = {"elementwise and special functions": elementwise, "switch, comparisons and casts": branches,
          "broadcasting and reductions": broadcast_and_reduce, "dot products": products,
          "subtensors with constant indices": indexing, "joins, splits, allocs and softmax": joins_and_normalisers,
          "integer floor division and modulo": integer_division}


def compiled(function, start):
    x = pt.vector("x", dtype="float64")
    logp = function(x)
    grad = pytensor.grad(logp, x)
    target, _, _ = _cpp_route.cpp_target(pytensor, x, logp, grad, start, None)
    # pytensor's Python implementations (its C backend's digamma is good to about 1e-10 only).
    reference = pytensor.function([x], [logp, grad], mode=Mode(linker="py", optimizer="fast_compile"))
    return target, reference


@pytest.mark.parametrize("name", list(GRAPHS))
def test_generated_code_matches_pytensor_in_value_and_gradient(name):
    start = np.linspace(-0.8, 0.9, 6)
    target, reference = compiled(GRAPHS[name], start)
    for point in [start, start[::-1].copy(), RNG.normal(size=6) * 0.7]:
        value, gradient = _cpp_route.evaluate(target, point)
        expected_value, expected_gradient = reference(point)
        assert value == pytest.approx(float(expected_value), rel=1e-12, abs=1e-12)
        np.testing.assert_allclose(gradient, expected_gradient, rtol=1e-11, atol=1e-12)


SPECIAL = ["gammaln", "psi", "trigamma", "erf", "erfc", "sigmoid", "softplus", "log1mexp"]


def special_values(points):
    """Each special function at points, as the gradient of sum(x * f(x)) with f's own gradient cut: one library
    returns f at every coordinate."""
    from pytensor.gradient import zero_grad

    functions = {"gammaln": pt.gammaln, "psi": pt.psi, "trigamma": pt.tri_gamma, "erf": pt.erf, "erfc": pt.erfc,
                 "sigmoid": pt.sigmoid, "softplus": pt.softplus, "log1mexp": lambda v: pt.log1mexp(-pt.abs(v))}
    x = pt.vector("x", dtype="float64")
    count = len(points)
    logp = 0
    for k, name in enumerate(SPECIAL):
        block = x[k * count:(k + 1) * count]
        logp = logp + pt.sum(block * zero_grad(functions[name](block)))
    start = np.tile(points, len(SPECIAL))
    target, _, _ = _cpp_route.cpp_target(pytensor, x, logp, pytensor.grad(logp, x), start, None)
    _, gradient = _cpp_route.evaluate(target, start)
    return dict(zip(SPECIAL, gradient.reshape(len(SPECIAL), count)))


def test_special_functions_hold_to_a_few_ulps_far_from_the_checked_points():
    mpmath = pytest.importorskip("mpmath")
    points = np.concatenate([np.linspace(-7.9, -0.1, 23) + 0.0137, np.geomspace(1e-9, 1e3, 60),
                             -np.geomspace(1e-6, 29.5, 9), [-3.0, 0.0, 40.0]])
    values = special_values(points)
    mpmath.mp.dps = 80
    exact = {
        "gammaln": lambda v: mpmath.log(abs(mpmath.gamma(v))), "psi": mpmath.digamma,
        "trigamma": lambda v: mpmath.polygamma(1, v), "erf": mpmath.erf, "erfc": mpmath.erfc,
        "sigmoid": lambda v: 1 / (1 + mpmath.exp(-v)), "softplus": lambda v: mpmath.log(1 + mpmath.exp(v)),
        "log1mexp": lambda v: mpmath.log1p(-mpmath.exp(-abs(v)))}
    # ulps: the C library's (gammaln, erf, erfc) and the series and recurrences written here.
    allowed = {"gammaln": 16, "psi": 8, "trigamma": 8, "erf": 2, "erfc": 4, "sigmoid": 2, "softplus": 2,
               "log1mexp": 4}
    for name in SPECIAL:
        for point, value in zip(points, values[name]):
            try:
                expected = float(exact[name](mpmath.mpf(float(point))))
            except (ValueError, ZeroDivisionError):  # a pole
                expected = np.nan
            if not np.isfinite(expected) or expected == 0.0:
                assert not np.isfinite(value) or name == "log1mexp" and point == 0.0 or value == expected, \
                    (name, point, value)
                continue
            ulps = abs(value - expected) / np.spacing(abs(expected))
            # Near a zero of the function every double implementation loses relative accuracy: there the
            # error is measured against the size of the terms (ulps of 1).
            if abs(expected) < 0.5:
                ulps = min(ulps, abs(value - expected) / np.spacing(1.0))
            assert ulps <= allowed[name], (name, point, value, expected, ulps)


def observed_normal_model(observed):
    with pm.Model() as model:
        mu = pm.Normal("mu", 0.0, 2.0)
        sigma = pm.HalfNormal("sigma", 1.0)
        pm.Normal("y", mu, sigma, observed=observed)
    return model


@pytest.mark.filterwarnings("ignore::vesko.SamplingWarning")
def test_the_route_is_chosen_before_sampling_and_reported(tmp_path):
    model = observed_normal_model(np.array([0.5, 1.5, -0.2]))
    compiled_model = compile_model(model, cache=tmp_path)
    assert compiled_model.route == "cpp" and compiled_model.cpp_skipped is None
    runs = [vesko.sample(model=compiled_model, chains=2, draws=200, tune=200, seed=4, progress=False)
            for _ in range(2)]
    np.testing.assert_array_equal(runs[0].draws, runs[1].draws)
    assert runs[0].attrs["model_route"] == "cpp"
    pytest.importorskip("arviz")
    assert runs[0].to_inference_data().posterior.attrs["model_route"] == "cpp"


@pytest.mark.filterwarnings("ignore::vesko.SamplingWarning")
@pytest.mark.parametrize("elsewhere", ["processes", "executor"])
@pytest.mark.parametrize("cached", [True, False])
def test_the_cpp_route_runs_in_worker_processes_as_on_threads(tmp_path, elsewhere, cached):
    from concurrent.futures import ProcessPoolExecutor

    compiled_model = compile_model(observed_normal_model(np.array([0.5, 1.5, -0.2])), cache=cached and tmp_path)
    assert compiled_model.route == "cpp" and (compiled_model.cache_file is not None) == cached
    keywords = dict(model=compiled_model, chains=2, draws=100, tune=100, seed=6, progress=False)
    on_threads = vesko.sample(**keywords)
    if elsewhere == "processes":
        in_workers = vesko.sample(backend="processes", cores=2, **keywords)
    else:
        with ProcessPoolExecutor(2) as executor:
            in_workers = vesko.sample(executor=executor, **keywords)
    np.testing.assert_array_equal(in_workers.draws, on_threads.draws)
    assert in_workers.attrs["model_route"] == "cpp"


def cumulative_model():
    with pm.Model() as model:
        z = pm.Normal("z", 0.0, 1.0, shape=3)
        pm.Potential("walk", -0.5 * pt.sum(pt.cumsum(z) ** 2))  # CumOp: outside the generated set
    return model


@pytest.mark.parametrize("reason", ["no compiler", "an op outside the generator"])
def test_without_the_cpp_route_the_model_takes_numba_quietly(tmp_path, monkeypatch, reason):
    if reason == "no compiler":
        monkeypatch.setenv("CXX", "")  # an empty $CXX: no compiler
        model, expected = observed_normal_model(np.array([0.5, 1.5])), "no C++ compiler"
    else:
        model, expected = cumulative_model(), "CumOp"
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        target = compile_model(model, cache=tmp_path)
    assert target.route == "numba" and expected in target.cpp_skipped
    with pytest.raises(RuntimeError, match=f"backend='cpp' cannot compile this model: .*{re.escape(expected)}"):
        compile_model(model, cache=tmp_path, backend="cpp")
    point = np.linspace(-0.5, 0.4, target.n)
    value, gradient = target.evaluate(point)
    if reason == "no compiler":  # the same log density as the C++ route's, once there is a compiler
        monkeypatch.delenv("CXX")
        cpp_value, cpp_gradient = compile_model(model, cache=tmp_path, backend="cpp").evaluate(point)
        assert value == pytest.approx(cpp_value, rel=1e-12)
        np.testing.assert_allclose(gradient, cpp_gradient, rtol=1e-12)
    else:  # -sum(z^2)/2 - sum(cumsum(z)^2)/2 and its gradient, up to the normal's constant
        walk = np.cumsum(point)
        assert value == pytest.approx(-0.5 * np.sum(point ** 2) - 0.5 * np.sum(walk ** 2) - 1.5 * np.log(2 * np.pi))
        np.testing.assert_allclose(gradient, -point - np.cumsum(walk[::-1])[::-1], rtol=1e-12)


def test_a_cached_library_loads_without_rewriting_or_compiling(tmp_path, monkeypatch):
    model = observed_normal_model(np.array([0.5, 1.5, -0.2]))
    first = compile_model(model, cache=tmp_path)
    assert first.route == "cpp" and not first.from_cache and first.cache_file.parent == tmp_path

    def refuse(*args, **kwargs):
        raise AssertionError("compiled or rewritten on a cache hit")

    monkeypatch.setattr(_pytensor_cpp, "compile_library", refuse)
    monkeypatch.setattr(_pytensor_cpp, "rewritten_graph", refuse)
    again = compile_model(observed_normal_model(np.array([0.5, 1.5, -0.2])), cache=tmp_path)
    assert again.route == "cpp" and again.from_cache and again.cache_file == first.cache_file
    point = np.array([0.3, -0.2])
    assert again.evaluate(point)[0] == first.evaluate(point)[0]
    np.testing.assert_array_equal(again.evaluate(point)[1], first.evaluate(point)[1])


CACHED_RUN = """
import sys, warnings
import numpy as np
import pymc as pm
from vesko.models.pymc import compile_model

warnings.simplefilter("ignore")
with pm.Model() as model:
    mu = pm.Normal("mu", 0.0, 2.0)
    sigma = pm.HalfNormal("sigma", 1.0)
    pm.Normal("y", mu, sigma, observed=np.array([0.5, 1.5, -0.2]))
target = compile_model(model, cache=sys.argv[1])
print(target.route, target.from_cache, target.evaluate(np.array([0.3, -0.2]))[0])
"""


@pytest.mark.parametrize("kept", [0.97, 0.5, 0.2, 0.0])
def test_a_cut_short_cached_library_is_built_again_not_loaded(tmp_path, kept):
    # The loader maps a truncated library and the process dies of SIGBUS on touching it: in a child.
    import subprocess
    import sys

    first = compile_model(observed_normal_model(np.array([0.5, 1.5, -0.2])), cache=tmp_path)
    whole = first.cache_file.read_bytes()
    first.cache_file.write_bytes(whole[:int(kept * len(whole))])
    script = tmp_path / "cached_run.py"
    script.write_text(CACHED_RUN)
    child = subprocess.run([sys.executable, str(script), str(tmp_path)], capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, (child.returncode, child.stderr[-2000:])
    route, from_cache, value = child.stdout.split()
    assert (route, from_cache) == ("cpp", "False")
    assert float(value) == first.evaluate(np.array([0.3, -0.2]))[0]
    assert first.cache_file.read_bytes() == whole


def test_generated_code_that_disagrees_with_pytensor_is_refused(monkeypatch):
    monkeypatch.setitem(_pytensor_cpp._UNARY_FLOAT, "Exp", "std::exp2({0})")  # a wrong translation
    x = pt.vector("x", dtype="float64")
    logp = -pt.sum(pt.exp(x))
    with pytest.raises(_cpp_route.RouteUnavailable, match="disagrees with pytensor") as raised:
        _cpp_route.cpp_target(pytensor, x, logp, pytensor.grad(logp, x), np.zeros(3), None)
    assert raised.value.warn
    with pytest.raises(RuntimeError, match="backend='cpp' cannot compile this model: .*disagrees"):
        compile_model(observed_normal_model(np.array([0.5])), cache=False, backend="cpp")


@pytest.mark.parametrize("size", [50, 20000])  # intermediates on the stack; allocated once per thread
def test_chains_on_threads_evaluate_at_once_and_a_wrong_length_is_refused(size):
    from concurrent.futures import ThreadPoolExecutor

    data = np.linspace(-2.0, 2.0, size)
    x = pt.vector("x", dtype="float64")
    logp = -pt.sum((data[:, None] - x[None, :2]) ** 2 * pt.exp(x[2])) / size + pt.sum(pt.sigmoid(data * x[1]))
    target, _, _ = _cpp_route.cpp_target(pytensor, x, logp, pytensor.grad(logp, x), np.zeros(3), None)
    points = [RNG.normal(size=3) for _ in range(16)]
    alone = [_cpp_route.evaluate(target, point) for point in points]
    with ThreadPoolExecutor(4) as pool:
        together = list(pool.map(lambda point: [_cpp_route.evaluate(target, point) for _ in range(20)][-1], points))
    for (value, gradient), (other_value, other_gradient) in zip(alone, together):
        assert value == other_value
        np.testing.assert_array_equal(gradient, other_gradient)
    import ctypes

    point, gradient = np.zeros(4), np.full(4, 7.0)
    double = ctypes.POINTER(ctypes.c_double)
    assert np.isnan(target(point.ctypes.data_as(double), gradient.ctypes.data_as(double), 4, None))
    assert np.all(gradient == 7.0)  # untouched
