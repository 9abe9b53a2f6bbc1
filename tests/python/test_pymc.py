"""PyMC models through vesko.sample(model=...): compiled route, named constrained variables, ArviZ views."""

import threading
import time
import warnings

import numpy as np
import pytest

import vesko

with warnings.catch_warnings():
    warnings.simplefilter("ignore")  # pytensor's notice about BLAS, ArviZ's about its coming refactor
    pm = pytest.importorskip("pymc")
    pt = pytest.importorskip("pytensor.tensor")
    arviz = pytest.importorskip("arviz")
pytest.importorskip("numba")

from vesko.models.pymc import FallbackWarning, compile_model, default_cache_directory  # noqa: E402

# Compiling models takes seconds each: these run on the test command's interpreter only.
pytestmark = [pytest.mark.slow, pytest.mark.usefixtures("own_cache_directory")]

SMALL = dict(chains=2, draws=1000, tune=500, progress=False)


def bounded_model():
    with pm.Model() as model:
        pm.Beta("p", 2.0, 3.0)
        pm.Uniform("u", -1.0, 2.0, shape=2)
    return model


def positive_model():
    with pm.Model(coords={"site": ["north", "south", "east"]}) as model:
        pm.HalfNormal("sigma", 1.0)
        pm.Exponential("rate", np.array([1.0, 2.0, 4.0]), dims="site")
    return model


def simplex_model():
    with pm.Model(coords={"part": ["a", "b", "c"], "k": [10, 20]}) as model:
        weights = pm.Dirichlet("w", np.array([1.0, 2.0, 3.0]), dims="part")
        v = pm.Normal("v", np.array([0.0, 1.0]), 1.0, dims="k")
        pm.Deterministic("total", v.sum() + weights[2])
        pm.Normal("y", v, 1.0, observed=np.array([0.5, 1.5]), dims="k")
    return model


# name -> (shape, dims, inside its support?, exact mean)
MODELS = {
    "bounded": (bounded_model, {
        "p": ((), None, lambda p: (p > 0) & (p < 1), 0.4),
        "u": ((2,), None, lambda u: (u > -1) & (u < 2), np.full(2, 0.5)),
    }),
    "positive": (positive_model, {
        "sigma": ((), None, lambda s: s > 0, np.sqrt(2 / np.pi)),
        "rate": ((3,), ["site"], lambda r: r > 0, np.array([1.0, 0.5, 0.25])),
    }),
    # v has prior N([0, 1], 1) and one observation N(v, 1) each: posterior mean (prior + y) / 2.
    "simplex, vector with dims, deterministic": (simplex_model, {
        "w": ((3,), ["part"], lambda w: (w > 0) & np.isclose(w.sum(axis=-1, keepdims=True), 1.0),
              np.array([1.0, 2.0, 3.0]) / 6),
        "v": ((2,), ["k"], lambda v: np.isfinite(v), np.array([0.25, 1.25])),
        "total": ((), None, lambda t: np.isfinite(t), 1.5 + 0.5),
    }),
}
_RESULTS = {}


def model_result(name):
    """One sampling run per model for the whole module (compilation takes seconds)."""
    if name not in _RESULTS:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", vesko.SamplingWarning)
            _RESULTS[name] = vesko.sample(model=MODELS[name][0](), seed=3, **SMALL)
    return _RESULTS[name]


def batch_mcse(values, batches=20):
    """MCSE of the mean of each component from batch means within chains: (chains, draws, *shape) -> shape."""
    chains, draws = values.shape[:2]
    size = draws // batches
    means = values[:, :size * batches].reshape((chains, batches, size) + values.shape[2:]).mean(axis=2)
    return means.reshape((chains * batches,) + values.shape[2:]).std(axis=0, ddof=1) / np.sqrt(chains * batches)


@pytest.mark.parametrize("name", list(MODELS))
def test_model_variables_are_named_shaped_constrained_and_right(name):
    result = model_result(name)
    expected = MODELS[name][1]
    assert list(result.posterior) == list(expected)
    assert result.draws.shape[:2] == (2, 1000) and result.draws.ndim == 3  # the flat unconstrained vectors
    idata = result.to_inference_data()
    for variable, (shape, dims, inside, mean) in expected.items():
        values = result.posterior[variable]
        assert values.shape == (2, 1000) + shape, variable
        assert np.all(inside(values)), variable
        if dims is not None:
            assert list(idata.posterior[variable].dims) == ["chain", "draw"] + dims
            np.testing.assert_array_equal(idata.posterior[dims[0]].values, result.coords[dims[0]])
        np.testing.assert_array_equal(idata.posterior[variable].values, values)
        error = np.abs(values.mean(axis=(0, 1)) - mean)
        assert np.all(error < 4 * batch_mcse(values)), (variable, values.mean(axis=(0, 1)), mean)


def test_untransformed_variables_are_their_slices_and_the_rest_keeps_its_names():
    result = model_result("simplex, vector with dims, deterministic")
    # v has no transform: its draws are coordinates 2 and 3 of the flat vectors (after w's two), exactly.
    np.testing.assert_array_equal(result.posterior["v"], result.draws[:, :, 2:4])
    assert not np.shares_memory(result.posterior["v"], result.draws)
    # w and total come from the compiled graph: each under its own name.
    np.testing.assert_allclose(result.posterior["total"],
                               result.posterior["v"].sum(axis=-1) + result.posterior["w"][..., 2], rtol=1e-12)
    target = compile_model(simplex_model())
    empty = target.expand(np.empty((2, 0, target.n)))  # an interrupted run without draws
    assert {name: value.shape for name, value in empty.items()} == {"w": (2, 0, 3), "v": (2, 0, 2), "total": (2, 0)}
    with pm.Model() as plain:  # nothing to compute: no graph at all
        pm.Normal("mu", 0.0, 1.0)
        pm.Normal("s", 0.0, 1.0, shape=1)
    draws = np.arange(12.0).reshape(2, 3, 2)
    expanded = compile_model(plain).expand(draws)
    assert list(expanded) == ["mu", "s"]
    np.testing.assert_array_equal(expanded["mu"], draws[:, :, 0])
    np.testing.assert_array_equal(expanded["s"], draws[:, :, 1:])


def test_model_result_has_pm_sample_statistics_and_summarises():
    result = model_result("simplex, vector with dims, deterministic")
    idata = result.to_inference_data()
    for stat in ["lp", "step_size", "tree_depth", "n_steps", "acceptance_rate", "energy", "diverging",
                 "reached_max_treedepth"]:
        assert idata.sample_stats[stat].shape == (2, 1000), stat
    table = result.summary()
    assert list(table.index) == ["w[a]", "w[b]", "w[c]", "v[10]", "v[20]", "total"]
    for column in ["mean", "sd", "mcse_mean", "ess_bulk", "ess_tail", "r_hat"]:
        assert column in table.columns
    import pandas

    with pandas.option_context("display.max_columns", 4, "display.width", 40):  # as in a narrow terminal
        printed = str(table)
    assert "..." not in printed and all(column in printed for column in table.columns)


@pytest.mark.parametrize("backend", ["cpp", "numba"])
def test_compiled_route_runs_without_python_or_the_gil(backend):
    from vesko.models._pytensor_cpp import find_compiler

    if backend == "cpp" and find_compiler() is None:
        pytest.skip("no C++ compiler")
    with pm.Model() as model:
        pm.Normal("z", 0.0, np.linspace(0.5, 2.0, 20))
    model = compile_model(model, backend=backend)
    assert model.route == backend
    calls_in_chains = []
    main = threading.get_ident()

    def count_calls(frame, event, arg):
        if event == "call" and threading.get_ident() != main:
            calls_in_chains.append(frame.f_code.co_name)

    finished = {}

    def python_work():
        for _ in range(20):
            time.sleep(0.001)
            sum(range(1000))
        finished["at"] = time.perf_counter()

    thread = threading.Thread(target=python_work)
    threading.setprofile(count_calls)
    try:
        thread.start()
        result = vesko.sample(model=model, chains=1, draws=20000, tune=500, seed=1, progress=False)
        ended = time.perf_counter()
    finally:
        threading.setprofile(None)
    thread.join()
    assert finished["at"] < ended, "the Python thread could not run until sampling ended"
    # Only the chains' progress and stop checks run Python, never one call per gradient evaluation.
    assert len(calls_in_chains) < result.n_grad_evals.sum() / 100
    assert abs(result.posterior["z"].std(axis=(0, 1))[-1] / 2.0 - 1) < 0.1


# What is checked is the fallback and its warning; an odd divergence of this short run is no concern here.
@pytest.mark.filterwarnings("ignore::vesko.SamplingWarning")
def test_an_op_numba_cannot_compile_falls_back_with_a_warning():
    from pytensor.graph.op import Op

    class Cube(Op):
        itypes = [pt.dvector]
        otypes = [pt.dvector]

        def perform(self, node, inputs, outputs):
            outputs[0][0] = inputs[0] ** 3

        def grad(self, inputs, gradients):
            return [3 * inputs[0] ** 2 * gradients[0]]

    with pm.Model() as model:
        x = pm.Normal("x", 0.0, 1.0, shape=2)
        pm.Potential("cubed", -1e-3 * Cube()(x).sum() ** 2)
    with pytest.warns(FallbackWarning, match="numba could not compile"):
        result = vesko.sample(model=model, chains=2, draws=300, tune=300, seed=2, progress=False,
                              convergence_checks=False)
    assert result.posterior["x"].shape == (2, 300, 2)
    assert np.all(np.abs(result.posterior["x"].mean(axis=(0, 1))) < 0.3)


def test_a_discrete_free_variable_is_refused_by_name():
    with pm.Model() as model:
        pm.Normal("mu", 0.0, 1.0)
        pm.Poisson("count", 3.0)
    with pytest.raises(ValueError, match=r"discrete free variables \['count'\]"):
        vesko.sample(model=model, progress=False)


@pytest.mark.parametrize("extra, error, message", [
    (dict(log_density=lambda x: 0.0), TypeError, "either model or a log density"),
    (dict(model="not a model"), TypeError, r"model must be a PyMC model \(pymc.Model\); got 'not a model'"),
])
def test_model_keyword_misuse_is_refused(extra, error, message):
    arguments = dict(model=bounded_model(), progress=False)
    arguments.update(extra)
    with pytest.raises(error, match=message):
        vesko.sample(**arguments)


def observed_normal_model(observed):
    with pm.Model() as model:
        mu = pm.Normal("mu", 0.0, 2.0)
        sigma = pm.HalfNormal("sigma", 1.0)
        pm.Normal("y", mu, sigma, observed=observed)
    return model


def value_and_gradient(target, point):
    from vesko import _core

    value, gradient = _core.compiled_value_and_grad(target.compiled, point)
    return float(value), np.asarray(gradient)


def exact_value_and_gradient(observed, point):
    """observed_normal_model's log density on (mu, log sigma), the log transform's Jacobian included."""
    mu, log_sigma = point
    sigma = np.exp(log_sigma)
    residuals = observed - mu
    value = (-0.5 * (mu / 2.0) ** 2 - np.log(2.0 * np.sqrt(2.0 * np.pi))          # mu ~ N(0, 2)
             + np.log(2.0 / np.sqrt(2.0 * np.pi)) - 0.5 * sigma ** 2 + log_sigma   # sigma ~ HalfNormal(1)
             + np.sum(-0.5 * (residuals / sigma) ** 2 - log_sigma - 0.5 * np.log(2.0 * np.pi)))
    gradient = np.array([-mu / 4.0 + residuals.sum() / sigma ** 2,
                         -sigma ** 2 + 1.0 + np.sum((residuals / sigma) ** 2 - 1.0)])
    return value, gradient


@pytest.mark.parametrize("backend", ["auto", "numba"])
def test_the_disk_cache_serves_the_same_model_and_misses_a_changed_one(tmp_path, backend):
    point = np.array([0.3, -0.2])
    first = compile_model(observed_normal_model(np.array([0.5, 1.5, -0.2])), cache=tmp_path, backend=backend)
    assert not first.from_cache and first.cache_file.parent == tmp_path
    again = compile_model(observed_normal_model(np.array([0.5, 1.5, -0.2])), cache=tmp_path, backend=backend)
    assert again.from_cache and again.cache_file == first.cache_file and again.route == first.route
    np.testing.assert_array_equal(value_and_gradient(again, point)[1], value_and_gradient(first, point)[1])
    assert value_and_gradient(again, point)[0] == value_and_gradient(first, point)[0]

    changed_data = np.array([0.5, 1.5, 4.0])  # the same graph with other data
    changed = compile_model(observed_normal_model(changed_data), cache=tmp_path, backend=backend)
    assert not changed.from_cache and changed.cache_file != first.cache_file
    value, gradient = value_and_gradient(changed, point)
    expected_value, expected_gradient = exact_value_and_gradient(changed_data, point)
    assert value == pytest.approx(expected_value, rel=1e-9)
    np.testing.assert_allclose(gradient, expected_gradient, rtol=1e-9)
    assert value != pytest.approx(value_and_gradient(first, point)[0])


def test_a_cached_model_loads_without_compiling_its_graph_and_an_unkeyable_one_still_caches(tmp_path, monkeypatch):
    import pytensor

    modes = []
    compile_function = pytensor.function

    def recording(*args, **kwargs):
        modes.append(kwargs.get("mode"))
        return compile_function(*args, **kwargs)

    observed = np.array([0.5, 1.5, -0.2])
    first = compile_model(observed_normal_model(observed), cache=tmp_path, backend="numba")
    monkeypatch.setattr(pytensor, "function", recording)
    again = compile_model(observed_normal_model(observed), cache=tmp_path, backend="numba")
    assert again.from_cache and again.cache_file == first.cache_file
    assert "NUMBA" not in modes  # loaded by the key of the graph as built, before any rewriting
    point = np.array([0.3, -0.2])
    assert value_and_gradient(again, point)[0] == pytest.approx(exact_value_and_gradient(observed, point)[0],
                                                                rel=1e-9)

    def with_diagonal():  # AllocDiag has no __props__: keyed after pytensor's rewrites instead
        model = observed_normal_model(observed)
        with model:
            pm.Potential("diagonal", -pt.diag(pt.stack([model["mu"], model["sigma"]])).sum() ** 2)
        return model

    modes.clear()
    first = compile_model(with_diagonal(), cache=tmp_path, backend="numba")
    again = compile_model(with_diagonal(), cache=tmp_path, backend="numba")
    assert modes.count("NUMBA") == 2 and not first.from_cache and again.from_cache
    assert again.cache_file == first.cache_file and again.cache_file.parent == tmp_path
    value, gradient = value_and_gradient(again, point)
    expected_value, expected_gradient = exact_value_and_gradient(observed, point)
    sigma = np.exp(point[1])
    assert value == pytest.approx(expected_value - (point[0] + sigma) ** 2, rel=1e-9)
    np.testing.assert_allclose(gradient, expected_gradient - 2 * (point[0] + sigma) * np.array([1.0, sigma]),
                               rtol=1e-9)


@pytest.mark.parametrize("backend", ["auto", "numba"])
@pytest.mark.parametrize("unusable", [False, "a file"])
def test_without_a_usable_cache_the_model_compiles_all_the_same(tmp_path, unusable, backend):
    point = np.array([0.3, -0.2])
    observed = np.array([0.5, 1.5, -0.2])
    model = observed_normal_model(observed)
    if unusable is False:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            target = compile_model(model, cache=False, backend=backend)
    else:
        blocker = tmp_path / "taken"
        blocker.write_text("not a directory")
        with pytest.warns(RuntimeWarning, match="compile cache .*taken.* cannot be used"):
            target = compile_model(model, cache=blocker / "cache", backend=backend)
    assert target.compiled is not None and target.cache_file is None and not target.from_cache
    value, gradient = value_and_gradient(target, point)
    expected_value, expected_gradient = exact_value_and_gradient(observed, point)
    assert value == pytest.approx(expected_value, rel=1e-9)
    np.testing.assert_allclose(gradient, expected_gradient, rtol=1e-9)


@pytest.mark.parametrize("backend", ["cpp", "numba"])
@pytest.mark.parametrize("enabled", [True, False])
def test_the_collector_waits_while_graphs_are_built_and_is_left_as_it_was(tmp_path, monkeypatch, backend, enabled):
    import gc

    from vesko.models import _cpp_route
    from vesko.models import pymc as vesko_pymc

    seen = {"cpp": [], "numba": []}

    def watching(name, function):
        def watched(*args, **kwargs):
            seen[name].append(gc.isenabled())
            return function(*args, **kwargs)
        return watched

    # The C++ route runs among the graphs (collector paused); numba compiles for tens of seconds, with the
    # collector as the user had it.
    monkeypatch.setattr(_cpp_route, "cpp_target", watching("cpp", _cpp_route.cpp_target))
    monkeypatch.setattr(vesko_pymc, "_numba_target", watching("numba", vesko_pymc._numba_target))
    model = observed_normal_model(np.array([0.5, 1.5, -0.2]))
    was = gc.isenabled()
    try:
        gc.enable() if enabled else gc.disable()
        compile_model(model, cache=tmp_path, backend=backend)
        assert gc.isenabled() == enabled
        assert seen == ({"cpp": [False], "numba": []} if backend == "cpp" else {"cpp": [], "numba": [enabled]})

        import pytensor

        def failing(*args, **kwargs):
            raise ValueError("a failure while the graphs are built")

        monkeypatch.setattr(pytensor, "function", failing)  # the constrained variables' graph (sigma's)
        with pytest.raises(ValueError, match="while the graphs are built"):
            compile_model(model, cache=tmp_path, backend=backend)
        assert gc.isenabled() == enabled
    finally:
        gc.enable() if was else gc.disable()


def test_cache_directory_follows_the_environment_and_bad_values_are_refused(monkeypatch, tmp_path):
    monkeypatch.setenv("VESKO_CACHE_DIR", str(tmp_path / "mine"))
    assert default_cache_directory() == tmp_path / "mine" / "pymc"
    monkeypatch.delenv("VESKO_CACHE_DIR")
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "xdg"))
    assert default_cache_directory() == tmp_path / "xdg" / "vesko" / "pymc"
    with pytest.raises(TypeError, match=r"cache must be True, False or a directory \(str or path\); got 3"):
        compile_model(bounded_model(), cache=3)
