"""Effective draws per gradient on the JAX suite's hierarchical model over several seeds: vesko's defaults
(metric "auto"), vesko with metric="diag", and BlackJAX's window-adapted NUTS, each from vesko's jittered
starts of the seed. Per seed: the minimum bulk ESS over coordinates, the gradients of warm-up and draws, and
gradients per iteration; then the mean and standard deviation over seeds. Each sampler runs in a child
interpreter of its own (JAX's threads never meet a later fork).

    python benchmarks/jax_ess_seeds.py [--seeds 10,11,12,13,14,15] [--tune 1000] [--draws 1000] [--only NAME]
"""

from __future__ import annotations

import argparse
import json
import statistics
import subprocess
import sys
from pathlib import Path

SAMPLERS = {"vesko, metric auto (default)": {}, "vesko, metric diag": {"metric": "diag"}, "BlackJAX": None}


def child(name: str, seeds: list, tune: int, draws: int) -> None:
    sys.path.insert(0, str(Path(__file__).parent))
    import jax

    jax.config.update("jax_enable_x64", True)
    import numpy as np

    import suite_jax
    import vesko

    _, log_density, x0 = suite_jax.models()["hierarchical"]
    options = dict(chains=suite_jax.CHAINS, progress=False, convergence_checks=False)
    for seed in seeds:
        result = vesko.sample(jax_logdensity=log_density, x0=x0, draws=draws, tune=tune, seed=seed, **options,
                              **(SAMPLERS[name] or {}))
        draws_array, gradients = result.draws, int(result.n_grad_evals.sum())
        if SAMPLERS[name] is None:
            draws_array, _, _, gradients, *_ = suite_jax.run_blackjax(log_density, x0, tune, draws, seed, result.starts)
        ess = suite_jax.min_bulk_ess(np.asarray(draws_array))
        print(json.dumps({"seed": seed, "ess": ess, "gradients": gradients}), flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seeds", default="10,11,12,13,14,15")
    parser.add_argument("--tune", type=int, default=1000)
    parser.add_argument("--draws", type=int, default=1000)
    parser.add_argument("--only", choices=list(SAMPLERS), help="run this sampler alone")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    seeds = [int(seed) for seed in arguments.seeds.split(",")]
    if arguments.child:
        child(arguments.child, seeds, arguments.tune, arguments.draws)
        return
    iterations = 4 * (arguments.tune + arguments.draws)
    print("| sampler | ESS per 1000 gradients, per seed | mean ± sd | gradients per iteration | min bulk ESS, mean |")
    print("|---|---|---:|---:|---:|")
    for name in [arguments.only] if arguments.only else SAMPLERS:
        done = subprocess.run([sys.executable, __file__, "--child", name, "--seeds", arguments.seeds, "--tune",
                               str(arguments.tune), "--draws", str(arguments.draws)],
                              capture_output=True, text=True)
        if done.returncode != 0:
            raise RuntimeError(f"{name} failed:\n{done.stderr}")
        runs = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]
        per_gradient = [1000 * run["ess"] / run["gradients"] for run in runs]
        print(f"| {name} | {', '.join(f'{value:.1f}' for value in per_gradient)} | "
              f"{statistics.mean(per_gradient):.1f} ± {statistics.stdev(per_gradient):.1f} | "
              f"{statistics.mean(run['gradients'] for run in runs) / iterations:.1f} | "
              f"{statistics.mean(run['ess'] for run in runs):.0f} |", flush=True)


if __name__ == "__main__":
    main()
