"""Sample two real targets with every vesko sampler and compare with the truth.

1. A correlated 2-D Gaussian (correlation 0.9, scales 1 and 2): the exact mean and
   covariance are known.
2. The posterior of a Bayesian logistic regression on a simulated data set (intercept
   and two slopes, standard normal prior): its mean is checked against a long
   random-walk reference chain.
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


SAMPLERS = [
    ("RWMH", lambda x0: vesko.RWMH(x0=x0, n_burnin=2000, n_samples=20000, scale=0.9)),
    ("MALA", lambda x0: vesko.MALA(x0=x0, n_burnin=1000, n_samples=5000, scale=0.5)),
    ("HMC", lambda x0: vesko.HMC(x0=x0, n_burnin=500, n_samples=3000, n_leap=10, scale=0.25)),
    ("NUTS", lambda x0: vesko.NUTS(x0=x0, n_burnin=500, n_samples=3000, n_adapt=500)),
    ("AutoMALA", lambda x0: vesko.AutoMALA(x0=x0, n_burnin=500, n_samples=5000, scale=0.5)),
]


def report(title, log_density, grad, x0, truth_mean, truth_cov=None, scale_for=None):
    print(f"\n{title}")
    header = f"{'sampler':<9} {'seconds':>7} {'accept':>7}  mean"
    print(header + ("  (max |cov - truth|)" if truth_cov is not None else ""))
    print(f"{'truth':<9} {'':>7} {'':>7}  {np.array2string(truth_mean, precision=3)}")
    for name, make in SAMPLERS:
        sampler = make(np.array(x0, dtype=float))
        if scale_for is not None:
            sampler.scale = scale_for.get(name, sampler.scale)
        start = time.perf_counter()
        draws = sampler.sample(log_density, grad)
        seconds = time.perf_counter() - start
        line = (f"{name:<9} {seconds:>7.2f} {sampler.n_accept / len(draws):>7.2f}  "
                f"{np.array2string(draws.mean(axis=0), precision=3)}")
        if truth_cov is not None:
            line += f"  ({np.abs(np.cov(draws.T) - truth_cov).max():.3f})"
        print(line)


def main():
    report("Correlated Gaussian, mean (1, -2), sd (1, 2), correlation 0.9",
           gauss_log_density, gauss_grad, [0.0, 0.0], MEAN, COV)

    reference = vesko.RWMH(x0=np.zeros(3), n_burnin=5000, n_samples=200000, scale=0.25)
    reference_mean = reference.sample(logreg_log_density).mean(axis=0)
    report("Logistic regression posterior (200 observations; truth = long RWMH reference run)",
           logreg_log_density, logreg_grad, [0.0, 0.0, 0.0], reference_mean,
           scale_for={"RWMH": 0.25, "MALA": 0.2, "HMC": 0.1, "AutoMALA": 0.2})


if __name__ == "__main__":
    main()
