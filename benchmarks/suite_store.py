"""Stores: what writing the run into a Zarr store adds (fixed and per draw), peak memory against the number of
draws, and a run whose draws are larger than the memory the process may use.

1. Wall time of vesko.sample with and without store= (default flushes), side by side in interleaved pairs (the
   median of the pairs' differences, their spread, and the fastest of each column; and the CPU time the store
   adds, which a loaded machine disturbs less): 4 chains on worker processes with NumPy
   callables on the benchmark targets (a) a 10-D standard normal, (b) a 100-D Gaussian with standard deviations
   log-spaced from 0.01 to 1, (c) a logistic regression with 25 coefficients and 1000 observations; and 4
   chains on threads with a compiled (numba) 10-D standard normal. Goals: at most +5% with NumPy callables,
   +15% with the compiled target. For (a) and the compiled target the pairs run at two lengths, which splits
   the added time into a fixed part per run and a part per draw (added = fixed + per_draw x draws x chains),
   and gives the run length from which a goal is met. The floor under the fixed part: the files of one stored
   compiled run made again with plain os calls.
2. Peak resident memory of a process that runs one chain of a compiled 100-D standard normal for 10^4 and 10^6
   draws, with the after-sampling checks, with a store and in memory (each in a fresh process; ru_maxrss).
3. A child process whose address space is capped (setrlimit RLIMIT_AS, as `ulimit -v`) below the size of its
   draws runs a compiled 1000-D normal into a store and reads its summary; the same run in memory is refused.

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


def cpu_seconds() -> float:
    """CPU time of this process and of its finished worker processes, all threads (getrusage: microseconds,
    where os.times counts clock ticks of 10 ms)."""
    import resource

    return sum(usage.ru_utime + usage.ru_stime
               for usage in (resource.getrusage(resource.RUSAGE_SELF), resource.getrusage(resource.RUSAGE_CHILDREN)))


CPU_ADDED = {}  # by label of a row: the median of the pairs' differences of CPU time


def pairs(run, rounds, scratch, label=None):
    """(in-memory, stored) wall times of `rounds` interleaved pairs; with a label, the median CPU time the store
    added is kept in CPU_ADDED (on a loaded machine it varies less than the wall time)."""
    plain, stored, cpu_added = [], [], []
    for index in range(rounds):
        path = scratch / f"run{index}.zarr"
        before = cpu_seconds()
        plain.append(timed(lambda: run(None)))
        middle = cpu_seconds()
        stored.append(timed(lambda: run(path)))
        cpu_added.append((cpu_seconds() - middle) - (middle - before))
        shutil.rmtree(path, ignore_errors=True)
    if label is not None:
        CPU_ADDED[label] = float(np.median(cpu_added))
    return np.array(plain), np.array(stored)


def file_floor(store: pathlib.Path, scratch: pathlib.Path, rounds: int = 5) -> tuple:
    """(files, directories, seconds): the store's files and directories made again with plain os calls (mkdir;
    open, write, close and rename each file, as an atomic write does), the fastest of `rounds`: what writing a
    store of that many files costs this machine's file system whatever writes it."""
    files = [(path.relative_to(store), path.stat().st_size) for path in store.rglob("*") if path.is_file()]
    directories = [path.relative_to(store) for path in store.rglob("*") if path.is_dir()]
    best = float("inf")
    for attempt in range(rounds):
        root = scratch / f"floor{attempt}"
        start = time.perf_counter()
        os.mkdir(root)
        for directory in directories:
            os.mkdir(root / directory)
        for relative, size in files:
            path = f"{root}/{relative}"
            descriptor = os.open(f"{path}.partial", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666)
            os.write(descriptor, b"\0" * size)
            os.close(descriptor)
            os.replace(f"{path}.partial", path)
        best = min(best, time.perf_counter() - start)
        shutil.rmtree(root)
    return len(files), len(directories), best


def length_for_goal(fixed: float, per_draw: float, plain_short: float, plain_long: float, short: int, long: int,
                    goal: float) -> str:
    """Draws per chain from which the added time (fixed + per_draw x 4 x draws) is at most `goal` of the in-memory
    time (a straight line through the two lengths' medians)."""
    slope = (plain_long - plain_short) / (long - short)
    base = plain_short - slope * short
    room = goal * slope - 4 * per_draw
    if room <= 0:
        return "never (per-draw cost above the goal)"
    return f"{max(0.0, (fixed - goal * base) / room):,.0f}"


def overhead_row(label, plain, stored) -> str:
    added = float(np.median(stored - plain))
    low, high = np.percentile(stored - plain, [25, 75])
    return (f"| {label} | {plain.min():.3f} | {stored.min():.3f} | {added:+.3f} | {1e3 * (high - low):.1f} | "
            f"{1e3 * CPU_ADDED.get(label, float('nan')):+.1f} | {100.0 * added / float(np.median(plain)):+.1f}% |")


MEMORY_RUN = """
import resource, sys, numpy as np, vesko
sys.path.insert(0, {here!r})
from suite_store import compiled_normal
store = sys.argv[2] if sys.argv[2] != "-" else None
result = vesko.sample(compiled_normal(100), x0=np.zeros(100), chains=1, tune=200, draws=int(sys.argv[1]), seed=1,
                      progress=False, store=store)
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0)
"""

# A child whose address space is capped: the limit is what it has mapped once everything is imported and compiled,
# plus `headroom`; its draws are larger than that limit.
CAPPED_RUN = """
import resource, sys, time, numpy as np, vesko, zarr
sys.path.insert(0, {here!r})
from suite_store import compiled_normal
n, draws, headroom = 1000, int(sys.argv[1]), int(sys.argv[2]) * 2**20
target = compiled_normal(n)
vesko.sample(target, x0=np.zeros(n), chains=1, tune=20, draws=20, seed=1, progress=False, convergence_checks=False)
mapped = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
limit = mapped + headroom
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
try:
    vesko.sample(target, x0=np.zeros(n), chains=1, tune=200, draws=draws, seed=1, progress=False)
    print("in memory: ran (unexpected)")
except Exception as error:  # refused by the memory check, or failing to allocate
    print("in memory:", type(error).__name__, str(error).splitlines()[0][:120])
start = time.perf_counter()
result = vesko.sample(target, x0=np.zeros(n), chains=1, tune=200, draws=draws, seed=1, progress=False,
                      store=sys.argv[3])
seconds = time.perf_counter() - start
last = result._run.read_rows("posterior", "x", [0], draws, columns=slice(0, 1))  # one coordinate, read back
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
print(f"RESULT {{limit / 2**20:.0f}} {{draws * n * 8 / 2**20:.0f}} {{peak:.0f}} {{seconds:.1f}} "
      f"{{float(np.std(last)):.3f}}")
"""


def peak_memory(draws: int, store) -> float:
    output = subprocess.run([sys.executable, "-c", MEMORY_RUN.format(here=str(HERE)), str(draws), str(store or "-")],
                            check=True, capture_output=True, text=True).stdout
    return float(output.strip().splitlines()[-1])


def capped_run(draws: int, headroom_mb: int, store) -> list:
    # glibc gives each thread an arena of address space; under a cap on it, as with `ulimit -v`, they are limited.
    environment = dict(os.environ, MALLOC_ARENA_MAX="2")
    process = subprocess.run([sys.executable, "-c", CAPPED_RUN.format(here=str(HERE)), str(draws), str(headroom_mb),
                              str(store)], capture_output=True, text=True, env=environment)
    if process.returncode != 0:
        return [f"the capped run failed (exit {process.returncode}): {process.stderr.strip().splitlines()[-1:]}"]
    lines = process.stdout.strip().splitlines()
    refused = next((line for line in lines if line.startswith("in memory:")), "in memory: ?")
    limit, size, peak, seconds, ess = next(line for line in lines if line.startswith("RESULT")).split()[1:]
    return [f"Address space capped at {limit} MB (what the process had mapped after its imports and a first "
            f"compiled run, plus {headroom_mb} MB); draws of {size} MB (one chain, {draws:,} draws of a compiled "
            f"1000-D normal). {refused.replace('in memory:', 'In memory:')}. With a store it finished, checks after "
            f"sampling included (read from the store block by block), in {seconds} s with peak RSS {peak} MB; the "
            f"first coordinate's {draws:,} draws read back have standard deviation {ess} (1 expected)."]


def run(quick: bool = False) -> str:
    # Pairs: more of the short runs, whose differences are a few milliseconds on a shared machine.
    tune, draws, rounds, short_rounds = (300, 600, 3, 5) if quick else (1000, 2000, 5, 15)
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="vesko-store-bench-"))
    import zarr  # noqa: F401 - imported once, as a user's session would, not timed in the first store run

    lines = ["## Stores: added wall time and peak memory", "",
             f"Load average before: {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs (a shared machine: the two "
             f"columns of a row are measured in interleaved pairs, {short_rounds} for (a), {rounds} for (b) and (c), "
             f"{2 * short_rounds} for the compiled target; 'added' is the median of the pairs' differences, relative "
             "to the median in-memory time; 'spread' is the interquartile range of those differences; 'CPU added' "
             "the median of the pairs' differences of CPU time, all threads and worker processes).", "",
             f"### Added wall time: 4 chains, {tune} warm-up iterations and {draws} draws each", "",
             "| target | in memory, fastest (s) | with store, fastest (s) | added (s) | spread (ms) | CPU added (ms) "
             "| added |",
             "| --- | ---: | ---: | ---: | ---: | ---: | ---: |"]
    split_rows = []
    try:
        for label, function, n in numpy_targets():
            def sample_numpy(store, function=function, n=n, draws=draws):
                vesko.sample(value_and_grad=function, x0=np.full(n, 0.1), chains=4, tune=tune, draws=draws, seed=2,
                             progress=False, convergence_checks=False, store=store)
            sample_numpy(None)
            row = f"{label}, NumPy callables, processes"
            plain, stored = pairs(sample_numpy, short_rounds if n <= 10 else rounds, scratch, row)
            lines.append(overhead_row(row, plain, stored))
            if n == 10:
                split_rows.append((label + ", NumPy, processes", draws, plain, stored, sample_numpy, 0.05))
        target = compiled_normal(10)

        def sample_compiled(store, draws=draws):
            vesko.sample(target, x0=np.full(10, 0.1), chains=4, tune=tune, draws=draws, seed=2, progress=False,
                         convergence_checks=False, store=store)
        sample_compiled(None)
        row = "10-D normal, compiled (numba), threads"
        plain, stored = pairs(sample_compiled, 2 * short_rounds, scratch, row)
        lines.append(overhead_row(row, plain, stored))
        split_rows.append(("10-D normal, compiled, threads", draws, plain, stored, sample_compiled, 0.15))

        long_draws = 10 * draws
        lines += ["", f"### Fixed and per-draw cost (4 chains; {draws} and {long_draws} draws, {tune} warm-up)", "",
                  "| target | added at " + f"{draws}" + " draws (s) | added at " + f"{long_draws}" +
                  " draws (s) | fixed per run (ms) | per draw (us) | added at " + f"{long_draws} draws | "
                  "goal | goal met from (draws per chain) |",
                  "| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"]
        for label, short, plain, stored, sampler, goal in split_rows:
            long_plain, long_stored = pairs(lambda store: sampler(store, draws=long_draws), short_rounds, scratch)
            added_short = float(np.median(stored - plain))
            added_long = float(np.median(long_stored - long_plain))
            per_draw = (added_long - added_short) / (4 * (long_draws - short))
            fixed = added_short - per_draw * 4 * short
            reach = length_for_goal(fixed, per_draw, float(np.median(plain)), float(np.median(long_plain)), short,
                                    long_draws, goal)
            lines.append(f"| {label} | {added_short:+.3f} | {added_long:+.3f} | {1e3 * fixed:+.0f} | "
                         f"{1e6 * per_draw:+.2f} | {100.0 * added_long / float(np.median(long_plain)):+.1f}% | "
                         f"{100 * goal:.0f}% | {reach} |")
        lines.append(f"\nLoad average after: {os.getloadavg()[0]:.1f}.")

        sampler = split_rows[-1][4]
        sampler(scratch / "floor.zarr")
        files, directories, seconds = file_floor(scratch / "floor.zarr", scratch)
        shutil.rmtree(scratch / "floor.zarr")
        lines += ["", f"The floor under the fixed cost: the compiled run's store ({draws} draws) is {files} files in "
                  f"{directories} directories (one document per group and array, one file per chunk, one state "
                  f"record per chain). Making them again with plain os calls, no zarr (mkdir; open, write, close, "
                  f"rename), takes {1e3 * seconds:.1f} ms on this machine, {1e6 * seconds / files:.0f} us a file: "
                  f"against the in-memory run's {1e3 * float(np.median(split_rows[-1][2])):.0f} ms, that alone is "
                  f"{100 * seconds / float(np.median(split_rows[-1][2])):.0f}%."]

        lines += ["", "### Peak memory (one chain, compiled 100-D normal, 200 warm-up iterations, with the checks "
                  "after sampling)", "",
                  "| draws | values drawn (MB) | peak RSS with store (MB) | peak RSS in memory (MB) |",
                  "| ---: | ---: | ---: | ---: |"]
        for count in (10_000, 1_000_000):
            with_store = peak_memory(count, scratch / f"memory{count}.zarr")
            shutil.rmtree(scratch / f"memory{count}.zarr", ignore_errors=True)
            in_memory = peak_memory(count, None)
            lines.append(f"| {count:,} | {count * 100 * 8 / 2**20:,.0f} | {with_store:,.0f} | {in_memory:,.0f} |")

        lines += ["", "### Draws larger than the memory allowed to the process", ""]
        lines += capped_run(20_000 if quick else 130_000, 400, scratch / "capped.zarr")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    print(run(quick=parser.parse_args().quick))
