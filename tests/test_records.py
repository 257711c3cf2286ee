import pytest


def test_get_and_exists(filled):
    assert filled.get("a") == {"id": "a", "vector": [1.0, 0.0, 0.0], "metadata": {"color": "red", "n": 1}}
    assert filled.get("zz") is None
    assert filled.exists("a") and not filled.exists("zz")
    filled.delete("a")
    assert filled.get("a") is None and not filled.exists("a")
    with pytest.raises(TypeError, match="argument 'id'"):
        filled.get(5)


def test_get_batch(filled):
    result = filled.get_batch(["a", "missing", "a"])
    assert result[0] == result[2] == filled.get("a")
    assert result[1] is None
    assert filled.get_batch([]) == []
    with pytest.raises(TypeError):
        filled.get_batch("abc")


def test_update_metadata_keeps_vector_and_slot(filled):
    before = filled.info()["deleted_count"]
    filled.update("a", metadata={"k": 2})
    assert filled.get("a") == {"id": "a", "vector": [1.0, 0.0, 0.0], "metadata": {"k": 2}}
    assert filled.info()["deleted_count"] == before
    assert filled.count({"k": 2}) == 1 and filled.count({"color": "red"}) == 1


def test_update_vector_keeps_metadata(filled):
    filled.update("a", vector=[0, 0, 5])
    assert filled.get("a")["metadata"] == {"color": "red", "n": 1}
    assert filled.search([0, 0, 5], k=1)[0]["id"] == "a"


def test_update_with_text_keeps_it_in_the_metadata(filled):
    filled.update("a", text="t")
    assert filled.get("a")["metadata"] == {"color": "red", "n": 1, "text": "t"}
    filled.update("a", metadata={"x": 2}, text="u")
    assert filled.get("a")["metadata"] == {"x": 2, "text": "u"}
    with pytest.raises(ValueError) as raised:
        filled.update("a", metadata={"text": "v"}, text="w")
    assert str(raised.value) == "Cannot provide both 'text' parameter and 'metadata.text' - use one or the other"


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({}, ValueError, "update() requires at least one of vector, metadata, or text"),
        ({"metadata": {"a": 1}}, ValueError, "Vector with ID 'x' not found"),
        ({"text": "t"}, RuntimeError, "Vector with ID 'x' not found"),
        ({"vector": [1, 0, 0]}, ValueError, "Vector with ID 'x' not found"),
    ],
)
def test_update_errors(filled, kwargs, error, message):
    with pytest.raises(error) as raised:
        filled.update("x", **kwargs)
    assert type(raised.value) is error
    assert str(raised.value) == message


def test_update_with_wrong_dimension(filled):
    with pytest.raises(ValueError, match="dimension"):
        filled.update("a", vector=[1, 0])
    assert filled.get("a")["vector"] == [1.0, 0.0, 0.0]


def test_delete(filled):
    assert filled.delete("a") == 1
    assert filled.delete("a") == 0
    assert filled.delete(["b", "b", "nope"]) == 1
    assert len(filled) == 2
    with pytest.raises(TypeError):
        filled.delete(5)


def test_delete_by_filter(filled):
    assert filled.delete_by_filter({"color": "nothing"}) == 0
    assert filled.delete_by_filter({"color": "red"}) == 2
    assert sorted(filled.ids()) == ["b", "d"]
    with pytest.raises(TypeError):
        filled.delete_by_filter(None)
