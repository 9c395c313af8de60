"""The JSON Schemas of docs/schema/: one per document type the renderer
writes, valid draft 2020-12, and strict enough that the harness's check
(which every JSON run of the other tests passes through) catches drift."""

import re
import unittest

from e2e import HERE, run
from json_schemas import VALIDATORS, check_json_lines

RENDERER = HERE.parent.parent / "src" / "output" / "json_renderer.cc"
# Documents without a "type", named by their shape.
UNTYPED = {"Error", "ProductList", "PoolList", "ReposResults", "Registration"}

PRODUCT = (b'{"errorCode":0,"id":"42","licenseEndDate":0,"licenseStartDate":0,"message":"","name":"",'
           b'"parameters":null,"serial":"","type":"ProductStatus"}')


class SchemaTest(unittest.TestCase):
    def test_one_schema_per_type_the_renderer_writes(self):
        source = RENDERER.read_text(encoding="utf-8")
        types = set(re.findall(r'put\([^;]*?, "type", "(\w+)"\)', source))
        types |= set(re.findall(r'buildPlainStatus\(status, "(\w+)"\)', source))
        self.assertGreaterEqual(len(types), 9, types)
        self.assertEqual(set(VALIDATORS), types | UNTYPED)

    def test_drift_is_caught(self):
        cases = [
            ("a document as written", PRODUCT, None),
            ("a field added", PRODUCT[:-1] + b',"extra":1}', "Additional properties"),
            ("a field gone", PRODUCT.replace(b'"serial":"",', b""), "'serial' is a required property"),
            ("a string turned number", PRODUCT.replace(b'"id":"42"', b'"id":42'), "is not of type 'string'"),
            ("a null where none may be", PRODUCT.replace(b'"name":""', b'"name":null'), "is not of type"),
            ("a type without a schema", b'{"type":"Unheard"}', "no schema"),
            ("two documents on one line", PRODUCT + PRODUCT, "not one JSON document"),
            ("inside a list", b"[" + PRODUCT.replace(b'"errorCode":0', b'"errorCode":"0"') + b"]", "/0/errorCode"),
            ("text lines pass", b"Product ID: 42\n", None),
        ]
        for name, line, error in cases:
            with self.subTest(name):
                if error is None:
                    check_json_lines(line + b"\n")
                else:
                    with self.assertRaisesRegex(AssertionError, re.escape(error)):
                        check_json_lines(line + b"\n")

    def test_the_harness_checks_json_runs(self):
        # A run of the real tool whose document the schema refuses fails in run().
        script = {"healthCheck": [{"code": 0, "parameters": {"version": "1"}}]}
        run(["-j", "health"], script=script)
        broken = dict(VALIDATORS)
        try:
            VALIDATORS["ServiceStatus"] = VALIDATORS["ExportStatus"]
            with self.assertRaisesRegex(AssertionError, "ServiceStatus document does not match"):
                run(["health", "-jv"], script=script)
        finally:
            VALIDATORS.clear()
            VALIDATORS.update(broken)


if __name__ == "__main__":
    unittest.main()
