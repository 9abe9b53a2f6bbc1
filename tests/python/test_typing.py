"""mypy finds vesko's types once it is installed: a typed script passes, and misuse is caught."""

import subprocess
import sys
import textwrap

import pytest

# Each test runs mypy over vesko and its stubs: tens of seconds.
pytestmark = pytest.mark.slow

GOOD = textwrap.dedent("""
    import numpy as np
    import numpy.typing as npt

    import vesko


    def log_density(x: npt.NDArray[np.float64]) -> float:
        return -0.5 * float(x @ x)


    def grad_log_density(x: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
        return -x


    def value_and_grad(x: npt.NDArray[np.float64]) -> tuple[float, npt.NDArray[np.float64]]:
        return log_density(x), grad_log_density(x)


    result: vesko.SampleResult = vesko.sample(log_density, grad_log_density, x0=np.zeros(2), chains=2, draws=10,
                                              tune=10, seed=1, metric="dense", bounds=[(0.0, None), (None, 1.0)])
    draws: npt.NDArray[np.float64] = result.draws
    diverging: npt.NDArray[np.bool_] = result.stats["diverging"]
    single = vesko.sample(value_and_grad=value_and_grad, x0=np.zeros((2, 2)), chains=2, cores=1)
    samplers: list[vesko.RWMH | vesko.MALA | vesko.HMC | vesko.NUTS | vesko.AutoMALA] = [
        vesko.RWMH(scale=0.5), vesko.MALA(scale=0.3), vesko.HMC(n_leap=4), vesko.NUTS(n_adapt=10),
        vesko.AutoMALA(n_adapt=5)]
    for sampler in samplers:
        kept: npt.NDArray[np.float64] = sampler.sample(log_density, grad_log_density, x0=np.zeros(2))
        through_the_door = vesko.sample(log_density, grad_log_density, x0=np.zeros(2), sampler=sampler)
    version: str = vesko.__version__

    from vesko.models.jax import JaxLogDensity, compile_logdensity


    def jax_density(params: dict[str, float]) -> float:
        return -0.5 * params["mu"] ** 2


    on_jax: JaxLogDensity = compile_logdensity(jax_density, {"mu": 0.0}, backend="jax", cache=False)
    route: str = on_jax.route
""")

# Each line is one misuse mypy must report.
BAD = textwrap.dedent("""
    import numpy as np
    import vesko
    from vesko.models.jax import compile_logdensity

    def log_density(x: np.ndarray) -> float:
        return 0.0

    vesko.sample(log_density, log_density, x0=np.zeros(2), chains="four")
    vesko.sample(log_density, log_density, x0=np.zeros(2), metric="full")
    vesko.sample(log_density, log_density, x0=np.zeros(2), sampler="NUTS")
    vesko.NUTS(n_adapt="ten")
    vesko.sample(log_density, log_density, x0=np.zeros(2)).draws_by_chain
    compile_logdensity(log_density, np.zeros(2), backend="fortran")
""")


def run_mypy(tmp_path, source, *options):
    script = tmp_path / "script.py"
    script.write_text(source)
    completed = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--python-version", "3.11",
                                *options, str(script)], cwd=tmp_path, capture_output=True, text=True)
    return completed.returncode, completed.stdout + completed.stderr


def test_a_typed_script_using_sample_and_every_class_passes_strict_mypy(tmp_path):
    code, output = run_mypy(tmp_path, GOOD, "--strict")
    assert code == 0, output


def test_mypy_catches_misuse_of_sample_and_the_classes(tmp_path):
    code, output = run_mypy(tmp_path, BAD)
    assert code == 1, output
    error_lines = sorted({int(line.split(":")[1]) for line in output.splitlines() if ": error:" in line})
    expected = [number for number, line in enumerate(BAD.splitlines(), start=1)
                if line.startswith(("vesko.sample", "vesko.NUTS", "compile_logdensity"))]
    assert error_lines == expected, output
