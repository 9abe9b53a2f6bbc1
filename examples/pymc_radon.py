"""A hierarchical radon-style model in PyMC, sampled by vesko.sample and by pm.sample, with a forest plot of both.

Synthetic data (nothing is downloaded): log radon levels of 900 houses in 85 counties, measured in the
basement (floor 0) or on the first floor (floor 1). Each county has its own intercept, drawn around a
common mean (non-centred: a = mu_a + sigma_a * z), and the floor has one common effect b:

    log_radon ~ Normal(a[county] + b * floor, sigma_y)

The script prints both runs' summaries of the top-level parameters and writes a PNG with ArviZ's forest
plot of both (94% HDI and the interquartile range per parameter, one colour per sampler). Needs
`pip install 'vesko[pymc]' matplotlib`.

    python3 examples/pymc_radon.py [output.png]
"""

import sys
import time
import warnings

import matplotlib

matplotlib.use("Agg")

import numpy as np  # noqa: E402

with warnings.catch_warnings():
    warnings.simplefilter("ignore")  # pytensor's notice about BLAS (its C backend), ArviZ's about its next line
    import arviz as az  # noqa: E402
    import pymc as pm  # noqa: E402

import vesko  # noqa: E402

COUNTIES, HOUSES = 85, 900
rng = np.random.default_rng(2024)
county = np.concatenate([np.arange(COUNTIES), rng.integers(0, COUNTIES, HOUSES - COUNTIES)])
floor = (rng.uniform(size=HOUSES) < 0.2).astype(float)
true_a = rng.normal(1.5, 0.35, COUNTIES)
log_radon = rng.normal(true_a[county] - 0.7 * floor, 0.75)

coords = {"county": [f"county {i:02d}" for i in range(COUNTIES)]}
with pm.Model(coords=coords) as model:
    mu_a = pm.Normal("mu_a", 0.0, 5.0)
    sigma_a = pm.HalfNormal("sigma_a", 1.0)
    z = pm.Normal("z", 0.0, 1.0, dims="county")
    a = pm.Deterministic("a", mu_a + sigma_a * z, dims="county")
    b = pm.Normal("b", 0.0, 1.0)
    sigma_y = pm.HalfNormal("sigma_y", 1.0)
    pm.Normal("log_radon", a[county] + b * floor, sigma_y, observed=log_radon)

start = time.perf_counter()
result = vesko.sample(model=model, chains=4, draws=1000, tune=1000, seed=1)
vesko_seconds = time.perf_counter() - start
start = time.perf_counter()
with model:
    trace = pm.sample(chains=4, draws=1000, tune=1000, random_seed=1, progressbar=False)
pymc_seconds = time.perf_counter() - start

top = ["mu_a", "sigma_a", "b", "sigma_y"]
vesko_idata = result.to_inference_data()
print(f"vesko.sample ({vesko_seconds:.1f} s with compilation):")
print(result.summary(var_names=top))
print(f"\npm.sample ({pymc_seconds:.1f} s with compilation):")
print(az.summary(trace, var_names=top).to_string())

axes = az.plot_forest([vesko_idata, trace], model_names=["vesko.sample", "pm.sample"],
                      var_names=top + ["a"], coords={"county": coords["county"][:12]}, combined=True,
                      figsize=(7, 9))
figure = axes.ravel()[0].figure
figure.suptitle("Radon-style hierarchical model: vesko.sample and pm.sample (first 12 counties)")
output = sys.argv[1] if len(sys.argv) > 1 else "pymc_radon.png"
figure.savefig(output, dpi=110, bbox_inches="tight")
print(f"\nforest plot written to {output}")
