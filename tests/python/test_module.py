"""The module's namespace, its exception types and the classes' construction rules."""

import inspect

import pytest

import _kiv

EXPECTED_ALL = [
    "Kiv", "IngestResult", "StoredEvent", "PollResponse", "Stats", "KivKeypair", "RedisStreamDedup",
    "generate_kiv_keypair", "KivMesh", "KivStream", "KivStreamStats",
    "BackpressureError", "NotConnectedError", "ChannelError", "ChannelAuthError",
    "Identity", "parse_token", "verify_token", "token_is_expired", "delegate_token", "channel_hash",
    "normalize_gpu_vendor",
    "IdentityError", "TokenError",
]


def test_all_lists_the_namespace_in_registration_order():
    assert _kiv.__all__ == EXPECTED_ALL
    for name in EXPECTED_ALL:
        assert hasattr(_kiv, name)
    assert not hasattr(_kiv, "EventIterator")
    assert _kiv.__doc__ == "Kiv Python module."


@pytest.mark.parametrize("name, base", [
    ("BackpressureError", Exception),
    ("NotConnectedError", Exception),
    ("ChannelError", Exception),
    ("ChannelAuthError", "ChannelError"),
    ("IdentityError", Exception),
    ("TokenError", Exception),
])
def test_exception_types(name, base):
    exc = getattr(_kiv, name)
    base = getattr(_kiv, base) if isinstance(base, str) else base
    assert exc.__bases__ == (base,)
    assert exc.__module__ == "_kiv" and exc.__name__ == name
    assert str(exc) == "<class '_kiv.%s'>" % name
    assert exc.__doc__
    # The message is the only payload.
    assert str(exc("channel: x")) == "channel: x"


def test_exception_docstrings_and_hierarchy():
    assert _kiv.TokenError.__doc__ == (
        "Raised when a token fails validation. The message has the form `token: <kind>` where `<kind>` is one of "
        "`invalid_signature` | `not_yet_valid` | `expired` | `delegation_exhausted` | `delegation_not_allowed` | "
        "`not_authorized` | `invalid_format` | `read_only`.")
    assert _kiv.BackpressureError.__doc__.startswith(
        "Raised when a stream's per-stream in-flight window is full. The caller's events were NOT sent \u2014 ")
    try:
        raise _kiv.ChannelAuthError("channel: denied")
    except _kiv.ChannelError as e:
        assert isinstance(e, _kiv.ChannelAuthError)


@pytest.mark.parametrize("name", ["IngestResult", "StoredEvent", "PollResponse", "Stats", "KivKeypair", "KivStream",
                                  "KivStreamStats", "Identity"])
def test_result_classes_cannot_be_constructed(name):
    with pytest.raises(TypeError):
        getattr(_kiv, name)()


def test_text_signatures():
    assert str(inspect.signature(_kiv.Kiv)).startswith("(num_shards=None, ring_buffer_capacity=None")
    assert len(inspect.signature(_kiv.Kiv).parameters) == 30
    assert _kiv.RedisStreamDedup.__text_signature__ == "(capacity=None)"
    assert _kiv.Kiv.poll.__text_signature__ == "($self, limit, cursor=None, filter=None, ordering=None)"
    assert _kiv.Kiv.__exit__.__text_signature__ == "($self, _exc_type=None, _exc_val=None, _exc_tb=None)"
    assert _kiv.Kiv.ingest_raw_batch.__text_signature__ == "($self, events)"
    assert list(inspect.signature(_kiv.RedisStreamDedup.is_duplicate).parameters) == ["self", "dedup_id"]
    assert _kiv.Kiv.__doc__.startswith("High-performance event bus for Python.")
    assert _kiv.delegate_token.__text_signature__ == "(signer, parent, new_subject, restricted_scope)"
    assert _kiv.generate_kiv_keypair.__text_signature__ == "()"
    assert _kiv.parse_token.__doc__.split("\n\n")[0] == "Parse a serialized `PermissionToken`."
    assert _kiv.channel_hash.__module__ == "_kiv"


def test_importing_again_gives_the_same_types():
    import importlib
    import sys

    kiv_type = _kiv.Kiv
    del sys.modules["_kiv"]
    try:
        again = importlib.import_module("_kiv")
        assert again.Kiv is kiv_type
        assert again.ChannelError is _kiv.ChannelError
    finally:
        sys.modules["_kiv"] = _kiv
