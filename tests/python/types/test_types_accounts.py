"""Account: construction, attributes and its text."""

import pytest

from velvona import _core

Account = _core.Account
AccountType = _core.AccountType


def test_defaults():
    a = Account()
    assert a.account_type is AccountType.Stock
    assert (a.person_id, a.broker_id, a.account_id, a.username) == ("", "", "", "")
    assert a.signed is False
    assert repr(a) == str(a) == (
        "Account(account_type=<AccountType.Stock: 'S'>, person_id='', broker_id='', "
        "account_id='', signed=false, username='')")


def test_all_fields_by_position_and_keyword():
    by_pos = Account(AccountType.Future, "A1", "B2", "C3", True, "D4")
    by_kw = Account(username="D4", signed=True, account_id="C3", broker_id="B2",
                    person_id="A1", account_type=AccountType.Future)
    for a in (by_pos, by_kw):
        assert a.account_type is AccountType.Future
        assert (a.person_id, a.broker_id, a.account_id, a.signed, a.username) == (
            "A1", "B2", "C3", True, "D4")
        assert repr(a) == (
            "Account(account_type=<AccountType.Future: 'F'>, person_id='A1', broker_id='B2', "
            "account_id='C3', signed=true, username='D4')")


def test_none_means_default():
    a = Account(None, None, None, None, None, None)
    assert a.account_type is AccountType.Stock and a.username == "" and a.signed is False


@pytest.mark.parametrize("kwargs, message", [
    ({"account_type": "S"}, "argument 'account_type': 'str' object is not an instance of 'AccountType'"),
    ({"signed": 1}, "argument 'signed': 'int' object is not an instance of 'bool'"),
    ({"person_id": 123}, "argument 'person_id': 'int' object is not an instance of 'str'"),
    ({"broker_id": b"x"}, "argument 'broker_id': 'bytes' object is not an instance of 'str'"),
    ({"username": 1.5}, "argument 'username': 'float' object is not an instance of 'str'"),
    # The first failing argument in parameter order decides.
    ({"username": 1, "account_type": 2},
     "argument 'account_type': 'int' object is not an instance of 'AccountType'"),
])
def test_argument_errors(kwargs, message):
    with pytest.raises(TypeError) as info:
        Account(**kwargs)
    assert str(info.value) == message


def test_binding_errors():
    with pytest.raises(TypeError):
        Account(AccountType.Stock, "", "", "", False, "", "extra")
    with pytest.raises(TypeError):
        Account(nickname="x")


def test_long_and_odd_texts_survive():
    long = "P" * 100 + "é"
    a = Account(person_id=long, username="it's")
    assert a.person_id == long
    assert "username='it's'" in repr(a)


def test_identity_equality_and_read_only():
    assert Account() != Account()
    a = Account()
    assert a == a
    with pytest.raises(AttributeError):
        a.person_id = "x"
    with pytest.raises(AttributeError):
        a.anything = 1


def test_numpy_bool_is_taken_as_signed():
    numpy = pytest.importorskip("numpy")
    assert Account(signed=numpy.bool_(True)).signed is True
    assert Account(signed=numpy.bool_(False)).signed is False


def test_log_form():
    debug = _core._TypesProbe.account_debug
    assert debug(None) == "None"
    # The kind by its letter; whose account it is never shows.
    assert debug(Account(AccountType.Intl, 'P"1', "B", "A\n", True, "u")) == (
        'Some(Account { account_type: H, person_id: <hidden>, broker_id: "B", '
        'account_id: "A\\n", signed: true, username: "u" })')
