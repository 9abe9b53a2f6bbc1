"""Inputs that once crashed the interpreter, hung it, returned uninitialised memory or ran
the wrong chain. Each case runs in a forked child, so a return of the fault fails that
case alone; each now ends in an exception that names what was wrong."""

import faulthandler
import os
import pickle
import signal
import time

import numpy as np
import pytest

import vesko
from conftest import CountingTarget, run, std_normal_grad, std_normal_log_density
from isolation import run_isolated

X0 = np.array([0.5, 0.25])
MAX_U64 = 2**64 - 1


def refused_before_any_call(cls, make, call, error, message):
    """make() builds an object, call(obj, target) runs it; the call must raise error
    matching message without evaluating the target, and leave the object's counts, start
    and acceptance count as they were and able to sample."""
    sampler = make()
    before = (sampler.n_samples, sampler.n_burnin, sampler.n_accept)
    target = CountingTarget()
    with pytest.raises(error, match=message):
        call(sampler, target)
    assert target.calls == [], "nothing is evaluated"
    assert (sampler.n_samples, sampler.n_burnin, sampler.n_accept) == before
    np.testing.assert_array_equal(sampler.x0, X0)
    assert run(sampler, n_samples=4, n_burnin=0).shape == (4, 2)
    return True


def sample_with(**counts):
    return lambda sampler, target: sampler.sample(target.log_density, target.grad_log_density, **counts)


@pytest.mark.parametrize(
    "constructor_counts, call, error, message",
    [
        ({}, sample_with(n_samples=2**63), ValueError,
         r"^n_samples must be at most 9223372036854775807; got 9223372036854775808$"),
        ({}, sample_with(n_samples=2**63 + 5), ValueError, r"n_samples must be at most .*; got 9223372036854775813$"),
        ({}, sample_with(n_samples=MAX_U64), ValueError, r"n_samples must be at most .*; got 18446744073709551615$"),
        ({"n_samples": 2**63}, sample_with(), ValueError, r"n_samples must be at most .*; got 9223372036854775808$"),
        ({"n_burnin": MAX_U64, "n_samples": 3}, sample_with(), ValueError,
         r"^n_burnin \+ n_samples must be at most 18446744073709551615 iterations; got 18446744073709551615 \+ 3$"),
        ({}, sample_with(n_burnin=MAX_U64 - 2**40 + 1, n_samples=2**40), ValueError, r"n_burnin \+ n_samples must be at most"),
        ({}, sample_with(n_samples=2**62), MemoryError,
         r"^\w+: n_samples = 4611686018427387904 draws of 2 values each cannot be allocated$"),
        ({}, sample_with(n_samples=10**15), MemoryError, r"n_samples = 1000000000000000 draws of 2 values"),
    ],
    ids=["2**63", "2**63+5", "2**64-1", "constructor-2**63", "sum-wraps", "sum-of-halves", "2**62", "1e15"],
)
def test_counts_that_cannot_run_are_refused(sampler_class, constructor_counts, call, error, message):
    make = lambda: sampler_class(x0=X0, **constructor_counts)  # noqa: E731
    assert run_isolated(refused_before_any_call, sampler_class, make, call, error, message)


def touch_every_member(sampler):
    """Every property read and write and every method of an object, with valid arguments."""
    cls = type(sampler)
    actions = [("sample", lambda: run(sampler, x0=X0, n_samples=2)), ("__getstate__", sampler.__getstate__),
               ("pickle", lambda: pickle.dumps(sampler))]
    for name, value in vars(cls).items():
        if isinstance(value, property):
            actions.append((f"get {name}", lambda name=name: getattr(sampler, name)))
            if value.fset is not None:
                written = X0 if name in ("x0", "precond") else 1
                actions.append((f"set {name}", lambda name=name, written=written: setattr(sampler, name, written)))
    refused = []
    for what, action in actions:
        with pytest.raises(TypeError, match=rf"^{cls.__name__} object is not initialised: it was made by "
                                            rf"{cls.__name__}\.__new__ without __init__, or its __setstate__ failed"):
            action()
        refused.append(what)
    return refused


def unconstructed_object_is_refused(cls, damage):
    sampler = cls.__new__(cls)
    if damage is not None:
        state = list(cls(x0=np.zeros(2), n_samples=2).__getstate__())
        state[damage] = None if damage != 2 else "not an array"
        with pytest.raises((RuntimeError, ValueError, IndexError)):
            sampler.__setstate__(tuple(state))
    for _ in range(20):  # the crash needed repeated use
        refused = touch_every_member(sampler)
    # A valid state makes it a working object after all.
    sampler.__setstate__(cls(x0=X0, n_samples=3).__getstate__())
    assert run(sampler).shape == (3, 2)
    return refused


@pytest.mark.parametrize("damage", [None, 0, 1, 2, 4, -1], ids=["new", "engine", "seed", "x0", "n_samples", "last"])
def test_object_without_state_refuses_every_member(sampler_class, damage):
    refused = run_isolated(unconstructed_object_is_refused, sampler_class, damage)
    properties = [name for name, value in vars(sampler_class).items() if isinstance(value, property)]
    assert {f"get {name}" for name in properties} <= set(refused)
    assert {"sample", "__getstate__", "pickle", "set x0", "set seed"} <= set(refused)


def same_state(first, second):
    return len(first) == len(second) and all(
        np.array_equal(a, b) if isinstance(a, np.ndarray) or isinstance(b, np.ndarray) else a == b
        for a, b in zip(first, second))


def setstate_installs_all_or_nothing(cls):
    """A state whose last entry is bad installs none of its entries, into a fresh object or
    a live one; a valid state replaces a live object's state completely."""
    source = cls(x0=np.array([9.0, 9.0]), n_samples=7, seed=11, scale=0.3)
    bad = list(source.__getstate__())
    bad[-1] = "not a count"
    fresh = cls.__new__(cls)
    with pytest.raises(RuntimeError, match=rf"^Unable to cast state entry {len(bad) - 1}: it must be an int from 0 "
                                           r"to 18446744073709551615; got str$"):
        fresh.__setstate__(tuple(bad))
    with pytest.raises(TypeError, match="not initialised"):
        fresh.x0
    live = cls(x0=X0, n_samples=5, seed=3)
    before = live.__getstate__()
    with pytest.raises(RuntimeError, match="Unable to cast state entry"):
        live.__setstate__(tuple(bad))
    assert same_state(live.__getstate__(), before)
    live.__setstate__(source.__getstate__())
    assert same_state(live.__getstate__(), source.__getstate__())
    np.testing.assert_array_equal(run(live), run(source))
    return True


def test_setstate_installs_all_or_nothing(sampler_class):
    assert run_isolated(setstate_installs_all_or_nothing, sampler_class)


def engine_text(words, position):
    return " ".join(str(word) for word in words) + f" {position}"


@pytest.mark.parametrize(
    "text, accepted",
    [
        (engine_text([0] * 312, 312), False),
        (engine_text([0] * 312, 0), False),
        (engine_text([2**31 - 1] + [0] * 311, 5), False),  # only the low bits of the first word are set
        (engine_text([2**31] + [0] * 311, 5), True),
        (engine_text([0] * 311 + [1], 0), True),
        (engine_text([0] * 312, 312) + " 7", False),  # malformed: one number too many
        (engine_text(["1e3"] + [1] * 311, 0), False),
        (engine_text(["+1"] + [1] * 311, 0), False),
    ],
    ids=["zeros-312", "zeros-0", "low-bits-only", "first-word-top-bit", "last-word", "long", "exponent", "sign"],
)
def test_engine_text_must_be_able_to_draw(sampler_class, text, accepted):
    def restore_and_sample(cls):
        state = list(cls(x0=X0).__getstate__())
        state[0] = text
        sampler = cls.__new__(cls)
        if not accepted:
            with pytest.raises(ValueError, match=r"^state entry 0 must be (the random engine's text form|a random "
                                                 r"engine state that can draw numbers)"):
                sampler.__setstate__(tuple(state))
            return True
        sampler.__setstate__(tuple(state))
        draws = run(sampler, n_samples=20)
        return bool(np.isfinite(draws).all())

    assert run_isolated(restore_and_sample, sampler_class, timeout=30)


def hmc_leap_count_refusals():
    leaps = 2**32
    with pytest.raises(ValueError, match=r"^n_leap must be at most 4294967295; got 4294967296$"):
        vesko.HMC(x0=X0, n_leap=leaps, scale=0.2, n_samples=5)
    sampler = vesko.HMC(x0=X0, n_leap=2**32 - 1, scale=0.2, n_samples=5)
    assert sampler.n_leap == 2**32 - 1, "the largest count the step counter holds is kept"
    sampler.n_leap = 3
    for written in (2**32, 2**31):
        with pytest.raises(ValueError, match=rf"^n_leap must be a non-negative integer of at most 2147483647; "
                                             rf"got {written}$"):
            sampler.n_leap = written
    assert sampler.n_leap == 3
    state = list(sampler.__getstate__())
    state[5] = leaps
    restored = vesko.HMC.__new__(vesko.HMC)
    with pytest.raises(ValueError, match=r"^n_leap \(state entry 5\) must be at most 4294967295; got 4294967296$"):
        restored.__setstate__(tuple(state))
    draws = sampler.sample(std_normal_log_density, std_normal_grad)
    assert len(np.unique(draws, axis=0)) > 1, "three leapfrog steps move the chain"
    return True


def test_hmc_leap_count_beyond_the_step_counter_is_refused():
    assert run_isolated(hmc_leap_count_refusals)


def test_count_properties_refuse_values_beyond_32_bits(sampler_class):
    sampler = sampler_class()
    for name in ("n_burnin", "n_samples"):
        setattr(sampler, name, 2**31 - 1)
        with pytest.raises(ValueError, match=rf"^{name} must be a non-negative integer of at most 2147483647; "
                                             rf"got 2147483648$"):
            setattr(sampler, name, 2**31)
        assert getattr(sampler, name) == 2**31 - 1


def test_sample_on_a_start_of_a_million_values_builds_no_matrix(sampler_class):
    # With the identity no n x n matrix is built: a 10**6-dimensional start, whose dense
    # identity would take 8 TB, runs.
    def huge_start(cls):
        kwargs = {"NUTS": {"max_tree_depth": 1}, "HMC": {"n_leap": 1}}.get(cls.__name__, {})
        sampler = cls(x0=np.zeros(10**6), n_samples=1, scale=0.01, **kwargs)
        draws = sampler.sample(lambda x: -0.5 * float(x @ x), lambda x: -x)
        return draws.shape == (1, 10**6) and bool(np.isfinite(draws).all())

    assert run_isolated(huge_start, sampler_class)


def crash_the_interpreter():
    faulthandler.disable()  # no traceback on stderr for this intended crash
    os.kill(os.getpid(), signal.SIGSEGV)


def test_isolation_reports_a_crash_or_a_hang_as_the_case_failure():
    # Under AddressSanitizer the segmentation fault is reported and ends in an abort.
    with pytest.raises(AssertionError, match="^case crashed the interpreter with signal SIG(SEGV|ABRT)$"):
        run_isolated(crash_the_interpreter)
    with pytest.raises(AssertionError, match="^case hung: no result after 1 s$"):
        run_isolated(time.sleep, 30, timeout=1)
    with pytest.raises(AssertionError, match="ZeroDivisionError"):
        run_isolated(divmod, 1, 0)
