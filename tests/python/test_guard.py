"""A script that samples at its top level, without `if __name__ == "__main__":`, under a start method that runs
the main module again in each worker: one clear error, no worker tracebacks."""

import subprocess
import sys
import textwrap

import pytest

SCRIPT = textwrap.dedent("""
    import numpy as np
    import vesko

    print("script ran")
    vesko.sample(lambda x: -0.5 * x @ x, lambda x: -x, x0=np.zeros(2), chains=2, draws=20, tune=20, seed=1,
                 progress=False, start_method={method!r})
    print("sampled")
""")


@pytest.mark.parametrize("method", ["forkserver", "spawn"])
def test_a_missing_main_guard_is_one_clear_error(tmp_path, method):
    script = tmp_path / "unguarded.py"
    script.write_text(SCRIPT.format(method=method))
    run = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=600, cwd=tmp_path)
    assert run.returncode == 1, run.stdout + run.stderr
    assert run.stderr.count("Traceback") == 1, run.stderr
    assert "BrokenProcessPool" not in run.stderr and "bootstrapping" not in run.stderr, run.stderr
    last = run.stderr.strip().splitlines()
    assert last[-1].startswith("in that script (as every multiprocessing program needs"), run.stderr
    assert f"RuntimeError: vesko.sample started its worker processes by {method!r}, which run the main module " \
           f"({script}) again in each worker" in run.stderr
    assert 'if __name__ == "__main__":' in run.stderr
    assert "sampled" not in run.stdout


@pytest.mark.parametrize("method", ["forkserver", "spawn"])
def test_a_guarded_script_samples(tmp_path, method):
    script = tmp_path / "guarded.py"
    body = SCRIPT.format(method=method).strip().splitlines()
    guarded = body[:2] + ["", 'if __name__ == "__main__":'] + ["    " + line for line in body[2:]]
    script.write_text("\n".join(guarded) + "\n")
    run = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=600, cwd=tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.split() == ["script", "ran", "sampled"]
