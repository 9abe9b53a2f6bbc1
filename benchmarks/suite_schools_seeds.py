"""Centred eight schools over many seeds: vesko.sample, pm.sample and nutpie, and what their ESS measures.

The centred model (mu ~ N(0, 5), tau ~ HalfCauchy(5), theta ~ N(mu, tau), y ~ N(theta, sigma)) is a funnel
in (log tau, theta). Each sampler runs 4 chains of 1000 warm-up and 1000 kept draws, its defaults otherwise,
for every seed of SEEDS: vesko.sample (metric "auto", the default, and "diag") on the model compiled once by
`vesko.models.pymc.compile_model`, pm.sample (its NUTS, cores=2) and nutpie (`compile_pymc_model`, numba).
Per run: the minimum bulk ESS over mu, tau and theta (rank-based, so tau's is log tau's), divergences after
warm-up, each chain's step size after warm-up, gradients per kept draw (warm-up included), the posterior mean
of log tau and P(tau < 1).

Whether a run's answer is right is judged against a reference: the non-centred model (no funnel) sampled by
vesko at length (8 chains x 25000 draws, target_accept 0.95). The "accuracy ESS" of log tau is the number of
independent draws whose mean would err as much: Var(log tau) / the mean over seeds of (run's mean - reference
mean)^2. It counts bias and variance alike, where bulk ESS sees only the chains' own autocorrelation. The
notes under the tables put each sampler's runs of highest and lowest bulk ESS against the reference.

The last table changes one warm-up setting at a time on the same model written in C++
(benchmarks/schools_warmup.cpp; starts and engines of its own, 100 seeds per row): dual averaging's gamma, no
step-size restart after a metric update, the metric estimated from the draws alone, target_accept.

    python benchmarks/run.py schools_seeds   (or python benchmarks/suite_schools_seeds.py [--quick])
"""

from __future__ import annotations

import argparse
import os
import pathlib
import subprocess
import sys
import tempfile
import time
import warnings

import numpy as np

import vesko
from vesko.diagnostics import ess_bulk, ess_mean

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import suite_compiled  # noqa: E402  (builds benchmarks/'s C++ programs)
from suite_pymc import eight_schools  # noqa: E402

SEEDS = range(1, 13)
QUICK_SEEDS = range(1, 3)
FACTOR_SEEDS = range(101, 201)
QUICK_FACTOR_SEEDS = range(101, 111)
CHAINS, TUNE, DRAWS = 4, 1000, 1000
STUCK = 0.1  # a chain that moved in fewer than this fraction of its draws


def figures(draws, divergences, step_sizes, gradients):
    """One run's figures from its draws (chains, draws, 10: mu, log tau, theta) in the unconstrained space."""
    ess = [float(ess_bulk(draws[:, :, i])) for i in range(draws.shape[2])]
    moved = np.mean(np.any(draws[:, 1:] != draws[:, :-1], axis=-1), axis=1)
    log_tau = draws[:, :, 1]
    return dict(min_ess=min(ess), divergences=int(divergences), step_sizes=[float(s) for s in step_sizes],
                gradients_per_draw=float(gradients) / (draws.shape[0] * draws.shape[1]),
                log_tau_mean=float(log_tau.mean()), log_tau_mcse=float(log_tau.std() / np.sqrt(float(ess_mean(log_tau)))),
                p_tau_below_1=float(np.mean(log_tau < 0.0)), stuck=int(np.sum(moved < STUCK)))


def unconstrained(posterior):
    """(chains, draws, 10) from an ArviZ posterior of the centred model."""
    return np.concatenate([posterior["mu"].values[..., None], np.log(posterior["tau"].values)[..., None],
                           posterior["theta"].values], axis=-1)


def run_vesko(compiled, seed, metric):
    start = time.perf_counter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", vesko.SamplingWarning)
        result = vesko.sample(model=compiled, chains=CHAINS, tune=TUNE, draws=DRAWS, seed=seed, metric=metric,
                              progress=False, convergence_checks=False)
    seconds = time.perf_counter() - start
    return dict(figures(result.draws, result.stats["diverging"].sum(), result.step_size, result.n_grad_evals.sum()),
                seconds=seconds)


def run_pymc(model, seed):
    import pymc as pm

    with model, warnings.catch_warnings():
        warnings.simplefilter("ignore")
        trace = pm.sample(chains=CHAINS, tune=TUNE, draws=DRAWS, random_seed=seed, progressbar=False,
                          discard_tuned_samples=False, cores=min(CHAINS, os.cpu_count() or 1),
                          compute_convergence_checks=False)
    stats, warmup = trace.sample_stats, trace.warmup_sample_stats
    gradients = int(stats["n_steps"].values.sum() + warmup["n_steps"].values.sum())
    return dict(figures(unconstrained(trace.posterior), stats["diverging"].values.sum(),
                        stats["step_size"].values[:, 0], gradients),
                seconds=float(trace.posterior.attrs["sampling_time"]))


def run_nutpie(compiled, seed):
    import nutpie

    start = time.perf_counter()
    trace = nutpie.sample(compiled, chains=CHAINS, tune=TUNE, draws=DRAWS, seed=seed, progress_bar=False,
                          save_warmup=True)
    seconds = time.perf_counter() - start
    stats, warmup = trace.sample_stats, trace.warmup_sample_stats
    gradients = int(stats["n_steps"].values.sum() + warmup["n_steps"].values.sum())
    return dict(figures(unconstrained(trace.posterior), stats["diverging"].values.sum(),
                        stats["step_size"].values[:, 0], gradients), seconds=seconds)


def reference(quick):
    """Posterior mean and sd of log tau and P(tau < 1) from the non-centred model, with their MCSE."""
    from vesko.models.pymc import compile_model

    chains, draws = (4, 5000) if quick else (8, 25000)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", vesko.SamplingWarning)
        result = vesko.sample(model=compile_model(eight_schools(False)), chains=chains, tune=2000, draws=draws,
                              seed=123, target_accept=0.95, progress=False, convergence_checks=False)
    log_tau = result.draws[:, :, 1]
    out = {}
    for name, values in (("log_tau", log_tau), ("p_tau_below_1", (log_tau < 0.0).astype(float))):
        out[name] = dict(mean=float(values.mean()), sd=float(values.std()),
                         mcse=float(values.std() / np.sqrt(float(ess_mean(values)))))
    out["draws"] = chains * draws
    return out


def run_factor(binary, seed, settings):
    with tempfile.TemporaryDirectory(prefix="vesko-schools-") as scratch:
        path = pathlib.Path(scratch) / "draws.bin"
        lines = subprocess.run([str(binary), str(seed), str(path)] + settings, capture_output=True, text=True,
                               check=True).stdout.split("\n")
        rows = [line.split() for line in lines if line.strip()]
        draws = np.fromfile(path).reshape(len(rows), DRAWS, 10)
    return figures(draws, sum(int(row[0]) for row in rows), [float(row[1]) for row in rows],
                   sum(int(row[2]) for row in rows))


FACTORS = [
    ("diag (vesko's warm-up as it is)", ["metric=diag"]),
    ("low rank as \"auto\" (the default)", ["metric=low_rank"]),
    ("diag, dual averaging gamma 0.05 (not 0.2)", ["metric=diag", "gamma=0.05"]),
    ("\"auto\", gamma 0.05", ["metric=low_rank", "gamma=0.05"]),
    ("diag, no step-size restart after a metric update", ["metric=diag", "restart_change=1e9"]),
    ("diag, metric from the draws alone (Stan-like windows)", ["metric=diag", "estimator=draws"]),
    ("diag, target_accept 0.9", ["metric=diag", "target_accept=0.9"]),
    ("\"auto\", target_accept 0.9", ["metric=low_rank", "target_accept=0.9"]),
    ("diag, target_accept 0.95", ["metric=diag", "target_accept=0.95"]),
    ("\"auto\", target_accept 0.95", ["metric=low_rank", "target_accept=0.95"]),
]


def accuracy(runs, ref):
    """Bias of log tau's mean in posterior sds, accuracy ESS of log tau, mean P(tau < 1) over the runs."""
    means = np.array([run["log_tau_mean"] for run in runs])
    sd = ref["log_tau"]["sd"]
    mse = float(np.mean((means - ref["log_tau"]["mean"]) ** 2))
    return ((means.mean() - ref["log_tau"]["mean"]) / sd, sd ** 2 / mse,
            float(np.mean([run["p_tau_below_1"] for run in runs])))


def spearman(a, b):
    ra, rb = np.argsort(np.argsort(a)), np.argsort(np.argsort(b))
    return float(np.corrcoef(ra, rb)[0, 1])


def summary_row(name, runs, ref, with_seconds=True):
    ess = np.array([run["min_ess"] for run in runs])
    divergences = np.array([run["divergences"] for run in runs])
    steps = np.concatenate([run["step_sizes"] for run in runs])
    bias, accuracy_ess, p_below = accuracy(runs, ref)
    gradients = float(np.mean([run["gradients_per_draw"] for run in runs]))
    cells = [name, f"{np.median(ess):.0f} ({ess.min():.0f}-{ess.max():.0f})",
             f"{np.median(divergences):.0f} ({divergences.sum()})", str(sum(run["stuck"] for run in runs)),
             f"{np.median(steps):.3f} ({steps.min():.3f}-{steps.max():.3f})", f"{gradients:.1f}",
             f"{p_below:.3f}", f"{bias:+.2f}", f"{accuracy_ess:.1f}",
             f"{1000 * accuracy_ess / (gradients * CHAINS * DRAWS):.2f}",
             f"{spearman(ess, [run['p_tau_below_1'] for run in runs]):+.2f}"]
    if with_seconds:
        cells.append(f"{np.median([run['seconds'] for run in runs]):.2f}")
    return "| " + " | ".join(cells) + " |"


def notes(runs, seeds, ref):
    """Each sampler's runs of highest and lowest bulk ESS against the reference, in their own MCSE."""
    out = []
    for name, found in runs.items():
        parts = []
        for label, k in (("highest", int(np.argmax([run["min_ess"] for run in found]))),
                         ("lowest", int(np.argmin([run["min_ess"] for run in found])))):
            run = found[k]
            z = (run["log_tau_mean"] - ref["log_tau"]["mean"]) / np.hypot(run["log_tau_mcse"], ref["log_tau"]["mcse"])
            parts.append(f"its {label} min bulk ESS, {run['min_ess']:.0f} (seed {seeds[k]}), has log tau's mean "
                         f"{run['log_tau_mean']:.2f} +- {run['log_tau_mcse']:.2f}, {z:+.1f} MCSE from the reference, "
                         f"and P(tau < 1) {run['p_tau_below_1']:.3f}")
        out.append(f"- {name}: " + "; ".join(parts) + ".")
    accuracy_ess = [accuracy(found, ref)[1] for found in runs.values()]
    bulk = [float(np.median([run["min_ess"] for run in found])) for found in runs.values()]
    out.append(f"- Accuracy ESS of log tau at each sampler's defaults: {min(accuracy_ess):.1f} to "
               f"{max(accuracy_ess):.1f}; median min bulk ESS: {min(bulk):.0f} to {max(bulk):.0f}.")
    return out


HEADER = ("| sampler | min bulk ESS, median (range) | divergences, median (total) | chains stuck | "
          "step size after warm-up, median (range) | gradients per draw | P(tau < 1) | log tau's bias (sd) | "
          "accuracy ESS of log tau | accuracy ESS per 1000 gradients | rank correlation of ESS and P(tau < 1) |")


def run(quick: bool = False) -> str:
    import nutpie
    from vesko.models.pymc import compile_model

    seeds = QUICK_SEEDS if quick else SEEDS
    factor_seeds = QUICK_FACTOR_SEEDS if quick else FACTOR_SEEDS
    load_before = os.getloadavg()[0]
    ref = reference(quick)
    model = eight_schools(True)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        compiled = compile_model(model)
        compiled_nutpie = nutpie.compile_pymc_model(model, backend="numba")
    samplers = {
        "vesko.sample (\"auto\")": lambda seed: run_vesko(compiled, seed, "auto"),
        "vesko.sample (\"diag\")": lambda seed: run_vesko(compiled, seed, "diag"),
        "pm.sample": lambda seed: run_pymc(model, seed),
        "nutpie (numba)": lambda seed: run_nutpie(compiled_nutpie, seed),
    }
    runs = {name: [runner(seed) for seed in seeds] for name, runner in samplers.items()}
    load_after = os.getloadavg()[0]

    binary = suite_compiled.reference_program("schools_warmup")
    factors = {name: [run_factor(binary, seed, settings) for seed in factor_seeds] for name, settings in FACTORS} \
        if binary is not None else {}

    lines = ["## Centred eight schools over seeds", "",
             f"Reference (non-centred model, vesko, {ref['draws']} draws at target_accept 0.95): log tau "
             f"{ref['log_tau']['mean']:.3f} +- {ref['log_tau']['mcse']:.3f} (sd {ref['log_tau']['sd']:.3f}), "
             f"P(tau < 1) {ref['p_tau_below_1']['mean']:.3f} +- {ref['p_tau_below_1']['mcse']:.3f}.", "",
             f"Seeds {seeds[0]}-{seeds[-1]}, {CHAINS} chains of {TUNE} + {DRAWS}, each sampler's defaults; "
             f"one-minute load average {load_before:.1f} before and {load_after:.1f} after (2 cores, shared). "
             f"Chains stuck: moved in fewer than {STUCK:.0%} of their draws. Accuracy ESS of log tau: Var(log tau) over "
             "the mean over seeds of (the run's mean of log tau - the reference's)^2, the independent draws that "
             "would err as much; bias in posterior sds.", "",
             HEADER + " sampling s, median |", "|---" * 13 + "|"]
    lines += [summary_row(name, found, ref) for name, found in runs.items()]
    lines += ["", "Per seed: min bulk ESS / divergences / P(tau < 1).", "",
              "| seed | " + " | ".join(runs) + " |", "|---" * (len(runs) + 1) + "|"]
    for k, seed in enumerate(seeds):
        lines.append(f"| {seed} | " + " | ".join(
            f"{found[k]['min_ess']:.0f} / {found[k]['divergences']} / {found[k]['p_tau_below_1']:.3f}"
            for found in runs.values()) + " |")
    lines += [""] + notes(runs, seeds, ref)
    if factors:
        lines += ["", f"One warm-up setting at a time (`benchmarks/schools_warmup.cpp`, seeds "
                      f"{factor_seeds[0]}-{factor_seeds[-1]}):", "", HEADER, "|---" * 11 + "|"]
        lines += [summary_row(name, found, ref, with_seconds=False) for name, found in factors.items()]
    else:
        lines += ["", "(The one-setting-at-a-time table needs cmake to build benchmarks/schools_warmup.cpp.)"]
    return "\n".join(lines + [""])


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    print(run(parser.parse_args().quick))
