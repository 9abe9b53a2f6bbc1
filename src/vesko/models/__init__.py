"""Models written in other libraries, sampled by vesko.sample.

``vesko.sample(model=pm_model)`` takes a PyMC model (:mod:`vesko.models.pymc`) and
``vesko.sample(jax_logdensity=fn, x0=params)`` a JAX function of a pytree (:mod:`vesko.models.jax`) and
``vesko.sample(torch_logdensity=fn, x0=params)`` a PyTorch one (:mod:`vesko.models.torch`); each library is imported
only when it is used.
"""

import os
from pathlib import Path


def cache_root() -> Path:
    """Where compiled models are kept: $VESKO_CACHE_DIR, else $XDG_CACHE_HOME/vesko (by default ~/.cache/vesko)."""
    root = os.environ.get("VESKO_CACHE_DIR")
    if not root:
        root = os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache"),
                            "vesko")
    return Path(root)
