"""The type stubs shipped with the module describe the module as it is."""

import ast
import inspect
import pathlib
import types

import pytest

import ruvonex

STUBS = pathlib.Path(__file__).resolve().parent.parent / "python" / "ruvonex.pyi"


def stub_tree():
    return ast.parse(STUBS.read_text(encoding="utf-8"))


def stub_functions(body):
    """name -> FunctionDef of the defs in body; a property setter's def is skipped."""
    functions = {}
    for node in body:
        if isinstance(node, ast.FunctionDef) and node.name not in functions:
            functions[node.name] = node
    return functions


def stub_class(name):
    return next(node for node in stub_tree().body if isinstance(node, ast.ClassDef) and node.name == name)


def runtime_members(cls):
    protocols = {"__bool__", "__contains__", "__enter__", "__exit__", "__iter__", "__len__"}
    return {name for name in dir(cls) if not name.startswith("__") or name in protocols}


def stub_parameters(function, is_method):
    """(name, kind, default) of each parameter (after self), as inspect names them."""
    arguments = function.args
    positional = arguments.posonlyargs + arguments.args
    defaults = [None] * (len(positional) - len(arguments.defaults)) + arguments.defaults
    described = [(argument.arg, inspect.Parameter.POSITIONAL_ONLY if argument in arguments.posonlyargs
                  else inspect.Parameter.POSITIONAL_OR_KEYWORD, default)
                 for argument, default in zip(positional, defaults)]
    described += [(argument.arg, inspect.Parameter.KEYWORD_ONLY, default)
                  for argument, default in zip(arguments.kwonlyargs, arguments.kw_defaults)]
    return [(name, kind, inspect.Parameter.empty if default is None else ast.literal_eval(default))
            for name, kind, default in described[1 if is_method else 0:]]


def runtime_parameters(function, is_method):
    parameters = list(inspect.signature(function).parameters.values())
    if is_method:
        parameters = parameters[1:]
    return [(p.name, p.kind, p.default) for p in parameters]


def first_doc_line(text):
    return (text or "").strip().splitlines()[0] if text else ""


def test_the_stubs_export_what_the_module_exports():
    exported = next(node for node in stub_tree().body
                    if isinstance(node, ast.Assign) and node.targets[0].id == "__all__")
    assert ast.literal_eval(exported.value) == ruvonex.__all__
    names = {node.name for node in stub_tree().body if isinstance(node, (ast.FunctionDef, ast.ClassDef))}
    assert set(ruvonex.__all__) <= names


def test_open_has_the_signature_of_the_stub():
    stub = stub_functions(stub_tree().body)["open"]
    assert stub_parameters(stub, is_method=False) == runtime_parameters(ruvonex.open, is_method=False)
    assert ast.get_docstring(stub).splitlines()[0] == "Open or create a vector database."


def test_every_method_and_property_has_a_stub():
    stubbed = set(stub_functions(stub_class("VectorDatabase").body))
    assert stubbed == runtime_members(ruvonex.VectorDatabase)


METHODS = sorted(name for name in runtime_members(ruvonex.VectorDatabase)
                 if callable(getattr(ruvonex.VectorDatabase, name))
                 and getattr(ruvonex.VectorDatabase, name).__text_signature__)


@pytest.mark.parametrize("name", METHODS)
def test_each_method_stub_matches_its_signature_and_docstring(name):
    stub = stub_functions(stub_class("VectorDatabase").body)[name]
    method = getattr(ruvonex.VectorDatabase, name)
    assert stub_parameters(stub, is_method=True) == runtime_parameters(method, is_method=True)
    # The protocol slots carry Python's own docstrings.
    if not isinstance(method, types.WrapperDescriptorType):
        assert first_doc_line(ast.get_docstring(stub)) == first_doc_line(method.__doc__)


@pytest.mark.parametrize("name", ["dimensions", "embedding_fn", "is_multi_vector", "ef_search"])
def test_each_property_stub_has_its_docstring(name):
    stub = stub_functions(stub_class("VectorDatabase").body)[name]
    assert any(isinstance(d, ast.Name) and d.id == "property" for d in stub.decorator_list)
    assert first_doc_line(ast.get_docstring(stub)) == first_doc_line(
        getattr(ruvonex.VectorDatabase, name).__doc__)


def test_the_stub_record_and_info_keys_are_the_returned_keys(tmp_path):
    db = ruvonex.open(str(tmp_path / "db"), dimensions=2)
    db.set("a", [1, 0], {"x": 1})

    def keys(class_name):
        return [node.target.id for node in stub_class(class_name).body if isinstance(node, ast.AnnAssign)]

    assert keys("StoreInfo") == list(db.info())
    assert keys("StoreStats") == list(db.stats())
    assert sorted(keys("RecordDict")) == sorted(db.get("a"))
    assert keys("SearchHit") == list(db.search([1, 0], 1)[0])
    db.add_edge("a", "b", "t")
    assert keys("EdgeDict") == list(db.get_edge("a", "b", "t"))
    assert keys("TraversalStep") == list(db.traverse_edges("a")[0])
    assert keys("Subgraph") == list(db.subgraph("a"))
    db.set_sparse("a", {1: 1.0})
    assert keys("ScoredHit") == list(db.sparse_search({1: 1.0})[0])
    db.set([{"id": "t", "vector": [0, 1], "text": "word"}])
    assert keys("ScoredHit") == list(db.search_text("word", 1)[0])
    assert keys("ScoredHit") == list(db.search_hybrid([0, 1], "word", k=1)[0])
    assert keys("ScoredHit") + keys("SubscoredHit") == list(
        db.search_hybrid([0, 1], "word", k=1, subscores=True)[0])
