"""The module's exception hierarchy and the conversion of library errors."""

import pytest

import velvona
from velvona import _core

# name -> exact bases, in publication order
HIERARCHY = [
    ("VelvonaError", (Exception,)),
    ("AuthError", ("VelvonaError",)),
    ("TokenError", ("AuthError",)),
    ("SystemMaintenance", ("VelvonaError",)),
    ("ServerError", ("VelvonaError",)),
    ("CaError", ("VelvonaError",)),
    ("CaExpiredError", ("CaError",)),
    ("CaPasswordError", ("CaError",)),
    ("AccountNotSignError", ("VelvonaError",)),
    ("SubscribeError", ("VelvonaError",)),
    ("UnsubscribeError", ("VelvonaError",)),
    ("ResponseError", ("VelvonaError",)),
    ("DecodeError", ("ResponseError",)),
    ("ResponseMsgError", ("ResponseError",)),
    ("ResponseRecvError", ("ResponseError",)),
    ("VelvonaConnectionError", ("VelvonaError", ConnectionError)),
    ("VelvonaTimeoutError", ("VelvonaError", TimeoutError)),
    ("VelvonaValueError", ("VelvonaError", ValueError)),
    ("VelvonaTypeError", ("VelvonaError", TypeError)),
    ("AccountNotProvideError", ("VelvonaError", ValueError)),
    ("VelvonaPermissionError", ("VelvonaError", PermissionError)),
]


def resolve(base):
    return getattr(_core, base) if isinstance(base, str) else base


@pytest.mark.parametrize("name, bases", HIERARCHY)
def test_exception_type_has_its_bases_and_module(name, bases):
    cls = getattr(_core, name)
    assert cls.__bases__ == tuple(resolve(b) for b in bases)
    assert cls.__name__ == name
    assert cls.__module__ == "velvona"
    assert getattr(velvona, name) is cls


def test_exceptions_close_all_in_publication_order():
    names = [name for name, _ in HIERARCHY]
    assert _core.__all__[-len(names):] == names


def test_builtin_handlers_catch_the_derived_types():
    assert issubclass(_core.VelvonaConnectionError, OSError)
    assert issubclass(_core.VelvonaPermissionError, OSError)
    assert [c.__name__ for c in _core.DecodeError.__mro__] == [
        "DecodeError", "ResponseError", "VelvonaError", "Exception", "BaseException", "object"]


TOPIC = "api/v1/data/snapshots"
SEND_FAILED = ("MqClient send request api/v1/data/snapshots, code: Fail, Error ErrorInfo "
               '{ sub_code: SubCode(Timeout), error_str: "Session send request timed out" }')

# variant, fields, exception, message (context "snapshots")
CONVERSIONS = [
    ("Session.MqClient",
     {"topic": TOPIC, "code": -1, "sub_code": 10, "error_str": "Session send request timed out"},
     "VelvonaConnectionError", "snapshots: Velvona error Session error " + SEND_FAILED),
    ("Session.Decode", {"text": "invalid type: nil, expected struct Snapshot"},
     "DecodeError",
     "snapshots: Velvona error Session request decode error invalid type: nil, expected struct "
     "Snapshot"),
    ("Session.RequestRespMsg", {"attr": "corrid"},
     "ResponseMsgError", "snapshots: Velvona error Session request MqMsg get corrid Error"),
    ("Session.RequestRespRecv", {"closed": True},
     "ResponseRecvError",
     "snapshots: Velvona error Session request recv error receive from a closed channel"),
    ("Session.RequestRespRecv", {"closed": False},
     "ResponseRecvError",
     "snapshots: Velvona error Session request recv error receive from a half closed channel"),
    ("Session.RequestResp", {"topic": TOPIC, "code": 401, "detail": "Token expired"},
     "TokenError", "StatusCode: 401, Detail: Token expired"),
    ("Session.RequestResp", {"topic": TOPIC, "code": 503, "detail": "maintenance"},
     "SystemMaintenance", "StatusCode: 503, Detail: maintenance"),
    ("Session.RequestResp", {"topic": TOPIC, "code": 500, "detail": "boom"},
     "ServerError", "snapshots: request api/v1/data/snapshots code: 500, detail: boom"),
    ("Session.RequestResp", {"topic": TOPIC, "code": 400, "detail": ""},
     "ServerError", "snapshots: request api/v1/data/snapshots code: 400, detail: "),
    ("Session.RequestTimeout", {"topic": TOPIC, "timeout_ms": 30000, "corr_id": "c12"},
     "VelvonaTimeoutError", "Timeout Topic: api/v1/data/snapshots, Corr: c12, Timeout: 30000ms"),
    ("Connect", {}, "VelvonaConnectionError", "snapshots: connection error"),
    ("ConnectFailed", {"hosts": "tcp://h1:55003, tcps://h2:443",
                       "reason": "CommunicationError: SOCKS5 connect refused"},
     "VelvonaConnectionError", "snapshots: connection error to tcp://h1:55003, tcps://h2:443: "
     "CommunicationError: SOCKS5 connect refused"),
    ("MalformedSecretKey", {}, "VelvonaValueError",
     "token_login error: secret key is not the base58 text of a 32-byte seed"),
    ("Response", {"api": "place_order", "reason": "rejected"},
     "ServerError", "place_order error: rejected"),
    ("Subscribe",
     {"security_type": "STK", "exchange": "TSE", "code": "2330", "target_code": "",
      "quote_type": "Tick"},
     "SubscribeError",
     "snapshots: subscribe error: security_type STK exchange: TSE code: 2330 target_code:  Tick"),
    ("Unsubscribe",
     {"security_type": "OPT", "exchange": "TAIFEX", "code": "TXO18000L4", "target_code": "TXO",
      "quote_type": "Quote"},
     "UnsubscribeError",
     "snapshots: unsubscribe error: security_type OPT exchange: TAIFEX code: TXO18000L4 "
     "target_code: TXO Quote"),
    ("CaError", {"reason": "file not found"}, "CaError", "CA error: file not found"),
    ("CaExpired", {}, "CaExpiredError", "Ca has expired!"),
    ("CaPasswordError", {}, "CaPasswordError", "Ca Password Incorrect"),
    ("CaNotActivated", {"person_id": "A123456789"}, "CaError",
     "CA not activated for: A123456789"),
    ("PublicIpNotAvailable", {}, "AuthError", "Login To Activate Ca"),
    ("AccountNotSigned", {"account": "F002000-1234567"}, "AccountNotSignError",
     "AccountNotSignError Account(F002000-1234567)"),
    ("CachePermissionError", {"path": "/readonly/contracts"}, "VelvonaPermissionError",
     "Path: /readonly/contracts without write permission. Please set VN_CONTRACTS_PATH to a "
     "writable path."),
]


@pytest.mark.parametrize("variant, fields, exception, message", CONVERSIONS,
                         ids=[f"{c[0]}-{c[2]}" for c in CONVERSIONS])
def test_library_error_becomes_its_exception(variant, fields, exception, message):
    with pytest.raises(BaseException) as info:
        _core._raise_library_error(variant, "snapshots", fields)
    assert type(info.value) is getattr(_core, exception)
    assert info.value.args == (message,)
    assert str(info.value) == message


@pytest.mark.parametrize("fields, handlers", [
    ({"topic": TOPIC, "code": 401, "detail": "x"}, (_core.AuthError, _core.VelvonaError)),
    ({"topic": TOPIC, "code": 503, "detail": "x"}, (_core.VelvonaError,)),
])
def test_status_errors_reach_broader_handlers(fields, handlers):
    for handler in handlers:
        with pytest.raises(handler):
            _core._raise_library_error("Session.RequestResp", "usage", fields)


def test_timeout_and_permission_errors_reach_builtin_handlers():
    with pytest.raises(TimeoutError):
        _core._raise_library_error("Session.RequestTimeout", "usage",
                                   {"topic": "t", "timeout_ms": 5, "corr_id": "c0"})
    with pytest.raises(PermissionError):
        _core._raise_library_error("CachePermissionError", "fetch_contracts", {"path": "/x"})
    with pytest.raises(ConnectionError):
        _core._raise_library_error("Connect", "login", {})
