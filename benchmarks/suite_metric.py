"""Metrics of the adaptive NUTS: vesko's diag, dense, low_rank and auto against nutpie's default and its low-rank
option (low_rank_modified_mass_matrix=True), on targets with and without correlations.

Every sampler runs 4 chains one after the other with the same warm-up and draws, on the same NumPy callables
(one call returns the log density and its gradient), for each of a few seeds. Gradients are counted by the
callables (vesko: by the core, which counts every call), warm-up included. ESS is ArviZ's bulk ESS, minimum over
coordinates. Correctness: means and standard deviations within 4 MCSE of the exact values (Gaussians), or of
nutpie's default run's (the others; MCSEs of both combined).

    python benchmarks/suite_metric.py [--quick] [--cached-only] [--only TEXT ...]

The full mode takes hours: with VESKO_METRIC_CACHE=FILE each finished (target, sampler) measurement is kept in
that JSON file, so an interrupted run resumes where it stopped, and --cached-only prints the tables from what it
holds.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from typing import Callable, Dict, List, NamedTuple, Optional

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from suite_adaptive import (Counted, correlated_gaussian, diagonal_gaussian, logistic_regression,  # noqa: E402
                            standard_normal, starts)

N_CHAINS = 4
SEEDS = (20261216, 1, 2)
VESKO_METRICS = ("diag", "dense", "low_rank", "auto")
# Above this many coordinates "auto" keeps low_rank's default settings (max_rank 10), so both draw the same.
AUTO_FULL_RANK_DIMS = 100
NUTPIE_OPTIONS = {"nutpie": {}, "nutpie low rank": {"low_rank_modified_mass_matrix": True}}


# ---- Targets ------------------------------------------------------------------------------------

def rotated_gaussian(n=100, seed=3):
    """A Gaussian with standard deviations log-spaced over 0.01-1 along randomly rotated axes."""
    rng = np.random.default_rng(seed)
    rotation = np.linalg.qr(rng.standard_normal((n, n)))[0]
    sds = np.logspace(-2, 0, n)
    cov = rotation @ np.diag(sds ** 2) @ rotation.T
    precision = rotation @ np.diag(sds ** -2.0) @ rotation.T

    def target(x):
        grad = -(precision @ x)
        return 0.5 * float(x @ grad), grad
    return target, cov


def spiked_gaussian(n=1000, values=(400.0, 200.0, 100.0, 50.0, 25.0), seed=4):
    """The identity plus 5 strong directions: Sigma = I + V diag(values - 1) V^T, in O(n k) per gradient."""
    rng = np.random.default_rng(seed)
    vectors = np.linalg.qr(rng.standard_normal((n, len(values))))[0]
    values = np.asarray(values)
    shrink = 1.0 / values - 1.0  # Sigma^-1 = I + V diag(1 / values - 1) V^T

    def target(x):
        grad = -(x + vectors @ (shrink * (vectors.T @ x)))
        return 0.5 * float(x @ grad), grad
    variances = 1.0 + (vectors ** 2) @ (values - 1.0)
    return target, variances


def correlated_logistic_regression(n_obs=1000, n_coef=25, correlation=0.9, seed=5):
    """Logistic regression whose covariates share one factor: pairwise correlation `correlation`."""
    rng = np.random.default_rng(seed)
    common = rng.normal(size=(n_obs, 1))
    features = np.sqrt(correlation) * common + np.sqrt(1.0 - correlation) * rng.normal(size=(n_obs, n_coef))
    true_coef = rng.normal(size=n_coef) * 0.5
    outcome = (rng.uniform(size=n_obs) < 1.0 / (1.0 + np.exp(-features @ true_coef))).astype(float)

    def target(beta):
        eta = features @ beta
        prob = 0.5 * (1.0 + np.tanh(0.5 * eta))
        return (float(outcome @ eta - np.logaddexp(0.0, eta).sum()) - 0.5 * float(beta @ beta),
                features.T @ (outcome - prob) - beta)
    return target


def hierarchical_non_centred(n_groups=50, seed=6):
    """y_j ~ N(mu + tau z_j, sigma_j), z_j ~ N(0, 1), mu ~ N(0, 5), log tau with tau ~ HalfNormal(5) (plus the
    Jacobian): coordinates (mu, log tau, z_1..z_J)."""
    rng = np.random.default_rng(seed)
    sigma = rng.uniform(5.0, 15.0, size=n_groups)
    y = 3.0 + 4.0 * rng.normal(size=n_groups) + sigma * rng.normal(size=n_groups)

    def target(x):
        mu, log_tau, z = x[0], x[1], x[2:]
        tau = np.exp(log_tau)
        resid = (y - mu - tau * z) / sigma
        logp = (-0.5 * float(resid @ resid) - 0.5 * float(z @ z) - mu * mu / 50.0 - tau * tau / 50.0 + log_tau)
        weighted = resid / sigma
        grad = np.empty_like(x)
        grad[0] = float(weighted.sum()) - mu / 25.0
        grad[1] = tau * float(weighted @ z) - tau * tau / 25.0 + 1.0
        grad[2:] = tau * weighted - z
        return logp, grad
    return target


class Case(NamedTuple):
    name: str
    function: Callable
    n: int
    mean: Optional[np.ndarray]  # exact means and sds where known
    sd: Optional[np.ndarray]
    correlated: bool             # a target the low-rank goals apply to
    three_times: bool            # a target where the default must reach 3x the diag default


def cases() -> List[Case]:
    sds = np.logspace(-2, 0, 100)
    corr_target, corr_cov = correlated_gaussian(0.99)
    rot_target, rot_cov = rotated_gaussian()
    spike_target, spike_var = spiked_gaussian()
    return [
        Case("10-D standard normal", standard_normal, 10, np.zeros(10), np.ones(10), False, False),
        Case("100-D Gaussian, sds 0.01..1", diagonal_gaussian(sds), 100, np.zeros(100), sds, False, False),
        Case("logistic regression, 25 coefs", logistic_regression(), 25, None, None, False, False),
        Case("2-D Gaussian, corr 0.99", corr_target, 2, np.zeros(2), np.sqrt(np.diag(corr_cov)), True, False),
        Case("100-D rotated Gaussian, sds 0.01..1", rot_target, 100, np.zeros(100), np.sqrt(np.diag(rot_cov)), True,
             True),
        Case("logistic regression, 25 correlated coefs", correlated_logistic_regression(), 25, None, None, True,
             True),
        Case("hierarchical, 50 groups, non-centred", hierarchical_non_centred(), 52, None, None, True, False),
        Case("1000-D identity + 5 directions", spike_target, 1000, np.zeros(1000), np.sqrt(spike_var), True, True),
    ]


# ---- Runs ---------------------------------------------------------------------------------------

class Run(NamedTuple):
    samples: np.ndarray
    n_grads: int
    seconds: float
    divergences: int
    rank: str  # vesko: the chains' metric kinds and ranks


def run_vesko(case: Case, metric: str, draws: int, tune: int, seed: int) -> Run:
    from vesko import _core

    seeds = np.random.SeedSequence(seed).spawn(N_CHAINS)
    chains, n_grads, divergences, chosen = [], 0, 0, []
    start = time.perf_counter()
    for x0, chain_seed in zip(starts(case.n, np.random.default_rng(seed)), seeds):
        result = _core.adaptive_nuts_chain(case.function, x0, draws=draws, tune=tune,
                                           seed_words=chain_seed.generate_state(8), metric=metric)
        if result["error"] is not None:
            raise result["error"]
        chains.append(result["draws"])
        n_grads += result["n_grad_evals"]
        divergences += int(result["stats"]["diverging"].sum())
        chosen.append(f"{result['metric']}:{result['metric_rank']}" if result["metric"] == "low_rank"
                      else result["metric"])
    return Run(np.stack(chains), n_grads, time.perf_counter() - start, divergences, " ".join(sorted(set(chosen))))


def run_nutpie(case: Case, options: Dict, draws: int, tune: int, seed: int) -> Run:
    import nutpie
    from nutpie.compiled_pyfunc import from_pyfunc

    counted = Counted(case.function)
    model = from_pyfunc(case.n, lambda: counted, lambda *args, **kwargs: (lambda x: {"x": x}),
                        [np.dtype("float64")], [(case.n,)], ["x"])
    start = time.perf_counter()
    trace = nutpie.sample(model, draws=draws, tune=tune, chains=N_CHAINS, cores=1, seed=seed, progress_bar=False,
                          **options)
    elapsed = time.perf_counter() - start
    return Run(np.asarray(trace.posterior["x"]), counted.n_calls, elapsed,
               int(np.asarray(trace.sample_stats["diverging"]).sum()), "")


def ess_and_errors(samples: np.ndarray):
    import arviz

    dataset = arviz.convert_to_dataset({"x": samples})
    ess = float(np.min(arviz.ess(dataset, method="bulk")["x"].values))
    mcse_mean = arviz.mcse(dataset, method="mean")["x"].values
    flat = samples.reshape(-1, samples.shape[-1])
    mean, sd = flat.mean(axis=0), flat.std(axis=0, ddof=1)
    # The sd's MCSE through the variance's: the MCSE of the mean of the squared deviations, over 2 sd.
    squares = arviz.convert_to_dataset({"x": (samples - mean) ** 2})
    mcse_sd = arviz.mcse(squares, method="mean")["x"].values / (2.0 * sd)
    return ess, mean, sd, mcse_mean, mcse_sd


class Pooled(NamedTuple):
    per_seed: List[float]  # ESS per 1000 gradients
    worst: float           # largest |error| / MCSE of means and sds over seeds
    divergences: int
    seconds: float
    rank: str

    @property
    def mean(self) -> float:
        return float(np.mean(self.per_seed))


def measure(case: Case, runner, draws: int, tune: int, seeds, reference: Optional[Dict] = None) -> Pooled:
    per_seed, worst, divergences, seconds, ranks = [], 0.0, 0, 0.0, []
    for seed in seeds:
        run = runner(seed)
        ess, mean, sd, mcse_mean, mcse_sd = ess_and_errors(run.samples)
        per_seed.append(1000.0 * ess / run.n_grads)
        if case.mean is not None:
            errors = np.concatenate([np.abs(mean - case.mean) / mcse_mean, np.abs(sd - case.sd) / mcse_sd])
        elif reference is not None and seed in reference:
            ref_mean, ref_sd, ref_mcse_mean, ref_mcse_sd = reference[seed]
            errors = np.concatenate([np.abs(mean - ref_mean) / np.hypot(mcse_mean, ref_mcse_mean),
                                     np.abs(sd - ref_sd) / np.hypot(mcse_sd, ref_mcse_sd)])
        else:
            errors = np.zeros(1)
            if reference is not None:
                reference[seed] = (mean, sd, mcse_mean, mcse_sd)
        worst = max(worst, float(np.max(errors)))
        divergences += run.divergences
        seconds += run.seconds
        ranks.append(run.rank)
    return Pooled(per_seed, worst, divergences, seconds, " ".join(sorted(set(" ".join(ranks).split()))))


class Cache:
    """Finished measurements by (target, sampler, iterations, seeds) in a JSON file, with the reference means and sds
    of each target (VESKO_METRIC_CACHE; none without it)."""

    def __init__(self, path: Optional[str]):
        self.path = path
        self.entries: Dict = {}
        if path and os.path.exists(path):
            with open(path) as handle:
                self.entries = json.load(handle)

    def _reload(self):
        # Another run may share the file (nutpie's and vesko's measurements in two processes): read it again
        # before each look-up and merge into it before each write.
        if self.path and os.path.exists(self.path):
            with open(self.path) as handle:
                self.entries.update(json.load(handle))

    def measured(self, key: str, compute, reference: Dict) -> Pooled:
        self._reload()
        if key in self.entries:
            entry = self.entries[key]
            reference.update({int(seed): tuple(np.asarray(part) for part in parts)
                              for seed, parts in entry["reference"].items()})
            return Pooled(**entry["result"])
        result = compute()
        if self.path:
            self._reload()
            self.entries[key] = {"result": result._asdict(),
                                 "reference": {str(seed): [np.asarray(part).tolist() for part in parts]
                                               for seed, parts in reference.items()}}
            with open(self.path + ".tmp", "w") as handle:
                json.dump(self.entries, handle)
            os.replace(self.path + ".tmp", self.path)
        return result


def cell(result: Pooled) -> str:
    spread = f" ± {np.std(result.per_seed, ddof=1):.1f}" if len(result.per_seed) > 1 else ""
    return f"{result.mean:.1f}{spread}"


# ---- Cost per gradient: instructions (callgrind) ------------------------------------------------

def cost_rows(n=1000, small=100, large=400):
    """Instructions per gradient evaluation of benchmarks/metric_cost.cpp (a C++ n-dimensional standard normal,
    no warm-up, the metric given: diag, or low rank with random directions): the difference of runs of two
    lengths over the difference of their evaluations (start-up and set-up cancel)."""
    import suite_compiled

    binary = suite_compiled.reference_program("metric_cost")
    if binary is None:
        return ["| (needs cmake) | | | |"]

    def instructions(kind, rank, draws):
        with tempfile.TemporaryDirectory() as tmp:
            out = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={tmp}/cg.out", str(binary),
                                  str(n), kind, str(rank), str(draws)], capture_output=True, text=True, check=True)
        refs = next(int(line.split("refs:")[1].replace(",", "")) for line in out.stderr.splitlines()
                    if "refs:" in line)
        return refs, int(out.stdout.split()[0])

    per_gradient = {}
    for label, kind, rank in (("diag", "diag", 0), ("low_rank, rank 5", "low_rank", 5),
                              ("low_rank, rank 10", "low_rank", 10)):
        (refs_small, evals_small), (refs_large, evals_large) = instructions(kind, rank, small), \
            instructions(kind, rank, large)
        per_gradient[label] = (refs_large - refs_small) / (evals_large - evals_small)
    rows = []
    for label, value in per_gradient.items():
        ratio = value / per_gradient["diag"]
        goal = "-" if label == "diag" else f"≤ 1.5×: {'met' if ratio <= 1.5 else 'MISSED'}"
        rows.append(f"| {label} | {value:,.0f} | {ratio:.2f} | {goal} |")
    return rows


def run(quick: bool = False, cached_only: bool = False, only: Optional[List[str]] = None) -> str:
    """The section; with cached_only, only what VESKO_METRIC_CACHE holds (the rest shown as not run); with only,
    measures just the targets whose names contain one of those strings (the others from the cache)."""
    draws, tune = (300, 300) if quick else (1000, 1000)
    seeds = SEEDS[:1] if quick else SEEDS
    rows, checks, goals = [], [], []
    cache = Cache(os.environ.get("VESKO_METRIC_CACHE"))
    for case in cases():
        reference: Dict = {}
        results: Dict[str, Pooled] = {}
        from_cache_only = cached_only or (only is not None and not any(part in case.name for part in only))

        def key(label):
            return f"{case.name}|{label}|{tune}+{draws}|{','.join(map(str, seeds))}"
        for label, options in NUTPIE_OPTIONS.items():
            if from_cache_only and key(label) not in cache.entries:
                continue
            results[label] = cache.measured(key(label), lambda: measure(
                case, lambda seed: run_nutpie(case, options, draws, tune, seed), draws, tune, seeds, reference),
                reference)
        for metric in VESKO_METRICS:
            if metric == "dense" and case.n > 200:
                continue  # O(n^2) per step and O(n^3) per window
            if metric == "low_rank" and case.n > AUTO_FULL_RANK_DIMS:
                continue  # the same settings as "auto" here: the same draws (shown from auto's run)
            if from_cache_only and key(metric) not in cache.entries:
                continue
            results[metric] = cache.measured(key(metric), lambda: measure(
                case, lambda seed: run_vesko(case, metric, draws, tune, seed), draws, tune, seeds, reference),
                reference)
        if "low_rank" not in results and "auto" in results and case.n > AUTO_FULL_RANK_DIMS:
            results["low_rank"] = results["auto"]

        def shown(label):
            return cell(results[label]) if label in results else "not run"
        rows.append(f"| {case.name} | {shown('diag')} | {shown('dense')} | {shown('low_rank')} | {shown('auto')} "
                    f"| {shown('nutpie')} | {shown('nutpie low rank')} | "
                    f"{results['auto'].rank if 'auto' in results else '-'} |")
        checks.append(f"| {case.name} | " + " | ".join(
            f"{results[label].worst:.1f}" if label in results else "-"
            for label in ("diag", "dense", "low_rank", "auto", "nutpie low rank")) + " | " + " | ".join(
            str(results[label].divergences) if label in results else "-"
            for label in ("diag", "low_rank", "auto", "nutpie")) + " |")
        def mean(label):
            return results[label].mean if label in results else None
        auto, diag, peer = mean("auto"), mean("diag"), mean("nutpie low rank")
        verdicts = []
        if case.correlated:
            verdicts.append("auto ≥ nutpie low rank: not measured" if auto is None or peer is None else
                            f"auto ≥ nutpie low rank: {'met' if auto >= peer else 'MISSED'} ({auto:.1f} vs {peer:.1f})")
        if case.three_times:
            verdicts.append("auto ≥ 3× diag: not measured" if auto is None or diag is None else
                            f"auto ≥ 3× diag: {'met' if auto >= 3 * diag else 'MISSED'} ({auto / diag:.1f}×)")
        if not case.correlated:
            verdicts.append("auto ≥ 0.9× diag: not measured" if auto is None or diag is None else
                            f"auto ≥ 0.9× diag: {'met' if auto >= 0.9 * diag else 'MISSED'} ({auto / diag:.2f}×)")
        goals.append(f"| {case.name} | " + "; ".join(verdicts) + " |")
    seed_text = f"seed {seeds[0]}" if len(seeds) == 1 else f"seeds {', '.join(map(str, seeds))}: mean ± sd over them"
    cost = cost_rows() if not (quick or cached_only) and shutil.which("valgrind") else \
        ["| (full mode with valgrind only, not with --cached-only) | | | |"]
    return "\n".join([
        "## Metrics: diagonal, dense, low rank and auto",
        "",
        f"{N_CHAINS} chains one after the other, {tune} warm-up + {draws} draws each, {seed_text}. Effective draws "
        "per 1000 gradient evaluations, warm-up included (ArviZ bulk ESS, minimum over coordinates). nutpie through "
        "`from_pyfunc` with `cores=1`; 'nutpie low rank' is `low_rank_modified_mass_matrix=True`. Dense is not run "
        "in 1000 dimensions (O(n^2) per step); there low_rank and auto have the same settings, and the low_rank "
        "column shows auto's run. The last column is the metric 'auto' ended with (kind:rank per "
        "chain).",
        "",
        "| target | vesko diag | vesko dense | vesko low_rank | vesko auto | nutpie | nutpie low rank | auto chose |",
        "| --- | --- | --- | --- | --- | --- | --- | --- |",
        *rows,
        "",
        "Goals for `metric=\"auto\"`, from the means over seeds:",
        "",
        "| target | goal |",
        "| --- | --- |",
        *goals,
        "",
        "Correctness: the largest |error| of the means and standard deviations in MCSE, over coordinates and seeds "
        "(against the exact values for Gaussians, else against nutpie's default run of the same seed, MCSEs "
        "combined; goal ≤ 4); and the divergences after warm-up, summed over seeds:",
        "",
        "| target | diag | dense | low_rank | auto | nutpie low rank | divergences diag | low_rank | auto | nutpie |",
        "| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |",
        *checks,
        "",
        "Cost per gradient evaluation on a compiled 1000-D standard normal (`benchmarks/metric_cost.cpp`, a C++ "
        "target whose gradient costs a few instructions per coordinate, so the metric's share is as large as it "
        "gets), instructions counted by callgrind: the difference of whole runs of 100 and 400 draws (no warm-up, "
        "the metric given, step size 0.5) over the difference of their evaluations; the kernels chosen on this "
        "machine. A low-rank step takes one product with M^-1 (U^T then U, 2 n k multiply-adds, in the fused "
        "kernels for ranks up to 12); each transition adds the momentum draw's and the start's products.",
        "",
        "| metric | instructions per gradient | ratio to diag | goal |",
        "| --- | --- | --- | --- |",
        *cost,
        "",
    ])


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="300 warm-up + 300 draws and one seed")
    parser.add_argument("--cached-only", action="store_true",
                        help="only the measurements VESKO_METRIC_CACHE holds, the rest shown as not run")
    parser.add_argument("--only", action="append", metavar="TEXT",
                        help="measure only the targets whose names contain TEXT (repeatable); the rest from the cache")
    arguments = parser.parse_args()
    print(run(quick=arguments.quick, cached_only=arguments.cached_only, only=arguments.only))
