"""JAX log densities: vesko.sample(jax_logdensity=...) against BlackJAX's NUTS on the same functions.

Two models written as JAX functions of a dict of parameters, exactly as BlackJAX takes them:
(a) a logistic regression, intercept and 24 coefficients with N(0, 1) priors, 1000 simulated
observations; (b) a hierarchical normal model in the non-centred form, 40 groups, mu ~ N(0, 5),
tau ~ half-Cauchy(5) sampled as log tau, z_j ~ N(0, 1), y_j ~ N(mu + tau z_j, sigma_j) on simulated data.

vesko runs as a user calls it, `vesko.sample(jax_logdensity=fn, x0=...)` with its defaults (the route "auto"
chooses, named in the row), and on each route forced by compile_logdensity(backend=...): JAX's (the chains as
fibres on one thread, their evaluations batched: one call per round serves every chain; or a batch and a thread
per CPU when the function is costly; and as it ran before fibres, each chain on a thread of its own, waiting in
the batch, with the same draws) and C++ (the function generated from the jaxpr, chains on threads without the
GIL). BlackJAX runs `window_adaptation` with NUTS, then the draws in a `lax.scan`, the whole run jitted and
vmapped over the chains, on the CPU, float64 for both. Same chains, warm-up and draws, the same starts
(vesko's jittered ones). The seconds are the wall time of the sampling call; compilation is timed apart and
cold (vesko: compile_logdensity where it is called and a first short call of as many chains, with nothing kept
in memory and an empty cache directory; BlackJAX: its first jitted call less the second). ESS is ArviZ's bulk ESS, the minimum over coordinates; gradients count every leapfrog step of
warm-up and draws (for BlackJAX the chains' own steps, not the padding of the vmapped loops); CPU per
gradient is the process's CPU time over the sampling call (all threads) divided by those gradients. The two
runs of a round are taken side by side; the figures are medians over the rounds. The posterior means are
compared coordinate by coordinate: the difference over the combined Monte Carlo standard error.

    python benchmarks/suite_jax.py [--quick]
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import time
import warnings

import numpy as np

CHAINS = 4
# Rounds of the full suite (seeds 10, 11, ...): wall times on the shared machine swing from run to run.
ROUNDS = 3
GROUPS = 40


def data():
    """The simulated data of both models (NumPy arrays): X and y of the regression, sigma and y_groups of the
    hierarchical model. The PyTorch suite samples the same."""
    rng = np.random.default_rng(2024)
    n_obs, n_coef = 1000, 24
    X = rng.normal(size=(n_obs, n_coef)) / np.sqrt(n_coef)
    true_beta = rng.normal(size=n_coef)
    y = (rng.random(n_obs) < 1.0 / (1.0 + np.exp(-(0.3 + X @ true_beta)))).astype(float)
    sigma = rng.uniform(5.0, 15.0, size=GROUPS)
    theta = 4.0 + 3.0 * rng.normal(size=GROUPS)
    y_groups = theta + sigma * rng.normal(size=GROUPS)
    return X, y, sigma, y_groups


def models():
    """name -> (description, log density of a dict of parameters, zero start)."""
    import jax
    import jax.numpy as jnp

    X, y, sigma, y_groups = (jnp.asarray(array) for array in data())
    n_coef = X.shape[1]

    def logistic(params):
        eta = params["alpha"] + X @ params["beta"]
        prior = -0.5 * (params["alpha"] ** 2 + jnp.sum(params["beta"] ** 2))
        return prior + jnp.sum(y * jax.nn.log_sigmoid(eta) + (1.0 - y) * jax.nn.log_sigmoid(-eta))

    def hierarchical(params):
        tau = jnp.exp(params["log_tau"])
        mean = params["mu"] + tau * params["z"]
        prior = (-0.5 * (params["mu"] / 5.0) ** 2 - jnp.log1p((tau / 5.0) ** 2) + params["log_tau"]
                 - 0.5 * jnp.sum(params["z"] ** 2))
        return prior - 0.5 * jnp.sum(((y_groups - mean) / sigma) ** 2)

    return {
        "logistic": ("(a) logistic regression, 25 coefficients, 1000 observations", logistic,
                     {"alpha": 0.0, "beta": np.zeros(n_coef)}),
        "hierarchical": (f"(b) hierarchical normal, non-centred, {GROUPS} groups", hierarchical,
                         {"mu": 0.0, "log_tau": 0.0, "z": np.zeros(GROUPS)}),
    }


def run_vesko(log_density, x0, tune, draws, seed, fibres=True, backend=None):
    """vesko.sample(jax_logdensity=log_density, x0=x0) as a user calls it (backend None: the default route,
    compiled cold, with an empty cache directory), or on the route compile_logdensity(backend=...) forces."""
    import tempfile

    import vesko
    from vesko.models import _batched
    from vesko.models import jax as vesko_jax

    _batched.USE_FIBRES = fibres  # False: each chain on a thread of its own, as before fibres
    vesko_jax._compiled.clear()  # a cold compile in every round: nothing kept from an earlier call
    options = dict(chains=CHAINS, progress=False, convergence_checks=False)
    with tempfile.TemporaryDirectory() as cache:
        os.environ["VESKO_CACHE_DIR"] = cache
        start = time.perf_counter()
        target = log_density if backend is None else vesko_jax.compile_logdensity(log_density, x0, backend=backend)
        vesko.sample(jax_logdensity=target, x0=x0, draws=5, tune=5, seed=seed, **options)
        compile_seconds = time.perf_counter() - start
        start, cpu_start = time.perf_counter(), time.process_time()
        result = vesko.sample(jax_logdensity=target, x0=x0, draws=draws, tune=tune, seed=seed, **options)
        seconds, cpu_seconds = time.perf_counter() - start, time.process_time() - cpu_start
        del os.environ["VESKO_CACHE_DIR"]
    _batched.USE_FIBRES = True
    return (result.draws, seconds, compile_seconds, int(result.n_grad_evals.sum()), result.starts, cpu_seconds,
            result.attrs["model_route"])


def run_vesko_cpp(log_density, x0, tune, draws, seed):
    """vesko on the C++ route: compile_logdensity(backend="cpp") without the disk cache, so that the compile time
    is the cold one (jaxpr, C++ generation, the compiler, the check against JAX)."""
    import vesko
    from vesko.models import jax as vesko_jax
    from vesko.models.jax import compile_logdensity

    options = dict(chains=CHAINS, progress=False, convergence_checks=False)
    vesko_jax._compiled.clear()  # a cold compile in every round: nothing kept from an earlier call
    start = time.perf_counter()
    target = compile_logdensity(log_density, x0, backend="cpp", cache=False)
    compile_seconds = time.perf_counter() - start
    start, cpu_start = time.perf_counter(), time.process_time()
    result = vesko.sample(jax_logdensity=target, draws=draws, tune=tune, seed=seed, **options)
    seconds, cpu_seconds = time.perf_counter() - start, time.process_time() - cpu_start
    assert result.attrs["model_route"] == "cpp"
    return (result.draws, seconds, compile_seconds, int(result.n_grad_evals.sum()), result.starts, cpu_seconds,
            "cpp")


def run_blackjax(log_density, x0, tune, draws, seed, starts):
    import blackjax
    import jax
    import jax.numpy as jnp
    from jax.flatten_util import ravel_pytree

    _, unravel = ravel_pytree(jax.tree_util.tree_map(jnp.asarray, x0))
    positions = jax.vmap(unravel)(jnp.asarray(starts))

    def one_chain(key, position):
        warmup_key, sample_key = jax.random.split(key)
        warmup = blackjax.window_adaptation(blackjax.nuts, log_density, target_acceptance_rate=0.8)
        (state, parameters), warmup_info = warmup.run(warmup_key, position, num_steps=tune)
        kernel = blackjax.nuts(log_density, **parameters).step

        def one_step(state, step_key):
            state, info = kernel(step_key, state)
            return state, (state.position, info.num_integration_steps)

        _, (kept, n_steps) = jax.lax.scan(one_step, state, jax.random.split(sample_key, draws))
        return kept, jnp.sum(n_steps) + jnp.sum(warmup_info.info.num_integration_steps)

    run = jax.jit(jax.vmap(one_chain))
    keys = jax.random.split(jax.random.PRNGKey(seed), CHAINS)
    start = time.perf_counter()
    jax.block_until_ready(run(jax.random.split(jax.random.PRNGKey(seed + 1), CHAINS), positions))
    first_seconds = time.perf_counter() - start
    start, cpu_start = time.perf_counter(), time.process_time()
    kept, n_steps = jax.block_until_ready(run(keys, positions))
    seconds, cpu_seconds = time.perf_counter() - start, time.process_time() - cpu_start
    flat = jax.vmap(jax.vmap(lambda tree: ravel_pytree(tree)[0]))(kept)
    return (np.asarray(flat), seconds, max(first_seconds - seconds, 0.0), int(np.sum(n_steps)), starts, cpu_seconds,
            "-")


def _arviz():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        import arviz
    return arviz


def min_bulk_ess(draws):
    arviz = _arviz()
    return float(np.min(arviz.ess(arviz.convert_to_dataset(draws), method="bulk").to_array().values))


def mean_and_mcse(draws):
    arviz = _arviz()
    mcse = arviz.mcse(arviz.convert_to_dataset(draws), method="mean").to_array().values
    return draws.mean(axis=(0, 1)), np.asarray(mcse).ravel()


def measure(quick: bool) -> list:
    """Table rows of every model."""
    import jax

    jax.config.update("jax_enable_x64", True)
    tune, draws = (300, 300) if quick else (1000, 1000)
    rounds = 1 if quick else ROUNDS
    chosen = models()
    if quick:
        chosen = {"logistic": chosen["logistic"]}
    rows = []
    for name, (description, log_density, x0) in chosen.items():
        figures = {"vesko": [], "JAX route": [], "threads": [], "vesko, C++ route": [], "BlackJAX": []}
        for round_index in range(rounds):
            seed = 10 + round_index
            figures["vesko"].append(run_vesko(log_density, x0, tune, draws, seed))
            figures["JAX route"].append(run_vesko(log_density, x0, tune, draws, seed, backend="jax"))
            figures["threads"].append(run_vesko(log_density, x0, tune, draws, seed, fibres=False, backend="jax"))
            figures["vesko, C++ route"].append(run_vesko_cpp(log_density, x0, tune, draws, seed))
            starts = figures["vesko"][-1][4]  # vesko's jittered starts, for both
            figures["BlackJAX"].append(run_blackjax(log_density, x0, tune, draws, seed, starts))
        summary = {}
        for label, runs in figures.items():
            ess = [min_bulk_ess(run_draws) for run_draws, *_ in runs]
            summary[label] = {
                "ess": statistics.median(ess),
                "per_gradient": statistics.median(1000 * e / run[3] for e, run in zip(ess, runs)),
                "seconds": statistics.median(run[1] for run in runs),
                "compile": statistics.median(run[2] for run in runs),
                "rate": statistics.median(e / run[1] for e, run in zip(ess, runs)),
                "cpu_per_gradient": statistics.median(1e6 * run[5] / run[3] for run in runs),
                "mean": mean_and_mcse(runs[0][0]),
            }
        peer_mean, peer_mcse = summary["BlackJAX"]["mean"]
        taken = "/".join(sorted({run[6] for run in figures["vesko"]}))
        for label, shown in (("vesko", f"vesko.sample(jax_logdensity=fn, x0=...), the default: took the {taken} route"),
                             ("JAX route", "vesko, JAX route: compile_logdensity(backend=\"jax\"), chains as fibres"),
                             ("threads", "vesko, JAX route, a thread per chain (the route before fibres; the same "
                                         "draws)"),
                             ("vesko, C++ route", "vesko, C++ route: compile_logdensity(backend=\"cpp\")"),
                             ("BlackJAX", "BlackJAX window adaptation + NUTS, jit + vmap")):
            figure = summary[label]
            ratio = figure["rate"] / summary["BlackJAX"]["rate"]
            own_mean, own_mcse = figure["mean"]
            z = np.abs(own_mean - peer_mean) / np.sqrt(own_mcse**2 + peer_mcse**2)
            agreement = f"{np.max(z):.2f} ({int(np.sum(z > 4))} of {z.size} above 4)" if label != "BlackJAX" else "-"
            rows.append(f"| {description} | {shown} | {figure['ess']:.0f} | "
                        f"{figure['per_gradient']:.1f} | {figure['cpu_per_gradient']:.1f} | "
                        f"{figure['seconds']:.2f} (+{figure['compile']:.1f} compile) | "
                        f"{figure['rate']:,.0f} | **{ratio:.2f}** | {agreement} |")
    return rows


def peer_versions() -> str:
    import importlib.metadata

    return ", ".join(f"{name} {importlib.metadata.version(name)}" for name in ("jax", "blackjax"))


def cpu_model() -> str:
    from run import cpu_model as model  # benchmarks/run.py, on the path when it runs the suites

    return model()


def run(quick: bool = False) -> str:
    """The measurements run in a child interpreter, so that this process never holds JAX's threads (later
    suites fork)."""
    tune, draws = (300, 300) if quick else (1000, 1000)
    rounds = 1 if quick else ROUNDS
    load_before = os.getloadavg()[0]
    rows = ["| model | sampler | min bulk ESS | ESS per 1000 gradients | CPU µs per gradient | seconds (compile apart) | "
            "ESS/s | ESS/s over BlackJAX's | means against BlackJAX: largest difference / MCSE |",
            "|---|---|---:|---:|---:|---:|---:|---:|---:|"]
    child = subprocess.run([sys.executable, __file__, "--rows"] + (["--quick"] if quick else []),
                           capture_output=True, text=True)
    if child.returncode != 0:
        raise RuntimeError(f"the JAX suite's child failed:\n{child.stderr}")
    rows += json.loads(child.stdout.strip().splitlines()[-1])
    load_after = os.getloadavg()[0]
    notes = [f"{CHAINS} chains of {tune} warm-up iterations and {draws} draws, {rounds} round(s) with seeds 10, 11, "
             f"...; medians over the rounds. Load average of the shared {os.cpu_count()}-CPU machine before and "
             f"after: {load_before:.1f} / {load_after:.1f}. The default row is jax_logdensity=fn as a user passes it; "
             f"the JAX route runs the chains as fibres on a thread per batch, evaluations batched across them; the "
             f"C++ route runs the function generated from the jaxpr and compiled with the system's C++ compiler "
             f"(compile: jaxpr, generation, compiler and check, cold: without the disk cache), chains on threads "
             f"without the GIL. {peer_versions()} on the CPU ({cpu_model()}). Goal: vesko's ESS/s at least BlackJAX's (ratio >= 1), and the means within 4 MCSE of "
             "each other. The wall times swing by 2-3x from run to run on this machine; ESS per gradient and CPU "
             "per gradient are the steady figures."]
    return "\n".join(["## JAX log densities", ""] + rows + [""] + notes + [""])


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--rows", action="store_true", help="print the rows as JSON (for run())")
    arguments = parser.parse_args()
    if arguments.rows:
        print(json.dumps(measure(arguments.quick)))
    else:
        print(run(quick=arguments.quick))
