"""Messages and documentation the five classes and vesko.sample share: a log density of the wrong type is
worded alike on both routes, and NUTS's n_accept means what its help says."""
import numpy as np
import pytest

import vesko


def grad(x):
    return -x


def test_nuts_n_accept_counts_iterations_that_moved_as_its_help_says():
    sampler = vesko.NUTS(x0=np.zeros(2), n_samples=300, n_adapt=0, scale=2.5)
    draws = sampler.sample(lambda x: -0.5 * float(x @ x), grad)
    previous = np.vstack([np.zeros((1, 2)), draws[:-1]])
    moved = int(np.any(draws != previous, axis=1).sum())
    # A large step size makes many iterations stay put, so the count is not simply every draw.
    assert 0 < moved < 300
    assert sampler.n_accept == moved
    property_doc = vesko.NUTS.n_accept.__doc__
    assert "moved" in property_doc and "not a count of accepted proposals" in property_doc
    assert "n_accept counts kept iterations in which the chain moved" in vesko.NUTS.__doc__


def _class_route(bad):
    vesko.NUTS(x0=np.zeros(2), n_samples=3).sample(bad, grad)


def _front_door(bad):
    vesko.sample(bad, grad, x0=np.zeros(2), chains=1, draws=5, tune=5, progress=False, convergence_checks=False)


def _front_door_pair(bad):
    vesko.sample(value_and_grad=lambda x: (bad(x), -x), x0=np.zeros(2), chains=1, draws=5, tune=5, progress=False,
                 convergence_checks=False)


def _front_door_mid_run(bad):
    def log_density(x):
        return 0.0 if np.all(x == 0.0) else bad(x)

    vesko.sample(log_density, grad, x0=np.zeros(2), chains=1, jitter=0.0, draws=5, tune=5, cores=1, progress=False,
                 convergence_checks=False)


@pytest.mark.parametrize(
    "route, error, message",
    [
        # The five classes' type is the binding's cast error; vesko.sample's is Python's TypeError.
        (_class_route, RuntimeError, r"^log_density must return a float; got str$"),
        (_front_door, TypeError, r"^log_density must return a float; got str \('.*'\) at the start of chain 0"),
        (_front_door_pair, TypeError, r"^value_and_grad's log density must return a float; got str \('.*'\)"),
        (_front_door_mid_run, vesko.ChainError, r"chain 0"),
    ],
    ids=["NUTS.sample", "vesko.sample", "vesko.sample value_and_grad", "vesko.sample mid-run"],
)
@pytest.mark.parametrize("bad_value", ["high", "1.5"])  # float() would read the second; the core does not
def test_a_log_density_of_the_wrong_type_is_worded_alike(route, error, message, bad_value):
    with pytest.raises(error, match=message) as caught:
        route(lambda x: bad_value)
    if error is vesko.ChainError:
        assert isinstance(caught.value.__cause__, TypeError)
        assert str(caught.value.__cause__) == "the log density must return a float; got str"
