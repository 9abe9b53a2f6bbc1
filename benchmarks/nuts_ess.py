"""Effective sample size of NUTS per second and per gradient evaluation, after adaptation.

For each target a first sample() call adapts the step size (burn-in = adaptation window);
a second call continues the chain with n_adapt = 0, so it keeps the adapted step size,
and is the one measured: its wall time, its gradient evaluations and the ESS of its
draws. ESS is estimated per coordinate (and for the squared coordinates) by the initial
positive sequence of autocorrelation pairs; the table shows the smallest over
coordinates and the mean.

    python3 benchmarks/nuts_ess.py [--quick]
"""

import argparse
import time

import numpy as np

import vesko


def effective_sample_size(chain):
    """ESS of a 1-D chain: n / (-1 + 2 * sum of autocorrelation pairs while positive)."""
    chain = np.asarray(chain, dtype=float)
    n = chain.size
    centred = chain - chain.mean()
    spectrum = np.fft.rfft(centred, 2 * n)
    acov = np.fft.irfft(spectrum * np.conj(spectrum))[:n] / n
    if acov[0] == 0.0:
        return float(n)
    rho = acov / acov[0]
    tau = -1.0
    for k in range(0, n - 1, 2):
        pair = rho[k] + rho[k + 1]
        if pair <= 0.0:
            break
        tau += 2.0 * pair
    return n / tau


def gaussian(mean, cov):
    prec = np.linalg.inv(cov)

    def log_density(x):
        d = x - mean
        return -0.5 * d @ prec @ d

    def grad_log_density(x):
        return -prec @ (x - mean)

    return log_density, grad_log_density


def targets():
    cov_2d = np.array([[1.0, 1.8], [1.8, 4.0]])  # correlation 0.9
    return [
        ("10-D standard normal", np.zeros(10), np.eye(10)),
        ("2-D correlated Gaussian", np.array([1.0, -2.0]), cov_2d),
    ]


def measure(name, mean, cov, n_adapt, n_samples, seed):
    log_density, grad_log_density = gaussian(mean, cov)
    counts = {"grad": 0}

    def counted_grad(x):
        counts["grad"] += 1
        return grad_log_density(x)

    sampler = vesko.NUTS(x0=mean + 0.5, n_burnin=n_adapt, n_adapt=n_adapt, n_samples=1, seed=seed)
    sampler.sample(log_density, grad_log_density)
    adapted_step = sampler.scale

    start = time.perf_counter()
    draws = sampler.sample(log_density, counted_grad, n_burnin=0, n_adapt=0, n_samples=n_samples)
    seconds = time.perf_counter() - start

    ess = np.array([effective_sample_size(draws[:, i]) for i in range(draws.shape[1])])
    ess_sq = np.array([effective_sample_size((draws[:, i] - mean[i]) ** 2) for i in range(draws.shape[1])])
    return {
        "name": name,
        "step": adapted_step,
        "accept": sampler.n_accept / n_samples,
        "grads": counts["grad"],
        "seconds": seconds,
        "ess_min": ess.min(),
        "ess_mean": ess.mean(),
        "ess_sq_min": ess_sq.min(),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="fewer draws, for a smoke run")
    args = parser.parse_args()
    n_adapt, n_samples = (300, 1000) if args.quick else (1000, 5000)

    print(f"NUTS after {n_adapt} adaptation iterations; {n_samples} measured draws per target\n")
    header = (f"{'target':<26}{'step':>8}{'moved':>7}{'grads/draw':>11}{'ESS min':>9}{'ESS mean':>9}"
              f"{'ESS x^2':>9}{'ESS/s':>9}{'ESS/1k grad':>12}")
    print(header)
    print("-" * len(header))
    for name, mean, cov in targets():
        r = measure(name, mean, cov, n_adapt, n_samples, seed=2024)
        print(f"{r['name']:<26}{r['step']:>8.3f}{r['accept']:>7.2f}{r['grads'] / n_samples:>11.1f}"
              f"{r['ess_min']:>9.0f}{r['ess_mean']:>9.0f}{r['ess_sq_min']:>9.0f}"
              f"{r['ess_min'] / r['seconds']:>9.0f}{1000.0 * r['ess_min'] / r['grads']:>12.1f}")
    print("\nESS/s and ESS per 1000 gradient evaluations use the smallest coordinate ESS.")


if __name__ == "__main__":
    main()
