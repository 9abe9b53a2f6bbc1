"""Long runs: stores written while chains run, exact resume after SIGKILL, extend, open and warm starts."""

import os
import pathlib
import pickle
import random
import signal
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest

import vesko


def value_and_grad(x):
    # A correlated 3-D Gaussian with unequal scales, so that metrics have work to do.
    precision = np.array([[1.0, 0.6, 0.0], [0.6, 1.0, 0.0], [0.0, 0.0, 4.0]])
    grad = -(precision @ x)
    return 0.5 * float(x @ grad), grad


def other_model(x):
    return -0.5 * float(x @ x), -x


X0 = np.array([0.3, 0.7, 0.2])
BOUNDS = [(None, None), (0.0, None), (-2.0, 3.0)]
SMALL = dict(chains=2, tune=60, draws=50, seed=11, progress=False, convergence_checks=False)


def small_run(**kwargs):
    options = dict(SMALL, value_and_grad=value_and_grad, x0=X0)
    options.update(kwargs)
    return vesko.sample(**options)


def assert_same_run(result, expected, warmup=False):
    np.testing.assert_array_equal(result.draws, expected.draws)
    assert set(result.stats) == set(expected.stats)
    for name, values in expected.stats.items():
        np.testing.assert_array_equal(result.stats[name], values, err_msg=name)
    np.testing.assert_array_equal(result.step_size, expected.step_size)
    np.testing.assert_array_equal(result.n_grad_evals, expected.n_grad_evals)
    for got, want in zip(result.inv_metric, expected.inv_metric):
        np.testing.assert_array_equal(got, want)
    if warmup:
        np.testing.assert_array_equal(result.warmup_draws, expected.warmup_draws)
        for name, values in expected.warmup_stats.items():
            np.testing.assert_array_equal(result.warmup_stats[name], values, err_msg=name)


RUN_CASES = {
    "diag": dict(),
    "dense": dict(metric="dense"),
    "unit": dict(metric="unit"),
    "low_rank": dict(metric="low_rank"),
    "auto": dict(metric="auto"),
    "bounds": dict(bounds=BOUNDS),
    "keep_warmup": dict(keep_warmup=True),
    "threads": dict(backend="threads", metric="dense", keep_warmup=True),
}


# ---- extend (in memory) ------------------------------------------------------------------------------------

@pytest.mark.parametrize("case", ["diag", "dense", "low_rank", "bounds", "keep_warmup", "threads"])
def test_extend_equals_one_longer_call(case):
    options = RUN_CASES[case]
    whole = small_run(draws=90, **options)
    first = small_run(**options)
    longer = first.extend(40, convergence_checks=False)
    assert longer.draws.shape == (2, 90, 3)
    assert_same_run(longer, whole, warmup=bool(options.get("keep_warmup")))
    # And again from the extended result.
    again = first.extend(15, convergence_checks=False).extend(25, convergence_checks=False)
    np.testing.assert_array_equal(again.draws, whole.draws)


def test_extend_needs_a_finished_adaptive_run():
    with pytest.raises(ValueError, match="sampler=... run"):
        small_run(sampler=vesko.RWMH(), value_and_grad=None, log_density=lambda x: -0.5 * float(x @ x),
                  x0=X0).extend(5)
    with pytest.raises(TypeError, match="draws must be an integer"):
        small_run().extend(2.5)


# ---- warm start --------------------------------------------------------------------------------------------

def test_a_warm_start_begins_where_the_previous_run_ended():
    previous = small_run(metric="dense")
    warm = small_run(init=previous, x0=None, tune=0, draws=5, metric="dense", seed=3)
    np.testing.assert_array_equal(warm.starts, previous.draws[:, -1, :])
    np.testing.assert_array_equal(warm.step_size, previous.step_size)
    for got, want in zip(warm.inv_metric, previous.inv_metric):
        np.testing.assert_array_equal(got, want)
    # A diagonal run takes the dense metric's diagonal; a short tune then adapts on from there.
    diagonal = small_run(init=previous, x0=None, tune=0, draws=5, chains=3)
    np.testing.assert_array_equal(diagonal.inv_metric[2], np.diag(previous.inv_metric[0]))
    assert np.all(np.isfinite(small_run(init=previous, x0=None, tune=30).draws))


def test_a_warm_start_from_a_store(store):
    previous = small_run(store=store, metric="dense")
    warm = small_run(init=store, x0=None, tune=0, draws=5, metric="dense", seed=3)
    np.testing.assert_array_equal(warm.starts, previous.draws[:, -1, :])
    np.testing.assert_array_equal(warm.step_size, previous.step_size)
    for got, want in zip(warm.inv_metric, previous.inv_metric):
        np.testing.assert_array_equal(got, want)


def test_a_stored_run_checks_and_summarises_block_by_block(store, monkeypatch):
    # A target that mixes badly in some coordinates, so that the checks have something to say.
    def uneven(x):
        scales = np.array([1.0, 1e-3, 1.0, 30.0, 1.0])
        return -0.5 * float(np.sum((x / scales) ** 2)), -x / scales**2

    options = dict(value_and_grad=uneven, x0=np.full(5, 0.1), chains=3, tune=40, draws=60, seed=5, progress=False)
    with warnings.catch_warnings(record=True) as in_memory:
        warnings.simplefilter("always")
        expected = vesko.sample(**options)
    from vesko import _checks

    monkeypatch.setattr(_checks, "CHECK_BLOCK_BYTES", 8 * 3 * 60 * 2)  # two coordinates a block
    with warnings.catch_warnings(record=True) as stored:
        warnings.simplefilter("always")
        result = vesko.sample(**options, store=store, flush_every=25)  # three chunks of rows
    assert result._block() == 2
    assert [str(w.message) for w in stored] == [str(w.message) for w in in_memory]
    assert any("effective sample size" in str(w.message) for w in stored)
    pytest.importorskip("arviz")
    import pandas

    rows_read = []
    read_rows = result._run.read_rows

    def counting_read_rows(group, name, chains, count, columns=None, first=0):
        rows_read.append((group, name, first, count))
        return read_rows(group, name, chains, count, columns, first)

    monkeypatch.setattr(result._run, "read_rows", counting_read_rows)
    pandas.testing.assert_frame_equal(result.summary(), expected.summary())
    # The draws are read once, not once per block of coordinates.
    assert sorted((first, count) for group, name, first, count in rows_read if group == "posterior") == \
        [(0, 25), (25, 50), (50, 60)]


@pytest.mark.parametrize("max_tree_depth", [1, 10])
def test_the_checks_after_a_stored_run_warn_as_in_memory(store, max_tree_depth):
    # Depth 1: every draw at the limit, which the checks read back; depth 10: none, which the chains counted.
    options = dict(max_tree_depth=max_tree_depth, convergence_checks=True)
    with warnings.catch_warnings(record=True) as in_memory:
        warnings.simplefilter("always")
        small_run(**options)
    with warnings.catch_warnings(record=True) as stored:
        warnings.simplefilter("always")
        small_run(store=store, **options)
    assert [str(w.message) for w in stored] == [str(w.message) for w in in_memory]
    assert any("tree depth limit" in str(w.message) for w in stored) == (max_tree_depth == 1)


@pytest.mark.parametrize("source, warm_metric", [("memory", "low_rank"), ("store", "low_rank"), ("memory", "auto")])
def test_a_warm_start_carries_a_low_rank_metric(source, warm_metric, store):
    previous = small_run(metric="low_rank", tune=400, store=store if source == "store" else None)
    assert all(metric.rank > 0 for metric in previous.metric)
    warm = small_run(init=previous, x0=None, tune=0, draws=5, metric=warm_metric, seed=3)
    np.testing.assert_array_equal(warm.step_size, previous.step_size)
    for got, want in zip(warm.metric, previous.metric):
        for part in ("scale", "vectors", "values"):
            np.testing.assert_array_equal(getattr(got, part), getattr(want, part), err_msg=part)
    # From a dense run: its diagonal, with no direction yet.
    dense = small_run(metric="dense")
    from_dense = small_run(init=dense, x0=None, tune=0, draws=5, metric="low_rank", seed=3)
    assert from_dense.metric[0].rank == 0
    np.testing.assert_array_equal(from_dense.metric[1].scale, np.diag(dense.inv_metric[1]))


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(x0=X0), TypeError, "x0 or init"),
    (dict(x0=None, init="no-such-store"), vesko.StoreError, "holds no run"),
    (dict(x0=None, init=3.5), TypeError, "init must be a SampleResult or a store"),
])
def test_bad_warm_starts_are_refused(kwargs, error, message, tmp_path):
    if isinstance(kwargs.get("init"), str):
        # Opening a store, even a missing one, needs zarr.
        pytest.importorskip("zarr")
        kwargs = dict(kwargs, init=str(tmp_path / kwargs["init"]))
    previous = small_run(draws=5, tune=20)
    options = dict(init=previous)
    options.update(kwargs)
    with pytest.raises(error, match=message):
        small_run(**options)



# ---- stores ------------------------------------------------------------------------------------------------

@pytest.fixture
def store(tmp_path):
    pytest.importorskip("zarr")
    return tmp_path / "run.zarr"


@pytest.mark.parametrize("case", list(RUN_CASES))
def test_a_stored_run_equals_the_run_in_memory(case, store):
    options = RUN_CASES[case]
    expected = small_run(**options)
    result = small_run(store=store, flush_every=7, **options)
    assert result.store == str(store)
    assert_same_run(result, expected, warmup=bool(options.get("keep_warmup")))
    again = pickle.loads(pickle.dumps(vesko.open(store)))
    assert again.complete and again.chain_progress[1] == {"tune_done": 60, "draws_done": 50, "tune": 60, "draws": 50}
    assert_same_run(again, expected, warmup=bool(options.get("keep_warmup")))


def test_a_stored_run_reads_as_arviz_data(store):
    arviz = pytest.importorskip("arviz")
    expected = small_run(keep_warmup=True)
    result = small_run(store=store, keep_warmup=True)
    data = result.to_inference_data()
    np.testing.assert_array_equal(data.posterior["x"].values, expected.draws)
    np.testing.assert_array_equal(data.sample_stats["acceptance_rate"].values, expected.stats["accept_stat"])
    np.testing.assert_array_equal(data.warmup_posterior["x"].values, expected.warmup_draws)
    summary = result.summary()
    assert list(summary.index) == ["x[0]", "x[1]", "x[2]"]
    # ArviZ opens the store itself.
    xarray = pytest.importorskip("xarray")
    tree = xarray.open_datatree(str(store), engine="zarr", consolidated=False)
    # ArviZ 1.x works on the DataTree itself; 0.x wraps it.
    direct = tree if int(arviz.__version__.split(".")[0]) >= 1 else arviz.InferenceData.from_datatree(tree)
    np.testing.assert_array_equal(direct.posterior["x"].values, expected.draws)
    assert direct.posterior["x"].dims == ("chain", "draw", "x_dim_0")
    np.testing.assert_array_equal(direct.sample_stats["diverging"].values, expected.stats["diverging"])


def test_a_store_holding_a_run_is_not_overwritten_silently(store):
    first = small_run(store=store, draws=10)
    kept = first.draws
    with pytest.raises(vesko.StoreError, match="already holds a run .2 chains x 10 draws of 3 coordinates.*resume"):
        small_run(store=store, draws=20, seed=5)
    np.testing.assert_array_equal(vesko.open(store).draws, kept)
    replaced = small_run(store=store, draws=20, seed=5, store_mode="overwrite")
    assert replaced.draws.shape == (2, 20, 3)
    with pytest.raises(ValueError, match="store_mode must be 'create' or 'overwrite'; got 'append'"):
        small_run(store=store, store_mode="append")


def test_resume_to_more_draws_equals_one_longer_run(store):
    whole = small_run(draws=90, keep_warmup=True)
    small_run(store=store, keep_warmup=True, flush_every=8)
    longer = vesko.resume(store, draws=90, progress=False, convergence_checks=False)
    assert_same_run(longer, whole, warmup=True)
    # A finished run resumed to its own length has nothing to do.
    np.testing.assert_array_equal(vesko.resume(store, progress=False, convergence_checks=False).draws, whole.draws)
    with pytest.raises(ValueError, match="at least the run's 90 draws"):
        vesko.resume(store, draws=50)
    extended = vesko.open(store).extend(10, progress=False, convergence_checks=False)
    np.testing.assert_array_equal(extended.draws, small_run(draws=100).draws)


@pytest.mark.parametrize("target, message", [
    (other_model, "another model"),
    (lambda x: (-0.5 * float(x[:2] @ x[:2]), np.zeros(2)) if x.shape[0] == 2 else (_ for _ in ()).throw(
        ValueError("wants 2 coordinates")), "run of 3 coordinates.*another model or dimension"),
])
def test_resume_refuses_another_model(store, target, message):
    small_run(store=store, draws=10)
    with pytest.raises(vesko.StoreError, match=message):
        vesko.resume(store, value_and_grad=target)


def chunk_files(store, group, name):
    return sorted(path for path in (pathlib.Path(store) / group / name).rglob("*")
                  if path.is_file() and path.name != "zarr.json")


@pytest.mark.parametrize("damage", ["flipped", "truncated", "missing"])
def test_a_damaged_chunk_is_reported_not_read_as_numbers(store, damage):
    small_run(store=store, flush_every=10)
    path = chunk_files(store, "posterior", "x")[2]
    content = path.read_bytes()
    if damage == "flipped":
        path.write_bytes(content[:20] + bytes([content[20] ^ 0x40]) + content[21:])
    elif damage == "truncated":
        path.write_bytes(content[: len(content) // 2])
    else:
        path.unlink()
    result = vesko.open(store)
    with pytest.raises(vesko.StoreError, match="posterior/x"):
        result.draws
    assert result.stats["lp"].shape == (2, 50)  # the other arrays still read


@pytest.mark.parametrize("dtype", ["float64", "int64", "bool", "uint64", "uint32", "uint8"])
def test_chunks_are_encoded_as_zarr_encodes_them(dtype):
    # A store's chunks skip zarr's codec pipeline: the bytes must be those zarr makes and reads.
    pytest.importorskip("zarr")
    from vesko import _store

    metadata, _ = _store._array_metadata((3, 40), (1, 40), dtype, ("chain", "draw"))
    values = (np.random.default_rng(1).normal(size=(1, 40)) * 50).astype(dtype)
    encode = _store._chunk_encoder(metadata)
    assert encode is not None
    assert b"".join(bytes(part) for part in encode(values)) == bytes(_store._encode(metadata, values).as_buffer_like())


def test_a_file_is_written_whole_when_the_system_writes_a_few_bytes_at_a_time(tmp_path, monkeypatch):
    from vesko import _store

    def writev_three_bytes(descriptor, views):
        return os.write(descriptor, bytes(views[0][:3]))

    monkeypatch.setattr(_store.os, "writev", writev_three_bytes)
    parts = (np.arange(5, dtype=np.float64).view(np.uint8), b"", b"\x01\x02\x03\x04", bytearray(b"tail"))
    _store._put_file(str(tmp_path / "new directory" / "c.0.0"), parts)
    assert (tmp_path / "new directory" / "c.0.0").read_bytes() == b"".join(bytes(part) for part in parts)
    assert os.listdir(tmp_path / "new directory") == ["c.0.0"]  # no partial file left


def test_a_damaged_state_record_is_reported(store):
    small_run(store=store, draws=10)
    path = chunk_files(store, "chain_state", "1")[0]
    path.write_bytes(path.read_bytes()[:-9])
    with pytest.raises(vesko.StoreError, match="chain 1: the chain-state record cannot be read"):
        vesko.open(store)


@pytest.mark.parametrize("failure, message", [
    (OSError(28, "No space left on device"),
     r"chain 0: writing its draws up to iteration \d+ to store .* failed \(OSError: \[Errno 28\] No space left"),
    (MemoryError("no room for the flush"), r"chain 0: ran out of memory \(MemoryError: no room for the flush\)"),
])
def test_a_failed_write_is_reported_as_such_not_as_the_targets(store, monkeypatch, failure, message):
    from vesko import _store

    def fail(*args, **kwargs):
        raise failure

    monkeypatch.setattr(_store.ChainWriter, "_rows", fail)
    with pytest.raises(vesko.ChainError, match=message) as raised:
        small_run(store=store, backend="threads")
    assert "target raised" not in str(raised.value)
    assert not raised.value.result.complete


def test_a_store_that_cannot_be_written_is_refused_naming_it(tmp_path):
    pytest.importorskip("zarr")
    blocking_file = tmp_path / "a file"
    blocking_file.write_text("not a directory")
    with pytest.raises(OSError, match=r"store '.*a file/run.zarr' cannot be written \(NotADirectoryError"):
        small_run(store=blocking_file / "run.zarr")
    assert blocking_file.read_text() == "not a directory"
    # A directory of other files is not emptied unless asked.
    with pytest.raises(vesko.StoreError, match="holding other files, not a run.*store_mode='overwrite'"):
        small_run(store=tmp_path)
    assert blocking_file.read_text() == "not a directory"


ALLOCATION_CAPPED = textwrap.dedent("""
    import resource
    import numpy as np
    import vesko

    vesko.sample(value_and_grad=lambda x: (-0.5 * float(x @ x), -x), x0=np.zeros(1000), chains=1, tune=0,
                 draws=10, progress=False)  # everything loaded before the cap
    mapped = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (mapped + 2**28, mapped + 2**28))
    try:  # 800 MB of draws, above the cap
        vesko.sample(value_and_grad=lambda x: (-0.5 * float(x @ x), -x), x0=np.zeros(1000), chains=1, tune=0,
                     draws=100_000, progress=False, backend="threads")
    except vesko.ChainError as error:
        print(error)
""")


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/statm")
def test_draws_that_do_not_fit_under_a_memory_cap_are_reported_as_memory():
    process = subprocess.run([sys.executable, "-c", ALLOCATION_CAPPED], capture_output=True, text=True, timeout=120,
                             env=dict(os.environ, MALLOC_ARENA_MAX="2"))
    assert process.returncode == 0, process.stderr
    assert "chain 0: ran out of memory (MemoryError: the sampler could not allocate the memory it needs" \
        in process.stdout


@pytest.mark.slow
def test_a_store_on_a_dask_cluster(store):
    distributed = pytest.importorskip("distributed")
    expected = small_run(chains=3)
    with warnings.catch_warnings():
        # The cluster's own start-up notices (ports, memory) are not under test.
        warnings.simplefilter("ignore")
        cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None)
        client = distributed.Client(cluster)
    try:
        result = small_run(chains=3, store=f"file://{store}", executor=client.get_executor(), flush_every=9)
    finally:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            client.close()
            cluster.close()
    assert_same_run(result, expected)


@pytest.mark.parametrize("state, message", [
    ({"reals": np.zeros(3), "words": np.array([0x76736B6F6E757473], dtype=np.uint64)}, "too short"),
    ({"reals": np.zeros(40), "words": np.arange(30, dtype=np.uint64)}, "another layout"),
    ({"reals": np.zeros(3)}, "must hold"),
    ([1, 2], "must be a dict"),
])
def test_a_bad_chain_state_is_refused_not_read(state, message):
    from vesko import _core

    try:
        result = _core.adaptive_nuts_chain(value_and_grad, X0, draws=5, tune=5, seed_words=[1], resume_state=state)
    except (TypeError, ValueError) as error:  # refused before the run
        assert message in str(error)
        return
    assert isinstance(result["error"], ValueError) and message in str(result["error"])
    assert result["draws"].shape == (0, 3)


# ---- SIGKILL at random moments, then resume ------------------------------------------------------------------

KILLED_RUN = textwrap.dedent("""
    import os, signal, sys
    import numpy as np
    import vesko

    calls = [0]

    def value_and_grad(x):
        calls[0] += 1
        if calls[0] == int(sys.argv[3]):
            os.killpg(os.getpgid(0), signal.SIGKILL)  # this process and its workers, mid-run
        precision = np.array([[1.0, 0.6, 0.0], [0.6, 1.0, 0.0], [0.0, 0.0, 4.0]])
        grad = -(precision @ x)
        return 0.5 * float(x @ grad), grad

    if __name__ == "__main__":
        vesko.sample(value_and_grad=value_and_grad, x0=np.array([0.3, 0.7, 0.2]), chains=2, tune=60, draws=50,
                     seed=11, progress=False, convergence_checks=False, keep_warmup=True, backend=sys.argv[2],
                     cores=2, store=sys.argv[1], flush_every=4, flush_seconds=0.2)
""")

# Each chain of this run makes about 260 evaluations in its warm-up and 200 while sampling; a worker process
# counts its own chain's, threads count both chains' together. Kill points fall in both phases.
KILL_POINTS = [(backend, kill_at) for backend, seed, calls in (("processes", 1, 450), ("threads", 2, 900))
               for kill_at in sorted(random.Random(seed).sample(range(10, calls), 10))]


@pytest.fixture(scope="module")
def uninterrupted():
    return small_run(keep_warmup=True)


@pytest.mark.slow
@pytest.mark.parametrize("backend, kill_at", KILL_POINTS)
def test_a_run_killed_at_any_moment_resumes_bit_for_bit(tmp_path, store, backend, kill_at, uninterrupted):
    script = tmp_path / "run.py"
    script.write_text(KILLED_RUN)
    process = subprocess.run([sys.executable, str(script), str(store), backend, str(kill_at)],
                             start_new_session=True, timeout=120, capture_output=True)
    assert process.returncode == -signal.SIGKILL, process.stderr.decode()

    opened = vesko.open(store)  # read-only, up to the last flush
    assert not opened.complete
    assert "unfinished" in repr(opened)
    flushed = [progress["tune_done"] + progress["draws_done"] for progress in opened.chain_progress]
    # Threads share the count of evaluations, so one chain may have finished before the kill, never both.
    assert min(flushed) < 110 and max(flushed) <= 110
    if opened.chain_ids and opened.draws.shape[1]:
        np.testing.assert_array_equal(opened.draws, uninterrupted.draws[list(opened.chain_ids), :opened.draws.shape[1]])

    resumed = vesko.resume(store, value_and_grad=value_and_grad, backend=backend, progress=False,
                           convergence_checks=False)
    assert resumed.complete
    assert_same_run(resumed, uninterrupted, warmup=True)
