#!/usr/bin/env python3
"""Writes a catalogue of the local service with a given number of products,
for the benchmarks: make_catalogue.py PRODUCTS PATH [PER_POOL [QUANTITY]].

Products are spread over pools of PER_POOL (default 100) products each, each
with QUANTITY (default 10) activations to give; the JSON is compact so that
100,000 products stay under the service's 16 MiB limit of a catalogue file."""

import json
import sys

START = 1733011200  # 2024-12-01
END = 4102444800  # 2100-01-01


def catalogue(products: int, per_pool: int, quantity: int) -> dict:
    pools = []
    for first in range(0, products, per_pool):
        count = min(per_pool, products - first)
        pools.append({
            "id": str(10000 + len(pools)),
            "name": f"Pool {len(pools)}",
            "products": [
                {"id": str(100000 + first + i), "name": f"Product {first + i}", "quantity": quantity, "consumed": 0,
                 "grade": "base", "version": "1", "start": START, "end": END}
                for i in range(count)
            ],
        })
    return {
        "format": 1,
        "server": {"name": "Scale benchmark server", "version": "1.0.0", "api_version": "1", "started": START},
        "users": [{"name": "demo", "password": "demo-password", "organization": "Demo"}],
        "os_product": {"id": "1001", "name": "Kelmo OS"},
        "pools": pools,
        "repositories": [],
    }


def main() -> None:
    products = int(sys.argv[1])
    per_pool = int(sys.argv[3]) if len(sys.argv) > 3 else 100
    quantity = int(sys.argv[4]) if len(sys.argv) > 4 else 10
    with open(sys.argv[2], "w") as out:
        json.dump(catalogue(products, per_pool, quantity), out, separators=(",", ":"))


if __name__ == "__main__":
    main()
