"""What help() and repr() tell a user: every constructor keyword documented, settings shown."""

import re

import numpy as np

import vesko
from conftest import run


def constructor_keywords(sampler_class):
    """Keyword names in order, from the binding's signature line of __init__."""
    signature = sampler_class.__init__.__doc__.splitlines()[0]
    return [name for name in re.findall(r"[(,] ?(\w+): ", signature) if name != "self"]


def test_class_docstring_documents_every_constructor_keyword(sampler_class):
    keywords = constructor_keywords(sampler_class)
    assert keywords[:3] == ["x0", "n_burnin", "n_samples"], keywords
    doc = sampler_class.__doc__
    for name in keywords:
        entry = re.search(rf"^{name} : (.+)\n((?:    .+\n?)+)", doc, re.M)
        assert entry, f"{sampler_class.__name__}.__doc__ does not document {name}"
        assert "default" in entry.group(1), f"{sampler_class.__name__}: no default given for {name}"


def test_repr_shows_the_class_and_settings_that_rebuild_an_equal_sampler(sampler_class):
    sampler = sampler_class(x0=np.array([1.0, -2.0]), n_burnin=3, n_samples=5, seed=7, scale=0.5,
                            precond=np.array([[2.0, 0.5], [0.5, 1.0]]))
    text = repr(sampler)
    assert text.startswith(f"{sampler_class.__name__}(x0=array([ 1., -2.]), n_burnin=3, n_samples=5"), text
    assert "\n" not in text and "seed=7" in text and "scale=0.5" in text, text

    rebuilt = eval(text, {"array": np.array, sampler_class.__name__: sampler_class})
    assert repr(rebuilt) == text
    for name in constructor_keywords(sampler_class):
        assert np.array_equal(getattr(rebuilt, name), getattr(sampler, name)), name
    np.testing.assert_array_equal(run(rebuilt), run(sampler))


def test_repr_of_a_bare_sampler_shows_none_for_unset_start_and_precond(sampler_class):
    text = repr(sampler_class())
    assert text.startswith(f"{sampler_class.__name__}(x0=None, "), text
    assert text.endswith("precond=None)"), text


def test_nuts_repr_writes_an_integral_t0_as_the_int_the_constructor_takes():
    sampler = vesko.NUTS(t0=12)
    assert "t0=12," in repr(sampler)
    sampler.t0 = 12.5
    assert "t0=12.5," in repr(sampler)
