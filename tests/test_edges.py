import pytest


def test_edges_round_trip(db):
    db.add_edge("a", "b", "t", 0.1)
    db.add_edge("a", "b", "t", 2.0, {"m": 1})
    assert db.edge_count() == 1
    assert db.get_edge("a", "b", "t") == {"from_id": "a", "to_id": "b", "edge_type": "t",
                                          "weight": 2.0, "metadata": {"m": 1}}
    assert db.get_edge("b", "a", "t") is None
    db.add_edge("a", "c", "t", 0.1)
    assert db.get_edge("a", "c", "t")["weight"] == 0.10000000149011612


def test_add_edges(db):
    assert db.add_edges([]) == 0
    assert db.edge_count() == 0 and db.edge_types() == []
    with pytest.raises(ValueError) as raised:
        db.add_edges([{"from_id": "a", "to_id": "b", "edge_type": "t"},
                      {"from_id": "b", "to_id": "c", "edge_type": "t"},
                      {"from_id": "c", "edge_type": "t"}])
    assert str(raised.value) == "Edge dict missing 'to_id'"
    assert db.edge_count() == 0
    assert db.add_edges([{"from_id": "a", "to_id": "b", "edge_type": "t", "metadata": None},
                         {"from_id": "a", "to_id": "b", "edge_type": "u", "weight": 3}]) == 2
    assert db.get_edge("a", "b", "t")["metadata"] is None
    assert db.get_edge("a", "b", "t")["weight"] == 1.0
    with pytest.raises(TypeError, match="argument 'edges'"):
        db.add_edges("abc")
    with pytest.raises(TypeError, match="argument 'edges'"):
        db.add_edges([1])


def test_self_loop(db):
    db.add_edge("a", "a", "t")
    assert len(db.get_edges("a")) == 1
    assert db.neighbors("a", "both") == ["a", "a"]
    assert [db.node_degree("a", d) for d in ("both", "outgoing", "incoming")] == [1, 1, 1]


def test_remove_edge_and_node_ids(db):
    assert db.remove_edge("a", "b", "t") is False
    db.add_edge("a", "b", "t")
    assert db.remove_edge("a", "b", "t") is True
    assert db.remove_edge("a", "b", "t") is False
    assert sorted(db.node_ids()) == ["a", "b"]
    assert db.node_degree("a") == 0


def test_direction_and_type_arguments(db):
    db.add_edge("a", "b", "")
    db.add_edge("a", "c", "x")
    assert db.neighbors("a", edge_type="") == ["b"]
    assert db.neighbors("a") == ["b", "c"]
    with pytest.raises(ValueError) as raised:
        db.neighbors("a", "Outgoing")
    assert str(raised.value) == "Invalid direction 'Outgoing'. Expected 'outgoing', 'incoming', or 'both'."
    with pytest.raises(TypeError, match="argument 'direction'"):
        db.get_edges("a", None)
    with pytest.raises(TypeError, match="argument 'weight'"):
        db.add_edge("a", "b", "t", None)
    with pytest.raises(ValueError, match="Unsupported type 'tuple'"):
        db.add_edge("a", "b", "t", metadata=(1,))


def test_graph_queries_without_edges(db):
    assert db.has_path("a", "a") is True
    assert db.shortest_path("a", "a") == ["a"]
    assert db.has_path("a", "b") is False and db.shortest_path("a", "b") is None
    assert db.traverse("a") == [] and db.traverse_edges("a") == []
    assert db.subgraph("a") == {"node_ids": ["a"], "edges": []}
    assert db.expand(["a", "b", "a"]) == ["a", "b", "a"]


def test_chain_queries(db):
    for a, b in (("a", "b"), ("b", "c"), ("c", "d")):
        db.add_edge(a, b, "t")
    assert db.has_path("a", "d", max_depth=3) and not db.has_path("a", "d", max_depth=2)
    assert db.shortest_path("a", "d") == ["a", "b", "c", "d"]
    assert db.shortest_path("d", "a") is None
    assert db.shortest_path("d", "a", direction="both") == ["d", "c", "b", "a"]
    assert db.has_path("a", "b", max_depth=0) is False
    assert db.traverse("a", max_depth=0) == [] and db.traverse("a", max_depth=3) == ["b", "c", "d"]
    hits = db.traverse_edges("b", direction="incoming")
    assert [(hit["id"], hit["depth"], hit["edge"]["from_id"]) for hit in hits] == [("a", 1, "a")]
    assert sorted(db.expand(["b"])) == ["b", "c"]
    with pytest.raises(OverflowError):
        db.traverse("a", max_depth=-1)
    with pytest.raises(TypeError):
        db.traverse("a", max_depth=1.5)
    with pytest.raises(TypeError, match="argument 'ids'"):
        db.expand("ab")


def test_subgraph_includes_back_edges(db):
    db.add_edge("a", "b", "t")
    db.add_edge("b", "a", "t")
    graph = db.subgraph("a")
    assert list(graph) == ["node_ids", "edges"]
    assert sorted(graph["node_ids"]) == ["a", "b"] and len(graph["edges"]) == 2
    assert db.traverse("a") == ["b"]


def test_deleting_a_record_removes_its_edges(db):
    db.set("a", [1, 0, 0])
    db.add_edge("a", "b", "t")
    db.delete("a")
    assert db.edge_count() == 0
