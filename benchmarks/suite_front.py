"""vesko.sample end to end against nutpie.sample (and PyMC's pm.sample for reference), and the front door's
own cost.

1. ESS per second: 4 chains x (1000 tune + 1000 draws) on the adaptive NUTS targets (a) 10-D standard
   normal, (b) 100-D diagonal Gaussian with standard deviations log-spaced from 0.01 to 1, (c) Bayesian
   logistic regression (25 coefficients, N(0, 1) prior, 1000 observations, fixed seed). vesko and nutpie get
   the same NumPy callable (log density and gradient from one call); the wall time covers everything from
   the call (nutpie: from building its model) to the returned draws. ESS is ArviZ's bulk ESS, the smallest
   over coordinates. PyMC writes the same models in PyMC and compiles them, so it is another category.
2. Front-door cost on the 10-D normal: 4 chains of 20 + 20 iterations, where sampling itself takes a few
   ms; the cost is vesko.sample's wall time minus the same four chains run by calling the core directly,
   in turn, in this process (median of repeats).

    python3 benchmarks/suite_front.py [--quick]
"""

from __future__ import annotations

import os
import statistics
import sys
import time
import warnings

import numpy as np

import vesko
from vesko import _core

CHAINS = 4


# ---- Targets ------------------------------------------------------------------------------------------------

def normal_target(n):
    def value_and_grad(x):
        return -0.5 * float(x @ x), -x

    return value_and_grad


def diagonal_target():
    sd = np.logspace(-2, 0, 100)
    precision = 1.0 / sd**2

    def value_and_grad(x):
        scaled = precision * x
        return -0.5 * float(x @ scaled), -scaled

    return value_and_grad


def logistic_data():
    rng = np.random.default_rng(20261216)
    features = rng.standard_normal((1000, 25))
    beta = rng.standard_normal(25) * 0.5
    labels = (rng.uniform(size=1000) < 1.0 / (1.0 + np.exp(-features @ beta))).astype(float)
    return features, labels


def logistic_target():
    features, labels = logistic_data()

    def value_and_grad(beta):
        eta = features @ beta
        log_density = float(labels @ eta - np.logaddexp(0.0, eta).sum() - 0.5 * beta @ beta)
        grad = features.T @ (labels - 1.0 / (1.0 + np.exp(-eta))) - beta
        return log_density, grad

    return value_and_grad


TARGETS = {
    "(a) 10-D normal": (10, lambda: normal_target(10)),
    "(b) 100-D diagonal": (100, diagonal_target),
    "(c) logistic regression": (25, logistic_target),
}


def _arviz():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        import arviz
    return arviz


def min_bulk_ess(draws):
    arviz = _arviz()
    ess = arviz.ess(arviz.convert_to_dataset(np.asarray(draws)), method="bulk")
    return float(np.min(np.asarray(ess[list(ess.data_vars)[0]])))


# ---- Runners ------------------------------------------------------------------------------------------------

def run_vesko(n, make, draws, tune, **options):
    value_and_grad = make()
    start = time.perf_counter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", vesko.SamplingWarning)
        result = vesko.sample(value_and_grad=value_and_grad, x0=np.zeros(n), chains=CHAINS, draws=draws, tune=tune,
                              seed=1, progress=False, convergence_checks=False, **options)
    elapsed = time.perf_counter() - start
    grads = int(np.sum(result.n_grad_evals)) if result.n_grad_evals is not None else 0
    return elapsed, min_bulk_ess(result.draws), grads


def run_nutpie(n, make, draws, tune):
    import nutpie
    from nutpie.compiled_pyfunc import from_pyfunc

    start = time.perf_counter()
    value_and_grad = make()

    # nutpie calls these with its model's shared data as keywords (none here).
    def logp(x, **shared):
        return value_and_grad(x)

    def make_logp_fn():
        return logp

    def make_expand_fn(seed1, seed2, chain):
        return lambda x, **shared: {"x": np.asarray(x)}

    model = from_pyfunc(n, make_logp_fn, make_expand_fn, [np.dtype("float64")], [(n,)], ["x"])
    idata = nutpie.sample(model, draws=draws, tune=tune, chains=CHAINS, cores=min(CHAINS, os.cpu_count() or 1),
                          seed=1, progress_bar=False, save_warmup=True)
    elapsed = time.perf_counter() - start
    draws_array = np.asarray(idata.posterior["x"])
    grads = sum(int(np.asarray(group["n_steps"]).sum()) for group in (idata.sample_stats, idata.warmup_sample_stats))
    return elapsed, min_bulk_ess(draws_array), grads


def run_pymc(name, n, draws, tune):
    import logging

    import pymc as pm

    logging.getLogger("pymc").setLevel(logging.ERROR)

    start = time.perf_counter()
    with pm.Model():
        if name.startswith("(a)"):
            pm.Normal("x", 0.0, 1.0, shape=n)
        elif name.startswith("(b)"):
            pm.Normal("x", 0.0, np.logspace(-2, 0, 100), shape=n)
        else:
            features, labels = logistic_data()
            beta = pm.Normal("x", 0.0, 1.0, shape=n)
            pm.Bernoulli("y", logit_p=pm.math.dot(features, beta), observed=labels)
        idata = pm.sample(draws=draws, tune=tune, chains=CHAINS, cores=min(CHAINS, os.cpu_count() or 1),
                          random_seed=1, progressbar=False, compute_convergence_checks=False)
    elapsed = time.perf_counter() - start
    return elapsed, min_bulk_ess(np.asarray(idata.posterior["x"])), 0


def peer_available(module):
    try:
        __import__(module)
        return True
    except Exception:
        return False


# ---- Front-door cost ----------------------------------------------------------------------------------------

def direct_chains(value_and_grad, n, draws, tune):
    streams = np.random.SeedSequence(1).spawn(CHAINS)
    for stream in streams:
        _core.adaptive_nuts_chain(value_and_grad, np.zeros(n), draws=draws, tune=tune,
                                  seed_words=stream.generate_state(8))


def median_time(call, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def front_door_cost(repeats):
    n, draws, tune = 10, 20, 20
    value_and_grad = normal_target(n)
    direct = median_time(lambda: direct_chains(value_and_grad, n, draws, tune), repeats)
    rows = []
    places = [("one core (in turn)", dict(cores=1), 0.010), ("threads, 2 cores", dict(cores=2, backend="threads"),
                                                             0.010),
              ("processes, 2 cores", dict(cores=2), 0.300)]
    from vesko._parallel import process_context

    # Worker processes fork while this process has no other thread, else start from a fork server.
    start_method = process_context(None).get_start_method()
    places[-1] = (f"processes ({start_method}), 2 cores", places[-1][1], places[-1][2])
    for label, options, goal in places:
        for checks in (False, True):
            def call():
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore", vesko.SamplingWarning)
                    vesko.sample(value_and_grad=value_and_grad, x0=np.zeros(n), chains=CHAINS, draws=draws,
                                 tune=tune, seed=1, progress=False, convergence_checks=checks, **options)
            call()  # warm: imports, the process server
            cost = median_time(call, repeats) - direct
            rows.append((label, checks, cost, goal))
    return direct, rows


# ---- The section --------------------------------------------------------------------------------------------

def run(quick: bool = False) -> str:
    draws = tune = 300 if quick else 1000
    lines = ["## vesko.sample end to end (suite_front.py)", "",
             f"ESS/s: {CHAINS} chains x ({tune} tune + {draws} draws), one NumPy callable returning (log density, "
             "gradient) for vesko and nutpie; wall time from the call to the returned draws (nutpie: including "
             "building its model from the callable); ESS = smallest bulk ESS over coordinates (ArviZ). vesko runs "
             "its default (worker processes, cores = min(chains, CPUs)).", "",
             "| target | sampler | wall s | min bulk ESS | ESS/s | gradients (warm-up included) "
             "| vesko ESS/s ÷ this |",
             "|---|---|---|---|---|---|---|"]
    peers = [("nutpie.sample", "nutpie")]
    have_pymc = peer_available("pymc")
    for name, (n, make) in TARGETS.items():
        elapsed, ess, grads = run_vesko(n, make, draws, tune)
        vesko_rate = ess / elapsed
        lines.append(f"| {name} | vesko.sample | {elapsed:.2f} | {ess:.0f} | {vesko_rate:.0f} | {grads} | 1.00 |")
        for label, module in peers:
            if not peer_available(module):
                lines.append(f"| {name} | {label} | not installed | | | | |")
                continue
            elapsed, ess, grads = run_nutpie(n, make, draws, tune)
            lines.append(f"| {name} | {label} | {elapsed:.2f} | {ess:.0f} | {ess / elapsed:.0f} | "
                         f"{grads or ''} | {vesko_rate / (ess / elapsed):.2f} |")
        if have_pymc:
            elapsed, ess, _ = run_pymc(name, n, draws, tune)
            lines.append(f"| {name} | pm.sample (compiled model; reference) | {elapsed:.2f} | {ess:.0f} | "
                         f"{ess / elapsed:.0f} | | {vesko_rate / (ess / elapsed):.2f} |")
    if not have_pymc:
        lines += ["", "PyMC is not installed here, so its reference rows are missing."]

    direct, rows = front_door_cost(repeats=5 if quick else 15)
    lines += ["", f"Front-door cost on the 10-D normal ({CHAINS} chains x (20 + 20) iterations; the same chains "
                  f"called directly on the core in turn take {direct * 1e3:.1f} ms): vesko.sample's median wall "
                  "time minus that.", "",
              "| where chains run | R-hat/ESS checks | cost ms | goal ms | met |", "|---|---|---|---|---|"]
    for label, checks, cost, goal in rows:
        met = "yes" if cost <= goal else "no"
        if checks:
            met = "(checks are extra)"
        lines.append(f"| {label} | {'on' if checks else 'off'} | {cost * 1e3:.1f} | {goal * 1e3:.0f} | {met} |")
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    print(run(quick="--quick" in sys.argv))
