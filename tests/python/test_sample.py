"""vesko.sample: reproducibility wherever chains run, refusals, interruption, failures, warm-up, bounds,
the result's ArviZ views and the warnings after sampling."""

import concurrent.futures
import json
import os
import pathlib
import re
import signal
import subprocess
import sys
import textwrap
import time
import warnings

import numpy as np
import pytest

import vesko
from conftest import descendants, std_normal_grad, std_normal_log_density

SMALL = dict(chains=2, draws=60, tune=60, seed=11, progress=False, convergence_checks=False)
X0 = np.array([0.4, -0.3])


def correlated_value_and_grad(x):
    precision = np.array([[2.0, -0.9], [-0.9, 1.0]])
    grad = -precision @ x
    return 0.5 * float(x @ grad), grad


SAMPLERS = {
    "adaptive NUTS": None,
    "MALA": lambda: vesko.MALA(scale=0.6),
    "RWMH": lambda: vesko.RWMH(scale=0.8),
}


def sample_small(sampler_name="adaptive NUTS", **kwargs):
    options = dict(SMALL, x0=X0)
    options.update(kwargs)
    factory = SAMPLERS[sampler_name]
    if factory is not None:
        options["sampler"] = factory()
    return vesko.sample(std_normal_log_density, std_normal_grad, **options)


# ---- Reproducibility ---------------------------------------------------------------------------------

PLACES = {
    "two processes": dict(cores=2),
    "two processes from a fork server": dict(cores=2, start_method="forkserver"),
    "two threads": dict(cores=2, backend="threads"),
    "thread executor": dict(executor="threads"),
    "process executor": dict(executor="processes"),
}


@pytest.mark.parametrize("sampler_name", list(SAMPLERS))
@pytest.mark.parametrize("place", list(PLACES))
def test_same_seed_gives_identical_results_wherever_chains_run(sampler_name, place):
    reference = sample_small(sampler_name, cores=1)
    options = dict(PLACES[place])
    if options.get("executor") == "threads":
        with concurrent.futures.ThreadPoolExecutor(2) as executor:
            result = sample_small(sampler_name, executor=executor)
    elif options.get("executor") == "processes":
        with concurrent.futures.ProcessPoolExecutor(2) as executor:
            result = sample_small(sampler_name, executor=executor)
    else:
        result = sample_small(sampler_name, **options)
    np.testing.assert_array_equal(result.draws, reference.draws)
    assert result.stats.keys() == reference.stats.keys()
    for name, values in reference.stats.items():
        np.testing.assert_array_equal(result.stats[name], values, err_msg=name)


@pytest.mark.parametrize("sampler_name", list(SAMPLERS))
def test_seeds_and_chains_give_different_streams(sampler_name):
    first = sample_small(sampler_name, cores=1, chains=3)
    other_seed = sample_small(sampler_name, cores=1, chains=3, seed=12)
    assert not np.array_equal(first.draws, other_seed.draws)
    for a in range(3):
        for b in range(a + 1, 3):
            assert not np.any(np.all(first.draws[a] == first.draws[b], axis=1)), f"chains {a} and {b} share draws"


def test_no_seed_draws_fresh_entropy_and_reports_it():
    one = sample_small(cores=1, seed=None)
    two = sample_small(cores=1, seed=None)
    assert not np.array_equal(one.draws, two.draws)
    again = sample_small(cores=1, seed=np.random.SeedSequence(one.seed_entropy))
    np.testing.assert_array_equal(again.draws, one.draws)


def test_value_and_grad_is_the_same_target_as_the_pair():
    def log_density(x):
        return correlated_value_and_grad(x)[0]

    def gradient(x):
        return correlated_value_and_grad(x)[1]

    pair = vesko.sample(log_density, gradient, x0=X0, cores=1, **SMALL)
    single = vesko.sample(value_and_grad=correlated_value_and_grad, x0=X0, cores=1, **SMALL)
    np.testing.assert_array_equal(single.draws, pair.draws)


def test_a_sampler_object_runs_as_copies_and_is_left_as_it_was():
    sampler = vesko.HMC(x0=[5.0, 5.0], seed=3, n_leap=4, scale=0.4)
    state = pickle_state(sampler)
    result = sample_small("adaptive NUTS", sampler=sampler, cores=1, chains=3)
    assert result.sampler == "HMC"
    assert pickle_state(sampler) == state
    assert len({row.tobytes() for row in result.draws[:, 0]}) == 3


def pickle_state(sampler):
    import pickle
    return pickle.dumps(sampler)


# ---- The result --------------------------------------------------------------------------------------

STAT_NAMES = {"diverging", "tree_depth", "n_steps", "step_size", "accept_stat", "energy", "lp",
              "reached_max_treedepth"}


def test_result_arrays_have_the_documented_shapes():
    result = sample_small(cores=1, chains=3, draws=40)
    assert result.draws.shape == (3, 40, 2)
    assert result.draws.dtype == np.float64 and result.draws.flags.c_contiguous
    assert STAT_NAMES <= set(result.stats)
    for name, values in result.stats.items():
        assert values.shape == (3, 40), name
    # lp is the log density at each draw.
    np.testing.assert_allclose(result.stats["lp"], -0.5 * np.sum(result.draws ** 2, axis=2), rtol=1e-12)
    assert result.draws_per_chain == (40, 40, 40)
    assert result.step_size.shape == (3,) and np.all(result.step_size > 0)


def test_keep_warmup_adds_the_warmup_and_leaves_the_draws_alone():
    plain = sample_small(cores=1, tune=30)
    kept = sample_small(cores=1, tune=30, keep_warmup=True)
    np.testing.assert_array_equal(kept.draws, plain.draws)
    assert plain.warmup_draws is None and plain.warmup_stats is None
    assert kept.warmup_draws.shape == (2, 30, 2)
    assert {name: values.shape for name, values in kept.warmup_stats.items()} == {
        name: (2, 30) for name in kept.stats}
    idata = kept.to_inference_data()
    assert idata.warmup_posterior["x"].shape == (2, 30, 2)
    np.testing.assert_array_equal(idata.warmup_posterior["x"].values, kept.warmup_draws)


def test_sampler_objects_keep_their_warmup_too():
    plain = sample_small("MALA", cores=1, tune=30)
    kept = sample_small("MALA", cores=1, tune=30, keep_warmup=True)
    np.testing.assert_array_equal(kept.draws, plain.draws)
    assert kept.warmup_draws.shape == (2, 30, 2)


def beta_2_3_log_density(x):
    with np.errstate(divide="ignore"):  # far out in the tails the box map can round onto a bound
        return np.log(x[0]) + 2 * np.log1p(-x[0])


def beta_2_3_grad(x):
    with np.errstate(divide="ignore"):
        return np.array([1 / x[0] - 2 / (1 - x[0])])


@pytest.mark.parametrize(
    "log_density, grad_log_density, bounds, x0, mean",
    [
        # Exponential(1) on (0, inf).
        (lambda x: -x[0], lambda x: -np.ones(1), [(0.0, None)], [1.0], 1.0),
        # Beta(2, 3) on (0, 1).
        (beta_2_3_log_density, beta_2_3_grad, [(0.0, 1.0)], [0.5], 0.4),
        # A normal truncated to (-inf, 1], and a free coordinate beside it.
        (lambda x: -0.5 * float(x @ x), lambda x: -x, [(-np.inf, 1.0), (None, None)], [0.0, 0.0], None),
    ],
    ids=["lower bound", "two-sided", "upper bound and unbounded"],
)
@pytest.mark.filterwarnings("ignore::vesko.SamplingWarning")  # a rare divergence near a bound is not under test
def test_bounded_draws_stay_inside_and_find_the_mean(log_density, grad_log_density, bounds, x0, mean):
    result = vesko.sample(log_density, grad_log_density, x0=x0, bounds=bounds, chains=2, draws=1000, tune=500,
                          seed=5, cores=1, progress=False, convergence_checks=False)
    lower = np.array([-np.inf if low is None else low for low, _ in bounds])
    upper = np.array([np.inf if high is None else high for _, high in bounds])
    assert np.all((result.draws > lower) & (result.draws < upper))
    if mean is not None:
        draws = result.draws[..., 0].ravel()
        assert abs(draws.mean() - mean) < 0.1, draws.mean()
    else:
        # Truncated standard normal mean: -phi(1) / Phi(1).
        assert abs(result.draws[..., 0].mean() - (-0.2876)) < 0.1


def test_inference_data_and_summary_come_from_arviz():
    result = sample_small(cores=1, chains=2, draws=200)
    idata = result.to_inference_data()
    np.testing.assert_array_equal(idata.posterior["x"].values, result.draws)
    np.testing.assert_array_equal(idata.sample_stats["diverging"].values, result.stats["diverging"])
    np.testing.assert_array_equal(idata.sample_stats["acceptance_rate"].values, result.stats["accept_stat"])
    groups = idata.groups() if callable(idata.groups) else idata.groups  # InferenceData, or a DataTree's paths
    assert not any(group.strip("/") == "warmup_posterior" for group in groups)
    table = result.summary()
    assert list(table.index) == ["x[0]", "x[1]"]
    for column in ["mean", "sd", "mcse_mean", "ess_bulk", "ess_tail", "r_hat"]:
        assert column in table.columns
    np.testing.assert_allclose(table["mean"].values, result.draws.mean(axis=(0, 1)), atol=1e-3)
    import pandas

    with pandas.option_context("display.max_columns", 4, "display.width", 40):  # as in a narrow terminal
        printed = str(table)
    assert "..." not in printed and all(column in printed for column in table.columns), printed


def test_named_variables_convert_with_their_coords_and_dims():
    result = sample_small(cores=1, chains=2, draws=50, tune=30, keep_warmup=True)
    flat, warm = result.draws, result.warmup_draws
    result.set_variables({"a": flat[..., 0], "pair": flat * 2}, warmup_posterior={"a": warm[..., 0], "pair": warm},
                         coords={"side": ["left", "right"]}, dims={"pair": ["side"]})
    idata = result.to_inference_data()
    assert list(idata.posterior.data_vars) == ["a", "pair"]
    assert idata.posterior["pair"].dims == ("chain", "draw", "side")
    assert list(idata.posterior["side"].values) == ["left", "right"]
    np.testing.assert_array_equal(idata.posterior["pair"].values, flat * 2)
    np.testing.assert_array_equal(idata.warmup_posterior["a"].values, warm[..., 0])
    assert list(result.summary().index) == ["a", "pair[left]", "pair[right]"]
    with pytest.raises(ValueError, match=r"posterior\['b'\] must start with the axes \(chains, draws\) = "
                                         r"\(2, 50\); got shape \(50,\)"):
        result.set_variables({"b": flat[0, :, 0]})


# ---- Warnings after sampling -----------------------------------------------------------------------------

def made_result(draws, **stats):
    chains, count, _ = draws.shape
    full = {"diverging": np.zeros((chains, count), bool), "reached_max_treedepth": np.zeros((chains, count), bool)}
    full.update(stats)
    return vesko.SampleResult(draws, full, draws_per_chain=[count] * chains,
                              settings={"target_accept": 0.8, "max_tree_depth": 10})


GOOD_DRAWS = np.random.default_rng(0).standard_normal((4, 500, 2))
DIVERGING = np.zeros((4, 500), bool)
DIVERGING[1, :3] = DIVERGING[3, 7] = True


@pytest.mark.parametrize(
    "result, interrupted, messages",
    [
        (made_result(GOOD_DRAWS, diverging=DIVERGING), False, [r"4 of 2000 draws after tuning diverged \(per chain: "
                                                                r"\[0, 3, 0, 1\]\); raise target_accept \(now 0.8\)"]),
        (made_result(GOOD_DRAWS, reached_max_treedepth=DIVERGING), False,
         [r"4 of 2000 draws after tuning stopped at the tree depth limit max_tree_depth=10\. When most draws do, "
          r"the likely causes are a wrong gradient \(check it with vesko.check_gradient\) or a poorly parametrised "
          r"target .*; raise max_tree_depth only when neither applies"]),
        (made_result(GOOD_DRAWS + np.array([0.0, 0.0, 0.0, 1.0])[:, None, None]), False,
         [r"R-hat is above 1.01 for 2 of 2 coordinates \(largest 1.\d+ at coordinate \d\)",
          r"effective sample size \(bulk or tail\) is below 400 \(100 per chain for 4 chains\) for 2 of 2 "
          r"coordinates"]),
        (made_result(np.cumsum(GOOD_DRAWS, axis=1)), False,
         [r"R-hat is above 1.01", r"effective sample size .* below 400 \(100 per chain for 4 chains\) for 2 of 2"]),
        (made_result(GOOD_DRAWS[:, :100]), False, [r"effective sample size .* below 400 \(100 per chain for 4 "
                                                   r"chains\) for 2 of 2 coordinates \(smallest \d+\); run more draws"]),
        (made_result(GOOD_DRAWS), True, [r"sampling was interrupted: the chains made \[500, 500, 500, 500\] draws"]),
    ],
    ids=["divergences", "tree depth", "R-hat", "random walk", "few draws", "interrupted"],
)
def test_problems_are_reported_after_sampling(result, interrupted, messages):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result.report(interrupted=interrupted, convergence_checks=True)
    assert all(warning.category is vesko.SamplingWarning for warning in caught)
    assert len(caught) == len(messages), [str(warning.message) for warning in caught]
    for warning, message in zip(caught, messages):
        assert re.search(message, str(warning.message)), str(warning.message)


def test_a_good_run_gives_no_warning():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        made_result(GOOD_DRAWS).report(interrupted=False, convergence_checks=True)
        sample_small(cores=1, chains=4, draws=300, tune=300, convergence_checks=True)


# ---- Refusals ------------------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        (dict(chains=0), ValueError, r"chains must be at least 1; got 0"),
        (dict(chains=2.0), TypeError, r"chains must be an integer; got 2.0"),
        (dict(draws=0), ValueError, r"draws must be at least 1; got 0"),
        (dict(draws=True), TypeError, r"draws must be an integer; got True"),
        (dict(tune=-1), ValueError, r"tune must be at least 0; got -1"),
        (dict(seed=-3), ValueError, r"seed must be a non-negative integer; got -3"),
        (dict(seed="abc"), TypeError, r"seed must be None, a non-negative integer .*; got 'abc'"),
        (dict(metric="full"), ValueError, r"metric must be one of 'diag', 'dense', 'low_rank', 'auto', 'unit', .*; got 'full'"),
        (dict(target_accept=1.0), ValueError, r"target_accept must lie in the open interval \(0, 1\); got 1.0"),
        (dict(target_accept=0), ValueError, r"target_accept must lie in the open interval \(0, 1\); got 0"),
        (dict(target_accept="0.8"), TypeError, r"target_accept must be a real number; got '0.8'"),
        (dict(max_tree_depth=0), ValueError, r"max_tree_depth must be at least 1; got 0"),
        (dict(max_tree_depth=31), ValueError, r"max_tree_depth must be at most 30; got 31"),
        (dict(cores=0), ValueError, r"cores must be at least 1; got 0"),
        (dict(backend="mpi"), ValueError, r"backend must be one of 'processes', 'threads'; got 'mpi'"),
        (dict(executor="pool"), TypeError, r"executor must be a concurrent.futures.Executor or None; got 'pool'"),
        (dict(start_method="thread"), ValueError, r"start_method must be None or one of .*'spawn'.*; got 'thread'"),
        (dict(progress="yes"), TypeError, r"progress must be True or False or None; got 'yes'"),
        (dict(keep_warmup=1), TypeError, r"keep_warmup must be True or False; got 1"),
        (dict(jitter=-0.1), ValueError, r"jitter must be finite and >= 0; got -0.1"),
        (dict(bounds=[(0.0, 1.0)]), ValueError, r"bounds must have one \(lower, upper\) pair per coordinate \(2\); "
                                                r"got 1 pairs"),
        (dict(bounds=[(1.0, 1.0), (None, None)]), ValueError, r"bounds\[0\] must have lower < upper; got \(1.0, 1.0\)"),
        (dict(bounds=[(None, None), (2.0, -1.0)]), ValueError, r"bounds\[1\] must have lower < upper"),
        (dict(bounds=[(None, None), (float("nan"), 1.0)]), ValueError, r"bounds\[1\] lower bound must not be NaN"),
        (dict(bounds=[(None, None), 3.0]), TypeError, r"bounds\[1\] must be a \(lower, upper\) pair; got 3.0"),
        (dict(bounds=[(0.5, None), (None, None)]), ValueError,
         r"^x0 must lie strictly inside its bounds: coordinate 0 is 0.4.*, bounds \(0.5, inf\)"),
        # On the bound: the given x0 is named, whichever way the jitter moved each chain's copy.
        (dict(x0=[0.4, 1.0], bounds=[(None, None), (-1.0, 1.0)]), ValueError,
         r"^x0 must lie strictly inside its bounds: coordinate 1 is 1.0 \(on a bound\), bounds \(-1.0, 1.0\)$"),
        (dict(x0=[[0.0, 0.0]]), ValueError,
         r"x0 with one row per chain must have 2 rows \(chains=2\); got shape \(1, 2\)"),
        (dict(x0=np.zeros((2, 2, 2))), ValueError, r"x0 must be 1-D \(one start\) or 2-D"),
        (dict(x0=[]), ValueError, r"x0 must have at least one coordinate"),
        (dict(x0=[0.0, np.nan]), ValueError, r"x0 must be finite"),
        (dict(x0=["a", "b"]), TypeError, r"x0 must be a 1-D array of floats"),
        (dict(sampler="NUTS"), TypeError, r"sampler must be an RWMH, MALA, HMC, NUTS or AutoMALA object or None; "
                                          r"got 'NUTS'"),
        (dict(sampler=vesko.MALA(), metric="dense"), ValueError,
         r"metric applies to the default adaptive NUTS only, not to sampler=MALA\(...\); got metric='dense'"),
        (dict(sampler=vesko.MALA(), bounds=[(0, 1), (0, 1)]), ValueError,
         r"bounds applies to the default adaptive NUTS only"),
    ],
)
def test_bad_keywords_are_refused_before_anything_runs(kwargs, error, message):
    calls = []

    def log_density(x):
        calls.append(x)
        return std_normal_log_density(x)

    options = dict(x0=X0, chains=2, draws=10, tune=10, progress=False)
    options.update(kwargs)
    with pytest.raises(error, match=message):
        vesko.sample(log_density, std_normal_grad, **options)
    assert calls == [], "the target ran before the refusal"


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, r"log_density is required"),
        ((std_normal_log_density,), {}, r"grad_log_density is required: pass log_density and grad_log_density, or "
                                        r"one callable value_and_grad=f with f\(x\) -> \(log density, gradient\)"),
        (("f", std_normal_grad), {}, r"log_density must be callable; got 'f'"),
        ((std_normal_log_density, 3), {}, r"grad_log_density must be callable; got 3"),
        ((std_normal_log_density, std_normal_grad), {"value_and_grad": correlated_value_and_grad},
         r"give either log_density and grad_log_density, or value_and_grad; got both"),
        ((), {"value_and_grad": 1.5}, r"value_and_grad must be callable; got 1.5"),
    ],
)
def test_targets_are_refused_unless_one_form_is_given(args, kwargs, message):
    with pytest.raises(TypeError, match=message):
        vesko.sample(*args, x0=X0, progress=False, **kwargs)


def test_rwmh_needs_no_gradient():
    result = vesko.sample(std_normal_log_density, x0=X0, sampler=vesko.RWMH(), cores=1, **SMALL)
    assert result.draws.shape == (2, 60, 2)


@pytest.mark.parametrize(
    "value_and_grad, message",
    [
        (lambda x: (-np.inf if x[0] > 1 else 0.0, -x), r"x0: the log density is -inf at the start of chain 1, "
                                                        r"x = array\(\[2\., 0\.\]\)"),
        (lambda x: (0.0, np.array([np.nan, 0.0]) if x[0] > 1 else -x),
         r"x0: the gradient is not finite at the start of chain 1, x = array\(\[2\., 0\.\]\)"),
        (lambda x: (0.0, np.zeros(3)), r"the gradient must have shape \(2,\); at the start of chain 0"),
        (lambda x: ("high", -x), r"value_and_grad's log density must return a float; got str \('high'\) at the "
                                r"start of chain 0"),
    ],
    ids=["log density", "gradient", "gradient length", "log density type"],
)
def test_a_bad_start_is_refused_naming_the_chain_and_point(value_and_grad, message):
    with pytest.raises((ValueError, TypeError), match=message):
        vesko.sample(value_and_grad=value_and_grad, x0=[[0.0, 0.0], [2.0, 0.0]], chains=2, progress=False)


# ---- Failures and interruption ----------------------------------------------------------------------------

@pytest.mark.parametrize("place", [dict(cores=1), dict(cores=2, backend="threads"), dict(cores=2)],
                         ids=["in turn", "threads", "processes"])
def test_an_exception_in_the_target_names_its_chain(place):
    start = np.array([[0.0, 0.0], [150.0, 0.0]])

    def value_and_grad(x):
        # Chain 0 never strays 50 from the mode; chain 1's first leapfrog step from 150 (the step-size search starts
        # at 1) lands near 75 and is refused, whatever the warm-up does next.
        if abs(x[0]) > 50 and not np.array_equal(x, start[1]):
            raise ZeroDivisionError("the model broke")
        return std_normal_log_density(x), std_normal_grad(x)

    options = dict(SMALL, chains=2, draws=200)
    expected = r"chain 1: the target raised ZeroDivisionError: the model broke"
    with pytest.raises(vesko.ChainError, match=expected) as info:
        vesko.sample(value_and_grad=value_and_grad, x0=start, **options, **place)
    assert info.value.chain == 1
    assert isinstance(info.value.__cause__, ZeroDivisionError)
    # Chain 1 failed in its first step; what chain 0 drew before it stopped (if anything) comes with the error.
    assert info.value.result.draws_per_chain[1] == 0


INTERRUPTED_RUN = textwrap.dedent("""
    # A background job of a shell without job control starts with SIGINT ignored, and Python then
    # keeps it ignored: install the handler an interactive session has.
    import signal
    signal.signal(signal.SIGINT, signal.default_int_handler)
    import json, sys, time, warnings
    import numpy as np
    import vesko

    options = json.loads(sys.argv[1])
    seconds_per_call = options.pop("seconds_per_call")
    options.setdefault("tune", 5)

    def value_and_grad(x):
        time.sleep(seconds_per_call)
        return -0.5 * float(x @ x), -x

    print("ready", flush=True)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = vesko.sample(value_and_grad=value_and_grad, x0=np.zeros(2), chains=2, draws=10**6, seed=1, progress=False, convergence_checks=False, **options)
    print(json.dumps({"per_chain": result.draws_per_chain, "shape": result.draws.shape, "chain_ids": result.chain_ids,
                      "warnings": [str(w.message) for w in caught]}), flush=True)
""")


@pytest.mark.parametrize(
    "place",
    [dict(cores=2, seconds_per_call=0.0005), dict(cores=2, backend="threads", seconds_per_call=0.0005),
     dict(cores=1, seconds_per_call=0.0005),
     # A target slower than a second per ten iterations: the chains must not wait for their next poll (and the
     # gradient check's few evaluations would take the seconds the test gives the chains).
     dict(cores=2, seconds_per_call=0.3, tune=0, check_gradient=False)],
    ids=["processes", "threads", "in turn", "processes, slow target"])
def test_sigint_returns_the_draws_so_far_and_leaves_no_process(place, tmp_path):
    script = tmp_path / "interrupted_run.py"
    script.write_text(INTERRUPTED_RUN)
    child = subprocess.Popen([sys.executable, str(script), json.dumps(place)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(3.0 + 10 * place["seconds_per_call"])  # workers started and drawing
        workers = descendants(child.pid)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=20)
        elapsed = time.monotonic() - sent
    finally:
        if child.poll() is None:
            child.kill()
    assert child.returncode == 0, err
    report = json.loads(out.strip().splitlines()[-1])
    per_chain = report["per_chain"]
    if place.get("cores") == 1:
        # Chains in turn: the first was stopped inside its run and is what comes back; the second never started.
        assert per_chain[0] > 0 and per_chain[1] == 0
        assert report["chain_ids"] == [0] and report["shape"] == [1, per_chain[0], 2]
    else:
        assert min(per_chain) > 0
        assert report["chain_ids"] == [0, 1] and report["shape"] == [2, min(per_chain), 2]
    assert [message for message in report["warnings"] if "interrupted" in message] == [
        f"sampling was interrupted: the chains made {per_chain} draws; the result holds the first "
        f"{report['shape'][1]} draws of chains {report['chain_ids']}"]
    assert elapsed < 2.5, f"took {elapsed:.1f} s to stop"
    deadline = time.monotonic() + 5.0
    while any(os.path.exists(f"/proc/{pid}") for pid in workers) and time.monotonic() < deadline:
        time.sleep(0.1)
    left = [pid for pid in workers if os.path.exists(f"/proc/{pid}")
            and "Z" not in pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[:1]]
    assert left == [], f"processes left behind: {left}"


# ---- Progress --------------------------------------------------------------------------------------------

@pytest.mark.parametrize("place", [dict(cores=1), dict(cores=2)], ids=["in turn", "processes"])
def test_progress_draws_one_bar_per_chain(place, capsys):
    sample_small(progress=True, **place)
    err = capsys.readouterr().err
    for chain in range(2):
        assert f"chain {chain}" in err
    assert "120/120" in err and "divergences=0" in err


# ---- A cluster ---------------------------------------------------------------------------------------------

@pytest.mark.slow
def test_dask_local_cluster_gives_the_local_results():
    import distributed
    local = sample_small(cores=1)
    with warnings.catch_warnings():
        # The cluster's own start-up notices (ports, memory) are not under test.
        warnings.simplefilter("ignore")
        cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                           dashboard_address=None)
        client = distributed.Client(cluster)
    try:
        remote = sample_small(executor=client.get_executor())
    finally:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            client.close()
            cluster.close()
    np.testing.assert_array_equal(remote.draws, local.draws)
    for name, values in local.stats.items():
        np.testing.assert_array_equal(remote.stats[name], values, err_msg=name)


def test_workers_end_when_the_calling_process_is_killed(tmp_path):
    script = tmp_path / "killed_run.py"
    script.write_text(INTERRUPTED_RUN)
    child = subprocess.Popen([sys.executable, str(script), json.dumps(dict(cores=2, seconds_per_call=0.0005))],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(2.0)
        workers = descendants(child.pid)
        assert len(workers) >= 2
        child.kill()
        child.communicate(timeout=20)
    finally:
        if child.poll() is None:
            child.kill()
    deadline = time.monotonic() + 5.0
    while any(os.path.exists(f"/proc/{pid}") for pid in workers) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert [pid for pid in workers if os.path.exists(f"/proc/{pid}")] == []
