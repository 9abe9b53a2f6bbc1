"""The adaptive sampler's own cost per gradient, in instructions (valgrind's callgrind).

vesko's adaptive NUTS (vesko._core.adaptive_nuts_chain) and nutpie's NUTS sample the same numba
function, an n-dimensional standard normal f(x, grad), at n = 10, 100, 1000 and 10,000: vesko
through vesko.compiled.numba_target, nutpie through a numba cfunc of its model interface that
calls f (no checks added around it). Each sampler's instructions per gradient are the
difference of two runs that differ only in their number of draws (same seed, same warm-up),
over the difference of their gradient counts; f's own instructions per call (counted the same
way, in a numba loop) are subtracted. vesko runs the kernel variant it chooses on this machine
(under valgrind, which reports AVX2 and FMA but never AVX-512).

Both runs happen in one process under `valgrind --tool=callgrind --instr-atstart=no`: the
interpreter's start, the imports and numba's compilation run uninstrumented (at valgrind's base
speed, several times faster than under callgrind's instrumentation), and the marks of
benchmarks/callgrind_marks.c (through ctypes) switch the instrumentation on for each run alone
and write its count. A small run before them, uninstrumented, takes the one-off costs of a
first call.

The same sampler on a C++ target (benchmarks/adaptive_cost.cpp, no Python or numba around it;
the target's share read from callgrind's inclusive count of counted_target_t::operator()), and
the hand-fused floor (benchmarks/fused_floor.cpp: the work of a leaf as three plain passes, no
tree, no momentum refresh; and the momentum refresh apart), for baseline x86-64 and for AVX2+FMA;
vesko's baseline kernels (VESKO_KERNELS=baseline) are measured on this route. Then wall and CPU
time per gradient at n = 10,000, the two samplers side by side.

Needs valgrind (Debian's package ships callgrind.h) and a C compiler; nutpie and numba
(benchmarks/requirements.txt).

    python benchmarks/suite_callgrind.py [--quick]
"""

from __future__ import annotations

import argparse
import concurrent.futures
import ctypes
import os
import pathlib
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import suite_compiled  # noqa: E402  (its build helpers)

SIZES = [10, 100, 1000, 10000]
TUNE = 200
SEED = 1
WORKERS = 4  # valgrind processes at once

CHILD = """
import sys
sys.path.insert(0, {bench!r})
import suite_callgrind as s
s.child_main(sys.argv[1:])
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


def make_runner(kind, n):
    """Compiles what `kind` needs and returns run(count, marks) -> gradients, which marks only the run itself."""
    import numpy as np

    f = numba_function()
    if kind == "target":  # f alone, `count` calls in a numba loop
        import numba

        @numba.njit
        def calls(x, grad, k):
            total = 0.0
            for _ in range(k):
                total += f(x, grad)
            return total

        x, grad = np.full(n, 0.5), np.empty(n)

        def run(count, marks):
            marks.start()
            calls(x, grad, count)
            marks.stop()
            return count

        return run
    if kind == "vesko":
        import vesko
        from vesko.compiled import numba_target

        target = numba_target(f)
        words = np.random.SeedSequence(SEED).generate_state(8)
        x0 = np.full(n, 0.5)

        def run(count, marks):
            marks.start()
            result = vesko._core.adaptive_nuts_chain(target, x0, draws=count, tune=TUNE, seed_words=words)
            marks.stop()
            if result["error"] is not None:
                raise result["error"]
            return int(result["n_grad_evals"])

        return run
    import nutpie

    model = nutpie_model(f, n)

    def run(count, marks):
        marks.start()  # the sampler starts on its own threads when it is made
        sampler = nutpie.sample(model, chains=1, cores=1, tune=TUNE, draws=count, seed=SEED, progress_bar=False,
                                blocking=False)
        sampler._sampler.wait(None)
        marks.stop()
        trace = sampler.wait()  # the conversion of the draws, unmarked
        n_grads = int(trace.sample_stats["n_steps"].values.sum())
        if "warmup_sample_stats" in trace.groups():
            n_grads += int(trace.warmup_sample_stats["n_steps"].values.sum())
        return n_grads

    return run


class Marks:
    """callgrind_marks.c through ctypes: each stop() writes the instructions since start() to a file of its own."""

    def __init__(self, library):
        self.lib = ctypes.CDLL(library) if library != "-" else None
        if self.lib is not None:
            self.lib.marks_dump.argtypes = [ctypes.c_char_p]
        self.started = self.started_cpu = 0.0
        self.seconds, self.cpu_seconds = [], []

    def start(self):
        if self.lib is not None:
            self.lib.marks_start()
        self.started, self.started_cpu = time.perf_counter(), time.process_time()

    def stop(self):
        self.seconds.append(time.perf_counter() - self.started)
        self.cpu_seconds.append(time.process_time() - self.started_cpu)  # every thread of the process
        if self.lib is not None:
            self.lib.marks_dump(b"run")
            self.lib.marks_stop()


class NoMarks(Marks):
    def __init__(self):
        super().__init__("-")


def child_main(argv):
    """n library KIND=COUNT,COUNT ... : per kind, a small unmarked run, then one marked run per count; prints
    each kind's gradients, seconds and CPU seconds, one line each. The runs are on a thread of their own: the main
    thread's periodic checks for signals, which come per unit of real time, would run far more often per
    gradient under valgrind."""
    n, library = int(argv[0]), argv[1]
    jobs = [(spec.split("=")[0], [int(c) for c in spec.split("=")[1].split(",")]) for spec in argv[2:]]
    marks = Marks(library)
    results = []

    def runs():
        for kind, counts in jobs:
            run = make_runner(kind, n)
            run(10, NoMarks())
            marks.seconds, marks.cpu_seconds = [], []
            grads = [run(count, marks) for count in counts]
            results.append((grads, marks.seconds, marks.cpu_seconds))

    thread = threading.Thread(target=runs)
    thread.start()
    thread.join()
    for grads, seconds, cpu_seconds in results:
        print(" ".join(str(g) for g in grads), " ".join(repr(t) for t in seconds),
              " ".join(repr(t) for t in cpu_seconds))


def marks_library():
    """Builds callgrind_marks.c into the benchmarks' build directory; None without a C compiler or valgrind's header."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None or not pathlib.Path("/usr/include/valgrind/callgrind.h").exists():
        return None
    out = suite_compiled.REFERENCE_BUILD / "libcallgrind_marks.so"
    source = HERE / "callgrind_marks.c"
    if not out.exists() or out.stat().st_mtime < source.stat().st_mtime:
        out.parent.mkdir(parents=True, exist_ok=True)
        subprocess.run([compiler, "-O2", "-shared", "-fPIC", "-o", str(out), str(source)], check=True)
    return out


def env_for(kernels=None):
    # A fixed hash seed: numba's compilation walks dicts and sets of strings, whose order would
    # otherwise change what the process does from run to run.
    env = dict(os.environ, PYTHONHASHSEED="0")
    if has_avx512():  # valgrind runs no AVX-512: numba must not emit it
        env["NUMBA_CPU_NAME"] = "haswell"
    if kernels is not None:
        env["VESKO_KERNELS"] = kernels
    return env


def marked_instructions(n, jobs, library, kernels=None):
    """Per (kind, counts) job, the instructions and gradients of each marked run, all in one process under
    callgrind."""
    with tempfile.TemporaryDirectory() as tmp:
        out_file = pathlib.Path(tmp) / "cg.out"
        command = ["valgrind", "--tool=callgrind", "--instr-atstart=no", f"--callgrind-out-file={out_file}",
                   sys.executable, "-c", CHILD.format(bench=str(HERE)), str(n), str(library)]
        command += [f"{kind}={','.join(str(c) for c in counts)}" for kind, counts in jobs]
        done = subprocess.run(command, capture_output=True, text=True, env=env_for(kernels))
        if done.returncode != 0:
            raise RuntimeError(done.stderr[-3000:])
        found, part = [], 0
        for (kind, counts), line in zip(jobs, done.stdout.strip().split("\n")):
            grads = [int(g) for g in line.split()[:len(counts)]]
            instructions = []
            for _ in counts:
                part += 1
                text = pathlib.Path(f"{out_file}.{part}").read_text()
                instructions.append(next(int(row.split()[1]) for row in text.splitlines()
                                         if row.startswith("totals:")))
            found.append((instructions, grads))
    return found


def per_gradient(n, jobs, library, kernels=None):
    """Per job, instructions per gradient: the difference of its two runs over the difference of their
    gradients."""
    return [(i[1] - i[0]) / (g[1] - g[0]) for i, g in marked_instructions(n, jobs, library, kernels)]


def callgrind_total(command, env=None, inclusive_of=None):
    """A whole program's instructions under callgrind; with inclusive_of, also those inside the functions
    whose name starts with that text (callgrind_annotate's inclusive counts, the outermost of nested
    matches)."""
    with tempfile.TemporaryDirectory() as tmp:
        out_file = f"{tmp}/cg.out"
        done = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out_file}"] + command,
                              capture_output=True, text=True, env=env)
        total = next((int(line.split("refs:")[1].replace(",", "")) for line in done.stderr.splitlines()
                      if "refs:" in line), None)
        if total is None:
            raise RuntimeError(done.stderr[-2000:])
        if inclusive_of is None:
            return total, None
        annotated = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", out_file],
                                   capture_output=True, text=True, check=True).stdout
    inside = [int(line.split()[0].replace(",", "")) for line in annotated.splitlines()
              if re.search(r"\?\?\?:" + re.escape(inclusive_of), line) and line.strip()[:1].isdigit()]
    return total, max(inside, default=0)


def cpp_per_gradient(binary, n, draws, kernels=None):
    """adaptive_cost.cpp's sampler instructions per gradient (its target's share subtracted), and its
    transitions per gradient (both of the difference of the two runs)."""
    env = dict(os.environ)
    if kernels is not None:
        env["VESKO_KERNELS"] = kernels
    sampler, grads = [], []
    for count in draws:
        total, target = callgrind_total([str(binary), str(n), str(count)], env, "mcmc::counted_target_t<")
        done = subprocess.run([str(binary), str(n), str(count)], capture_output=True, text=True, env=env, check=True)
        sampler.append(total - target)
        grads.append(int(done.stdout.split()[0]))
    return (sampler[1] - sampler[0]) / (grads[1] - grads[0]), (draws[1] - draws[0]) / (grads[1] - grads[0])


def floor_per_gradient(binary, n, variant, leaves):
    """The floor's instructions per leaf (its stand-in gradient pass subtracted), or per momentum refresh."""
    counts = [callgrind_total([str(binary), str(n), str(k), variant])[0] for k in leaves]
    if variant.startswith("momenta"):
        return (counts[1] - counts[0]) / (leaves[1] - leaves[0])
    grads = [callgrind_total([str(binary), str(n), str(k), "gradient"])[0] for k in leaves]
    return ((counts[1] - counts[0]) - (grads[1] - grads[0])) / (leaves[1] - leaves[0])


def cpu_flags():
    try:
        for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("flags"):
                return set(line.split(":", 1)[1].split())
    except OSError:
        pass
    return set()


def has_avx512():
    return "avx512f" in cpu_flags()


def kernels_under_valgrind():
    """The kernel variant vesko picks under valgrind, which reports AVX2 and FMA where the processor has them
    but never AVX-512 (src/mcmc/adaptive/leaf_kernels.hpp chooses by the processor's features)."""
    return "avx2" if {"avx2", "fma"} <= cpu_flags() else "baseline"


def wall_pairs(n, draws, rounds):
    """Seconds and CPU seconds (every thread) per gradient of each sampler's sampling call (compilation
    apart), the two alternating in fresh processes; the ratios vesko / nutpie of each pair."""
    command = [sys.executable, "-c", CHILD.format(bench=str(HERE))]
    times = {"vesko": [], "nutpie": []}
    ratios = []
    for _ in range(rounds):
        pair = {}
        for kind in times:
            out = subprocess.run(command + [str(n), "-", f"{kind}={draws}"], capture_output=True, text=True,
                                 check=True, env=env_for()).stdout.split()
            pair[kind] = (float(out[1]) / int(out[0]), float(out[2]) / int(out[0]))
            times[kind].append(pair[kind])
        ratios.append(tuple(pair["vesko"][k] / pair["nutpie"][k] for k in range(2)))
    return times, ratios


def progress(text):
    print(f"  {text}", file=sys.stderr, flush=True)


def draws_for(n):
    return (200, 800) if n <= 100 else (100, 300) if n <= 1000 else (40, 120)


def numba_rows(sizes, library, chosen):
    """vesko against nutpie on the numba target: the table's rows."""
    rows = ["| n | vesko, " + chosen + " kernels: Ir per gradient (per coordinate) | nutpie | **vesko ÷ nutpie** | "
            "target f (per coordinate) |", "|---:|---:|---:|---:|---:|"]
    # Each sampler and size is one valgrind process; they run WORKERS at a time (instruction counts do not
    # depend on the machine's load). nutpie's, the slowest to start (its imports), go first.
    with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
        peer_runs = {n: pool.submit(per_gradient, n, [("nutpie", draws_for(n))], library) for n in sizes}
        chosen_runs = {n: pool.submit(per_gradient, n, [("target", (1000, 5000)), ("vesko", draws_for(n))],
                                      library) for n in sizes}
        for n in sizes:
            target, ours = chosen_runs[n].result()
            ours -= target
            peer = peer_runs[n].result()[0] - target
            rows.append(f"| {n:,} | {ours:,.0f} ({ours / n:.1f}) | {peer:,.0f} ({peer / n:.1f}) | "
                        f"**{ours / peer:.2f}** | {target:,.0f} ({target / n:.1f}) |")
            progress(rows[-1])
    return rows


def cpp_rows(sizes, chosen):
    """The sampler on the C++ target against the hand-fused floors: the table's rows."""
    rows = ["| n | vesko on a C++ target, " + chosen + " kernels (per coordinate) | baseline kernels | "
            "transitions per gradient | leaf floor, AVX2+FMA / baseline | momentum refresh floor per "
            "coordinate, AVX2+FMA / baseline | floor with momenta, AVX2+FMA / baseline | **vesko ÷ leaf floor**, "
            f"same ISA: {chosen} / baseline | **vesko ÷ floor with momenta**, {chosen} / baseline |",
            "|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    floor = suite_compiled.reference_program("fused_floor")
    cost = suite_compiled.reference_program("adaptive_cost")
    same = "avx2" if chosen != "baseline" else "baseline"
    for n in sizes:
        cpp, per_transition = cpp_per_gradient(cost, n, draws_for(n))
        cpp_base, _ = cpp_per_gradient(cost, n, draws_for(n), kernels="baseline")
        leaves = (200, 1000) if n <= 1000 else (50, 250)
        leaf = {"avx2": floor_per_gradient(floor, n, "avx2", leaves),
                "baseline": floor_per_gradient(floor, n, "baseline", leaves)}
        refreshes = (20, 120) if n <= 1000 else (4, 24)
        refresh = {"avx2": floor_per_gradient(floor, n, "momenta_avx2", refreshes),
                   "baseline": floor_per_gradient(floor, n, "momenta", refreshes)}
        full = {isa: leaf[isa] + per_transition * refresh[isa] for isa in leaf}
        rows.append(f"| {n:,} | {cpp:,.0f} ({cpp / n:.1f}) | {cpp_base:,.0f} ({cpp_base / n:.1f}) | "
                    f"{per_transition:.3f} | {leaf['avx2'] / n:.1f} / {leaf['baseline'] / n:.1f} | "
                    f"{refresh['avx2'] / n:.1f} / {refresh['baseline'] / n:.1f} | "
                    f"{full['avx2'] / n:.1f} / {full['baseline'] / n:.1f} | "
                    f"**{cpp / leaf[same]:.2f}** / {cpp_base / leaf['baseline']:.2f} | "
                    f"**{cpp / full[same]:.2f}** / {cpp_base / full['baseline']:.2f} |")
        progress(rows[-1])
    return rows


def wall_rows(quick):
    """Wall and CPU time per gradient at n = 10,000, side by side, pair by pair: the table's rows and the
    number of draws and pairs."""
    n, draws, rounds = 10000, (100 if quick else 300), 3
    times, ratios = wall_pairs(n, draws, rounds)
    rows = ["| n = 10,000, iid normal, numba target | µs per gradient, median (min-max) | "
            "CPU µs per gradient | vesko ÷ nutpie, median of pairs (min-max): wall | CPU |",
            "|---|---:|---:|---:|---:|"]
    for kind in ("vesko", "nutpie"):
        wall = [t[0] * 1e6 for t in times[kind]]
        cpu = [t[1] * 1e6 for t in times[kind]]
        ratio = " | ".join(f"**{statistics.median(r):.2f}** ({min(r):.2f}-{max(r):.2f})"
                           for r in zip(*ratios)) if kind == "vesko" else "1.00 | 1.00"
        rows.append(f"| {'vesko adaptive NUTS' if kind == 'vesko' else 'nutpie'} | "
                    f"{statistics.median(wall):.1f} ({min(wall):.1f}-{max(wall):.1f}) | "
                    f"{statistics.median(cpu):.1f} ({min(cpu):.1f}-{max(cpu):.1f}) | {ratio} |")
    progress("\n".join(rows))
    return rows, draws, rounds


def section(rows, rows_cpp, rows_wall, chosen, draws, rounds, loads):
    notes = [f"Sampling phase only: in one process per sampler and size, runs of {TUNE} warm-up iterations and "
             "two numbers of draws, seed " + str(SEED) + ", each run alone instrumented (`--instr-atstart=no` and "
             "the marks of `benchmarks/callgrind_marks.c`); the instructions of the difference over the difference "
             "of gradients, the target's own instructions per call subtracted. `PYTHONHASHSEED=0`" +
             (", `NUMBA_CPU_NAME=haswell`" if has_avx512() else "") +
             f". Kernels chosen under valgrind: {chosen}. Goals: at n = 1000 and 10,000 at most 0.8x nutpie; "
             "n = 10 no dearer than before the loops were fused (1,814 per gradient on this route)."]
    notes_cpp = ["The same sampler on an n-dimensional standard normal written in C++ "
                 "(`benchmarks/adaptive_cost.cpp`, 300 warm-up iterations, the same two numbers of draws, the "
                 "target's inclusive instructions subtracted), against the hand-fused floor "
                 "(`benchmarks/fused_floor.cpp`). The leaf floor: per leaf, kick and drift in one pass; kick, "
                 "velocity, kinetic energy and the running momentum sum in a second; four U-turn products in a "
                 "third (about as many products per leaf as the sampler's pair and merge passes take together), "
                 "no tree. The momentum refresh floor: n normals by the sampler's ziggurat on its engine "
                 "(std::mt19937_64) in a plain loop, scaled by a diagonal metric, with the velocity and kinetic "
                 "energy, per refresh; the floor with momenta adds it at the run's rate, once per transition "
                 "(transitions per gradient from the same two runs). Goal: within 1.5x the floor of the same "
                 "instruction set."]
    notes_wall = [f"The sampling call alone ({TUNE} warm-up iterations, {draws} draws; its seconds over all its "
                  "gradients, the target included, compilation apart), each in a fresh process, the two samplers "
                  f"alternating in {rounds} pairs; CPU time counts every thread of the process, the steadier "
                  f"figure on a loaded machine. One-minute load average of the shared 2-core machine at the "
                  f"suite's start and end: {loads[0]:.1f} / {loads[1]:.1f}. Goal: vesko below nutpie."]
    lines = ["## The adaptive sampler's cost per gradient (callgrind)", ""]
    return "\n".join(lines + rows + [""] + notes + ["", "### On a C++ target, against the hand-fused floor", ""]
                     + rows_cpp + [""] + notes_cpp + ["", "### Wall time per gradient", ""] + rows_wall + [""]
                     + notes_wall + [""])


def run(quick: bool = False) -> str:
    if shutil.which("valgrind") is None:
        return "## The adaptive sampler's cost per gradient (callgrind)\n\nvalgrind is not installed: not measured.\n"
    library = marks_library()
    if library is None:
        return ("## The adaptive sampler's cost per gradient (callgrind)\n\nvalgrind's header callgrind.h or a C "
                "compiler is missing: not measured.\n")
    chosen = kernels_under_valgrind()
    load_before = os.getloadavg()[0]
    sizes = [10, 1000] if quick else SIZES
    rows = numba_rows(sizes, library, chosen)
    rows_cpp = cpp_rows(sizes, chosen)
    rows_wall, draws, rounds = wall_rows(quick)
    return section(rows, rows_cpp, rows_wall, chosen, draws, rounds, (load_before, os.getloadavg()[0]))


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    print(run(parser.parse_args().quick))
