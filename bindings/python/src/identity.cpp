// Identity, permission tokens and channel hashes for Python hosts: an Ed25519 entity identity
// with its own token cache, and the module functions that read, check and delegate the 159-byte
// serialised tokens.
#include <array>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "classes.hpp"
#include "identity/entity.hpp"
#include "identity/token.hpp"
#include "identity/token_cache.hpp"
#include "mesh/channel_name.hpp"
#include "util/hex.hpp"
#include "util/secret.hpp"

namespace kiv::py {
namespace {

using identity::EntityId;
using identity::EntityKeypair;
using identity::PermissionToken;
using identity::TokenCache;
using identity::TokenError;
using identity::TokenScope;

// Both members are shared and never replaced, so copying an identity is cheap.
struct PyIdentity {
    PyObject_HEAD
    struct Body {
        std::shared_ptr<const EntityKeypair> keypair;
        // Mutable even though self_identity returns a const body: constness of the body covers the
        // pointer, not the cache behind it, which is how install_token can insert.
        std::shared_ptr<TokenCache> cache;
    } body;
};

const PyIdentity::Body& self_identity(PyObject* o) { return reinterpret_cast<PyIdentity*>(o)->body; }

// ---- the shared conversions ---------------------------------------------------------------

PyObject* identity_err(std::string_view detail) {
    PyObject* type = exception_type(Exc::Identity);
    if (type == nullptr) return nullptr;
    return raise(type, fmt::format("identity: {}", detail));
}

// The token counterpart of identity_err: the message ends in the error's own name, so Python
// callers see text such as "token: invalid_format".
PyObject* token_err(TokenError e) {
    PyObject* type = exception_type(Exc::Token);
    if (type == nullptr) return nullptr;
    return raise(type, fmt::format("token: {}", e.name()));
}

// A sequence of str read into views. The tuple copy holds strong references to every item, so
// nothing an item does (its __eq__, __str__ or a finaliser) can free a text still in use.
struct ScopeList {
    // Must live as long as names is in use, since the views point into the text of these str
    // objects.
    Ref items;
    std::vector<std::string_view> names;
};

bool to_scope_list(PyObject* o, const char* name, ScopeList& out) {
    // A str is itself a sequence, so without the first test "admin" would be read as the five
    // names a, d, m, i, n. The second test turns away iterables that cannot be indexed, such as
    // sets and generators.
    if (PyUnicode_Check(o) || !PySequence_Check(o)) {
        raise_arg_type(name, fmt::format("expected a sequence of str, got {}", Py_TYPE(o)->tp_name));
        return false;
    }
    // The snapshot is taken before the size is read, so changes to the caller's list no longer
    // affect the loop. This step can also fail with whatever the sequence itself raises.
    out.items = Ref(PySequence_Tuple(o));
    if (!out.items) return false;
    const Py_ssize_t n = PyTuple_GET_SIZE(out.items.get());
    out.names.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        std::string_view s;
        if (!to_str(PyTuple_GET_ITEM(out.items.get(), i), name, s)) return false;
        out.names.push_back(s);
    }
    return true;
}

// Combines the names by OR, so order and duplicates make no difference and an empty list succeeds
// with 0. An unknown name stops the loop with bits partly filled, so callers must not use bits
// after false.
bool parse_scope(const ScopeList& list, std::uint32_t& bits) {
    bits = 0;
    for (std::string_view n : list.names) {
        auto bit = TokenScope::from_name(n);
        if (!bit) {
            identity_err(fmt::format("unknown scope {}; expected publish | subscribe | admin | delegate", quoted(n)));
            return false;
        }
        bits |= *bit;
    }
    return true;
}

bool bytes_to_entity_id(std::span<const std::uint8_t> b, EntityId& out) {
    auto id = EntityId::from_slice(b);
    if (!id) {
        identity_err(fmt::format("entity_id must be 32 bytes, got {}", b.size()));
        return false;
    }
    out = *id;
    return true;
}

// Validates the name before hashing, so an invalid channel raises instead of producing a hash.
// Issuing, lookup and the module's channel_hash share this step, which is what makes their hashes
// agree for the same name.
bool channel_to_hash(std::string_view channel, std::uint16_t& out) {
    auto name = mesh::ChannelName::create(channel);
    if (!name) {
        identity_err(fmt::format("invalid channel name: {}", name.error().display()));
        return false;
    }
    out = mesh::ChannelId(std::move(*name)).hash();
    return true;
}

// Token bytes of exactly 159, else "token: invalid_format".
bool read_token(std::span<const std::uint8_t> b, PermissionToken& out) {
    auto t = PermissionToken::from_bytes(b);
    if (!t) {
        token_err(t.error());
        return false;
    }
    out = *t;
    return true;
}

// Copies the bytes into a new Python object, so callers may pass a view of a temporary: it lives
// until the end of the full expression, by which time the copy exists.
PyObject* bytes_of(std::span<const std::uint8_t> b) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size()));
}

PyObject* token_bytes(const PermissionToken& t) { return bytes_of(t.to_bytes()); }

// ---- Identity -----------------------------------------------------------------------------

PyObject* new_identity(EntityKeypair&& keypair) {
    PyObject* type = identity_type();
    if (type == nullptr) return nullptr;
    PyIdentity* o = new_instance<PyIdentity>(type);
    if (o == nullptr) return nullptr;
    // Takes ownership before the two allocations below, so an exception from make_shared releases
    // the half-built object on the way out.
    Ref holder(reinterpret_cast<PyObject*>(o));
    o->body.keypair = std::make_shared<const EntityKeypair>(std::move(keypair));
    o->body.cache = std::make_shared<TokenCache>();
    return holder.release();
}

PyObject* identity_generate(PyObject*, PyObject*) {
    return guarded([&]() -> PyObject* { return new_identity(EntityKeypair::generate()); });
}

// from_seed and from_bytes: one implementation, the argument named as each signature names it.
template <const ArgSpec& Spec>
PyObject* identity_from_seed(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[1];
        if (!bind_fast(Spec, args, nargs, kwnames, a)) return nullptr;
        std::span<const std::uint8_t> seed;
        // Spec.names[0] keeps error messages in step with the signature: from_seed complains about
        // seed, from_bytes about bytes.
        if (!to_bytes(a[0], Spec.names[0], seed)) return nullptr;
        // This test must come before first<32>(), whose precondition is a span of at least 32
        // bytes. A longer input is refused too, not cut: 33 bytes give "seed must be 32 bytes, got
        // 33", under either method name.
        if (seed.size() != 32) return identity_err(fmt::format("seed must be 32 bytes, got {}", seed.size()));
        // The seed reaches the key derivation only through a buffer that wipes itself.
        const Secret<32> secret(seed.first<32>());
        return new_identity(EntityKeypair::from_bytes(secret));
    });
}

const char* const kSeedNames[] = {"seed"};
// Needs static storage, because a reference to it is fixed into the instantiation
// identity_from_seed<kSeedSpec> at compile time.
constexpr ArgSpec kSeedSpec{"Identity.from_seed", kSeedNames, 1, 1, 1};
const char* const kBytesNames[] = {"bytes"};
constexpr ArgSpec kBytesSpec{"Identity.from_bytes", kBytesNames, 1, 1, 1};

PyObject* identity_to_bytes(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        // The local copy of the seed sits in the same self-wiping type as in identity_from_seed.
        // The returned bytes object is a separate copy, which lasts as long as Python holds it.
        const Secret<32> seed = self_identity(self).keypair->secret_bytes();
        return bytes_of(seed.span());
    });
}

PyObject* identity_entity_id(PyObject* self, void*) {
    return bytes_of(self_identity(self).keypair->entity_id().span());
}
PyObject* identity_origin_hash(PyObject* self, void*) {
    return PyLong_FromUnsignedLongLong(self_identity(self).keypair->origin_hash());
}
PyObject* identity_node_id(PyObject* self, void*) {
    return PyLong_FromUnsignedLongLong(self_identity(self).keypair->node_id());
}
PyObject* identity_token_cache_len(PyObject* self, void*) {
    return PyLong_FromSize_t(self_identity(self).cache->len());
}

const char* const kMessageNames[] = {"message"};
constexpr ArgSpec kSignSpec{"Identity.sign", kMessageNames, 1, 1, 1};

PyObject* identity_sign(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[1];
        if (!bind_fast(kSignSpec, args, nargs, kwnames, a)) return nullptr;
        std::span<const std::uint8_t> message;
        if (!to_bytes(a[0], "message", message)) return nullptr;
        return bytes_of(self_identity(self).keypair->sign(message));
    });
}

PyObject* identity_repr(PyObject* self) {
    return guarded([&]() -> PyObject* {
        const EntityKeypair& kp = *self_identity(self).keypair;
        // Shows public values: the secret seed must stay out of this text, since reprs end up in
        // logs. {:#x} adds the 0x itself and does not pad, so a node id of 255 prints as 0xff,
        // whereas the entity id gets its prefix from the format string.
        const std::string text = fmt::format("Identity(entity_id=0x{}, node_id={:#x})", kp.entity_id().hex(), kp.node_id());
        return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    });
}

const char* const kIssueNames[] = {"subject", "scope", "channel", "ttl_seconds", "delegation_depth"};
constexpr ArgSpec kIssueSpec{"Identity.issue_token", kIssueNames, 5, 4, 5};

PyObject* identity_issue_token(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[5];
        if (!bind_fast(kIssueSpec, args, nargs, kwnames, a)) return nullptr;
        std::span<const std::uint8_t> subject_bytes;
        ScopeList scope;
        std::string_view channel;
        std::uint32_t ttl = 0;
        std::uint8_t depth = 0;
        // First stage: convert the Python arguments, left to right, stopping at the first that
        // fails. delegation_depth is converted when given and otherwise keeps its initial 0.
        if (!to_bytes(a[0], "subject", subject_bytes) || !to_scope_list(a[1], "scope", scope) ||
            !to_str(a[2], "channel", channel) || !to_u32(a[3], "ttl_seconds", ttl) ||
            (!absent(a[4]) && !to_u8(a[4], "delegation_depth", depth)))
            return nullptr;
        EntityId subject;
        std::uint32_t bits = 0;
        std::uint16_t hash = 0;
        // Second stage: check what the values mean. Because it starts after the conversions, a
        // ttl_seconds of the wrong type is reported ahead of an unknown scope name.
        if (!bytes_to_entity_id(subject_bytes, subject) || !parse_scope(scope, bits) || !channel_to_hash(channel, hash))
            return nullptr;
        // Signs with this identity's key, so the issuer is the identity itself. Refusals by
        // try_issue arrive as the token exception, not the identity one. The cache is untouched,
        // so a later lookup_token finds the token once install_token has been called with it.
        auto token = PermissionToken::try_issue(*self_identity(self).keypair, subject, bits, hash, ttl, depth);
        if (!token) return token_err(token.error());
        return token_bytes(*token);
    });
}

const char* const kTokenNames[] = {"token"};
constexpr ArgSpec kInstallSpec{"Identity.install_token", kTokenNames, 1, 1, 1};

PyObject* identity_install_token(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[1];
        if (!bind_fast(kInstallSpec, args, nargs, kwnames, a)) return nullptr;
        std::span<const std::uint8_t> bytes;
        if (!to_bytes(a[0], "token", bytes)) return nullptr;
        PermissionToken token;
        if (!read_token(bytes, token)) return nullptr;
        // Checks the signature only: expired tokens and other subjects' tokens are kept too.
        if (auto r = self_identity(self).cache->insert(token); !r) return token_err(r.error());
        Py_RETURN_NONE;
    });
}

const char* const kLookupNames[] = {"subject", "channel"};
constexpr ArgSpec kLookupSpec{"Identity.lookup_token", kLookupNames, 2, 2, 2};

PyObject* identity_lookup_token(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[2];
        if (!bind_fast(kLookupSpec, args, nargs, kwnames, a)) return nullptr;
        std::span<const std::uint8_t> subject_bytes;
        std::string_view channel;
        if (!to_bytes(a[0], "subject", subject_bytes) || !to_str(a[1], "channel", channel)) return nullptr;
        EntityId subject;
        std::uint16_t hash = 0;
        if (!bytes_to_entity_id(subject_bytes, subject) || !channel_to_hash(channel, hash)) return nullptr;
        // A result is not proof of a valid token: when no cached entry is currently valid an
        // outdated one can be returned, so callers that care should test it, for instance with
        // token_is_expired.
        auto token = self_identity(self).cache->lookup(subject, hash);
        if (!token) Py_RETURN_NONE;
        return token_bytes(*token);
    });
}

// The three METH_STATIC entries receive no instance and are how Python obtains an identity, since
// the type spec forbids calling Identity directly.
PyMethodDef g_identity_methods[] = {
    {"generate", identity_generate, METH_NOARGS | METH_STATIC,
     "generate()\n--\n\nA new identity with a random seed from the operating system."},
    {"from_seed", fastcall(identity_from_seed<kSeedSpec>), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_seed(seed)\n--\n\nThe identity of a 32-byte seed (bytes); the same seed always gives the same "
     "identity."},
    {"from_bytes", fastcall(identity_from_seed<kBytesSpec>), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_bytes(bytes)\n--\n\nThe identity persisted by `to_bytes` (its 32-byte seed)."},
    {"to_bytes", identity_to_bytes, METH_NOARGS,
     "to_bytes($self)\n--\n\nThe 32-byte seed, the identity's persisted form. Cached tokens are not included."},
    {"sign", fastcall(identity_sign), METH_FASTCALL | METH_KEYWORDS,
     "sign($self, message)\n--\n\nThe 64-byte Ed25519 signature of `message` (bytes)."},
    {"issue_token", fastcall(identity_issue_token), METH_FASTCALL | METH_KEYWORDS,
     "issue_token($self, subject, scope, channel, ttl_seconds, delegation_depth=0)\n--\n\n"
     "Issue a token signed by this identity granting `subject` (32 bytes) the `scope` names (publish, "
     "subscribe, admin, delegate) on `channel` for `ttl_seconds` from now. Returns the 159-byte token; it is "
     "not cached."},
    {"install_token", fastcall(identity_install_token), METH_FASTCALL | METH_KEYWORDS,
     "install_token($self, token)\n--\n\nStore a token whose issuer signature verifies in this identity's "
     "cache (its validity window is not checked)."},
    {"lookup_token", fastcall(identity_lookup_token), METH_FASTCALL | METH_KEYWORDS,
     "lookup_token($self, subject, channel)\n--\n\nThe first currently valid cached token for exactly "
     "(`subject`, `channel`), else the first one cached there, else None."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_identity_getset[] = {
    {"entity_id", identity_entity_id, nullptr, "The 32-byte Ed25519 public key.", nullptr},
    {"origin_hash", identity_origin_hash, nullptr, "The 64-bit origin hash derived from the public key.", nullptr},
    {"node_id", identity_node_id, nullptr, "The 64-bit node id derived from the public key.", nullptr},
    {"token_cache_len", identity_token_cache_len, nullptr, "Number of tokens in this identity's cache.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_identity_slots[] = {
    {Py_tp_doc, const_cast<char*>("ed25519 keypair + local token cache.\n\n"
                                  "Copying an identity is cheap: both inner members are shared references.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(plain_dealloc<PyIdentity>)},
    {Py_tp_repr, reinterpret_cast<void*>(identity_repr)},
    {Py_tp_methods, g_identity_methods},
    {Py_tp_getset, g_identity_getset},
    {0, nullptr},
};

// The type omits Py_TPFLAGS_BASETYPE, so Python cannot subclass it, and the casts in self_identity
// meet exactly this layout.
PyType_Spec g_identity_spec = {
    "_kiv.Identity",
    sizeof(PyIdentity),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    g_identity_slots,
};
OnceObject g_identity_type;

// ---- module functions ---------------------------------------------------------------------

const ArgSpec kParseSpec{"parse_token", kTokenNames, 1, 1, 1};
const ArgSpec kVerifySpec{"verify_token", kTokenNames, 1, 1, 1};
const ArgSpec kExpiredSpec{"token_is_expired", kTokenNames, 1, 1, 1};

// Binds the one `token` argument and reads it as a token.
bool token_argument(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PermissionToken& out) {
    PyObject* a[1];
    if (!bind_fast(spec, args, nargs, kwnames, a)) return false;
    std::span<const std::uint8_t> bytes;
    // Stops at the first failure, so a wrong type is reported before a wrong length. The token in
    // out is usable when both steps succeed.
    return to_bytes(a[0], "token", bytes) && read_token(bytes, out);
}

// Consumes value, success or not. PyDict_SetItemString takes its own reference, so the Ref drops
// the one passed in. A null value gives false with the creator's exception still set, which lets
// parse_token pass freshly made objects without checking them.
bool set_item(PyObject* dict, const char* key, PyObject* value) {
    Ref v(value);
    return v && PyDict_SetItemString(dict, key, v.get()) == 0;
}

PyObject* parse_token(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PermissionToken t;
        if (!token_argument(kParseSpec, args, nargs, kwnames, t)) return nullptr;
        Ref scope(PyList_New(0));
        if (!scope) return nullptr;
        // Walks the known names in table order, so the list's order does not depend on how the
        // token was issued. Bits without an entry in kNamed are left out, and a scope of 0 gives
        // an empty list.
        for (const auto& [bit, text] : TokenScope::kNamed) {
            if ((t.scope & bit) == 0) continue;
            Ref name(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
            if (!name || PyList_Append(scope.get(), name.get()) < 0) return nullptr;
        }
        Ref d(PyDict_New());
        if (!d) return nullptr;
        // The && chain stops at the first failure, so no later object is made while an exception
        // is pending. That also governs scope.release(): if issuer or subject fails, it is not
        // reached and the Ref still frees the list.
        const bool ok = set_item(d.get(), "issuer", bytes_of(t.issuer.span())) &&
                        set_item(d.get(), "subject", bytes_of(t.subject.span())) &&
                        set_item(d.get(), "scope", scope.release()) &&
                        set_item(d.get(), "channel_hash", PyLong_FromUnsignedLong(t.channel_hash)) &&
                        set_item(d.get(), "not_before", PyLong_FromUnsignedLongLong(t.not_before)) &&
                        set_item(d.get(), "not_after", PyLong_FromUnsignedLongLong(t.not_after)) &&
                        set_item(d.get(), "delegation_depth", PyLong_FromUnsignedLong(t.delegation_depth)) &&
                        set_item(d.get(), "nonce", PyLong_FromUnsignedLongLong(t.nonce)) &&
                        set_item(d.get(), "signature", bytes_of(t.signature));
        return ok ? d.release() : nullptr;
    });
}

PyObject* verify_token(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PermissionToken t;
        if (!token_argument(kVerifySpec, args, nargs, kwnames, t)) return nullptr;
        // A signature that does not verify is an answer, not an error: it returns False. Bytes
        // that are not a token at all, such as 158 of them, raise in token_argument before this
        // point.
        return PyBool_FromLong(t.verify_signature().has_value());
    });
}

PyObject* token_is_expired(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PermissionToken t;
        if (!token_argument(kExpiredSpec, args, nargs, kwnames, t)) return nullptr;
        // An unexpired token gives False here even if its signature does not verify, so a caller
        // needing both answers must call verify_token too.
        return PyBool_FromLong(t.is_expired());
    });
}

const char* const kDelegateNames[] = {"signer", "parent", "new_subject", "restricted_scope"};
constexpr ArgSpec kDelegateSpec{"delegate_token", kDelegateNames, 4, 4, 4};

PyObject* delegate_token(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[4];
        if (!bind_fast(kDelegateSpec, args, nargs, kwnames, a)) return nullptr;
        PyObject* type = identity_type();
        if (type == nullptr) return nullptr;
        // Required before self_identity(a[0]), which casts without looking: unlike a method's
        // self, this argument can be any Python object.
        if (!PyObject_TypeCheck(a[0], reinterpret_cast<PyTypeObject*>(type)))
            return raise_arg_type("signer", fmt::format("expected Identity, got {}", Py_TYPE(a[0])->tp_name));
        std::span<const std::uint8_t> parent_bytes, subject_bytes;
        ScopeList scope;
        if (!to_bytes(a[1], "parent", parent_bytes) || !to_bytes(a[2], "new_subject", subject_bytes) ||
            !to_scope_list(a[3], "restricted_scope", scope))
            return nullptr;
        PermissionToken parent;
        // Decodes the parent without judging it. Whether the signer may delegate from it is
        // decided inside PermissionToken::delegate, whose refusal becomes a token exception.
        if (!read_token(parent_bytes, parent)) return nullptr;
        EntityId subject;
        std::uint32_t bits = 0;
        if (!bytes_to_entity_id(subject_bytes, subject) || !parse_scope(scope, bits)) return nullptr;
        // Signs the child with the signer's key. As with issue_token, the result goes to the
        // caller and not into the signer's cache.
        auto child = PermissionToken::delegate(parent, *self_identity(a[0]).keypair, subject, bits);
        if (!child) return token_err(child.error());
        return token_bytes(*child);
    });
}

const char* const kChannelNames[] = {"channel"};
constexpr ArgSpec kChannelSpec{"channel_hash", kChannelNames, 1, 1, 1};

PyObject* channel_hash(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[1];
        if (!bind_fast(kChannelSpec, args, nargs, kwnames, a)) return nullptr;
        std::string_view channel;
        if (!to_str(a[0], "channel", channel)) return nullptr;
        std::uint16_t hash = 0;
        if (!channel_to_hash(channel, hash)) return nullptr;
        // Lies between 0 and 65535 and can be compared with the channel_hash entry of
        // parse_token's dict, because issue_token derives its hash through the same helper.
        return PyLong_FromUnsignedLong(hash);
    });
}

}  // namespace

PyObject* identity_type() {
    return g_identity_type.get([] { return PyType_FromSpec(&g_identity_spec); });
}

// The flags must stay with functions of the four-parameter form that fastcall wraps; under other
// flags the interpreter would call them with the wrong arguments.
PyMethodDef g_token_functions[] = {
    {"parse_token", fastcall(parse_token), METH_FASTCALL | METH_KEYWORDS,
     "parse_token(token)\n--\n\nParse a serialized `PermissionToken`.\n\n"
     "Returns a dict with issuer, subject, scope (names in bit order), channel_hash, not_before, not_after, "
     "delegation_depth, nonce and signature. Neither the signature nor the validity window is checked."},
    {"verify_token", fastcall(verify_token), METH_FASTCALL | METH_KEYWORDS,
     "verify_token(token)\n--\n\nVerify a serialized token's ed25519 signature.\n\n"
     "True when the issuer's signature verifies; the validity window is not checked."},
    {"token_is_expired", fastcall(token_is_expired), METH_FASTCALL | METH_KEYWORDS,
     "token_is_expired(token)\n--\n\n`True` if the token's `not_after` has passed (host wall-clock).\n\n"
     "The signature is not checked."},
    {"delegate_token", fastcall(delegate_token), METH_FASTCALL | METH_KEYWORDS,
     "delegate_token(signer, parent, new_subject, restricted_scope)\n--\n\nDelegate a token to a new subject.\n\n"
     "`signer` must be the parent's subject; the parent must be valid now, have a delegation depth above 0 and "
     "hold the delegate scope. The child carries restricted_scope narrowed to the parent's scope, one less "
     "depth, and the parent's channel and end of validity."},
    {"channel_hash", fastcall(channel_hash), METH_FASTCALL | METH_KEYWORDS,
     "channel_hash(channel)\n--\n\nHash a channel name to its 16-bit representation."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kiv::py
