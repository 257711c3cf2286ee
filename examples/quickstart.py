"""A first look at ruvonex: open a database, insert records, search with a filter."""

import tempfile

import ruvonex


def main():
    with tempfile.TemporaryDirectory() as directory:
        with ruvonex.open(f"{directory}/quickstart", dimensions=3, metric="cosine") as db:
            db.set("apple", [0.9, 0.1, 0.0], {"kind": "fruit", "price": 1.2})
            db.set([
                {"id": "banana", "vector": [0.8, 0.3, 0.1], "metadata": {"kind": "fruit", "price": 0.5}},
                {"id": "carrot", "vector": [0.2, 0.9, 0.1], "metadata": {"kind": "vegetable", "price": 0.3}},
                {"id": "cherry", "vector": [0.7, 0.0, 0.6], "metadata": {"kind": "fruit", "price": 4.0}},
            ])
            print(f"{len(db)} records in {db.stats()['path']}")

            query = [1.0, 0.2, 0.0]
            print("nearest to", query)
            for hit in db.search(query, k=3):
                print(f"  {hit['id']:8} score {hit['score']:.3f}  {hit['metadata']}")

            cheap_fruit = {"kind": "fruit", "price": {"$lt": 2.0}}
            print("nearest cheap fruit:")
            for hit in db.search(query, k=3, filter=cheap_fruit):
                print(f"  {hit['id']:8} score {hit['score']:.3f}  price {hit['metadata']['price']}")
        db.close()

        reopened = ruvonex.open(f"{directory}/quickstart")
        print(f"reopened: {len(reopened)} records, apple -> {reopened.get('apple')['metadata']}")


if __name__ == "__main__":
    main()
