"""A JAX log density sampled by vesko: no hand-written gradient.

The model is a Bayesian logistic regression (an intercept and five slopes, normal priors with standard
deviation 2) on a simulated data set, written as a JAX function of a dict of parameters, the way BlackJAX
takes it. vesko.sample compiles its value and gradient once (jax.jit of jax.value_and_grad), runs the
chains on threads, and hands the draws back in the dict's structure.

    python examples/jax_logistic.py [--draws N] [--rows N]
"""

import argparse
import time

import jax
import jax.numpy as jnp
import numpy as np

import vesko

jax.config.update("jax_enable_x64", True)  # float64, as vesko's chains move; without it JAX computes in float32


def make_model(n_rows, seed=2026):
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n_rows, 5))
    true_params = {"intercept": -0.5, "slopes": np.array([1.0, -0.8, 0.3, 0.0, 0.6])}
    eta = true_params["intercept"] + X @ true_params["slopes"]
    y = (rng.uniform(size=n_rows) < 1.0 / (1.0 + np.exp(-eta))).astype(np.float64)
    X, y = jnp.asarray(X), jnp.asarray(y)

    def log_posterior(params):
        eta = params["intercept"] + X @ params["slopes"]
        log_prior = -0.125 * (params["intercept"] ** 2 + jnp.sum(params["slopes"] ** 2))  # N(0, 2^2)
        return log_prior + jnp.sum(y * jax.nn.log_sigmoid(eta) + (1.0 - y) * jax.nn.log_sigmoid(-eta))

    return log_posterior, true_params


def main(n_draws=1000, n_rows=500):
    log_posterior, true_params = make_model(n_rows)
    x0 = {"intercept": 0.0, "slopes": jnp.zeros(5)}

    start = time.perf_counter()
    result = vesko.sample(jax_logdensity=log_posterior, x0=x0, draws=n_draws, tune=1000, seed=1)
    seconds = time.perf_counter() - start

    posterior = result.posterior  # {"intercept": (chains, draws), "slopes": (chains, draws, 5)}
    print(f"intercept  {posterior['intercept'].mean():6.2f}   true {true_params['intercept']:6.2f}")
    print(f"slopes     {np.array2string(posterior['slopes'].mean(axis=(0, 1)), precision=2)}")
    print(f"true       {np.array2string(true_params['slopes'], precision=2)}")
    print(f"{result.chains} chains x {n_draws} draws in {seconds:.1f} s (compilation included), "
          f"{int(result.n_grad_evals.sum())} gradients")
    return result


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--draws", type=int, default=1000)
    parser.add_argument("--rows", type=int, default=500)
    args = parser.parse_args()
    main(args.draws, args.rows)
