"""vesko.sample(jax_logdensity=fn, x0=pytree): the pytree's round trip, correct and reproducible draws on
every route, and the errors. Each case runs in a child interpreter (jax_cases.py), so this process never
imports JAX: its native threads would make the other tests' forks unsafe."""

import importlib.util
import os
import pathlib
import shutil
import subprocess
import sys

import numpy as np
import pytest

from gaussian_check import assert_mean_and_covariance
from interpreter_cases import outcome

if importlib.util.find_spec("jax") is None:
    pytest.skip("JAX is not installed (pip install 'vesko[jax]')", allow_module_level=True)
# Where there is none, jax_logdensity=fn stays on JAX's route.
HAVE_COMPILER = any(shutil.which(name) for name in ("c++", "g++", "clang++"))

# Child interpreters that each import JAX and compile: run by the test command on its own interpreter.
pytestmark = [pytest.mark.slow, pytest.mark.usefixtures("own_cache_directory")]

CASES = pathlib.Path(__file__).with_name("jax_cases.py")


def run_case(case, timeout=900):
    return outcome(CASES, case, timeout)


@pytest.mark.parametrize("name", ["array", "dict", "tuple", "nested", "float32", "integers"])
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
        # Floating leaves keep their dtype; integers are sampled as JAX's default float (x64: float64).
        assert leaf.dtype == (given.dtype if np.issubdtype(given.dtype, np.floating) else np.float64)
        size = given.size
        np.testing.assert_array_equal(leaf.reshape(chains, count, size),
                                      draws[:, :, offset:offset + size].astype(leaf.dtype))
        offset += size
    assert offset == draws.shape[2]
    variables = outcome["inference_data"]
    assert list(variables) == (["x"] if name == "array" else outcome["names"])
    assert outcome["warmup_variables"] == list(variables)
    for (dims, values), leaf in zip(variables.values(), outcome["posterior_leaves"], strict=True):
        assert dims[:2] == ("chain", "draw")
        np.testing.assert_array_equal(values, leaf)


def test_leaf_names():
    names = {name: outcome["names"] for name, outcome in run_case("roundtrip").items()}
    assert names == {"array": ["x"], "dict": ["beta", "mu"], "tuple": ["x[0]", "x[1]"],
                     "nested": ["a.b", "c[0]", "c[1]"], "float32": ["s", "w"], "integers": ["m", "n"]}


def test_jitted_function_on_the_default_route_draws_the_gaussian():
    outcome = run_case("gaussian_default_route")
    # A small function whose primitives the C++ generator covers, with a compiler at hand: the C++ route.
    assert outcome["route"] == ("cpp" if HAVE_COMPILER else "jax")
    draws = outcome["draws"]
    assert draws.shape == (4, 1000, 3)
    np.testing.assert_array_equal(outcome["a"], draws[:, :, 0])
    np.testing.assert_array_equal(outcome["b"], draws[:, :, 1:])
    sds = np.array([1.0, 0.5, 2.0])
    assert_mean_and_covariance(draws.reshape(-1, 3), np.array([1.0, -2.0, 0.5]), np.diag(sds**2))


def test_float32_leaves_without_x64():
    outcome = run_case("float32")
    assert not outcome["x64"]
    assert outcome["route"] == "jax"
    assert outcome["posterior_dtypes"] == [np.float32, np.float32]
    draws = outcome["draws"]
    assert draws.dtype == np.float64
    # The chains move in float64, the density sees the point rounded to float32.
    assert np.any(draws != draws.astype(np.float32))
    sds = np.array([1.0, 0.5, 2.0])
    assert_mean_and_covariance(draws.reshape(-1, 3), np.array([1.0, -2.0, 0.5]), np.diag(sds**2))


@pytest.mark.parametrize("route", ["default", "jax"])
def test_same_draws_on_every_route(route):
    outcome = run_case("reproducible")[route]
    # jax_logdensity=fn as it is takes the C++ route here; compile_logdensity(backend="jax") forces JAX's.
    assert outcome["routes"] == (["cpp"] if route == "default" and HAVE_COMPILER else ["jax"])
    runs = dict(outcome["draws"])
    reference = runs.pop("cores=1")
    assert reference.shape == (4, 100, 3)
    for label, draws in runs.items():
        np.testing.assert_array_equal(draws, reference, err_msg=label)
    # On JAX's route, chains on threads share their evaluations: one call serves several of them, as fibres
    # on one thread or on threads of their own.
    assert sorted(outcome["calls"]) == ([] if route == "default" else
                                        ["threads", "threads, a thread per chain", "threads, all chains batched",
                                         "threads, all chains batched, again"])
    # As fibres on one thread, every round serves each chain still running. With a thread per chain, how many
    # rounds a chain runs alone depends on when its thread gets going, which a busy machine delays.
    for label, most in (("threads, all chains batched", 0.5), ("threads, a thread per chain", 1.0)):
        if label in outcome["calls"]:
            calls, gradients = outcome["calls"][label]
            assert calls < most * gradients, label


@pytest.mark.parametrize("name, route, because", [
    ("small", "cpp", None),
    ("over the limit", "jax", "element operations per gradient"),
    ("uncovered", "jax", "cumsum"),
    ("no compiler", "jax", "no C++ compiler"),
    ("x64 off", "jax", "jax_enable_x64"),
])
def test_the_default_route_choice_is_silent(name, route, because):
    if not HAVE_COMPILER and route == "cpp":
        pytest.skip("no C++ compiler")
    case = run_case("default_route_choice")[name]
    assert case["route"] == route, case["why"]
    assert case["warnings"] == []
    if because is None:
        assert case["why"] is None
    else:
        assert because in case["why"]


def test_the_default_route_writes_only_to_the_cache_directory():
    if not HAVE_COMPILER:
        pytest.skip("no C++ compiler")
    outcome = run_case("default_route_choice")
    assert outcome["left in the temporary directory"] == []
    directory, files = outcome["cache"]
    assert directory == os.path.join(os.environ["VESKO_CACHE_DIR"], "choice", "jax")
    # The small function's library (x64 on), checked against JAX before it was kept; nothing of the others, nor
    # of a function compiled with cache=False.
    assert outcome["not kept"] == "cpp"
    assert len(files) == 1 and files[0].endswith(".so"), files


def test_a_stored_run_resumes_from_the_store_alone():
    pytest.importorskip("zarr")
    outcome = run_case("stored")
    np.testing.assert_array_equal(outcome["extended"], outcome["whole"])


@pytest.mark.parametrize("case, error, words", [
    ("non-scalar", "ValueError", ["jax_logdensity", "scalar", "shape (2,)"]),
    ("integer value", "TypeError", ["jax_logdensity", "floating", "int"]),
    ("non-differentiable", "TypeError", ["jax_logdensity", "differentiable", "while_loop"]),
    ("not traceable", "TypeError", ["jax_logdensity", "tracing", "Concretization"]),
    ("x0 missing", "TypeError", ["x0"]),
    ("empty x0", "ValueError", ["x0", "at least one parameter"]),
    ("complex leaf", "TypeError", ["x0['a']", "complex"]),
    ("not callable", "TypeError", ["jax_logdensity", "callable", "3.0"]),
    ("two targets", "TypeError", ["jax_logdensity", "value_and_grad"]),
    ("fork", "ValueError", ["start_method", "fork", "forkserver"]),
])
def test_errors(case, error, words):
    raised, message = run_case("errors")[case]
    assert raised == error, message
    for word in words:
        assert word in message


def test_without_jax_the_error_says_what_to_install():
    assert "pip install 'vesko[jax]'" in run_case("without_jax")


def test_the_jax_example_runs_at_a_small_size():
    example = pathlib.Path(__file__).resolve().parents[2] / "examples" / "jax_logistic.py"
    done = subprocess.run([sys.executable, str(example), "--draws", "100", "--rows", "40"], capture_output=True,
                          text=True, timeout=300, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert done.returncode == 0, done.stderr
    assert "slopes" in done.stdout and "4 chains x 100 draws" in done.stdout, done.stdout
