"""vesko._core.adaptive_nuts_chain: result layout, reproducibility, errors and stops with
partial results, argument checks, bounds, and the typed stub."""

import ast
import pathlib

import numpy as np
import pytest

from vesko import _core

STAT_DTYPES = {
    "lp": np.float64, "step_size": np.float64, "tree_depth": np.int64, "n_steps": np.int64,
    "accept_stat": np.float64, "energy": np.float64, "diverging": np.bool_, "reached_max_treedepth": np.bool_,
}


def seed(n):
    return np.random.SeedSequence(n).generate_state(8)


def std_normal(x):
    return -0.5 * float(x @ x), -x


class FailingTarget:
    """A standard normal that raises `error` on call number `fail_at`."""

    def __init__(self, fail_at, error):
        self.fail_at, self.error, self.n_calls = fail_at, error, 0

    def __call__(self, x):
        self.n_calls += 1
        if self.n_calls == self.fail_at:
            raise self.error
        return std_normal(x)


def run(target=std_normal, x0=(0.5, -0.5, 1.0), **kwargs):
    kwargs = {"draws": 50, "tune": 50, "seed_words": seed(1), **kwargs}
    return _core.adaptive_nuts_chain(target, np.asarray(x0, dtype=float), **kwargs)


@pytest.mark.parametrize("metric, inv_metric_shape", [("diag", (3,)), ("unit", (3,)), ("dense", (3, 3))])
def test_result_layout(metric, inv_metric_shape):
    result = run(metric=metric, keep_warmup=True, draws=40, tune=30)
    assert result["draws"].shape == (40, 3) and result["draws"].flags.c_contiguous
    assert result["draws"].dtype == np.float64
    assert result["warmup_draws"].shape == (30, 3)
    for stats, length in ((result["stats"], 40), (result["warmup_stats"], 30)):
        assert set(stats) == set(STAT_DTYPES)
        for name, dtype in STAT_DTYPES.items():
            assert stats[name].dtype == dtype and stats[name].shape == (length,), name
    assert (result["n_tune_done"], result["n_draws_done"]) == (30, 40)
    assert result["inv_metric"].shape == inv_metric_shape
    assert result["stopped"] is False and result["error"] is None
    assert result["n_grad_evals"] >= result["stats"]["n_steps"].sum() + result["warmup_stats"]["n_steps"].sum()
    assert np.all(result["stats"]["step_size"] == result["step_size"]), "the step size is fixed after warm-up"
    without = run()
    assert without["warmup_draws"] is None and without["warmup_stats"] is None


def test_one_target_call_per_gradient_evaluation():
    calls = []

    def target(x):
        calls.append(x.copy())
        return std_normal(x)

    result = run(target)
    assert len(calls) == result["n_grad_evals"]


def test_same_seed_words_same_chain_and_others_differ():
    first, second, other = run(seed_words=seed(5)), run(seed_words=[int(w) for w in seed(5)]), run(seed_words=seed(6))
    np.testing.assert_array_equal(first["draws"], second["draws"])
    np.testing.assert_array_equal(first["stats"]["n_steps"], second["stats"]["n_steps"])
    assert not np.array_equal(first["draws"], other["draws"])


@pytest.mark.parametrize("error", [RuntimeError("model broke"), KeyboardInterrupt()])
def test_target_exception_returns_partial_result(error):
    target = FailingTarget(fail_at=700, error=error)
    result = run(target, draws=1000, tune=100, keep_warmup=True)
    assert result["error"] is error
    done = result["n_tune_done"] + result["n_draws_done"]
    assert 0 < done < 1100
    assert result["draws"].shape == (result["n_draws_done"], 3)
    assert result["warmup_draws"].shape == (result["n_tune_done"], 3)
    assert all(column.shape == (result["n_draws_done"],) for column in result["stats"].values())
    assert result["n_grad_evals"] == target.n_calls
    assert np.all(np.isfinite(result["draws"]))


@pytest.mark.parametrize("bad_return, message", [
    (lambda x: (0.0, np.zeros(2)), "length 3"),
    (lambda x: 0.0, "pair"),
    (lambda x: ("high", np.zeros(3)), "the log density must return a float; got str"),
    (lambda x: (0.0, "grad"), "gradient"),
])
def test_malformed_target_return_is_reported_as_error(bad_return, message):
    result = run(bad_return)
    assert isinstance(result["error"], (TypeError, ValueError))
    assert message in str(result["error"])
    assert result["n_draws_done"] == 0


def test_non_finite_start_density_is_reported():
    result = run(lambda x: (-np.inf, -x))
    assert isinstance(result["error"], ValueError) and "starting point" in str(result["error"])


def test_callback_sees_progress_and_stops_the_run():
    seen = []

    def callback(info):
        seen.append(dict(info))
        return info["draws_done"] >= 30

    result = run(draws=500, tune=50, callback=callback, callback_every=10)
    assert result["stopped"] is True and result["error"] is None
    assert result["n_draws_done"] == 30 and result["draws"].shape == (30, 3)
    assert [info["iteration"] for info in seen] == list(range(10, 90, 10))
    assert [info["tuning"] for info in seen[:6]] == [True] * 5 + [False]
    assert {"iteration", "tuning", "draws_done", "divergences", "step_size"} <= set(seen[-1])


def test_callback_called_at_the_end_and_its_exception_is_returned():
    seen = []
    result = run(draws=25, tune=0, callback=lambda info: seen.append(info["iteration"]), callback_every=10)
    assert seen == [10, 20, 25]
    problem = ValueError("stop here")

    def raising(info):
        raise problem

    result = run(callback=raising, callback_every=5)
    assert result["error"] is problem and result["n_tune_done"] == 5


def test_bounded_draws_stay_inside_and_target_sees_constrained_points():
    seen = []

    def beta_and_half_normal(x):
        seen.append(x.copy())
        # A diverging trajectory may reach far into the half-normal's tail (x[1] ** 2 = inf).
        with np.errstate(over="ignore", invalid="ignore"):
            return (np.log(x[0]) + 4 * np.log1p(-x[0]) - x[1] ** 2 / 8,
                    np.array([1 / x[0] - 4 / (1 - x[0]), -x[1] / 4]))

    result = _core.adaptive_nuts_chain(beta_and_half_normal, np.array([0.5, 1.0]), draws=300, tune=200,
                                       seed_words=seed(3), lower=np.array([0.0, 0.0]), upper=[1.0, np.inf])
    assert result["error"] is None
    draws = result["draws"]
    assert np.all((draws[:, 0] > 0) & (draws[:, 0] < 1) & (draws[:, 1] > 0))
    seen = np.array(seen)
    assert np.all((seen[:, 0] > 0) & (seen[:, 0] < 1) & (seen[:, 1] > 0))


@pytest.mark.parametrize("kwargs, error, message", [
    ({"x0": []}, ValueError, "x0 must hold at least one"),
    ({"x0": [[1.0, 2.0]]}, ValueError, "x0 must be a 1-D array"),
    ({"x0": [np.nan, 1.0, 2.0]}, ValueError, "x0 must be finite"),
    ({"draws": -1}, ValueError, "draws must be an int in [0"),
    ({"tune": 1.5}, TypeError, "tune must be an int"),
    ({"seed_words": []}, ValueError, "seed_words must hold at least one"),
    ({"seed_words": [2 ** 32]}, ValueError, "seed_words must hold ints in [0, 2**32)"),
    ({"seed_words": "abc"}, TypeError, "seed_words must be a sequence"),
    ({"metric": "full"}, ValueError, "metric must be"),
    ({"metric_estimator": "other"}, ValueError, "metric_estimator must be"),
    ({"target_accept": 1.0}, ValueError, "target_accept must lie in (0, 1)"),
    ({"max_tree_depth": 0}, ValueError, "max_tree_depth must be an int in [1"),
    ({"max_tree_depth": 31}, ValueError, "max_tree_depth must be an int in [1, 30]"),
    ({"callback_every": 0}, ValueError, "callback_every must be an int in [1"),
    ({"callback": 3}, TypeError, "callback must be None or callable"),
    ({"target": None}, TypeError, "target must be callable"),
    ({"lower": [0.0, 0.0]}, ValueError, "lower must be a 1-D array of length 3"),
    ({"lower": [0.0, 0.0, 0.0]}, ValueError, "starting value of coordinate 1"),
    ({"lower": [0.5, -np.inf, -np.inf]}, ValueError, "strictly inside"),
    ({"upper": [np.nan, 1.0, 2.0]}, ValueError, "NaN"),
    ({"draws": 2 ** 39, "x0": [0.0, 0.0, 0.0, 0.0]}, ValueError, "at most 2**40 values"),
])
def test_arguments_are_checked(kwargs, error, message):
    with pytest.raises(error) as raised:
        run(**kwargs)
    assert message in str(raised.value)


REQUIRED = object()


def stub_function_parameters(name):
    stub = pathlib.Path(_core.__file__).with_name("_core.pyi")
    for node in ast.parse(stub.read_text()).body:
        if isinstance(node, ast.FunctionDef) and node.name == name:
            positional = [arg.arg for arg in node.args.args]
            keyword = [(arg.arg, REQUIRED if default is None else ast.literal_eval(default))
                       for arg, default in zip(node.args.kwonlyargs, node.args.kw_defaults)]
            return positional, keyword
    raise AssertionError(f"{name} missing from the stub")


def test_stub_matches_the_binding():
    line = _core.adaptive_nuts_chain.__doc__.splitlines()[0]
    inner = line[line.index("(") + 1: line.rindex(") ->")]
    positional, keyword, seen_star = [], [], False
    for part in inner.split(", "):
        if part == "*":
            seen_star = True
            continue
        name = part.split(":", 1)[0]
        if not seen_star:
            positional.append(name)
        else:
            default = part.rsplit(" = ", 1)[1] if " = " in part else None
            keyword.append((name, REQUIRED if default is None else ast.literal_eval(default)))
    assert stub_function_parameters("adaptive_nuts_chain") == (positional, keyword)


def test_points_kept_by_the_target_never_change():
    kept, copies = [], []

    def keeping(x):
        if len(kept) < 200:
            kept.append(x)  # the array itself, and a view of it
            kept.append(x[1:])
            copies.append(x.copy())
        return std_normal(x)

    run(keeping)
    for i, copy in enumerate(copies):
        np.testing.assert_array_equal(kept[2 * i], copy)
        np.testing.assert_array_equal(kept[2 * i + 1], copy[1:])
