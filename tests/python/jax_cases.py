"""Cases of test_jax.py, each run in a child interpreter of its own: JAX starts native threads at import,
and a test process holding them must not fork (the other tests' workers and isolated cases do).

    python jax_cases.py CASE OUT   runs CASE and pickles what it returns to the file OUT
"""

import sys
import warnings

import numpy as np
from interpreter_cases import errors_raised, run_named_case

GAUSSIAN_MEANS = {"a": 1.0, "b": [-2.0, 0.5]}
GAUSSIAN_SDS = {"a": 1.0, "b": [0.5, 2.0]}


def _gaussian(jnp):
    def log_density(params):
        total = 0.0
        for name in ("a", "b"):
            z = (params[name] - jnp.asarray(GAUSSIAN_MEANS[name])) / jnp.asarray(GAUSSIAN_SDS[name])
            total = total - 0.5 * jnp.sum(z * z)
        return total

    return log_density


def _pytrees(jnp):
    """x0 pytrees and the dtypes JAX computes their leaves in (x64 on)."""
    return {
        "array": jnp.zeros(3),
        "dict": {"mu": 0.5, "beta": np.arange(6.0).reshape(2, 3)},
        "tuple": (0.25, np.zeros(2)),
        "nested": {"a": {"b": np.ones(2)}, "c": [1.0, np.float32(2.0)]},
        "float32": {"w": np.zeros(2, np.float32), "s": np.float32(1.5)},
        "integers": {"n": 3, "m": np.array([1, 2])},
    }


def roundtrip():
    import jax

    jax.config.update("jax_enable_x64", True)
    import jax.numpy as jnp

    import vesko
    from vesko.models.jax import JaxLogDensity

    def log_density(params):
        return -0.5 * sum(jnp.sum(jnp.square(leaf - 1.0)) for leaf in jax.tree_util.tree_leaves(params))

    out = {}
    for name, params in _pytrees(jnp).items():
        model = JaxLogDensity(log_density, params)
        back = model.layout.structured(model.x0)
        result = vesko.sample(jax_logdensity=log_density, x0=params, chains=2, draws=30, tune=30, seed=3,
                              keep_warmup=True, progress=False, convergence_checks=False)
        posterior = result.posterior
        inference_data = result.to_inference_data()
        dataset = inference_data.posterior
        out[name] = {
            "given": [np.asarray(leaf) for leaf in jax.tree_util.tree_leaves(params)],
            "back": [np.asarray(leaf) for leaf in jax.tree_util.tree_leaves(back)],
            "same_structure": jax.tree_util.tree_structure(back) == jax.tree_util.tree_structure(params)
            and jax.tree_util.tree_structure(posterior) == jax.tree_util.tree_structure(params),
            "flat_draws": result.draws,
            "posterior_leaves": jax.tree_util.tree_leaves(posterior),
            "names": list(model.layout.names),
            "inference_data": {var: (dataset[var].dims, dataset[var].values) for var in dataset.data_vars},
            "warmup_variables": list(inference_data.warmup_posterior.data_vars),
        }
    return out


def float32():
    """x64 off (JAX's default): float32 leaves, the point rounded going in, float64 draws."""
    import jax
    import jax.numpy as jnp

    import vesko

    result = vesko.sample(jax_logdensity=_gaussian(jnp), x0={"a": 0.0, "b": np.zeros(2)}, chains=4, draws=1000,
                          tune=500, seed=5, progress=False, convergence_checks=False)
    return {"x64": bool(jax.config.read("jax_enable_x64")), "draws": result.draws,
            "route": result.attrs["model_route"],
            "posterior_dtypes": [leaf.dtype for leaf in jax.tree_util.tree_leaves(result.posterior)]}


def gaussian_default_route():
    """A jitted function, every keyword at its default (the chains' backend included)."""
    import jax

    jax.config.update("jax_enable_x64", True)
    import jax.numpy as jnp

    import vesko

    result = vesko.sample(jax_logdensity=jax.jit(_gaussian(jnp)), x0={"a": 0.0, "b": np.zeros(2)}, seed=1,
                          progress=False, convergence_checks=False)
    return {"draws": result.draws, "a": result.posterior["a"], "b": result.posterior["b"],
            "route": result.attrs["model_route"]}


def reproducible():
    """The same seed on every way of running the chains, on each route: jax_logdensity=fn as it is (the C++
    route, for this small function) and compile_logdensity(fn, x0, backend="jax") (JAX's batched route)."""
    import jax

    jax.config.update("jax_enable_x64", True)
    import jax.numpy as jnp

    import vesko
    from vesko.models.jax import compile_logdensity

    # A matrix product, whose rounding a vectorised batch could change, beside the Gaussian.
    design = jnp.asarray(np.random.default_rng(5).normal(size=(20, 3)))
    response = jnp.asarray(np.random.default_rng(6).normal(size=20))

    def regression(params):
        residual = response - design @ jnp.concatenate([params["a"][None], params["b"]])
        return _gaussian(jnp)(params) - 0.5 * jnp.sum(residual**2)

    from vesko.models import _batched

    x0 = {"a": 0.0, "b": np.zeros(2)}
    targets = {"default": lambda: regression, "jax": lambda: compile_logdensity(regression, x0, backend="jax")}
    out = {}
    for route, target in targets.items():
        runs, calls, routes = {}, {}, set()
        for label, options in (("cores=1", {"cores": 1}), ("threads, all chains batched", {}),
                               ("threads, all chains batched, again", {}),
                               ("threads", {"backend": "threads", "cores": 2}),
                               ("threads, a thread per chain", {"fibres": False}),
                               ("processes", {"backend": "processes", "cores": 2})):
            _batched.USE_FIBRES = options.pop("fibres", True)
            result = vesko.sample(jax_logdensity=target(), x0=x0, chains=4, draws=100, tune=100, seed=7,
                                  progress=False, convergence_checks=False, **options)
            _batched.USE_FIBRES = True
            runs[label] = result.draws
            routes.add(result.attrs["model_route"])
            if label.startswith("threads") and route == "jax":
                calls[label] = (result._target.calls(), int(result.n_grad_evals.sum()))
        out[route] = {"draws": runs, "calls": calls, "routes": sorted(routes)}
    return out


def _over_the_limit(jnp):
    """A regression of 600 observations on 20 coefficients: 24,000 multiply-adds of matrix products per gradient,
    counted ten times against the work limit."""
    rng = np.random.default_rng(9)
    design = jnp.asarray(rng.normal(size=(600, 20)))
    response = jnp.asarray(rng.normal(size=600))
    return lambda p: -0.5 * jnp.sum((response - design @ p["w"]) ** 2) - 0.5 * jnp.sum(p["w"] ** 2), \
        {"w": np.zeros(20)}


def default_route_choice():
    """The route jax_logdensity=fn takes by itself, and why, with warnings recorded: a small covered function,
    one over the work limit, an uncovered primitive, no C++ compiler, x64 off. What the runs left in the
    temporary directory (only the cache directory may keep anything)."""
    import os
    import tempfile

    import jax
    import jax.numpy as jnp

    import vesko
    from vesko.models.jax import compile_logdensity

    scratch = tempfile.mkdtemp()
    tempfile.tempdir = scratch  # this process's temporary files; the compiler's follow TMPDIR
    os.environ["TMPDIR"] = scratch
    os.environ["VESKO_CACHE_DIR"] = os.path.join(os.environ.get("VESKO_CACHE_DIR") or scratch + "-cache", "choice")
    small = (_gaussian(jnp), {"a": 0.0, "b": np.zeros(2)})
    cases = {  # made once x64 is set, as the function's constants take its dtype
        "x64 off": lambda: small,
        "small": lambda: small,
        "over the limit": lambda: _over_the_limit(jnp),
        "uncovered": lambda: (lambda p: -jnp.sum(jnp.cumsum(p["v"]) ** 2) - jnp.sum(p["v"] ** 2), {"v": np.zeros(4)}),
        "no compiler": lambda: (lambda p: -0.5 * jnp.sum(p["v"] ** 2), {"v": np.zeros(4)}),
    }
    out = {}
    for name, make in cases.items():
        jax.config.update("jax_enable_x64", name != "x64 off")
        fn, x0 = make()
        if name == "no compiler":
            os.environ["CXX"] = ""  # an empty $CXX: no compiler
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            result = vesko.sample(jax_logdensity=fn, x0=x0, chains=2, draws=50, tune=50, seed=1, progress=False,
                                  convergence_checks=False)
            why = compile_logdensity(fn, x0).cpp_skipped
        os.environ.pop("CXX", None)
        out[name] = {"route": result.attrs["model_route"], "why": why,
                     "warnings": [f"{w.category.__name__}: {w.message}" for w in caught]}
    # compile_logdensity(cache=False) keeps nothing on disk, also when vesko.sample is given x0 beside it.
    unkept = compile_logdensity(lambda p: -jnp.sum(p["v"] ** 4), {"v": np.zeros(3)}, cache=False)
    out["not kept"] = vesko.sample(jax_logdensity=unkept, x0={"v": np.ones(3)}, chains=2, draws=20, tune=20, seed=1,
                                   progress=False, convergence_checks=False).attrs["model_route"]
    from vesko.models._jaxpr_cpp import default_cache_directory

    out["left in the temporary directory"] = os.listdir(scratch)
    out["cache"] = (str(default_cache_directory()), sorted(os.listdir(default_cache_directory())))
    return out


def stored():
    """A run kept in a store, extended by vesko.resume with nothing but the store: the target was kept."""
    import tempfile

    import jax

    jax.config.update("jax_enable_x64", True)
    import jax.numpy as jnp

    import vesko

    options = dict(chains=2, tune=50, seed=4, progress=False, convergence_checks=False)
    x0 = {"a": 0.0, "b": np.zeros(2)}
    whole = vesko.sample(jax_logdensity=_gaussian(jnp), x0=x0, draws=60, **options).draws
    with tempfile.TemporaryDirectory() as folder:
        vesko.sample(jax_logdensity=_gaussian(jnp), x0=x0, draws=30, store=folder + "/run", **options)
        extended = np.asarray(vesko.resume(folder + "/run", draws=60, convergence_checks=False,
                                           progress=False).draws)
    return {"whole": whole, "extended": extended}


def errors():
    import jax

    jax.config.update("jax_enable_x64", True)
    import jax.numpy as jnp

    import vesko

    x0 = {"a": 0.0, "b": np.zeros(2)}

    def while_loop_density(params):
        # A loop with a traced bound: JAX cannot differentiate it in reverse mode.
        count = jax.lax.while_loop(lambda state: state[0] < params["a"] + 3.0,
                                   lambda state: (state[0] + 1.0, state[1] * 0.5), (0.0, params["a"]))
        return -count[1] ** 2

    calls = {
        "non-scalar": lambda: vesko.sample(jax_logdensity=lambda p: -p["b"] ** 2, x0=x0),
        "integer value": lambda: vesko.sample(jax_logdensity=lambda p: jnp.sum(p["b"] > 0), x0=x0),
        "non-differentiable": lambda: vesko.sample(jax_logdensity=while_loop_density, x0=x0),
        "not traceable": lambda: vesko.sample(jax_logdensity=lambda p: -float(p["a"]) ** 2, x0=x0),
        "x0 missing": lambda: vesko.sample(jax_logdensity=_gaussian(jnp)),
        "empty x0": lambda: vesko.sample(jax_logdensity=_gaussian(jnp), x0={}),
        "complex leaf": lambda: vesko.sample(jax_logdensity=_gaussian(jnp), x0={"a": 1j, "b": np.zeros(2)}),
        "not callable": lambda: vesko.sample(jax_logdensity=3.0, x0=x0),
        "two targets": lambda: vesko.sample(jax_logdensity=_gaussian(jnp), value_and_grad=lambda x: (0.0, x),
                                            x0=x0),
        "fork": lambda: vesko.sample(jax_logdensity=_gaussian(jnp), x0=x0, backend="processes",
                                     start_method="fork"),
    }
    return errors_raised(calls)


def without_jax():
    sys.modules["jax"] = None  # type: ignore[assignment]
    import vesko

    try:
        vesko.sample(jax_logdensity=lambda p: 0.0, x0=np.zeros(2))
    except ImportError as error:
        return str(error)
    return "nothing raised"


if __name__ == "__main__":
    run_named_case(globals())
