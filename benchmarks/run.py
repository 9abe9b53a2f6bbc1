"""Runs every benchmark suite and writes benchmarks/RESULTS.md.

Each benchmarks/suite_*.py (in sorted order) exposes run(quick: bool = False) -> str, a Markdown
section; the file starts with the machine's CPU and the versions of the packages measured.

    python benchmarks/run.py [--quick]
"""

from __future__ import annotations

import argparse
import importlib.metadata
import importlib.util
import pathlib
import platform
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
PACKAGES = ["vesko", "numpy", "scipy", "numba", "arviz", "emcee", "mici", "nutpie", "pymc"]


def cpu_model() -> str:
    try:
        for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def versions() -> str:
    found = []
    for name in PACKAGES:
        try:
            found.append(f"{name} {importlib.metadata.version(name)}")
        except importlib.metadata.PackageNotFoundError:
            found.append(f"{name} (not installed)")
    return ", ".join(found)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer draws and repeats")
    args = parser.parse_args()
    sys.path.insert(0, str(HERE))
    sections = []
    for path in sorted(HERE.glob("suite_*.py")):
        spec = importlib.util.spec_from_file_location(path.stem, path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        start = time.perf_counter()
        print(f"{path.name} ...", flush=True)
        sections.append(module.run(quick=args.quick))
        print(f"{path.name} done in {time.perf_counter() - start:.0f} s", flush=True)
    header = (
        "# Benchmark results\n\n"
        f"Written by `python benchmarks/run.py{' --quick' if args.quick else ''}`.\n\n"
        f"- CPU: {cpu_model()} ({platform.machine()}), Python {platform.python_version()}\n"
        f"- Packages: {versions()}\n"
    )
    (HERE / "RESULTS.md").write_text(header + "\n" + "\n\n".join(s.strip() for s in sections) + "\n")
    print(f"wrote {HERE / 'RESULTS.md'}")


if __name__ == "__main__":
    main()
