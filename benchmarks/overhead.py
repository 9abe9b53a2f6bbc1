"""Per-evaluation overhead of the samplers' calls into Python.

For each sampler and dimension, the time of a sample() run divided by the number of
target evaluations it made, over the same evaluations done by a plain Python loop
calling the same callables on prebuilt arrays (the floor). Both sides are measured
side by side in this run; a ratio of 1.0 means the sampler adds nothing per call.

    python3 benchmarks/overhead.py [--quick]
"""

import argparse
import time

import numpy as np

import vesko


def log_density(x):
    return -0.5 * x @ x


def grad_log_density(x):
    return -x


def make(cls, n, n_samples):
    x0 = np.full(n, 0.1)
    if cls is vesko.HMC:
        return cls(x0=x0, n_samples=n_samples, n_leap=8, scale=0.9 / np.sqrt(n))
    if cls is vesko.NUTS:
        return cls(x0=x0, n_samples=n_samples, n_adapt=0, scale=0.5)
    return cls(x0=x0, n_samples=n_samples, scale=1.0 / np.sqrt(n))


def count_calls(cls, n, n_samples):
    counts = {"f": 0, "g": 0}

    def f(x):
        counts["f"] += 1
        return log_density(x)

    def g(x):
        counts["g"] += 1
        return grad_log_density(x)

    make(cls, n, n_samples).sample(f, g)
    return counts["f"], counts["g"]


def time_sampler(cls, n, n_samples):
    sampler = make(cls, n, n_samples)
    start = time.perf_counter()
    sampler.sample(log_density, grad_log_density)
    return time.perf_counter() - start


def time_floor(n, n_f, n_g):
    rng = np.random.default_rng(0)
    points = [rng.standard_normal(n) for _ in range(1024)]
    f, g = log_density, grad_log_density
    start = time.perf_counter()
    for i in range(n_f):
        f(points[i & 1023])
    for i in range(n_g):
        g(points[i & 1023])
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer draws and repeats")
    args = parser.parse_args()
    n_samples, repeats = (300, 3) if args.quick else (2000, 7)

    print(f"{'sampler':<9} {'n':>4} {'evals':>8} {'ns/eval':>9} {'floor ns':>9} {'ratio':>6}")
    for cls in (vesko.RWMH, vesko.MALA, vesko.HMC, vesko.NUTS, vesko.AutoMALA):
        for n in (2, 100):
            n_f, n_g = count_calls(cls, n, n_samples)
            sampler_best = floor_best = float("inf")
            for _ in range(repeats):  # interleaved, best of each
                sampler_best = min(sampler_best, time_sampler(cls, n, n_samples))
                floor_best = min(floor_best, time_floor(n, n_f, n_g))
            evals = n_f + n_g
            print(f"{cls.__name__:<9} {n:>4} {evals:>8} {1e9 * sampler_best / evals:>9.0f} "
                  f"{1e9 * floor_best / evals:>9.0f} {sampler_best / floor_best:>6.2f}")


if __name__ == "__main__":
    main()
