"""The adaptive sampler's own cost per gradient, in instructions (valgrind's callgrind).

vesko's adaptive NUTS (vesko._core.adaptive_nuts_chain) and nutpie's NUTS sample the same numba
function, an n-dimensional standard normal f(x, grad), at n = 10, 100, 1000 and 10,000: vesko
through vesko.compiled.numba_target, nutpie through a numba cfunc of its model interface that
calls f (no checks added around it). Each sampler's instructions per gradient are the
difference of two runs that differ only in their number of draws (same seed, same warm-up),
over the difference of their gradient counts; f's own instructions per call (counted the same
way, in a numba loop) are subtracted. The hand-fused floor (benchmarks/fused_floor.cpp) is the
same work per leaf written as three plain passes, for baseline x86-64 and for AVX2+FMA.
vesko's rows: the kernel variant chosen on this machine, and the baseline (VESKO_KERNELS=
baseline). Then wall time per gradient at n = 10,000, the two samplers side by side.

    python benchmarks/suite_callgrind.py [--quick]
"""

from __future__ import annotations

import argparse
import os
import pathlib
import shutil
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import suite_compiled  # noqa: E402  (its callgrind and build helpers)

SIZES = [10, 100, 1000, 10000]
TUNE = 200
SEED = 1

CHILD = """
import sys, threading, time
import numpy as np
sys.path.insert(0, {bench!r})
import suite_callgrind as s
kind, n, draws = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
out = {{}}
run = threading.Thread(target=lambda: out.update(s.run_sampler(kind, n, draws)))
run.start()
run.join()
print(out["n_grads"], out["seconds"])
"""


def numba_function():
    import numba

    @numba.njit
    def std_normal(x, grad):
        total = 0.0
        for i in range(x.shape[0]):
            total += x[i] * x[i]
        if grad is not None:
            for i in range(x.shape[0]):
                grad[i] = -x[i]
        return -0.5 * total

    return std_normal


def nutpie_model(f, n):
    """A compiled nutpie model whose log density is the numba function f, through nutpie's C interface."""
    import numba
    import numpy as np
    from nutpie.compile_pymc import CompiledPyMCModel

    logp_sig = numba.types.int64(numba.types.uint64, numba.types.CPointer(numba.types.double),
                                 numba.types.CPointer(numba.types.double), numba.types.CPointer(numba.types.double),
                                 numba.types.voidptr)

    @numba.cfunc(logp_sig)
    def logp(dim, x_, grad_, logp_, user_data_):
        x = numba.carray(x_, (n,))
        grad = numba.carray(grad_, (n,))
        out = numba.carray(logp_, (1,))
        out[0] = f(x, grad)
        return 0

    expand_sig = numba.types.int64(numba.types.uint64, numba.types.uint64, numba.types.CPointer(numba.types.double),
                                   numba.types.CPointer(numba.types.double), numba.types.voidptr)

    @numba.cfunc(expand_sig)
    def expand(dim, expanded, x_, out_, user_data_):
        x = numba.carray(x_, (n,))
        out = numba.carray(out_, (n,))
        out[:] = x
        return 0

    return CompiledPyMCModel(
        _n_dim=n, dims={}, _coords={}, _shapes={"x": (n,)}, compiled_logp_func=logp, compiled_expand_func=expand,
        initial_point_func=lambda seed: np.full(n, 0.5), shared_data={}, user_data=np.zeros(1), n_expanded=n,
        shape_info=(["x"], [slice(0, n)], [(n,)]), logp_func=None, expand_func=None)


def run_sampler(kind, n, draws):
    """One run; returns the gradients it took and its seconds (compilation and warm-up runs apart)."""
    import numpy as np

    f = numba_function()
    if kind == "target":  # f alone, `draws` calls in a numba loop
        import numba

        @numba.njit
        def calls(x, grad, k):
            total = 0.0
            for _ in range(k):
                total += f(x, grad)
            return total

        x, grad = np.full(n, 0.5), np.empty(n)
        calls(x, grad, 1)
        start = time.perf_counter()
        calls(x, grad, draws)
        return {"n_grads": draws, "seconds": time.perf_counter() - start}
    if kind == "vesko":
        import vesko
        from vesko.compiled import numba_target

        target = numba_target(f)
        words = np.random.SeedSequence(SEED).generate_state(8)
        start = time.perf_counter()
        result = vesko._core.adaptive_nuts_chain(target, np.full(n, 0.5), draws=draws, tune=TUNE, seed_words=words)
        if result["error"] is not None:
            raise result["error"]
        return {"n_grads": int(result["n_grad_evals"]), "seconds": time.perf_counter() - start}
    import nutpie

    model = nutpie_model(f, n)
    start = time.perf_counter()
    trace = nutpie.sample(model, chains=1, cores=1, tune=TUNE, draws=draws, seed=SEED, progress_bar=False)
    seconds = time.perf_counter() - start
    n_grads = int(trace.sample_stats["n_steps"].values.sum())
    if "warmup_sample_stats" in trace.groups():
        n_grads += int(trace.warmup_sample_stats["n_steps"].values.sum())
    return {"n_grads": n_grads, "seconds": seconds}


def child(kind, n, draws, env=None):
    command = [sys.executable, "-c", CHILD.format(bench=str(HERE)), kind, str(n), str(draws)]
    out = subprocess.run(command, capture_output=True, text=True, check=True, env=env).stdout.split()
    return int(out[0]), float(out[1])


def with_env(**updates):
    env = dict(os.environ, PYTHONHASHSEED="0")
    env.update(updates)
    return env


def per_gradient(kind, n, short, long, env_updates=None):
    """Instructions per gradient: the difference of two runs over the difference of their gradients."""
    saved = dict(os.environ)
    os.environ.update(env_updates or {})
    try:
        grads = [child(kind, n, draws, with_env(**(env_updates or {})))[0] for draws in (short, long)]
        counts = [suite_compiled.callgrind_instructions([sys.executable, "-c", CHILD.format(bench=str(HERE)), kind,
                                                         str(n), str(draws)]) for draws in (short, long)]
    finally:
        os.environ.clear()
        os.environ.update(saved)
    return (counts[1] - counts[0]) / (grads[1] - grads[0])


def floor_per_gradient(binary, n, variant, leaves):
    counts = [suite_compiled.callgrind_instructions([str(binary), str(n), str(k), variant]) for k in leaves]
    grads = [suite_compiled.callgrind_instructions([str(binary), str(n), str(k), "gradient"]) for k in leaves]
    return ((counts[1] - counts[0]) - (grads[1] - grads[0])) / (leaves[1] - leaves[0])


def cpu_flags():
    try:
        for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("flags"):
                return set(line.split(":", 1)[1].split())
    except OSError:
        pass
    return set()


def dispatched_variant():
    """The kernel variant vesko picks here (src/mcmc/adaptive/leaf_kernels.hpp), under valgrind too."""
    flags = cpu_flags()
    if {"avx2", "fma"} <= flags:
        return "avx512" if "avx512f" in flags and not has_avx512() else "avx2"
    return "baseline"


def has_avx512():
    try:
        return "avx512f" in pathlib.Path("/proc/cpuinfo").read_text()
    except OSError:
        return False


def run(quick: bool = False) -> str:
    lines = ["## The adaptive sampler's cost per gradient (callgrind)", ""]
    if shutil.which("valgrind") is None:
        return "\n".join(lines + ["valgrind is not installed: not measured.", ""])
    if has_avx512():  # valgrind runs no AVX-512: numba must not emit it
        os.environ["NUMBA_CPU_NAME"] = "haswell"
    chosen = dispatched_variant()
    sizes = [10, 1000] if quick else SIZES
    binary = suite_compiled.reference_program("fused_floor")
    rows = ["| n | vesko, " + chosen + " kernels: Ir per gradient (per coordinate) | vesko, baseline kernels | "
            "nutpie | vesko ÷ nutpie | hand-fused floor, AVX2+FMA / baseline (per coordinate) | "
            "vesko ÷ floor, same ISA | target f (per coordinate) |", "|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for n in sizes:
        draws = (400, 1600) if n <= 100 else (200, 600) if n <= 1000 else (100, 300)
        calls = (1000, 5000)
        target = per_gradient("target", n, *calls)
        ours = per_gradient("vesko", n, *draws) - target
        ours_base = per_gradient("vesko", n, *draws, env_updates={"VESKO_KERNELS": "baseline"}) - target
        peer = per_gradient("nutpie", n, *draws) - target
        leaves = (200, 1000) if n <= 1000 else (50, 250)
        floor_wide = floor_per_gradient(binary, n, "avx2", leaves)
        floor_base = floor_per_gradient(binary, n, "baseline", leaves)
        same_isa_floor = floor_wide if chosen != "baseline" else floor_base
        rows.append(f"| {n:,} | {ours:,.0f} ({ours / n:.1f}) | {ours_base:,.0f} ({ours_base / n:.1f}) | "
                    f"{peer:,.0f} ({peer / n:.1f}) | **{ours / peer:.2f}** | {floor_wide / n:.1f} / "
                    f"{floor_base / n:.1f} | **{ours / same_isa_floor:.2f}** | {target:,.0f} ({target / n:.1f}) |")
    notes = [f"Sampling phase only: runs of {TUNE} warm-up iterations and two numbers of draws, seed {SEED}; "
             "instructions of the difference over the difference of gradients, the target's own instructions per "
             "call subtracted. `PYTHONHASHSEED=0`" + (", `NUMBA_CPU_NAME=haswell`" if has_avx512() else "") +
             f". Kernels chosen on this machine: {chosen}. Goals: at n = 1000 and 10,000, at most 0.8x nutpie "
             "and within 1.5x the floor of the same instruction set; n = 10 no dearer than before (1,814)."]
    # Wall time per gradient at n = 10,000, side by side, interleaved, fastest of the rounds.
    n, draws = 10000, (100 if quick else 400)
    best = {"vesko": float("inf"), "nutpie": float("inf")}
    load = os.getloadavg()[0]
    for _ in range(2 if quick else 3):
        for kind in best:
            grads, seconds = child(kind, n, draws, with_env())
            best[kind] = min(best[kind], seconds / grads)
    rows_wall = ["| n = 10,000, iid normal, numba target | µs per gradient (fastest of rounds) | ratio to nutpie |",
                 "|---|---:|---:|",
                 f"| vesko adaptive NUTS | {best['vesko'] * 1e6:.1f} | **{best['vesko'] / best['nutpie']:.2f}** |",
                 f"| nutpie | {best['nutpie'] * 1e6:.1f} | 1.00 |"]
    notes_wall = [f"Whole runs ({TUNE} warm-up iterations, {draws} draws; seconds over all gradients, the target "
                  "included), the two samplers alternating. One-minute load average of the shared machine "
                  f"before and after: {load:.1f} / {os.getloadavg()[0]:.1f}. Goal: vesko below nutpie."]
    return "\n".join(lines + rows + [""] + notes + ["", "### Wall time per gradient", ""] + rows_wall + [""]
                     + notes_wall + [""])


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    print(run(parser.parse_args().quick))
