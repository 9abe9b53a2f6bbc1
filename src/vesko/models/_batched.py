"""Chains that share their evaluations: one call of a batched value-and-gradient function serves every chain
that runs at the time, so that a function's fixed cost per call (JAX's dispatch, tens of microseconds) is paid
once per round of evaluations rather than once per chain and evaluation.

On threads, the chains of a batch run together on one thread, each as a fibre (vesko._core.run_fibre_chains):
a chain that needs an evaluation suspends, and when all of them wait the thread calls the function on all
their points with the GIL, then resumes each; there is one such thread per batch. Elsewhere (a caller's
executor, chains in turn) a chain runs on a thread of its own without the GIL, as with a compiled target, and
when it needs an evaluation it waits (vesko._core.EvaluationBatch) until every other chain of its batch needs
one too, and the last to ask calls the function. The function computes every point's row by itself (a
lax.map over the rows, never a vectorised form whose rounding could depend on the other rows), so each chain
draws exactly what it would draw alone, whatever else shares its batch.
"""

from __future__ import annotations

import contextlib
import threading
from typing import Any, Callable, Iterator, List, Optional

from vesko import _core
from vesko._chains import Target

# The most chains one batch serves; the default concurrency of chains on threads for a batched target.
MAX_BATCH = 128
# Whether chains on threads run as fibres, a thread per batch (else a thread per chain, waiting in the batch):
# the same draws either way.
USE_FIBRES = True
# The fewest rows a batched call computes: XLA unrolls a loop of one iteration, which can round differently, so
# a chain running alone shares its call with a stale row rather than change its draws.
MIN_CAPACITY = 2


class BatchedTarget(Target):
    """A Target whose chains on threads evaluate together, in `groups` batches of `capacity` chains each.

    `make_function(capacity)` gives `function(points, count) -> array (capacity, n + 1)`: per row of the
    (capacity, n) float64 points, the log density and then its gradient (rows from count on are ignored). A
    chain that finds every batch full (more chains at once than planned, on a caller's executor) gets a batch
    of its own. Pickles as one batch of MIN_CAPACITY: a worker process runs its chains in turn.
    """

    compiled_pickles = True  # a store keeps it for vesko.resume, unlike other compiled targets

    def __init__(self, make_function: Callable[[int], Callable[[Any, int], Any]], n: int, capacity: int,
                 groups: int = 1) -> None:
        self._make_function = make_function
        self._n = n
        self._capacity = capacity
        self._groups = groups
        self._batches: List[Any] = [_core.EvaluationBatch(make_function(capacity), n, capacity)
                                    for _ in range(groups)]
        self._seat_lock = threading.Lock()
        super().__init__(None, None, None, compiled=self._batches[0])

    @property
    def capacity(self) -> int:
        return self._capacity

    @property
    def groups(self) -> int:
        return self._groups

    @property
    def runs_fibres(self) -> bool:
        """Whether run_chain_group runs this target's chains on threads (a thread per batch)."""
        return USE_FIBRES

    def fibre_batch(self, seat: int) -> Any:
        """The batch of seat `seat` (0 <= seat < groups), for a group of at most capacity chains run as fibres
        on one thread."""
        return self._batches[seat]

    def calls(self) -> int:
        """Calls of the batched function so far, all batches together."""
        return sum(batch.calls for batch in self._batches)

    @contextlib.contextmanager
    def chain_target(self, chain: int) -> Iterator[Any]:
        batch = self._seat()
        try:
            yield batch
        finally:
            batch.leave()

    def _seat(self) -> Any:
        """The batch with the fewest chains that has room, joined."""
        with self._seat_lock:
            open_batches = [batch for batch in self._batches if batch.members < batch.capacity]
            if open_batches:
                batch = min(open_batches, key=lambda each: each.members)
            else:
                batch = _core.EvaluationBatch(self._make_function(MIN_CAPACITY), self._n, MIN_CAPACITY)
                self._batches.append(batch)
            batch.enter()
            return batch

    def __getstate__(self) -> Any:
        return {"make_function": self._make_function, "n": self._n}

    def __setstate__(self, state: Any) -> None:
        self.__init__(state["make_function"], state["n"], MIN_CAPACITY)  # type: ignore[misc]


def concurrent_chains(chains: int, cores: Optional[int], backend: str, executor: Any) -> int:
    """How many chains evaluate at once in this process: all of them (up to MAX_BATCH) on threads unless cores
    says otherwise, one where chains run in turn or in worker processes."""
    if executor is not None or backend != "threads":
        return MIN_CAPACITY
    if cores is None:
        return max(MIN_CAPACITY, min(chains, MAX_BATCH))
    return max(MIN_CAPACITY, min(cores, chains, MAX_BATCH))
