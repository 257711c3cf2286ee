import pathlib

import pytest

import ruvonex


def test_memory_defaults():
    db = ruvonex.open(":memory:")
    assert db.dimensions == 128
    assert db.info()["is_persistent"] is False
    assert db.stats() == {"dimensions": 128, "count": 0, "path": ":memory:"}
    assert db.is_multi_vector is False
    assert db.embedding_fn is None


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"m": 3}, ValueError, "m must be between 4 and 64, got 3"),
        ({"m": 65}, ValueError, "m must be between 4 and 64, got 65"),
        ({"quantization": "int8"}, ValueError, "Unknown quantization mode: 'int8'. Valid: True, 'sq8'"),
        ({"quantization": 1}, ValueError, "quantization must be True, False, or 'sq8'"),
        ({"m": 16, "ef_construction": 8}, ValueError, "ef_construction (8) must be >= m (16)"),
        ({"metric": "cos"}, ValueError, "Unknown metric: 'cos'. Valid: l2, euclidean, cosine, dot, ip"),
        ({"multi_vector": 1}, ValueError,
         "multi_vector must be True, False, or dict with {repetitions, partition_bits, d_proj, pool_factor}"),
        ({"multi_vector": True, "quantization": True}, ValueError,
         "Multi-vector stores don't support quantization yet"),
        ({"quantization": True, "metric": "cosine"}, ValueError,
         "Quantization only supports L2 distance, got metric='cosine'"),
        # m's range is checked before the quantization argument is parsed.
        ({"m": 3, "quantization": 1}, ValueError, "m must be between 4 and 64, got 3"),
    ],
)
def test_argument_checks(kwargs, error, message):
    with pytest.raises(error) as raised:
        ruvonex.open(":memory:", **kwargs)
    assert str(raised.value) == message


@pytest.mark.parametrize(
    "kwargs",
    [
        {"m": 4}, {"m": 64}, {"m": 16, "ef_construction": 16}, {"ef_construction": 8},
        {"quantization": "SQ8"}, {"quantization": "Scalar"}, {"quantization": True, "metric": "L2"},
        {"metric": "Cosine"}, {"metric": "dot"}, {"metric": "ip"}, {"metric": "euclidean"},
        {"config": {"hnsw": 5}},
        {"rescore": True, "oversample": 2},
    ],
)
def test_accepted_arguments(kwargs):
    ruvonex.open(":memory:", dimensions=4, **kwargs)


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"dimensions": -1}, OverflowError),
        ({"dimensions": "3"}, TypeError),
        ({"metric": 3}, TypeError),
        ({"config": []}, TypeError),
        ({"rescore": 1}, TypeError),
        ({"oversample": "x"}, TypeError),
    ],
)
def test_argument_conversion_errors(kwargs, error):
    with pytest.raises(error):
        ruvonex.open(":memory:", **kwargs)


def test_conversion_errors_name_the_argument():
    with pytest.raises(TypeError, match="argument 'metric'"):
        ruvonex.open(":memory:", metric=3)
    with pytest.raises(TypeError):
        ruvonex.open()


def test_quantized_store_reports_it():
    db = ruvonex.open(":memory:", dimensions=4, quantization="sq8")
    assert db.info()["quantization"] is True


def test_hnsw_arguments_reach_the_store():
    db = ruvonex.open(":memory:", dimensions=4, m=8, ef_construction=40, ef_search=30,
                      metric="cosine")
    info = db.info()
    assert (info["hnsw_m"], info["hnsw_ef_construction"], info["hnsw_ef_search"]) == (8, 40, 30)
    assert info["metric"] == "Cosine"
    assert db.ef_search == 30


def test_embedding_fn_is_kept_as_given():
    def embed(texts):
        return [[1.0, 0.0, 0.0] for _ in texts]

    db = ruvonex.open(":memory:", dimensions=3, embedding_fn=embed)
    assert db.embedding_fn is embed


def test_multi_vector_configurations():
    assert ruvonex.open(":memory:", dimensions=16, multi_vector=True).is_multi_vector
    assert ruvonex.open(":memory:", dimensions=16, multi_vector={}).is_multi_vector
    assert ruvonex.open(":memory:", dimensions=4, multi_vector={"d_proj": None}).is_multi_vector
    assert not ruvonex.open(":memory:", dimensions=4, multi_vector=False).is_multi_vector
    with pytest.raises(RuntimeError, match="cannot exceed token_dim"):
        ruvonex.open(":memory:", dimensions=4, multi_vector=True)
    with pytest.raises(OverflowError):
        ruvonex.open(":memory:", dimensions=16, multi_vector={"repetitions": 256})


@pytest.mark.parametrize("path, message", [("", "path must not be empty"),
                                           ("db\0name", "embedded null byte"),
                                           ("\0", "embedded null byte")])
def test_empty_and_nul_paths_are_refused_creating_nothing(tmp_path, monkeypatch, path, message):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError) as raised:
        ruvonex.open(path, dimensions=3)
    assert str(raised.value) == message
    with pytest.raises(ValueError):
        ruvonex.open(pathlib.Path(path) if path else path, dimensions=3)
    assert list(tmp_path.iterdir()) == []
