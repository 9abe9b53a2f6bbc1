"""vesko - Light-weight MCMC sampling in Python"""

# In the order the classes have always had in the module's namespace.
from vesko._core import RWMH, MALA, HMC, NUTS, AutoMALA  # noqa: I001

__version__ = "0.1.0"

__all__ = ["RWMH", "MALA", "HMC", "NUTS", "AutoMALA", "__version__"]
