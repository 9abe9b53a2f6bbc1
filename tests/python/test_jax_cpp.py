"""JAX log densities compiled to C++ (vesko.models.jax.compile_logdensity, backend "cpp"/"auto"): each family of
primitives against JAX's own value and gradient, the two benchmark models sampled through vesko.sample, and the
fallbacks. The cases run in child interpreters (jax_cpp_cases.py), so this process never imports JAX."""

import importlib.util
import pathlib
import shutil

import numpy as np
import pytest

from interpreter_cases import outcome

if importlib.util.find_spec("jax") is None:
    pytest.skip("JAX is not installed (pip install 'vesko[jax]')", allow_module_level=True)
if not any(shutil.which(name) for name in ("c++", "g++", "clang++")):
    pytest.skip("no C++ compiler", allow_module_level=True)

pytestmark = pytest.mark.slow

CASES = pathlib.Path(__file__).with_name("jax_cpp_cases.py")


def run_case(case):
    return outcome(CASES, case, 1200)


@pytest.mark.parametrize("name", ["arithmetic", "exp and logs", "powers and roots", "special functions", "selection",
                                  "reductions", "products", "matrix products", "gather and scatter-add", "shapes",
                                  "nested jaxprs", "conversions"])
def test_each_primitive_family_agrees_with_jax(name):
    case = run_case("primitives")[name]
    assert case["route"] == "cpp", case["skipped"]
    assert len(case["errors"]) == 4
    for value_error, gradient_error in case["errors"]:
        assert value_error < 1e-12
        assert gradient_error < 1e-12


def test_uncovered_primitive_and_float32_stay_on_jax_silently():
    cases = run_case("fallbacks")
    route, why = cases["uncovered"]
    assert route == "jax" and "cumsum" in why
    route, why = cases["float32"]
    assert route == "jax" and "jax_enable_x64" in why
    assert "backend='cpp'" in cases["insisted"] and "cumsum" in cases["insisted"]
    assert cases["refused"] == [
        "ValueError: backend must be one of 'auto', 'cpp', 'jax'; got 'fortran'",
        "TypeError: cache must be True, False or a directory (str or path); got 3"]


def test_the_check_refuses_a_wrong_function_with_a_warning():
    route, why, caught, category = run_case("fallbacks")["wrong"]
    assert route == "jax"
    assert "disagrees with JAX" in why
    assert [name for name, _ in caught] == [category]
    assert "JAX's route instead" in caught[0][1]


@pytest.mark.parametrize("name", ["logistic", "hierarchical"])
def test_benchmark_models_on_the_cpp_route(name):
    runs = run_case("benchmark_models")[name]
    assert runs["cpp"]["route"] == "cpp" and runs["jax"]["route"] == "jax"
    cpp, jax = runs["cpp"], runs["jax"]
    z = np.abs(cpp["mean"] - jax["mean"]) / np.sqrt(cpp["mcse"] ** 2 + jax["mcse"] ** 2)
    assert np.all(z < 4.5), z
    # The same seed, the same draws; the library was kept in the cache directory given.
    np.testing.assert_array_equal(runs["again"], cpp["draws"])
    assert len([f for f in runs["cached"] if f.endswith(".so")]) == 1


def test_auto_takes_cpp_for_the_cheap_gradient_only():
    route, _ = run_case("benchmark_models")["hierarchical"]["auto"]
    assert route == "cpp"
    route, why = run_case("benchmark_models")["logistic"]["auto"]
    assert route == "jax" and "element operations per gradient" in why and "backend='cpp'" in why
