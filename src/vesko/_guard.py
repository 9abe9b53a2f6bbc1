"""The missing `if __name__ == "__main__":` guard, told plainly.

Worker processes started by "forkserver" or "spawn" import the main module again. A script that samples at its
top level then samples again in every worker while the worker is still starting, which cannot work. vesko's
workers carry a name of their own; such a worker leaves at once and quietly with an exit code of its own, and
the parent, finding that code among its dead workers, raises one error that says what to add.
"""

from __future__ import annotations

import multiprocessing
import os
import sys

WORKER_NAME_PREFIX = "vesko-worker-"
# Exit status of a worker whose main module sampled while the worker was starting.
UNGUARDED_EXIT_CODE = 86


def unguarded_main_error(start_method: str) -> RuntimeError:
    main = sys.modules.get("__main__")
    script = getattr(main, "__file__", None) or "your script"
    return RuntimeError(
        f"vesko.sample started its worker processes by {start_method!r}, which run the main module ({script}) "
        "again in each worker, and there it called vesko.sample again. Put the code that samples under\n\n"
        "    if __name__ == \"__main__\":\n\n"
        "in that script (as every multiprocessing program needs with this start method), or pass "
        "start_method=\"fork\" (where the platform has it), backend=\"threads\" or cores=1.")


def refuse_sampling_in_a_starting_worker() -> None:
    """Called first thing by vesko.sample: in one of vesko's workers that is still importing the main module,
    leave without a traceback (the parent explains)."""
    current = multiprocessing.current_process()
    if getattr(current, "_inheriting", False) and current.name.startswith(WORKER_NAME_PREFIX):
        for stream in (sys.stdout, sys.stderr):
            try:
                if stream is not None:
                    stream.flush()
            except (OSError, ValueError):
                pass
        os._exit(UNGUARDED_EXIT_CODE)
