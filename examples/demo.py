"""Sample two real targets with every vesko sampler and compare with the truth.

1. A correlated 2-D Gaussian (correlation 0.9, scales 1 and 2): the exact mean and
   covariance are known.
2. The posterior of a Bayesian logistic regression on a simulated data set (intercept
   and two slopes, standard normal prior): its mean is checked against a long
   random-walk reference chain.

For each sampler it prints the run time, the acceptance rate, the smallest effective
sample size over the coordinates, the mean, and the largest error of the mean in units
of its Monte Carlo standard error (values up to about 3 are what chance gives).
"""

import time

import numpy as np

import vesko

# --- 1. correlated Gaussian ---------------------------------------------------------
MEAN = np.array([1.0, -2.0])
COV = np.array([[1.0, 1.8], [1.8, 4.0]])
PREC = np.linalg.inv(COV)


def gauss_log_density(x):
    d = x - MEAN
    return -0.5 * d @ PREC @ d


def gauss_grad(x):
    return -PREC @ (x - MEAN)


# --- 2. logistic regression posterior ------------------------------------------------
rng = np.random.default_rng(2026)
X = np.column_stack([np.ones(200), rng.standard_normal((200, 2))])
BETA_TRUE = np.array([-0.5, 1.2, -0.8])
Y = (rng.uniform(size=200) < 1.0 / (1.0 + np.exp(-X @ BETA_TRUE))).astype(float)


def logreg_log_density(beta):
    eta = X @ beta
    return Y @ eta - np.logaddexp(0.0, eta).sum() - 0.5 * beta @ beta


def logreg_grad(beta):
    return X.T @ (Y - 1.0 / (1.0 + np.exp(-X @ beta))) - beta


def effective_sample_size(chain):
    """ESS of a 1-D chain by the initial positive sequence of autocorrelation pairs."""
    n = chain.size
    centred = chain - chain.mean()
    spectrum = np.fft.rfft(centred, 2 * n)
    acov = np.fft.irfft(spectrum * np.conj(spectrum))[:n] / n
    rho = acov / acov[0]
    total = 0.0
    for k in range(0, n - 1, 2):
        if rho[k] + rho[k + 1] <= 0.0:
            break
        total += rho[k] + rho[k + 1]
    return n / max(2.0 * total - 1.0, 1.0 / n)


def report(title, log_density, grad, truth_mean, settings):
    print(f"\n{title}")
    print(f"{'sampler':<9} {'seconds':>7} {'accept':>6} {'min ESS':>8}  mean (truth {np.array2string(truth_mean, precision=3)})"
          "  max |error| / MCSE")
    for cls, kwargs in settings:
        sampler = cls(**kwargs)
        start = time.perf_counter()
        draws = sampler.sample(log_density, grad)
        seconds = time.perf_counter() - start
        ess = np.array([effective_sample_size(draws[:, i]) for i in range(draws.shape[1])])
        mcse = draws.std(axis=0) / np.sqrt(ess)
        z = np.max(np.abs(draws.mean(axis=0) - truth_mean) / mcse)
        print(f"{cls.__name__:<9} {seconds:>7.2f} {sampler.n_accept / len(draws):>6.2f} {ess.min():>8.0f}  "
              f"{np.array2string(draws.mean(axis=0), precision=3):<28} {z:5.1f}")


def main():
    x0 = np.zeros(2)
    report("Correlated Gaussian: mean (1, -2), sd (1, 2), correlation 0.9", gauss_log_density, gauss_grad, MEAN, [
        (vesko.RWMH, dict(x0=x0, n_burnin=2000, n_samples=20000, scale=1.7, precond=COV)),
        (vesko.MALA, dict(x0=x0, n_burnin=1000, n_samples=10000, scale=0.5)),
        (vesko.HMC, dict(x0=x0, n_burnin=500, n_samples=3000, n_leap=10, scale=0.25)),
        (vesko.NUTS, dict(x0=x0, n_burnin=1000, n_samples=3000, n_adapt=1000)),
        (vesko.AutoMALA, dict(x0=x0, n_burnin=500, n_samples=10000, scale=0.5)),
    ])

    # The truth for the regression is a long random-walk run preconditioned by a pilot run.
    x0 = np.zeros(3)
    pilot = vesko.RWMH(x0=x0, n_burnin=2000, n_samples=20000, scale=0.25).sample(logreg_log_density)
    cov = np.cov(pilot.T)
    reference = vesko.RWMH(x0=pilot[-1], n_samples=400000, scale=1.6, precond=cov, seed=7)
    truth = reference.sample(logreg_log_density).mean(axis=0)
    report("Logistic regression posterior, 200 observations (truth: a long RWMH run)",
           logreg_log_density, logreg_grad, truth, [
               (vesko.RWMH, dict(x0=x0, n_burnin=2000, n_samples=20000, scale=1.6, precond=cov)),
               (vesko.MALA, dict(x0=x0, n_burnin=1000, n_samples=10000, scale=0.2)),
               (vesko.HMC, dict(x0=x0, n_burnin=500, n_samples=3000, n_leap=7, scale=0.17)),
               (vesko.NUTS, dict(x0=x0, n_burnin=1000, n_samples=3000, n_adapt=1000)),
               (vesko.AutoMALA, dict(x0=x0, n_burnin=500, n_samples=10000, scale=0.2)),
           ])


if __name__ == "__main__":
    main()
