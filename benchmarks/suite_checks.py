"""What the checks after vesko.sample cost: vesko.diagnostics (NumPy only) against ArviZ's R-hat and ESS.

The checks of a 4-chain x 1000-draw run (R-hat, bulk and tail ESS, E-BFMI, chains that did not move) run in
a fresh interpreter that has imported vesko, as they do after a user's first run: the time includes every
import they cause. ArviZ's route (import arviz, then its rank R-hat and bulk and tail ESS on the same draws, as
the checks did before) runs the same way, side by side. Each figure is the median of fresh processes, as CPU
time of the process (less disturbed by other load than wall time) and wall time.
Goal: the checks add at most 50 ms to a 4-chain x 1000-draw run.

    python benchmarks/suite_checks.py [--quick]
"""

from __future__ import annotations

import json
import os
import statistics
import subprocess
import sys

GOAL_MS = 50.0

VESKO = """
import json, time, warnings
import numpy as np
import vesko
draws = np.random.default_rng(1).standard_normal((4, 1000, {n}))
energy = np.random.default_rng(2).standard_normal((4, 1000))
result = vesko.SampleResult(draws, {{"energy": energy}})
cpu, wall = time.process_time(), time.perf_counter()
with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    result.report(interrupted=False, convergence_checks=True)
print(json.dumps([time.process_time() - cpu, time.perf_counter() - wall]))
"""

ARVIZ = """
import json, time, warnings
import numpy as np
import vesko
draws = np.random.default_rng(1).standard_normal((4, 1000, {n}))
cpu, wall = time.process_time(), time.perf_counter()
with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    import arviz
    dataset = arviz.convert_to_dataset(draws)
    arviz.rhat(dataset); arviz.ess(dataset, method="bulk"); arviz.ess(dataset, method="tail")
print(json.dumps([time.process_time() - cpu, time.perf_counter() - wall]))
"""


def _median_ms(code: str, repeats: int) -> tuple[float, float]:
    runs = []
    for _ in range(repeats):
        output = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
        runs.append(json.loads(output.stdout.strip().splitlines()[-1]))
    return 1e3 * statistics.median(r[0] for r in runs), 1e3 * statistics.median(r[1] for r in runs)


def _arviz_installed() -> bool:
    import importlib.util

    return importlib.util.find_spec("arviz") is not None


def run(quick: bool = False) -> str:
    repeats = 3 if quick else 7
    load = os.getloadavg()[0] if hasattr(os, "getloadavg") else float("nan")
    lines = [
        "## The checks after sampling (suite_checks.py)",
        "",
        "4 chains x 1000 draws; each figure the median of fresh interpreters that have imported vesko, so it "
        "includes every import the checks cause. vesko: `SampleResult.report()` (R-hat, bulk and tail ESS, E-BFMI, "
        "chains that did not move, through vesko.diagnostics). ArviZ: `import arviz`, then its rank R-hat and bulk "
        f"and tail ESS on the same draws (the checks before). Load average at the start: {load:.1f} on "
        f"{os.cpu_count()} CPUs. Goal: at most {GOAL_MS:.0f} ms.",
        "",
        "| coordinates | vesko CPU ms | vesko wall ms | ArviZ CPU ms | ArviZ wall ms | ArviZ / vesko (CPU) | goal met |",
        "|---|---|---|---|---|---|---|",
    ]
    have_arviz = _arviz_installed()
    for n in (1, 10, 100):
        vesko_cpu, vesko_wall = _median_ms(VESKO.format(n=n), repeats)
        if have_arviz:
            arviz_cpu, arviz_wall = _median_ms(ARVIZ.format(n=n), repeats)
            peer = f"{arviz_cpu:.0f} | {arviz_wall:.0f} | {arviz_cpu / vesko_cpu:.0f}x"
        else:
            peer = "not installed | | "
        met = "yes" if vesko_cpu <= GOAL_MS else "no"
        lines.append(f"| {n} | {vesko_cpu:.1f} | {vesko_wall:.1f} | {peer} | {met} (CPU) |")
    return "\n".join(lines)


if __name__ == "__main__":
    print(run(quick="--quick" in sys.argv))
