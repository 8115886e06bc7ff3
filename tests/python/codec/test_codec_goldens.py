"""The C++ codec tests compare the writer's bytes with a committed table of
bytes packed by Python's msgpack; this keeps that table honest."""

import importlib.util
import pathlib

import msgpack

HERE = pathlib.Path(__file__).resolve().parent


def load_generator():
    spec = importlib.util.spec_from_file_location("codec_goldens", HERE / "codec_goldens.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_committed_table_matches_msgpack():
    gen = load_generator()
    assert gen.TARGET.read_text() == gen.render()


def test_envelope_golden_has_token_first_and_round_trips():
    gen = load_generator()
    packed = msgpack.packb(dict(gen.GOLDENS)["kStockOrderWithToken"], use_bin_type=True)
    decoded = msgpack.unpackb(packed, raw=False)
    assert list(decoded)[0] == "token"
    assert decoded["account"]["account_type"] == "F"
