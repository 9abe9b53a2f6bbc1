"""Test cases run in a fresh interpreter, for libraries that start threads at import (JAX, PyTorch), which the
other tests' forked children must not inherit.

A cases file (jax_cases.py, torch_cases.py) defines one function per case and ends with ``run_named_case()``;
the test module calls ``outcome(cases_file, case)``, which runs that function in a child interpreter once and
returns what it returned.
"""

import os
import pickle
import subprocess
import sys
import tempfile
import warnings

import pytest

_outcomes = {}


def outcome(cases_file, case, timeout=900):
    """What CASE of cases_file returns, run in a fresh interpreter; a hang fails the test instead of the run."""
    key = (str(cases_file), case)
    if key not in _outcomes:
        with tempfile.TemporaryDirectory() as folder:
            out = os.path.join(folder, "out.pickle")
            try:
                done = subprocess.run([sys.executable, str(cases_file), case, out], capture_output=True, text=True,
                                      timeout=timeout)
            except subprocess.TimeoutExpired as expired:
                pytest.fail(f"{case} did not finish in {timeout} s:\n{expired.stderr}")
            assert done.returncode == 0, f"{case} failed:\n{done.stderr}"
            with open(out, "rb") as file:
                _outcomes[key] = pickle.load(file)
    return _outcomes[key]


def errors_raised(calls):
    """{name: (exception type name, message)} of each call, (None, "nothing raised") where none was raised."""
    raised = {}
    for name, call in calls.items():
        try:
            call()
        except Exception as error:  # noqa: BLE001 - what was raised is the result
            raised[name] = (type(error).__name__, str(error))
        else:
            raised[name] = (None, "nothing raised")
    return raised


def run_named_case(namespace):
    """In the child: run the case named by argv[1] from namespace (the cases file's globals) and pickle what it
    returns to argv[2]."""
    warnings.simplefilter("error")
    case, out_path = sys.argv[1], sys.argv[2]
    result = namespace[case]()
    with open(out_path, "wb") as out:
        pickle.dump(result, out)
