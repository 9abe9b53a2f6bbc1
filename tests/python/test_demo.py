"""The demo runs end to end: a table row per target and sampler, and the PNG it names."""

import pathlib
import subprocess
import sys

import pytest

pytest.importorskip("matplotlib")
pytest.importorskip("arviz")

DEMO = pathlib.Path(__file__).resolve().parents[2] / "examples" / "demo.py"
SAMPLERS = ["RWMH", "MALA", "HMC", "NUTS", "AutoMALA"]


@pytest.mark.slow
def test_demo_prints_every_sampler_on_both_targets_and_writes_its_picture(tmp_path):
    picture = tmp_path / "pictures" / "demo.png"
    result = subprocess.run([sys.executable, str(DEMO), "--quick", "--out", str(picture)],
                            capture_output=True, text=True, timeout=900)
    assert result.returncode == 0, result.stdout + result.stderr
    lines = result.stdout.splitlines()
    rows = [line.split()[0] for line in lines if line.split() and line.split()[0] in SAMPLERS]
    assert rows == SAMPLERS * 2, result.stdout
    for column in ("seconds", "moved", "min ESS", "ESS/s", "max |z|"):
        assert any(line.strip().startswith(column) for line in lines), f"column {column!r} is not explained"
    assert f"to {picture}" in result.stdout
    assert picture.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    # The front door comes first, with its summary table for both targets, whole (no column hidden).
    front = result.stdout.index("A. The front door: vesko.sample(")
    assert front < result.stdout.index("B. The lower-level route")
    headers = [line.split() for line in lines if "ess_bulk" in line]
    assert len(headers) == 2 and all("r_hat" in header and "..." not in header for header in headers), result.stdout
    for name in ("x[0]", "x[1]", "intercept", "slope 1", "slope 2"):
        assert any(line.strip().startswith(name + " ") for line in lines), name
    assert "Use the classes when" in result.stdout
    # Nothing from third parties on stderr: no warnings, no notices.
    assert "Warning" not in result.stderr, result.stderr
