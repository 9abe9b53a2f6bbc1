"""The C++ route of PyMC models: generated code against pytensor, route choice, fallbacks and the disk cache."""

import re
import warnings
from pathlib import Path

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
TALL = RNG.normal(size=(19, 6))  # 19 rows: two whole blocks of columns of a product and a remainder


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


def blocked_products(x):
    # A logistic regression's likelihood and gradient: X @ x from X stored by column, and the gradient's
    # r @ X over 19 rows (whole blocks of eight and a remainder of three).
    eta = pt.dot(TALL, x)
    outcome = np.arange(19) % 3 == 0
    return pt.sum(pt.switch(outcome, -pt.softplus(-eta), -pt.softplus(eta))) \
        + pt.sum(pt.dot(pt.tanh(eta), TALL) * pt.arange(6)) + pt.sum(pt.dot(TALL.T, pt.exp(-eta ** 2)))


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
          "matrix-vector products in blocks of columns": blocked_products,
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


def test_an_index_array_on_a_later_axis_is_refused_or_computed_right():
    # pytensor 2 rewrites it into rows of the first axis; pytensor 3 keeps an AdvancedSubtensor whose index is
    # on axis 1, which must not be read as rows.
    def columns(x):
        return pt.sum(x.reshape((2, 3))[:, np.array([0, 2, 2])] ** 2 * np.arange(6).reshape(2, 3))

    start = np.linspace(-0.8, 0.9, 6)
    try:
        target, reference = compiled(columns, start)
    except _cpp_route.RouteUnavailable as error:
        assert "AdvancedSubtensor other than rows of the first axis" in str(error)
        return
    value, gradient = _cpp_route.evaluate(target, start)
    expected_value, expected_gradient = reference(start)
    assert value == pytest.approx(float(expected_value), rel=1e-12)
    np.testing.assert_allclose(gradient, expected_gradient, rtol=1e-12)


SPECIAL = ["gammaln", "psi", "trigamma", "erf", "erfc", "sigmoid", "softplus", "log1mexp", "exp", "log1p"]


def special_values(points):
    """Each special function at points, as the gradient of sum(x * f(x)) with f's own gradient cut: one library
    returns f at every coordinate."""
    from pytensor.gradient import zero_grad

    functions = {"gammaln": pt.gammaln, "psi": pt.psi, "trigamma": pt.tri_gamma, "erf": pt.erf, "erfc": pt.erfc,
                 "sigmoid": pt.sigmoid, "softplus": pt.softplus, "log1mexp": lambda v: pt.log1mexp(-pt.abs(v)),
                 "exp": pt.exp, "log1p": pt.log1p}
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
                             -np.geomspace(1e-6, 29.5, 9), [-3.0, 0.0, 40.0, -1.0, -0.999999, 700.0, 709.7, 709.8,
                                                            -700.0, -740.0]])
    values = special_values(points)
    mpmath.mp.dps = 80
    exact = {
        "gammaln": lambda v: mpmath.log(abs(mpmath.gamma(v))), "psi": mpmath.digamma,
        "trigamma": lambda v: mpmath.polygamma(1, v), "erf": mpmath.erf, "erfc": mpmath.erfc,
        "sigmoid": lambda v: 1 / (1 + mpmath.exp(-v)), "softplus": lambda v: mpmath.log1p(mpmath.exp(v)),
        "log1mexp": lambda v: mpmath.log1p(-mpmath.exp(-abs(v))), "exp": mpmath.exp,
        "log1p": lambda v: mpmath.log1p(v) if v >= -1 else mpmath.nan}
    # ulps: the C library's (gammaln, erf, erfc) and the series and recurrences written here.
    allowed = {"gammaln": 16, "psi": 8, "trigamma": 8, "erf": 2, "erfc": 4, "sigmoid": 2, "softplus": 2,
               "log1mexp": 4, "exp": 2, "log1p": 2}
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
            # error is measured against the size of the terms (ulps of 1). The exponentials and logistic
            # functions hold in relative terms everywhere, the tails and subnormal results included.
            if abs(expected) < 0.5 and name not in ("exp", "log1p", "sigmoid", "softplus"):
                ulps = min(ulps, abs(value - expected) / np.spacing(1.0))
            assert ulps <= allowed[name], (name, point, value, expected, ulps)


PRELUDE_FUNCTIONS = ["exp", "log1p", "softplus", "sigmoid"]


def prelude_library(tmp_path, label, flags):
    """The prelude's exp, log1p, softplus and sigmoid mapped over arrays, built with the given flags."""
    import ctypes
    import subprocess

    source = tmp_path / f"{label}.cpp"
    cases = "".join(f"case {k}: for (long i = 0; i < n; ++i) y[i] = vk::{name}(x[i]); break;\n"
                    for k, name in enumerate(PRELUDE_FUNCTIONS))
    source.write_text("#include <cmath>\n#include <cstdint>\n#include <cstring>\n#include <limits>\n"
                      "#include <memory>\n#include <type_traits>\n#include <math.h>\n" + _pytensor_cpp._SUPPORT
                      + 'extern "C" __attribute__((visibility("default"))) void map(int which, const double* x, double* y, long n) {\nswitch (which) {\n'
                      + cases + "}\n}\n")
    library = tmp_path / f"{label}.so"
    subprocess.run([_pytensor_cpp.find_compiler()[0], *flags, "-o", str(library), str(source)], check=True)
    function = ctypes.CDLL(str(library)).map
    function.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_long]

    def apply(name, points):
        points = np.ascontiguousarray(points, dtype=np.float64)
        out = np.empty_like(points)
        function(PRELUDE_FUNCTIONS.index(name), points.ctypes.data, out.ctypes.data, points.size)
        return out
    return apply


EDGES = np.array([0.0, -0.0, np.inf, -np.inf, np.nan, 5e-324, -5e-324, 1e-310, -1e-310, 2.0 ** -54, -2.0 ** -54,
                  2.0 ** -53, -1.0, np.nextafter(-1.0, 0.0), np.nextafter(-1.0, -2.0), -2.0, 709.78, 709.7827128933840,
                  709.79, 710.0, -708.39, -745.13, -745.14, -746.0, 1e300, -1e300, np.finfo(float).max,
                  -np.finfo(float).max, 36.7, -36.7, 18.0, -18.0, 0.5, -0.5])


def prelude_points(name):
    rng = np.random.default_rng(11)
    ranges = {"exp": [(-746, 710), (-1, 1), (-1e-9, 1e-9), (700, 709.8), (-745.2, -700)],
              "log1p": [(-1, -0.5), (-0.5, 1), (-1e-6, 1e-6), (1, 1e6), (1e6, 1e300)],
              "softplus": [(-800, 800), (-40, 40), (-2, 2), (-1e-8, 1e-8)],
              "sigmoid": [(-800, 800), (-40, 40), (-2, 2), (-1e-8, 1e-8)]}[name]
    return np.concatenate([rng.uniform(low, high, 1500) for low, high in ranges]
                          + [np.geomspace(1e-300, 1e300, 600), -np.geomspace(1e-300, 1.0, 300), EDGES])


@pytest.mark.parametrize("name", PRELUDE_FUNCTIONS)
def test_prelude_exponentials_hold_to_two_ulps_over_the_whole_range(tmp_path, name):
    mpmath = pytest.importorskip("mpmath")
    mpmath.mp.dps = 60
    exact = {"exp": mpmath.exp, "log1p": mpmath.log1p, "softplus": lambda v: mpmath.log1p(mpmath.exp(v)),
             "sigmoid": lambda v: 1 / (1 + mpmath.exp(-v))}[name]
    points = prelude_points(name)
    values = prelude_library(tmp_path, "route", _pytensor_cpp.CXX_FLAGS)(name, points)
    for point, value in zip(points, values):
        if np.isnan(point) or name == "log1p" and point < -1:
            assert np.isnan(value), (name, point, value)
            continue
        expected = float(exact(mpmath.mpf(float(point))))
        if expected == 0.0 or not np.isfinite(expected):
            # Zeros keep the argument's sign where the function is odd there (log1p of -0 is -0).
            assert value == expected and np.signbit(value) == (name == "log1p" and np.signbit(point)), \
                (name, point, value)
            continue
        # Measured in the exact value's ulps (subnormal ones too); the sigmoid's division adds half an ulp.
        with np.errstate(over="ignore"):  # the ulp of the largest double
            ulp = np.spacing(abs(expected))
        assert abs(value - expected) <= (2.0 if name == "sigmoid" else 1.5) * ulp, (name, point, value, expected)


def test_prelude_exponentials_give_the_same_bits_in_vector_lanes_as_in_scalar_code(tmp_path):
    # The route's build (its AVX2 clone aside, which this machine may lack), an AVX2 build where the processor
    # has it, and a build without optimisation: every value the same to the bit, so that draws do not depend
    # on the vector width or the machine.
    import platform

    base = [flag for flag in _pytensor_cpp.CXX_FLAGS if not flag.startswith("-O")]
    builds = {"scalar": prelude_library(tmp_path, "scalar", [*base, "-O0"]),
              "route": prelude_library(tmp_path, "route", _pytensor_cpp.CXX_FLAGS)}
    if platform.machine() in ("x86_64", "AMD64") and "avx2" in Path("/proc/cpuinfo").read_text():
        builds["avx2"] = prelude_library(tmp_path, "avx2", [*_pytensor_cpp.CXX_FLAGS, "-mavx2"])
    for name in PRELUDE_FUNCTIONS:
        points = prelude_points(name)
        reference = builds["scalar"](name, points).view(np.uint64)
        for label, build in builds.items():
            # Shifted by one, so that each point also falls in another lane and in the scalar remainder.
            for shift in (0, 1, 2, 3):
                got = np.roll(build(name, np.roll(points, shift)), -shift).view(np.uint64)
                differs = np.flatnonzero(got != reference)
                assert differs.size == 0, (name, label, shift, points[differs[:3]])


def test_a_generated_function_gives_the_same_bits_in_its_avx2_and_baseline_builds(tmp_path):
    # The library picks its AVX2 build where the processor has it: a logistic regression's value and gradient
    # (vectorised exponentials, a switch, both products, reductions) from the baseline build and an AVX2 one.
    import platform

    if platform.machine() not in ("x86_64", "AMD64") or "avx2" not in Path("/proc/cpuinfo").read_text():
        pytest.skip("no AVX2 on this machine")
    x = pt.vector("x", dtype="float64")
    logp = blocked_products(x)
    start = np.linspace(-0.8, 0.9, 6)
    fgraph = _pytensor_cpp.rewritten_graph(pytensor, x, [logp, pytensor.grad(logp, x)])
    source, table = _pytensor_cpp.generate(fgraph, start)
    assert "VK_CLONES double" in source
    source = source.replace("VK_CLONES double", "double")  # one build, chosen by the flags below
    builds = {}
    for label, extra in (("baseline", []), ("avx2", ["-mavx2"])):
        flags = _pytensor_cpp.CXX_FLAGS
        try:
            _pytensor_cpp.CXX_FLAGS = (*flags, *extra)
            _pytensor_cpp.compile_library(source, table, _pytensor_cpp.find_compiler(), tmp_path / f"{label}.so")
        finally:
            _pytensor_cpp.CXX_FLAGS = flags
        builds[label] = _pytensor_cpp.load_library(tmp_path / f"{label}.so", start.size)
    for point in [start, RNG.normal(size=6) * 3.0, RNG.normal(size=6) * 30.0]:
        base_value, base_gradient = _cpp_route.evaluate(builds["baseline"], point)
        value, gradient = _cpp_route.evaluate(builds["avx2"], point)
        assert np.float64(value).tobytes() == np.float64(base_value).tobytes()
        assert gradient.tobytes() == base_gradient.tobytes()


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
    monkeypatch.setattr(pytensor, "grad", refuse)  # the key is the log density's: no gradient graph either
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
