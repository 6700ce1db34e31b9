"""The typed surface: the installed stub agrees with the functions' own
signatures, and mypy accepts a program calling every function while refusing
plain misuse."""

import ast
import inspect
import re
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

import _dolvi

TYPING = Path(__file__).parent / "typing"
STUB = Path(sysconfig.get_path("platlib")) / "_dolvi.pyi"


def stub_functions():
    tree = ast.parse(STUB.read_text())
    return {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}


def runtime_functions():
    return {name: value for name, value in vars(_dolvi).items() if callable(value)}


def test_stub_declares_exactly_the_functions_in_order():
    assert list(stub_functions()) == list(runtime_functions())


def test_installed_stub_copies_are_identical():
    stubs_package = STUB.parent / "_dolvi-stubs" / "__init__.pyi"
    assert stubs_package.read_bytes() == STUB.read_bytes()


@pytest.mark.parametrize("name", list(runtime_functions()))
def test_stub_parameters_match_the_runtime_signature(name):
    declared = stub_functions()[name].args
    assert not declared.posonlyargs and not declared.kwonlyargs
    assert declared.vararg is None and declared.kwarg is None
    defaults = [None] * (len(declared.args) - len(declared.defaults)) + declared.defaults
    stub = [
        (arg.arg, inspect.Parameter.empty if default is None else ast.literal_eval(default))
        for arg, default in zip(declared.args, defaults)
    ]
    runtime = [
        (parameter.name, parameter.default) for parameter in inspect.signature(runtime_functions()[name]).parameters.values()
    ]
    assert stub == runtime
    # Defaults compare equal across int and float (1 == 1.0): their types must agree too.
    assert [type(default) for _, default in stub] == [type(default) for _, default in runtime]
    kinds = {p.kind for p in inspect.signature(runtime_functions()[name]).parameters.values()}
    assert kinds <= {inspect.Parameter.POSITIONAL_OR_KEYWORD}


def test_every_stub_function_has_a_docstring_and_annotations():
    for name, node in stub_functions().items():
        assert ast.get_docstring(node), name
        assert node.returns is not None, name
        assert all(arg.annotation is not None for arg in node.args.args), name


def expected_errors(path):
    return sorted(number for number, line in enumerate(path.read_text().splitlines(), 1) if "# E:" in line)


def test_mypy_accepts_the_example_and_refuses_misuse(tmp_path):
    example, misuse = TYPING / "example.py", TYPING / "misuse.py"
    # From a scratch folder, so that only the installed stub can answer for _dolvi.
    run = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--show-error-codes",
         "--cache-dir", str(tmp_path / "cache"), "--python-executable", sys.executable, str(example), str(misuse)],
        cwd=tmp_path, capture_output=True, text=True, timeout=600,
    )
    report = run.stdout + run.stderr
    errors = re.findall(r"^(.*?):(\d+): error: (.*)$", report, flags=re.MULTILINE)
    assert run.returncode == 1, report  # the misuse, and nothing else
    assert [e for e in errors if Path(e[0]).name == "example.py"] == [], report
    assert sorted({int(line) for file, line, _ in errors if Path(file).name == "misuse.py"}) == expected_errors(misuse), report


def test_stubtest_finds_no_drift(tmp_path):
    # mypy's own comparison of a stub with the module it describes.
    run = subprocess.run([sys.executable, "-m", "mypy.stubtest", "_dolvi"], cwd=tmp_path,
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.strip() == "Success: no issues found in 1 module"
