"""Transport keypairs."""

import re

import pytest

import _kiv


def test_fresh_keypairs_as_hex():
    a, b = _kiv.generate_kiv_keypair(), _kiv.generate_kiv_keypair()
    assert a.public_key != b.public_key and a.secret_key != b.secret_key
    for k in (a.public_key, a.secret_key):
        assert re.fullmatch(r"[0-9a-f]{64}", k)


def test_repr_hides_the_secret_and_attributes_are_read_only():
    k = _kiv.generate_kiv_keypair()
    assert repr(k) == "KivKeypair(public_key='%s...', secret_key='[REDACTED]')" % k.public_key[:8]
    assert k.secret_key not in repr(k)
    for attr in ("public_key", "secret_key"):
        with pytest.raises(AttributeError):
            setattr(k, attr, "00" * 32)
    with pytest.raises(TypeError):
        _kiv.KivKeypair()
    assert _kiv.KivKeypair.public_key.__doc__ == "Hex-encoded 32-byte public key"
    assert _kiv.KivKeypair.secret_key.__doc__ == "Hex-encoded 32-byte secret key"


def test_the_public_key_is_the_secret_keys_x25519_public_key():
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey

    k = _kiv.generate_kiv_keypair()
    public = X25519PrivateKey.from_private_bytes(bytes.fromhex(k.secret_key)).public_key()
    assert public.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw).hex() == k.public_key
