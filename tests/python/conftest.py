import numpy as np
import pytest

import vesko

CLASSES = [vesko.RWMH, vesko.MALA, vesko.HMC, vesko.NUTS, vesko.AutoMALA]
GRADIENT_CLASSES = [cls for cls in CLASSES if cls is not vesko.RWMH]


def std_normal_log_density(x):
    return -0.5 * float(x @ x)


def std_normal_grad(x):
    return -x


class CountingTarget:
    """A standard normal whose callables record every call in order."""

    def __init__(self):
        self.calls = []

    def log_density(self, x):
        self.calls.append(("log_density", x.copy()))
        return std_normal_log_density(x)

    def grad_log_density(self, x):
        self.calls.append(("grad_log_density", x.copy()))
        return std_normal_grad(x)

    def count(self, name):
        return sum(1 for called, _ in self.calls if called == name)


@pytest.fixture(params=CLASSES, ids=lambda cls: cls.__name__)
def sampler_class(request):
    return request.param


@pytest.fixture(params=GRADIENT_CLASSES, ids=lambda cls: cls.__name__)
def gradient_class(request):
    return request.param


def run(sampler, **kwargs):
    """sample() on a standard normal with both callables."""
    return sampler.sample(std_normal_log_density, std_normal_grad, **kwargs)


def effective_sample_size(chain):
    """ESS of a 1-D chain by the initial positive sequence of autocorrelation pairs."""
    chain = np.asarray(chain, dtype=float)
    n = chain.size
    centred = chain - chain.mean()
    spectrum = np.fft.rfft(centred, 2 * n)
    acov = np.fft.irfft(spectrum * np.conj(spectrum))[:n] / n
    if acov[0] == 0.0:
        return float(n)
    rho = acov / acov[0]
    total = 0.0
    for k in range(0, n - 1, 2):
        pair = rho[k] + rho[k + 1]
        if pair <= 0.0:
            break
        total += pair
    tau = max(2.0 * total - 1.0, 1.0 / n)
    return n / tau
