"""Soak test of Ctrl-C in a terminal: SIGINT to the process group of a child running vesko.sample, at random
moments, half with progress bars, with processes, threads, in turn and sampler= objects.

    python benchmarks/soak_interrupts.py [RUNS] [SEED]

Counts hangs (no exit within 30 s), failures (a non-zero exit), runs slower than 2 s to return, lost draws (a
bar that showed more iterations than its chain returned) and processes left running. Not a suite of run.py:
its figures go in a report, not in RESULTS.md.
"""

import json
import pathlib
import random
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))

from test_robust import last_bar_counts, run_interrupted  # noqa: E402

PLACES = [
    ("processes", dict(cores=2)),
    ("processes, slow target", dict(cores=2, seconds_per_call=0.05, tune=0)),
    ("threads", dict(cores=2, backend="threads")),
    ("in turn", dict(cores=1)),
    ("sampler=HMC, processes", dict(cores=2, sampler="HMC", sampler_options={"n_leap": 3})),
    ("sampler=MALA, threads", dict(cores=2, backend="threads", sampler="MALA")),
    ("sampler=NUTS, 4 chains, processes", dict(cores=2, chains=4, sampler="NUTS")),
]


def main() -> None:
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    rng = random.Random(int(sys.argv[2]) if len(sys.argv) > 2 else 0)
    tally = {"runs": 0, "before sampling began": 0, "hangs or failures": 0, "slower than 2 s": 0, "lost draws": 0, "left running": 0}
    slowest = 0.0
    for index in range(runs):
        name, place = PLACES[index % len(PLACES)]
        progress = index % 2 == 0
        after = rng.uniform(0.05, 3.0)
        with tempfile.TemporaryDirectory() as folder:
            try:
                report, err, elapsed, left = run_interrupted(pathlib.Path(folder), dict(place, progress=progress),
                                                             after)
            except BaseException as error:  # a hang (timeout) or a failed child
                tally["runs"] += 1
                if "\nKeyboardInterrupt\n" in str(error) and "in run_tasks" not in str(error):
                    # Ctrl-C during the checks, before any chain existed: Python's KeyboardInterrupt, nothing lost.
                    tally["before sampling began"] += 1
                    print(f"{index:3d} {name:36s} progress={progress!s:5s} at {after:.2f} s: KeyboardInterrupt "
                          "before sampling began")
                    continue
                tally["hangs or failures"] += 1
                print(f"{index:3d} {name:36s} progress={progress!s:5s} at {after:.2f} s: FAILED {error!s:.3000}")
                continue
        tally["runs"] += 1
        slowest = max(slowest, elapsed)
        tally["slower than 2 s"] += elapsed > 2.0
        tally["left running"] += bool(left)
        lost = []
        if progress:
            bars = last_bar_counts(err)
            tune = place.get("tune", 5)
            lost = [chain for chain, count in enumerate(report["per_chain"])
                    if bars.get(chain, 0) > tune + count or (count > 0 and bars.get(chain) != tune + count)]
        tally["lost draws"] += bool(lost)
        print(f"{index:3d} {name:36s} progress={progress!s:5s} at {after:.2f} s: returned in {elapsed:.2f} s, "
              f"draws {report['per_chain']}{', LOST ' + str(lost) if lost else ''}"
              f"{', LEFT ' + str(left) if left else ''}", flush=True)
    print(json.dumps(dict(tally, slowest_seconds=round(slowest, 2))))


if __name__ == "__main__":
    main()
