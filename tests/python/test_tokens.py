"""Permission tokens: issue, parse, verify, expiry, install and lookup, delegation, channel hashes."""

import os
import time

import pytest

import _kiv
import child_process

ALICE = _kiv.Identity.from_seed(b"\x01" * 32)
BOB = _kiv.Identity.from_seed(b"\x02" * 32)
CAROL = _kiv.Identity.from_seed(b"\x03" * 32)
UNKNOWN_SCOPE = 'identity: unknown scope "%s"; expected publish | subscribe | admin | delegate'


def issue(issuer=ALICE, subject=BOB, scope=("publish",), channel="chat", ttl=60, depth=0):
    return issuer.issue_token(subject.entity_id, list(scope), channel, ttl, depth)


def test_parse_lists_fields_in_order_and_scopes_in_bit_order():
    token = issue(scope=["delegate", "publish", "publish"], depth=3)
    assert len(token) == 159
    d = _kiv.parse_token(token)
    assert list(d) == ["issuer", "subject", "scope", "channel_hash", "not_before", "not_after",
                       "delegation_depth", "nonce", "signature"]
    assert d["scope"] == ["publish", "delegate"]
    assert (d["issuer"], d["subject"]) == (ALICE.entity_id, BOB.entity_id)
    assert d["channel_hash"] == _kiv.channel_hash("chat")
    assert d["not_after"] - d["not_before"] == 60 and abs(d["not_before"] - time.time()) < 300
    assert d["delegation_depth"] == 3 and len(d["signature"]) == 64
    assert _kiv.parse_token(bytes(159)) == {
        "issuer": bytes(32), "subject": bytes(32), "scope": [], "channel_hash": 0, "not_before": 0,
        "not_after": 0, "delegation_depth": 0, "nonce": 0, "signature": bytes(64)}


@pytest.mark.parametrize("fn", [_kiv.parse_token, _kiv.verify_token, _kiv.token_is_expired,
                                ALICE.install_token])
@pytest.mark.parametrize("size", [0, 158, 160])
def test_wrong_length_is_invalid_format(fn, size):
    with pytest.raises(_kiv.TokenError) as info:
        fn(bytes(size))
    assert str(info.value) == "token: invalid_format"


def test_tampered_token():
    token = bytearray(issue())
    token[-1] ^= 1
    token = bytes(token)
    assert _kiv.verify_token(issue()) is True
    assert _kiv.verify_token(token) is False
    assert _kiv.verify_token(bytes(159)) is False  # the zero issuer is not a usable key
    _kiv.parse_token(token)
    with pytest.raises(_kiv.TokenError) as info:
        BOB.install_token(token)
    assert str(info.value) == "token: invalid_signature"
    assert BOB.token_cache_len == 0


def test_expiry_follows_the_wall_clock():
    token = issue(ttl=1)
    expired = _kiv.token_is_expired(token)
    not_after = _kiv.parse_token(token)["not_after"]
    # Issued in the second before not_after: a check late in that second may already find it
    # expired, so only a check the clock shows was made before not_after must find it valid.
    if time.time() < not_after:
        assert expired is False
    deadline = time.monotonic() + 30
    while time.time() < not_after and time.monotonic() < deadline:
        time.sleep(0.05)
    assert _kiv.token_is_expired(token) is True
    assert _kiv.verify_token(token) is True
    # Only not_after counts, signature or not.
    assert _kiv.token_is_expired(bytes(159)) is True


@pytest.mark.parametrize("kwargs, exc, message", [
    ({"ttl": 0}, _kiv.TokenError, "token: zero_ttl"),
    ({"scope": ["Publish"]}, _kiv.IdentityError, UNKNOWN_SCOPE % "Publish"),
    ({"scope": ["publish", 'a"\\\n']}, _kiv.IdentityError, UNKNOWN_SCOPE % 'a\\"\\\\\\n'),
    ({"channel": ""}, _kiv.IdentityError, "identity: invalid channel name: channel name is empty"),
    ({"channel": "/a"}, _kiv.IdentityError,
     "identity: invalid channel name: invalid channel name format: must not start or end with '/'"),
    ({"channel": "a b"}, _kiv.IdentityError, "identity: invalid channel name: invalid character ' ' in channel name"),
])
def test_issue_refusals(kwargs, exc, message):
    with pytest.raises(exc) as info:
        issue(**kwargs)
    assert str(info.value) == message


def test_issue_checks_subject_before_scope_before_channel():
    with pytest.raises(_kiv.IdentityError) as info:
        ALICE.issue_token(bytes(31), ["bad"], "", 60)
    assert str(info.value) == "identity: entity_id must be 32 bytes, got 31"
    with pytest.raises(_kiv.IdentityError) as info:
        ALICE.issue_token(BOB.entity_id, ["bad"], "", 60)
    assert str(info.value) == UNKNOWN_SCOPE % "bad"
    # Type faults come first of all, in signature order.
    with pytest.raises(TypeError) as info:
        ALICE.issue_token(bytes(31), "publish", "chat", 60)
    assert str(info.value).startswith("argument 'scope': ")


@pytest.mark.parametrize("args, error", [
    ((bytearray(32), ["publish"], "chat", 60), TypeError),
    ((bytes(32), "publish", "chat", 60), TypeError),
    ((bytes(32), ["publish", 1], "chat", 60), TypeError),
    ((bytes(32), ["publish"], b"chat", 60), TypeError),
    ((bytes(32), ["publish"], "chat", "60"), TypeError),
    ((bytes(32), ["publish"], "chat", -1), OverflowError),
    ((bytes(32), ["publish"], "chat", 2 ** 32), OverflowError),
    ((bytes(32), ["publish"], "chat", 60, 256), OverflowError),
])
def test_issue_argument_types(args, error):
    with pytest.raises(error):
        ALICE.issue_token(*args)


def test_scope_sequences_of_any_kind_and_items_that_fight_back():
    assert _kiv.parse_token(ALICE.issue_token(BOB.entity_id, ("admin",), "chat", 60))["scope"] == ["admin"]
    assert _kiv.parse_token(ALICE.issue_token(BOB.entity_id, [], "chat", 2 ** 32 - 1))["scope"] == []
    scopes = ["publish", "subscribe"]

    class Shrinking(str):
        # Any Python code an item runs empties the list being read.
        def __eq__(self, other):
            scopes.clear()
            return str.__eq__(self, other)

        __hash__ = str.__hash__

        def __str__(self):
            scopes.clear()
            return str.__str__(self)

    scopes.append(Shrinking("admin"))
    token = ALICE.issue_token(BOB.entity_id, scopes, "chat", 60)
    assert _kiv.parse_token(token)["scope"] == ["publish", "subscribe", "admin"]

    class Lying(list):
        # Iteration that empties the list half-way.
        def __iter__(self):
            yield "publish"
            self.clear()
            yield "admin"

    token = ALICE.issue_token(BOB.entity_id, Lying(["x", "y", "z"]), "chat", 60)
    assert _kiv.parse_token(token)["scope"] == ["publish", "admin"]


def test_install_and_lookup():
    holder = _kiv.Identity.generate()
    assert holder.lookup_token(BOB.entity_id, "chat") is None
    expired = ALICE.issue_token(BOB.entity_id, ["publish"], "chat", 1)
    not_after = _kiv.parse_token(expired)["not_after"]
    deadline = time.monotonic() + 30
    while time.time() < not_after and time.monotonic() < deadline:
        time.sleep(0.05)
    holder.install_token(expired)  # expired and not for the holder: kept all the same
    assert holder.token_cache_len == 1
    assert holder.lookup_token(BOB.entity_id, "chat") == expired
    valid = issue(scope=["subscribe"])
    holder.install_token(valid)
    assert holder.token_cache_len == 2
    assert holder.lookup_token(BOB.entity_id, "chat") == valid
    # Same subject, channel and scope bits: the newer token takes the older one's place.
    newer = issue(scope=["subscribe"])
    holder.install_token(newer)
    assert holder.token_cache_len == 2
    assert holder.lookup_token(BOB.entity_id, "chat") == newer
    # Exactly (subject, channel): no other key is consulted.
    assert holder.lookup_token(BOB.entity_id, "chat2") is None
    assert holder.lookup_token(CAROL.entity_id, "chat") is None
    with pytest.raises(_kiv.IdentityError) as info:
        holder.lookup_token(bytes(5), "")
    assert str(info.value) == "identity: entity_id must be 32 bytes, got 5"


def test_delegation_chain():
    root = issue(subject=BOB, scope=["publish", "delegate"], depth=2)
    child = _kiv.delegate_token(BOB, root, CAROL.entity_id, ["publish", "admin"])
    d = _kiv.parse_token(child)
    parent = _kiv.parse_token(root)
    assert (d["issuer"], d["subject"], d["scope"], d["delegation_depth"]) == (
        BOB.entity_id, CAROL.entity_id, ["publish"], 1)
    assert (d["channel_hash"], d["not_after"]) == (parent["channel_hash"], parent["not_after"])
    assert _kiv.verify_token(child)
    with pytest.raises(_kiv.TokenError) as info:  # publish only: no delegate bit left
        _kiv.delegate_token(CAROL, child, ALICE.entity_id, ["publish"])
    assert str(info.value) == "token: delegation_not_allowed"


@pytest.mark.parametrize("make, message", [
    (lambda: _kiv.delegate_token(BOB, issue(scope=["delegate"], depth=0), CAROL.entity_id, []),
     "token: delegation_exhausted"),
    (lambda: _kiv.delegate_token(BOB, issue(scope=["publish"], depth=2), CAROL.entity_id, []),
     "token: delegation_not_allowed"),
    (lambda: _kiv.delegate_token(CAROL, issue(scope=["delegate"], depth=2), CAROL.entity_id, []),
     "token: not_authorized"),
    (lambda: _kiv.delegate_token(BOB, bytes(159), CAROL.entity_id, []), "token: invalid_signature"),
    (lambda: _kiv.delegate_token(BOB, bytes(158), bytes(3), ["bad"]), "token: invalid_format"),
])
def test_delegation_refusals(make, message):
    with pytest.raises(_kiv.TokenError) as info:
        make()
    assert str(info.value) == message


def test_delegation_argument_checks():
    root = issue(scope=["delegate"], depth=1)
    with pytest.raises(TypeError) as info:
        _kiv.delegate_token(BOB.to_bytes(), root, CAROL.entity_id, [])
    assert str(info.value).startswith("argument 'signer': ")
    with pytest.raises(_kiv.IdentityError) as info:
        _kiv.delegate_token(BOB, root, bytes(31), ["bad"])
    assert str(info.value) == "identity: entity_id must be 32 bytes, got 31"
    with pytest.raises(_kiv.IdentityError) as info:
        _kiv.delegate_token(BOB, root, CAROL.entity_id, ["bad"])
    assert str(info.value) == UNKNOWN_SCOPE % "bad"


def test_channel_hash():
    assert 0 <= _kiv.channel_hash("sensors/temp") <= 0xFFFF
    assert _kiv.channel_hash("sensors/temp") == _kiv.parse_token(issue(channel="sensors/temp"))["channel_hash"]
    with pytest.raises(_kiv.IdentityError) as info:
        _kiv.channel_hash("")
    assert str(info.value) == "identity: invalid channel name: channel name is empty"
    with pytest.raises(TypeError):
        _kiv.channel_hash(b"chat")


def test_python_and_the_c_entries_agree(tmp_path):
    # A small C program against the shared library built beside the module.
    tree = os.path.dirname(os.path.dirname(os.path.abspath(_kiv.__file__)))
    here = os.path.dirname(os.path.abspath(__file__))
    exe = str(tmp_path / "identity_c_helper")
    child_process.run(["cc", "-std=c11", "-O1", "-o", exe, os.path.join(here, "identity_c_helper.c"),
                       "-I", os.path.join(here, "..", "..", "include"), "-L", tree, "-Wl,-rpath," + tree, "-lkiv"],
                      check=True)
    seed = bytes(range(32))
    me = _kiv.Identity.from_seed(seed)
    token = me.issue_token(BOB.entity_id, ["subscribe"], "sensors/temp", 60)
    out = child_process.run([exe, seed.hex(), token.hex(), "sensors/temp", BOB.entity_id.hex()], check=True,
                            capture_output=True, text=True, timeout=60).stdout.split()
    node_id, origin_hash, verified, chash, sig, c_token = out
    assert (int(node_id), int(origin_hash)) == (me.node_id, me.origin_hash)
    assert verified == "1"  # a Python-issued token verifies through kiv_verify_token
    assert int(chash) == _kiv.channel_hash("sensors/temp")
    assert bytes.fromhex(sig) == me.sign(b"abc")
    c_token = bytes.fromhex(c_token)
    assert _kiv.verify_token(c_token)
    d = _kiv.parse_token(c_token)
    assert (d["issuer"], d["subject"], d["scope"], d["channel_hash"]) == (
        me.entity_id, BOB.entity_id, ["publish"], _kiv.channel_hash("sensors/temp"))
