"""Behaviour every sampler class shares: construction, properties, the sample call,
continuation, seeding, pickling and the errors a user can trigger."""

import pickle
import warnings
import weakref

import numpy as np
import pytest

import vesko
from conftest import CLASSES, CountingTarget, run, std_normal_grad, std_normal_log_density

X0 = np.array([0.3, -0.2])


def test_module_docstring_and_class_order():
    assert vesko.__doc__ == "vesko - Light-weight MCMC sampling in Python"
    classes = ["RWMH", "MALA", "HMC", "NUTS", "AutoMALA"]
    assert [name for name in vars(vesko) if name in classes] == classes


@pytest.mark.parametrize(
    "cls, extra",
    [
        (vesko.RWMH, {}),
        (vesko.MALA, {}),
        (vesko.HMC, {"n_leap": 32}),
        (vesko.NUTS, {"n_adapt": 0, "target_accept": 0.651, "max_tree_depth": 10, "gamma": 0.05, "t0": 10.0,
                      "kappa": 0.75}),
        (vesko.AutoMALA, {"n_adapt": 0}),
    ],
    ids=lambda value: getattr(value, "__name__", ""),
)
def test_constructor_defaults(cls, extra):
    sampler = cls()
    assert sampler.x0 is None
    assert (sampler.n_burnin, sampler.n_samples, sampler.seed, sampler.scale, sampler.n_accept) == (0, 1000, 42, 1.0, 0)
    assert sampler.precond.shape == (0, 0)
    for name, value in extra.items():
        assert getattr(sampler, name) == value, name


def test_sample_without_start_is_refused(sampler_class):
    with pytest.raises(ValueError, match=r"^No starting point supplied\.$"):
        run(sampler_class())


def test_empty_start_is_refused(sampler_class):
    sampler = sampler_class(x0=np.array([]))
    with pytest.raises(ValueError, match="x0 must hold at least one value; got an empty array"):
        run(sampler)
    with pytest.raises(ValueError, match="x0 must hold at least one value"):
        run(sampler_class(), x0=[])


def test_zero_samples_is_refused_and_stays_stored(sampler_class):
    sampler = sampler_class(x0=X0)
    with pytest.raises(ValueError, match=r"^Number of samples n_samples needs to be larger equal 1\.$"):
        run(sampler, n_samples=0, n_burnin=3)
    assert (sampler.n_samples, sampler.n_burnin) == (0, 3), "overrides are stored before the check"
    with pytest.raises(ValueError, match="larger equal 1"):
        run(sampler)
    sampler_class(x0=X0, n_samples=0)  # the constructor itself accepts 0


def test_default_sample_shape_and_current_value(sampler_class):
    sampler = sampler_class(x0=X0)
    draws = run(sampler)
    assert draws.shape == (1000, 2) and draws.dtype == np.float64
    np.testing.assert_array_equal(sampler.x0, draws[-1])
    assert 0 <= sampler.n_accept <= 1000


def test_draws_are_a_c_ordered_float64_array_of_their_own(sampler_class):
    draws = run(sampler_class(x0=np.array([0.1, -0.2, 0.3]), n_samples=5))
    assert draws.dtype == np.float64
    assert draws.flags.c_contiguous and draws.flags.owndata and draws.base is None, draws.flags


def test_overrides_are_stored(sampler_class):
    sampler = sampler_class(x0=X0)
    draws = run(sampler, n_samples=10, n_burnin=5)
    assert draws.shape == (10, 2)
    assert (sampler.n_samples, sampler.n_burnin) == (10, 5)


def test_x0_argument_is_not_stored_as_such(sampler_class):
    sampler = sampler_class(x0=X0, n_samples=5)
    draws = run(sampler, x0=np.array([5.0, 5.0]))
    np.testing.assert_array_equal(sampler.x0, draws[-1])


def test_same_object_same_start(sampler_class):
    sampler = sampler_class(x0=X0, n_samples=50)
    first = run(sampler, x0=X0)
    second = run(sampler, x0=X0)
    if sampler_class is vesko.NUTS:
        assert not np.array_equal(first, second), "a NUTS run advances the object's engine"
    else:
        np.testing.assert_array_equal(first, second)


def test_two_new_objects_agree(sampler_class):
    first = run(sampler_class(x0=X0, n_samples=50))
    second = run(sampler_class(x0=X0, n_samples=50))
    np.testing.assert_array_equal(first, second)


def test_continuation_starts_from_the_last_draw(sampler_class):
    sampler = sampler_class(x0=X0, n_samples=30)
    first = run(sampler)
    twin = pickle.loads(pickle.dumps(sampler))  # same engine state as the object now
    second = run(sampler)
    np.testing.assert_array_equal(second, run(twin, x0=first[-1].copy()))
    assert not np.array_equal(second[0], first[0])


def test_seed_setter_matches_a_new_object(sampler_class):
    reseeded = sampler_class(x0=X0, n_samples=40, seed=7)
    reseeded.seed = 42
    assert reseeded.seed == 42
    np.testing.assert_array_equal(run(reseeded), run(sampler_class(x0=X0, n_samples=40, seed=42)))
    assert not np.array_equal(run(sampler_class(x0=X0, n_samples=40, seed=7)), run(reseeded, x0=X0))


def test_pickle_round_trip_reproduces_settings_and_next_rows(sampler_class):
    sampler = sampler_class(x0=X0, n_samples=40, n_burnin=3, seed=123, scale=0.7, precond=np.diag([1.5, 0.5]))
    run(sampler)  # moves x0, sets n_accept (and for NUTS the engine and the step size)
    restored = pickle.loads(pickle.dumps(sampler))
    names = [name for name, value in vars(sampler_class).items() if isinstance(value, property)]
    for name in names:
        np.testing.assert_array_equal(getattr(restored, name), getattr(sampler, name), err_msg=name)
    np.testing.assert_array_equal(run(restored), run(sampler))


def test_state_tuple_layout(sampler_class):
    state = sampler_class(x0=X0, seed=9).__getstate__()
    expected_len = {vesko.RWMH: 8, vesko.MALA: 8, vesko.HMC: 9, vesko.NUTS: 14, vesko.AutoMALA: 9}
    assert len(state) == expected_len[sampler_class]
    words = state[0].split()
    assert len(words) == 313 and 0 <= int(words[-1]) <= 312
    assert state[1] == 9
    np.testing.assert_array_equal(state[2], X0)
    assert state[-1] == 0 if sampler_class is not vesko.NUTS else state[-2] == 0


@pytest.mark.parametrize(
    "mutate, error, message",
    [
        (lambda s: s[:2], IndexError, "state must be a tuple"),
        (lambda s: s + (1,), ValueError, "state must be a tuple"),
        (lambda s: ("1 2 3",) + s[1:], ValueError, "random engine's text form"),
        (lambda s: (s[0].rsplit(" ", 1)[0] + " 313",) + s[1:], ValueError, "random engine's text form"),
        (lambda s: (s[0].replace(s[0].split()[0], "-1", 1),) + s[1:], ValueError, "random engine's text form"),
        (lambda s: (s[0].replace(s[0].split()[0], "18446744073709551616", 1),) + s[1:], ValueError,
         "random engine's text form"),
        (lambda s: (s[0], "seed") + s[2:], RuntimeError, "Unable to cast"),
    ],
    ids=["short", "long", "few-words", "position-313", "negative-word", "word-over-64-bits", "wrong-type"],
)
def test_setstate_refuses_bad_state(sampler_class, mutate, error, message):
    state = sampler_class(x0=X0).__getstate__()
    fresh = sampler_class.__new__(sampler_class)
    with pytest.raises(error, match=message):
        fresh.__setstate__(mutate(state))


def test_setstate_keeps_none_entries_at_defaults(sampler_class):
    state = list(sampler_class().__getstate__())
    state[2] = None
    precond_index = len(state) - 2 if sampler_class is not vesko.NUTS else len(state) - 3
    state[precond_index] = None
    restored = sampler_class.__new__(sampler_class)
    restored.__setstate__(tuple(state))
    assert restored.x0 is None
    assert restored.precond.shape == (0, 0)


@pytest.mark.parametrize("name", ["n_burnin", "n_samples"])
def test_negative_count_property_is_refused(sampler_class, name):
    sampler = sampler_class()
    setattr(sampler, name, 7)
    with pytest.raises(ValueError, match=f"{name} must be a non-negative integer; got -1"):
        setattr(sampler, name, -1)
    assert getattr(sampler, name) == 7


def test_count_arguments_of_the_wrong_type(sampler_class):
    with pytest.raises(TypeError):
        sampler_class(n_samples=-1)
    with pytest.raises(TypeError):
        sampler_class(n_burnin=2.5)
    sampler = sampler_class(x0=X0)
    with pytest.raises(TypeError):
        run(sampler, n_samples=-3)
    with pytest.raises(TypeError):
        sampler.x0 = None


def test_property_writes_read_back(sampler_class):
    sampler = sampler_class()
    sampler.x0 = [1.0, 2.0]
    sampler.scale = 0.25
    sampler.precond = np.ones((1, 3))  # any shape is stored
    np.testing.assert_array_equal(sampler.x0, [1.0, 2.0])
    assert sampler.scale == 0.25
    assert sampler.precond.shape == (1, 3)
    with pytest.raises(AttributeError):
        sampler.n_accept = 3


def test_precond_of_another_size_means_identity(sampler_class):
    plain = sampler_class(x0=X0, n_samples=40)
    odd = sampler_class(x0=X0, n_samples=40, precond=np.full((3, 3), 7.0))
    np.testing.assert_array_equal(run(plain), run(odd))


@pytest.mark.parametrize(
    "precond, what",
    [
        (np.array([[1.0, 0.0, 0.0, 1.0]]), r"got a matrix of shape \(1, 4\)"),
        (np.array([[2.0, 1.0], [0.0, 2.0]]), r"got a non-symmetric matrix of shape \(2, 2\)"),
        (np.array([[1.0, 2.0], [2.0, 1.0]]), r"got a matrix that is not positive definite of shape \(2, 2\)"),
        (np.array([[1.0, np.nan], [np.nan, 1.0]]), r"got a matrix with non-finite entries of shape \(2, 2\)"),
    ],
    ids=["flat", "non-symmetric", "indefinite", "nan"],
)
def test_unusable_precond_is_refused_before_the_run(sampler_class, precond, what):
    target = CountingTarget()
    sampler = sampler_class(x0=X0, n_samples=5, precond=precond)
    with pytest.raises(ValueError, match=r"precond \(\w+\.\w+\) must be a 2 x 2 symmetric positive definite matrix; "
                                         + what):
        sampler.sample(target.log_density, target.grad_log_density)
    assert target.calls == [], "nothing is evaluated"
    np.testing.assert_array_equal(sampler.x0, X0)


def test_exception_from_a_callable_leaves_state(sampler_class):
    sampler = sampler_class(x0=X0, n_samples=20)
    run(sampler)
    before_x0, before_accept = sampler.x0, sampler.n_accept
    calls = []

    def failing(x):
        calls.append(1)
        if len(calls) > 5:
            raise KeyError("boom")
        return std_normal_log_density(x)

    with pytest.raises(KeyError, match="boom"):
        sampler.sample(failing, std_normal_grad, n_samples=7)
    np.testing.assert_array_equal(sampler.x0, before_x0)
    assert sampler.n_accept == before_accept
    assert sampler.n_samples == 7, "overrides stay"


@pytest.mark.parametrize("result", ["high", None, [1.0]], ids=["str", "None", "list"])
def test_log_density_of_the_wrong_type(sampler_class, result):
    sampler = sampler_class(x0=X0, n_samples=3)
    with pytest.raises(RuntimeError, match="log_density must return a float"):
        sampler.sample(lambda x: result, std_normal_grad)


def test_log_density_may_return_numpy_scalars_and_ints(sampler_class):
    sampler = sampler_class(x0=X0, n_samples=3)
    assert run(sampler).shape == (3, 2)
    sampler.sample(lambda x: np.float32(0.0), std_normal_grad)
    sampler.sample(lambda x: 0, std_normal_grad)


@pytest.mark.parametrize(
    "grad, got",
    [
        (lambda x: np.zeros(3), "length 3"),
        (lambda x: np.zeros(1), "length 1"),
        (lambda x: np.zeros((2, 2)), r"shape \(2, 2\)"),
        (lambda x: np.zeros((2, 1)), None),
        (lambda x: [0.5, -0.5], None),
    ],
    ids=["long", "short", "matrix", "column", "list"],
)
def test_gradient_must_have_one_entry_per_coordinate(gradient_class, grad, got):
    sampler = gradient_class(x0=X0, n_samples=4)
    run(sampler)
    before_x0, before_accept = sampler.x0, sampler.n_accept
    if got is None:  # a column or a list of the right length is a gradient like any other
        assert sampler.sample(std_normal_log_density, grad).shape == (4, 2)
        return
    with pytest.raises(ValueError, match=r"^grad_log_density must return an array of length 2 "
                                         r"\(one entry per coordinate\); got " + got + "$"):
        sampler.sample(std_normal_log_density, grad)
    np.testing.assert_array_equal(sampler.x0, before_x0)
    assert sampler.n_accept == before_accept


def test_callables_must_be_callable(sampler_class):
    sampler = sampler_class(x0=X0, n_samples=3)
    with pytest.raises(TypeError):
        sampler.sample(3.0, std_normal_grad)
    with pytest.raises(RuntimeError, match="log_density is None"):
        sampler.sample(None, std_normal_grad)


def test_each_evaluation_gets_a_fresh_point_array(sampler_class):
    seen = []

    def keeping(x):
        seen.append(x)
        return std_normal_log_density(x)

    draws = sampler_class(x0=X0, n_samples=5).sample(keeping, std_normal_grad)
    assert len({id(x) for x in seen}) == len(seen)
    assert all(x.dtype == np.float64 and x.shape == (2,) for x in seen)
    np.testing.assert_array_equal(seen[0], X0)
    assert any(np.array_equal(x, draws[-1]) for x in seen)


def _keep_view(x, kept):
    kept.append((x[1:], x[1:].copy()))


def _keep_weakref(x, kept):
    kept.append((weakref.ref(x), x.copy()))


# Newer NumPy deprecates setting an array's shape or dtype in place; callables that still do it
# must not disturb a run, so the warning is beside the point here.
def _reshape(x, kept):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        x.shape = (1, x.size)


def _retype(x, kept):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        x.dtype = np.int64


def _overwrite(x, kept):
    x[:] = 7.0


def _freeze(x, kept):
    x.flags.writeable = False


# A run may hand its callables one array over and over, refilled, but only while nothing else
# holds it and it is as it was made: whatever a callable kept never changes, and every call gets a
# 1-D float64 array holding exactly the point, whatever the callables did to earlier ones.
@pytest.mark.parametrize("n", [2, 100], ids=["n=2", "n=100 (GIL released)"])
@pytest.mark.parametrize("meddle", [_keep_view, _keep_weakref, _reshape, _retype, _overwrite, _freeze],
                         ids=lambda f: f.__name__.strip("_"))
def test_point_arrays_survive_what_callables_do_with_them(sampler_class, n, meddle):
    x0 = np.linspace(-1.0, 1.0, n)
    expected = sampler_class(x0=x0, n_samples=8).sample(std_normal_log_density, std_normal_grad)
    kept, seen = [], []

    def check_kept(newest=None):
        # On each call the newest few kept arrays, those a reused buffer would overwrite first; at the
        # end all of them (checking all on every call costs time quadratic in the thousands of calls).
        for held, value in kept[-newest if newest else 0:]:
            array = held() if isinstance(held, weakref.ref) else held
            if array is not None:
                np.testing.assert_array_equal(array, value)

    def meddling(x):
        check_kept(newest=4)
        seen.append((type(x), x.dtype, x.shape, x.flags.c_contiguous, x.flags.writeable))
        value = std_normal_log_density(x)
        meddle(x, kept)
        return value

    def meddling_grad(x):
        check_kept(newest=4)
        seen.append((type(x), x.dtype, x.shape, x.flags.c_contiguous, x.flags.writeable))
        grad = std_normal_grad(x).copy()
        meddle(x, kept)
        return grad

    draws = sampler_class(x0=x0, n_samples=8).sample(meddling, meddling_grad)
    np.testing.assert_array_equal(draws, expected)
    assert set(seen) == {(np.ndarray, np.dtype(np.float64), (n,), True, True)}
    check_kept()


def test_every_class_runs_at_a_hundred_thousand_coordinates_with_the_identity(sampler_class):
    # A dense identity would take 80 GB here: the fallback must never build one.
    n = 100_000
    kwargs = {"n_leap": 2} if sampler_class is vesko.HMC else {}
    if sampler_class is vesko.NUTS:
        kwargs["max_tree_depth"] = 2
    sampler = sampler_class(x0=np.full(n, 0.5), n_samples=3, scale=0.01, **kwargs)
    draws = run(sampler)
    assert draws.shape == (3, n) and np.isfinite(draws).all()


# The adaptive sampler hands out its points the same way.
@pytest.mark.parametrize("meddle", [_keep_view, _keep_weakref, _reshape, _retype, _overwrite, _freeze],
                         ids=lambda f: f.__name__.strip("_"))
def test_adaptive_point_arrays_survive_what_callables_do_with_them(meddle):
    from vesko import _core

    def chain(target):
        return _core.adaptive_nuts_chain(target, np.linspace(-1.0, 1.0, 3), draws=20, tune=20, seed_words=[7])

    expected = chain(lambda x: (std_normal_log_density(x), std_normal_grad(x)))["draws"]
    kept, seen = [], []

    def meddling(x):
        for held, value in kept:
            array = held() if isinstance(held, weakref.ref) else held
            if array is not None:
                np.testing.assert_array_equal(array, value)
        seen.append((type(x), x.dtype, x.shape, x.flags.c_contiguous, x.flags.writeable))
        pair = std_normal_log_density(x), std_normal_grad(x).copy()
        meddle(x, kept)
        return pair

    result = chain(meddling)
    assert result["error"] is None
    np.testing.assert_array_equal(result["draws"], expected)
    assert set(seen) == {(np.ndarray, np.dtype(np.float64), (3,), True, True)}
