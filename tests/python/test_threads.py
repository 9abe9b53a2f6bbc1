"""Sampler objects shared between threads.

At 64 coordinates and more a run releases the GIL while the core works between callbacks,
so other threads truly run beside it; below that they run only while a callback runs
Python code. Either way the object refuses another thread's calls for as long as the run
lasts, and its own callbacks keep full access.
"""

import pickle
import sys
import threading

import numpy as np
import pytest

from conftest import std_normal_grad, std_normal_log_density

DIMS = [2, 64]


@pytest.fixture(autouse=True)
def short_switch_interval():
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(previous)


def make(cls, n):
    return cls(x0=np.full(n, 0.1), n_samples=40, scale=0.5, seed=7)


def other_thread_attempts(sampler):
    """From another thread: the calls that must be refused while a run is going on."""
    state = type(sampler)(x0=np.zeros(2)).__getstate__()
    attempts = {
        "sample": lambda: sampler.sample(std_normal_log_density, std_normal_grad),
        "set scale": lambda: setattr(sampler, "scale", 0.1),
        "set x0": lambda: setattr(sampler, "x0", np.zeros(2)),
        "set seed": lambda: setattr(sampler, "seed", 1),
        "get n_samples": lambda: sampler.n_samples,
        "pickle": lambda: pickle.dumps(sampler),
        "restore state": lambda: sampler.__setstate__(state),
    }
    outcomes = {}

    def attempt_all():
        for name, call in attempts.items():
            try:
                call()
                outcomes[name] = "done"
            except RuntimeError as error:
                outcomes[name] = str(error)

    thread = threading.Thread(target=attempt_all)
    thread.start()
    thread.join()
    return outcomes


@pytest.mark.parametrize("n", DIMS)
def test_other_threads_are_refused_during_a_run_and_change_nothing(sampler_class, n):
    expected = make(sampler_class, n).sample(std_normal_log_density, std_normal_grad)

    sampler = make(sampler_class, n)
    outcomes = {}

    def log_density(x):
        if not outcomes:
            outcomes.update(other_thread_attempts(sampler))
        return std_normal_log_density(x)

    draws = sampler.sample(log_density, std_normal_grad)

    for name, outcome in outcomes.items():
        assert "busy" in outcome and "another thread" in outcome, f"{name} from another thread: {outcome}"
    np.testing.assert_array_equal(draws, expected)
    # Once the run is over, other threads are served again.
    assert set(other_thread_attempts(sampler).values()) == {"done"}


@pytest.mark.parametrize("n", DIMS)
def test_a_thread_hammering_the_object_never_changes_a_run(sampler_class, n):
    expected = make(sampler_class, n).sample(std_normal_log_density, std_normal_grad)

    sampler = make(sampler_class, n)
    started = threading.Event()
    tried = threading.Event()
    finished = threading.Event()
    refusals = []

    def hammer():
        started.wait()
        while not finished.is_set():
            try:
                sampler.scale = 0.01
                sampler.n_samples = 3
            except RuntimeError:
                refusals.append(1)
            tried.set()

    def log_density(x):
        if not started.is_set():
            started.set()
            tried.wait(timeout=30)
        return std_normal_log_density(x)

    thread = threading.Thread(target=hammer)
    thread.start()
    try:
        draws = sampler.sample(log_density, std_normal_grad)
    finally:
        finished.set()
        started.set()
        thread.join()

    assert refusals, "the other thread was never refused"
    np.testing.assert_array_equal(draws, expected)


@pytest.mark.parametrize("n", DIMS)
def test_callbacks_keep_full_access_to_their_own_object(sampler_class, n):
    sampler = make(sampler_class, n)
    nested = []

    def log_density(x):
        if not nested:
            nested.append(None)  # before the nested run, which calls back in here
            nested[0] = sampler.sample(std_normal_log_density, std_normal_grad, n_samples=3)
            sampler.n_samples = 40
            sampler.seed = sampler.seed
        return std_normal_log_density(x)

    draws = sampler.sample(log_density, std_normal_grad)

    assert draws.shape == (40, n)
    assert nested[0].shape == (3, n)
    np.testing.assert_array_equal(sampler.x0, draws[-1])


@pytest.mark.parametrize("n", DIMS)
def test_an_exception_in_a_callback_leaves_the_object_usable(sampler_class, n):
    sampler = make(sampler_class, n)
    calls = []

    def failing(x):
        calls.append(1)
        if len(calls) == 5:
            raise ZeroDivisionError("from the callback")
        return std_normal_log_density(x)

    with pytest.raises(ZeroDivisionError, match="from the callback"):
        sampler.sample(failing, std_normal_grad)
    assert set(other_thread_attempts(sampler).values()) == {"done"}
