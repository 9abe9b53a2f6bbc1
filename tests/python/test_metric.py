"""Learned metrics: "low_rank" and "auto" reproduce wherever chains run, result.metric starts the next run, a
metric given as an object or array is used, and bad metrics are refused before anything runs."""

import pickle
import warnings

import numpy as np
import pytest

import vesko

RUN = dict(chains=2, draws=80, tune=150, seed=7, progress=False, convergence_checks=False)
N = 6
ROTATION = np.linalg.qr(np.random.default_rng(0).standard_normal((N, N)))[0]
COVARIANCE = ROTATION @ np.diag(np.geomspace(0.05, 20.0, N)) @ ROTATION.T
PRECISION = np.linalg.inv(COVARIANCE)
X0 = np.full(N, 0.3)


def correlated(x):
    grad = -PRECISION @ x
    return 0.5 * float(x @ grad), grad


def run(**kwargs):
    options = dict(RUN, x0=X0)
    options.update(kwargs)
    return vesko.sample(value_and_grad=correlated, **options)


@pytest.mark.parametrize("metric", ["low_rank", "auto"])
@pytest.mark.parametrize("place", [dict(cores=2), dict(cores=2, backend="threads"), dict(executor="threads")],
                         ids=["processes", "threads", "executor"])
def test_learned_metrics_reproduce_with_a_seed_wherever_chains_run(metric, place):
    reference = run(metric=metric, cores=1)
    if place.get("executor") == "threads":
        import concurrent.futures

        with concurrent.futures.ThreadPoolExecutor(2) as executor:
            other = run(metric=metric, executor=executor)
    else:
        other = run(metric=metric, **place)
    np.testing.assert_array_equal(reference.draws, other.draws)
    assert reference.metric == other.metric
    # A correlated target: both chains keep directions, and the metric is reported as low rank.
    assert [m.kind for m in reference.metric] == ["low_rank", "low_rank"]
    assert all(m.rank >= 1 for m in reference.metric)


def test_auto_falls_back_to_diag_on_an_uncorrelated_target():
    result = vesko.sample(value_and_grad=lambda x: (-0.5 * float(x @ x), -x), x0=np.zeros(4), metric="auto",
                          **dict(RUN, tune=300))
    assert [m.kind for m in result.metric] == ["diag", "diag"]
    assert [m.rank for m in result.metric] == [0, 0]


def test_the_learned_low_rank_metric_is_the_target_covariance_it_saw():
    result = run(metric="low_rank", tune=400)
    for metric in result.metric:
        assert metric.kind == "low_rank" and metric.to_dense().shape == (N, N)
        # In the target's own units the learned metric is close to the identity (condition number from 400).
        root = np.linalg.cholesky(PRECISION)
        whitened = root.T @ metric.to_dense() @ root
        eigenvalues = np.linalg.eigvalsh(whitened)
        assert eigenvalues.max() / eigenvalues.min() < 3.0, eigenvalues
    assert np.all(result.warmup_seconds > 0)
    attrs = result.to_inference_data().sample_stats.attrs
    assert list(attrs["metric"]) == ["low_rank", "low_rank"]
    assert list(attrs["metric_rank"]) == [metric.rank for metric in result.metric]
    assert list(attrs["warmup_seconds"]) == list(result.warmup_seconds)


def test_every_group_of_a_run_with_its_warm_up_carries_the_runs_attributes():
    pytest.importorskip("arviz")
    result = run(metric="diag", keep_warmup=True)
    result.attrs["model_route"] = "cpp"
    data = result.to_inference_data()
    for group in ("posterior", "sample_stats", "warmup_posterior", "warmup_sample_stats"):
        attrs = data[group].attrs
        assert attrs["model_route"] == "cpp", group
        assert list(attrs["metric"]) == ["diag", "diag"], group
        assert list(attrs["warmup_seconds"]) == list(result.warmup_seconds), group


@pytest.mark.parametrize("kind", ["diag", "dense", "low_rank"])
def test_a_metric_passed_back_starts_the_next_run(kind):
    first = run(metric=kind)
    learned = first.metric[0]
    assert learned.kind == kind
    restored = pickle.loads(pickle.dumps(learned))
    assert restored == learned
    # Without warm-up the metric is used as it is (with the step size 1, which may diverge), and comes back
    # unchanged.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", vesko.SamplingWarning)
        again = run(metric=restored, tune=0)
    assert all(metric == learned for metric in again.metric)
    assert again.settings["metric"] == kind
    # With warm-up it is where the warm-up starts: the same run from it differs from the run from scratch.
    resumed = run(metric=learned)
    assert not np.array_equal(resumed.draws, first.draws)


def test_a_metric_given_is_the_one_sampled_with():
    # Without warm-up the step size stays 1: right for the exact covariance, far too long for the unit metric
    # on a target whose smallest scale is 0.22.
    exact = run(metric=vesko.Metric.dense(COVARIANCE), tune=0, draws=200)
    with pytest.warns(vesko.SamplingWarning, match="diverged"):
        unit_scale = run(metric=np.ones(N), tune=0, draws=200)
    assert exact.stats["diverging"].sum() == 0
    assert unit_scale.stats["diverging"].mean() > 0.5
    for chain_metric in exact.metric:
        np.testing.assert_allclose(chain_metric.to_dense(), COVARIANCE)


@pytest.mark.parametrize("array", [np.geomspace(0.1, 10.0, N), COVARIANCE], ids=["diagonal", "dense"])
def test_an_inverse_metric_array_is_used(array):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", vesko.SamplingWarning)  # the step size 1 of no warm-up may diverge
        result = run(metric=array, tune=0)
    for metric in result.metric:
        np.testing.assert_array_equal(metric.to_dense(), np.diag(array) if array.ndim == 1 else array)


BAD_METRICS = {
    "unknown name": ("diagonal", ValueError, "metric must be one of"),
    "wrong length": (np.ones(N + 1), ValueError, "metric: the metric has 7 coordinates but x0 has 6"),
    "wrong shape": (np.ones((N, N + 1)), ValueError, "square"),
    "3-D": (np.ones((N, N, N)), ValueError, "1-D"),
    "NaN": (np.array([1.0, np.nan, 1, 1, 1, 1]), ValueError, "finite, positive"),
    "negative": (-np.ones(N), ValueError, "finite, positive"),
    "not symmetric": (np.eye(N) + np.triu(np.ones((N, N)), 1), ValueError, "symmetric"),
    "not positive definite": (np.ones((N, N)), ValueError, "positive definite"),
    "not a metric": (object(), TypeError, "metric must be a name"),
}


@pytest.mark.parametrize("case", list(BAD_METRICS))
def test_bad_metrics_are_refused_before_anything_runs(case):
    metric, error, message = BAD_METRICS[case]
    calls = []

    def target(x):
        calls.append(1)
        return correlated(x)

    with pytest.raises(error, match=message) as raised:
        vesko.sample(value_and_grad=target, x0=X0, metric=metric, **RUN)
    assert "metric" in str(raised.value)
    assert calls == []


def test_a_low_rank_metric_is_checked_when_made():
    vectors = np.linalg.qr(np.random.default_rng(1).standard_normal((N, 2)))[0]
    metric = vesko.Metric.low_rank(np.ones(N), vectors, [4.0, 0.25])
    assert metric.rank == 2 and metric.size == N
    np.testing.assert_allclose(metric.diagonal, np.diag(metric.to_dense()))
    with pytest.raises(ValueError, match="orthonormal"):
        vesko.Metric.low_rank(np.ones(N), 2 * vectors, [4.0, 0.25])
    with pytest.raises(ValueError, match=r"shape \(6, 1\)"):
        vesko.Metric.low_rank(np.ones(N), vectors, [4.0])
    with pytest.raises(ValueError, match="finite, positive"):
        vesko.Metric.low_rank(np.ones(N), vectors, [4.0, 0.0])


def test_metric_options_set_the_low_rank_fit():
    default = run(metric="auto")
    assert all(m.rank >= 2 for m in default.metric)
    capped = run(metric="auto", metric_options={"max_rank": 1})
    assert [m.rank for m in capped.metric] == [1, 1]
    # A cut-off wider than the target's variance ratios (at most 400 here) keeps no direction.
    none_kept = run(metric="low_rank", metric_options={"eigenvalue_cutoff": 1e6, "shrinkage": 0.5})
    assert [m.rank for m in none_kept.metric] == [0, 0]
    # The defaults, given, change nothing.
    same = run(metric="auto", metric_options={"eigenvalue_cutoff": 2.0, "shrinkage": 2})
    np.testing.assert_array_equal(same.draws, default.draws)


BAD_METRIC_OPTIONS = {
    "unknown key": (dict(metric="auto", metric_options={"rank": 3}), ValueError, "takes 'max_rank'.*got rank"),
    "not a dict": (dict(metric="auto", metric_options=[("max_rank", 3)]), TypeError, "None or a dict"),
    "negative rank": (dict(metric="low_rank", metric_options={"max_rank": -1}), ValueError, "int >= 0; got -1"),
    "fractional rank": (dict(metric="low_rank", metric_options={"max_rank": 2.5}), TypeError, "int >= 0; got 2.5"),
    "cut-off below 1": (dict(metric="auto", metric_options={"eigenvalue_cutoff": 0.5}), ValueError,
                        r"'eigenvalue_cutoff'\] must be finite and >= 1; got 0.5"),
    "NaN shrinkage": (dict(metric="auto", metric_options={"shrinkage": float("nan")}), ValueError,
                      r"'shrinkage'\] must be finite and >= 0; got nan"),
    "text shrinkage": (dict(metric="auto", metric_options={"shrinkage": "2"}), TypeError, "a real number"),
    "diagonal metric": (dict(metric="diag", metric_options={"max_rank": 2}), ValueError,
                        "apply to metric='low_rank' or 'auto'.*'diag'"),
    "dense array": (dict(metric=COVARIANCE, metric_options={"shrinkage": 1.0}), ValueError, "'dense' metric"),
}


@pytest.mark.parametrize("case", list(BAD_METRIC_OPTIONS))
def test_bad_metric_options_are_refused_before_anything_runs(case):
    keywords, error, message = BAD_METRIC_OPTIONS[case]
    calls = []

    def target(x):
        calls.append(1)
        return correlated(x)

    with pytest.raises(error, match=message) as raised:
        vesko.sample(value_and_grad=target, x0=X0, **keywords, **RUN)
    assert "metric_options" in str(raised.value)
    assert calls == []
