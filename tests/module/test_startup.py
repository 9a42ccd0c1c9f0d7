"""Start-up: module identity, the single-interpreter guard, the namespace it builds, a failed exec."""
import ast
import ctypes
import re
import types

import numpy
import pytest

import corvane

FUNCTIONS = ("ewma", "ema2", "tema3", "halftrend", "ema", "range_size", "range_filter", "sarvinto_swing")


def test_namespace_contents_and_order(run_python):
    out = run_python("""
        import corvane
        print(list(corvane.__dict__))
    """)
    assert ast.literal_eval(out) == [
        # made by the interpreter with the module object
        "__name__", "__doc__", "__package__", "__loader__", "__spec__",
        # copied from the module's __spec__, then the method table, then exec in order
        "__file__", "run_nwe", "__builtins__", "np", "KernelRidge", "GridSearchCV", *FUNCTIONS, "__test__",
    ]


def test_namespace_values():
    import builtins

    from sklearn.kernel_ridge import KernelRidge
    from sklearn.model_selection import GridSearchCV

    ns = corvane.__dict__
    assert ns["np"] is numpy
    assert ns["KernelRidge"] is KernelRidge and ns["GridSearchCV"] is GridSearchCV
    assert ns["__builtins__"] is builtins
    assert type(ns["__test__"]) is dict and ns["__test__"] == {}
    assert ns["__file__"] == corvane.__spec__.origin
    assert ns["__package__"] == ""
    assert "__path__" not in ns
    assert corvane.run_nwe.__self__ is corvane
    for name in FUNCTIONS:
        fn = ns[name]
        assert type(fn) is types.BuiltinFunctionType
        assert fn.__name__ == name and fn.__module__ == "corvane" and fn.__self__ is None
        assert fn.__doc__ is None


def test_np_is_the_registry_entry_when_numpy_was_imported_first(run_python):
    out = run_python("""
        import sys, numpy
        import corvane
        print(corvane.np is numpy is sys.modules["numpy"])
    """)
    assert out.split() == ["True"]


def test_reimport_gives_the_identical_module(run_python):
    out = run_python("""
        import importlib.util, sys
        import corvane
        first = corvane
        # run_nwe is excepted: the interpreter adds the method table's functions anew after every create
        names = ("ewma", "ema2", "tema3", "halftrend", "ema", "range_size", "range_filter", "sarvinto_swing",
                 "np", "KernelRidge", "GridSearchCV", "__test__")
        before = {n: first.__dict__[n] for n in names}
        ns = first.__dict__
        del sys.modules["corvane"]
        import corvane
        print(corvane is first, corvane.__dict__ is ns, all(corvane.__dict__[n] is before[n] for n in names),
              corvane.run_nwe.__self__ is first)
        # a second spec for the same file reaches the same module object as well
        spec = importlib.util.spec_from_file_location("corvane", first.__file__)
        again = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(again)
        print(again is first)
        import numpy as np
        print(corvane.ewma(np.array([1, 2, 3], np.float32), 0.5).tolist())
    """)
    assert out.splitlines() == ["True True True True", "True", "[1.0, 1.5, 2.25]"]


def test_second_interpreter_is_refused(run_python):
    # _xxsubinterpreters up to 3.12 (legacy settings with isolated=False on 3.12), _interpreters from 3.13:
    # an isolated sub-interpreter would refuse the module before its create phase runs.
    out = run_python("""
        import os, sys
        import corvane
        import numpy as np
        try:
            import _interpreters as interpreters
            interp = interpreters.create("legacy")
            def run(code):
                failure = interpreters.run_string(interp, code)
                return failure and f"{failure.type.__name__}: {failure.msg}"
        except ImportError:
            try:
                import _xxsubinterpreters as interpreters
            except ImportError:
                print("unavailable")
                raise SystemExit
            try:
                interp = interpreters.create(isolated=False)
            except TypeError:
                interp = interpreters.create()
            def run(code):
                try:
                    interpreters.run_string(interp, code)
                except interpreters.RunFailedError as e:
                    return str(e).replace("<class 'ImportError'>", "ImportError")
        print(run("import sys; sys.path.insert(0, %r); import corvane" % os.path.dirname(corvane.__file__)))
        interpreters.destroy(interp)
        # the first interpreter keeps working
        print(corvane.ewma(np.array([1, 7], np.float32), 1.0).tolist())
    """)
    if out.strip() == "unavailable":
        pytest.skip("this interpreter offers no sub-interpreters to Python code")
    assert out.splitlines() == [
        "ImportError: Interpreter change detected - this module can only be loaded into one interpreter per process.",
        "[1.0, 7.0]",
    ]


def test_start_up_issues_no_warnings(run_python):
    # Built against this interpreter and these headers: neither the version check nor a type size warns.
    out = run_python("""
        import warnings
        import numpy, sklearn.kernel_ridge, sklearn.model_selection
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import corvane
        print([str(w.message) for w in caught])
    """)
    assert out.split("\n")[0] == "[]"


STARTUP_FAILURES = """
    import sys, types, warnings
    import numpy, sklearn.kernel_ridge, sklearn.model_selection

    def attempt():
        try:
            import corvane
        except BaseException as e:
            tb, entries = e.__traceback__, 0
            while tb:
                entries += tb.tb_frame.f_code.co_name == "init corvane"
                tb = tb.tb_next
            print(repr((type(e).__name__, str(e).splitlines()[0], entries, "corvane" in sys.modules)))
        else:
            print(repr(("imported", list(corvane.__dict__)[-1])))

    def with_module(names, value):
        saved = {name: sys.modules.get(name) for name in names.split()}
        sys.modules.update(dict.fromkeys(saved, value))
        attempt()
        for name, module in saved.items():
            if module is None:
                del sys.modules[name]
            else:
                sys.modules[name] = module

    def with_attribute(owner, name, value):
        saved = getattr(owner, name)
        setattr(owner, name, value)
        attempt()
        setattr(owner, name, saved)

    # NumPy 2 keeps the C-API capsule in numpy._core, NumPy 1 in numpy.core
    with_module("numpy._core._multiarray_umath numpy.core._multiarray_umath", None)
    with_attribute(numpy, "ndarray", 5)
    with_attribute(numpy, "ufunc", object)
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        with_attribute(numpy, "generic", type)
    with_module("sklearn.kernel_ridge", types.ModuleType("sklearn.kernel_ridge"))  # lacks KernelRidge
    with_module("sklearn.model_selection", None)
    attempt()
"""


def test_start_up_failures_and_the_retry(run_python):
    # Each failed exec leaves no module behind, so one process can try every failure in turn.
    lines = [ast.literal_eval(line) for line in run_python(STARTUP_FAILURES).splitlines()]
    # the hint after the fixed prefix is free text
    numpy_api, not_a_type, smaller, larger, missing_name, unimportable, success = lines
    assert numpy_api[0] == "ImportError" and numpy_api[1].startswith("numpy.core.multiarray failed to import")
    assert numpy_api[1] != "numpy.core.multiarray failed to import ()"  # the hint carries the cause
    assert not_a_type[:2] == ("TypeError", "numpy.ndarray is not a type object")
    assert smaller[0] == "ValueError" and re.fullmatch(
        r"numpy\.ufunc size changed, may indicate binary incompatibility\. Expected \d+ from C header, "
        r"got 16 from PyObject", smaller[1]), smaller[1]
    assert larger[:2] == ("RuntimeWarning", "numpy.generic size changed, may indicate binary incompatibility. "
                                            f"Expected 16 from C header, got {type.__basicsize__} from PyObject")
    assert missing_name[:2] == ("ImportError", "cannot import name KernelRidge")
    assert unimportable[:2] == ("ModuleNotFoundError", "import of sklearn.model_selection halted; None in sys.modules")
    # every failure carries the start-up entry and leaves no module in the registry
    for failure in lines[:-1]:
        assert failure[2:] == (1, False), failure
    assert success == ("imported", "__test__")


def test_a_submodule_satisfies_the_from_import(run_python):
    out = run_python("""
        import sys, types
        sys.modules["sklearn.kernel_ridge"] = types.ModuleType("sklearn.kernel_ridge")
        stand_in = sys.modules["sklearn.kernel_ridge.KernelRidge"] = types.ModuleType("sklearn.kernel_ridge.KernelRidge")
        import corvane
        print(corvane.KernelRidge is stand_in)
    """)
    assert out.split() == ["True"]


def test_both_initialisation_functions_are_exported():
    lib = ctypes.PyDLL(corvane.__file__)
    assert lib.PyInit_corvane and lib.PyInit___init__
