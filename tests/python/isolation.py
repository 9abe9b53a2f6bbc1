"""Run a test case in a forked child, so that a crash or a hang fails that case only.

The child runs ``case(*args)`` and reports back through a pipe; the parent raises
AssertionError naming the signal when the child dies, and kills it after ``timeout``
seconds. An exception inside the case is re-raised in the parent with the child's
traceback.
"""

import os
import pickle
import select
import signal
import time
import traceback
import warnings

DEFAULT_TIMEOUT = 60.0


class CaseFailed(AssertionError):
    pass


def _read_all(fd, deadline):
    chunks = []
    while True:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            return None
        ready, _, _ = select.select([fd], [], [], remaining)
        if not ready:
            continue
        chunk = os.read(fd, 1 << 16)
        if not chunk:
            return b"".join(chunks)
        chunks.append(chunk)


def run_isolated(case, *args, timeout=DEFAULT_TIMEOUT):
    """Returns what case(*args) returns (it must pickle), run in a forked child."""
    read_fd, write_fd = os.pipe()
    with warnings.catch_warnings():
        # The child only runs the case and leaves by os._exit, so threads that the parent
        # holds (a BLAS pool) are not a concern here.
        warnings.simplefilter("ignore", DeprecationWarning)
        pid = os.fork()
    if pid == 0:  # child
        os.close(read_fd)
        try:
            payload = ("ok", case(*args))
        except BaseException as error:  # noqa: BLE001 - everything is reported to the parent
            payload = ("error", f"{type(error).__name__}: {error}\n{traceback.format_exc()}")
        try:
            data = pickle.dumps(payload)
        except Exception as error:  # noqa: BLE001
            data = pickle.dumps(("error", f"result does not pickle: {error!r}"))
        with os.fdopen(write_fd, "wb") as out:
            out.write(data)
        os._exit(0)
    os.close(write_fd)
    try:
        data = _read_all(read_fd, time.monotonic() + timeout)
    finally:
        os.close(read_fd)
    if data is None:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        raise CaseFailed(f"case hung: no result after {timeout:.0f} s")
    _, status = os.waitpid(pid, 0)
    if os.WIFSIGNALED(status):
        raise CaseFailed(f"case crashed the interpreter with signal {signal.Signals(os.WTERMSIG(status)).name}")
    if os.WEXITSTATUS(status) != 0 or not data:
        raise CaseFailed(f"case ended the interpreter with exit status {os.WEXITSTATUS(status)}")
    kind, value = pickle.loads(data)
    if kind == "error":
        raise CaseFailed(f"case failed in the child:\n{value}")
    return value
