"""vesko.diagnostics against ArviZ's values, and the checks after sampling that use them."""

import re
import subprocess
import sys
import warnings

import numpy as np
import pytest

import vesko
from vesko import _checks
from vesko import diagnostics


def _ar1(rng, chains, draws, n, rho):
    x = np.empty((chains, draws, n))
    x[:, 0] = rng.standard_normal((chains, n))
    for t in range(1, draws):
        x[:, t] = rho * x[:, t - 1] + np.sqrt(1 - rho * rho) * rng.standard_normal((chains, n))
    return x


def _cases():
    rng = np.random.default_rng(20)
    independent = rng.standard_normal((4, 1000, 3))
    shifted = independent + np.array([0.0, 0.0, 0.0, 0.7])[:, None, None]
    ties = np.round(rng.standard_normal((4, 300, 2)), 1)  # many exact repeats
    rejections = np.repeat(rng.standard_normal((2, 150, 2)), 3, axis=1)  # each draw kept three times
    return {
        "independent": independent,
        "ar1 0.9": _ar1(rng, 4, 1000, 2, 0.9),
        "antithetic ar1 -0.6": _ar1(rng, 3, 500, 2, -0.6),
        "random walk": np.cumsum(rng.standard_normal((4, 400, 2)), axis=1),
        "one chain shifted": shifted,
        "odd draw count": rng.standard_normal((3, 101, 2)),
        "heavy tails": rng.standard_cauchy((4, 500, 2)),
        "ties": ties,
        "rejections": rejections,
        "one chain": _ar1(rng, 1, 800, 2, 0.5),
        "few draws": rng.standard_normal((2, 7, 2)),
        "scaled 1e-9": 1e-9 * rng.standard_normal((4, 200, 2)),
    }


CASES = _cases()


def _arviz_values(arviz, draws):
    """ArviZ's values per coordinate, through its array interface (one (chains, draws) array each)."""
    columns = [draws[:, :, i] for i in range(draws.shape[2])]
    values = {
        "ess_bulk": [arviz.ess(c, method="bulk") for c in columns],
        "ess_tail": [arviz.ess(c, method="tail") for c in columns],
        "ess_mean": [arviz.ess(c, method="mean") for c in columns],
        "mcse_mean": [arviz.mcse(c, method="mean") for c in columns],
    }
    if draws.shape[0] > 1:
        values["rhat"] = [arviz.rhat(c, method="rank") for c in columns]
    return {name: np.concatenate([np.ravel(value) for value in found]).astype(float)
            for name, found in values.items()}


@pytest.mark.parametrize("case", list(CASES))
def test_diagnostics_match_arviz(case):
    arviz = pytest.importorskip("arviz")
    if int(arviz.__version__.split(".")[0]) >= 1:
        pytest.skip("the comparison uses ArviZ 0.x's array functions")
    draws = CASES[case]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # ArviZ's own warnings (few draws, one chain) are not under test
        expected = _arviz_values(arviz, draws)
    for name, values in expected.items():
        found = np.asarray(getattr(diagnostics, name)(draws))
        np.testing.assert_allclose(found, values, rtol=1e-8, err_msg=f"{name} of {case}")


def test_e_bfmi_matches_arviz():
    arviz = pytest.importorskip("arviz")
    if int(arviz.__version__.split(".")[0]) >= 1:
        pytest.skip("the comparison uses ArviZ 0.x's bfmi")
    energy = np.cumsum(np.random.default_rng(3).standard_normal((4, 500)), axis=1) * 0.1
    np.testing.assert_allclose(diagnostics.e_bfmi(energy), arviz.bfmi(energy), rtol=1e-10)


def test_shapes_and_edge_cases():
    rng = np.random.default_rng(1)
    draws = rng.standard_normal((4, 100, 2, 3))
    assert diagnostics.rhat(draws).shape == (2, 3)
    assert isinstance(diagnostics.ess_bulk(draws[..., 0, 0]), float)
    # A coordinate that never moved, and one with a NaN draw, have no estimates; the others keep theirs.
    stuck = rng.standard_normal((4, 100, 3))
    stuck[:, :, 1] = 2.5
    stuck[0, 5, 2] = np.nan
    for function in (diagnostics.rhat, diagnostics.ess_bulk, diagnostics.ess_tail, diagnostics.mcse_mean):
        values = function(stuck)
        assert np.isfinite(values[0]) and np.isnan(values[1]) and np.isnan(values[2]), function.__name__
    assert np.isnan(diagnostics.rhat(rng.standard_normal((1, 100))))
    assert np.isnan(diagnostics.ess_bulk(rng.standard_normal((4, 3))))


@pytest.mark.parametrize("draws, error, message", [
    (np.zeros(10), ValueError, r"draws must be shaped \(chains, draws\) or \(chains, draws, \.\.\.\); got shape \(10,\)"),
    (np.zeros((0, 10)), ValueError, r"draws must hold at least one chain of one draw; got shape \(0, 10\)"),
    ([["a", "b"]], TypeError, r"draws must be an array of floats"),
])
def test_bad_draws_are_refused(draws, error, message):
    with pytest.raises(error, match=message):
        diagnostics.rhat(draws)


def test_the_normal_quantiles_are_exact():
    special = pytest.importorskip("scipy.special")
    p = np.concatenate([[1e-300, 1e-20, 1e-5, 0.02425, 0.5], np.linspace(1e-4, 0.5, 1001)])
    np.testing.assert_allclose(diagnostics._standard_normal_lower_quantile(p), special.ndtri(p), rtol=1e-13,
                               atol=1e-16)


def test_the_checks_do_not_import_arviz():
    code = ("import sys, numpy as np, vesko, warnings\n"
            "r = vesko.SampleResult(np.random.default_rng(0).standard_normal((4, 1000, 5)), {})\n"
            "r.report(interrupted=False, convergence_checks=True)\n"
            "print('arviz' in sys.modules)")
    output = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert output.returncode == 0, output.stderr
    assert output.stdout.strip() == "False"


# ---- The report on chains that did not move, and a report that cannot raise -------------------------------

def _result(draws, **stats):
    return vesko.SampleResult(draws, stats, draws_per_chain=[draws.shape[1]] * draws.shape[0],
                              settings={"target_accept": 0.8, "max_tree_depth": 10})


def _warnings_of(result):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result.report(interrupted=False, convergence_checks=True)
    assert all(warning.category is vesko.SamplingWarning for warning in caught)
    return [str(warning.message) for warning in caught]


GOOD = np.random.default_rng(5).standard_normal((4, 500, 3))
STUCK_CHAIN = GOOD.copy()
STUCK_CHAIN[2] = STUCK_CHAIN[2, 0]
STUCK_COORDINATE = GOOD.copy()
STUCK_COORDINATE[:, :, 1] = 0.25


@pytest.mark.parametrize("draws, expected", [
    (np.ones((4, 500, 3)), [r"^the chains did not move: every draw of every chain is the same point in each of the 3 "
                            r"coordinates, so no diagnostic can be computed\. Likely causes: .*wrong gradient"]),
    (np.broadcast_to(np.arange(4.0)[:, None, None], (4, 500, 3)).copy(),
     [r"^chains \[0, 1, 2, 3\] did not move", r"R-hat is above 1.01 for 3 of 3"]),
    (STUCK_CHAIN, [r"^chains \[2\] did not move \(every draw is their start\) while the others did",
                   r"R-hat is above 1.01 for 3 of 3"]),
    (STUCK_COORDINATE, [r"^1 of 3 coordinates never changed in any chain \(first: coordinate 1\)"]),
    (np.full((4, 500, 3), np.nan), [r"^the chains did not move"]),
], ids=["nothing moved", "each chain at its own start", "one chain stuck", "one coordinate stuck", "all NaN"])
def test_chains_that_did_not_move_are_reported_not_raised(draws, expected):
    messages = _warnings_of(_result(draws))
    for pattern in expected:
        assert any(re.search(pattern, message) for message in messages), (pattern, messages)


MIXED = GOOD.copy()
MIXED[:, :, 0] += np.arange(4.0)[:, None]  # chains apart in coordinate 0 only
MIXED[:, :, 2] = np.cumsum(MIXED[:, :, 2], axis=1)  # a random walk: few effective draws


@pytest.mark.parametrize("draws", [GOOD, STUCK_CHAIN, STUCK_COORDINATE, MIXED],
                         ids=["good", "one chain stuck", "one coordinate stuck", "mixed"])
def test_the_checks_by_blocks_of_coordinates_say_what_they_say_at_once(draws, monkeypatch):
    whole = _warnings_of(_result(draws))
    monkeypatch.setattr(_checks, "CHECK_BLOCK_BYTES", 8 * draws.shape[0] * draws.shape[1])  # a coordinate a block
    assert _checks.coordinates_per_block(*draws.shape[:2]) == 1
    assert _warnings_of(_result(draws)) == whole


@pytest.mark.parametrize("stats", [{"energy": "not an array"}, None], ids=["energy a string", "no stats"])
def test_the_report_never_raises(stats):
    result = _result(GOOD)
    result.stats = stats  # something the checks cannot read
    messages = _warnings_of(result)
    assert len(messages) == 1, messages
    assert re.match(r"the checks after sampling failed \(AttributeError: .*\); the draws are returned unchecked",
                    messages[0]), messages


def test_ctrl_c_during_the_checks_ends_them_and_the_run_returns_its_draws(monkeypatch):
    # The checks of a long run take seconds after the chains stopped; a Ctrl-C then must not lose the draws.
    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(_checks, "convergence_messages", interrupted)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = vesko.sample(value_and_grad=lambda x: (-0.5 * float(x @ x), -x), x0=np.zeros(2), draws=50,
                              tune=50, chains=2, cores=1, seed=3, check_gradient=False)
    assert result.draws.shape == (2, 50, 2) and np.isfinite(result.draws).all()
    assert [str(warning.message) for warning in caught] == \
        ["Ctrl-C during the checks after sampling: the draws are returned unchecked"]


def test_low_e_bfmi_is_reported():
    rng = np.random.default_rng(2)
    energy = np.cumsum(rng.standard_normal((4, 500)), axis=1)  # a random walk in energy: E-BFMI near 0
    energy[1] = rng.standard_normal(500)  # chain 1 resamples its energy well
    messages = _warnings_of(_result(GOOD, energy=energy))
    assert len(messages) == 1
    assert re.match(r"E-BFMI is below 0.3 in chains \[0, 2, 3\] \(0\.\d\d, 0\.\d\d, 0\.\d\d\)", messages[0]), messages


def test_a_run_that_never_moves_returns_its_draws():
    # Every proposal is refused (the density is finite only at the start's exact point): the run's draws come
    # back with a warning, where a NaN R-hat used to raise after sampling.
    def log_density(x):
        return 0.0 if np.all(x == 0.25) else -np.inf

    def gradient(x):
        return np.zeros_like(x)

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = vesko.sample(log_density, gradient, x0=np.full(2, 0.25), chains=2, draws=50, tune=50, seed=3,
                              jitter=0.0, cores=1, progress=False)
    assert result.draws.shape == (2, 50, 2) and np.all(result.draws == 0.25)
    assert any(str(w.message).startswith("the chains did not move") for w in caught), [str(w.message) for w in caught]
