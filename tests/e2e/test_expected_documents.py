"""The check of a JSON run against a list of Doc: it passes what the Docs
describe and fails every other output, so that no JSON test passes unseen."""

import unittest

from e2e import E2ETestCase, Result
from expected import assert_output, doc

CLIENT = b'{"errorCode":1,"message":"m","parameters":null,"type":"ClientStatus"}'
PRODUCT = b'{"errorCode":0,"id":"5","message":"","type":"ProductStatus"}'
POOLS = b'[{"poolId":"P1","products":[' + PRODUCT + b']},{"poolId":"P2","products":[]}]'
REGISTRATION = b'{"AutoAttachStatus":null,"ClientStatus":' + CLIENT + b',"ReposStatus":null}'


def output(stdout: bytes) -> Result:
    return Result(0, stdout, b"", [], None)


class DocumentCheck(E2ETestCase):
    def test_outputs_that_pass(self):
        cases = [
            ("type only", CLIENT + b"\n", [doc("ClientStatus")]),
            ("members", CLIENT + b"\n", [doc("ClientStatus", errorCode=1, parameters=None)]),
            ("documents in order", CLIENT + b"\n" + PRODUCT + b"\n", [doc("ClientStatus"), doc("ProductStatus")]),
            ("no document", b"", []),
            ("list items", POOLS + b"\n",
             [doc("PoolList", items=[{"poolId": "P1", "products": doc("ProductList", items=[doc("ProductStatus")])},
                                     {"poolId": "P2"}])]),
            ("nested documents and nulls", REGISTRATION + b"\n",
             [doc("Registration", ClientStatus=doc("ClientStatus", message="m"), ReposStatus=None)]),
        ]
        for name, stdout, documents in cases:
            with self.subTest(name):
                assert_output(self, output(stdout), documents)

    def test_outputs_that_fail(self):
        cases = [
            ("another type", CLIENT + b"\n", [doc("ServiceStatus")]),
            ("another member value", CLIENT + b"\n", [doc("ClientStatus", errorCode=0)]),
            ("a member missing", CLIENT + b"\n", [doc("ClientStatus", value="")]),
            ("a null member expected", CLIENT + b"\n", [doc("ClientStatus", message=None)]),
            ("a document too many", CLIENT + b"\n" + PRODUCT + b"\n", [doc("ClientStatus")]),
            ("a document too few", CLIENT + b"\n", [doc("ClientStatus"), doc("ProductStatus")]),
            ("the other order", CLIENT + b"\n" + PRODUCT + b"\n", [doc("ProductStatus"), doc("ClientStatus")]),
            ("a text line", CLIENT + b"\n" + b"-" * 20 + b"\n", [doc("ClientStatus")]),
            ("no line feed at the end", CLIENT, [doc("ClientStatus")]),
            ("two documents on one line", CLIENT + CLIENT + b"\n", [doc("ClientStatus")]),
            ("an item too many", POOLS + b"\n", [doc("PoolList", items=[{"poolId": "P1"}])]),
            ("an item too few", POOLS + b"\n", [doc("PoolList", items=[{}, {}, {}])]),
            ("a nested document of another type", REGISTRATION + b"\n",
             [doc("Registration", ClientStatus=doc("ServiceStatus"))]),
            ("a nested document where null is", REGISTRATION + b"\n",
             [doc("Registration", ReposStatus=doc("ReposStatus"))]),
            ("null where a nested document is", REGISTRATION + b"\n", [doc("Registration", ClientStatus=None)]),
        ]
        for name, stdout, documents in cases:
            with self.subTest(name):
                with self.assertRaises(AssertionError):
                    assert_output(self, output(stdout), documents)


if __name__ == "__main__":
    unittest.main()
