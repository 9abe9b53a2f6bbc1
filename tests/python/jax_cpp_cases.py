"""Cases of test_jax_cpp.py (JAX log densities compiled to C++), each run in a child interpreter of its own (see
jax_cases.py for why).

    python jax_cpp_cases.py CASE OUT   runs CASE and pickles what it returns to the file OUT
"""

import os
import sys
import tempfile
import warnings

import numpy as np
from interpreter_cases import run_named_case

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "benchmarks"))


def _functions(jax, jnp):
    """name -> (fn, x0): small log densities, each exercising a family of primitives."""
    rng = np.random.default_rng(3)
    matrix = jnp.asarray(rng.normal(size=(7, 4)))
    data = jnp.asarray(rng.normal(size=7))
    groups = jnp.asarray(rng.integers(0, 4, size=11))
    observed = jnp.asarray(rng.normal(size=11))
    positive = {"a": 0.3, "b": np.array([0.5, 1.5, 2.5])}

    @jax.custom_jvp
    def softclip(x):
        return jnp.log1p(jnp.exp(x))

    @softclip.defjvp
    def _softclip_jvp(primals, tangents):
        (x,), (t,) = primals, tangents
        return softclip(x), t * jax.nn.sigmoid(x)

    @jax.custom_vjp
    def scaled(x):
        return 2.0 * x

    scaled.defvjp(lambda x: (2.0 * x, None), lambda _, g: (2.0 * g,))

    return {
        "arithmetic": (lambda p: -jnp.sum((p["b"] - p["a"]) ** 2 / (1.0 + p["a"] ** 2)) * 3.0 - p["a"] / 4.0
                       + jnp.sum(-p["b"] * 0.5), positive),
        "exp and logs": (lambda p: jnp.sum(jnp.log(p["b"] ** 2 + 1.0) + jnp.log1p(jnp.exp(-p["b"]))
                                           - jnp.expm1(p["a"] / 3.0) - jnp.exp(-p["b"] ** 2)), positive),
        "powers and roots": (lambda p: -jnp.sum(jnp.sqrt(p["b"] ** 2 + 1.0) + jax.lax.rsqrt(p["b"] ** 2 + 2.0)
                                                + jnp.square(p["b"]) + p["b"] ** 4 + jnp.abs(p["a"]) ** 1.5
                                                + jax.lax.integer_pow(p["a"], -2) * 0.01), positive),
        "special functions": (lambda p: jnp.sum(jax.nn.log_sigmoid(p["b"]) + jax.scipy.special.erf(p["b"] / 3.0)
                                                - jax.scipy.special.gammaln(p["b"] ** 2 + 1.0)
                                                + 0.1 * jax.scipy.special.digamma(p["b"] ** 2 + 1.0)
                                                + jnp.tanh(p["b"]) * jnp.sign(p["a"])), positive),
        "selection": (lambda p: -jnp.sum(jnp.where(p["b"] > 1.0, p["b"] ** 2, jnp.abs(p["b"]))
                                         + jnp.maximum(p["b"], 0.7) + jnp.minimum(p["b"], 0.2)
                                         + jnp.clip(p["b"], 0.4, 2.0) * (p["b"] <= 2.0)), positive),
        "reductions": (lambda p: -jnp.sum(p["m"] ** 2) - jnp.max(p["m"], axis=0).sum() - jnp.logaddexp(p["m"][0, 0], 1.0)
                       + jax.nn.logsumexp(p["m"]), {"m": rng.normal(size=(3, 2))}),
        "products": (lambda p: -0.5 * jnp.sum((data - matrix @ p["w"]) ** 2) - 0.5 * p["w"] @ p["w"]
                     - jnp.sum(p["w"][None, :] * matrix) ** 2 * 0.01, {"w": np.zeros(4)}),
        "matrix products": (lambda p: -jnp.sum((p["m"].T @ matrix.T) ** 2) * 0.1 - jnp.sum(p["m"] @ p["m"].T),
                            {"m": rng.normal(size=(4, 3))}),
        "gather and scatter-add": (lambda p: -0.5 * jnp.sum((observed - p["g"][groups]) ** 2)
                                   - 0.5 * jnp.sum(p["g"] ** 2), {"g": np.zeros(4)}),
        "shapes": (lambda p: -jnp.sum(jnp.concatenate([p["v"][1:], p["v"][:2] * 2.0, jnp.reshape(p["m"], (-1,))])
                                      ** 2) - jnp.sum(jnp.transpose(p["m"])[0] * jnp.arange(3.0))
                   - jnp.sum(jnp.expand_dims(p["v"], 0).squeeze(0)[::2]) ** 2,
                   {"v": rng.normal(size=5), "m": rng.normal(size=(3, 2))}),
        "nested jaxprs": (lambda p: -jnp.sum(jax.jit(lambda v: softclip(v) + scaled(v) ** 2)(p["v"])),
                          {"v": rng.normal(size=3)}),
        "conversions": (lambda p: -jnp.sum(p["v"] ** 2 * jnp.arange(3).astype(jnp.float64))
                        - jnp.sum((p["v"] > 0).astype(jnp.float64) * p["v"]), {"v": rng.normal(size=3)}),
    }


def primitives():
    """Per function: its route, why C++ was skipped, and the largest relative errors of the value and gradient
    of the C++ route against JAX at a few points."""
    import jax

    jax.config.update("jax_enable_x64", True)
    import jax.numpy as jnp
    from jax.flatten_util import ravel_pytree

    from vesko.models._cpp_route import evaluate
    from vesko.models.jax import compile_logdensity

    out = {}
    rng = np.random.default_rng(8)
    for name, (fn, x0) in _functions(jax, jnp).items():
        model = compile_logdensity(fn, x0, backend="auto", cache=False)
        errors = []
        if model.route == "cpp":
            _, unravel = ravel_pytree(jax.tree_util.tree_map(jnp.asarray, x0))
            for _ in range(4):
                point = model.x0 + rng.uniform(-0.3, 0.3, model.x0.size)
                value, gradient = evaluate(model.compiled, point)
                expected_value, expected_gradient = jax.value_and_grad(lambda v: fn(unravel(v)))(jnp.asarray(point))
                expected_gradient = np.asarray(expected_gradient)
                errors.append((abs(value - float(expected_value)) / max(1.0, abs(float(expected_value))),
                               float(np.max(np.abs(gradient - expected_gradient))
                                     / max(1.0, float(np.max(np.abs(expected_gradient)))))))
        out[name] = {"route": model.route, "skipped": model.cpp_skipped, "errors": errors}
    return out


def fallbacks():
    """An uncovered primitive stays on JAX's route silently; so does float32; a generator that emits a wrong
    function is refused by the check, with a warning; backend='cpp' insists."""
    import jax

    import jax.numpy as jnp

    from vesko.models import _jaxpr_cpp
    from vesko.models.jax import CppRouteWarning, compile_logdensity

    out = {}
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        model = compile_logdensity(lambda p: -jnp.sum(p ** 2), np.zeros(2), cache=False)
        out["float32"] = (model.route, model.cpp_skipped)
    jax.config.update("jax_enable_x64", True)

    def uncovered(p):
        return -jnp.sum(jnp.cumsum(p) ** 2)

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        model = compile_logdensity(uncovered, np.zeros(3), cache=False)
        out["uncovered"] = (model.route, model.cpp_skipped)
    try:
        compile_logdensity(uncovered, np.ones(3), backend="cpp", cache=False)
        out["insisted"] = "nothing raised"
    except RuntimeError as error:
        out["insisted"] = str(error)

    out["refused"] = []
    for arguments in (dict(backend="fortran"), dict(cache=3)):
        try:
            compile_logdensity(uncovered, np.ones(3), **arguments)
            out["refused"].append("nothing raised")
        except (TypeError, ValueError) as error:
            out["refused"].append(f"{type(error).__name__}: {error}")

    real_generate = _jaxpr_cpp._generate

    def wrong_generate(closed, n, work_limit=None):
        source, table, work = real_generate(closed, n, work_limit)
        return source.replace("std::exp(", "std::exp2("), table, work

    _jaxpr_cpp._generate = wrong_generate
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            model = compile_logdensity(lambda p: -jnp.sum(jnp.exp(p) - p), np.zeros(3) + 0.5, cache=False)
        out["wrong"] = (model.route, model.cpp_skipped, [(w.category.__name__, str(w.message)) for w in caught],
                        CppRouteWarning.__name__)
    finally:
        _jaxpr_cpp._generate = real_generate
    return out


def benchmark_models():
    """Both benchmark models on the C++ route through vesko.sample, and on JAX's route: the draws' means and
    MCSEs, the routes reported, and a second run's draws (the same seed); the route backend="auto" takes."""
    import jax

    jax.config.update("jax_enable_x64", True)
    import arviz

    import vesko
    from suite_jax import models
    from vesko.models.jax import compile_logdensity

    # A divergence or two after tuning (seed 5 on this machine) is reported, not what is compared here.
    warnings.filterwarnings("ignore", category=vesko.SamplingWarning)
    out = {}
    for name, (_, fn, x0) in models().items():
        with tempfile.TemporaryDirectory() as cache:
            runs = {}
            for backend in ("cpp", "jax"):
                target = compile_logdensity(fn, x0, backend=backend, cache=cache)
                result = vesko.sample(jax_logdensity=target, chains=4, draws=1000, tune=1000, seed=5,
                                      progress=False, convergence_checks=False)
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    mcse = arviz.mcse(arviz.convert_to_dataset(result.draws), method="mean").to_array().values
                runs[backend] = {"route": result.attrs.get("model_route"), "mean": result.draws.mean(axis=(0, 1)),
                                 "mcse": np.asarray(mcse).ravel(), "draws": result.draws}
            again = vesko.sample(jax_logdensity=compile_logdensity(fn, x0, backend="cpp", cache=cache), chains=4,
                                 draws=1000, tune=1000, seed=5, progress=False, convergence_checks=False)
            runs["again"] = again.draws
            runs["cached"] = os.listdir(cache)
            automatic = compile_logdensity(fn, x0, cache=False)
            runs["auto"] = (automatic.route, automatic.cpp_skipped)
            out[name] = runs
    return out


if __name__ == "__main__":
    run_named_case(globals())
