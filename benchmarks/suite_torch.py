"""PyTorch log densities: vesko.sample(torch_logdensity=...) and the choices behind it, on the JAX suite's models.

The two models of suite_jax.py written as PyTorch functions of a dict of tensors (float64): (a) a logistic
regression, 25 coefficients, 1000 observations; (b) a hierarchical normal model, non-centred, 40 groups.

1. The cost of one value and gradient in PyTorch, CPU microseconds per point (process time, so that the other
   developers' load on the machine counts less): vesko's evaluation (reverse-mode autodiff with respect to each
   leaf, torch.autograd.grad) as the chains run it, on one PyTorch thread, and the same on PyTorch's default
   pool of threads; then, on one thread, torch.func.grad_and_value of the function of the flat vector, and
   torch.func.vmap of it over 4 points (per point), which would batch the chains in one call, and whether it
   gives the single calls' bits.
2. Sampling, 4 chains of 1000 + 1000, the same seed and starts, side by side: vesko's default for
   torch_logdensity= (chains on threads, each round of evaluations one call that evaluates the points one after
   the other), the same density as a plain Python value_and_grad on threads (no batching), on 2 worker
   processes, and for scale the JAX route on the same model (jax_logdensity=, compile apart).

    python benchmarks/suite_torch.py [--quick]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time
import warnings

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from suite_jax import GROUPS, data  # noqa: E402  (the same data)

CHAINS = 4


def torch_models():
    """name -> (description, log density of a dict of tensors, zero start)."""
    import torch
    import torch.nn.functional as F

    X, y, sigma, y_groups = (torch.as_tensor(array) for array in data())

    def logistic(params):
        eta = params["alpha"] + X @ params["beta"]
        prior = -0.5 * (params["alpha"] ** 2 + torch.sum(params["beta"] ** 2))
        return prior + torch.sum(y * F.logsigmoid(eta) + (1.0 - y) * F.logsigmoid(-eta))

    def hierarchical(params):
        tau = torch.exp(params["log_tau"])
        mean = params["mu"] + tau * params["z"]
        prior = (-0.5 * (params["mu"] / 5.0) ** 2 - torch.log1p((tau / 5.0) ** 2) + params["log_tau"]
                 - 0.5 * torch.sum(params["z"] ** 2))
        return prior - 0.5 * torch.sum(((y_groups - mean) / sigma) ** 2)

    return {
        "logistic": ("(a) logistic regression, 25 coefficients", logistic,
                     {"alpha": torch.tensor(0.0), "beta": torch.zeros(24)}),
        "hierarchical": (f"(b) hierarchical normal, non-centred, {GROUPS} groups", hierarchical,
                         {"mu": torch.tensor(0.0), "log_tau": torch.tensor(0.0), "z": torch.zeros(GROUPS)}),
    }


def jax_models():
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import suite_jax

    return {name: (log_density, x0) for name, (_, log_density, x0) in suite_jax.models().items()}


def cpu_microseconds(function, repeats):
    function()
    best = float("inf")
    for _ in range(3):
        start = time.process_time()
        for _ in range(repeats):
            function()
        best = min(best, (time.process_time() - start) / repeats)
    return 1e6 * best


def per_call_rows(quick: bool) -> list:
    import torch
    from torch.func import grad_and_value, vmap

    from vesko.models.torch import TorchLogDensity

    repeats = 50 if quick else 300
    rows = []
    rng = np.random.default_rng(3)
    for name, (description, log_density, x0) in torch_models().items():
        model = TorchLogDensity(log_density, x0)
        layout = model.layout

        def flat_density(flat):
            return log_density({key: flat[offset:offset + int(np.prod(shape))].reshape(shape)
                                for key, offset, shape in zip(layout.names, layout.offsets, layout.shapes)})

        points = 0.1 * rng.normal(size=(CHAINS, model.x0.size))
        tensors = torch.as_tensor(points)
        batched_call = model.batched_function(CHAINS)
        func_single = grad_and_value(flat_density)
        func_vmap = vmap(func_single)
        vesko_us = cpu_microseconds(lambda: batched_call(points, CHAINS), repeats) / CHAINS
        rows_out = torch.zeros((CHAINS, model.x0.size + 1), dtype=torch.float64)
        default_threads = torch.get_num_threads()
        pool_us = cpu_microseconds(lambda: [model._evaluate(points[i], rows_out[i]) for i in range(CHAINS)],
                                   repeats) / CHAINS
        torch.set_num_threads(1)
        func_us = cpu_microseconds(lambda: [func_single(row) for row in tensors], repeats) / CHAINS
        vmap_us = cpu_microseconds(lambda: func_vmap(tensors), repeats) / CHAINS
        ours = batched_call(points, CHAINS)
        singles = [func_single(row) for row in tensors]
        same_as_func = all(np.array_equal(ours[i, 1:], singles[i][0].numpy()) and ours[i, 0] == singles[i][1].item()
                           for i in range(CHAINS))
        gradients, values = func_vmap(tensors)
        same_vmap = all(torch.equal(gradients[i], singles[i][0]) and torch.equal(values[i], singles[i][1])
                        for i in range(CHAINS))
        torch.set_num_threads(default_threads)
        rows.append(f"| {description} | {vesko_us:.0f} | {pool_us:.0f} ({default_threads} threads) | "
                    f"{func_us:.0f} ({'same' if same_as_func else 'other'} bits) "
                    f"| {vmap_us:.0f} ({'same' if same_vmap else 'other'} bits) |")
    return rows


def sampling_rows(quick: bool) -> list:
    import vesko

    from vesko.models.torch import TorchLogDensity

    tune, draws = (300, 300) if quick else (1000, 1000)
    options = dict(chains=CHAINS, tune=tune, draws=draws, seed=10, progress=False, convergence_checks=False)
    chosen = torch_models()
    jax_chosen = jax_models()
    if quick:
        chosen = {"hierarchical": chosen["hierarchical"]}
    rows = []
    for name, (description, log_density, x0) in chosen.items():
        model = TorchLogDensity(log_density, x0)
        routes = [
            ("torch_logdensity=, default (threads, batched)", dict(torch_logdensity=log_density, x0=x0)),
            ("the same as value_and_grad= on 4 threads, unbatched, PyTorch's default pool",
             dict(value_and_grad=model, x0=model.x0, backend="threads", cores=CHAINS, check_gradient=False)),
            ("torch_logdensity=, 2 worker processes", dict(torch_logdensity=log_density, x0=x0,
                                                          backend="processes", cores=2)),
        ]
        jax_density, jax_x0 = jax_chosen[name]
        vesko.sample(jax_logdensity=jax_density, x0=jax_x0, chains=CHAINS, tune=5, draws=5, seed=10,
                     progress=False, convergence_checks=False)  # compiles
        routes.append(("jax_logdensity= (for scale; compile apart)", dict(jax_logdensity=jax_density, x0=jax_x0)))
        reference = None
        for label, keywords in routes:
            wall, cpu = time.perf_counter(), time.process_time()
            result = vesko.sample(**keywords, **options)
            wall = time.perf_counter() - wall
            cpu = time.process_time() - cpu
            gradients = int(result.n_grad_evals.sum())
            ess = min_bulk_ess(result.draws)
            if reference is None:
                reference = result.draws
                same = "-"
            elif "jax_logdensity" in keywords:  # another function: other bits
                same = "-"
            else:
                same = "yes" if np.array_equal(result.draws, reference) else "no"
            # A worker process's CPU time is not this process's (and not counted once it has not been waited for).
            cpu_shown = "-" if keywords.get("backend") == "processes" else f"{1e6 * cpu / gradients:.0f}"
            rows.append(f"| {description} | {label} | {gradients} | {1e6 * wall / gradients:.0f} | "
                        f"{cpu_shown} | {ess:.0f} | {ess / wall:.1f} | {same} |")
    return rows


def min_bulk_ess(draws):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        import arviz
    return float(np.min(arviz.ess(arviz.convert_to_dataset(draws), method="bulk").to_array().values))


def run(quick: bool = False) -> str:
    """The measurements run in a child interpreter, so that this process never holds PyTorch's or JAX's threads
    (later suites fork)."""
    import importlib.metadata

    load_before = os.getloadavg()[0]
    child = subprocess.run([sys.executable, __file__, "--rows"] + (["--quick"] if quick else []),
                           capture_output=True, text=True)
    if child.returncode != 0:
        raise RuntimeError(f"the PyTorch suite's child failed:\n{child.stderr}")
    per_call, sampling = json.loads(child.stdout.strip().splitlines()[-1])
    load_after = os.getloadavg()[0]
    tune, draws = (300, 300) if quick else (1000, 1000)
    lines = ["## PyTorch log densities", "",
             "One value and gradient, CPU microseconds per point (best of 3 x 300 calls at 4 points):", "",
             "| model | vesko (autograd per leaf, 1 thread) | the same on PyTorch's default pool | "
             "torch.func.grad_and_value (1 thread) | torch.func.vmap of it, per point (1 thread) |",
             "|---|---:|---:|---:|---:|", *per_call, "",
             f"Sampling, {CHAINS} chains of {tune} warm-up iterations and {draws} draws, seed 10, side by side "
             "(CPU: this process's; none for worker processes):", "",
             "| model | route | gradients | wall us per gradient | CPU us per gradient | min bulk ESS | ESS/s | "
             "same draws as the default |",
             "|---|---|---:|---:|---:|---:|---:|---:|", *sampling, "",
             f"torch {importlib.metadata.version('torch')} (CPU build, torch.get_num_threads() at its default "
             "outside vesko's calls), "
             f"jax {importlib.metadata.version('jax')}. Load average of the shared {os.cpu_count()}-CPU machine before "
             f"and after: {load_before:.1f} / {load_after:.1f}. \"other bits\": the gradient differs from the single "
             "calls' in the last bits, which would make the draws depend on the batching.", ""]
    return "\n".join(lines)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--rows", action="store_true", help="print the rows as JSON (for run())")
    arguments = parser.parse_args()
    if arguments.rows:
        import jax

        jax.config.update("jax_enable_x64", True)
        print(json.dumps([per_call_rows(arguments.quick), sampling_rows(arguments.quick)]))
    else:
        print(run(quick=arguments.quick))
