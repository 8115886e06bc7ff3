"""Notice and Punish: column lists and their counting texts."""

import pytest

from velvona import _core

probe = _core._TypesProbe


def test_empty_notice():
    n = probe.notice({})
    assert str(n) == "Notice(len=0)"
    assert repr(n) == ("Notice(code=[..0], updated_at=[..0], close=[..0], reason=[..0], "
                       "announced_date=[..0])")


def test_notice_columns():
    n = probe.notice({"code": ["2330", "2317"], "updated_at": ["t1", None], "close": [1.5, None],
                      "reason": ["r1", "r2"], "announced_date": [None, "d2"]})
    assert n.code == ["2330", "2317"] and n.close == [1.5, None]
    assert n.updated_at == ["t1", None] and n.announced_date == [None, "d2"]
    assert str(n) == "Notice(len=2)"
    column = n.code
    column.append("x")
    assert n.code == ["2330", "2317"] and n.code is not n.code


def test_punish_counts():
    p = probe.punish({"code": ["c"] * 12, "interval": ["i"] * 12, "unit_limit": [None] * 12})
    assert str(p) == "Punish(len=12)"
    assert repr(p) == (
        "Punish(code=[..12], start_date=[..0], end_date=[..0], updated_at=[..0], "
        "interval=[..12], unit_limit=[..12], total_limit=[..0], description=[..0], "
        "announced_date=[..0])")
    assert p.unit_limit == [None] * 12 and p.description == []


@pytest.mark.parametrize("cls", ["Notice", "Punish"])
def test_no_constructor_or_length(cls):
    with pytest.raises(TypeError):
        getattr(_core, cls)()
    with pytest.raises(TypeError):
        len(probe.notice({}) if cls == "Notice" else probe.punish({}))
