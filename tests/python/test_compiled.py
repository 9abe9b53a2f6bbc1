"""Compiled targets: one C function in place of the two Python callables, run without the GIL."""

import ctypes
import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numba
import numpy as np
import pytest
import scipy

import vesko
from conftest import CLASSES, CountingTarget, std_normal_grad, std_normal_log_density
from vesko.compiled import SIGNATURE, numba_signature, numba_target

REPO = pathlib.Path(__file__).resolve().parents[2]

c_double_p = ctypes.POINTER(ctypes.c_double)
CTYPES_TARGET = ctypes.CFUNCTYPE(ctypes.c_double, c_double_p, c_double_p, ctypes.c_ssize_t, ctypes.c_void_p)


@numba.njit
def banana(x, grad):
    """A curved 2-D density with standard normal coordinates after the first two."""
    bend = x[1] - 0.3 * x[0] * x[0]
    total = 0.25 * x[0] * x[0] + bend * bend
    for i in range(2, x.shape[0]):
        total += x[i] * x[i]
    if grad is not None:
        grad[0] = -(0.25 * x[0] - 0.6 * x[0] * bend)
        grad[1] = -bend
        for i in range(2, x.shape[0]):
            grad[i] = -x[i]
    return -0.5 * total


@numba.njit
def walled(x, grad):
    """A standard normal whose log density is -inf, NaN or +inf in three regions, its gradient NaN in a fourth."""
    if grad is not None:
        for i in range(x.shape[0]):
            grad[i] = np.nan if x[1] > 1.0 else -x[i]
    if x[0] > 1.2:
        return -np.inf
    if x[0] < -1.5:
        return np.nan
    if x[1] < -2.0:
        return np.inf
    total = 0.0
    for i in range(x.shape[0]):
        total += x[i] * x[i]
    return -0.5 * total


def python_callables(jitted):
    """The two Python callables equivalent to a jitted function(x, grad)."""
    def log_density(x):
        return jitted(x, None)

    def grad_log_density(x):
        grad = np.empty_like(x)
        jitted(x, grad)
        return grad

    return log_density, grad_log_density


@pytest.fixture(scope="module")
def banana_target():
    return numba_target(banana)


@pytest.fixture(scope="module")
def walled_target():
    return numba_target(walled)


FORMS = {
    "cfunc": lambda cfunc: cfunc,
    "ctypes": lambda cfunc: cfunc.ctypes,
    "LowLevelCallable": lambda cfunc: scipy.LowLevelCallable(cfunc.ctypes),
}

SETTINGS = {  # short runs that exercise burn-in and adaptation
    vesko.RWMH: dict(n_burnin=20, n_samples=200, scale=0.8),
    vesko.MALA: dict(n_burnin=20, n_samples=200, scale=0.7),
    vesko.HMC: dict(n_burnin=20, n_samples=100, n_leap=8, scale=0.2),
    vesko.NUTS: dict(n_burnin=20, n_samples=200, n_adapt=40),
    vesko.AutoMALA: dict(n_burnin=20, n_samples=200, n_adapt=10),
}


def make(cls, x0):
    return cls(x0=np.asarray(x0, dtype=float), seed=7, **SETTINGS[cls])


def assert_same_run(compiled_sampler, python_sampler, compiled_draws, python_draws):
    np.testing.assert_array_equal(compiled_draws, python_draws, err_msg="draws differ from the Python run")
    assert compiled_sampler.n_accept == python_sampler.n_accept
    assert compiled_sampler.scale == python_sampler.scale
    np.testing.assert_array_equal(compiled_sampler.x0, python_sampler.x0)


@pytest.mark.parametrize("form", FORMS)
def test_draws_equal_those_of_the_python_callables(sampler_class, form, banana_target):
    python_sampler = make(sampler_class, [0.4, -0.3, 0.2])
    python_draws = python_sampler.sample(*python_callables(banana))
    compiled_sampler = make(sampler_class, [0.4, -0.3, 0.2])
    compiled_draws = compiled_sampler.sample(FORMS[form](banana_target))
    assert_same_run(compiled_sampler, python_sampler, compiled_draws, python_draws)
    assert np.unique(compiled_draws[:, 0]).size > 10, "the chain should move"


def test_nan_and_infinite_results_are_treated_as_from_python(sampler_class, walled_target):
    python_sampler = make(sampler_class, [0.5, 0.5, 0.0])
    python_draws = python_sampler.sample(*python_callables(walled))
    compiled_sampler = make(sampler_class, [0.5, 0.5, 0.0])
    compiled_draws = compiled_sampler.sample(walled_target)
    assert_same_run(compiled_sampler, python_sampler, compiled_draws, python_draws)
    assert np.all(compiled_draws[:, 0] <= 1.2), "a point of log density -inf was accepted"


def recording_ctypes_target(calls, user_data_seen=None):
    """A ctypes function pointer over a Python function that records calls as CountingTarget does."""
    def log_density(x, grad, n, user_data):
        point = np.ctypeslib.as_array(x, shape=(n,)).copy()
        if user_data_seen is not None:
            user_data_seen.append(user_data)
        if grad:
            calls.append(("grad_log_density", point))
            np.ctypeslib.as_array(grad, shape=(n,))[:] = std_normal_grad(point)
        calls.append(("log_density", point))
        return std_normal_log_density(point)

    return CTYPES_TARGET(log_density)


def test_one_call_stands_for_the_gradient_then_the_log_density(sampler_class):
    settings = dict(n_burnin=2, n_samples=4, seed=3)
    if sampler_class is vesko.HMC:
        settings["n_leap"] = 3
    counting = CountingTarget()
    sampler_class(x0=np.array([0.3, -0.2]), **settings).sample(counting.log_density, counting.grad_log_density)
    calls = []
    sampler_class(x0=np.array([0.3, -0.2]), **settings).sample(recording_ctypes_target(calls))
    assert [name for name, _ in calls] == [name for name, _ in counting.calls]
    for (_, compiled_point), (_, python_point) in zip(calls, counting.calls):
        np.testing.assert_array_equal(compiled_point, python_point)


def test_user_data_of_a_low_level_callable_is_passed_through():
    scale = ctypes.c_double(2.0)
    address = ctypes.addressof(scale)
    seen = []
    target = recording_ctypes_target([], seen)
    vesko.MALA(x0=np.zeros(2), n_samples=3).sample(scipy.LowLevelCallable(target, ctypes.c_void_p(address)))
    assert seen and set(seen) == {address}, "every call must get the LowLevelCallable's user_data"
    seen.clear()
    vesko.MALA(x0=np.zeros(2), n_samples=3).sample(target)
    assert seen and set(seen) == {None}, "a bare function pointer gets NULL as user_data"


def test_user_data_reaches_numba_code():
    @numba.cfunc(numba_signature())
    def scaled_normal(x, grad, n, user_data):
        sd = numba.carray(user_data, (1,), dtype=np.float64)[0]
        total = 0.0
        for i in range(n):
            total += x[i] * x[i]
        return -0.5 * total / (sd * sd)

    sd = np.array([3.0])
    target = scipy.LowLevelCallable(scaled_normal.ctypes, sd.ctypes.data_as(ctypes.c_void_p))
    draws = vesko.RWMH(x0=np.zeros(1), n_samples=20000, scale=6.0, seed=1).sample(target)
    assert 2.7 < draws.std() < 3.3, f"draws should have sd 3 (from user_data); got {draws.std()}"


def cfunc_with(signature):
    if len(signature.args) == 4:
        return numba.cfunc(signature)(lambda x, grad, n, user_data: 0.0)
    return numba.cfunc(signature)(lambda x, grad, n: 0.0)


WRONG = {
    "ctypes restype": lambda: ctypes.CFUNCTYPE(ctypes.c_float, c_double_p, c_double_p, ctypes.c_ssize_t,
                                               ctypes.c_void_p)(lambda *args: 0.0),
    "ctypes count type": lambda: ctypes.CFUNCTYPE(ctypes.c_double, c_double_p, c_double_p, ctypes.c_int,
                                                  ctypes.c_void_p)(lambda *args: 0.0),
    "ctypes three arguments": lambda: ctypes.CFUNCTYPE(ctypes.c_double, c_double_p, ctypes.c_ssize_t,
                                                       ctypes.c_void_p)(lambda *args: 0.0),
    "numba float32 point": lambda: cfunc_with(numba.types.float64(
        numba.types.CPointer(numba.types.float32), numba.types.CPointer(numba.types.float64), numba.types.intp,
        numba.types.voidptr)),
    "numba no user_data": lambda: cfunc_with(numba.types.float64(
        numba.types.CPointer(numba.types.float64), numba.types.CPointer(numba.types.float64), numba.types.intp)),
    "LowLevelCallable": lambda: scipy.LowLevelCallable(ctypes.CFUNCTYPE(
        ctypes.c_double, c_double_p, ctypes.c_ssize_t)(lambda *args: 0.0)),
}


@pytest.mark.parametrize("case", WRONG)
def test_a_wrong_signature_is_refused_naming_the_expected_one(sampler_class, case):
    with pytest.raises(TypeError, match=r"must have the signature double \(const double \*x, double \*grad, "
                                        r"intptr_t n, void \*user_data\); got "):
        sampler_class(x0=np.zeros(2), n_samples=2).sample(WRONG[case]())


def capsule_callable(function_address, signature):
    """A LowLevelCallable over a capsule named by signature, as Cython makes them."""
    new_capsule = ctypes.pythonapi.PyCapsule_New
    new_capsule.restype = ctypes.py_object
    new_capsule.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    name = ctypes.create_string_buffer(signature.encode())  # must outlive the capsule
    capsule_callable.names.append(name)
    return scipy.LowLevelCallable(new_capsule(function_address, name, None))


capsule_callable.names = []


@pytest.mark.parametrize("signature, accepted", [
    ("double (const double *, double *, intptr_t, void *)", True),
    ("double(double const*,double*,Py_ssize_t,void*)", True),
    ("double (double *, double *, long, void *)", True),
    ("double (const double *, double *, int, void *)", False),
    ("float (const double *, double *, intptr_t, void *)", False),
    ("double (const double *, double *, intptr_t)", False),
    ("double (const double *, const double *, intptr_t, void *)", False),
])
def test_capsule_signatures(banana_target, signature, accepted):
    target = capsule_callable(banana_target.address, signature)
    sampler = vesko.NUTS(x0=np.array([0.4, -0.3, 0.2]), n_samples=20, seed=7)
    if accepted:
        reference = vesko.NUTS(x0=np.array([0.4, -0.3, 0.2]), n_samples=20, seed=7).sample(banana_target)
        np.testing.assert_array_equal(sampler.sample(target), reference)
    else:
        with pytest.raises(TypeError, match=r"scipy.LowLevelCallable\) must have the signature .*; got "):
            sampler.sample(target)


def test_the_documented_signature_is_the_one_checked():
    with pytest.raises(TypeError) as refused:
        vesko.RWMH(x0=np.zeros(1)).sample(WRONG["ctypes restype"]())
    assert SIGNATURE in str(refused.value)


def test_a_gradient_callable_beside_a_compiled_target_is_refused(banana_target):
    sampler = vesko.NUTS(x0=np.zeros(3), n_samples=2)
    with pytest.raises(TypeError, match="grad_log_density must be left out or None"):
        sampler.sample(banana_target, std_normal_grad)
    assert sampler.x0.tolist() == [0.0, 0.0, 0.0] and sampler.n_accept == 0


def test_module_functions_recognise_and_evaluate_a_compiled_target(banana_target):
    assert vesko._core.is_compiled_target(banana_target)
    assert vesko._core.is_compiled_target(scipy.LowLevelCallable(banana_target.ctypes))
    assert not vesko._core.is_compiled_target(std_normal_log_density)
    with pytest.raises(TypeError, match="must have the signature"):
        vesko._core.is_compiled_target(WRONG["ctypes restype"]())
    x = np.array([0.4, -0.3, 0.2])
    value, grad = vesko._core.compiled_value_and_grad(banana_target, x)
    log_density, grad_log_density = python_callables(banana)
    assert value == log_density(x)
    np.testing.assert_array_equal(grad, grad_log_density(x))


def test_a_python_callable_still_needs_its_gradient():
    with pytest.raises(TypeError):
        vesko.MALA(x0=np.zeros(2)).sample(std_normal_log_density)


@pytest.fixture(scope="module")
def slow_target():
    """A 2-D standard normal that takes about 20 microseconds per call."""
    @numba_target
    def slow(x, grad):
        total = 0.0
        for _ in range(10000):
            total = 0.5 * total + x[0] * x[0] + x[1] * x[1]
        total = x[0] * x[0] + x[1] * x[1] + 1e-300 * total
        if grad is not None:
            grad[0] = -x[0]
            grad[1] = -x[1]
        return -0.5 * total

    return slow


def test_python_threads_keep_running_during_a_compiled_run(slow_target):
    # A run of about a second, against 20 short rounds of Python work in a thread.
    sampler = vesko.RWMH(x0=np.zeros(2), n_samples=2000)
    start = time.perf_counter()
    sampler.sample(slow_target)
    per_draw = (time.perf_counter() - start) / 2000

    finished = {}

    def python_work():
        for _ in range(20):
            time.sleep(0.001)  # releases the GIL; taking it back needs the run not to hold it
            sum(range(1000))
        finished["at"] = time.perf_counter()

    n_samples = int(1.0 / per_draw)
    sampler = vesko.RWMH(x0=np.zeros(2), n_samples=n_samples)
    thread = threading.Thread(target=python_work)
    thread.start()
    sampler.sample(slow_target)
    run_ended = time.perf_counter()
    thread.join()
    assert finished["at"] < run_ended, "the Python thread could not run until the compiled run ended"


SIGINT_CHILD = textwrap.dedent("""
    # A background job of a shell without job control starts with SIGINT ignored, and Python then
    # keeps it ignored: install the handler an interactive session has.
    import signal
    signal.signal(signal.SIGINT, signal.default_int_handler)
    import sys, time
    import numpy as np
    import vesko
    from vesko.compiled import numba_target

    @numba_target
    def slow(x, grad):
        total = 0.0
        for _ in range(10000):
            total = 0.5 * total + x[0] * x[0]
        if grad is not None:
            grad[0] = -x[0]
        return -0.5 * x[0] * x[0] + 1e-300 * total

    sampler = vesko.NUTS(x0=np.zeros(1), n_samples=5_000_000)
    print("ready", flush=True)
    try:
        sampler.sample(slow)
    except KeyboardInterrupt:
        print("interrupted", sampler.x0.tolist(), sampler.n_accept, flush=True)
        sys.exit(3)
    print("finished", flush=True)
""")


def test_sigint_stops_a_long_compiled_run(tmp_path):
    script = tmp_path / "child.py"
    script.write_text(SIGINT_CHILD)
    child = subprocess.Popen([sys.executable, str(script)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(1.0)  # well inside the run, which would take minutes
        child.send_signal(signal.SIGINT)
        signalled = time.perf_counter()
        try:
            out, err = child.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            pytest.fail("the compiled run went on for 20 s after SIGINT")
        stopped_after = time.perf_counter() - signalled
    finally:
        child.kill()
        child.communicate()
    assert child.returncode == 3, f"expected the child to catch KeyboardInterrupt; stdout {out!r} stderr {err!r}"
    assert out.strip() == "interrupted [0.0] 0", "an interrupted run must leave the sampler as it was"
    assert stopped_after < 5.0, f"the child took {stopped_after:.1f} s to stop after SIGINT"


@pytest.mark.slow  # compiles the example's targets with numba in a fresh interpreter
def test_the_numba_example_runs_at_a_small_size():
    result = subprocess.run([sys.executable, str(REPO / "examples" / "compiled_numba.py"), "--draws", "100",
                             "--rows", "40"], capture_output=True, text=True, timeout=300,
                            env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert result.returncode == 0, result.stderr
    assert "same draws: True" in result.stdout, result.stdout
