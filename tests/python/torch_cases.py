"""Cases of test_torch.py, each run in a child interpreter of its own: PyTorch starts a native thread at import
(and a pool of them for large operations), and a test process holding them must not fork (the other tests'
workers and isolated cases do).

    python torch_cases.py CASE OUT   runs CASE and pickles what it returns to the file OUT
"""

import collections
import multiprocessing
import sys
import threading

import numpy as np
from interpreter_cases import errors_raised, run_named_case

MEANS = {"a": 1.0, "b": [-2.0, 0.5]}
SDS = {"a": 1.0, "b": [0.5, 2.0]}
Pair = collections.namedtuple("Pair", "loc scale")


def _gaussian(params):
    import torch

    total = 0.0
    for name in ("a", "b"):
        z = (params[name] - torch.tensor(MEANS[name], dtype=torch.float64)) / torch.tensor(SDS[name],
                                                                                          dtype=torch.float64)
        total = total - 0.5 * torch.sum(z * z)
    return total


def _pytrees():
    import torch

    return {
        "tensor": torch.zeros(3),
        "dict": {"mu": 0.5, "beta": torch.arange(6.0).reshape(2, 3)},
        "tuple": (0.25, np.zeros(2)),
        "nested": {"a": {"b": torch.ones(2, dtype=torch.float64)}, "c": [1.0, np.float32(2.0)]},
        "namedtuple": Pair(torch.zeros(2), torch.tensor(1.0)),
        "integers": {"n": 3, "m": torch.tensor([1, 2])},
    }


def roundtrip():
    import torch
    from torch.utils import _pytree

    import vesko
    from vesko.models.torch import TorchLogDensity

    seen_dtypes = set()

    def log_density(params):
        leaves = _pytree.tree_leaves(params)
        seen_dtypes.update(str(leaf.dtype) for leaf in leaves)
        return -0.5 * sum(torch.sum(torch.square(leaf - 1.0)) for leaf in leaves)

    out = {}
    for name, params in _pytrees().items():
        model = TorchLogDensity(log_density, params)
        back = model.layout.structured(model.x0)
        result = vesko.sample(torch_logdensity=log_density, x0=params, chains=2, draws=30, tune=30, seed=3,
                              keep_warmup=True, progress=False, convergence_checks=False)
        dataset = result.to_inference_data()
        out[name] = {
            "given": [np.asarray(torch.as_tensor(leaf)) for leaf in _pytree.tree_leaves(params)],
            "back": [np.asarray(leaf) for leaf in _pytree.tree_leaves(back)],
            "same_structure": _pytree.tree_structure(back) == _pytree.tree_structure(params)
            and _pytree.tree_structure(result.posterior) == _pytree.tree_structure(params),
            "posterior_type": type(result.posterior).__name__,
            "flat_draws": result.draws,
            "posterior_leaves": _pytree.tree_leaves(result.posterior),
            "names": list(model.layout.names),
            "inference_data": {var: (dataset.posterior[var].dims, dataset.posterior[var].values)
                               for var in dataset.posterior.data_vars},
            "warmup_variables": list(dataset.warmup_posterior.data_vars),
        }
    out["seen_dtypes"] = sorted(seen_dtypes)
    return out


def gaussian_default_route():
    """Every keyword but the lengths at its default (the chains' backend included)."""
    import torch

    import vesko

    result = vesko.sample(torch_logdensity=_gaussian, x0={"a": torch.tensor(0.0), "b": torch.zeros(2)}, seed=1,
                          tune=500, draws=500, progress=False, convergence_checks=False)
    return {"draws": result.draws, "a": result.posterior["a"], "b": result.posterior["b"],
            "calls": result._target.calls(), "gradients": int(result.n_grad_evals.sum())}


def _regression():
    import torch

    # A matrix product, whose rounding a vectorised batch could change, beside the Gaussian.
    design = torch.as_tensor(np.random.default_rng(5).normal(size=(20, 3)))
    response = torch.as_tensor(np.random.default_rng(6).normal(size=20))

    def regression(params):
        # The chains' evaluations (on chain threads, or in worker processes) run PyTorch on one thread.
        in_chain = (threading.current_thread() is not threading.main_thread()
                    or multiprocessing.current_process().name.startswith("vesko-worker-"))
        if in_chain and torch.get_num_threads() != 1:
            raise RuntimeError(f"a chain runs PyTorch on {torch.get_num_threads()} threads")
        residual = response - design @ torch.cat([params["a"][None], params["b"]])
        return _gaussian(params) - 0.5 * torch.sum(residual**2)

    return regression


def reproducible():
    import vesko

    import torch

    torch.set_num_threads(2)
    threads = torch.get_num_threads()
    regression = _regression()
    runs = {}
    for label, options in (("cores=1", {"cores": 1}), ("threads, all chains batched", {}),
                           ("threads", {"backend": "threads", "cores": 2}),
                           ("processes", {"backend": "processes", "cores": 2})):
        result = vesko.sample(torch_logdensity=regression, x0={"a": 0.0, "b": np.zeros(2)}, chains=4, draws=100,
                              tune=100, seed=7, progress=False, convergence_checks=False, **options)
        runs[label] = result.draws
    return {"draws": runs, "threads_after": torch.get_num_threads(), "threads_before": threads}


def stored():
    """A run kept in a store, extended by vesko.resume with nothing but the store: the target was kept."""
    import tempfile

    import vesko

    options = dict(chains=2, tune=50, seed=4, progress=False, convergence_checks=False)
    x0 = {"a": 0.0, "b": np.zeros(2)}
    whole = vesko.sample(torch_logdensity=_gaussian, x0=x0, draws=60, **options).draws
    with tempfile.TemporaryDirectory() as folder:
        vesko.sample(torch_logdensity=_gaussian, x0=x0, draws=30, store=folder + "/run", **options)
        extended = np.asarray(vesko.resume(folder + "/run", draws=60, convergence_checks=False,
                                           progress=False).draws)
    return {"whole": whole, "extended": extended}


def failure_while_sampling():
    """The function raises at some points the chains reach: every chain stops, and the error names its cause."""
    import vesko

    def far_out(params):
        a = float(params["a"].detach())
        if a > 2.0:
            raise FloatingPointError(f"a = {a:.3f} is out of this model's range")
        return _gaussian(params)

    try:
        vesko.sample(torch_logdensity=far_out, x0={"a": 0.0, "b": np.zeros(2)}, chains=2, draws=300, tune=100,
                     seed=2, progress=False, convergence_checks=False)
    except vesko.ChainError as error:
        return {"message": str(error), "cause": type(error.__cause__).__name__, "cause_message": str(error.__cause__),
                "chain": error.chain, "result_chains": error.result.draws.shape[0]}
    return {"message": "nothing raised"}


def errors():
    import torch

    import vesko

    x0 = {"a": 0.0, "b": np.zeros(2)}

    def raises_at_x0(params):
        raise KeyError("gamma")

    calls = {
        "non-scalar": lambda: vesko.sample(torch_logdensity=lambda p: -p["b"] ** 2, x0=x0),
        "integer value": lambda: vesko.sample(torch_logdensity=lambda p: torch.sum(p["b"] > 0), x0=x0),
        "python float": lambda: vesko.sample(torch_logdensity=lambda p: -1.5, x0=x0),
        "detached": lambda: vesko.sample(torch_logdensity=lambda p: -torch.sum(p["b"].detach() ** 2), x0=x0),
        "raises at x0": lambda: vesko.sample(torch_logdensity=raises_at_x0, x0=x0),
        "x0 missing": lambda: vesko.sample(torch_logdensity=_gaussian),
        "empty x0": lambda: vesko.sample(torch_logdensity=_gaussian, x0={}),
        "complex leaf": lambda: vesko.sample(torch_logdensity=_gaussian, x0={"a": 1j, "b": np.zeros(2)}),
        "text leaf": lambda: vesko.sample(torch_logdensity=_gaussian, x0={"a": "one", "b": np.zeros(2)}),
        "not callable": lambda: vesko.sample(torch_logdensity=3.0, x0=x0),
        "two targets": lambda: vesko.sample(torch_logdensity=_gaussian, value_and_grad=lambda x: (0.0, x), x0=x0),
    }
    return errors_raised(calls)


def without_torch():
    sys.modules["torch"] = None  # type: ignore[assignment]
    import vesko

    try:
        vesko.sample(torch_logdensity=lambda p: 0.0, x0=np.zeros(2))
    except ImportError as error:
        return str(error)
    return "nothing raised"


if __name__ == "__main__":
    run_named_case(globals())
