"""The private benchmark aids behind suite_classes' draws-alone floor count what they claim."""

import numpy as np
import pytest

import vesko
from vesko import _core


def engine_state(seed):
    return vesko.NUTS(x0=np.zeros(2), seed=seed).__getstate__()[0]


def test_draw_timing_takes_two_outputs_per_normal_attempt_and_one_per_uniform():
    state = engine_state(5)
    seconds, normals_only = _core._time_draws(state, 5, 1, 0, 2)
    _, with_uniforms = _core._time_draws(state, 5, 1, 7, 1)
    assert seconds > 0.0
    assert normals_only % 2 == 0 and normals_only >= 10
    assert with_uniforms == normals_only + 7  # one vector: its uniforms come after all its normals


def test_engine_outputs_between_the_states_around_a_nuts_run():
    sampler = vesko.NUTS(x0=np.zeros(3), n_samples=4, max_tree_depth=3, seed=9)
    before = sampler.__getstate__()[0]
    sampler.sample(lambda x: -0.5 * float(x @ x), lambda x: -x)
    after = sampler.__getstate__()[0]
    outputs = _core._engine_outputs_between(before, after, 10**6)
    # Five normal vectors of three (two outputs per attempt at least) and uniforms besides.
    assert outputs > 2 * 5 * 3
    assert _core._engine_outputs_between(before, before, 0) == 0
    assert _core._engine_outputs_between(before, after, outputs - 1) == -1
    assert _core._engine_outputs_between(before, after, outputs) == outputs


@pytest.mark.parametrize("args", [(0, 1, 0, 1), (1, 0, 0, 1), (1, 1, 0, 0), (1, 1, 0, 101), (10**6, 10**3, 0, 1)])
def test_draw_timing_refuses_sizes_it_cannot_or_should_not_run(args):
    with pytest.raises(ValueError, match="_time_draws"):
        _core._time_draws(engine_state(1), *args)


def test_engine_outputs_between_refuses_a_limit_that_could_hold_the_process():
    with pytest.raises(ValueError, match="limit must be at most"):
        _core._engine_outputs_between(engine_state(1), engine_state(2), 10**9)
