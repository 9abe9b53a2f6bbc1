"""Stores: what writing the run into a Zarr store adds, and peak memory against the number of draws.

1. Wall time of vesko.sample with and without store= (defaults: flush every 1000 iterations or 10 s), side by
   side in interleaved rounds (the fastest of the rounds each): 4 chains on worker processes with NumPy
   callables on the benchmark targets (a) a 10-D standard normal, (b) a 100-D Gaussian with standard deviations
   log-spaced from 0.01 to 1, (c) a logistic regression with 25 coefficients and 1000 observations; and 4
   chains on threads with a compiled (numba) 10-D standard normal. Goals: at most +5% with NumPy callables,
   +15% with the compiled target.
2. Peak resident memory of a process that runs one chain of a compiled 100-D standard normal for 10^4 and 10^6
   draws (also with --quick), with a store and in memory (each in a fresh process; ru_maxrss).

    python benchmarks/suite_store.py [--quick]
"""

from __future__ import annotations

import argparse
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

import vesko

HERE = pathlib.Path(__file__).resolve().parent


def numpy_targets():
    rng = np.random.default_rng(0)
    sds = np.logspace(-2, 0, 100)
    inv_var = 1.0 / sds**2
    design = rng.normal(size=(1000, 25))
    truth = rng.normal(size=25)
    outcome = (rng.uniform(size=1000) < 1.0 / (1.0 + np.exp(-design @ truth))).astype(float)

    def std_normal(x):
        return -0.5 * float(x @ x), -x

    def scaled(x):
        return -0.5 * float(x @ (inv_var * x)), -inv_var * x

    def logistic(x):
        eta = design @ x
        log_lik = float(outcome @ eta - np.logaddexp(0.0, eta).sum())
        grad = design.T @ (outcome - np.exp(-np.logaddexp(0.0, -eta))) - x
        return log_lik - 0.5 * float(x @ x), grad

    return [("(a) 10-D normal", std_normal, 10), ("(b) 100-D scaled Gaussian", scaled, 100),
            ("(c) logistic regression, 25 coefficients", logistic, 25)]


def compiled_normal(n):
    import numba

    from vesko.compiled import numba_target

    @numba.njit
    def std_normal(x, grad):
        total = 0.0
        for i in range(x.shape[0]):
            total += x[i] * x[i]
            if grad is not None:
                grad[i] = -x[i]
        return -0.5 * total

    return numba_target(std_normal)


def timed(function) -> float:
    start = time.perf_counter()
    function()
    return time.perf_counter() - start


def overhead(label, run, rounds, scratch) -> str:
    """Fastest of `rounds` interleaved runs without and with a store."""
    plain, stored = [], []
    for index in range(rounds):
        path = scratch / f"run{index}.zarr"
        plain.append(timed(lambda: run(None)))
        stored.append(timed(lambda: run(path)))
        shutil.rmtree(path, ignore_errors=True)
    best_plain, best_stored = min(plain), min(stored)
    return (f"| {label} | {best_plain:.2f} | {best_stored:.2f} | {100.0 * (best_stored / best_plain - 1.0):+.1f}% |")


MEMORY_RUN = """
import resource, sys, numpy as np, vesko
sys.path.insert(0, {here!r})
from suite_store import compiled_normal
store = sys.argv[2] if sys.argv[2] != "-" else None
result = vesko.sample(compiled_normal(100), x0=np.zeros(100), chains=1, tune=200, draws=int(sys.argv[1]), seed=1,
                      progress=False, convergence_checks=False, store=store)
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0)
"""


def peak_memory(draws: int, store) -> float:
    output = subprocess.run([sys.executable, "-c", MEMORY_RUN.format(here=str(HERE)), str(draws), str(store or "-")],
                            check=True, capture_output=True, text=True).stdout
    return float(output.strip().splitlines()[-1])


def run(quick: bool = False) -> str:
    tune, draws, rounds = (300, 600, 2) if quick else (1000, 2000, 3)
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="vesko-store-bench-"))
    lines = ["## Stores: added wall time and peak memory", "",
             f"Load average before: {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs (a shared machine: compare "
             "the two columns of a row, measured in interleaved rounds, fastest of "
             f"{rounds}).", "",
             f"### Added wall time: 4 chains, {tune} warm-up iterations and {draws} draws each", "",
             "| target | in memory (s) | with store (s) | added |", "| --- | ---: | ---: | ---: |"]
    try:
        for label, function, n in numpy_targets():
            def sample_numpy(store, function=function, n=n):
                vesko.sample(value_and_grad=function, x0=np.full(n, 0.1), chains=4, tune=tune, draws=draws, seed=2,
                             progress=False, convergence_checks=False, store=store)
            lines.append(overhead(f"{label}, NumPy callables, processes", sample_numpy, rounds, scratch))
        target = compiled_normal(10)

        def sample_compiled(store):
            vesko.sample(target, x0=np.full(10, 0.1), chains=4, tune=tune, draws=draws, seed=2, progress=False,
                         convergence_checks=False, store=store)
        lines.append(overhead("10-D normal, compiled (numba), threads", sample_compiled, rounds + 2, scratch))
        lines.append(f"\nLoad average after: {os.getloadavg()[0]:.1f}.")

        lines += ["", "### Peak memory (one chain, compiled 100-D normal, 200 warm-up iterations)", "",
                  "| draws | values drawn (MB) | peak RSS with store (MB) | peak RSS in memory (MB) |",
                  "| ---: | ---: | ---: | ---: |"]
        for count in (10_000, 1_000_000):
            with_store = peak_memory(count, scratch / f"memory{count}.zarr")
            shutil.rmtree(scratch / f"memory{count}.zarr", ignore_errors=True)
            in_memory = peak_memory(count, None)
            lines.append(f"| {count:,} | {count * 100 * 8 / 2**20:,.0f} | {with_store:,.0f} | {in_memory:,.0f} |")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    print(run(quick=parser.parse_args().quick))
