"""Compiled targets: a log density in machine code, sampled with no Python in the loop.

Every ``sample`` of vesko accepts, in place of the two Python callables, one compiled function

    double log_density(const double *x, double *grad, intptr_t n, void *user_data)

that returns the log density at ``x[0..n)`` and, when ``grad`` is not NULL, writes the gradient
to ``grad[0..n)``. It may come as a ``scipy.LowLevelCallable`` (whose ``user_data`` is passed
through), a numba ``cfunc`` or a ctypes function pointer; the run then holds no GIL.

numba cannot test a C pointer for NULL, so :func:`numba_target` writes the C function for you
from one jitted function that gets the gradient array or ``None``::

    import numpy as np
    import vesko
    from vesko.compiled import numba_target

    @numba_target
    def normal(x, grad):
        if grad is not None:       # decided when numba compiles, not at every call
            grad[:] = -x
        return -0.5 * np.sum(x * x)

    draws = vesko.NUTS(x0=np.zeros(10)).sample(normal)

numba is an optional dependency: ``pip install vesko[numba]``.
"""

from __future__ import annotations

import functools

__all__ = ["SIGNATURE", "numba_signature", "numba_target"]

#: The C signature of a compiled target.
SIGNATURE = "double (const double *x, double *grad, intptr_t n, void *user_data)"


@functools.lru_cache(maxsize=None)
def _numba_parts():
    """The numba signature of a compiled target and an intrinsic that tests a pointer for NULL."""
    try:
        from numba import types
        from numba.core import cgutils
        from numba.extending import intrinsic
    except ImportError as error:  # pragma: no cover - depends on the environment
        raise ImportError("vesko.compiled.numba_target needs numba: pip install numba") from error

    @intrinsic
    def is_null(typingctx, pointer):
        def codegen(context, builder, signature, args):
            return cgutils.is_null(builder, args[0])

        return types.boolean(pointer), codegen

    signature = types.float64(types.CPointer(types.float64), types.CPointer(types.float64), types.intp,
                              types.voidptr)
    return signature, is_null


def numba_signature():
    """The numba signature of a compiled target, for writing a ``numba.cfunc`` by hand."""
    return _numba_parts()[0]


def numba_target(function=None, *, cache=False):
    """Make a compiled target (a numba ``cfunc``) from ``function(x, grad) -> float``.

    ``x`` is the point as a 1-D float64 array. ``grad`` is ``None`` when only the log density is
    needed; otherwise it is a 1-D float64 array of ``len(x)`` that ``function`` must fill with
    the gradient. ``function`` is compiled with ``numba.njit`` unless it already is a numba
    function; it is compiled once for each of the two cases, so a test ``grad is not None``
    costs nothing at run time. ``cache=True`` keeps the machine code on disk (numba's cache).

    Works as a decorator, with or without arguments (``@numba_target(cache=True)``). The result
    is passed to ``sample`` as ``log_density``, with ``grad_log_density`` left out.
    """
    if function is None:
        return functools.partial(numba_target, cache=cache)

    import numba
    from numba.core.registry import CPUDispatcher

    signature, is_null = _numba_parts()
    jitted = function if isinstance(function, CPUDispatcher) else numba.njit(cache=cache)(function)

    def compiled(x, grad, n, user_data):
        point = numba.carray(x, (n,))
        if is_null(grad):
            return jitted(point, None)
        return jitted(point, numba.carray(grad, (n,)))

    compiled.__name__ = getattr(function, "__name__", "compiled")
    compiled.__qualname__ = getattr(function, "__qualname__", compiled.__name__)
    return numba.cfunc(signature, cache=cache)(compiled)
