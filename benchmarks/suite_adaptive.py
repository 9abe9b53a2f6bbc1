"""Adaptive NUTS (vesko._core.adaptive_nuts_chain) against nutpie's Python-function route.

Both samplers run 4 chains one after the other, with the same warm-up and draws, on the same
NumPy callables (one call returns the log density and its gradient). Gradient evaluations are
counted by the callables themselves, warm-up and step-size searches included. ESS is ArviZ's
bulk ESS, the minimum over coordinates; wall time covers the 4 chains. Goals are those of the
adaptive sampler's issue; each row says whether it is met in this run.

    python benchmarks/suite_adaptive.py [--quick]
"""

import argparse
import time

import numpy as np

N_CHAINS = 4
SEED = 20261216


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


def run_vesko(function, n, draws, tune, metric="diag", estimator="gradient", lower=None, upper=None, x0s=None,
              repeats=1):
    """The core counts its own evaluations (n_grad_evals, checked against a counting callable by the tests),
    so the callable runs unwrapped here. Each repeat is the same run (same seeds); the fastest is timed."""
    from vesko import _core

    seeds = np.random.SeedSequence(SEED).spawn(N_CHAINS)
    x0s = x0s if x0s is not None else starts(n, np.random.default_rng(SEED))
    elapsed = np.inf
    for _ in range(repeats):
        chains, divergences, n_grads = [], 0, 0
        start = time.perf_counter()
        for x0, seed in zip(x0s, seeds):
            result = _core.adaptive_nuts_chain(function, x0, draws=draws, tune=tune,
                                               seed_words=seed.generate_state(8), metric=metric,
                                               metric_estimator=estimator, lower=lower, upper=upper)
            if result["error"] is not None:
                raise result["error"]
            chains.append(result["draws"])
            divergences += int(result["stats"]["diverging"].sum())
            n_grads += result["n_grad_evals"]
        elapsed = min(elapsed, time.perf_counter() - start)
    return np.stack(chains), divergences, n_grads, elapsed


def run_nutpie(function, n, draws, tune, repeats=1, **options):
    """nutpie's evaluations are counted by a wrapper around the callable (it adds well under 1 µs to calls
    that cost tens of µs on this route). The fastest of the repeats (same seed) is timed."""
    import nutpie
    from nutpie.compiled_pyfunc import from_pyfunc

    elapsed = np.inf
    for _ in range(repeats):
        counted = Counted(function)
        model = from_pyfunc(n, lambda: counted, lambda *args, **kwargs: (lambda x: {"x": x}),
                            [np.dtype("float64")], [(n,)], ["x"])
        start = time.perf_counter()
        trace = nutpie.sample(model, draws=draws, tune=tune, chains=N_CHAINS, cores=1, seed=SEED,
                              progress_bar=False, **options)
        elapsed = min(elapsed, time.perf_counter() - start)
    samples = np.asarray(trace.posterior["x"])
    divergences = int(np.asarray(trace.sample_stats["diverging"]).sum())
    return samples, divergences, counted.n_calls, elapsed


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

def efficiency_rows(draws, tune, repeats):
    sds = np.logspace(-2, 0, 100)
    corr_target, corr_cov = correlated_gaussian(0.99)
    cases = [
        ("(a) 10-D standard normal", standard_normal, 10, "diag", 10.0),
        ("(b) 100-D Gaussian, sds 0.01..1", diagonal_gaussian(sds), 100, "diag", 10.0),
        ("(c) logistic regression, 25 coefs", logistic_regression(), 25, "diag", 1.5),
        ("(d) 2-D Gaussian, corr 0.99", corr_target, 2, "dense", None),
    ]
    rows, details = [], []
    for name, function, n, metric, speed_goal in cases:
        ours, div_ours, grads_ours, time_ours = run_vesko(function, n, draws, tune, metric=metric, repeats=repeats)
        ess_ours = min_bulk_ess(ours)
        peers = {"diag (default)": run_nutpie(function, n, draws, tune, repeats=repeats)}
        if metric == "dense":
            peers["low-rank modified"] = run_nutpie(function, n, draws, tune, repeats=repeats,
                                                    low_rank_modified_mass_matrix=True)
        peer_results = {label: (min_bulk_ess(r[0]), r[2], r[3]) for label, r in peers.items()}
        best_label = max(peer_results, key=lambda k: peer_results[k][0] / peer_results[k][1])
        ess_peer, grads_peer, time_peer = peer_results[best_label]
        per_grad_ours, per_grad_peer = 1000 * ess_ours / grads_ours, 1000 * ess_peer / grads_peer
        per_s_ours, per_s_peer = ess_ours / time_ours, ess_peer / time_peer
        grad_met = per_grad_ours >= per_grad_peer
        speed_ratio = per_s_ours / per_s_peer
        speed_cell = "-" if speed_goal is None else (
            f"≥ {speed_goal:g}×: {'met' if speed_ratio >= speed_goal else 'MISSED'}")
        rows.append(
            f"| {name} | {metric} vs nutpie {best_label} | {ess_ours:.0f} / {grads_ours} | {ess_peer:.0f} / {grads_peer} "
            f"| {per_grad_ours:.1f} | {per_grad_peer:.1f} | {'met' if grad_met else 'MISSED'} "
            f"| {per_s_ours:.0f} | {per_s_peer:.0f} | {speed_ratio:.1f}× | {speed_cell} |")
        for label, (ess, grads, secs) in peer_results.items():
            if label != best_label:
                details.append(f"- {name}: nutpie {label}: ESS {ess:.0f}, {grads} gradients "
                               f"({1000 * ess / grads:.1f} per 1000), {ess / secs:.0f} ESS/s.")
        if div_ours:
            details.append(f"- {name}: vesko had {div_ours} divergences after warm-up.")
        if name.startswith("(a)") or name.startswith("(b)") or name.startswith("(d)"):
            exact = np.zeros(n)
            worst, ok = means_within(ours, exact)
            details.append(f"- {name}: vesko means within {worst:.2f} MCSE of the exact values "
                           f"(goal ≤ 4: {'met' if ok else 'MISSED'}).")
    return rows, details


def estimator_rows(draws, tune):
    """The two metric estimators side by side (ESS per 1000 gradients), for the notes' choice."""
    sds = np.logspace(-2, 0, 100)
    rows = []
    for name, function, n in [("(a)", standard_normal, 10), ("(b)", diagonal_gaussian(sds), 100),
                              ("(c)", logistic_regression(), 25)]:
        cells = []
        for estimator in ("gradient", "draws"):
            samples, _, grads, _ = run_vesko(function, n, draws, tune, estimator=estimator)
            cells.append(f"{1000 * min_bulk_ess(samples) / grads:.1f} ({grads} grads)")
        rows.append(f"| {name} | {cells[0]} | {cells[1]} |")
    return rows


def correctness_rows(draws, tune):
    rows = []
    samples, div, _, _ = run_vesko(beta_half_normal, 2, draws, tune, lower=np.array([0.0, 0.0]),
                                   upper=np.array([1.0, np.inf]),
                                   x0s=[np.array([0.5, 1.0]) for _ in range(N_CHAINS)])
    exact = np.array([2.0 / 7.0, 2.0 * np.sqrt(2.0 / np.pi)])
    worst, ok = means_within(samples, exact)
    rows.append(f"| Beta(2, 5) on (0, 1) and half-normal(2) on (0, inf), via bounds | {worst:.2f} "
                f"| {'met' if ok else 'MISSED'} | {div} |")
    return rows


def funnel_rows(draws, tune):
    ours, div_ours, grads_ours, _ = run_vesko(funnel, 10, draws, tune)
    peer, div_peer, grads_peer, _ = run_nutpie(funnel, 10, draws, tune)
    reported = div_ours > 0
    return [f"| vesko (diag, defaults) | {div_ours} | {grads_ours} | {'met' if reported else 'MISSED'} |",
            f"| nutpie (defaults) | {div_peer} | {grads_peer} | |"]


def run(quick: bool = False) -> str:
    draws, tune = (300, 300) if quick else (1000, 1000)
    rows, details = efficiency_rows(draws, tune, repeats=1 if quick else 3)
    estimator = estimator_rows(draws, tune)
    correct = correctness_rows(draws, tune)
    funnel = funnel_rows(draws, tune)
    lines = [
        "## Adaptive NUTS against nutpie",
        "",
        f"{N_CHAINS} chains run one after the other, {tune} warm-up + {draws} draws each, for both; the same NumPy "
        "callable returns (log density, gradient) to both (nutpie through `from_pyfunc`, `cores=1`). "
        "ESS: ArviZ bulk ESS, minimum over coordinates; gradients: every call of the callable, warm-up included. "
        "ESS/s: wall time of the 4 chains, the fastest of 3 identical runs of each sampler (a shared, noisy 2-core "
        "machine: the per-gradient figures are the stable ones).",
        "",
        "| target | metric | vesko ESS / grads | nutpie ESS / grads | vesko ESS per 1000 grads | nutpie | "
        "goal ≥ nutpie | vesko ESS/s | nutpie ESS/s | ratio | ESS/s goal |",
        "| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |",
        *rows,
        "",
        *details,
        "",
        "Metric estimators of vesko's warm-up, ESS per 1000 gradients (gradient: windows of 10, 20, 40, ... from "
        "the start, M^-1 matching draws and gradients; draws: Stan-like 75/25.../50 windows, regularised variance "
        "of the draws):",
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
