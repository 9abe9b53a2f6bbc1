"""Models written in other libraries, sampled by vesko.sample.

``vesko.sample(model=pm_model)`` takes a PyMC model (:mod:`vesko.models.pymc`); the library is imported
only when a model is given.
"""
