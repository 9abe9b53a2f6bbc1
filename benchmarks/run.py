"""Runs every benchmark suite and writes benchmarks/RESULTS.md.

Each benchmarks/suite_*.py (in sorted order) exposes run(quick: bool = False) -> str, a Markdown
section; the file starts with the machine's CPU and the versions of the packages measured.

    python benchmarks/run.py [--quick] [SUITE ...]

Naming suites (`adaptive` or `suite_adaptive.py`) runs only those and replaces their sections in the
existing RESULTS.md, keeping the others; each section is marked by the suite it came from.
"""

from __future__ import annotations

import argparse
import importlib.metadata
import importlib.util
import pathlib
import platform
import re
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
PACKAGES = ["vesko", "numpy", "scipy", "numba", "arviz", "emcee", "mici", "nutpie", "pymc", "jax", "blackjax", "torch", "zarr"]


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


def suite_name(path: pathlib.Path) -> str:
    return path.stem[len("suite_"):]


def marked(name: str, section: str) -> str:
    return f"<!-- suite: {name} -->\n{section.strip()}\n<!-- end suite: {name} -->"


def existing_sections(text: str) -> dict:
    pattern = re.compile(r"<!-- suite: (\w+) -->\n.*?\n<!-- end suite: \1 -->", re.S)
    return {match.group(1): match.group(0) for match in pattern.finditer(text)}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer draws and repeats")
    parser.add_argument("suites", nargs="*", help="run only these suites (e.g. adaptive), keeping the other sections")
    args = parser.parse_args()
    sys.path.insert(0, str(HERE))
    paths = sorted(HERE.glob("suite_*.py"))
    wanted = {name.removeprefix("suite_").removesuffix(".py") for name in args.suites}
    unknown = wanted - {suite_name(path) for path in paths}
    if unknown:
        parser.error(f"no such suite: {', '.join(sorted(unknown))}; have {', '.join(suite_name(p) for p in paths)}")
    results = HERE / "RESULTS.md"
    previous = existing_sections(results.read_text()) if results.exists() else {}
    sections = []
    for path in paths:
        name = suite_name(path)
        if wanted and name not in wanted:
            if name in previous:
                sections.append(previous[name])
            continue
        spec = importlib.util.spec_from_file_location(path.stem, path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        start = time.perf_counter()
        print(f"{path.name} ...", flush=True)
        provenance = (f"*Measured by `python benchmarks/run.py{' --quick' if args.quick else ''} {name}` on "
                      f"{time.strftime('%Y-%m-%d')}, {cpu_model()}, with {versions()}.*")
        sections.append(marked(name, module.run(quick=args.quick).strip() + "\n\n" + provenance))
        print(f"{path.name} done in {time.perf_counter() - start:.0f} s", flush=True)
    # Sections that no suite writes (a study by a script of its own, by hand) stay as they are.
    sections += [text for name, text in previous.items() if name not in {suite_name(path) for path in paths}]
    header = (
        "# Benchmark results\n\n"
        "Each section below is one suite's output (`python benchmarks/run.py SUITE` reruns one and replaces its "
        "section); its last line says how, when and with which packages it was measured.\n"
    )
    if wanted and results.exists():
        # A partial run keeps the file's own introduction, which may say more about older sections.
        header = results.read_text().split("<!-- suite:", 1)[0].rstrip("\n") + "\n"
    results.write_text(header + "\n" + "\n\n".join(sections) + "\n")
    print(f"wrote {results}")


if __name__ == "__main__":
    main()
