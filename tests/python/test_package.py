"""The package around the compiled core: names, version, and pickles made before the package existed."""

import importlib.metadata
import pathlib
import pickle
from fractions import Fraction

import numpy as np
import pytest

import vesko
import vesko._core
from conftest import CLASSES, std_normal_grad

FIXTURE = pathlib.Path(__file__).with_name("fixtures") / "release_pickles.pkl"


def recorded_log_density(x):
    """The standard normal's log density as the machine that recorded the fixture computed it.

    Its NumPy took x @ x for a 2-vector as fma(x[1], x[1], x[0] * x[0]) (a fused multiply-add in the BLAS dot
    kernel); BLAS kernels of other CPUs round it without one, a last-bit difference that a NUTS trajectory
    carries into the draws. Rounded here exactly as recorded, so the test checks the sampler, not the BLAS.
    """
    assert x.shape == (2,)
    x0, x1 = (Fraction(float(value)) for value in x)
    return -0.5 * float(x1 * x1 + Fraction(float(x0 * x0)))


def release_entries():
    with open(FIXTURE, "rb") as fixture:
        return pickle.load(fixture)["entries"]


def test_module_docstring_is_unchanged():
    assert vesko.__doc__ == "vesko - Light-weight MCMC sampling in Python"


def test_version_matches_the_installed_metadata():
    assert vesko.__version__ == importlib.metadata.version("vesko")


def test_classes_are_the_core_classes_under_the_package_name(sampler_class):
    name = sampler_class.__name__
    assert getattr(vesko._core, name) is sampler_class
    assert sampler_class.__module__ == "vesko"
    assert repr(sampler_class) == f"<class 'vesko.{name}'>"
    # sample has two overloads (compiled target, Python callables): each signature names the package.
    signatures = [line for line in sampler_class.sample.__doc__.splitlines() if "sample(self: " in line]
    assert len(signatures) == 2 and all(f"sample(self: vesko.{name}," in line for line in signatures)


def test_new_pickles_name_the_package_not_the_extension(sampler_class):
    blob = pickle.dumps(sampler_class())
    assert b"vesko._core" not in blob
    assert type(pickle.loads(blob)) is sampler_class


@pytest.mark.parametrize("name", [cls.__name__ for cls in CLASSES])
def test_release_pickle_loads_and_samples_as_it_did(name):
    entry = release_entries()[name]
    sampler = pickle.loads(entry["pickle"])
    assert type(sampler) is getattr(vesko, name)
    assert sampler.n_accept == entry["n_accept"]
    draws = sampler.sample(recorded_log_density, std_normal_grad)
    np.testing.assert_array_equal(draws, np.array(entry["next_draws"]))
    # And the reloaded object pickles again to an equal object.
    again = pickle.loads(pickle.dumps(pickle.loads(entry["pickle"])))
    np.testing.assert_array_equal(again.sample(recorded_log_density, std_normal_grad), draws)
