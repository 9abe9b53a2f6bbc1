"""vesko.sample under attack: Ctrl-C from a terminal, chains that fail or hang, workers that die, native
threads in the calling process, hostile keywords and many chains. Nothing may hang, and no draw a chain made
may be lost."""

import json
import os
import pathlib
import re
import signal
import subprocess
import sys
import textwrap
import time
import warnings

import numpy as np
import pytest

import vesko
from conftest import descendants, std_normal_grad, std_normal_log_density


def still_running(pids):
    left = []
    for pid in pids:
        try:
            state = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if state != "Z":
            left.append(pid)
    return left


def wait_gone(pids, seconds=5.0):
    deadline = time.monotonic() + seconds
    while still_running(pids) and time.monotonic() < deadline:
        time.sleep(0.05)
    return still_running(pids)


# ---- Ctrl-C in a terminal: SIGINT to the whole process group ------------------------------------------

TERMINAL_RUN = textwrap.dedent("""
    # A background job of a shell without job control starts with SIGINT ignored, and Python then
    # keeps it ignored: install the handler an interactive session has.
    import signal
    signal.signal(signal.SIGINT, signal.default_int_handler)
    import json, sys, time, warnings
    import numpy as np
    import vesko

    options = json.loads(sys.argv[1])
    seconds_per_call = options.pop("seconds_per_call", 0.0)
    options.setdefault("tune", 5)
    options.setdefault("chains", 2)
    if "sampler" in options:
        options["sampler"] = getattr(vesko, options["sampler"])(**options.pop("sampler_options", {}))

    block_after = options.pop("block_after", None)
    calls = [0]

    def value_and_grad(x):
        if seconds_per_call:
            time.sleep(seconds_per_call)
        calls[0] += 1
        if block_after is not None and calls[0] > block_after:
            time.sleep(1000)  # blocked where nothing can stop it
        return -0.5 * float(x @ x), -x

    # A JAX density: chains on threads run as fibres, a thread per batch of them.
    target = dict(value_and_grad=value_and_grad, x0=np.zeros(2), check_gradient=False)
    if options.pop("jax", False):
        import jax.numpy as jnp

        target = dict(jax_logdensity=lambda params: -0.5 * jnp.sum(params["x"] ** 2), x0={"x": np.zeros(2)})
    # The C++ routes: chains on threads without the GIL, their library compiled (or loaded from the cache)
    # before the first draw. 10**5 data points keep a million draws from finishing before the Ctrl-C.
    data = np.linspace(-1.0, 1.0, 10**5)
    if options.pop("pymc", False):
        import pymc as pm

        with pm.Model() as model:
            pm.Normal("y", pm.Normal("mu", 0.0, 1.0), 1.0, observed=data)
        target = dict(model=model)
    if options.pop("jax_cpp", False):
        import jax
        import jax.numpy as jnp
        from vesko.models.jax import compile_logdensity

        jax.config.update("jax_enable_x64", True)
        target = dict(jax_logdensity=compile_logdensity(
            jax.jit(lambda params: -0.5 * jnp.sum((data - params["x"][0]) ** 2) - 0.5 * params["x"][1] ** 2),
            {"x": np.zeros(2)}, backend="cpp", cache=False))

    if __name__ == "__main__":
        print("ready", flush=True)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            result = vesko.sample(draws=10**6, seed=1, convergence_checks=False, **target, **options)
        print(json.dumps({"per_chain": [int(count) for count in result.draws_per_chain],
                          "shape": list(result.draws.shape), "chain_ids": [int(c) for c in result.chain_ids],
                          "finite": bool(np.isfinite(result.draws).all()),
                          "warnings": [str(w.message) for w in caught]}), flush=True)
""")

# The bar of each chain: "chain 0: ...| 1234/1000005 [..."; the last one drawn is what the user saw.
BAR = re.compile(r"chain (\d+):[^\r\n|]*\|[^|\r\n]*\|\s*(\d+)/(\d+)")


def last_bar_counts(stderr):
    counts = {}
    for match in BAR.finditer(stderr):
        counts[int(match.group(1))] = int(match.group(2))
    return counts


def run_interrupted(tmp_path, options, after):
    """Start a run in a child with its own process group, send SIGINT to the group `after` seconds later, as
    a terminal does on Ctrl-C; return the child's report, its stderr, the seconds it took to exit, and its
    processes still running afterwards."""
    script = tmp_path / "terminal_run.py"
    script.write_text(TERMINAL_RUN)
    child = subprocess.Popen([sys.executable, str(script), json.dumps(options)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(after)
        family = descendants(child.pid)
        sent = time.monotonic()
        os.killpg(child.pid, signal.SIGINT)
        out, err = child.communicate(timeout=30)
        elapsed = time.monotonic() - sent
    finally:
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGKILL)
            child.communicate()
    assert child.returncode == 0, err[-3000:]
    return json.loads(out.strip().splitlines()[-1]), err, elapsed, wait_gone(family | descendants(child.pid))


TERMINAL_CASES = {
    # name: (keywords, progress, seconds after the start)
    "processes, while workers start": (dict(cores=2), False, 0.05),
    "processes": (dict(cores=2), False, 1.5),
    "processes, bars": (dict(cores=2), True, 1.5),
    "processes, slow target, bars": (dict(cores=2, seconds_per_call=0.3, tune=0), True, 2.5),
    "threads, bars": (dict(cores=2, backend="threads"), True, 1.0),
    "threads, slow target": (dict(cores=2, backend="threads", seconds_per_call=0.3, tune=0), False, 2.5),
    "JAX, chains as fibres, bars": (dict(jax=True), True, 4.0),
    "PyMC model on the C++ route, bars": (dict(pymc=True), True, 5.0),
    "JAX function on the C++ route, bars": (dict(jax_cpp=True), True, 4.0),
    "in turn, bars": (dict(cores=1), True, 1.0),
    "sampler=HMC, processes, bars": (dict(cores=2, sampler="HMC", sampler_options={"n_leap": 3}), True, 1.5),
    "sampler=MALA, threads": (dict(cores=2, backend="threads", sampler="MALA"), False, 1.5),
    "sampler=NUTS, 4 chains on 2 processes": (dict(cores=2, chains=4, sampler="NUTS"), False, 1.5),
}


@pytest.mark.slow
@pytest.mark.parametrize("name", list(TERMINAL_CASES))
def test_ctrl_c_in_a_terminal_returns_every_draw_and_leaves_nothing_running(name, tmp_path):
    keywords, progress, after = TERMINAL_CASES[name]
    if keywords.get("jax") or keywords.get("jax_cpp"):
        pytest.importorskip("jax")
    if keywords.get("pymc"):
        pytest.importorskip("pymc")
    if keywords.get("jax_cpp"):
        from vesko.models import _pytensor_cpp

        if _pytensor_cpp.find_compiler() is None:
            pytest.skip("no C++ compiler")
    report, err, elapsed, left = run_interrupted(tmp_path, dict(keywords, progress=progress), after)
    per_chain = report["per_chain"]
    assert left == [], f"processes left running: {left}"
    assert elapsed < 5.0, f"took {elapsed:.1f} s to return after Ctrl-C"
    assert report["finite"]
    interrupted = [message for message in report["warnings"] if "interrupted" in message]
    assert interrupted == [f"sampling was interrupted: the chains made {per_chain} draws; the result holds the "
                           f"first {report['shape'][1]} draws of chains {report['chain_ids']}"]
    if after >= 1.0 and keywords.get("cores") != 1 and "chains" not in keywords:
        assert min(per_chain) > 0, "a chain that was running came back with no draws"
    if keywords.get("cores") == 1:
        assert per_chain[0] > 0 and per_chain[1:] == [0]
    if progress:
        # Every chain's bar ends at the iterations it made: the warm-up plus the draws it returned.
        bars = last_bar_counts(err)
        for chain, count in enumerate(per_chain):
            if count > 0:
                assert bars.get(chain) == keywords.get("tune", 5) + count, (chain, bars, per_chain)


@pytest.mark.slow
def test_a_second_ctrl_c_leaves_a_thread_blocked_in_its_target_and_the_interpreter_exits(tmp_path):
    script = tmp_path / "terminal_run.py"
    script.write_text(TERMINAL_RUN)
    options = dict(cores=2, backend="threads", block_after=200, progress=False)
    child = subprocess.Popen([sys.executable, str(script), json.dumps(options)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(2.0)
        os.killpg(child.pid, signal.SIGINT)
        time.sleep(1.5)  # the chains are asked to stop, and cannot
        assert child.poll() is None
        sent = time.monotonic()
        os.killpg(child.pid, signal.SIGINT)
        out, err = child.communicate(timeout=30)
        elapsed = time.monotonic() - sent
    finally:
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGKILL)
            child.communicate()
    assert err.strip().endswith("KeyboardInterrupt"), err[-2000:]
    assert elapsed < 5.0, f"took {elapsed:.1f} s to exit after the second Ctrl-C"


# ---- A chain that fails or dies while others run or hang ----------------------------------------------------

def chain_aware(behaviour):
    """A standard normal whose chain (0 from x0 row [0, 0], 1 from [3, 3]) does `behaviour(chain, calls)` at each
    call; per process and thread, so that chains on workers and threads each count their own calls."""
    import threading
    state = {}

    def value_and_grad(x):
        key = (os.getpid(), threading.get_ident())
        if key not in state:
            state[key] = [0 if x[0] < 1.5 else 1, 0]
        state[key][1] += 1
        behaviour(*state[key])
        return -0.5 * float(x @ x), -x

    return value_and_grad


STARTS = np.array([[0.0, 0.0], [3.0, 3.0]])


def stuck_or_raising(stuck_how):
    def behaviour(chain, calls):
        if chain == 0 and calls > 300:
            if stuck_how == "sleeping":
                time.sleep(1000)
            while True:  # busy in Python, reaching no callback
                time.sleep(0.01)
        if chain == 1 and calls > 600:
            raise ZeroDivisionError("the model broke")
    return behaviour


@pytest.mark.slow
@pytest.mark.parametrize("place, stuck_how", [
    (dict(cores=2), "sleeping"), (dict(cores=2), "looping"), (dict(cores=2, backend="threads"), "looping"),
], ids=["processes, sleeping", "processes, looping", "threads, looping"])
def test_a_failing_chain_stops_a_stuck_one_and_keeps_its_draws(place, stuck_how):
    start = time.monotonic()
    with pytest.raises(vesko.ChainError, match="chain 1: the target raised ZeroDivisionError") as info:
        vesko.sample(value_and_grad=chain_aware(stuck_or_raising(stuck_how)), x0=STARTS, chains=2, draws=10**6,
                     tune=10, seed=2, progress=False, convergence_checks=False, **place)
    assert time.monotonic() - start < 20
    result = info.value.result
    assert info.value.chain == 1
    assert result.draws_per_chain[0] > 0 and result.draws_per_chain[1] > 0
    assert np.isfinite(result.draws).all()


def dying(how, chain_0_started):
    def behaviour(chain, calls):
        if chain == 0 and calls == 400:  # past its warm-up: it holds draws
            chain_0_started.touch()
        if chain == 1 and calls == 400:
            # Workers start at different times on a busy machine: chain 1 dies once chain 0 has draws to keep.
            deadline = time.monotonic() + 60.0
            while not chain_0_started.exists() and time.monotonic() < deadline:
                time.sleep(0.005)
            if how == "os._exit":
                os._exit(3)
            if how == "SIGSEGV":
                import ctypes
                import faulthandler
                import resource
                resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
                faulthandler.disable()  # no traceback of the worker amid the test output
                ctypes.string_at(0)
            os.kill(os.getpid(), signal.SIGKILL)
    return behaviour


@pytest.mark.slow
@pytest.mark.parametrize("how, told", [("os._exit", "exit code 3"), ("SIGSEGV", "killed by SIGSEGV"),
                                       ("SIGKILL", "killed by SIGKILL")])
def test_a_dead_worker_is_named_and_the_other_chains_keep_their_draws(how, told, tmp_path):
    with pytest.raises(vesko.ChainError) as info:
        vesko.sample(value_and_grad=chain_aware(dying(how, tmp_path / "chain 0 started")), x0=STARTS, chains=2, draws=10**6, tune=10, seed=3,
                     cores=2, progress=False, convergence_checks=False)
    message = str(info.value)
    assert info.value.chain == 1
    assert message.startswith(f"chain 1: its worker process died ({told}")
    assert "seed=numpy.random.SeedSequence(" in message
    result = info.value.result
    assert result.draws_per_chain[1] == 0 and result.draws_per_chain[0] > 0
    assert list(result.chain_ids) == [0]


def test_a_dead_worker_costs_only_its_chain_when_the_others_finished():
    # Chain 1 dies late, after waiting long enough for chain 0 to finish.
    def behaviour(chain, calls):
        if chain == 1 and calls == 3000:
            time.sleep(3.0)
            os._exit(4)

    with pytest.raises(vesko.ChainError, match="exit code 4") as info:
        vesko.sample(value_and_grad=chain_aware(behaviour), x0=STARTS, chains=2, draws=100, tune=10, seed=3,
                     cores=2, progress=False, convergence_checks=False,
                     sampler=vesko.HMC(n_leap=40))
    assert list(info.value.result.draws_per_chain) == [110 - 10, 0]


class LosingExecutor(__import__("concurrent.futures").futures.ThreadPoolExecutor):
    """Loses chain 1 the way a cluster reports a dead worker: its future fails."""

    def submit(self, fn, *args, **kwargs):
        if args[1].chain == 1:
            from concurrent.futures import Future
            future = Future()
            future.set_exception(RuntimeError("all workers that ran it died"))
            return future
        return super().submit(fn, *args, **kwargs)


def test_a_chain_lost_by_an_executor_is_named_and_the_others_finish():
    with LosingExecutor(max_workers=2) as executor, pytest.raises(vesko.ChainError) as info:
        vesko.sample(std_normal_log_density, std_normal_grad, x0=np.zeros(2), chains=3, draws=50, tune=20, seed=8,
                     progress=False, convergence_checks=False, executor=executor)
    assert info.value.chain == 1
    assert str(info.value).startswith("chain 1: the executor reported RuntimeError: all workers that ran it died")
    assert list(info.value.result.draws_per_chain) == [50, 0, 50]


# ---- Native threads in the calling process ------------------------------------------------------------------

NATIVE_THREADS_RUN = textwrap.dedent("""
    import json, sys
    import numpy as np
    import vesko
    from vesko._parallel import native_threads_beyond_this_one, process_context
    import threaded_target

    if __name__ == "__main__":
        threaded_target.warm_up()  # the library starts its threads here
        method = process_context(None).get_start_method()
        result = vesko.sample(value_and_grad=threaded_target.value_and_grad, x0=np.zeros(3), chains=2, draws=400,
                              tune=200, seed=4, cores=2, progress=False, convergence_checks=False)
        print(json.dumps({"threads": native_threads_beyond_this_one(), "method": method,
                          "mean": result.draws.mean(axis=(0, 1)).tolist(),
                          "var": result.draws.var(axis=(0, 1)).tolist()}), flush=True)
""")

THREADED_TARGETS = {
    "jax": textwrap.dedent("""
        import jax
        import jax.numpy as jnp
        import numpy as np

        _value_and_grad = jax.jit(jax.value_and_grad(lambda x: -0.5 * jnp.sum(x * x)))

        def warm_up():
            _value_and_grad(jnp.zeros(3))

        def value_and_grad(x):
            value, gradient = _value_and_grad(x)
            return float(value), np.asarray(gradient, dtype=np.float64)
    """),
    "numba": textwrap.dedent("""
        import numba
        import numpy as np

        @numba.njit(parallel=True, cache=False)
        def _gradient(x):
            out = np.empty_like(x)
            for i in numba.prange(x.shape[0]):
                out[i] = -x[i]
            return out

        def warm_up():
            _gradient(np.zeros(3))

        def value_and_grad(x):
            return -0.5 * float(x @ x), _gradient(x)
    """),
}


@pytest.mark.slow
@pytest.mark.parametrize("library", list(THREADED_TARGETS))
def test_the_default_route_never_forks_a_process_with_native_threads(library, tmp_path):
    pytest.importorskip(library)
    (tmp_path / "threaded_target.py").write_text(THREADED_TARGETS[library])
    script = tmp_path / "native_threads_run.py"
    script.write_text(NATIVE_THREADS_RUN)
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join([str(tmp_path), os.environ.get("PYTHONPATH", "")]))
    child = subprocess.Popen([sys.executable, str(script)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=environment, cwd=tmp_path, start_new_session=True)
    try:
        out, err = child.communicate(timeout=240)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)
        child.communicate()
        pytest.fail("the run hung")
    assert child.returncode == 0, err[-3000:]
    report = json.loads(out.strip().splitlines()[-1])
    assert report["threads"] > 0 and report["method"] != "fork"
    assert np.all(np.abs(report["mean"]) < 0.3) and np.all(np.abs(np.array(report["var"]) - 1) < 0.3), report


def test_fork_is_kept_with_only_numpys_blas_threads():
    from vesko._parallel import native_threads_beyond_this_one, process_context
    if native_threads_beyond_this_one() != 0:
        pytest.skip("this test process runs threads of its own")
    assert process_context(None).get_start_method() == "fork"


# ---- Keywords refused before anything runs ------------------------------------------------------------------

def _triple(x):
    return -0.5 * float(x @ x), -x, 0.0


REFUSED = {
    "draws too many to allocate": (dict(draws=2**34), ValueError, r"draws = 17179869184 per chain.*got draws="),
    "chains beyond the limit": (dict(chains=2**63), ValueError, r"chains must be at most 100000; got 9223372036854"),
    "jitter huge": (dict(jitter=1e308), ValueError, r"jitter must be at most 1e\+100 .*; got 1e\+308"),
    "log density beyond float": (dict(log_density=lambda x: 10**400), ValueError,
                                 r"log density must return a float.*int too large for a float"),
    "value_and_grad triple": (dict(log_density=None, grad_log_density=None, value_and_grad=_triple), TypeError,
                              r"value_and_grad must return a pair \(log density, gradient\).*a 3-tuple"),
    "value_and_grad float": (dict(log_density=None, grad_log_density=None, value_and_grad=lambda x: 1.0),
                             TypeError, r"value_and_grad must return a pair.*returned float 1.0"),
    "complex gradient": (dict(grad_log_density=lambda x: -x + 1j), TypeError, r"the gradient must be real"),
    "complex log density": (dict(log_density=lambda x: 1 + 2j), TypeError, r"must return a real float"),
    "precond not positive definite": (dict(sampler=vesko.MALA(precond=np.array([[1.0, 2.0], [2.0, 1.0]]))),
                                      ValueError, r"sampler=MALA\(\.\.\.\) cannot run on x0 of 2 coordinates"),
    "precond not symmetric": (dict(sampler=vesko.HMC(precond=np.array([[1.0, 0.5], [0.0, 1.0]]))), ValueError,
                              r"sampler=HMC\(\.\.\.\) cannot run on x0 of 2 coordinates: precond"),
}


@pytest.mark.parametrize("name", list(REFUSED))
def test_hostile_keywords_are_refused_naming_them(name):
    keywords, error, message = REFUSED[name]
    arguments = dict(log_density=std_normal_log_density, grad_log_density=std_normal_grad, x0=np.zeros(2),
                     chains=2, draws=10, tune=10, seed=5, progress=False, cores=1)
    arguments.update(keywords)
    log_density, grad = arguments.pop("log_density"), arguments.pop("grad_log_density")
    if arguments.get("sampler") is not None:
        arguments["tune"] = 0
    with pytest.raises(error, match=message):
        vesko.sample(log_density, grad, **arguments)


class NotAFutureExecutor(__import__("concurrent.futures").futures.Executor):
    def submit(self, fn, *args, **kwargs):
        return None


def test_an_executor_whose_submit_returns_no_future_is_refused():
    with pytest.raises(TypeError, match=r"executor.submit must return a concurrent.futures.Future; .* returned None"):
        vesko.sample(std_normal_log_density, std_normal_grad, x0=np.zeros(2), chains=2, draws=10, tune=10,
                     progress=False, executor=NotAFutureExecutor())


def test_cores_above_chains_start_no_more_workers(monkeypatch):
    import vesko._parallel
    started = []
    real = vesko._parallel._on_processes

    def counting(target, tasks, cores, *rest):
        started.append(cores)
        return real(target, tasks, cores, *rest)

    monkeypatch.setattr(vesko._parallel, "_on_processes", counting)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        vesko.sample(std_normal_log_density, std_normal_grad, x0=np.zeros(2), chains=2, draws=10, tune=10, seed=6,
                     cores=64, progress=False, convergence_checks=False)
    assert started == [2]


# ---- Many chains ------------------------------------------------------------------------------------------

def test_many_chains_show_one_bar_and_all_come_back(capsys):
    result = vesko.sample(std_normal_log_density, std_normal_grad, x0=np.zeros(1), chains=300, draws=2, tune=0,
                          seed=7, cores=2, progress=True, convergence_checks=False)
    assert result.draws.shape == (300, 2, 1) and list(result.chain_ids) == list(range(300))
    err = capsys.readouterr().err
    assert "300 chains" in err and "600/600" in err
    assert "chain 0:" not in err
