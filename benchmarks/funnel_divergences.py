"""Divergences on a 10-D funnel: vesko.sample against nutpie at equal settings.

The funnel: v ~ N(0, 3), x_i ~ N(0, exp(v / 2)) for i = 1..9 (the 'neck' is v < -5, probability 0.048). Both
samplers run 4 chains of 1000 warm-up + 1000 draws on the same NumPy callable (vesko from starts drawn uniformly in
[-1, 1]^10, nutpie from its own), with the same energy-error threshold for a divergence (1000). Per sampler and seed the script records the divergences
after and during warm-up, the step size each chain ends warm-up with, the inverse metric each learns for v
(against Var(v) = 9), P(v < -5) and the gradient evaluations. Divergence counts are heavy-tailed (a chain
that freezes diverges on up to every draw), so the summary gives per-chain counts, the chains that stopped moving
and totals over many seeds.

    python benchmarks/funnel_divergences.py [--seeds 1 2 3] [--target-accept 0.8] [--draw-based]
"""

import argparse
import time

import numpy as np

N = 10
N_CHAINS = 4
P_NECK = 0.0478  # P(v < -5) for v ~ N(0, 3): Phi(-5 / 3)


def funnel(x):
    """Log density and gradient of the funnel (one call, both)."""
    v, rest = x[0], x[1:]
    scaled = rest * np.exp(-v)
    sum_sq = float(rest @ scaled)
    grad = np.empty_like(x)
    grad[0] = -v / 9.0 + 0.5 * sum_sq - 0.5 * (N - 1)
    grad[1:] = -scaled
    return -v * v / 18.0 - 0.5 * sum_sq - 0.5 * (N - 1) * v, grad


class Counted:
    def __init__(self):
        self.n_calls = 0

    def __call__(self, x):
        self.n_calls += 1
        return funnel(x)


def starts(seed):
    return np.random.default_rng(seed).uniform(-1.0, 1.0, size=(N_CHAINS, N))


def moved_fraction(draws):
    """Per chain, the fraction of draws that differ from the one before."""
    return np.mean(np.any(draws[:, 1:] != draws[:, :-1], axis=-1), axis=1)


def run_vesko_draw_based(seed, target_accept):
    """vesko's core with the metric estimated from the draws' variance alone (chains one after the other)."""
    from vesko import _core

    chains = []
    for x0, chain_seed in zip(starts(seed), np.random.SeedSequence(seed).spawn(N_CHAINS)):
        chain = _core.adaptive_nuts_chain(funnel, x0, draws=1000, tune=1000, seed_words=chain_seed.generate_state(8),
                                          target_accept=target_accept, keep_warmup=True, metric_estimator="draws")
        if chain["error"] is not None:
            raise chain["error"]
        chains.append(chain)
    diverging = np.stack([chain["stats"]["diverging"] for chain in chains])
    draws = np.stack([chain["draws"] for chain in chains])
    return {
        "divergences": int(diverging.sum()),
        "per_chain": diverging.sum(axis=1).astype(int),
        "warmup_divergences": int(sum(chain["warmup_stats"]["diverging"].sum() for chain in chains)),
        "step_size": np.array([chain["step_size"] for chain in chains]),
        "inv_metric_v": np.array([chain["inv_metric"][0] for chain in chains]),
        "p_neck": float(np.mean(draws[..., 0] < -5.0)),
        "moved": moved_fraction(draws),
        "grads": int(sum(chain["n_grad_evals"] for chain in chains)),
    }


def run_vesko(seed, target_accept):
    import vesko

    result = vesko.sample(value_and_grad=funnel, x0=starts(seed), chains=N_CHAINS, seed=seed,
                          target_accept=target_accept, keep_warmup=True, progress=False, cores=1,
                          convergence_checks=False)
    return {
        "divergences": int(result.stats["diverging"].sum()),
        "per_chain": result.stats["diverging"].sum(axis=1).astype(int),
        "warmup_divergences": int(result.warmup_stats["diverging"].sum()),
        "step_size": np.asarray(result.step_size, dtype=float),
        "inv_metric_v": np.array([np.asarray(m)[0] for m in result.inv_metric]),
        "p_neck": float(np.mean(result.draws[..., 0] < -5.0)),
        "moved": moved_fraction(result.draws),
        "grads": int(np.sum(result.n_grad_evals)),
    }


def run_nutpie(seed, target_accept, **options):
    import nutpie
    from nutpie.compiled_pyfunc import from_pyfunc

    counted = Counted()
    model = from_pyfunc(N, lambda: counted, lambda *args, **kwargs: (lambda x: {"x": x}),
                        [np.dtype("float64")], [(N,)], ["x"])
    trace = nutpie.sample(model, draws=1000, tune=1000, chains=N_CHAINS, cores=1, seed=seed, progress_bar=False,
                          target_accept=target_accept, store_mass_matrix=True, save_warmup=True, **options)
    stats, warm = trace.sample_stats, trace.warmup_sample_stats
    inv_mass = np.asarray(stats["mass_matrix_inv"])  # (chains, draws, n): fixed after warm-up
    return {
        "divergences": int(np.asarray(stats["diverging"]).sum()),
        "per_chain": np.asarray(stats["diverging"]).sum(axis=1).astype(int),
        "warmup_divergences": int(np.asarray(warm["diverging"]).sum()),
        "step_size": np.asarray(stats["step_size"])[:, -1].astype(float),
        "inv_metric_v": inv_mass[:, -1, 0].astype(float),
        "p_neck": float(np.mean(np.asarray(trace.posterior["x"])[..., 0] < -5.0)),
        "moved": moved_fraction(np.asarray(trace.posterior["x"])),
        "grads": counted.n_calls,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seeds", type=int, nargs="+", default=[1, 2, 3])
    parser.add_argument("--target-accept", type=float, default=0.8)
    parser.add_argument("--draw-based", action="store_true",
                        help="estimate the metric from the draws alone: vesko's 'draws' estimator, nutpie's "
                             "use_grad_based_mass_matrix=False")
    args = parser.parse_args()
    if args.draw_based:
        samplers = (("vesko", run_vesko_draw_based),
                    ("nutpie", lambda seed, accept: run_nutpie(seed, accept, use_grad_based_mass_matrix=False)))
    else:
        samplers = (("vesko", run_vesko), ("nutpie", run_nutpie))
    rows = []
    for seed in args.seeds:
        for name, run in samplers:
            start = time.perf_counter()
            out = run(seed, args.target_accept)
            out["seconds"] = time.perf_counter() - start
            rows.append((seed, name, out))
            print(f"seed {seed} {name:7s} div {out['divergences']:4d} warm-up div {out['warmup_divergences']:4d} "
                  f"step {np.round(out['step_size'], 3)} inv metric v {np.round(out['inv_metric_v'], 2)} "
                  f"P(v<-5) {out['p_neck']:.3f} grads {out['grads']} per chain {out['per_chain']} "
                  f"moved {np.round(out['moved'], 2)} "
                  f"({out['seconds']:.0f} s)", flush=True)
    print(f"\n{len(args.seeds)} seeds x {N_CHAINS} chains, 1000 + 1000, target_accept {args.target_accept}"
          f"{', metrics from the draws alone' if args.draw_based else ''}\n")
    print("| sampler | divergences after warm-up (total) | chains with none / with > 50 | largest per chain "
          "| warm-up divergences | step size (median, range) | inverse metric of v (median) | P(v < -5) "
          "| gradients per draw | chains stuck (moved in < 10% of draws) |")
    print("| --- | ---: | ---: | ---: | ---: | --- | ---: | ---: | ---: | ---: |")
    for name in ("vesko", "nutpie"):
        outs = [out for _, n, out in rows if n == name]
        per_chain = np.concatenate([out["per_chain"] for out in outs])
        steps = np.concatenate([out["step_size"] for out in outs])
        inv_v = np.concatenate([out["inv_metric_v"] for out in outs])
        print(f"| {name} | {sum(out['divergences'] for out in outs)} | {int(np.sum(per_chain == 0))} / "
              f"{int(np.sum(per_chain > 50))} | {int(per_chain.max())} "
              f"| {sum(out['warmup_divergences'] for out in outs)} "
              f"| {np.median(steps):.3f} ({steps.min():.3f}-{steps.max():.3f}) | {np.median(inv_v):.2f} "
              f"| {np.mean([out['p_neck'] for out in outs]):.3f} (true {P_NECK:.3f}) "
              f"| {sum(out['grads'] for out in outs) / (len(outs) * N_CHAINS * 2000):.1f} "
              f"| {int(sum(np.sum(out['moved'] < 0.1) for out in outs))} |")


if __name__ == "__main__":
    main()
