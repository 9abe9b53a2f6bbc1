import os
import pathlib

import arviz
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
    """ESS of the mean of a 1-D chain, as ArviZ computes it for one chain."""
    return float(arviz.ess(np.asarray(chain, dtype=float)[np.newaxis, :], method="mean"))


def descendants(pid):
    """Every process below pid, read from /proc."""
    found, frontier = set(), [pid]
    while frontier:
        parent = frontier.pop()
        for entry in pathlib.Path("/proc").iterdir():
            if entry.name.isdigit():
                try:
                    fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
                except OSError:
                    continue
                if int(fields[1]) == parent and int(entry.name) not in found:
                    found.add(int(entry.name))
                    frontier.append(int(entry.name))
    return found


@pytest.fixture(scope="module")
def own_cache_directory(tmp_path_factory):
    """Compiled models and functions go to a directory of this module's run (child interpreters inherit it), not
    the user's cache."""
    saved = os.environ.get("VESKO_CACHE_DIR")
    os.environ["VESKO_CACHE_DIR"] = str(tmp_path_factory.mktemp("vesko-cache"))
    yield
    if saved is None:
        del os.environ["VESKO_CACHE_DIR"]
    else:
        os.environ["VESKO_CACHE_DIR"] = saved
