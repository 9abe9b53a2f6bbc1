"""Property-based tests of the five classes' Python surface under hostile input.

Every case runs in a forked child (isolation.run_isolated), so a crash or a hang fails
that case, and Hypothesis shrinks it to the smallest input that shows it. Each case must
end in a result or in a Python exception with a clear message; afterwards the object must
still sample exactly like a new object with the same settings.

VESKO_PROPERTY_EXAMPLES scales the number of cases (default 1); HYPOTHESIS_SEED=random
draws new cases instead of the fixed sequence the test command runs.
"""

import copy
import math
import os
import pickle

import numpy as np
import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import vesko
from conftest import CLASSES, std_normal_grad, std_normal_log_density
from isolation import run_isolated

SCALE = float(os.environ.get("VESKO_PROPERTY_EXAMPLES", "1"))


def examples(n):
    return settings(max_examples=max(1, int(n * SCALE)), deadline=None, database=None,
                    derandomize=os.environ.get("HYPOTHESIS_SEED") != "random",
                    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])


CASE_TIMEOUT = 30.0
MAX_U64 = 2**64 - 1
MAX_ROWS = 2**63 - 1
EVALUATION_BUDGET = 3000  # every run ends after this many callable calls
CHECK_X0 = np.array([0.4, -0.3])
CHECK_TUNING = {
    vesko.RWMH: {},
    vesko.MALA: {},
    vesko.HMC: {"n_leap": 3},
    vesko.NUTS: {"n_adapt": 0, "target_accept": 0.651, "max_tree_depth": 10, "gamma": 0.05, "t0": 10, "kappa": 0.75},
    vesko.AutoMALA: {"n_adapt": 0},
}
UNCLEAR = ("C++ type '?'", "std::bad_alloc", "incompatible function arguments. The following argument types are "
           "supported:\n    1. (arg0")
CLEAR_TYPES = (ValueError, TypeError, RuntimeError, MemoryError, IndexError, AttributeError, OverflowError)


class UserError(Exception):
    """Raised by a test callable on purpose; must reach the caller unchanged."""


class BudgetExhausted(Exception):
    """Ends a run after EVALUATION_BUDGET evaluations, so huge counts cannot run for hours."""


# ---------------------------------------------------------------------------------------
# Checks shared by every case


def assert_clear(error, allowed=CLEAR_TYPES):
    assert isinstance(error, allowed), f"unexpected {type(error).__name__}: {error}"
    message = str(error)
    assert message.strip(), f"{type(error).__name__} without a message"
    assert not any(vague in message for vague in UNCLEAR), f"unclear message: {message}"


def samples_like_a_new_object(sampler):
    """Resets every setting a case may have spoiled through the properties, then compares a
    run with that of a new object built with the same settings."""
    cls = type(sampler)
    tuning = CHECK_TUNING[cls]
    sampler.precond = np.zeros((0, 0))
    sampler.scale = 0.5
    for name, value in tuning.items():
        setattr(sampler, name, value)
    sampler.seed = 7
    kwargs = {"x0": CHECK_X0, "n_samples": 6, "n_burnin": 2}
    draws = sampler.sample(std_normal_log_density, std_normal_grad, **kwargs)
    fresh = cls(seed=7, scale=0.5, **tuning).sample(std_normal_log_density, std_normal_grad, **kwargs)
    np.testing.assert_array_equal(draws, fresh)
    assert np.isfinite(draws).all()
    np.testing.assert_array_equal(sampler.x0, draws[-1])


def same_array(a, b):
    return a is None and b is None or (a is not None and b is not None and np.array_equal(a, b, equal_nan=True))


def same_state(first, second):
    if len(first) != len(second):
        return False
    for a, b in zip(first, second):
        if isinstance(a, np.ndarray) or isinstance(b, np.ndarray) or a is None or b is None:
            if not same_array(a, b):
                return False
        elif not (a == b or (isinstance(a, float) and math.isnan(a) and math.isnan(b))):
            return False
    return True


def properties_of(cls):
    return [name for name, value in vars(cls).items() if isinstance(value, property)]


# ---------------------------------------------------------------------------------------
# Strategies

LIMIT_COUNTS = [0, 1, 2, 3, 2**31 - 1, 2**31, 2**32 - 1, 2**32, 2**32 + 1, 2**62, MAX_ROWS, 2**63, 2**63 + 5,
                MAX_U64 - 2, MAX_U64, 2**64, -1]
counts = st.one_of(st.integers(0, 4), st.sampled_from(LIMIT_COUNTS))
special_floats = st.sampled_from([0.0, -0.0, 1e-300, 5e-324, 1e300, -1.0, math.inf, -math.inf, math.nan])
any_float = st.one_of(st.floats(-4, 4), special_floats, st.floats(allow_nan=True, allow_infinity=True))
dims = st.sampled_from([0, 1, 1, 2, 2, 3, 5])


def float_vectors(n):
    return hnp.arrays(np.float64, n, elements=st.one_of(st.floats(-3, 3), special_floats))


def starts(n):
    finite = hnp.arrays(np.float64, n, elements=st.floats(-3, 3))
    odd_forms = st.sampled_from(["list", "int", "column", "row", "square", "float32", "strided"])
    return st.one_of(finite, finite, float_vectors(n), st.tuples(odd_forms, finite))


def shaped_start(start):
    """A start in one of the forms a caller might pass."""
    if not isinstance(start, tuple):
        return start
    form, values = start
    return {
        "list": lambda v: v.tolist(),
        "int": lambda v: v.astype(np.int64),
        "column": lambda v: v.reshape(-1, 1),
        "row": lambda v: v.reshape(1, -1),
        "square": lambda v: np.outer(v, v),
        "float32": lambda v: v.astype(np.float32),
        "strided": lambda v: np.repeat(v, 2)[::2],
    }[form](values)


LOG_DENSITIES = {
    "normal": std_normal_log_density,
    "nan": lambda x: math.nan,
    "posinf": lambda x: math.inf,
    "neginf": lambda x: -math.inf,
    "huge": lambda x: 1e308 * (1 + float(x @ x)),
    "str": lambda x: "high",
    "none": lambda x: None,
    "list": lambda x: [1.0],
    "size-1 array": lambda x: np.array([-0.5 * float(x @ x)]),
    "0-d array": lambda x: np.array(-0.5 * float(x @ x)),
    "int": lambda x: -int(x @ x),
    "bigint": lambda x: 10**400,
    "bool": lambda x: True,
    "complex": lambda x: 1j,
    "float32": lambda x: np.float32(-0.5 * float(x @ x)),
    "bad __float__": lambda x: type("Bad", (), {"__float__": lambda self: 1 / 0})(),
    "raises": lambda x: (_ for _ in ()).throw(UserError("from log_density")),
    "raises later": None,  # built per case: fails on its fifth call
    "mutates its point": lambda x: (x.fill(7.0), std_normal_log_density(x))[1],
}


def gradients(name, n):
    return {
        "correct": std_normal_grad,
        "nan": lambda x: np.full(n, math.nan),
        "inf": lambda x: np.full(n, math.inf),
        "long": lambda x: np.zeros(n + 1),
        "short": lambda x: np.zeros(max(n - 1, 0)),
        "empty": lambda x: np.zeros(0),
        "matrix": lambda x: np.zeros((n, n)),
        "row": lambda x: np.zeros((1, n)),
        "column": lambda x: -x.reshape(-1, 1),
        "3-d": lambda x: np.zeros((n, 1, 1)),
        "list": lambda x: (-x).tolist(),
        "scalar": lambda x: 0.0,
        "none": lambda x: None,
        "str": lambda x: "abc",
        "int array": lambda x: np.zeros(n, dtype=np.int64),
        "float32": lambda x: (-x).astype(np.float32),
        "complex": lambda x: (-x).astype(complex),
        "object array": lambda x: np.array([object()] * n, dtype=object),
        "strided": lambda x: np.repeat(-x, 3)[::3],
        "big-endian": lambda x: (-x).astype(">f8"),
        "read-only": lambda x: _read_only(-x),
        "raises": lambda x: (_ for _ in ()).throw(UserError("from grad_log_density")),
    }[name]


def _read_only(values):
    values = np.array(values)
    values.setflags(write=False)
    return values


GRADIENT_NAMES = ["correct", "correct", "nan", "inf", "long", "short", "empty", "matrix", "row", "column", "3-d",
                  "list", "scalar", "none", "str", "int array", "float32", "complex", "object array", "strided",
                  "big-endian", "read-only", "raises"]


def preconds(n):
    def spd(values):
        a = values.reshape(n, n) if n else np.zeros((0, 0))
        return a @ a.T + n * np.eye(n)

    square_values = hnp.arrays(np.float64, n * n, elements=st.floats(-2, 2))
    return st.one_of(
        st.none(),
        st.just(np.eye(n)),
        square_values.map(spd),
        square_values.map(lambda v: v.reshape(n, n) if n else np.zeros((0, 0))),  # mostly not symmetric
        st.sampled_from(["indefinite", "nan", "inf", "tiny", "huge", "singular", "empty", "bigger", "flat", "tall",
                         "1-d", "3-d", "int", "complex", "nested list", "str", "fortran", "c-order", "rectangular"]),
    )


def shaped_precond(precond, n):
    if not isinstance(precond, str):
        return precond
    eye = np.eye(n)
    return {
        "indefinite": lambda: -eye,
        "nan": lambda: np.full((n, n), math.nan),
        "inf": lambda: np.where(eye == 1.0, math.inf, 0.0),
        "tiny": lambda: eye * 1e-300,
        "huge": lambda: eye * 1e300,
        "singular": lambda: np.zeros((n, n)),
        "empty": lambda: np.zeros((0, 0)),
        "bigger": lambda: np.eye(n + 1),
        "flat": lambda: eye.reshape(1, -1),
        "tall": lambda: eye.reshape(-1, 1),
        "1-d": lambda: eye.ravel(),
        "3-d": lambda: eye.reshape(n, n, 1),
        "int": lambda: np.eye(n, dtype=np.int64),
        "complex": lambda: eye.astype(complex),
        "nested list": lambda: eye.tolist(),
        "str": lambda: "identity",
        "fortran": lambda: np.asfortranarray(eye * 2.0),
        "c-order": lambda: np.ascontiguousarray(eye * 2.0),
        "rectangular": lambda: np.ones((n, n + 2)),
    }[precond]()


def class_tuning(cls):
    """Constructor keywords of a class's own beyond counts, seed and scale."""
    if cls is vesko.HMC:
        return st.fixed_dictionaries({}, optional={"n_leap": st.one_of(st.integers(0, 4), st.sampled_from(
            [2**31 - 1, 2**32 - 1, 2**32, MAX_U64]))})
    if cls is vesko.NUTS:
        return st.fixed_dictionaries({}, optional={
            "n_adapt": counts, "max_tree_depth": st.one_of(st.integers(0, 12), st.sampled_from([64, 2**63, MAX_U64])),
            "target_accept": any_float, "gamma": any_float, "t0": st.sampled_from([0, 1, 10, MAX_U64]),
            "kappa": any_float})
    if cls is vesko.AutoMALA:
        return st.fixed_dictionaries({}, optional={"n_adapt": counts})
    return st.just({})


@st.composite
def sample_cases(draw):
    cls = draw(st.sampled_from(CLASSES))
    n = draw(dims)
    case = {
        "cls": cls,
        "n": n,
        "start": draw(starts(n)),
        "start_in": draw(st.sampled_from(["constructor", "call", "property"])),
        "log_density": draw(st.sampled_from(sorted(LOG_DENSITIES))),
        "gradient": draw(st.sampled_from(GRADIENT_NAMES)),
        "precond": draw(preconds(n)),
        "scale": draw(any_float),
        "seed": draw(st.sampled_from([0, 1, 42, MAX_U64])),
        "tuning": draw(class_tuning(cls)),
        "constructor_counts": draw(st.fixed_dictionaries({}, optional={"n_samples": counts, "n_burnin": counts})),
        "call_counts": draw(st.fixed_dictionaries({}, optional={"n_samples": counts, "n_burnin": counts})),
        "reenter": draw(st.sampled_from([None, None, None, "properties", "setstate", "sample"])),
    }
    if cls in (vesko.NUTS, vesko.AutoMALA) and draw(st.booleans()):
        case["call_counts"]["n_adapt"] = draw(counts)
    return case


# ---------------------------------------------------------------------------------------
# Case 1: sample calls with every kind of argument


def quiet_arithmetic(case_function):
    """The test's own callables and checks compute with huge and non-finite values on
    purpose; NumPy's floating-point warnings about that are not what a case checks."""

    def quiet(*args):
        with np.errstate(all="ignore"):
            return case_function(*args)

    return quiet


@quiet_arithmetic
def run_sample_case(case):
    cls, n = case["cls"], case["n"]
    start = shaped_start(case["start"])
    calls = []
    sampler_box = []

    def budgeted(function):
        def wrapped(x):
            calls.append(1)
            if len(calls) > EVALUATION_BUDGET:
                raise BudgetExhausted(f"{len(calls)} evaluations")
            if case["reenter"] and len(calls) == 7:
                reenter(sampler_box[0], case["reenter"])
            return function(x)

        return wrapped

    log_density = LOG_DENSITIES[case["log_density"]]
    if case["log_density"] == "raises later":
        log_density = (lambda x: std_normal_log_density(x) if len(calls) < 5 else
                       (_ for _ in ()).throw(UserError("from log_density, fifth call")))
    gradient = gradients(case["gradient"], n)

    kwargs = dict(case["constructor_counts"], **case["tuning"], seed=case["seed"], scale=case["scale"],
                  precond=shaped_precond(case["precond"], n))
    if case["start_in"] == "constructor":
        kwargs["x0"] = start
    try:
        sampler = cls(**kwargs)
    except Exception as error:  # noqa: BLE001 - every refusal must be clear
        assert_clear(error)
        sampler = cls()
    sampler_box.append(sampler)
    call_kwargs = dict(case["call_counts"])
    if case["start_in"] == "call":
        call_kwargs["x0"] = start
    elif case["start_in"] == "property":
        try:
            sampler.x0 = start
        except Exception as error:  # noqa: BLE001
            assert_clear(error)

    x0_before, accept_before = sampler.x0, sampler.n_accept
    effective_start = start if case["start_in"] != "constructor" or sampler.x0 is not None else None
    try:
        start_finite = effective_start is not None and bool(np.isfinite(np.asarray(effective_start, float)).all())
    except (TypeError, ValueError):
        start_finite = False
    n_keep = call_kwargs.get("n_samples", sampler.n_samples)
    n_burnin = call_kwargs.get("n_burnin", sampler.n_burnin)
    outcome = "result"
    try:
        draws = sampler.sample(budgeted(log_density), budgeted(gradient), **call_kwargs)
    except (UserError, BudgetExhausted, Warning):  # warnings are errors here, also in the callables
        outcome = "callable's exception"
    except Exception as error:  # noqa: BLE001
        assert_clear(error)
        outcome = type(error).__name__
        counts_valid = all(0 <= c <= MAX_U64 for c in (n_keep, n_burnin)) and all(
            0 <= c <= MAX_U64 for c in call_kwargs.values() if isinstance(c, int))
        if counts_valid and (n_keep > MAX_ROWS or n_keep + n_burnin > MAX_U64):
            start_refused = str(error).startswith(("No starting point", "x0 must hold"))
            assert isinstance(error, ValueError) and ("n_samples" in str(error) or start_refused), error
            assert not calls, "counts that cannot run are refused before any evaluation"
        if not case["reenter"]:
            assert same_array(sampler.x0, x0_before), "a failed call leaves the current value"
            assert sampler.n_accept == accept_before, "a failed call leaves n_accept"
    else:
        assert isinstance(draws, np.ndarray) and draws.dtype == np.float64 and draws.ndim == 2
        if not case["reenter"]:
            assert draws.shape[0] == sampler.n_samples >= 1
            assert same_array(sampler.x0, draws[-1])
            assert 0 <= sampler.n_accept <= draws.shape[0]
            if case["log_density"] == "normal" and start_finite:
                # Only a proposal of finite log density is ever accepted, whatever the gradient,
                # preconditioner or step size.
                assert np.isfinite(draws).all(), "a finite start on a standard normal gives finite draws"
    samples_like_a_new_object(sampler)
    return outcome


def reenter(sampler, how):
    """What a hostile callable may do to the sampler that is running it."""
    cls = type(sampler)
    if how == "properties":
        sampler.precond = np.eye(3)
        sampler.x0 = np.zeros(4)
        sampler.seed = 5
        sampler.n_samples = 1
        sampler.scale = math.nan
    elif how == "setstate":
        sampler.__setstate__(cls(x0=np.ones(3), n_samples=1).__getstate__())
    elif how == "sample":
        try:
            sampler.sample(std_normal_log_density, std_normal_grad, x0=np.zeros(1), n_samples=2, n_burnin=0)
        except (ValueError, RuntimeError):
            pass


@examples(400)
@given(sample_cases())
def test_sample_ends_in_a_result_or_a_clear_exception(case):
    event(run_isolated(run_sample_case, case, timeout=CASE_TIMEOUT))


# ---------------------------------------------------------------------------------------
# Case 2: property writes of every type and value


anything = st.one_of(
    st.sampled_from(LIMIT_COUNTS + [2**100, -(2**63)]),
    st.integers(-5, 10),
    any_float,
    st.sampled_from([None, True, "3", b"3", [], [1.0, 2.0], [[1.0]], (), {}, object(), len, np.int64(3),
                     np.uint64(MAX_U64), np.float32(0.5), np.float64("nan"), np.array(2.0), np.array([3]),
                     np.zeros((2, 2)), np.eye(2), np.zeros((0, 0)), np.zeros((2, 3)), np.ones((2, 2, 2)),
                     np.array(["a", "b"]), np.array([1 + 2j, 0j]), np.zeros(0), np.full(2, np.nan), 1j]),
    hnp.arrays(np.float64, hnp.array_shapes(min_dims=0, max_dims=3, min_side=0, max_side=3),
               elements=st.one_of(st.floats(-3, 3), special_floats)),
)


@st.composite
def property_writes(draw):
    cls = draw(st.sampled_from(CLASSES))
    names = properties_of(cls)
    writes = draw(st.lists(st.tuples(st.sampled_from(names), anything), min_size=1, max_size=8))
    return cls, writes


def same_value(a, b):
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray) or a is None or b is None:
        return same_array(a, b)
    return a == b or (isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b))


def read_back_matches(name, written, read):
    if name in ("x0", "precond"):
        expected_ndim = 1 if name == "x0" else 2
        return isinstance(read, np.ndarray) and read.dtype == np.float64 and read.ndim == expected_ndim
    if isinstance(read, float):
        return read == float(written) or (math.isnan(read) and math.isnan(float(written)))
    return read == int(written)


@quiet_arithmetic
def run_property_writes(cls, writes):
    sampler = cls(x0=CHECK_X0, n_samples=3)
    for name, value in writes:
        before = getattr(sampler, name)
        try:
            setattr(sampler, name, value)
        except Exception as error:  # noqa: BLE001
            assert_clear(error)
            assert same_value(getattr(sampler, name), before), f"a refused {name} stays as it was"
        else:
            assert read_back_matches(name, value, getattr(sampler, name)), (name, value, getattr(sampler, name))
        # The object as the writes left it either samples or refuses clearly.
        try:
            sampler.sample(lambda x: std_normal_log_density(x) if len(x) < 50 else 0.0, lambda x: -x, n_samples=2,
                           n_burnin=0)
        except Exception as error:  # noqa: BLE001
            assert_clear(error)
    samples_like_a_new_object(sampler)
    return True


@examples(150)
@given(property_writes())
def test_property_writes_are_stored_or_refused_clearly(case):
    run_isolated(run_property_writes, *case, timeout=CASE_TIMEOUT)


# ---------------------------------------------------------------------------------------
# Case 3: objects made by __new__


NEW_OBJECT_ACTIONS = ["get", "set", "sample", "getstate", "pickle", "copy", "deepcopy", "bad setstate", "setstate",
                      "init", "repr", "dir"]


@quiet_arithmetic
def run_new_object_actions(cls, actions):
    sampler = cls.__new__(cls)
    live = False
    valid_state = cls(x0=CHECK_X0, n_samples=4, seed=3).__getstate__()
    for action, name in actions:
        def attempt():
            if action == "get":
                return getattr(sampler, name)
            if action == "set":
                return setattr(sampler, name, CHECK_X0 if name in ("x0", "precond") else 2)
            if action == "sample":
                return sampler.sample(std_normal_log_density, std_normal_grad, x0=CHECK_X0, n_samples=3)
            if action == "getstate":
                return sampler.__getstate__()
            if action == "pickle":
                return pickle.loads(pickle.dumps(sampler))
            if action == "copy":
                return copy.copy(sampler)
            if action == "deepcopy":
                return copy.deepcopy(sampler)
            if action == "bad setstate":
                return sampler.__setstate__(valid_state[:-1] + ("broken",))
            if action == "setstate":
                return sampler.__setstate__(valid_state)
            if action == "init":
                return sampler.__init__(x0=CHECK_X0, n_samples=4)
            if action == "repr":
                return repr(sampler)
            return dir(sampler)

        try:
            attempt()
        except Exception as error:  # noqa: BLE001
            assert_clear(error)
            if action == "set" and name == "n_accept":
                assert isinstance(error, AttributeError)
            elif action == "bad setstate":
                assert isinstance(error, RuntimeError) and "state entry" in str(error)
            else:
                assert not live, f"{action} {name} refused on a live object: {error}"
                assert isinstance(error, TypeError) and "is not initialised" in str(error), error
        else:
            if action in ("setstate", "init"):
                live = True
            elif action not in ("repr", "dir"):
                assert live, f"{action} {name} succeeded on an object without state"
    if live:
        samples_like_a_new_object(sampler)
    return live


@st.composite
def new_object_cases(draw):
    cls = draw(st.sampled_from(CLASSES))
    names = properties_of(cls)
    actions = draw(st.lists(st.tuples(st.sampled_from(NEW_OBJECT_ACTIONS), st.sampled_from(names)), min_size=1,
                            max_size=12))
    return cls, actions


@examples(100)
@given(new_object_cases())
def test_objects_made_by_new_refuse_until_given_state(case):
    run_isolated(run_new_object_actions, *case, timeout=CASE_TIMEOUT)


# ---------------------------------------------------------------------------------------
# Case 4: damaged state tuples


ENGINE_DAMAGE = ["zeros", "zeros but low bits", "drop word", "extra word", "position", "word", "unicode digit",
                 "bytes", "empty", "whitespace", "huge text", "negative"]


@st.composite
def damaged_states(draw):
    cls = draw(st.sampled_from(CLASSES))
    n = draw(st.sampled_from([1, 2]))
    source = {"x0": draw(float_vectors(n)), "n_samples": draw(st.integers(1, 4)), "seed": draw(st.integers(0, 99)),
              "scale": draw(st.floats(0.05, 2))}
    damage = draw(st.lists(st.one_of(
        st.tuples(st.just("truncate"), st.integers(0, 15)),
        st.tuples(st.just("append"), anything),
        st.tuples(st.just("replace"), st.integers(0, 14), anything),
        st.tuples(st.just("engine"), st.sampled_from(ENGINE_DAMAGE), st.integers(0, 312), st.text(max_size=12)),
    ), min_size=1, max_size=3))
    return cls, source, damage


def damage_state(state, damage):
    state = list(state)
    for step in damage:
        if step[0] == "truncate":
            state = state[: step[1]]
        elif step[0] == "append":
            state.append(step[1])
        elif step[0] == "replace":
            if step[1] < len(state):
                state[step[1]] = step[2]
        elif state and isinstance(state[0], str):
            _, how, index, text = step
            words = state[0].split() or ["0"]
            if how == "zeros":
                words = ["0"] * 312 + [words[-1]]
            elif how == "zeros but low bits":
                words = [str(2**31 - 1)] + ["0"] * 311 + [words[-1]]
            elif how == "drop word":
                del words[min(index, len(words) - 1)]
            elif how == "extra word":
                words.insert(index, "1")
            elif how == "position":
                words[-1] = str(index * 7)
            elif how == "word":
                words[min(index, len(words) - 1)] = text
            elif how == "unicode digit":
                words[min(index, len(words) - 1)] = "\u0661\u0662"
            elif how == "negative":
                words[min(index, len(words) - 1)] = "-" + words[min(index, len(words) - 1)]
            engine = " ".join(words)
            state[0] = {"bytes": engine.encode(), "empty": "", "whitespace": " \t\n ", "huge text": engine * 50}.get(
                how, engine)
    return tuple(state)


@quiet_arithmetic
def run_damaged_state(cls, source, damage):
    good = cls(**source)
    state = damage_state(good.__getstate__(), damage)
    fresh = cls.__new__(cls)
    live = cls(x0=CHECK_X0, n_samples=2, seed=5)
    live_before = live.__getstate__()
    try:
        fresh.__setstate__(state)
        fresh_state = fresh.__getstate__()
    except Exception as error:  # noqa: BLE001
        assert_clear(error)
        try:
            fresh.x0
        except TypeError as refused:
            assert "is not initialised" in str(refused)
        else:
            raise AssertionError("a refused state left an object behind")
        try:
            live.__setstate__(state)
        except Exception as again:  # noqa: BLE001
            assert type(again) is type(error) and str(again) == str(error)
        else:
            raise AssertionError("a live object accepted a state that a new one refused")
        assert same_state(live.__getstate__(), live_before), "a refused state changed a live object"
        samples_like_a_new_object(live)
        return "refused"
    live.__setstate__(state)
    assert same_state(live.__getstate__(), fresh_state), "a live object takes the whole state"
    # An accepted state draws, and its engine can produce numbers (no hang).
    if fresh.x0 is not None and len(fresh.x0) > 0:
        try:
            draws = fresh.sample(std_normal_log_density, std_normal_grad, n_samples=20, n_burnin=0)
        except Exception as error:  # noqa: BLE001
            assert_clear(error)
        else:
            assert draws.shape[0] == 20
    samples_like_a_new_object(fresh)
    return "accepted"


@examples(200)
@given(damaged_states())
def test_damaged_state_tuples_are_refused_whole_or_restored(case):
    event(run_isolated(run_damaged_state, *case, timeout=CASE_TIMEOUT))


@pytest.mark.parametrize("cls", CLASSES, ids=lambda cls: cls.__name__)
def test_pickle_round_trip_of_random_settings_samples_alike(cls):
    """The undamaged state of any settings restores into an object that samples alike."""

    @examples(20)
    @given(st.integers(0, MAX_U64), hnp.arrays(np.float64, 2, elements=st.floats(-3, 3)), st.floats(0.01, 3),
           class_tuning(cls))
    def check(seed, x0, scale, tuning):
        try:
            source = cls(x0=x0, seed=seed, scale=scale, n_samples=5, **tuning)
        except (ValueError, TypeError) as error:  # n_leap beyond 32 bits, counts beyond 64
            assert_clear(error)
            return
        restored = pickle.loads(pickle.dumps(source))
        assert same_state(restored.__getstate__(), source.__getstate__())
        draw = lambda s: run_isolated(s.sample, std_normal_log_density, std_normal_grad)  # noqa: E731
        if all(value <= 12 for key, value in tuning.items() if key in ("n_leap", "max_tree_depth", "n_adapt")):
            np.testing.assert_array_equal(draw(restored), draw(source))

    check()


def run_class_chain_stopped(cls, seed, stop_after, n_samples):
    """vesko.sample's chain of a configured object, ended by an exception after `stop_after` calls: the draws it
    returns must be the first rows of the complete run, and the exception must come back with them."""
    tuning = CHECK_TUNING[cls]
    gradient = None if cls is vesko.RWMH else std_normal_grad
    complete = cls(seed=seed, **tuning).sample(std_normal_log_density, gradient, x0=CHECK_X0, n_samples=n_samples,
                                               n_burnin=0)
    calls = [0]

    def counted(function):
        def call(x):
            calls[0] += 1
            if calls[0] > stop_after:
                raise UserError("stop")
            return function(x)
        return call

    draws, error = vesko._core._class_chain(cls(seed=seed, **tuning), counted(std_normal_log_density),
                                            None if gradient is None else counted(gradient), CHECK_X0, n_samples)
    if error is None:
        assert draws.shape == complete.shape
    else:
        assert isinstance(error, UserError) and draws.shape[0] < n_samples
    np.testing.assert_array_equal(draws, complete[:draws.shape[0]])
    return "stopped" if error is not None else "complete"


@examples(60)
@given(st.sampled_from(CLASSES), st.integers(0, MAX_U64), st.integers(0, 400), st.integers(1, 60))
def test_a_chain_ended_by_an_exception_keeps_exactly_the_draws_it_made(cls, seed, stop_after, n_samples):
    event(run_isolated(run_class_chain_stopped, cls, seed, stop_after, n_samples, timeout=CASE_TIMEOUT))
