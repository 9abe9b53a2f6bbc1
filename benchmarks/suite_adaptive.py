"""Adaptive NUTS (vesko._core.adaptive_nuts_chain) against nutpie's Python-function route.

Both samplers run 4 chains one after the other, with the same warm-up and draws, on the same
NumPy callables (one call returns the log density and its gradient), for each of a few seeds.
Gradient evaluations are counted by the callables themselves, warm-up and step-size searches
included. ESS is ArviZ's bulk ESS, the minimum over coordinates; wall time covers the 4 chains.
Goals are those of the adaptive sampler's issue; each row says whether it is met in this run.

    python benchmarks/suite_adaptive.py [--quick]
"""

import argparse
import time
from typing import NamedTuple

import numpy as np

N_CHAINS = 4
# Each efficiency run is repeated and its fastest wall time kept: the runs are identical (same seeds), so the
# spread between them is the machine's noise, not the samplers'.
TIMING_REPEATS = 3
SEED = 20261216
# ESS per gradient moves by 5-10% from one seed to the next on these targets (nutpie's too), so
# the efficiency table pools a few seeds for both samplers: ESS and gradients summed over them.
SEEDS = (SEED, 1, 2)


# ---------------------------------------------------------------------------------------------
# Targets: each is (name, dimension, make_target) where make_target() gives a fresh counting
# callable x -> (log density, gradient).

class Counted:
    def __init__(self, function):
        self.function, self.n_calls = function, 0

    def __call__(self, x):
        self.n_calls += 1
        return self.function(x)


def standard_normal(x):
    return -0.5 * float(x @ x), -x


def diagonal_gaussian(sds):
    precision = 1.0 / sds ** 2

    def target(x):
        scaled = precision * x
        return -0.5 * float(x @ scaled), -scaled
    return target


def correlated_gaussian(rho):
    cov = np.array([[1.0, rho], [rho, 1.0]])
    precision = np.linalg.inv(cov)

    def target(x):
        grad = -(precision @ x)
        return 0.5 * float(x @ grad), grad
    return target, cov


def logistic_regression(n_obs=1000, n_coef=25, seed=SEED):
    rng = np.random.default_rng(seed)
    features = rng.normal(size=(n_obs, n_coef))
    true_coef = rng.normal(size=n_coef)
    outcome = (rng.uniform(size=n_obs) < 1.0 / (1.0 + np.exp(-features @ true_coef))).astype(float)

    def target(beta):
        eta = features @ beta
        log_lik = float(outcome @ eta - np.logaddexp(0.0, eta).sum())
        prob = 0.5 * (1.0 + np.tanh(0.5 * eta))
        grad = features.T @ (outcome - prob) - beta
        return log_lik - 0.5 * float(beta @ beta), grad
    return target


def beta_half_normal(x):
    # Beta(2, 5) on (0, 1) and a half-normal of scale 2 on (0, inf).
    return (float(np.log(x[0]) + 4.0 * np.log1p(-x[0]) - x[1] ** 2 / 8.0),
            np.array([1.0 / x[0] - 4.0 / (1.0 - x[0]), -x[1] / 4.0]))


def funnel(x):
    # Centred funnel: v = x[0] ~ N(0, 3^2), x[1:] ~ N(0, exp(v)).
    v, rest = x[0], x[1:]
    scale = np.exp(-v)
    logp = -v * v / 18.0 - 0.5 * float(rest @ rest) * scale - 0.5 * rest.size * v
    grad = np.empty_like(x)
    grad[0] = -v / 9.0 + 0.5 * float(rest @ rest) * scale - 0.5 * rest.size
    grad[1:] = -rest * scale
    return logp, grad


# ---------------------------------------------------------------------------------------------
# Runners: each returns draws (chains, draws, n), the divergence count after warm-up, the
# gradient evaluations and the wall time.

def starts(n, rng):
    return [rng.uniform(-2.0, 2.0, size=n) for _ in range(N_CHAINS)]


class Run(NamedTuple):
    samples: np.ndarray  # (chains, draws, n)
    divergences: int     # after warm-up, over the chains
    n_grads: int         # every evaluation, warm-up included
    seconds: float       # wall time of the chains
    accept: float        # mean acceptance statistic after warm-up


def run_vesko(function, n, draws, tune, metric="diag", estimator="gradient", lower=None, upper=None, x0s=None,
              seed=SEED, target_accept=0.8):
    """The core counts its own evaluations (n_grad_evals, checked against a counting callable by the tests),
    so the callable runs unwrapped here."""
    from vesko import _core

    seeds = np.random.SeedSequence(seed).spawn(N_CHAINS)
    x0s = x0s if x0s is not None else starts(n, np.random.default_rng(seed))
    chains, accepts, divergences, n_grads = [], [], 0, 0
    start = time.perf_counter()
    for x0, chain_seed in zip(x0s, seeds):
        result = _core.adaptive_nuts_chain(function, x0, draws=draws, tune=tune,
                                           seed_words=chain_seed.generate_state(8), metric=metric,
                                           metric_estimator=estimator, target_accept=target_accept,
                                           lower=lower, upper=upper)
        if result["error"] is not None:
            raise result["error"]
        chains.append(result["draws"])
        accepts.append(result["stats"]["accept_stat"])
        divergences += int(result["stats"]["diverging"].sum())
        n_grads += result["n_grad_evals"]
    elapsed = time.perf_counter() - start
    return Run(np.stack(chains), divergences, n_grads, elapsed, float(np.mean(accepts)))


def run_nutpie(function, n, draws, tune, seed=SEED, **options):
    """nutpie's evaluations are counted by a wrapper around the callable (it adds well under 1 µs to calls
    that cost tens of µs on this route)."""
    import nutpie
    from nutpie.compiled_pyfunc import from_pyfunc

    counted = Counted(function)
    model = from_pyfunc(n, lambda: counted, lambda *args, **kwargs: (lambda x: {"x": x}),
                        [np.dtype("float64")], [(n,)], ["x"])
    start = time.perf_counter()
    trace = nutpie.sample(model, draws=draws, tune=tune, chains=N_CHAINS, cores=1, seed=seed,
                          progress_bar=False, **options)
    elapsed = time.perf_counter() - start
    stats = trace.sample_stats
    accept = float(np.asarray(stats["mean_tree_accept"]).mean()) if "mean_tree_accept" in stats else float("nan")
    return Run(np.asarray(trace.posterior["x"]), int(np.asarray(stats["diverging"]).sum()), counted.n_calls,
               elapsed, accept)


def min_bulk_ess(samples):
    import arviz

    ess = arviz.ess(arviz.convert_to_dataset({"x": samples}), method="bulk")
    return float(np.min(ess["x"].values))


def means_within(samples, exact, n_se=4.0):
    """Largest |mean - exact| in Monte Carlo standard errors (ArviZ's mcse of the mean)."""
    import arviz

    flat_mean = samples.reshape(-1, samples.shape[-1]).mean(axis=0)
    mcse = arviz.mcse(arviz.convert_to_dataset({"x": samples}), method="mean")["x"].values
    worst = float(np.max(np.abs(flat_mean - exact) / mcse))
    return worst, worst <= n_se


# ---------------------------------------------------------------------------------------------

class Pooled(NamedTuple):
    ess: float        # summed over seeds
    n_grads: int      # summed over seeds
    seconds: float    # summed over seeds
    per_seed: list    # ESS per 1000 gradients of each seed
    accept: float     # mean over seeds of the mean acceptance statistic
    last: Run         # the last seed's run (for the correctness check)

    @property
    def per_1000_grads(self):
        return 1000.0 * self.ess / self.n_grads


def fastest(run_once, repeats):
    """The first run's results with the fastest wall time of `repeats` identical runs."""
    first = run_once()
    seconds = min([first.seconds] + [run_once().seconds for _ in range(repeats - 1)])
    return first._replace(seconds=seconds)


def pooled(runs):
    ess = [min_bulk_ess(r.samples) for r in runs]
    return Pooled(sum(ess), sum(r.n_grads for r in runs), sum(r.seconds for r in runs),
                  [1000.0 * e / r.n_grads for e, r in zip(ess, runs)], float(np.mean([r.accept for r in runs])),
                  runs[-1])


def efficiency_rows(draws, tune, seeds, repeats):
    sds = np.logspace(-2, 0, 100)
    corr_target, _ = correlated_gaussian(0.99)
    cases = [
        ("(a) 10-D standard normal", standard_normal, 10, "diag", 10.0),
        ("(b) 100-D Gaussian, sds 0.01..1", diagonal_gaussian(sds), 100, "diag", 10.0),
        ("(c) logistic regression, 25 coefs", logistic_regression(), 25, "diag", 1.5),
        ("(d) 2-D Gaussian, corr 0.99", corr_target, 2, "dense", None),
    ]
    rows, details = [], []
    for name, function, n, metric, speed_goal in cases:
        ours = pooled([fastest(lambda: run_vesko(function, n, draws, tune, metric=metric, seed=seed), repeats)
                       for seed in seeds])
        peers = {"diag (default)": pooled([fastest(lambda: run_nutpie(function, n, draws, tune, seed=seed), repeats)
                                           for seed in seeds])}
        if metric == "dense":
            peers["low-rank modified"] = pooled([
                fastest(lambda: run_nutpie(function, n, draws, tune, seed=seed, low_rank_modified_mass_matrix=True),
                        repeats)
                for seed in seeds])
        best_label = max(peers, key=lambda k: peers[k].per_1000_grads)
        peer = peers[best_label]
        per_s_ours, per_s_peer = ours.ess / ours.seconds, peer.ess / peer.seconds
        grad_met = ours.per_1000_grads >= peer.per_1000_grads
        speed_ratio = per_s_ours / per_s_peer
        speed_cell = "-" if speed_goal is None else (
            f"≥ {speed_goal:g}×: {'met' if speed_ratio >= speed_goal else 'MISSED'}")
        rows.append(
            f"| {name} | {metric} vs nutpie {best_label} | {ours.ess:.0f} / {ours.n_grads} "
            f"| {peer.ess:.0f} / {peer.n_grads} | {ours.per_1000_grads:.1f} | {peer.per_1000_grads:.1f} "
            f"| {'met' if grad_met else 'MISSED'} | {ours.accept:.3f} / {peer.accept:.3f} "
            f"| {per_s_ours:.0f} | {per_s_peer:.0f} | {speed_ratio:.1f}× | {speed_cell} |")
        details.append(f"- {name}: ESS per 1000 gradients by seed: vesko "
                       + " / ".join(f"{v:.1f}" for v in ours.per_seed) + f"; nutpie {best_label} "
                       + " / ".join(f"{v:.1f}" for v in peer.per_seed) + ".")
        for label, other in peers.items():
            if label != best_label:
                details.append(f"- {name}: nutpie {label}: ESS {other.ess:.0f}, {other.n_grads} gradients "
                               f"({other.per_1000_grads:.1f} per 1000), {other.ess / other.seconds:.0f} ESS/s.")
        if ours.last.divergences:
            details.append(f"- {name}: vesko had {ours.last.divergences} divergences after warm-up (last seed).")
        if name.startswith("(a)") or name.startswith("(b)") or name.startswith("(d)"):
            worst, ok = means_within(ours.last.samples, np.zeros(n))
            details.append(f"- {name}: vesko means within {worst:.2f} MCSE of the exact values, last seed "
                           f"(goal ≤ 4: {'met' if ok else 'MISSED'}).")
    return rows, details


def acceptance_rows(draws, tune):
    """Mean acceptance statistic after warm-up for other targets than the default (one seed, 4 chains)."""
    sds = np.logspace(-2, 0, 100)
    corr_target, _ = correlated_gaussian(0.99)
    cases = [("(a)", standard_normal, 10, "diag"), ("(b)", diagonal_gaussian(sds), 100, "diag"),
             ("(c)", logistic_regression(), 25, "diag"), ("(d)", corr_target, 2, "dense")]
    rows = []
    for target_accept in ACCEPT_TARGETS:
        cells = [f"{run_vesko(f, n, draws, tune, metric=metric, target_accept=target_accept).accept:.3f}"
                 for _, f, n, metric in cases]
        rows.append(f"| {target_accept:g} | " + " | ".join(cells) + " |")
    return rows


ACCEPT_TARGETS = (0.65, 0.8, 0.9, 0.95)


def estimator_rows(draws, tune):
    """The two metric estimators side by side (ESS per 1000 gradients), for the notes' choice."""
    sds = np.logspace(-2, 0, 100)
    rows = []
    for name, function, n in [("(a)", standard_normal, 10), ("(b)", diagonal_gaussian(sds), 100),
                              ("(c)", logistic_regression(), 25)]:
        cells = []
        for estimator in ("gradient", "draws"):
            result = run_vesko(function, n, draws, tune, estimator=estimator)
            cells.append(f"{1000 * min_bulk_ess(result.samples) / result.n_grads:.1f} ({result.n_grads} grads)")
        rows.append(f"| {name} | {cells[0]} | {cells[1]} |")
    return rows


def correctness_rows(draws, tune):
    rows = []
    result = run_vesko(beta_half_normal, 2, draws, tune, lower=np.array([0.0, 0.0]), upper=np.array([1.0, np.inf]),
                       x0s=[np.array([0.5, 1.0]) for _ in range(N_CHAINS)])
    exact = np.array([2.0 / 7.0, 2.0 * np.sqrt(2.0 / np.pi)])
    worst, ok = means_within(result.samples, exact)
    div = result.divergences
    rows.append(f"| Beta(2, 5) on (0, 1) and half-normal(2) on (0, inf), via bounds | {worst:.2f} "
                f"| {'met' if ok else 'MISSED'} | {div} |")
    return rows


def funnel_rows(draws, tune):
    ours = run_vesko(funnel, 10, draws, tune)
    peer = run_nutpie(funnel, 10, draws, tune)
    reported = ours.divergences > 0
    return [f"| vesko (diag, defaults) | {ours.divergences} | {ours.n_grads} | {'met' if reported else 'MISSED'} |",
            f"| nutpie (defaults) | {peer.divergences} | {peer.n_grads} | |"]


WARMUP_SCHEME = (
    "Warm-up (1000 iterations by default): the metric is re-estimated at the ends of windows of 10, 20, 40, ... "
    "iterations from the start (the last stretched to 50 before the end), from the draws and gradients of the "
    "window. The step size is learned by dual averaging of its log towards the target mean acceptance statistic. "
    "After a metric update that moves some standard deviation by more than 10%, a one-step search finds a fresh "
    "step size and the averaging restarts from it: it starts at that step size (not at 10 times it, which makes "
    "the first iterates reject and a short phase overcompensate: mean acceptance 0.85-0.92 measured for a target "
    "of 0.8) and keeps its iterates close to it (gamma 0.2 rather than 0.05: wide swings of the iterates average "
    "to a step size that accepts more than the target). A smaller update lets the averaging run on, so once the "
    "metric has settled the final step size averages hundreds of iterations instead of the last 50. A warm-up "
    "too short for the windows gives up to half of it to the final step-size phase. The table below shows the "
    "mean acceptance statistic after warm-up for several targets."
)


def run(quick: bool = False) -> str:
    draws, tune = (300, 300) if quick else (1000, 1000)
    seeds = SEEDS[:1] if quick else SEEDS
    repeats = 1 if quick else TIMING_REPEATS
    rows, details = efficiency_rows(draws, tune, seeds, repeats)
    accept = acceptance_rows(draws, tune)
    estimator = estimator_rows(draws, tune)
    correct = correctness_rows(draws, tune)
    funnel = funnel_rows(draws, tune)
    seed_text = (f"seed {seeds[0]}" if len(seeds) == 1 else
                 f"seeds {', '.join(str(s) for s in seeds)}, ESS, gradients and times summed over them")
    lines = [
        "## Adaptive NUTS against nutpie",
        "",
        f"{N_CHAINS} chains run one after the other, {tune} warm-up + {draws} draws each, for both, {seed_text}; "
        "the same NumPy callable returns (log density, gradient) to both (nutpie through `from_pyfunc`, "
        "`cores=1`). ESS: ArviZ bulk ESS, minimum over coordinates; gradients: every call of the callable, "
        "warm-up included. Mean acceptance: the mean acceptance statistic after warm-up (target 0.8). ESS/s: wall "
        f"time of the chains, the fastest of {repeats} identical runs per seed (a shared, noisy 2-core machine: the per-gradient figures are the stable ones).",
        "",
        "| target | metric | vesko ESS / grads | nutpie ESS / grads | vesko ESS per 1000 grads | nutpie | "
        "goal ≥ nutpie | mean acceptance vesko / nutpie | vesko ESS/s | nutpie ESS/s | ratio | ESS/s goal |",
        "| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |",
        *rows,
        "",
        *details,
        "",
        WARMUP_SCHEME,
        "",
        "| target_accept | (a) | (b) | (c) | (d) |",
        "| --- | --- | --- | --- | --- |",
        *accept,
        "",
        "Metric estimators of vesko's warm-up, ESS per 1000 gradients (gradient: windows of 10, 20, 40, ... from "
        "the start, M^-1 matching draws and gradients; draws: windows of 25, 50, ... after 75 iterations, "
        "regularised variance of the draws):",
        "",
        "| target | gradient (default) | draws |",
        "| --- | --- | --- |",
        *estimator,
        "",
        "Bounded targets (posterior means within 4 MCSE of the exact ones):",
        "",
        "| target | worst |mean - exact| / MCSE | goal | divergences |",
        "| --- | --- | --- | --- |",
        *correct,
        "",
        "10-D centred funnel, default settings (divergences after warm-up over the 4 chains; the goal is that they "
        "are reported):",
        "",
        "| sampler | divergences | gradients | goal |",
        "| --- | --- | --- | --- |",
        *funnel,
        "",
    ]
    return "\n".join(lines)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="300 warm-up + 300 draws instead of 1000 + 1000")
    print(run(quick=parser.parse_args().quick))
