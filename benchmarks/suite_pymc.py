"""PyMC models: vesko.sample(model=...) against nutpie's numba route and pm.sample, end to end.

Models: eight schools, centred and non-centred; a hierarchical regression with 85 groups (an intercept
and a slope per group around common means, 1000 observations); a logistic regression (GLM) with 50
coefficients and 1000 observations. Every sampler runs the same chains, warm-up and draws, one after the
other for each model (side by side, on the same machine load):

- vesko (C++): `vesko.models.pymc.compile_model(model, backend="cpp")` (generated C++, compiled by the system's
  compiler: the default route where there is one), then `vesko.sample(model=compiled)`, chains on threads;
- vesko (numba), with --numba-route only: the same through pytensor's numba backend (`backend="numba"`);
- nutpie: `nutpie.compile_pymc_model(model, backend="numba")`, then `nutpie.sample`;
- pm.sample: its own NUTS; its compilation is its total time less the sampling time it records.

ESS is ArviZ's bulk ESS, the minimum over every component of every posterior variable (free variables in
their own space and deterministics). "ESS/s" is end to end, compilation included; the sampling-only rate
and the compilation are shown apart, and so is ESS per 1000 gradient evaluations (warm-up included),
which the machine's load does not move. "max |z|" compares each posterior mean with pm.sample's:
|difference| / sqrt(MCSE_a^2 + MCSE_b^2), the largest over all components; within 4 is agreement.

"compile CPU s" is the compilation's CPU time (the process and its finished children), which the machine's
load moves far less than its wall time; pm.sample's cannot be told apart from its sampling.

Every sampler compiles and samples in fresh processes of its own, each with its own empty caches
(pytensor's compile directory, numba's cache directory and vesko's): first cold (empty caches; vesko and
nutpie only compile, pm.sample also samples as it cannot do one without the other), then warm (the same
caches again, as a later session of the same user would find them), compiling and sampling. Importing
PyMC is left out of every compile time (all three need it). End-to-end rates are given with the cold and
with the warm compile; the sampling figures come from the warm run.

    python benchmarks/run.py pymc   (or python benchmarks/suite_pymc.py [--quick] [--numba-route])
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import resource
import subprocess
import sys
import tempfile
import time
import warnings

import numpy as np

import vesko

SCHOOLS_Y = np.array([28.0, 8.0, -3.0, 7.0, -1.0, 1.0, 18.0, 12.0])
SCHOOLS_SIGMA = np.array([15.0, 10.0, 16.0, 11.0, 9.0, 11.0, 10.0, 18.0])


def _imports():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        import arviz
        import nutpie
        import pymc

    return arviz, nutpie, pymc


def eight_schools(centred):
    _, _, pm = _imports()
    with pm.Model(coords={"school": [f"school {i}" for i in range(8)]}) as model:
        mu = pm.Normal("mu", 0.0, 5.0)
        tau = pm.HalfCauchy("tau", 5.0)
        if centred:
            theta = pm.Normal("theta", mu, tau, dims="school")
        else:
            z = pm.Normal("z", 0.0, 1.0, dims="school")
            theta = pm.Deterministic("theta", mu + tau * z, dims="school")
        pm.Normal("y", theta, SCHOOLS_SIGMA, observed=SCHOOLS_Y, dims="school")
    return model


def hierarchical_regression(groups=85, n=1000):
    _, _, pm = _imports()
    rng = np.random.default_rng(11)
    group = np.concatenate([np.arange(groups), rng.integers(0, groups, n - groups)])
    x = rng.normal(size=n)
    y = rng.normal(1.0 + 0.3 * rng.normal(size=groups)[group] + (0.5 + 0.2 * rng.normal(size=groups)[group]) * x,
                   0.8)
    with pm.Model(coords={"group": np.arange(groups)}) as model:
        mu_a = pm.Normal("mu_a", 0.0, 5.0)
        mu_b = pm.Normal("mu_b", 0.0, 5.0)
        sigma_a = pm.HalfNormal("sigma_a", 1.0)
        sigma_b = pm.HalfNormal("sigma_b", 1.0)
        z_a = pm.Normal("z_a", 0.0, 1.0, dims="group")
        z_b = pm.Normal("z_b", 0.0, 1.0, dims="group")
        a = pm.Deterministic("a", mu_a + sigma_a * z_a, dims="group")
        b = pm.Deterministic("b", mu_b + sigma_b * z_b, dims="group")
        sigma = pm.HalfNormal("sigma", 1.0)
        pm.Normal("y", a[group] + b[group] * x, sigma, observed=y)
    return model


def glm(k=50, n=1000):
    _, _, pm = _imports()
    rng = np.random.default_rng(12)
    X = rng.normal(size=(n, k)) / np.sqrt(k)
    beta_true = rng.normal(size=k)
    y = rng.uniform(size=n) < 1.0 / (1.0 + np.exp(-(X @ beta_true)))
    with pm.Model() as model:
        intercept = pm.Normal("intercept", 0.0, 2.0)
        beta = pm.Normal("beta", 0.0, 1.0, shape=k)
        pm.Bernoulli("y", logit_p=intercept + pm.math.dot(X, beta), observed=y.astype(int))
    return model


MODELS = {
    "eight schools, centred": lambda: eight_schools(True),
    "eight schools, non-centred": lambda: eight_schools(False),
    "hierarchical regression, 85 groups": hierarchical_regression,
    "GLM (logistic), 50 coefficients": glm,
}
QUICK_MODELS = ["eight schools, non-centred"]


def posterior_arrays(posterior):
    """name -> (chain, draw, *shape) arrays of an ArviZ posterior group."""
    return {name: np.asarray(posterior[name].values) for name in posterior.data_vars}


def components(arrays):
    """Every scalar component as a (chain, draw) array, keyed by name and index."""
    out = {}
    for name, values in arrays.items():
        flat = values.reshape(values.shape[:2] + (-1,))
        for i in range(flat.shape[2]):
            out[f"{name}[{i}]"] = flat[:, :, i]
    return out


def ess_and_mcse(arrays):
    arviz, _, _ = _imports()
    ess, mcse, mean = {}, {}, {}
    for key, values in components(arrays).items():
        ess[key] = float(arviz.ess(values, method="bulk"))
        mcse[key] = float(values.std() / np.sqrt(float(arviz.ess(values, method="mean"))))
        mean[key] = float(values.mean())
    return ess, mcse, mean


def cpu_seconds():
    """CPU time of this process and its finished children (a compiler run in a subprocess included)."""
    children = resource.getrusage(resource.RUSAGE_CHILDREN)
    return time.process_time() + children.ru_utime + children.ru_stime


def run_vesko(model, chains, tune, draws, seed, compile_only=False, backend="cpp"):
    from vesko.models.pymc import compile_model

    start, cpu = time.perf_counter(), cpu_seconds()
    compiled = compile_model(model, backend=backend)
    compile_seconds = time.perf_counter() - start
    COMPILE_CPU.append(cpu_seconds() - cpu)
    if compile_only:
        return None, 0.0, compile_seconds, 0, 0.0
    start = time.perf_counter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", vesko.SamplingWarning)
        result = vesko.sample(model=compiled, chains=chains, tune=tune, draws=draws, seed=seed, progress=False,
                              convergence_checks=False)
    seconds = time.perf_counter() - start
    return result.posterior, seconds, compile_seconds, int(result.n_grad_evals.sum()), \
        float(result.stats["diverging"].sum())


def run_nutpie(model, chains, tune, draws, seed, compile_only=False):
    _, nutpie, _ = _imports()
    start, cpu = time.perf_counter(), cpu_seconds()
    compiled = nutpie.compile_pymc_model(model, backend="numba")
    compile_seconds = time.perf_counter() - start
    COMPILE_CPU.append(cpu_seconds() - cpu)
    if compile_only:
        return None, 0.0, compile_seconds, 0, 0.0
    start = time.perf_counter()
    trace = nutpie.sample(compiled, chains=chains, tune=tune, draws=draws, seed=seed, progress_bar=False,
                          save_warmup=True)
    seconds = time.perf_counter() - start
    n_steps = int(trace.sample_stats["n_steps"].values.sum()) + int(trace.warmup_sample_stats["n_steps"].values.sum())
    return posterior_arrays(trace.posterior), seconds, compile_seconds, n_steps, \
        float(trace.sample_stats["diverging"].values.sum())


def run_pymc(model, chains, tune, draws, seed, compile_only=False):
    _, _, pm = _imports()
    start = time.perf_counter()
    with model, warnings.catch_warnings():
        warnings.simplefilter("ignore")
        trace = pm.sample(chains=chains, tune=tune, draws=draws, random_seed=seed, progressbar=False,
                          discard_tuned_samples=False, cores=min(chains, os.cpu_count() or 1),
                          compute_convergence_checks=False)
    total = time.perf_counter() - start
    seconds = float(trace.posterior.attrs.get("sampling_time", total))
    n_steps = int(trace.sample_stats["n_steps"].values.sum()) + int(trace.warmup_sample_stats["n_steps"].values.sum())
    return posterior_arrays(trace.posterior), seconds, total - seconds, n_steps, \
        float(trace.sample_stats["diverging"].values.sum())


# CPU seconds of the compilation in this worker (vesko and nutpie; pm.sample's cannot be told from its sampling).
COMPILE_CPU = []
VESKO = "vesko (C++)"
RUNNERS = {VESKO: run_vesko, "vesko (numba)": lambda *args, **kwargs: run_vesko(*args, **kwargs, backend="numba"),
           "nutpie (numba)": run_nutpie, "pm.sample": run_pymc}


def worker(sampler, name, chains, tune, draws, compile_only, out):
    """One sampler on one model in this (fresh) process: figures to out.json, posterior to out.npz."""
    _imports()  # PyMC's import is not part of any compile time
    posterior, seconds, compile_seconds, gradients, divergences = RUNNERS[sampler](
        MODELS[name](), chains, tune, draws, seed=5, compile_only=compile_only)
    out = pathlib.Path(out)
    out.with_suffix(".json").write_text(json.dumps(dict(seconds=seconds, compile=compile_seconds,
                                                        compile_cpu=COMPILE_CPU[0] if COMPILE_CPU else None,
                                                        gradients=gradients, divergences=divergences)))
    if posterior is not None:
        np.savez(out.with_suffix(".npz"), **posterior)


# A C loop of gradient evaluations, so that the per-call cost of Python is not part of the figure.
GRADIENT_LOOP = r"""
#include <stdint.h>
typedef double (*target_t)(const double*, double*, intptr_t, void*);
double gradient_loop(void* target, const double* x, double* grad, intptr_t n, long count) {
    double total = 0;
    for (long i = 0; i < count; ++i) total += ((target_t)target)(x, grad, n, 0);
    return total;
}
double points_loop(void* target, const double* points, long m, double* grad, intptr_t n, long count) {
    double total = 0;
    for (long i = 0; i < count; ++i) total += ((target_t)target)(points + (i % m) * n, grad, n, 0);
    return total;
}
"""
# Posterior draws the second loop cycles over: a run takes its gradients at ever new points, where the processor
# cannot learn the special functions' branches as it does at one point called again and again.
CYCLED_DRAWS = 600


def gradient_cost(name, out):
    """CPU microseconds per log density and gradient, C++ route and numba route, at a jittered start and cycling
    over posterior draws; the best of three timed loops of at least half a second each."""
    import ctypes

    from vesko.models._pytensor_cpp import find_compiler
    from vesko.models.pymc import compile_model

    _imports()
    scratch = pathlib.Path(out).parent
    source = scratch / "gradient_loop.c"
    source.write_text(GRADIENT_LOOP)
    subprocess.run([find_compiler()[0], "-x", "c", "-O2", "-shared", "-fPIC", "-o", str(scratch / "loop.so"),
                    str(source)], check=True)
    library = ctypes.CDLL(str(scratch / "loop.so"))
    loop, points_loop = library.gradient_loop, library.points_loop
    loop.restype = points_loop.restype = ctypes.c_double
    loop.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_ssize_t, ctypes.c_long]
    points_loop.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_long, ctypes.c_void_p, ctypes.c_ssize_t,
                            ctypes.c_long]
    model = MODELS[name]()
    figures = {}
    draws = None
    for backend in ("cpp", "numba"):
        compiled = compile_model(model, backend=backend, cache=False)
        target = compiled.compiled
        address = target.address if hasattr(target, "address") else ctypes.cast(target, ctypes.c_void_p).value
        point = compiled.starts(1, np.random.default_rng(1), True)[0].copy()
        grad = np.zeros_like(point)
        if draws is None:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", vesko.SamplingWarning)
                run = vesko.sample(model=compiled, chains=1, tune=CYCLED_DRAWS, draws=CYCLED_DRAWS, seed=1,
                                   progress=False, convergence_checks=False)
            draws = np.ascontiguousarray(run.draws[0])
        for key, timed in ((backend, lambda count: loop(address, point.ctypes.data, grad.ctypes.data, point.size,
                                                          count)),
                           (f"{backend} draws", lambda count: points_loop(address, draws.ctypes.data, len(draws),
                                                                          grad.ctypes.data, point.size, count))):
            count = 16
            while True:
                started = time.process_time()
                timed(count)
                seconds = time.process_time() - started
                if seconds > 0.5:
                    break
                count *= 4
            best = seconds / count
            for _ in range(2):
                started = time.process_time()
                timed(count)
                best = min(best, (time.process_time() - started) / count)
            figures[key] = 1e6 * best
    pathlib.Path(out).write_text(json.dumps(figures))


def gradient_costs(names):
    rows = ["| model | CPU µs per gradient, C++ route | CPU µs per gradient, numba route | numba over C++ | "
            f"C++ route, cycling over {CYCLED_DRAWS} draws | numba route, cycling over {CYCLED_DRAWS} draws |",
            "|---|---|---|---|---|---|"]
    for name in names:
        with tempfile.TemporaryDirectory(prefix="vesko-bench-pymc-") as scratch:
            scratch = pathlib.Path(scratch)
            environment = dict(os.environ, PYTENSOR_FLAGS=f"base_compiledir={scratch / 'pytensor'}",
                               NUMBA_CACHE_DIR=str(scratch / "numba"), VESKO_CACHE_DIR=str(scratch / "vesko"))
            subprocess.run([sys.executable, __file__, "--gradients", name, str(scratch / "cost.json")],
                           env=environment, check=True, stdout=subprocess.DEVNULL)
            cost = json.loads((scratch / "cost.json").read_text())
        rows.append(f"| {name} | {cost['cpp']:.2f} | {cost['numba']:.2f} | {cost['numba'] / cost['cpp']:.2f}x | "
                    f"{cost['cpp draws']:.2f} | {cost['numba draws']:.2f} |")
    return rows


def in_fresh_process(sampler, name, chains, tune, draws, compile_only, caches, out):
    environment = dict(os.environ, PYTENSOR_FLAGS=f"base_compiledir={caches / 'pytensor'}",
                       NUMBA_CACHE_DIR=str(caches / "numba"), VESKO_CACHE_DIR=str(caches / "vesko"))
    command = [sys.executable, __file__, "--worker", sampler, name, str(chains), str(tune), str(draws),
               str(int(compile_only)), str(out)]
    subprocess.run(command, env=environment, check=True, stdout=subprocess.DEVNULL)
    figures = json.loads(out.with_suffix(".json").read_text())
    if not compile_only:
        with np.load(out.with_suffix(".npz")) as saved:
            figures["posterior"] = {key: saved[key] for key in saved.files}
    return figures


def run(quick: bool = False, numba_route: bool = False) -> str:
    chains, tune, draws = (4, 300, 300) if quick else (4, 1000, 1000)
    names = QUICK_MODELS if quick else list(MODELS)
    load_before = os.getloadavg()[0]
    rows = ["| model | sampler | compile s, cold | compile CPU s, cold | compile s, warm | sampling s | min bulk ESS | "
            "ESS/s end to end, cold | ESS/s end to end, warm | ESS/s sampling | ESS per 1000 gradients | "
            "divergences | max \\|z\\| vs pm.sample | vesko over it, cold | vesko over it, warm |",
            "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
    verdicts = []
    for name in names:
        figures = {}
        for sampler in RUNNERS:
            if sampler == "vesko (numba)" and not numba_route:
                continue
            with tempfile.TemporaryDirectory(prefix="vesko-bench-pymc-") as scratch:
                scratch = pathlib.Path(scratch)
                cold = in_fresh_process(sampler, name, chains, tune, draws, sampler != "pm.sample", scratch,
                                        scratch / "cold")
                f = in_fresh_process(sampler, name, chains, tune, draws, False, scratch, scratch / "warm")
            f["cold compile"] = cold["compile"]
            f["cold compile cpu"] = cold.get("compile_cpu")
            ess, mcse, mean = ess_and_mcse(f.pop("posterior"))
            f.update(ess=min(ess.values()), mcse=mcse, mean=mean)
            figures[sampler] = f
        reference = figures["pm.sample"]
        for f in figures.values():
            f["rate cold"] = f["ess"] / (f["seconds"] + f["cold compile"])
            f["rate warm"] = f["ess"] / (f["seconds"] + f["compile"])
        mine = figures[VESKO]
        for sampler, f in figures.items():
            shared = [key for key in f["mean"] if key in reference["mean"]]
            z = max(abs(f["mean"][key] - reference["mean"][key]) / np.hypot(f["mcse"][key], reference["mcse"][key])
                    for key in shared) if sampler != "pm.sample" else float("nan")
            f["z"] = z
            ratios = ["", ""] if sampler == VESKO else \
                [f"**{mine['rate ' + kind] / f['rate ' + kind]:.2f}x**" for kind in ("cold", "warm")]
            cpu = "" if f["cold compile cpu"] is None else f"{f['cold compile cpu']:.1f}"
            rows.append(f"| {name} | {sampler} | {f['cold compile']:.1f} | {cpu} | {f['compile']:.1f} | {f['seconds']:.2f} | "
                        f"{f['ess']:.0f} | {f['rate cold']:.1f} | {f['rate warm']:.1f} | {f['ess'] / f['seconds']:.1f} | "
                        f"{1000 * f['ess'] / f['gradients']:.1f} | {f['divergences']:.0f} | "
                        f"{'' if np.isnan(z) else f'{z:.2f}'} | {ratios[0]} | {ratios[1]} |")
        verdicts.append((name, {kind: (mine["rate " + kind] / figures["nutpie (numba)"]["rate " + kind],
                                       mine["rate " + kind] / reference["rate " + kind]) for kind in ("cold", "warm")},
                         mine["z"]))
    load_after = os.getloadavg()[0]
    notes = [f"vesko's ratios are those of its C++ route. {chains} chains of {tune} warm-up and {draws} kept draws each, seed 5, every sampler in its "
             f"defaults otherwise; one-minute load average {load_before:.1f} before and {load_after:.1f} after "
             "on a machine of 2 cores (shared). Cold: empty caches (pytensor's, numba's, vesko's) in a fresh "
             "process; warm: the same caches in another fresh process. PyMC's import is in no compile time.",
             "", "Goals: ESS/s end to end at least 1.5x nutpie's and 5x pm.sample's; posterior means within 4 MCSE "
             "of pm.sample's."]
    for name, kinds, z in verdicts:
        parts = [f"{kind} cache {over_nutpie:.2f}x nutpie ({'met' if over_nutpie >= 1.5 else 'not met'}) and "
                 f"{over_pymc:.2f}x pm.sample ({'met' if over_pymc >= 5 else 'not met'})"
                 for kind, (over_nutpie, over_pymc) in kinds.items()]
        notes.append(f"- {name}: {'; '.join(parts)}; means: max |z| {z:.2f} ({'within' if z <= 4 else 'NOT within'} 4).")
    if "eight schools, centred" in names:
        notes.append("- The centred eight schools' min bulk ESS at one seed is luck: over seeds 1-12 each sampler's "
                     "ranges from about 10 to 300 (section \"Centred eight schools over seeds\"), so its ratios here "
                     "move with the seed and with the last bits of the gradient.")
    costs = gradient_costs(names)
    notes += ["", "Time per log density and gradient of the two compiled routes, at the same jittered start, and "
              f"cycling over {CYCLED_DRAWS} posterior draws of one chain as a run's ever new points do (a C loop of "
              "calls, CPU time, best of three loops of half a second or more):", ""] + costs
    return "\n".join(["## PyMC models", ""] + rows + [""] + notes + [""])


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--gradients":
        gradient_cost(sys.argv[2], sys.argv[3])
        sys.exit(0)
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        sampler, name, chains, tune, draws, compile_only, out = sys.argv[2:9]
        worker(sampler, name, int(chains), int(tune), int(draws), bool(int(compile_only)), out)
        sys.exit(0)
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--numba-route", action="store_true", help="also vesko through pytensor's numba backend")
    arguments = parser.parse_args()
    print(run(arguments.quick, arguments.numba_route))
