"""The package in a sub-interpreter (mod_wsgi runs each application in one): the import works there
and the package is usable, or it is refused with ImportError; it never hangs."""
import importlib.machinery
import importlib.util
import json
import pathlib
import subprocess
import sys

import pytest

import zelto

NEEDS_MAIN = "The zelto package needs the main interpreter: on Python 3.11 it cannot be imported in a sub-interpreter."

# Runs in the sub-interpreter, with PLACE naming the file for its outcome: the import, then a
# container round trip.
IMPORT_AND_USE = """
import json
try:
    import zelto
    from zelto.crypto import container as ct
    keys = ct.ContainerKeys()
    box = ct.Container(header={"title": "report"}, content=b"content bytes")
    box.encrypt(keys)
    read = ct.Container(data=box.data)
    read.decrypt(keys)
    outcome = ["works", read.header.data["title"], read.content.data.decode()]
except Exception as error:
    cause = error
    while cause.__cause__ is not None:
        cause = cause.__cause__
    outcome = [type(error).__name__, str(error), type(cause).__name__, str(cause)]
with open(PLACE, "w") as f:
    json.dump(outcome, f)
"""

# Runs in the sub-interpreter: sets up each extension module of the package on its own, from its
# file, so that each module's own init function is the one that answers.
INIT_EACH = """
import importlib.util, json
outcomes = {}
for name, path in MODULES:
    try:
        importlib.util.module_from_spec(importlib.util.spec_from_file_location(name, path))
        outcomes[name] = "initialized"
    except Exception as error:
        outcomes[name] = f"{type(error).__name__}: {error}"
with open(PLACE, "w") as f:
    json.dump(outcomes, f)
"""

# A fresh process: the main interpreter imports the package first or not, then runs the code in a
# sub-interpreter sharing its GIL (as mod_wsgi makes them), or in one made by the interpreters
# module with its defaults (from Python 3.12 a GIL of its own and modules' declared support
# enforced).
RUNNER = """
import sys
first, kind, code = sys.argv[1:4]
if first == "main-first":
    import zelto
if kind == "shared-gil":
    import _testcapi
    _testcapi.run_in_subinterp(code)
else:
    try:
        import _interpreters as interpreters
    except ImportError:
        import _xxsubinterpreters as interpreters
    ident = interpreters.create()
    interpreters.run_string(ident, code)
    interpreters.destroy(ident)
"""


KINDS = ["shared-gil", pytest.param("interpreters-module", marks=pytest.mark.skipif(
    not any(importlib.util.find_spec(name) for name in ("_interpreters", "_xxsubinterpreters")),
    reason="no interpreters module"))]


def run_in_sub_interpreter(tmp_path, code, first, kind, **names):
    place = tmp_path / "outcome.json"
    prelude = "".join(f"{key} = {value!r}\n" for key, value in dict(names, PLACE=str(place)).items())
    child = subprocess.run([sys.executable, "-c", RUNNER, first, kind, prelude + code], capture_output=True,
                           text=True, timeout=60)
    assert child.returncode == 0, child.stderr
    return json.loads(place.read_text())


def refusals(kind, module):
    """The ImportError texts a sub-interpreter of this kind may give in place of the module."""
    if kind == "interpreters-module":
        # From 3.12, CPython's own rule: such an interpreter loads only modules that declare their
        # support, which the package does not.
        return [NEEDS_MAIN, f"module {module} does not support loading in subinterpreters"]
    return [NEEDS_MAIN]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("first", ["sub-only", "main-first"])
def test_import_in_a_sub_interpreter_works_or_is_refused(tmp_path, first, kind):
    outcome = run_in_sub_interpreter(tmp_path, IMPORT_AND_USE, first, kind)
    if outcome[0] == "works":
        assert outcome == ["works", "report", "content bytes"]
        return
    assert outcome[0] == "ImportError"
    if sys.version_info < (3, 12) or kind == "interpreters-module":
        assert outcome[:2] in [["ImportError", r] for r in refusals(kind, "zelto._lobby")]
    else:
        # The package loads in a sub-interpreter; cryptography's native module serves only the first
        # interpreter that loads it, and refuses any other with its own ImportError.
        assert first == "main-first" and outcome[2] == "ImportError" and "subinterpreters" in outcome[3]


@pytest.mark.parametrize("kind", KINDS)
def test_every_extension_module_answers_in_a_sub_interpreter(tmp_path, kind):
    package = pathlib.Path(zelto.__file__).parent
    suffixes = importlib.machinery.EXTENSION_SUFFIXES
    modules = sorted(
        (".".join(("zelto", *path.relative_to(package).parts[:-1], path.name.split(".")[0])), str(path))
        for path in package.rglob("*.so") if any(path.name.endswith(s) for s in suffixes))
    assert len(modules) > 20
    outcomes = run_in_sub_interpreter(tmp_path, INIT_EACH, "sub-only", kind, MODULES=modules)
    for name, _ in modules:
        assert outcomes[name] in ["initialized"] + [f"ImportError: {r}" for r in refusals(kind, name)]
