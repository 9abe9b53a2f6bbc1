"""The disk cache's key of a PyMC model's graph before pytensor rewrites it: what it tells apart, and where it
gives up (the rewritten graph is keyed instead). Builds graphs only; nothing is compiled."""

import warnings

import numpy as np
import pytest

with warnings.catch_warnings():
    warnings.simplefilter("ignore")  # pytensor's notice about BLAS
    pytensor = pytest.importorskip("pytensor")
    pt = pytest.importorskip("pytensor.tensor")
numba = pytest.importorskip("numba")

from vesko.models.pymc import _graph_key, _value_key  # noqa: E402


def key_of(build):
    """The key of value and gradient of build(x), a scalar of the point x (a float64 vector of 3)."""
    x = pt.vector("x", dtype="float64", shape=(3,))
    value = build(x)
    return _graph_key(pytensor, numba, x, [value, pytensor.grad(value, x)])


def normal(x, data=(0.5, 1.5, -0.2)):
    return -0.5 * ((pt.as_tensor(np.array(data)) - x) ** 2).sum()


@pytest.mark.parametrize("other", [
    lambda x: normal(x, data=(0.5, 1.5, 4.0)),             # other data
    lambda x: -0.5 * ((np.array([0.5, 1.5, -0.2]) - x) ** 4).sum(),  # another op
    lambda x: normal(x[::-1]),                              # another slice
    lambda x: normal(x.astype("float32")),                  # another dtype on the way
    lambda x: -0.5 * ((pt.as_tensor(np.array([0.5, 1.5, -0.2])) - x) ** 2).max(),  # other wiring of the same ops
])
def test_the_key_is_the_same_for_the_same_graph_and_differs_for_another(other):
    first, again = key_of(normal), key_of(normal)
    assert first is not None and first == again
    assert key_of(other) not in (None, first)


def test_the_key_depends_on_pytensor_settings_that_change_the_machine_code(monkeypatch):
    before = key_of(normal)
    monkeypatch.setattr(pytensor.config, "numba__fastmath", not pytensor.config.numba__fastmath)
    assert key_of(normal) not in (None, before)


def test_an_op_or_input_without_a_known_identity_gives_no_key():
    assert key_of(lambda x: normal(pt.diag(x).sum(axis=0))) is None  # AllocDiag compares itself by hand
    shared = pytensor.shared(np.array([0.5, 1.5, -0.2]))           # may change after compiling
    assert key_of(lambda x: -0.5 * ((shared - x) ** 2).sum()) is None


@pytest.mark.parametrize("value, expected", [
    (lambda x: x, None),                                   # a lambda is not named uniquely
    (np.array([object()]), None),                          # nor is an array of objects
    (slice(1, None, -1), "slice(int:1, NoneType:None, int:-1)"),
    ({"b": 1, "a": (2.0,)}, "dict(str:'a': tuple(float:2.0), str:'b': int:1)"),
])
def test_value_keys(value, expected):
    assert _value_key(value) == expected
    assert _value_key(np.arange(3.0)) != _value_key(np.arange(3))  # dtype counts
