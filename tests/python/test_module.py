import velvona
from velvona import _core


def test_module_functions():
    assert velvona.get_version() == "1.5.0-beta.3"
    assert velvona.hello_from_bin() == "Hello from velvona!"


def test_module_functions_carry_text_signatures():
    assert _core.get_version.__text_signature__ == "()"
    assert _core.hello_from_bin.__text_signature__ == "()"


def test_all_starts_with_the_module_functions():
    assert _core.__all__[:2] == ["hello_from_bin", "get_version"]
