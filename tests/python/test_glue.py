"""The class glue: argument matching, conversions, borrowing, panics and the
properties every class of the module shares, driven through private probe
classes."""

import sys
import threading
import time
import weakref

import pytest

from velvona import _core

Probe = _core._GlueProbe


@pytest.fixture
def probe():
    return Probe()


# method, args, kwargs, message of the TypeError
MISMATCHES = [
    ("take", (), {},
     "_GlueProbe.take() missing 2 required positional arguments: 'key' and 'secret_key'"),
    ("take", ("k",), {},
     "_GlueProbe.take() missing 1 required positional argument: 'secret_key'"),
    ("take", ("k", "s", True, 1, 2), {},
     "_GlueProbe.take() takes from 2 to 4 positional arguments but 5 were given"),
    ("take", ("k",), {"key": "again"},
     "_GlueProbe.take() got multiple values for argument 'key'"),
    ("take", ("k", "s"), {"secret": "x"},
     "_GlueProbe.take() got an unexpected keyword argument 'secret'"),
    ("kwonly", ("a", "b"), {},
     "_GlueProbe.kwonly() takes from 0 to 1 positional arguments but 2 were given"),
    ("kwonly", ("a", "b", "c"), {},
     "_GlueProbe.kwonly() takes from 0 to 1 positional arguments but 3 were given"),
    ("posonly", (1, 2, 3, 4), {},
     "_GlueProbe.posonly() takes from 2 to 3 positional arguments but 4 were given"),
    ("posonly", (1,), {"b": 2},
     "_GlueProbe.posonly() got some positional-only arguments passed as keyword arguments: 'b'"),
    ("posonly", (), {"a": 1, "b": 2},
     "_GlueProbe.posonly() got some positional-only arguments passed as keyword arguments: "
     "'a' and 'b'"),
    ("required_kw", (1, 2), {},
     "_GlueProbe.required_kw() takes 1 positional arguments but 2 were given"),
    ("required_kw", (1,), {},
     "_GlueProbe.required_kw() missing 2 required keyword arguments: 'when' and 'where'"),
    ("required_kw", (), {"when": 1, "where": 2},
     "_GlueProbe.required_kw() missing 1 required positional argument: 'first'"),
    ("convert", (1, 2, 3, 4, 5, 6, 7, 8), {},
     "_GlueProbe.convert() takes from 0 to 7 positional arguments but 8 were given"),
]


@pytest.mark.parametrize("method, args, kwargs, message", MISMATCHES)
def test_argument_mismatch_message(probe, method, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        getattr(probe, method)(*args, **kwargs)
    assert type(info.value) is TypeError
    assert str(info.value) == message


def test_three_missing_names_are_listed_with_a_final_and(probe):
    with pytest.raises(TypeError) as info:
        probe.three()
    assert str(info.value) == (
        "_GlueProbe.three() missing 3 required positional arguments: 'a', 'b', and 'c'")
    with pytest.raises(TypeError) as info:
        _core._raise_library_error()
    assert str(info.value) == ("_raise_library_error() missing 2 required positional arguments: "
                               "'variant' and 'context'")


# The probe hands back what it matched; ... marks an absent argument.
@pytest.mark.parametrize("args, kwargs, matched", [
    ((), {}, (..., ..., ...)),
    (("acct",), {"trade": "t"}, ("acct", "t", ...)),
    ((), {"timeout": 1, "account": None}, (None, ..., 1)),
])
def test_keywords_bind_to_their_parameters(probe, args, kwargs, matched):
    assert probe.kwonly(*args, **kwargs) == matched


def test_matched_values_reach_the_body(probe):
    assert probe.take("k", "s") == ("k", "s", True, 5000)
    assert probe.take(secret_key="s", key="k", timeout=None) == ("k", "s", True, 5000)
    assert probe.take("k", "s", False, 7) == ("k", "s", False, 7)
    assert probe.posonly(1, 2, c=3) == (1, 2, 3)


def test_constructor_matches_its_signature():
    with pytest.raises(TypeError) as info:
        Probe(True, False)
    assert str(info.value) == (
        "_GlueProbe.__new__() takes from 0 to 1 positional arguments but 2 were given")
    with pytest.raises(TypeError) as info:
        Probe(panics=True)
    assert str(info.value) == "_GlueProbe.__new__() got an unexpected keyword argument 'panics'"


# Every public constructor refuses a surplus in the same words: class,
# number of positional parameters (required, all), number given.
@pytest.mark.parametrize("cls, required, positional", [
    ("PyContractBenchmark", 0, 0),
    ("Velvona", 0, 2),
    ("Account", 0, 6),
    ("BaseContract", 3, 4),
    ("ComboContract", 1, 1),
    ("SecurityType", 1, 1),
])
def test_public_constructors_refuse_surplus_arguments_alike(cls, required, positional):
    args = (None,) * (positional + 1)
    given = f"{positional + 1} {'was' if positional == 0 else 'were'} given"
    takes = str(positional) if required == positional else f"from {required} to {positional}"
    with pytest.raises(TypeError) as info:
        getattr(_core, cls)(*args)
    assert str(info.value) == f"{cls}.__new__() takes {takes} positional arguments but {given}"
    with pytest.raises(TypeError) as info:
        getattr(_core, cls)(nope=1)
    assert str(info.value) == f"{cls}.__new__() got an unexpected keyword argument 'nope'"


# keyword, value, converted
CONVERSIONS = [
    ("text", "台積電", "台積電"),
    ("flag", True, True),
    ("flag", False, False),
    ("i32", -2**31, -2**31),
    ("i32", 2**31 - 1, 2**31 - 1),
    ("u32", 4294967295, 4294967295),
    ("i64", -2**63, -2**63),
    ("u64", 2**64 - 1, 2**64 - 1),
    ("f64", 1.5, 1.5),
    ("f64", 3, 3.0),
    ("text", None, None),
]


@pytest.mark.parametrize("keyword, value, converted", CONVERSIONS)
def test_builtin_parameter_types_convert(probe, keyword, value, converted):
    names = ["text", "flag", "i32", "u32", "i64", "u64", "f64"]
    got = probe.convert(**{keyword: value})
    assert got[names.index(keyword)] == converted
    assert type(got[names.index(keyword)]) is type(converted)


class Index:
    def __index__(self):
        return 7


def test_integers_accept_index_objects(probe):
    assert probe.convert(u32=Index())[3] == 7


# keyword, value, exception type, message
CONVERSION_FAILURES = [
    ("text", 5, TypeError, "argument 'text': 'int' object is not an instance of 'str'"),
    ("text", b"x", TypeError, "argument 'text': 'bytes' object is not an instance of 'str'"),
    ("flag", 1, TypeError, "argument 'flag': 'int' object is not an instance of 'bool'"),
    ("flag", "yes", TypeError, "argument 'flag': 'str' object is not an instance of 'bool'"),
    ("i32", "5", TypeError, "argument 'i32': 'str' object cannot be interpreted as an integer"),
    ("i32", 1.0, TypeError, "argument 'i32': 'float' object cannot be interpreted as an integer"),
    ("i32", 2**31, OverflowError, "out of range integral type conversion attempted"),
    ("u32", -1, OverflowError, "out of range integral type conversion attempted"),
    ("u32", 2**32, OverflowError, "out of range integral type conversion attempted"),
    # Beyond a C long the host's own text: the value is read as one first.
    ("i32", 2**63, OverflowError, "Python int too large to convert to C long"),
    ("u32", -2**63 - 1, OverflowError, "Python int too large to convert to C long"),
    ("i64", 2**63, OverflowError, "Python int too large to convert to C long"),
    ("i64", -2**63 - 1, OverflowError, "Python int too large to convert to C long"),
    ("u64", 2**64, OverflowError, "out of range integral type conversion attempted"),
    ("u64", -5, OverflowError, "out of range integral type conversion attempted"),
    ("f64", "1.5", TypeError, "argument 'f64': must be real number, not str"),
]


@pytest.mark.parametrize("keyword, value, exc, message", CONVERSION_FAILURES)
def test_conversion_failure_message(probe, keyword, value, exc, message):
    with pytest.raises(exc) as info:
        probe.convert(**{keyword: value})
    assert type(info.value) is exc
    assert str(info.value) == message


def test_only_an_exact_type_error_is_reworded_and_its_cause_is_kept(probe):
    cause = KeyError("inner")

    class Plain:
        def __float__(self):
            raise TypeError("no float here") from cause

    class Subclassed:
        def __float__(self):
            raise _core.VelvonaTypeError("expected BaseContract or Contract")

    with pytest.raises(TypeError) as info:
        probe.convert(f64=Plain())
    assert str(info.value) == "argument 'f64': no float here"
    assert info.value.__cause__ is cause

    with pytest.raises(_core.VelvonaTypeError) as info:
        probe.convert(f64=Subclassed())
    assert str(info.value) == "expected BaseContract or Contract"


@pytest.mark.parametrize("other, message", [
    ("not a probe", "argument 'other': 'str' object is not an instance of '_GlueProbe'"),
    (None, "argument 'other': 'None' is not an instance of '_GlueProbe'"),
    (_core._GlueProbeEnum.A,
     "argument 'other': '_GlueProbeEnum' object is not an instance of '_GlueProbe'"),
])
def test_object_argument_of_the_wrong_class_is_refused(probe, other, message):
    with pytest.raises(TypeError) as info:
        probe.peer(other)
    assert str(info.value) == message


def test_object_argument_is_borrowed_like_a_receiver(probe):
    other = Probe()
    other.bump()
    assert probe.peer(other) == 1
    with pytest.raises(RuntimeError) as info:
        other.hold("exclusive", lambda: probe.peer(other))
    assert str(info.value) == "Already mutably borrowed"
    assert other.borrow_word == 0


def test_mismatch_is_reported_before_any_argument_is_converted(probe):
    with pytest.raises(TypeError) as info:
        probe.peer(None, other=None)
    assert str(info.value) == "_GlueProbe.peer() got multiple values for argument 'other'"


# outer borrow, inner call, expected message (None: the inner call works)
BORROWS = [
    ("shared", lambda p: p.counter, None),
    ("shared", lambda p: p.take("k", "s"), None),
    ("shared", lambda p: p.bump(), "Already borrowed"),
    ("exclusive", lambda p: p.counter, "Already mutably borrowed"),
    ("exclusive", lambda p: p.take("k", "s"), "Already mutably borrowed"),
    ("exclusive", lambda p: p.bump(), "Already borrowed"),
]


@pytest.mark.parametrize("mode, inner, message", BORROWS)
def test_conflicting_borrow_fails_at_once(probe, mode, inner, message):
    if message is None:
        probe.hold(mode, lambda: inner(probe))
    else:
        with pytest.raises(RuntimeError) as info:
            probe.hold(mode, lambda: inner(probe))
        assert str(info.value) == message
    assert probe.borrow_word == 0
    assert probe.bump() == 1


def wait_for(predicate, limit=10.0):
    deadline = time.monotonic() + limit
    while not predicate():
        assert time.monotonic() < deadline, "condition not reached"
        time.sleep(0.001)


@pytest.mark.parametrize("mode, word, refused, message", [
    ("shared", 1, lambda p: p.bump(), "Already borrowed"),
    ("exclusive", -1, lambda p: p.counter, "Already mutably borrowed"),
])
def test_borrow_is_kept_while_the_lock_is_released(probe, mode, word, refused, message):
    worker = threading.Thread(target=probe.hold_released, args=(mode, 0.5))
    worker.start()
    try:
        wait_for(lambda: probe.borrow_word == word)
        with pytest.raises(RuntimeError) as info:
            refused(probe)
        assert str(info.value) == message
        if mode == "shared":
            assert probe.take("k", "s")[0] == "k"  # a second reader gets in
    finally:
        worker.join()
    assert probe.borrow_word == 0


def test_panic_is_a_base_exception_and_gives_the_borrow_back(probe):
    with pytest.raises(_core.PanicException) as info:
        try:
            probe.panic("something broke")
        except Exception:  # must not catch a panic
            pytest.fail("a panic was caught as an Exception")
    assert str(info.value) == "something broke"
    assert not issubclass(_core.PanicException, Exception)
    assert issubclass(_core.PanicException, BaseException)
    assert "PanicException" not in _core.__all__
    assert probe.borrow_word == 0


def test_panic_inside_a_slot():
    with pytest.raises(_core.PanicException) as info:
        repr(Probe(repr_panics=True))
    assert str(info.value) == "repr of the probe failed"
    assert repr(Probe()) == "_GlueProbe(counter=0)"


def test_panic_from_a_callback_is_resumed(probe, capfd):
    other = Probe()
    with pytest.raises(_core.PanicException) as info:
        probe.call(lambda: other.panic("from the callback"))
    assert str(info.value) == "from the callback"
    assert "from the callback" in capfd.readouterr().err
    with pytest.raises(ZeroDivisionError):
        probe.call(lambda: 1 / 0)


def test_reference_dropped_without_the_lock_is_released_later(probe):
    class Thing:
        pass
    thing = Thing()
    before = sys.getrefcount(thing)
    for _ in range(3):
        probe.drop_elsewhere(thing)
    probe.nothing()
    assert sys.getrefcount(thing) == before


def test_class_is_closed_to_extension(probe):
    assert Probe.__module__ == "builtins"
    with pytest.raises(TypeError):
        class Sub(Probe):
            pass
    with pytest.raises(TypeError):
        weakref.ref(probe)
    with pytest.raises(AttributeError):
        probe.anything = 1
    with pytest.raises(AttributeError):
        probe.counter = 5


def test_class_without_constructor_and_its_class_attributes():
    Enum = _core._GlueProbeEnum
    with pytest.raises(TypeError):
        Enum()
    assert type(Enum.A) is Enum and type(Enum.B) is Enum
    assert (Enum.A.value, Enum.B.value) == (0, 1)


def test_failed_class_build_is_chained_to_its_cause():
    with pytest.raises(RuntimeError) as info:
        _core._build_broken_probe()
    assert str(info.value) == "An error occurred while initializing class _GlueProbeBroken"
    attr_error = info.value.__cause__
    assert type(attr_error) is RuntimeError
    assert str(attr_error) == "An error occurred while initializing `_GlueProbeBroken.X`"
    assert type(attr_error.__cause__) is ValueError
    assert str(attr_error.__cause__) == "no variant today"


class NoLength:
    """A sequence whose length cannot be read but which iterates."""
    def __getitem__(self, i):
        if i >= 3:
            raise IndexError(i)
        return i * 10

    def __len__(self):
        raise RuntimeError("no length")


# items, result or (exception, message)
SEQUENCES = [
    ([], []),
    ([1, 2, 3], [1, 2, 3]),
    ((4, 5), [4, 5]),
    (NoLength(), [0, 10, 20]),
    ("123", (TypeError, "argument 'items': Can't extract `str` to `Vec`")),
    (5, (TypeError, "argument 'items': 'int' object is not an instance of 'Sequence'")),
    ({1: 2}, (TypeError, "argument 'items': 'dict' object is not an instance of 'Sequence'")),
    ((i for i in range(2)),
     (TypeError, "argument 'items': 'generator' object is not an instance of 'Sequence'")),
    ([1, "x"], (_core.VelvonaTypeError, "expected int")),
    (b"ab", [97, 98]),
]


@pytest.mark.parametrize("items, expected", SEQUENCES)
def test_sequence_argument_is_read_item_by_item(probe, items, expected):
    if isinstance(expected, list):
        assert probe.seq(items) == expected
        return
    exc, message = expected
    with pytest.raises(exc) as info:
        probe.seq(items)
    assert type(info.value) is exc
    assert str(info.value) == message


def test_closure_keeps_its_captures_until_it_goes(probe):
    tag = object()
    before = sys.getrefcount(tag)
    fn = probe.closure(tag)
    assert fn(1, x=2) == (tag, (1,), {"x": 2})
    assert fn.__name__ == "probe_closure"
    assert sys.getrefcount(tag) == before + 1
    del fn
    assert sys.getrefcount(tag) == before


def test_methods_carry_their_text_signatures():
    assert Probe.take.__text_signature__ == (
        "($self, key, secret_key, subscribe_trade=True, timeout=5000)")
    assert Probe.kwonly.__text_signature__ == "($self, account=None, *, trade=None, timeout=5000)"
    assert Probe.__text_signature__ == "(repr_panics=False)"


def test_module_surface():
    assert _core.__doc__ == ""
    assert _core.__all__[:2] == ["hello_from_bin", "get_version"]
    assert len(_core.__all__) == len(set(_core.__all__))
    for name in _core.__all__:
        assert hasattr(_core, name)
        obj = getattr(_core, name)
        if isinstance(obj, type) and obj.__module__ == "builtins":
            assert obj.__name__ == name
    for private in ("_GlueProbe", "_GlueProbeEnum", "_raise_library_error",
                    "_build_broken_probe"):
        assert private not in _core.__all__
