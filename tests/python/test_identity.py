"""Identity: seeds, derived ids, signatures and the repr."""

import re

import pytest

import _kiv

SEED = bytes(range(32))


@pytest.mark.parametrize("make, arg, message", [
    (_kiv.Identity.from_seed, bytes(31), "identity: seed must be 32 bytes, got 31"),
    (_kiv.Identity.from_bytes, bytes(33), "identity: seed must be 32 bytes, got 33"),
    (_kiv.Identity.from_seed, b"", "identity: seed must be 32 bytes, got 0"),
])
def test_seed_length_is_checked(make, arg, message):
    with pytest.raises(_kiv.IdentityError) as info:
        make(arg)
    assert str(info.value) == message


@pytest.mark.parametrize("call, name", [
    (lambda: _kiv.Identity.from_seed(bytearray(32)), "seed"),
    (lambda: _kiv.Identity.from_bytes(memoryview(bytes(32))), "bytes"),
    (lambda: _kiv.Identity.from_seed("x" * 32), "seed"),
    (lambda: _kiv.Identity.generate().sign(bytearray(b"m")), "message"),
    (lambda: _kiv.Identity.generate().sign("m"), "message"),
])
def test_only_bytes_objects_are_taken(call, name):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value).startswith("argument '%s': " % name)


def test_same_seed_same_ids_separate_caches():
    a = _kiv.Identity.from_seed(SEED)
    b = _kiv.Identity.from_bytes(SEED)
    assert (a.entity_id, a.node_id, a.origin_hash) == (b.entity_id, b.node_id, b.origin_hash)
    assert len(a.entity_id) == 32 and a.to_bytes() == SEED
    token = a.issue_token(a.entity_id, ["publish"], "chat", 60)
    a.install_token(token)
    assert (a.token_cache_len, b.token_cache_len) == (1, 0)
    c = _kiv.Identity.from_bytes(a.to_bytes())
    assert c.entity_id == a.entity_id and c.token_cache_len == 0


def test_generated_identities_differ():
    a, b = _kiv.Identity.generate(), _kiv.Identity.generate()
    assert a.entity_id != b.entity_id and a.to_bytes() != b.to_bytes()
    assert a.token_cache_len == 0


def test_signatures_are_deterministic_ed25519():
    i = _kiv.Identity.from_seed(SEED)
    assert len(i.sign(b"")) == 64
    assert i.sign(b"hello") == i.sign(b"hello") != i.sign(b"hellO")
    # A signature checks out as the issuer's signature of a token would: through a token the
    # identity signs, verified by the module.
    assert _kiv.verify_token(i.issue_token(i.entity_id, [], "a", 1))


def test_repr_and_attributes_are_read_only():
    i = _kiv.Identity.from_seed(SEED)
    assert re.fullmatch(r"Identity\(entity_id=0x[0-9a-f]{64}, node_id=0x[0-9a-f]+\)", repr(i))
    assert repr(i) == "Identity(entity_id=0x%s, node_id=%s)" % (i.entity_id.hex(), hex(i.node_id))
    assert SEED.hex() not in repr(i)
    for attr in ("entity_id", "node_id", "origin_hash", "token_cache_len"):
        with pytest.raises(AttributeError):
            setattr(i, attr, 1)
    with pytest.raises(TypeError):
        _kiv.Identity()
    assert _kiv.Identity.__doc__.startswith("ed25519 keypair + local token cache.")
    assert _kiv.Identity.from_seed.__text_signature__ == "(seed)"
    assert _kiv.Identity.from_bytes.__text_signature__ == "(bytes)"
    assert _kiv.Identity.issue_token.__text_signature__ == (
        "($self, subject, scope, channel, ttl_seconds, delegation_depth=0)")


def test_keys_signatures_and_derived_ids_agree_with_an_independent_implementation():
    import hashlib

    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey

    i = _kiv.Identity.from_seed(SEED)
    sk = Ed25519PrivateKey.from_private_bytes(SEED)
    pk = sk.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    assert i.entity_id == pk
    assert i.sign(b"m" * 100) == sk.sign(b"m" * 100)

    def derived(label):
        return int.from_bytes(hashlib.blake2s(pk, key=label).digest()[:8], "little")

    assert (i.origin_hash, i.node_id) == (derived(b"kiv-origin-v1"), derived(b"kiv-node-id-v1"))
    token = i.issue_token(pk, ["publish"], "chat", 60)
    Ed25519PublicKey.from_public_bytes(pk).verify(token[95:], token[:95])  # raises when it does not verify
