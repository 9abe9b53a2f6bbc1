"""Sample two targets with vesko.sample, then with each of the five sampler classes; compare with the truth
and draw a picture.

1. A correlated 2-D Gaussian (correlation 0.9, standard deviations 1 and 2): its mean and
   covariance are known exactly.
2. The posterior of a Bayesian logistic regression on a simulated data set (intercept and
   two slopes, standard normal prior): its mean is taken from a long random-walk reference
   run.

First vesko.sample, the front door: 4 chains of the adaptive NUTS with its defaults, and its
summary table for each target. Then the lower-level route: one chain of each class (RWMH,
MALA, HMC, NUTS, AutoMALA) with hand-set tuning, one table row per target and class (the
columns are explained above the tables). The PNG shows the draws and traces of every run,
one row per route. Needs matplotlib and ArviZ (`pip install "vesko[demo]"`, or
scripts/demo.sh which does it all).

    python examples/demo.py [--out PICTURE.png] [--quick]
"""

import argparse
import pathlib
import textwrap
import time

import matplotlib

matplotlib.use("Agg")  # files only, no window
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import vesko  # noqa: E402
from vesko import diagnostics  # noqa: E402

SAMPLERS = ["RWMH", "MALA", "HMC", "NUTS", "AutoMALA"]
FRONT = "vesko.sample"
DRAWS_FACTOR = 1.0  # --quick runs a tenth of the classes' iterations (vesko.sample keeps its defaults)

# --- 1. correlated Gaussian ---------------------------------------------------------
GAUSS_MEAN = np.array([1.0, -2.0])
GAUSS_COV = np.array([[1.0, 1.8], [1.8, 4.0]])
GAUSS_PREC = np.linalg.inv(GAUSS_COV)


def gauss_log_density(x):
    d = x - GAUSS_MEAN
    return -0.5 * d @ GAUSS_PREC @ d


def gauss_grad(x):
    return -GAUSS_PREC @ (x - GAUSS_MEAN)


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


# --- runs and table -----------------------------------------------------------------
LEGEND = """\
  seconds   wall time of the sample call (burn-in included)
  moved     share of kept iterations in which the chain moved to a new point; for RWMH,
            MALA, HMC and AutoMALA this is the acceptance rate, and it is what NUTS's
            n_accept counts (NUTS picks a point of its trajectory, which may be the start)
  min ESS   smallest effective sample size over the coordinates (bulk ESS, vesko.diagnostics)
  ESS/s     min ESS per second of sampling
  max |z|   largest |estimated mean - true mean| / Monte Carlo standard error over the
            coordinates (vesko.diagnostics.mcse_mean); up to about 3 is what chance gives"""

WHEN_CLASSES = ("Use the classes when you want one chain in this process under settings you choose yourself (a "
                "fixed step size, a hand-set preconditioner, a sampler other than NUTS, or a chain continued call "
                "by call); otherwise start with vesko.sample.")


def scaled(settings):
    counts = {key: max(1, int(settings[key] * DRAWS_FACTOR)) for key in ("n_burnin", "n_samples", "n_adapt")
              if key in settings}
    return {**settings, **counts}


def run(cls_name, settings, log_density, grad):
    sampler = getattr(vesko, cls_name)(**scaled(settings))
    start = time.perf_counter()
    draws = sampler.sample(log_density, grad)
    seconds = time.perf_counter() - start
    return sampler, draws, seconds


def summarise(draws, seconds, truth_mean):
    moved = np.mean(np.any(draws[1:] != draws[:-1], axis=1))
    ess = diagnostics.ess_bulk(draws[None])
    mcse = diagnostics.mcse_mean(draws[None])
    z = np.max(np.abs(draws.mean(axis=0) - truth_mean) / mcse)
    return moved, ess.min(), z


def front_door(title, truth_text, log_density, grad, x0, truth_mean, names):
    """vesko.sample with its defaults: 4 chains, 1000 warm-up and 1000 kept draws each."""
    start = time.perf_counter()
    result = vesko.sample(log_density, grad, x0=x0, seed=1)
    seconds = time.perf_counter() - start
    print(f"\n{title}\n{truth_text}")
    print(f"   vesko.sample: {result.chains} chains x {result.draws.shape[1]} draws in {seconds:.2f} s, "
          f"{int(result.stats['diverging'].sum())} divergences; result.summary():")
    table = result.summary()
    table.index = [f"{name}" for name in names]
    print("   " + table.to_string().replace("\n", "\n   "))
    z = np.abs(result.draws.mean(axis=(0, 1)) - truth_mean) / diagnostics.mcse_mean(result.draws)
    print(f"   max |z| against the truth: {z.max():.1f}")
    return result


def report(title, truth_text, runs, truth_mean):
    print(f"\n{title}\n{truth_text}")
    print(f"  {'sampler':<9} {'draws':>6} {'seconds':>7} {'moved':>6} {'min ESS':>8} {'ESS/s':>7} {'max |z|':>7}"
          "   mean")
    for name, (sampler, draws, seconds) in runs.items():
        moved, min_ess, z = summarise(draws, seconds, truth_mean)
        mean = np.array2string(draws.mean(axis=0), precision=3, separator=", ")
        print(f"  {name:<9} {len(draws):>6} {seconds:>7.2f} {moved:>6.2f} {min_ess:>8.0f} {min_ess / seconds:>7.0f}"
              f" {z:>7.1f}   {mean}")


def gaussian_runs():
    x0 = np.zeros(2)
    settings = {
        # precond: the covariance for RWMH and MALA, its inverse (the mass matrix) for HMC and
        # NUTS; none for AutoMALA, whose steps use it differently.
        "RWMH": dict(x0=x0, n_burnin=2000, n_samples=20000, scale=1.7, precond=GAUSS_COV),
        "MALA": dict(x0=x0, n_burnin=1000, n_samples=10000, scale=1.3, precond=GAUSS_COV),
        "HMC": dict(x0=x0, n_burnin=500, n_samples=3000, n_leap=3, scale=0.6, precond=GAUSS_PREC),
        # Adaptation only during burn-in: n_burnin >= n_adapt.
        "NUTS": dict(x0=x0, n_burnin=1000, n_samples=3000, n_adapt=1000, precond=GAUSS_PREC),
        "AutoMALA": dict(x0=x0, n_burnin=500, n_samples=10000, scale=0.5),
    }
    return {name: run(name, settings[name], gauss_log_density, gauss_grad) for name in SAMPLERS}


def logreg_reference():
    """Mean and draws of a long random-walk run preconditioned by a pilot run."""
    pilot = vesko.RWMH(**scaled(dict(x0=np.zeros(3), n_burnin=2000, n_samples=20000, scale=0.25)))
    cov = np.cov(pilot.sample(logreg_log_density).T)
    reference = vesko.RWMH(**scaled(dict(x0=np.zeros(3), n_burnin=2000, n_samples=200000, scale=1.6, precond=cov,
                                         seed=7)))
    draws = reference.sample(logreg_log_density)
    return draws.mean(axis=0), cov, draws


def logreg_runs(cov):
    x0 = np.zeros(3)
    settings = {
        "RWMH": dict(x0=x0, n_burnin=2000, n_samples=20000, scale=1.6, precond=cov),
        "MALA": dict(x0=x0, n_burnin=1000, n_samples=10000, scale=0.2),
        "HMC": dict(x0=x0, n_burnin=500, n_samples=3000, n_leap=7, scale=0.17),
        "NUTS": dict(x0=x0, n_burnin=1000, n_samples=3000, n_adapt=1000),
        "AutoMALA": dict(x0=x0, n_burnin=500, n_samples=10000, scale=0.2),
    }
    return {name: run(name, settings[name], logreg_log_density, logreg_grad) for name in SAMPLERS}


# --- picture ------------------------------------------------------------------------
N_SCATTER = 2000  # draws shown per scatter plot
N_TRACE = 500  # iterations shown per trace


def ellipse(mean, cov, n_sd):
    angle = np.linspace(0.0, 2.0 * np.pi, 200)
    circle = np.stack([np.cos(angle), np.sin(angle)])
    return mean[:, None] + n_sd * np.linalg.cholesky(cov) @ circle


def draw_picture(path, gauss, logreg, logreg_truth, logreg_reference_draws):
    """One row per route: vesko.sample's 4 chains (one colour each), then each class's one chain."""
    rows = [FRONT] + SAMPLERS
    fig, axes = plt.subplots(len(rows), 4, figsize=(16, 3.1 * len(rows)), constrained_layout=True)
    ref_cov = np.cov(logreg_reference_draws[:, 1:].T)
    for row, name in enumerate(rows):
        if name == FRONT:
            _draw_chains(axes[row], gauss[name], logreg[name], logreg_truth, ref_cov)
            continue
        g = gauss[name][1]
        r = logreg[name][1]

        ax = axes[row, 0]
        ax.plot(g[:N_SCATTER, 0], g[:N_SCATTER, 1], ".", ms=2.5, alpha=0.5, color="C0")
        for n_sd in (1, 2):
            ax.plot(*ellipse(GAUSS_MEAN, GAUSS_COV, n_sd), color="k", lw=1)
        ax.set(xlim=(-4, 6), ylim=(-10, 6), xlabel="x[0]", ylabel=f"{name}\n\nx[1]")
        ax.set_title(f"Gaussian: first {N_SCATTER} draws, true 1 and 2 sd contours", fontsize=9)

        ax = axes[row, 1]
        ax.plot(g[:N_TRACE, 0], lw=0.7, color="C0", label="x[0]")
        ax.plot(g[:N_TRACE, 1], lw=0.7, color="C1", label="x[1]")
        ax.axhline(GAUSS_MEAN[0], color="C0", ls="--", lw=0.8)
        ax.axhline(GAUSS_MEAN[1], color="C1", ls="--", lw=0.8)
        ax.set(xlabel="kept iteration", ylim=(-10, 6))
        ax.set_title(f"Gaussian: trace of the first {N_TRACE} draws (dashed: true means)", fontsize=9)
        ax.legend(loc="upper right", fontsize=7, ncol=2)

        ax = axes[row, 2]
        ax.plot(r[:N_SCATTER, 1], r[:N_SCATTER, 2], ".", ms=2.5, alpha=0.5, color="C0")
        for n_sd in (1, 2):
            ax.plot(*ellipse(logreg_truth[1:], ref_cov, n_sd), color="k", lw=1)
        ax.set(xlabel="slope 1", ylabel="slope 2")
        ax.set_title("Logistic regression: the two slopes (contours: reference run)", fontsize=9)

        ax = axes[row, 3]
        for i, label in enumerate(["intercept", "slope 1", "slope 2"]):
            ax.plot(r[:N_TRACE, i], lw=0.7, color=f"C{i + 2}", label=label)
            ax.axhline(logreg_truth[i], color=f"C{i + 2}", ls="--", lw=0.8)
        ax.set(xlabel="kept iteration")
        ax.set_title(f"Logistic regression: trace of the first {N_TRACE} draws", fontsize=9)
        ax.legend(loc="upper right", fontsize=7, ncol=3)
    # Common axes per column so that the samplers compare at a glance.
    for col in (2, 3):
        lows, highs = zip(*(axes[row, col].get_ylim() for row in range(len(rows))))
        for row in range(len(rows)):
            axes[row, col].set_ylim(min(lows), max(highs))
    lows, highs = zip(*(axes[row, 2].get_xlim() for row in range(len(rows))))
    for row in range(len(rows)):
        axes[row, 2].set_xlim(min(lows), max(highs))
    fig.suptitle("vesko demo: vesko.sample (top row, 4 chains), then one row per sampler class", fontsize=13)
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=90)
    plt.close(fig)


def _draw_chains(axes, gauss, logreg, logreg_truth, ref_cov):
    """vesko.sample's row: each chain in its own colour."""
    per_chain = N_SCATTER // gauss.chains
    ax = axes[0]
    for chain in range(gauss.chains):
        ax.plot(gauss.draws[chain, :per_chain, 0], gauss.draws[chain, :per_chain, 1], ".", ms=2.5, alpha=0.5,
                color=f"C{chain}")
    for n_sd in (1, 2):
        ax.plot(*ellipse(GAUSS_MEAN, GAUSS_COV, n_sd), color="k", lw=1)
    ax.set(xlim=(-4, 6), ylim=(-10, 6), xlabel="x[0]", ylabel=f"{FRONT}\n\nx[1]")
    ax.set_title(f"Gaussian: {per_chain} draws of each of {gauss.chains} chains", fontsize=9)

    ax = axes[1]
    for chain in range(gauss.chains):
        ax.plot(gauss.draws[chain, :N_TRACE, 1], lw=0.6, color=f"C{chain}", label=f"chain {chain}")
    ax.axhline(GAUSS_MEAN[1], color="k", ls="--", lw=0.8)
    ax.set(xlabel="kept iteration", ylim=(-10, 6))
    ax.set_title(f"Gaussian: x[1] per chain, first {N_TRACE} draws (dashed: truth)", fontsize=9)
    ax.legend(loc="upper right", fontsize=7, ncol=4)

    ax = axes[2]
    for chain in range(logreg.chains):
        ax.plot(logreg.draws[chain, :per_chain, 1], logreg.draws[chain, :per_chain, 2], ".", ms=2.5, alpha=0.5,
                color=f"C{chain}")
    for n_sd in (1, 2):
        ax.plot(*ellipse(logreg_truth[1:], ref_cov, n_sd), color="k", lw=1)
    ax.set(xlabel="slope 1", ylabel="slope 2")
    ax.set_title("Logistic regression: the two slopes, one colour per chain", fontsize=9)

    ax = axes[3]
    for chain in range(logreg.chains):
        ax.plot(logreg.draws[chain, :N_TRACE, 1], lw=0.6, color=f"C{chain}", label=f"chain {chain}")
    ax.axhline(logreg_truth[1], color="k", ls="--", lw=0.8)
    ax.set(xlabel="kept iteration")
    ax.set_title(f"Logistic regression: slope 1 per chain, first {N_TRACE} draws", fontsize=9)
    ax.legend(loc="upper right", fontsize=7, ncol=4)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    default_out = pathlib.Path(__file__).resolve().parent.parent / "build" / "demo" / "demo.png"
    parser.add_argument("--out", type=pathlib.Path, default=default_out, help=f"PNG to write (default {default_out})")
    parser.add_argument("--quick", action="store_true", help="a tenth of the iterations (a smoke run)")
    args = parser.parse_args()
    if args.quick:
        global DRAWS_FACTOR
        DRAWS_FACTOR = 0.1

    print("A. The front door: vesko.sample(log_density, grad_log_density, x0=..., seed=1), all defaults")
    print("   (4 chains of an adaptive NUTS, warm-up tunes step size and mass matrix; the summary's columns:")
    print("   mean, sd, highest-density interval, Monte Carlo standard errors, bulk and tail ESS, R-hat)")
    print("\n   (computing the reference mean of the regression posterior: one long RWMH run)")
    logreg_truth, cov, reference_draws = logreg_reference()
    front_gauss = front_door("A1. Correlated Gaussian", "   truth: mean (1, -2), sd (1, 2), correlation 0.9",
                             gauss_log_density, gauss_grad, np.zeros(2), GAUSS_MEAN, ["x[0]", "x[1]"])
    front_logreg = front_door(
        "A2. Logistic regression posterior, 200 observations",
        f"   truth: mean {np.array2string(logreg_truth, precision=3, separator=', ')}"
        f" from {len(reference_draws)} RWMH draws",
        logreg_log_density, logreg_grad, np.zeros(3), logreg_truth, ["intercept", "slope 1", "slope 2"])

    print("\n\nB. The lower-level route: one object of each class, one chain, tuning set by hand.")
    print(textwrap.fill(WHEN_CLASSES, width=100, initial_indent="   ", subsequent_indent="   "))
    print("\nColumns of the tables below:")
    print(LEGEND)

    gauss = gaussian_runs()
    report("B1. Correlated Gaussian",
           "   truth: mean (1, -2), sd (1, 2), correlation 0.9\n"
           "   precond: the covariance for RWMH and MALA, its inverse (mass matrix) for HMC and NUTS, none for AutoMALA",
           gauss, GAUSS_MEAN)

    logreg = logreg_runs(cov)
    report("B2. Logistic regression posterior, 200 observations",
           f"   truth: mean {np.array2string(logreg_truth, precision=3, separator=', ')}"
           f" from {len(reference_draws)} RWMH draws",
           logreg, logreg_truth)

    gauss[FRONT], logreg[FRONT] = front_gauss, front_logreg
    draw_picture(args.out, gauss, logreg, logreg_truth, reference_draws)
    print(f"\nWrote the draws and trace plots of every run to {args.out.resolve()}")


if __name__ == "__main__":
    main()
