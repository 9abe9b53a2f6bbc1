"""A log density compiled with numba, sampled with no Python in the loop.

The model is a Bayesian logistic regression (intercept and four slopes, normal prior with
standard deviation 2) on a simulated data set. The same jitted function serves twice: as a
compiled target made by vesko.compiled.numba_target, and wrapped in the two Python callables
that sample() otherwise takes. Both runs give the same draws; the compiled one needs no
Python call per evaluation and holds no GIL.

    python examples/compiled_numba.py [--draws N] [--rows N]
"""

import argparse
import time

import numba
import numpy as np

import vesko
from vesko.compiled import numba_target


def make_model(n_rows, seed=2026):
    rng = np.random.default_rng(seed)
    X = np.column_stack([np.ones(n_rows), rng.standard_normal((n_rows, 4))])
    beta_true = np.array([-0.5, 1.0, -0.8, 0.3, 0.0])
    y = (rng.uniform(size=n_rows) < 1.0 / (1.0 + np.exp(-X @ beta_true))).astype(np.float64)

    # X and y are frozen into the machine code as constants.
    @numba.njit
    def log_posterior(beta, grad):
        total = -0.125 * np.sum(beta * beta)  # prior N(0, 2^2)
        if grad is not None:
            grad[:] = -0.25 * beta
        for i in range(X.shape[0]):
            eta = 0.0
            for j in range(X.shape[1]):
                eta += X[i, j] * beta[j]
            # log sigmoid(eta) if y = 1, log sigmoid(-eta) if y = 0, computed stably
            signed = eta if y[i] == 1.0 else -eta
            total += -np.log1p(np.exp(-signed)) if signed > 0 else signed - np.log1p(np.exp(signed))
            if grad is not None:
                residual = y[i] - 1.0 / (1.0 + np.exp(-eta))
                for j in range(X.shape[1]):
                    grad[j] += residual * X[i, j]
        return total

    return log_posterior, beta_true


def main(n_draws=2000, n_rows=500):
    log_posterior, beta_true = make_model(n_rows)
    target = numba_target(log_posterior)  # the C function sample() takes in place of the two callables

    def log_density(beta):
        return log_posterior(beta, None)

    def grad_log_density(beta):
        grad = np.empty_like(beta)
        log_posterior(beta, grad)
        return grad

    settings = dict(x0=np.zeros(5), n_burnin=500, n_samples=n_draws, n_adapt=500, seed=1)
    start = time.perf_counter()
    compiled_draws = vesko.NUTS(**settings).sample(target)
    compiled_seconds = time.perf_counter() - start
    start = time.perf_counter()
    python_draws = vesko.NUTS(**settings).sample(log_density, grad_log_density)
    python_seconds = time.perf_counter() - start

    print(f"posterior mean  {np.array2string(compiled_draws.mean(axis=0), precision=2)}")
    print(f"true beta       {np.array2string(beta_true, precision=2)}")
    print(f"compiled target {compiled_seconds:7.3f} s")
    print(f"Python callables {python_seconds:6.3f} s  (same draws: {np.array_equal(compiled_draws, python_draws)})")
    return compiled_draws, python_draws


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--draws", type=int, default=2000)
    parser.add_argument("--rows", type=int, default=500)
    args = parser.parse_args()
    main(args.draws, args.rows)
