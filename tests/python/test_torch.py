"""vesko.sample(torch_logdensity=fn, x0=pytree): the pytree's round trip, correct and reproducible draws on every
route, an error raised while sampling, and the errors before it. Each case runs in a child interpreter
(torch_cases.py), so this process never imports PyTorch: its native threads would make the other tests' forks
unsafe."""

import importlib.util
import pathlib

import numpy as np
import pytest

from gaussian_check import assert_mean_and_covariance
from interpreter_cases import outcome

if importlib.util.find_spec("torch") is None:
    pytest.skip("PyTorch is not installed (pip install 'vesko[torch]')", allow_module_level=True)

# Child interpreters that each import PyTorch: run by the test command on its own interpreter.
pytestmark = pytest.mark.slow

CASES = pathlib.Path(__file__).with_name("torch_cases.py")


def run_case(case, timeout=900):
    return outcome(CASES, case, timeout)


@pytest.mark.parametrize("name", ["tensor", "dict", "tuple", "nested", "namedtuple", "integers"])
def test_pytree_round_trip(name):
    outcome = run_case("roundtrip")[name]
    assert outcome["same_structure"]
    for given, back in zip(outcome["given"], outcome["back"], strict=True):
        assert back.shape == given.shape
        np.testing.assert_array_equal(back, given)
    draws = outcome["flat_draws"]
    chains, count, _ = draws.shape
    offset = 0
    for given, leaf in zip(outcome["given"], outcome["posterior_leaves"], strict=True):
        assert leaf.shape == (chains, count) + given.shape
        assert leaf.dtype == np.float64
        np.testing.assert_array_equal(leaf.reshape(chains, count, given.size), draws[:, :, offset:offset + given.size])
        offset += given.size
    assert offset == draws.shape[2]
    variables = outcome["inference_data"]
    assert list(variables) == outcome["names"]
    assert outcome["warmup_variables"] == list(variables)
    for (dims, values), leaf in zip(variables.values(), outcome["posterior_leaves"], strict=True):
        assert dims[:2] == ("chain", "draw")
        np.testing.assert_array_equal(values, leaf)


def test_leaf_names_and_the_dtype_the_function_sees():
    outcome = run_case("roundtrip")
    names = {name: outcome[name]["names"] for name in ("tensor", "dict", "tuple", "nested", "namedtuple", "integers")}
    # PyTorch's pytrees keep a dict's keys in insertion order (JAX sorts them).
    assert names == {"tensor": ["x"], "dict": ["mu", "beta"], "tuple": ["x[0]", "x[1]"],
                     "nested": ["a.b", "c[0]", "c[1]"], "namedtuple": ["loc", "scale"], "integers": ["n", "m"]}
    assert outcome["namedtuple"]["posterior_type"] == "Pair"
    # float32, integer and Python-number leaves alike reach the function as float64 tensors.
    assert outcome["seen_dtypes"] == ["torch.float64"]


def test_the_default_route_draws_the_gaussian_and_batches_its_chains():
    outcome = run_case("gaussian_default_route")
    draws = outcome["draws"]
    assert draws.shape == (4, 500, 3)
    np.testing.assert_array_equal(outcome["a"], draws[:, :, 0])
    np.testing.assert_array_equal(outcome["b"], draws[:, :, 1:])
    sds = np.array([1.0, 0.5, 2.0])
    assert_mean_and_covariance(draws.reshape(-1, 3), np.array([1.0, -2.0, 0.5]), np.diag(sds**2))
    # Chains on threads share their evaluations: one call serves several of them.
    assert outcome["calls"] < 0.5 * outcome["gradients"]


def test_same_draws_on_every_route():
    outcome = run_case("reproducible")
    # The chains ran PyTorch on one thread (the density checks it); the caller's setting is as it was.
    assert outcome["threads_after"] == outcome["threads_before"] == 2
    runs = dict(outcome["draws"])
    reference = runs.pop("cores=1")
    assert reference.shape == (4, 100, 3)
    for label, draws in runs.items():
        np.testing.assert_array_equal(draws, reference, err_msg=label)


def test_a_stored_run_resumes_from_the_store_alone():
    pytest.importorskip("zarr")
    outcome = run_case("stored")
    np.testing.assert_array_equal(outcome["extended"], outcome["whole"])


def test_an_error_while_sampling_stops_the_run_and_names_its_cause():
    outcome = run_case("failure_while_sampling")
    assert outcome["cause"] == "FloatingPointError", outcome["message"]
    assert "out of this model's range" in outcome["cause_message"]
    assert outcome["message"].startswith(f"chain {outcome['chain']}: the target raised FloatingPointError")
    assert outcome["result_chains"] >= 1


@pytest.mark.parametrize("case, error, words", [
    ("non-scalar", "ValueError", ["torch_logdensity", "scalar", "shape (2,)"]),
    ("integer value", "TypeError", ["torch_logdensity", "floating", "torch.int64"]),
    ("python float", "TypeError", ["torch_logdensity", "scalar tensor", "float"]),
    ("detached", "ValueError", ["torch_logdensity", "does not depend on the parameters"]),
    ("raises at x0", "TypeError", ["torch_logdensity", "at x0 raised KeyError", "gamma"]),
    ("x0 missing", "TypeError", ["x0", "torch_logdensity"]),
    ("empty x0", "ValueError", ["x0", "at least one parameter"]),
    ("complex leaf", "TypeError", ["x0['a']", "complex"]),
    ("text leaf", "TypeError", ["x0['a']", "'one'"]),
    ("not callable", "TypeError", ["torch_logdensity", "callable", "3.0"]),
    ("two targets", "TypeError", ["torch_logdensity", "value_and_grad"]),
])
def test_errors(case, error, words):
    raised, message = run_case("errors")[case]
    assert raised == error, message
    for word in words:
        assert word in message


def test_without_torch_the_error_says_what_to_install():
    assert "pip install 'vesko[torch]'" in run_case("without_torch")
