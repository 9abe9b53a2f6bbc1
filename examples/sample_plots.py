"""Sample the mean and standard deviation of a normal model with vesko.sample, then plot the chains.

The posterior of (mu, sigma) given 30 observations, with a N(0, 10^2) prior on mu and a half-normal(5)
prior on sigma; sigma is kept positive by `bounds`. The script prints ArviZ's summary and writes a PNG
with the trace of each parameter (one line per chain) and a pair plot of the draws.

    python3 examples/sample_plots.py [output.png]
"""

import sys

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import vesko  # noqa: E402

rng = np.random.default_rng(7)
Y = rng.normal(loc=2.5, scale=1.5, size=30)
N, SUM_Y = Y.size, Y.sum()


def value_and_grad(theta):
    """Log posterior of (mu, sigma) and its gradient, sharing the residuals between both."""
    mu, sigma = theta
    residual = Y - mu
    squares = residual @ residual
    log_density = -N * np.log(sigma) - 0.5 * squares / sigma**2 - 0.5 * (mu / 10.0) ** 2 - 0.5 * (sigma / 5.0) ** 2
    grad = np.array([(SUM_Y - N * mu) / sigma**2 - mu / 100.0,
                     -N / sigma + squares / sigma**3 - sigma / 25.0])
    return log_density, grad


def main(path):
    result = vesko.sample(value_and_grad=value_and_grad, x0=[0.0, 1.0], bounds=[(None, None), (0.0, None)],
                          chains=4, draws=1000, tune=1000, seed=2026)
    names = ["mu", "sigma"]
    print(result)
    print(result.summary().rename(index=dict(zip(["x[0]", "x[1]"], names))))

    figure = plt.figure(figsize=(12, 7), layout="constrained")
    grid = figure.add_gridspec(2, 3)
    for row, name in enumerate(names):
        axis = figure.add_subplot(grid[row, :2])
        for chain in range(result.chains):
            axis.plot(result.draws[chain, :, row], linewidth=0.5, alpha=0.8, label=f"chain {chain}")
        axis.set_ylabel(name)
        axis.set_title(f"trace of {name}")
    axis.set_xlabel("draw")
    axis.legend(loc="upper right", fontsize="small", ncols=4)
    pair = figure.add_subplot(grid[:, 2])
    flat = result.draws.reshape(-1, 2)
    pair.scatter(flat[:, 0], flat[:, 1], s=2, alpha=0.3)
    pair.axvline(Y.mean(), color="black", linewidth=0.8, linestyle="--", label="sample mean of y")
    pair.set_xlabel("mu")
    pair.set_ylabel("sigma")
    pair.set_title("pair plot of the draws")
    pair.legend(loc="upper right", fontsize="small")
    figure.suptitle(f"vesko.sample: {result.chains} chains x {result.draws.shape[1]} draws, "
                    f"{int(result.stats['diverging'].sum())} divergences")
    figure.savefig(path, dpi=110)
    print(f"wrote {path}")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "sample_plots.png")
