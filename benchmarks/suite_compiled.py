"""Compiled targets: cost per evaluation, chains in threads, and end-to-end ESS per second.

1. Time per evaluation of NUTS on a 10-D standard normal written in numba (a compiled
   target), against the same density as a C++ kernel of the core (benchmarks/
   compiled_reference.cpp, built here with CMake) and against NumPy Python callables. The
   compiled run must walk the C++ run's trajectory exactly (same last draw), so the two
   make the same evaluations. Wall times are the fastest of several runs, in interleaved
   rounds; instruction counts (valgrind's callgrind, full mode only) are the steadier figure
   on a shared machine.
2. Throughput of four chains in four threads against one chain, with the compiled target
   (no GIL in the run) and, for contrast, with Python callables.
3. End to end, one chain, 1000 warm-up iterations and 2000 draws, on the adaptive sampler's
   targets (a) a 10-D standard normal, (b) a 100-D Gaussian with standard deviations
   log-spaced from 0.01 to 1, (c) a logistic regression with 25 coefficients, a N(0, 1) prior
   and 1000 simulated observations: vesko with the target in numba, nutpie on a PyMC model
   compiled through its numba backend, and BlackJAX's NUTS with window adaptation on the
   density jitted in JAX. ESS is ArviZ's bulk ESS, the minimum over coordinates; seconds
   exclude compilation, which is reported apart.

    python benchmarks/suite_compiled.py [--quick]
"""

from __future__ import annotations

import argparse
import concurrent.futures
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

import vesko

REPO = pathlib.Path(__file__).resolve().parents[1]
REFERENCE_BUILD = REPO / "build" / "bench-compiled"
NUTS_SETTINGS = dict(n_burnin=200, n_adapt=200, seed=1)  # as compiled_reference.cpp sets them
X0_REFERENCE = np.full(10, 0.5)


# --- targets in numba ----------------------------------------------------------------

def numba_targets(names=("a", "b", "c")):
    """The benchmark's densities as jitted functions f(x, grad) and their compiled targets."""
    import numba

    from vesko.compiled import numba_target

    @numba.njit
    def std_normal(x, grad):
        total = 0.0
        for i in range(x.shape[0]):
            total += x[i] * x[i]
        if grad is not None:
            for i in range(x.shape[0]):
                grad[i] = -x[i]
        return -0.5 * total

    sd = np.logspace(-2, 0, 100)
    precision = 1.0 / sd**2

    @numba.njit
    def scaled_normal(x, grad):
        total = 0.0
        for i in range(x.shape[0]):
            total += precision[i] * x[i] * x[i]
            if grad is not None:
                grad[i] = -precision[i] * x[i]
        return -0.5 * total

    X, y = logistic_data()

    @numba.njit
    def logistic(beta, grad):
        total = -0.5 * np.sum(beta * beta)
        if grad is not None:
            grad[:] = -beta
        for i in range(X.shape[0]):
            eta = 0.0
            for j in range(X.shape[1]):
                eta += X[i, j] * beta[j]
            signed = eta if y[i] == 1.0 else -eta
            total += -np.log1p(np.exp(-signed)) if signed > 0 else signed - np.log1p(np.exp(signed))
            if grad is not None:
                residual = y[i] - 1.0 / (1.0 + np.exp(-eta))
                for j in range(X.shape[1]):
                    grad[j] += residual * X[i, j]
        return total

    jitted = {"a": (std_normal, 10), "b": (scaled_normal, 100), "c": (logistic, 25)}
    return {name: (jitted[name][0], numba_target(jitted[name][0]), jitted[name][1]) for name in names}


def logistic_data(seed=20240601):
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((1000, 25))
    beta = rng.standard_normal(25) * 0.5
    y = (rng.uniform(size=1000) < 1.0 / (1.0 + np.exp(-X @ beta))).astype(np.float64)
    return X, y


def python_callables(jitted):
    def log_density(x):
        return jitted(x, None)

    def grad_log_density(x):
        grad = np.empty_like(x)
        jitted(x, grad)
        return grad

    return log_density, grad_log_density


# --- 1. time per evaluation ----------------------------------------------------------

def reference_program(name="compiled_reference"):
    """Builds one of benchmarks/'s C++ programs (CMake target `name`) and returns its path."""
    binary = REFERENCE_BUILD / "benchmarks" / name
    cmake = shutil.which("cmake")
    if cmake is None:
        return None
    configure = [cmake, "-S", str(REPO), "-B", str(REFERENCE_BUILD), "-DCMAKE_BUILD_TYPE=Release",
                 "-DVESKO_BUILD_BENCHMARKS=ON", "-DVESKO_BUILD_PYTHON=OFF"]
    if shutil.which("ninja"):
        configure += ["-G", "Ninja"]
    if not (REFERENCE_BUILD / "CMakeCache.txt").exists():
        subprocess.run(configure, check=True, capture_output=True)
    subprocess.run([cmake, "--build", str(REFERENCE_BUILD), "--target", name, "-j", "2"],
                   check=True, capture_output=True)
    return binary


def run_reference(binary, n_samples, n_repeats):
    words = subprocess.run([str(binary), str(n_samples), str(n_repeats)], check=True, capture_output=True,
                           text=True).stdout.split()
    return int(words[1]), float(words[3]), np.array([float(w) for w in words[5:]])


def fastest(run, n_repeats):
    best, result = float("inf"), None
    for _ in range(n_repeats):
        start = time.perf_counter()
        result = run()
        best = min(best, time.perf_counter() - start)
    return best, result


def nuts_run(target, n_samples, grad=None):
    sampler = vesko.NUTS(x0=X0_REFERENCE, n_samples=n_samples, **NUTS_SETTINGS)
    return sampler.sample(target) if grad is None else sampler.sample(target, grad)


def callgrind_instructions(command):
    # A fixed hash seed: numba's compilation walks dicts and sets of strings, whose order (and so
    # instruction count) otherwise changes from process to process by more than the runs' difference.
    env = dict(os.environ, PYTHONHASHSEED="0")
    with tempfile.TemporaryDirectory() as tmp:
        out = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={tmp}/cg.out"] + command,
                             capture_output=True, text=True, env=env)
    for line in out.stderr.splitlines():
        if "refs:" in line:
            return int(line.split("refs:")[1].replace(",", ""))
    raise RuntimeError(out.stderr[-2000:])


# The run goes on a thread of its own: only the main thread polls for signals, and under
# valgrind's slowdown the poll's clock reads (about one per millisecond of real time) would
# come far more often per evaluation than in a real run.
CALLGRIND_CHILD = """
import sys, threading, numpy as np, vesko
sys.path.insert(0, {bench!r})
import suite_compiled as s
target = s.numba_targets(["a"])["a"][1]
run = threading.Thread(target=s.nuts_run, args=(target, int(sys.argv[1])))
run.start()
run.join()
"""


def per_evaluation(quick, targets):
    rows = []
    binary = reference_program()
    jitted, target, _ = targets["a"]
    n_samples = 5000 if quick else 20000
    n_rounds = 1 if quick else 3
    n_repeats = 3 if quick else 5
    nuts_run(target, 10)  # warm caches
    ratios, cpp_times, compiled_times = [], [], []
    same_path = None
    for _ in range(n_rounds):
        n_evals, cpp_seconds, last_draw = run_reference(binary, n_samples, n_repeats)
        compiled_seconds, draws = fastest(lambda: nuts_run(target, n_samples), n_repeats)
        same_path = np.array_equal(draws[-1], last_draw) if same_path is None else same_path and np.array_equal(
            draws[-1], last_draw)
        cpp_times.append(cpp_seconds / n_evals)
        compiled_times.append(compiled_seconds / n_evals)
        ratios.append(compiled_seconds / cpp_seconds)

    # NumPy callables walk another path (their sums round differently): count their calls.
    def np_log_density(x):
        return -0.5 * float(x @ x)

    def np_grad(x):
        return -x

    calls = [0]

    def counted(x):
        calls[0] += 1
        return np_log_density(x)

    nuts_run(counted, n_samples, np_grad)
    python_seconds, _ = fastest(lambda: nuts_run(np_log_density, n_samples, np_grad), 1 if quick else 3)
    python_per_eval = python_seconds / calls[0]

    rows.append("| density as | ns per evaluation (median of rounds) | ratio to the C++ kernel |")
    rows.append("|---|---:|---:|")
    cpp_ns = statistics.median(cpp_times) * 1e9
    rows.append(f"| C++ kernel of the core (compiled_reference) | {cpp_ns:.0f} | 1.00 |")
    rows.append(f"| numba compiled target through `NUTS.sample` | {statistics.median(compiled_times) * 1e9:.0f} | "
                f"**{statistics.median(ratios):.2f}** (rounds: {', '.join(f'{r:.2f}' for r in ratios)}) |")
    rows.append(f"| NumPy Python callables through `NUTS.sample` | {python_per_eval * 1e9:.0f} | "
                f"{python_per_eval * 1e9 / cpp_ns:.1f} |")
    notes = [f"NUTS class, 10-D standard normal, {NUTS_SETTINGS['n_burnin']} burn-in (adapting) + {n_samples} "
             f"draws; a run makes {n_evals} evaluations (one evaluation = one call of the compiled function, or "
             f"the gradient/log-density pair of Python calls); numba run on the C++ run's exact path: "
             f"{'yes' if same_path else 'NO'}. Goal: at most 1.2x."]

    if not quick and shutil.which("valgrind"):
        small, large = 2000, 12000
        cpp = [callgrind_instructions([str(binary), str(n), "0"]) for n in (small, large)]
        evals = [run_reference(binary, n, 0)[0] for n in (small, large)]
        child = CALLGRIND_CHILD.format(bench=str(REPO / "benchmarks"))
        compiled = [callgrind_instructions([sys.executable, "-c", child, str(n)]) for n in (small, large)]
        per_eval_cpp = (cpp[1] - cpp[0]) / (evals[1] - evals[0])
        per_eval_compiled = (compiled[1] - compiled[0]) / (evals[1] - evals[0])
        rows.append(f"| instructions per evaluation (callgrind), C++ kernel | {per_eval_cpp:.0f} | 1.00 |")
        rows.append(f"| instructions per evaluation (callgrind), numba target | {per_eval_compiled:.0f} | "
                    f"**{per_eval_compiled / per_eval_cpp:.2f}** |")
        notes.append(f"Instructions per evaluation: the difference of whole runs of {small} and {large} draws over "
                     "the difference of their evaluations (start-up and set-up cancel).")
    return rows, notes


# --- 2. chains in threads ------------------------------------------------------------

def timed_with_cpu(run, n_repeats):
    """Wall seconds of the fastest run, and the process's CPU seconds in it (all threads)."""
    best = (float("inf"), 0.0)
    for _ in range(n_repeats):
        wall, cpu = time.perf_counter(), time.process_time()
        run()
        best = min(best, (time.perf_counter() - wall, time.process_time() - cpu))
    return best


def thread_throughput(quick, targets):
    jitted, target, _ = targets["a"]
    n_samples = 20000 if quick else 100000
    n_repeats = 2 if quick else 3
    log_density, grad = python_callables(jitted)

    rows = ["| target | 1 chain: draws/s | 4 chains in 4 threads: draws/s | throughput ratio | CPU s per wall s, "
            "1 chain / 4 chains |", "|---|---:|---:|---:|---:|"]
    load_before = os.getloadavg()[0]
    for kind in ("compiled", "python"):
        n = n_samples if kind == "compiled" else n_samples // 20

        def one():
            return nuts_run(target, n) if kind == "compiled" else nuts_run(log_density, n, grad)

        def four():
            with concurrent.futures.ThreadPoolExecutor(4) as pool:
                list(pool.map(lambda _: one(), range(4)))

        one_seconds, one_cpu = timed_with_cpu(one, n_repeats)
        four_seconds, four_cpu = timed_with_cpu(four, n_repeats)
        ratio = 4 * one_seconds / four_seconds
        label = "numba compiled target (GIL released)" if kind == "compiled" else "Python callables"
        bold = "**" if kind == "compiled" else ""
        rows.append(f"| {label} | {n / one_seconds:,.0f} | {4 * n / four_seconds:,.0f} | {bold}{ratio:.2f}{bold} | "
                    f"{one_cpu / one_seconds:.2f} / {four_cpu / four_seconds:.2f} |")
    notes = ["NUTS class on the 10-D standard normal, identical chains; the ratio is 4 x (time of one chain) / "
             "(time of four in threads). Goal: at least 1.8 on this 2-core machine (2.0 is the ceiling). The last "
             "column is the CPU the process got per wall second: 2.0 would be both cores. One-minute load average "
             f"of the shared machine before and after: {load_before:.1f} / {os.getloadavg()[0]:.1f}; with more "
             "runnable threads than cores from other work, no run gets two cores and the ratio cannot show the "
             "parallelism."]
    front = getattr(vesko, "sample", None)
    if front is not None:
        try:
            rows.extend(front_door_threads(front, target, n_samples, n_repeats))
        except Exception as error:  # the front door may not take compiled targets yet
            notes.append(f"vesko.sample with a compiled target: not measured ({type(error).__name__}: {error}).")
    return rows, notes


def front_door_threads(front, target, n_draws, n_repeats):
    def call(chains):
        return front(target, x0=np.full(10, 0.5), draws=n_draws, tune=200, chains=chains, seed=1, progress=False,
                     convergence_checks=False)

    one_seconds, _ = fastest(lambda: call(1), n_repeats)
    four_seconds, _ = fastest(lambda: call(4), n_repeats)
    ratio = 4 * one_seconds / four_seconds
    return [f"| `vesko.sample` (adaptive NUTS), numba compiled target, chains on threads by default (2 workers) | "
            f"{n_draws / one_seconds:,.0f} | {4 * n_draws / four_seconds:,.0f} | **{ratio:.2f}** |"]


# --- 3. end to end -------------------------------------------------------------------

def min_bulk_ess(draws):
    import arviz

    dataset = arviz.convert_to_dataset(np.asarray(draws, dtype=float)[np.newaxis])  # (chain, draw, coordinate)
    return float(min(np.min(value.values) for value in arviz.ess(dataset, method="bulk").data_vars.values()))


def vesko_end_to_end(target, dim, n_tune, n_draws, seed):
    core = vesko._core
    start = time.perf_counter()
    if hasattr(core, "adaptive_nuts_chain"):
        words = np.random.SeedSequence(seed).generate_state(8)
        try:
            result = core.adaptive_nuts_chain(target, np.zeros(dim), draws=n_draws, tune=n_tune, seed_words=words)
            seconds = time.perf_counter() - start
            if result["error"] is not None:
                raise result["error"]
            return "vesko adaptive NUTS", result["draws"], seconds, result["n_grad_evals"]
        except TypeError:
            pass  # adaptive_nuts_chain without compiled targets: fall back to the NUTS class
    start = time.perf_counter()
    sampler = vesko.NUTS(x0=np.zeros(dim), n_burnin=n_tune, n_adapt=n_tune, n_samples=n_draws, seed=seed,
                         target_accept=0.8)
    draws = sampler.sample(target)
    return "vesko NUTS class", draws, time.perf_counter() - start, None


def pymc_model(name, dim):
    import pymc as pm

    with pm.Model() as model:
        if name == "a":
            pm.Normal("x", 0.0, 1.0, shape=dim)
        elif name == "b":
            pm.Normal("x", 0.0, np.logspace(-2, 0, dim), shape=dim)
        else:
            X, y = logistic_data()
            beta = pm.Normal("x", 0.0, 1.0, shape=dim)
            pm.Bernoulli("y", logit_p=pm.math.dot(X, beta), observed=y)
    return model


def nutpie_end_to_end(name, dim, n_tune, n_draws, seed):
    import nutpie

    start = time.perf_counter()
    compiled = nutpie.compile_pymc_model(pymc_model(name, dim), backend="numba")
    # A first short run takes whatever start-up remains out of the timed one.
    nutpie.sample(compiled, chains=1, cores=1, tune=10, draws=10, seed=seed + 1, progress_bar=False)
    compile_seconds = time.perf_counter() - start
    start = time.perf_counter()
    trace = nutpie.sample(compiled, chains=1, cores=1, tune=n_tune, draws=n_draws, seed=seed, progress_bar=False)
    seconds = time.perf_counter() - start
    draws = trace.posterior["x"].values[0]
    n_steps = int(trace.sample_stats["n_steps"].values.sum())
    if "warmup_sample_stats" in trace.groups():
        n_steps += int(trace.warmup_sample_stats["n_steps"].values.sum())
    return draws, seconds, compile_seconds, n_steps


def jax_log_density(name, dim):
    import jax.numpy as jnp
    from jax.nn import log_sigmoid

    if name == "a":
        return lambda x: -0.5 * jnp.sum(x * x)
    if name == "b":
        precision = jnp.asarray(1.0 / np.logspace(-2, 0, dim) ** 2)
        return lambda x: -0.5 * jnp.sum(precision * x * x)
    X, y = logistic_data()
    X, y = jnp.asarray(X), jnp.asarray(y)

    def logistic(beta):
        eta = X @ beta
        return -0.5 * jnp.sum(beta * beta) + jnp.sum(y * log_sigmoid(eta) + (1.0 - y) * log_sigmoid(-eta))

    return logistic


def blackjax_end_to_end(name, dim, n_tune, n_draws, seed):
    import jax

    jax.config.update("jax_enable_x64", True)
    import blackjax

    log_density = jax_log_density(name, dim)

    @jax.jit
    def run_chain(key):
        warmup_key, sample_key = jax.random.split(key)
        warmup = blackjax.window_adaptation(blackjax.nuts, log_density)
        (state, parameters), _ = warmup.run(warmup_key, jax.numpy.zeros(dim), num_steps=n_tune)
        kernel = blackjax.nuts(log_density, **parameters).step

        def one_step(state, step_key):
            state, info = kernel(step_key, state)
            return state, (state.position, info.num_integration_steps)

        _, (positions, n_steps) = jax.lax.scan(one_step, state, jax.random.split(sample_key, n_draws))
        return positions, n_steps

    start = time.perf_counter()
    positions, _ = jax.block_until_ready(run_chain(jax.random.PRNGKey(seed + 1)))
    first_seconds = time.perf_counter() - start
    start = time.perf_counter()
    positions, n_steps = jax.block_until_ready(run_chain(jax.random.PRNGKey(seed)))
    seconds = time.perf_counter() - start
    return np.asarray(positions), seconds, max(first_seconds - seconds, 0.0), int(np.sum(n_steps))


def end_to_end(quick, targets):
    n_tune, n_draws = (300, 500) if quick else (1000, 2000)
    names = ["a"] if quick else ["a", "b", "c"]
    descriptions = {"a": "(a) 10-D standard normal", "b": "(b) 100-D, sd log-spaced 0.01..1",
                    "c": "(c) logistic regression, 25 coefficients"}
    rows = ["| target | sampler | min bulk ESS | seconds (compile apart) | ESS/s | vesko's ESS/s over it |",
            "|---|---|---:|---:|---:|---:|"]
    notes = []
    for name in names:
        _, target, dim = targets[name]
        label, draws, seconds, _ = vesko_end_to_end(target, dim, n_tune, n_draws, seed=1)
        ess = min_bulk_ess(draws)
        vesko_rate = ess / seconds
        rows.append(f"| {descriptions[name]} | {label}, numba target | {ess:.0f} | {seconds:.3f} | "
                    f"{vesko_rate:,.0f} | 1.00 |")
        for peer, runner in (("nutpie (PyMC model, numba backend)", nutpie_end_to_end),
                             ("BlackJAX NUTS, window adaptation, jitted JAX density", blackjax_end_to_end)):
            try:
                peer_draws, peer_seconds, compile_seconds, _ = runner(name, dim, n_tune, n_draws, seed=1)
            except Exception as error:  # a peer that cannot be installed or run here is reported, not fatal
                rows.append(f"| {descriptions[name]} | {peer} | - | - | - | not run here |")
                notes.append(f"{peer} on {name}: {type(error).__name__}: {error}")
                continue
            peer_ess = min_bulk_ess(peer_draws)
            peer_rate = peer_ess / peer_seconds
            rows.append(f"| {descriptions[name]} | {peer} | {peer_ess:.0f} | {peer_seconds:.3f} "
                        f"(+{compile_seconds:.1f} compile) | {peer_rate:,.0f} | **{vesko_rate / peer_rate:.2f}** |")
    notes.insert(0, f"One chain, {n_tune} warm-up iterations and {n_draws} draws, start at 0, seed 1; the seconds "
                    "are the sampling call's wall time (for BlackJAX a second call of the jitted run). Goal: vesko's "
                    "ESS/s ahead of both peers.")
    return rows, notes


def run(quick: bool = False) -> str:
    targets = numba_targets()
    sections = ["## Compiled targets (numba)", ""]
    for title, part in (("Time per evaluation", per_evaluation), ("Chains in threads", thread_throughput),
                        ("End to end, one chain", end_to_end)):
        rows, notes = part(quick, targets)
        sections += [f"### {title}", ""] + rows + [""] + notes + [""]
    return "\n".join(sections)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    print(run(parser.parse_args().quick))
