import pytest

import ruvonex


@pytest.fixture
def db():
    return ruvonex.open(":memory:", dimensions=3)


@pytest.fixture
def filled(db):
    db.set(
        ids=["a", "b", "c", "d"],
        vectors=[[1, 0, 0], [0, 1, 0], [0, 0, 1], [1, 1, 0]],
        metadatas=[
            {"color": "red", "n": 1},
            {"color": "blue", "n": 2},
            {"color": "red", "n": 3, "tags": "x,y"},
            {"color": "green", "n": 4},
        ],
    )
    return db
