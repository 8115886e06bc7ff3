"""The registered endpoint descriptions, assembled into one OpenAPI 3
document by the C++ test program, form a valid document."""

import json
import os
import pathlib
import subprocess

import pytest

openapi_spec_validator = pytest.importorskip("openapi_spec_validator")

ROOT = pathlib.Path(__file__).resolve().parents[3]
BUILD = pathlib.Path(os.environ.get("VN_BUILD_DIR", ROOT / "build" / "dev"))
PROGRAM = BUILD / "tests" / "describe_tests"


@pytest.fixture(scope="module")
def document(tmp_path_factory):
    if not PROGRAM.exists():
        pytest.skip(f"{PROGRAM} not built")
    out = tmp_path_factory.mktemp("describe") / "openapi.json"
    subprocess.run(
        [str(PROGRAM), "--gtest_filter=DescribeRegistry.WritesOpenApiDocumentOnRequest"],
        env={**os.environ, "VN_DESCRIBE_DOCUMENT": str(out)},
        check=True,
        capture_output=True,
    )
    return json.loads(out.read_text())


def test_assembled_document_validates(document):
    openapi_spec_validator.validate(document)


def test_document_holds_every_registered_operation(document):
    ids = [op["post"]["operationId"] for op in document["paths"].values()]
    assert len(ids) == len(set(ids))
    assert {"list_accounts", "get_contract_by_code", "place_order", "get_trades"} <= set(ids)
    error = document["components"]["schemas"]["velvona.server.http.types.ErrorResponse"]
    assert error["required"] == ["code", "message", "details"]
    assert error["properties"]["details"]["additionalProperties"] is True
