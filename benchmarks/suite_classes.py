"""The five classes: time per target evaluation against the Python floor, against peers that call
the same NumPy callables (emcee, mici), and NUTS's effective sample size (ArviZ).

The floor is a plain Python loop calling the same callables, as often as the run did, on prebuilt
arrays: what any sampler driven by Python callables pays at least. The second floor is the run's
random draws alone (its normal and uniform draws, made by the samplers' own draw functions from the
same engine state), timed by a benchmark aid of the extension. Every figure is measured side by side
in this run, best of several repeats (the machine is shared and noisy).

    python benchmarks/suite_classes.py [--quick]
"""

from __future__ import annotations

import argparse
import time

import numpy as np

import vesko
from vesko import _core

CLASSES = [vesko.RWMH, vesko.MALA, vesko.HMC, vesko.NUTS, vesko.AutoMALA]


def log_density(x):
    return -0.5 * float(x @ x)


def grad_log_density(x):
    return -x


def make(cls, n, n_samples):
    x0 = np.full(n, 0.1)
    if cls is vesko.HMC:
        return cls(x0=x0, n_samples=n_samples, n_leap=8, scale=0.9 / np.sqrt(n))
    if cls is vesko.NUTS:
        return cls(x0=x0, n_samples=n_samples, n_adapt=0, scale=0.5, max_tree_depth=6)
    return cls(x0=x0, n_samples=n_samples, scale=1.0 / np.sqrt(n))


def count_calls(cls, n, n_samples):
    return count_calls_and_draws(cls, n, n_samples)[0]


# Uniform draws per iteration of the classes whose draws do not vary: one for the acceptance
# test, and AutoMALA's two thresholds (n_adapt = 0 here, so every iteration tests).
FIXED_UNIFORMS = {"RWMH": 1, "MALA": 1, "HMC": 1, "AutoMALA": 3}


def count_calls_and_draws(cls, n, n_samples):
    """([log-density calls, gradient calls], the run's draws): the draws are (engine state the run
    starts from, normal vectors of n, uniform draws). Every iteration draws one normal vector; NUTS
    draws one more for its step-size search, and its uniform draws vary with the trees: their number
    is the engine outputs the run took (its engine advances) less those of its normal draws, replayed
    from the same state (exact up to the normal draws' own rejections, a few per thousand draws)."""
    counts = [0, 0]

    def f(x):
        counts[0] += 1
        return log_density(x)

    def g(x):
        counts[1] += 1
        return grad_log_density(x)

    sampler = make(cls, n, n_samples)
    engine_before = sampler.__getstate__()[0]
    sampler.sample(f, g)
    if cls is vesko.NUTS:
        n_vectors = n_samples + 1
        outputs = _core._engine_outputs_between(engine_before, sampler.__getstate__()[0], 10**8)
        normal_outputs = _core._time_draws(engine_before, n, n_vectors, 0, 1)[1]
        n_uniforms = max(0, outputs - normal_outputs)
    else:
        n_vectors = n_samples
        n_uniforms = FIXED_UNIFORMS[cls.__name__] * n_samples
    return counts, (engine_before, n_vectors, n_uniforms)


def time_sampler(cls, n, n_samples):
    sampler = make(cls, n, n_samples)
    start = time.perf_counter()
    sampler.sample(log_density, grad_log_density)
    return time.perf_counter() - start


def time_floor(n, n_f, n_g):
    points = [np.random.default_rng(i).standard_normal(n) for i in range(64)]
    start = time.perf_counter()
    for i in range(n_f):
        log_density(points[i & 63])
    for i in range(n_g):
        grad_log_density(points[i & 63])
    return time.perf_counter() - start


def per_evaluation_table(quick):
    repeats = 3 if quick else 7
    rows = ["| class | n | evaluations | ns / evaluation | floor ns | ratio | above floor, µs / iteration "
            "| uniform draws / iteration | draws alone, µs / iteration | above floor / draws alone |",
            "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for cls in CLASSES:
        for n in (2, 10, 100, 1000):
            n_samples = max(20, (200 if quick else 1000) // max(1, n // 50))
            (n_f, n_g), (engine, n_vectors, n_uniforms) = count_calls_and_draws(cls, n, n_samples)
            best_run = best_floor = best_draws = float("inf")
            for _ in range(repeats):
                best_run = min(best_run, time_sampler(cls, n, n_samples))
                best_floor = min(best_floor, time_floor(n, n_f, n_g))
                best_draws = min(best_draws, _core._time_draws(engine, n, n_vectors, n_uniforms, 1)[0])
            evals = n_f + n_g
            above = (best_run - best_floor) / n_samples
            draws = best_draws / n_samples
            rows.append(f"| {cls.__name__} | {n} | {evals} | {1e9 * best_run / evals:.0f} | "
                        f"{1e9 * best_floor / evals:.0f} | {best_run / best_floor:.2f} | {1e6 * above:.1f} | "
                        f"{n_uniforms / n_samples:.1f} | {1e6 * draws:.1f} | {above / draws:.2f} |")
    return "\n".join(rows)


def peers_table(quick):
    rows = ["| sampler | n | calls | ns / call | floor ns / call | ratio |", "|---|---:|---:|---:|---:|---:|"]
    repeats = 3 if quick else 5
    for n in (10, 100):
        # emcee: an ensemble of 2n walkers, one log-density call per walker and step.
        try:
            import emcee
        except ImportError:
            rows.append(f"| emcee | {n} | not installed | | | |")
        else:
            n_steps = 50 if quick else 200
            walkers = 2 * n
            best = best_floor = float("inf")
            for _ in range(repeats):
                ensemble = emcee.EnsembleSampler(walkers, n, log_density)
                start = time.perf_counter()
                ensemble.run_mcmc(np.random.default_rng(1).standard_normal((walkers, n)), n_steps, progress=False)
                best = min(best, time.perf_counter() - start)
                best_floor = min(best_floor, time_floor(n, walkers * n_steps, 0))
            calls = walkers * (n_steps + 1)
            rows.append(f"| emcee (stretch move) | {n} | {calls} | {1e9 * best / calls:.0f} | "
                        f"{1e9 * best_floor / calls:.0f} | {best / best_floor:.2f} |")
        # mici: static HMC with NumPy callables, 8 leapfrog steps as the HMC class above.
        try:
            import mici
        except ImportError:
            rows.append(f"| mici | {n} | not installed | | | |")
        else:
            counts = [0]

            def neg_log_dens(q):
                counts[0] += 1
                return 0.5 * float(q @ q)

            def grad_neg_log_dens(q):
                counts[0] += 1
                return q

            n_iter = 50 if quick else 200
            best = float("inf")
            for _ in range(repeats):
                counts[0] = 0
                system = mici.systems.EuclideanMetricSystem(neg_log_dens=neg_log_dens,
                                                            grad_neg_log_dens=grad_neg_log_dens)
                integrator = mici.integrators.LeapfrogIntegrator(system, step_size=0.9 / np.sqrt(n))
                sampler = mici.samplers.StaticMetropolisHMC(system, integrator, np.random.default_rng(2), n_step=8)
                start = time.perf_counter()
                sampler.sample_chains(n_warm_up_iter=0, n_main_iter=n_iter, init_states=[np.full(n, 0.1)],
                                      n_process=1, display_progress=False, trace_funcs=[lambda state: {"x": state.pos}])
                best = min(best, time.perf_counter() - start)
            calls = counts[0]
            floor = min(time_floor(n, calls // 2, calls - calls // 2) for _ in range(repeats))
            rows.append(f"| mici (static HMC, 8 steps) | {n} | {calls} | {1e9 * best / calls:.0f} | "
                        f"{1e9 * floor / calls:.0f} | {best / floor:.2f} |")
        for cls in (vesko.RWMH, vesko.HMC):
            n_samples = 200 if quick else 1000
            n_f, n_g = count_calls(cls, n, n_samples)
            best = min(time_sampler(cls, n, n_samples) for _ in range(repeats))
            floor = min(time_floor(n, n_f, n_g) for _ in range(repeats))
            rows.append(f"| vesko.{cls.__name__} | {n} | {n_f + n_g} | {1e9 * best / (n_f + n_g):.0f} | "
                        f"{1e9 * floor / (n_f + n_g):.0f} | {best / floor:.2f} |")
    return "\n".join(rows)


def nuts_ess_table(quick):
    import arviz

    rows = ["| n | draws | gradients | seconds | min bulk ESS (ArviZ) | ESS / s | ESS / 1000 gradients |",
            "|---:|---:|---:|---:|---:|---:|---:|"]
    for n in (10, 100):
        n_draws = 500 if quick else 2000
        counts = [0]

        def g(x):
            counts[0] += 1
            return -x

        sampler = vesko.NUTS(x0=np.full(n, 0.1), n_burnin=200, n_samples=n_draws, n_adapt=200, seed=3)
        start = time.perf_counter()
        draws = sampler.sample(log_density, g)
        seconds = time.perf_counter() - start
        ess_by_coordinate = arviz.ess(arviz.convert_to_dataset(draws[np.newaxis, :, :]), method="bulk")
        ess = float(ess_by_coordinate["x"].min())
        rows.append(f"| {n} | {n_draws} | {counts[0]} | {seconds:.2f} | {ess:.0f} | {ess / seconds:.0f} | "
                    f"{1000 * ess / counts[0]:.1f} |")
    return "\n".join(rows)


def run(quick: bool = False) -> str:
    return "\n\n".join([
        "## The five classes (suite_classes)",
        "Time per target evaluation of each class on a standard normal against the floor (a Python loop "
        "calling the same callables as often on prebuilt arrays), and the time above that floor per "
        "iteration against the second floor: the iteration's normal and uniform draws alone (n normal "
        "draws per iteration, and the uniform draws of the column before), made by the samplers' own draw "
        "functions from the run's engine state. NUTS's uniform draws vary with its trees: they are counted "
        "from the engine outputs its run took, less those of its normal draws. The goal at n = 1000 is at "
        "most 1.5 in the last column. What an iteration costs above its draws is the vector work of its "
        "leapfrog steps (HMC: 8 per iteration here, NUTS and AutoMALA: about 7 and 12 at n = 1000) and the "
        "wrapping of each callback (a point array refilled, the gradient copied, the GIL taken back).",
        per_evaluation_table(quick),
        "### Against peers calling the same NumPy callables",
        "nutpie's Python-function route is measured end to end in suite_front.",
        peers_table(quick),
        "### NUTS effective sample size (standard normal, 200 adaptation iterations)",
        nuts_ess_table(quick),
    ])


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    print(run(parser.parse_args().quick))
