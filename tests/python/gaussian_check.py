"""Checks of a chain's first two moments against known values."""

import numpy as np

from conftest import effective_sample_size


def assert_mean_and_covariance(draws, mean, cov, min_ess=300):
    """Each mean and each covariance entry within 4 Monte Carlo standard errors.

    Every checked quantity is the average of a series: x_i for a mean, and
    (x_i - mean_i)(x_j - mean_j) for a covariance entry. Its standard error is the
    series' sd over the square root of that series' own effective sample size; the ESS
    of x_i says little about x_i^2 (an HMC chain can be antithetic in x and strongly
    correlated in x^2). A correct sampler fails one of five checks with probability
    about 3e-4.
    """
    centred = draws - mean
    checks = [(f"mean {i}", draws[:, i], mean[i]) for i in range(len(mean))]
    checks += [(f"cov ({i}, {j})", centred[:, i] * centred[:, j], cov[i, j])
               for i in range(len(mean)) for j in range(i, len(mean))]
    for name, series, expected in checks:
        ess = effective_sample_size(series)
        assert ess > min_ess, f"{name}: chain mixes too slowly for the check (ESS {ess:.0f})"
        std_error = series.std(ddof=1) / np.sqrt(ess)
        assert abs(series.mean() - expected) < 4 * std_error, (
            f"{name}: {series.mean():.4f} against {expected:.4f}, standard error {std_error:.4f}")
