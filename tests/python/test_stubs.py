"""The type stubs shipped with the module must describe what the module really has."""

import ast
import pathlib

import pytest

import vesko
import vesko._core
from conftest import CLASSES

STUB = pathlib.Path(vesko._core.__file__).with_name("_core.pyi")


def split_top_level(text):
    parts, depth, current, quote = [], 0, "", None
    for char in text:
        if quote:
            quote = None if char == quote else quote
        elif char in "\"'":
            quote = char
        elif char in "([{":
            depth += 1
        elif char in ")]}":
            depth -= 1
        elif char == "," and depth == 0:
            parts.append(current.strip())
            current = ""
            continue
        current += char
    if current.strip():
        parts.append(current.strip())
    return parts


def runtime_parameters(function):
    """For each overload in order, (name, default or None) pairs from its signature line, without self."""
    lines = function.__doc__.splitlines()
    if lines[0].endswith("(*args, **kwargs)"):  # overloaded: "N. name(...) -> ..." lines follow
        lines = [line.split(". ", 1)[1] for line in lines if line[:1].isdigit() and ". " in line]
    else:
        lines = lines[:1]
    overloads = []
    for line in lines:
        inner = line[line.index("(") + 1: line.rindex(") ->")]
        params = []
        for part in split_top_level(inner)[1:]:
            name = part.split(":", 1)[0].strip()
            default = part.rsplit(" = ", 1)[1] if " = " in part else None
            params.append((name, default))
        overloads.append(params)
    return overloads


def stub_classes():
    tree = ast.parse(STUB.read_text())
    return {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}


def stub_parameters(class_node, method):
    """For each definition of the method (one per overload) in order, (name, default or None) pairs."""
    overloads = []
    for node in class_node.body:
        if isinstance(node, ast.FunctionDef) and node.name == method:
            args = node.args.args[1:]
            defaults = [None] * (len(args) - len(node.args.defaults)) + [ast.unparse(d) for d in node.args.defaults]
            overloads.append([(arg.arg, default) for arg, default in zip(args, defaults)])
    assert overloads, f"{class_node.name}.{method} missing from the stubs"
    return overloads


def stub_attributes(class_node, classes):
    names = set()
    for node in [class_node] + [classes[base.id] for base in class_node.bases if isinstance(base, ast.Name)]:
        for item in node.body:
            if isinstance(item, ast.AnnAssign):
                names.add(item.target.id)
            elif isinstance(item, ast.FunctionDef) and any(
                    ast.unparse(d) == "property" for d in item.decorator_list):
                names.add(item.name)
    return names


def test_stub_is_installed_beside_the_module():
    assert STUB.is_file(), f"no stub at {STUB}"


@pytest.mark.parametrize("method", ["__init__", "sample"])
def test_stub_signatures_match_the_binding(sampler_class, method):
    classes = stub_classes()
    expected = runtime_parameters(getattr(sampler_class, method))
    assert stub_parameters(classes[sampler_class.__name__], method) == expected


def test_stub_properties_match_the_binding(sampler_class):
    classes = stub_classes()
    runtime = {name for name, value in vars(sampler_class).items() if isinstance(value, property)}
    assert stub_attributes(classes[sampler_class.__name__], classes) == runtime


def test_stub_lists_every_class():
    # EvaluationBatch and AdaptiveChainJob: vesko.models' batched targets and their chains as fibres, not samplers.
    assert set(stub_classes()) - {"_Sampler", "EvaluationBatch", "AdaptiveChainJob"} == \
        {cls.__name__ for cls in CLASSES}
