"""Chains that share their evaluations (vesko.models._batched, vesko._core.EvaluationBatch), on a NumPy function
of many points, on threads and as fibres on one thread: batching changes no draw, one call serves several chains,
and a failing or malformed function stops every chain waiting on it with its error."""

import dataclasses
import re
import threading
import time

import numpy as np
import pytest

from vesko import _core
from vesko._chains import Channel, ChainTask, run_chain, run_chain_group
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

    start = threading.Barrier(len(chain_tasks))

    def work(index):
        start.wait()  # the chains start together, so that they share rounds from their first evaluations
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
    served = []

    def counting(capacity):
        rows = make_gaussian(capacity)

        def counted(points, count):
            served.append(count)
            return rows(points, count)

        return counted

    together = BatchedTarget(counting, 3, capacity=4)
    shared = run_on_threads(together, chain_tasks)
    alone = BatchedTarget(make_gaussian, 3, capacity=MIN_CAPACITY)
    for task, result in zip(chain_tasks, shared):
        assert result["error"] is None
        np.testing.assert_array_equal(run_chain(alone, task, Channel())["draws"], result["draws"])
    gradients = sum(int(result["n_grad_evals"]) for result in shared)
    # Each round serves every chain still running: every evaluation once, and rounds of all four chains. How many
    # rounds a chain runs alone depends on when its thread gets going, which a busy machine delays.
    assert sum(served) == gradients and len(served) == together.calls()
    assert max(served) == 4 and len(served) < gradients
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


# ---- The chains of a batch as fibres on one thread (run_chain_group) ------------------------------------

def run_as_fibres(target, chain_tasks, channel=None, seat=0):
    results = {}
    run_chain_group(target, seat, chain_tasks, channel or Channel(),
                    lambda task, result: results.__setitem__(task.chain, result))
    assert sorted(results) == [task.chain for task in chain_tasks]
    return [results[task.chain] for task in chain_tasks]


@pytest.mark.parametrize("chains, capacity", [(4, 4), (3, 4), (2, MIN_CAPACITY)])
def test_fibres_draw_as_threads_do_and_as_each_chain_alone(chains, capacity):
    chain_tasks = tasks(chains)
    fibres_target = BatchedTarget(make_gaussian, 3, capacity=capacity)
    on_fibres = run_as_fibres(fibres_target, chain_tasks)
    on_threads = run_on_threads(BatchedTarget(make_gaussian, 3, capacity=capacity), chain_tasks)
    alone = BatchedTarget(make_gaussian, 3, capacity=MIN_CAPACITY)
    for task, fibre, thread in zip(chain_tasks, on_fibres, on_threads):
        assert fibre["error"] is None
        np.testing.assert_array_equal(fibre["draws"], thread["draws"])
        np.testing.assert_array_equal(fibre["draws"], run_chain(alone, task, Channel())["draws"])
        for name in ("lp", "n_steps", "step_size"):
            np.testing.assert_array_equal(fibre["stats"][name], thread["stats"][name])
        assert fibre["n_grad_evals"] == thread["n_grad_evals"]
    # Nearly every round serves every chain: a call per round, not per evaluation.
    gradients = sum(int(result["n_grad_evals"]) for result in on_fibres)
    assert fibres_target.calls() < 1.25 * gradients / chains


@pytest.mark.parametrize("rows, error, message", [
    (lambda points, count: 1 / 0, ZeroDivisionError, "division by zero"),
    (lambda points, count: np.zeros((count, 3)), TypeError, r"shape \(\d, 4\)"),
])
def test_a_failing_function_ends_every_fibre_with_its_error(rows, error, message):
    for result in run_as_fibres(BatchedTarget(lambda capacity: rows, 3, capacity=4), tasks(4)):
        assert isinstance(result["error"], error)
        assert re.search(message, str(result["error"]))
        assert result["n_draws_done"] == 0


def test_an_exception_in_one_fibre_ends_that_chain_alone_and_keeps_its_draws():
    class Failing(Exception):
        pass

    written = {chain: [] for chain in range(4)}

    def writer_of(chain):
        def writer(chunk):
            if chain == 1 and chunk["iteration"] >= 300:
                raise Failing("chain 1's writer failed")
            written[chain].append(chunk["draws"])

        return writer

    chain_tasks = tasks(4)
    for task in chain_tasks:
        task.chain_settings = {"writer": writer_of(task.chain), "flush_every": 50}
    results = run_as_fibres(BatchedTarget(make_gaussian, 3, capacity=4), chain_tasks)
    alone = BatchedTarget(make_gaussian, 3, capacity=MIN_CAPACITY)
    for task, result in zip(chain_tasks, results):
        whole = run_chain(alone, dataclasses.replace(task, chain_settings={}), Channel())["draws"]
        kept = np.concatenate(written[task.chain])
        if task.chain == 1:
            assert isinstance(result["error"], Failing)
            assert 0 < len(kept) < len(whole)
        else:
            assert result["error"] is None
            assert len(kept) == len(whole)
        np.testing.assert_array_equal(kept, whole[:len(kept)])


def test_a_stop_request_ends_every_fibre_early():
    stop = threading.Event()
    calls = [0]

    def rows(points, count):
        calls[0] += 1
        if calls[0] == 300:
            stop.set()
        if stop.is_set():
            # Chains hear a stop at their next call back, tens of milliseconds apart: without this a quiet
            # machine could finish every chain in between.
            time.sleep(0.002)
        return make_gaussian(4)(points, count)

    results = run_as_fibres(BatchedTarget(lambda capacity: rows, 3, capacity=4), tasks(4), Channel(stop=stop))
    for result in results:
        assert result["error"] is None and result["stopped"]
        assert result["n_tune_done"] + result["n_draws_done"] < 400


def test_run_fibre_chains_refuses_jobs_it_cannot_run():
    batch = _core.EvaluationBatch(make_gaussian(2), 3, 2)
    other = _core.EvaluationBatch(make_gaussian(2), 3, 2)
    task = tasks(1)[0]

    def job(target):
        return _core.adaptive_nuts_job(target, task.x0, draws=5, tune=5, seed_words=[1])

    with pytest.raises(ValueError, match="at most 2 chains at once; got 3"):
        _core.run_fibre_chains(batch, [job(batch), job(batch), job(batch)], lambda index, result: None)
    with pytest.raises(ValueError, match="made with this batch"):
        _core.run_fibre_chains(batch, [job(other)], lambda index, result: None)
    with pytest.raises(TypeError, match="on_done must be callable"):
        _core.run_fibre_chains(batch, [job(batch)], None)
    done = job(batch)
    _core.run_fibre_chains(batch, [done], lambda index, result: None)
    with pytest.raises(ValueError, match="runs only once"):
        _core.run_fibre_chains(batch, [done], lambda index, result: None)
    with pytest.raises(ValueError, match="draws must be an int"):
        _core.adaptive_nuts_job(batch, task.x0, draws=-1, tune=5, seed_words=[1])


# ---- A kick (KeyboardInterrupt raised in the fibre host to end its chains) as a chain ends ---------------

def assert_prefix_of_the_chain_alone(task, result):
    whole = run_chain(BatchedTarget(make_gaussian, 3, capacity=MIN_CAPACITY), task, Channel())["draws"]
    np.testing.assert_array_equal(result["draws"], whole[:len(result["draws"])])


def test_a_kick_in_a_chains_final_report_keeps_its_draws_and_ends_the_others():
    kicked = []

    def progress(chain, info):
        if info.get("finished") and not kicked:
            kicked.append(chain)
            raise KeyboardInterrupt

    chain_tasks = tasks(4)
    results = run_as_fibres(BatchedTarget(make_gaussian, 3, capacity=4), chain_tasks, Channel(progress=progress))
    assert len(kicked) == 1
    for task, result in zip(chain_tasks, results):
        assert isinstance(result, dict), f"chain {task.chain} came back as {result!r}"
        assert_prefix_of_the_chain_alone(task, result)
        if task.chain == kicked[0]:
            assert result["error"] is None and result["n_draws_done"] == task.draws
    interrupted = [result for result in results if isinstance(result["error"], KeyboardInterrupt)]
    assert interrupted, "the kick did not reach the chains still running"
    for result in interrupted:
        assert result["n_draws_done"] < 200


def test_a_kick_in_the_final_report_of_a_chain_on_a_thread_of_its_own_keeps_its_draws():
    def progress(chain, info):
        if info.get("finished"):
            raise KeyboardInterrupt

    task = tasks(1)[0]
    out = {}
    thread = threading.Thread(target=lambda: out.update(result=run_chain(
        BatchedTarget(make_gaussian, 3, capacity=MIN_CAPACITY), task, Channel(progress=progress))))
    thread.start()
    thread.join(timeout=120)
    assert out["result"]["error"] is None and out["result"]["n_draws_done"] == task.draws
    assert_prefix_of_the_chain_alone(task, out["result"])


def test_run_fibre_chains_reports_a_chain_again_when_a_kick_comes_before_its_result_was_taken():
    batch = _core.EvaluationBatch(make_gaussian(3), 3, 3)
    chain_tasks = tasks(3)
    jobs = [_core.adaptive_nuts_job(batch, task.x0, draws=200, tune=200, seed_words=task.seed_words)
            for task in chain_tasks]
    calls, taken = [], {}

    def on_done(index, result):
        calls.append(index)
        if len(calls) == 1:
            raise KeyboardInterrupt  # before the result is kept
        taken[index] = result

    _core.run_fibre_chains(batch, jobs, on_done)
    assert sorted(taken) == [0, 1, 2]
    assert calls[0] == calls[1] and len(calls) == 4
    first = taken[calls[0]]
    assert first["error"] is None and first["n_draws_done"] == 200
    others = [taken[index] for index in taken if index != calls[0]]
    assert any(isinstance(result["error"], KeyboardInterrupt) for result in others)
    for index, result in taken.items():
        assert_prefix_of_the_chain_alone(dataclasses.replace(chain_tasks[index], settings={}), result)


def test_a_kick_between_chains_ends_the_thread_without_a_traceback_or_a_hang(monkeypatch):
    from vesko import _parallel

    def kicked(*args, **kwargs):
        raise KeyboardInterrupt  # as a kick that lands in the thread's own code, outside any chain

    monkeypatch.setattr(_parallel, "run_chain_group", kicked)
    uncaught = []
    monkeypatch.setattr(threading, "excepthook", lambda args: uncaught.append(args.exc_value))
    outcome = []
    runner = threading.Thread(target=lambda: outcome.append(_parallel.run_tasks(
        BatchedTarget(make_gaussian, 3, capacity=2), tasks(2), cores=2, backend="threads", executor=None,
        progress=False)), daemon=True)
    runner.start()
    runner.join(timeout=30)
    assert not runner.is_alive(), "the run waits for a thread that died"
    assert uncaught == []
    assert outcome[0].results == [None, None]
