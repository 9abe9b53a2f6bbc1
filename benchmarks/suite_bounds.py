"""Bounds of any width through vesko.sample.

A 10-D standard normal, 4 chains of 1000 warm-up + 1000 draws run in turn (cores=1), seed 1, with the same
bounds on every coordinate: none, then boxes from +-10 to the whole range of doubles, and one-sided bounds far
from the mass. The goal: a wide bound costs what no bound costs (ESS per 1000 gradient evaluations, warm-up
included, within 25%), its draws keep full precision (every move a distinct value) and are correct (mean and sd
within 4 Monte Carlo standard errors of 0 and 1; ArviZ's MCSE of the mean, of x and of x^2).
"""

from __future__ import annotations

import os
import sys

import numpy as np

import vesko

N = 10
MAX = sys.float_info.max
CASES = [
    ("none", None),
    ("(-10, 10)", (-10.0, 10.0)),
    ("(-1e15, 1e15)", (-1e15, 1e15)),
    ("(-1e17, 1e17)", (-1e17, 1e17)),
    ("(-1e100, 1e100)", (-1e100, 1e100)),
    ("(-1e308, 1e308)", (-1e308, 1e308)),
    ("(-max, max)", (-MAX, MAX)),
    ("(-1e17, inf)", (-1e17, None)),
    ("(-1e308, inf)", (-1e308, None)),
    ("(-inf, max)", (None, MAX)),
    ("(-3, inf)", (-3.0, None)),
    ("(-3, 1e300)", (-3.0, 1e300)),
]
# What each case is measured against: no bound, or the same near bound without the far one (a bound at -3
# sigma bends the chain's scale, whatever the far side does).
REFERENCE = {"(-3, inf)": "(-3, inf)", "(-3, 1e300)": "(-3, inf)"}


def log_density(x):
    return -0.5 * float(x @ x)


def grad_log_density(x):
    return -x


def run_case(bound, draws, tune):
    import arviz

    bounds = None if bound is None else [bound] * N
    result = vesko.sample(log_density, grad_log_density, x0=np.zeros(N), bounds=bounds, chains=4, draws=draws,
                          tune=tune, cores=1, seed=1, progress=False, convergence_checks=False)
    samples = result.draws
    dataset = arviz.convert_to_dataset({"x": samples})
    ess = float(np.min(arviz.ess(dataset, method="bulk")["x"].values))
    grads = int(np.sum(result.n_grad_evals))
    flat = samples.reshape(-1, N)
    mcse_mean = arviz.mcse(dataset, method="mean")["x"].values
    # The sd's MCSE from that of the mean of x^2 (sd^2 = E x^2 here): d sd = d E x^2 / (2 sd).
    sd = flat.std(axis=0)
    mcse_sd = arviz.mcse(arviz.convert_to_dataset({"x": samples ** 2}), method="mean")["x"].values / (2.0 * sd)
    mean_err = float(np.max(np.abs(flat.mean(axis=0)) / mcse_mean))
    sd_err = float(np.max(np.abs(sd - 1.0) / mcse_sd))
    distinct = min(np.unique(flat[:, i]).size for i in range(N)) / flat.shape[0]
    divergences = int(result.stats["diverging"].sum())
    return 1000.0 * ess / grads, mean_err, sd_err, distinct, divergences


def run(quick: bool = False) -> str:
    draws = tune = 300 if quick else 1000
    load = os.getloadavg()[0]
    rows = []
    per_grad_of = {}
    for name, bound in CASES:
        per_grad, mean_err, sd_err, distinct, divergences = run_case(bound, draws, tune)
        per_grad_of[name] = per_grad
        reference = per_grad_of[REFERENCE.get(name, "none")]
        ok = (per_grad >= 0.75 * reference and mean_err < 4 and sd_err < 4 and distinct > 0.9 and divergences == 0)
        rows.append(f"| {name} | {per_grad:.1f} | {mean_err:.2f} | {sd_err:.2f} | {distinct:.3f} | {divergences} "
                    f"| {'met' if ok else 'MISSED'} |")
    header = [
        "## Bounds of any width",
        "",
        f"Load average {load:.0f} at the start (2-core machine); figures per gradient do not depend on the load.",
        "",
        f"10-D standard normal, 4 chains x ({tune} warm-up + {draws} draws) in turn, seed 1, the same bounds on "
        "every coordinate. ESS: smallest bulk ESS per 1000 gradient evaluations (warm-up included); errors: "
        "largest |mean| and |sd - 1| in MCSEs; distinct: the smallest share of distinct values among a "
        "coordinate's draws. Goal: ESS per gradient within 25% of the unbounded run (of the run with the lower "
        "bound -3 alone for the last row), errors below 4, distinct above 0.9, no divergences. Every box from "
        "+-1e15 outwards gives the same figures: near the start the chain's coordinate is then x / 1e4 to "
        "within rounding, whatever the width.",
        "",
        "| bounds | ESS / 1000 grads | mean err (MCSE) | sd err (MCSE) | distinct | divergences | goal |",
        "| --- | --- | --- | --- | --- | --- | --- |",
    ]
    return "\n".join(header + rows) + "\n"


if __name__ == "__main__":
    print(run(quick="--quick" in sys.argv))
