"""Models written in other libraries, sampled by vesko.sample.

``vesko.sample(model=pm_model)`` takes a PyMC model (:mod:`vesko.models.pymc`) and
``vesko.sample(jax_logdensity=fn, x0=params)`` a JAX function of a pytree (:mod:`vesko.models.jax`) and
``vesko.sample(torch_logdensity=fn, x0=params)`` a PyTorch one (:mod:`vesko.models.torch`); each library is imported
only when it is used.
"""
