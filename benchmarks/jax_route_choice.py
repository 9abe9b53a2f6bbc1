"""Which route a JAX log density should take by default: JAX's batched jitted calls, or C++ generated from the
jaxpr. For models of a range of sizes, each measured in fresh interpreters (so that nothing compiled is kept in
memory): the generated function's element operations per gradient (a matrix product's multiply-adds counted
_jaxpr_cpp.PRODUCT_WEIGHT times, as "auto" counts them against _jaxpr_cpp.AUTO_WORK_LIMIT), the time to generate
the whole function (jaxpr and generation; "auto" stops generating once over the limit),
the C++ compile cold (no disk cache) and warm (the library on disk), JAX's compile, and for each route the
sampling call's wall time per gradient and ESS/s (4 chains, 1000 + 1000), plus a first run end to end (import
excluded: from the call to the result, with every compile in it).

    python benchmarks/jax_route_choice.py [--draws N] [MODEL ...]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))


def models():
    """name -> (log density of a dict, start)."""
    import jax
    import jax.numpy as jnp

    out = {}
    means = jnp.asarray([1.0, -2.0, 0.5])
    out["tiny: 3-D Gaussian"] = (lambda p: -0.5 * jnp.sum(((p["x"] - means) / jnp.asarray([1.0, 0.5, 2.0])) ** 2),
                                 {"x": np.zeros(3)})
    for groups in (40, 400, 4000, 20000):
        rng = np.random.default_rng(2024)
        sigma = jnp.asarray(rng.uniform(5.0, 15.0, size=groups))
        y = jnp.asarray(4.0 + 3.0 * rng.normal(size=groups) + np.asarray(sigma) * rng.normal(size=groups))

        def hierarchical(p, y=y, sigma=sigma):
            tau = jnp.exp(p["log_tau"])
            prior = (-0.5 * (p["mu"] / 5.0) ** 2 - jnp.log1p((tau / 5.0) ** 2) + p["log_tau"]
                     - 0.5 * jnp.sum(p["z"] ** 2))
            return prior - 0.5 * jnp.sum(((y - p["mu"] - tau * p["z"]) / sigma) ** 2)

        out[f"hierarchical, {groups} groups"] = (hierarchical, {"mu": 0.0, "log_tau": 0.0, "z": np.zeros(groups)})
    for rows, coefs in ((100, 5), (200, 10), (400, 25), (1000, 25)):
        rng = np.random.default_rng(2024)
        X = rng.normal(size=(rows, coefs)) / np.sqrt(coefs)
        y = (rng.random(rows) < 1.0 / (1.0 + np.exp(-(0.3 + X @ rng.normal(size=coefs))))).astype(float)
        X, y = jnp.asarray(X), jnp.asarray(y)

        def logistic(p, X=X, y=y):
            eta = p["alpha"] + X @ p["beta"]
            prior = -0.5 * (p["alpha"] ** 2 + jnp.sum(p["beta"] ** 2))
            return prior + jnp.sum(y * jax.nn.log_sigmoid(eta) + (1.0 - y) * jax.nn.log_sigmoid(-eta))

        out[f"logistic, {rows} rows x {coefs}"] = (logistic, {"alpha": 0.0, "beta": np.zeros(coefs)})
    for rows in (2000, 8000):
        # Varying intercepts by group and one slope: gathers and the logistic's exp and log1p, no matrix product.
        rng = np.random.default_rng(2024)
        group = jnp.asarray(rng.integers(0, 50, size=rows))
        x = jnp.asarray(rng.normal(size=rows))
        y = jnp.asarray((rng.random(rows) < 0.4).astype(float))

        def varying(p, group=group, x=x, y=y):
            eta = p["a"][group] + p["b"] * x
            return (-0.5 * jnp.sum(p["a"] ** 2) - 0.5 * p["b"] ** 2
                    + jnp.sum(y * jax.nn.log_sigmoid(eta) + (1.0 - y) * jax.nn.log_sigmoid(-eta)))

        out[f"varying intercepts, {rows} rows, 50 groups"] = (varying, {"a": np.zeros(50), "b": 0.0})
    # A Gaussian random walk through cumsum, which the generator does not cover.
    out["uncovered: random walk (cumsum), 50"] = (
        lambda p: -0.5 * jnp.sum(p["steps"] ** 2) - 0.5 * jnp.sum((jnp.cumsum(p["steps"]) / 5.0) ** 2),
        {"steps": np.zeros(50)})
    return out


def child(name: str, what: str, draws: int, cache: str) -> dict:
    import jax

    jax.config.update("jax_enable_x64", True)
    import arviz

    import vesko
    from vesko.models import _jaxpr_cpp
    from vesko.models.jax import compile_logdensity

    fn, x0 = models()[name]
    out: dict = {}
    if what == "work":
        from vesko.models.jax import JaxLogDensity
        model = JaxLogDensity(fn, x0)
        start = time.perf_counter()
        closed = jax.make_jaxpr(model._compiled.flat_value_and_grad)(jax.numpy.asarray(model.x0))
        try:
            out["work"] = _jaxpr_cpp.element_operations(closed, model.x0.size)
        except _jaxpr_cpp.Unsupported as error:
            out["work"] = f"uncovered ({error})"
        out["decide_seconds"] = time.perf_counter() - start
        return out
    backend = {"cpp cold": "cpp", "cpp warm": "cpp", "jax": "jax", "auto first run": "auto"}[what]
    options = dict(chains=4, draws=draws, tune=draws, seed=10, progress=False, convergence_checks=False)
    start = time.perf_counter()
    try:
        target = compile_logdensity(fn, x0, backend=backend, cache=cache if what != "cpp cold" else False)
    except RuntimeError as error:
        return {"error": str(error)}
    if what == "auto first run":
        result = vesko.sample(jax_logdensity=target, **options)
        out["end_to_end"] = time.perf_counter() - start
        out["route"] = result.attrs["model_route"]
        return out
    if backend == "jax":  # JAX compiles at the first call: a short run of as many chains
        vesko.sample(jax_logdensity=target, **dict(options, draws=5, tune=5))
    out["compile"] = time.perf_counter() - start
    start = time.perf_counter()
    result = vesko.sample(jax_logdensity=target, **options)
    seconds = time.perf_counter() - start
    gradients = int(result.n_grad_evals.sum())
    ess = float(np.min(arviz.ess(arviz.convert_to_dataset(result.draws), method="bulk").to_array().values))
    out.update(route=result.attrs["model_route"], seconds=seconds, us_per_gradient=1e6 * seconds / gradients,
               ess_per_second=ess / seconds)
    return out


def measure(name: str, what: str, draws: int, cache: str) -> dict:
    done = subprocess.run([sys.executable, __file__, "--child", name, what, str(draws), cache], capture_output=True,
                          text=True)
    if done.returncode != 0:
        return {"error": done.stderr.strip().splitlines()[-1:]}
    return json.loads(done.stdout.strip().splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--draws", type=int, default=1000)
    parser.add_argument("--child", nargs=4)
    parser.add_argument("models", nargs="*")
    arguments = parser.parse_args()
    if arguments.child:
        name, what, draws, cache = arguments.child
        print(json.dumps(child(name, what, int(draws), cache)))
        return
    sys.path.insert(0, HERE)
    import jax  # noqa: F401 - only for the names

    names = arguments.models or list(models())
    print(f"load before: {os.getloadavg()}", flush=True)
    with tempfile.TemporaryDirectory() as cache:
        for name in names:
            row = {"model": name}
            for what in ("work", "cpp cold", "cpp warm", "jax"):
                if what == "cpp warm":  # the first call puts the library in the cache
                    measure(name, what, 5, cache)
                row[what] = measure(name, what, arguments.draws, cache)
            with tempfile.TemporaryDirectory() as fresh:
                row["auto first run, cold"] = measure(name, "auto first run", arguments.draws, fresh)
                row["auto first run, cached"] = measure(name, "auto first run", arguments.draws, fresh)
            print(json.dumps(row), flush=True)
    print(f"load after: {os.getloadavg()}", flush=True)


if __name__ == "__main__":
    main()
