"""Compiled targets in the adaptive NUTS chain: same chain as the Python target, no GIL, Ctrl-C."""

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest
import scipy

import vesko
from vesko import _core
from test_compiled import banana, walled
from vesko.compiled import numba_target

WORDS = np.random.SeedSequence(11).generate_state(8)


def python_pair(jitted):
    def value_and_grad(x):
        grad = np.empty_like(x)
        return jitted(x, grad), grad

    return value_and_grad


@pytest.fixture(scope="module")
def compiled_banana():
    return numba_target(banana)


@pytest.mark.parametrize("form", ["cfunc", "LowLevelCallable"])
@pytest.mark.parametrize("bounded", [False, True], ids=["unbounded", "bounded"])
def test_chain_equals_the_python_target_chain(compiled_banana, form, bounded):
    target = compiled_banana if form == "cfunc" else scipy.LowLevelCallable(compiled_banana.ctypes)
    box = dict(lower=np.array([-3.0, -np.inf, 0.0]), upper=np.array([np.inf, 4.0, 5.0])) if bounded else {}
    settings = dict(draws=300, tune=200, seed_words=WORDS, keep_warmup=True, **box)
    x0 = np.array([0.4, -0.3, 0.2])
    compiled = _core.adaptive_nuts_chain(target, x0, **settings)
    python = _core.adaptive_nuts_chain(python_pair(banana), x0, **settings)
    assert compiled["error"] is None
    np.testing.assert_array_equal(compiled["draws"], python["draws"])
    np.testing.assert_array_equal(compiled["warmup_draws"], python["warmup_draws"])
    for name, column in compiled["stats"].items():
        np.testing.assert_array_equal(column, python["stats"][name], err_msg=name)
    assert compiled["n_grad_evals"] == python["n_grad_evals"]


def test_non_finite_results_match_the_python_target():
    target = numba_target(walled)
    settings = dict(draws=200, tune=100, seed_words=WORDS)
    x0 = np.array([0.5, 0.5, 0.0])
    compiled = _core.adaptive_nuts_chain(target, x0, **settings)
    python = _core.adaptive_nuts_chain(python_pair(walled), x0, **settings)
    np.testing.assert_array_equal(compiled["draws"], python["draws"])
    np.testing.assert_array_equal(compiled["stats"]["diverging"], python["stats"]["diverging"])


def test_the_callback_runs_with_the_gil_and_can_stop_the_run(compiled_banana):
    seen = []

    def callback(info):
        seen.append(info["iteration"])
        return info["iteration"] >= 150

    result = _core.adaptive_nuts_chain(compiled_banana, np.zeros(3), draws=500, tune=100, seed_words=WORDS,
                                       callback=callback, callback_every=50)
    assert seen == [50, 100, 150]
    assert result["stopped"] and result["n_draws_done"] == 50 and result["error"] is None


@pytest.mark.parametrize("target_kind", ["compiled", "python"])
def test_callback_min_interval_skips_calls_but_not_the_last(compiled_banana, target_kind):
    target = compiled_banana if target_kind == "compiled" else python_pair(banana)
    seen = []
    _core.adaptive_nuts_chain(target, np.zeros(3), draws=300, tune=100, seed_words=WORDS,
                              callback=lambda info: seen.append(info["iteration"]), callback_every=10,
                              callback_min_interval=1e6)
    assert seen == [400]
    with pytest.raises(ValueError, match="callback_min_interval"):
        _core.adaptive_nuts_chain(target, np.zeros(3), draws=3, tune=0, seed_words=WORDS, callback_min_interval=-1.0)


def test_an_exception_in_the_callback_comes_back_under_error(compiled_banana):
    def callback(info):
        raise LookupError("from the callback")

    result = _core.adaptive_nuts_chain(compiled_banana, np.zeros(3), draws=100, tune=100, seed_words=WORDS,
                                       callback=callback, callback_every=10)
    assert isinstance(result["error"], LookupError)


def test_python_threads_keep_running_during_a_compiled_chain():
    @numba_target
    def slow(x, grad):
        total = 0.0
        for _ in range(10000):
            total = 0.5 * total + x[0] * x[0]
        if grad is not None:
            grad[0] = -x[0]
        return -0.5 * x[0] * x[0] + 1e-300 * total

    start = time.perf_counter()
    _core.adaptive_nuts_chain(slow, np.zeros(1), draws=200, tune=0, seed_words=WORDS)
    per_draw = (time.perf_counter() - start) / 200
    finished = {}

    def python_work():
        for _ in range(20):
            time.sleep(0.001)
            sum(range(1000))
        finished["at"] = time.perf_counter()

    thread = threading.Thread(target=python_work)
    thread.start()
    _core.adaptive_nuts_chain(slow, np.zeros(1), draws=int(1.0 / per_draw), tune=0, seed_words=WORDS)
    run_ended = time.perf_counter()
    thread.join()
    assert finished["at"] < run_ended, "the Python thread could not run until the compiled chain ended"


SIGINT_CHILD = textwrap.dedent("""
    # A background job of a shell without job control starts with SIGINT ignored, and Python then
    # keeps it ignored: install the handler an interactive session has.
    import signal
    signal.signal(signal.SIGINT, signal.default_int_handler)
    import numpy as np
    from vesko import _core
    from vesko.compiled import numba_target

    @numba_target
    def slow(x, grad):
        total = 0.0
        for _ in range(10000):
            total = 0.5 * total + x[0] * x[0]
        if grad is not None:
            grad[0] = -x[0]
        return -0.5 * x[0] * x[0] + 1e-300 * total

    print("ready", flush=True)
    result = _core.adaptive_nuts_chain(slow, np.zeros(1), draws=5_000_000, tune=100, seed_words=[1])
    print(type(result["error"]).__name__, result["n_tune_done"], result["n_draws_done"] > 0, flush=True)
""")


def test_sigint_stops_a_long_compiled_chain_keeping_its_draws(tmp_path):
    script = tmp_path / "child.py"
    script.write_text(SIGINT_CHILD)
    child = subprocess.Popen([sys.executable, str(script)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(1.0)
        child.send_signal(signal.SIGINT)
        signalled = time.perf_counter()
        try:
            out, err = child.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            pytest.fail("the compiled chain went on for 20 s after SIGINT")
        stopped_after = time.perf_counter() - signalled
    finally:
        child.kill()
        child.communicate()
    assert out.split() == ["KeyboardInterrupt", "100", "True"], (out, err)
    assert stopped_after < 5.0, f"the child took {stopped_after:.1f} s to stop after SIGINT"


FRONT_DOOR = dict(x0=np.array([0.4, -0.3, 0.2]), chains=2, cores=2, draws=200, tune=200, seed=3, progress=False,
                  convergence_checks=False)


@pytest.mark.filterwarnings("ignore::vesko.SamplingWarning")  # the banana's few divergences are not the point
@pytest.mark.parametrize("sampler", [None, "NUTS"])
def test_sample_runs_compiled_chains_on_threads_without_asking(compiled_banana, monkeypatch, sampler):
    import vesko._parallel

    def no_processes(*args, **kwargs):
        raise AssertionError("a compiled target must not start worker processes")

    monkeypatch.setattr(vesko._parallel, "_on_processes", no_processes)
    extra = {} if sampler is None else dict(sampler=vesko.NUTS(n_adapt=100))
    compiled = vesko.sample(compiled_banana, **FRONT_DOOR, **extra)
    python = vesko.sample(value_and_grad=python_pair(banana), backend="threads", **FRONT_DOOR, **extra)
    np.testing.assert_array_equal(compiled.draws, python.draws)


def test_sample_refuses_a_gradient_beside_a_compiled_target(compiled_banana):
    with pytest.raises(TypeError, match="grad_log_density must be left out"):
        vesko.sample(compiled_banana, lambda x: -x, **FRONT_DOOR)
