"""vesko - Light-weight MCMC sampling in Python"""

# In the order the classes have always had in the module's namespace.
from vesko._core import RWMH, MALA, HMC, NUTS, AutoMALA  # noqa: I001
from vesko._metric import Metric
from vesko._result import SampleResult, SamplingWarning
from vesko._sample import ChainError, sample
from vesko._gradient_check import check_gradient
from vesko import diagnostics
from vesko._longrun import open, resume  # noqa: A004 - vesko.open reads a store
from vesko._store import StoreError

__version__ = "0.1.0"

# Shown and pickled under the package's name, like the classes.
for _public in (SampleResult, SamplingWarning, ChainError, check_gradient, StoreError, Metric):
    _public.__module__ = "vesko"
del _public

__all__ = ["RWMH", "MALA", "HMC", "NUTS", "AutoMALA", "sample", "SampleResult", "SamplingWarning", "ChainError",
           "check_gradient", "diagnostics", "resume", "open", "StoreError", "Metric", "__version__"]
