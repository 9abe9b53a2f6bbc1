"""Chains that share their evaluations (vesko.models._batched, vesko._core.EvaluationBatch), on a NumPy function
of many points: batching changes no draw, one call serves several chains, and a failing or malformed function
stops every chain waiting on it with its error."""

import threading

import numpy as np
import pytest

from vesko import _core
from vesko._chains import Channel, ChainTask, run_chain
from vesko.models._batched import MIN_CAPACITY, BatchedTarget

SCALES = np.array([1.0, 0.5, 2.0])


def make_gaussian(capacity):
    def rows(points, count):
        points = points[:count]
        gradient = -points / SCALES**2
        value = -0.5 * np.sum((points / SCALES) ** 2, axis=1)
        return np.column_stack([value, gradient])

    return rows


def tasks(chains):
    seeds = np.random.SeedSequence(7).spawn(chains)
    settings = {"metric": "diag", "target_accept": 0.8, "max_tree_depth": 10, "initial_metric": None,
                "lower": None, "upper": None}
    return [ChainTask(chain=chain, x0=np.full(3, 0.1 * (chain + 1)), draws=200, tune=200, keep_warmup=False,
                      seed_words=seeds[chain].generate_state(8).tolist(), settings=settings)
            for chain in range(chains)]


def run_on_threads(target, chain_tasks):
    results = [None] * len(chain_tasks)

    def work(index):
        results[index] = run_chain(target, chain_tasks[index], Channel())

    threads = [threading.Thread(target=work, args=(index,)) for index in range(len(chain_tasks))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
        assert not thread.is_alive(), "a chain hung in its batch"
    return results


def test_batched_chains_draw_as_they_would_alone():
    chain_tasks = tasks(4)
    together = BatchedTarget(make_gaussian, 3, capacity=4)
    shared = run_on_threads(together, chain_tasks)
    alone = BatchedTarget(make_gaussian, 3, capacity=MIN_CAPACITY)
    for task, result in zip(chain_tasks, shared):
        assert result["error"] is None
        np.testing.assert_array_equal(run_chain(alone, task, Channel())["draws"], result["draws"])
    gradients = sum(int(result["n_grad_evals"]) for result in shared)
    # Each round serves every chain still running: far fewer calls than evaluations.
    assert together.calls() < 0.5 * gradients
    draws = np.concatenate([result["draws"] for result in shared])
    np.testing.assert_allclose(draws.std(axis=0), SCALES, rtol=0.25)


def test_more_chains_than_seats_get_batches_of_their_own():
    chain_tasks = tasks(3)
    target = BatchedTarget(make_gaussian, 3, capacity=2)
    results = run_on_threads(target, chain_tasks)
    alone = BatchedTarget(make_gaussian, 3, capacity=MIN_CAPACITY)
    for task, result in zip(chain_tasks, results):
        np.testing.assert_array_equal(run_chain(alone, task, Channel())["draws"], result["draws"])


@pytest.mark.parametrize("rows, error, message", [
    (lambda points, count: 1 / 0, ZeroDivisionError, "division by zero"),
    (lambda points, count: np.zeros((count, 3)), TypeError, r"shape \(\d, 4\)"),
    (lambda points, count: "rows", TypeError, "float64 array"),
])
def test_a_failing_function_stops_every_chain_with_its_error(rows, error, message):
    results = run_on_threads(BatchedTarget(lambda capacity: rows, 3, capacity=4), tasks(4))
    for result in results:
        assert isinstance(result["error"], error)
        assert result["error"].args and __import__("re").search(message, str(result["error"]))


def test_evaluation_batch_outside_a_chain_and_its_arguments():
    batch = _core.EvaluationBatch(make_gaussian(2), 3, 2)
    assert _core.is_compiled_target(batch)
    value, gradient = _core.compiled_value_and_grad(batch, np.array([1.0, 1.0, 1.0]))
    assert value == pytest.approx(-0.5 * np.sum((1.0 / SCALES) ** 2))
    np.testing.assert_allclose(gradient, -1.0 / SCALES**2)
    with pytest.raises(ValueError, match="3 coordinates; got 2"):
        _core.compiled_value_and_grad(batch, np.zeros(2))
    batch.enter()
    batch.enter()
    with pytest.raises(ValueError, match="already holds 2 chains"):
        batch.enter()
    batch.leave()
    batch.leave()
    assert batch.members == 0
    with pytest.raises(ValueError, match="capacity must be between 1 and"):
        _core.EvaluationBatch(make_gaussian(2), 3, 0)
    with pytest.raises(ValueError, match="n must be at least 1"):
        _core.EvaluationBatch(make_gaussian(2), 0, 2)
    with pytest.raises(TypeError, match="function must be callable"):
        _core.EvaluationBatch(None, 3, 2)
