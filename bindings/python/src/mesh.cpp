// KivMesh: the mesh node for Python (construction, lifecycle, peers, routes and raw traffic).
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bus/producer_nonce.hpp"
#include "classes.hpp"
#include "identity/entity.hpp"
#include "identity/subnet.hpp"
#include "identity/token_cache.hpp"
#include "mesh/channel_registry.hpp"
#include "mesh/config.hpp"
#include "mesh/node.hpp"
#include "mesh_object.hpp"
#include "runtime/runtime.hpp"
#include "transport/router.hpp"
#include "transport/routing_table.hpp"
#include "util/bytes.hpp"
#include "util/hex.hpp"

namespace kiv::py {
namespace {

using mesh::MeshNode;
using transport::SocketAddr;

// ---- release ------------------------------------------------------------------------------

bool finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    // The public Py_IsFinalizing exists only from Python 3.13 on, which is what 0x030D0000
    // encodes; older interpreters offer the same test under the underscore name in the other
    // branch.
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

// Stops a runtime (joining its workers) and lets it go, detached where that is safe.
void release_runtime(std::shared_ptr<rt::Runtime> runtime) noexcept {
    // An empty pointer means there is nothing to stop, so callers may pass a runtime that was
    // never set.
    if (!runtime) return;
    // stop() comes before reset() because this pointer need not be the last owner: a reset alone
    // would leave the workers running for as long as another copy lives.
    auto drop = [&] {
        runtime->stop();
        runtime.reset();
    };
    if (finalizing()) {
        drop();
    } else {
        // Joining workers can take a while, and other Python threads could not run meanwhile if
        // this thread stayed attached. The guard lives to the end of the branch, so drop() must
        // not touch Python objects.
        Detached d;
        drop();
    }
}

// The order matters: the node goes first, while its runtime still exists, then the runtime is
// stopped and the registry dropped. plain_dealloc comes last because b is a reference into the
// object it frees.
void mesh_dealloc(PyObject* self) {
    auto& b = mesh_body(self);
    // A node never shut down tears itself down without waiting for its loops.
    b.node.reset();
    release_runtime(std::move(b.runtime));
    b.registry.reset();
    plain_dealloc<PyKivMesh>(self);
}

// ---- conversions --------------------------------------------------------------------------

// Hex text (either case) to bytes, with the decoder's messages.
std::expected<std::vector<std::uint8_t>, std::string> decode_hex(std::string_view s) {
    // Length is tested before content, so "abz" is reported as an odd number of digits and its 'z'
    // is never mentioned.
    if (s.size() % 2 != 0) return std::unexpected(std::string("Odd number of digits"));
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto u = static_cast<unsigned char>(s[i]);
        const bool ok = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F');
        if (!ok) {
            // The byte shown as the character of that code point.
            std::string shown;
            // The offending byte is rendered as valid UTF-8 on its own, because half of a
            // multi-byte character would make the message undecodable. For "é" (bytes C3 A9) the
            // first bad byte C3 becomes C3 83, shown as "Ã", and the position counts bytes, not
            // characters.
            if (u < 0x80) {
                shown.push_back(static_cast<char>(u));
            } else {
                shown.push_back(static_cast<char>(0xC0 | (u >> 6)));
                shown.push_back(static_cast<char>(0x80 | (u & 0x3F)));
            }
            return std::unexpected(fmt::format("Invalid character '{}' at position {}", shown, i));
        }
    }
    auto out = hex::decode(s);
    if (!out) return std::unexpected(std::string("Odd number of digits"));
    return std::move(*out);
}

// An empty result means the ValueError is already set, so callers just return nullptr. The text
// given by the caller is not repeated in the message.
std::optional<SocketAddr> parse_addr(std::string_view text) {
    auto a = SocketAddr::parse(text);
    if (!a) raise_value("invalid address: invalid socket address syntax");
    return a;
}

// Sets the identity exception and yields nullptr, so functions returning an object can return it
// directly, while the bool readers call it and then return false. The prefixes add up: a detail of
// "subnet: x" reads "identity: subnet: x".
PyObject* identity_err(std::string_view detail) {
    PyObject* type = exception_type(Exc::Identity);
    if (type == nullptr) return nullptr;
    return raise(type, fmt::format("identity: {}", detail));
}

// A private list copy of a sequence: its items stay alive whatever the conversions run.
Ref private_list(PyObject* seq) { return Ref(PySequence_List(seq)); }

// Checks types only and appends each level as a full 32-bit number; the limits on count and on
// value are applied in mesh_new. On failure out may be partly filled, and the Python error is set.
bool to_subnet_levels(PyObject* o, std::vector<std::uint32_t>& out) {
    // A str is itself a sequence and would pass the next test, then fail on its first character
    // with a confusing message, so it is turned away by name.
    if (PyUnicode_Check(o)) {
        raise_arg_type("subnet", "Can't extract `str` to `Vec`");
        return false;
    }
    if (!PySequence_Check(o)) {
        raise_arg_type("subnet", fmt::format("'{}' object cannot be converted to 'Sequence'", Py_TYPE(o)->tp_name));
        return false;
    }
    // Converting an item may run Python code that changes the caller's sequence. The copy keeps
    // the count n and the borrowed item pointers valid through the loop.
    Ref items = private_list(o);
    if (!items) return false;
    const Py_ssize_t n = PyList_GET_SIZE(items.get());
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        std::uint32_t v = 0;
        if (!to_u32(PyList_GET_ITEM(items.get(), i), "subnet", v)) return false;
        out.push_back(v);
    }
    return true;
}

// One rule dict; false with the failure set.
bool read_rule(PyObject* rule, std::optional<identity::SubnetRule>& out) {
    // dict_get has two empty outcomes: an error already set, or simply no such key. Only the
    // second gets the "missing" message, so a real error from the lookup is not overwritten.
    Ref prefix_obj = dict_get(rule, "tag_prefix");
    if (!prefix_obj) {
        if (!PyErr_Occurred()) identity_err("subnet: rule missing 'tag_prefix'");
        return false;
    }
    std::string_view prefix_view;
    if (!to_str(prefix_obj.get(), "tag_prefix", prefix_view)) return false;
    std::string prefix(prefix_view);

    Ref level_obj = dict_get(rule, "level");
    if (!level_obj) {
        if (!PyErr_Occurred()) identity_err("subnet: rule missing 'level'");
        return false;
    }
    std::uint32_t level = 0;
    if (!to_u32(level_obj.get(), "level", level)) return false;
    // Two tests give two messages: 300 fails here as too large for a byte, while 4 passes here and
    // fails the next test as outside 0..=3. Together they make the narrowing cast below lossless.
    if (level > 255) {
        identity_err(fmt::format("subnet: rule level value {} exceeds u8 range", level));
        return false;
    }
    if (level > 3) {
        identity_err(fmt::format("subnet: rule level must be 0..=3, got {}", level));
        return false;
    }
    identity::SubnetRule built(std::move(prefix), static_cast<std::uint8_t>(level));

    Ref values = dict_get(rule, "values");
    if (!values && PyErr_Occurred()) return false;
    // A missing 'values' and an explicit None mean the same: the rule is kept with no value
    // mappings.
    if (values && values.get() != Py_None) {
        if (!PyDict_Check(values.get())) {
            PyErr_SetString(PyExc_TypeError, "subnet: rule 'values' must be a dict");
            return false;
        }
        // A snapshot of the pairs, owned here: converting a value cannot free a key or value.
        Ref pairs(PyDict_Items(values.get()));
        if (!pairs) return false;
        const Py_ssize_t n = PyList_GET_SIZE(pairs.get());
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* pair = PyList_GET_ITEM(pairs.get(), i);
            std::string_view key_view;
            if (!to_str(PyTuple_GET_ITEM(pair, 0), "values", key_view)) return false;
            // The text is copied because the rule takes ownership of its key, and the error
            // messages below still need it before the move.
            std::string key(key_view);
            std::uint32_t v = 0;
            if (!to_u32(PyTuple_GET_ITEM(pair, 1), "values", v)) return false;
            if (v > 255) {
                identity_err(fmt::format("subnet: rule value for {} value {} exceeds u8 range", key, v));
                return false;
            }
            // Zero is refused here, so with the test above only 1 to 255 reaches try_map and the
            // cast to a byte loses nothing.
            if (v == 0) {
                identity_err(fmt::format("subnet: rule value for {} must be in 1..=255 (0 is reserved)", py::quoted(key)));
                return false;
            }
            // try_map consumes the rule and returns the extended one, so the result has to be
            // assigned back; built is not usable between the move and the assignment.
            built = std::move(built).try_map(std::move(key), static_cast<std::uint8_t>(v));
        }
    }
    out.emplace(std::move(built));
    return true;
}

// A null result means failure with the Python error set. A dict without 'rules', or with None
// there, is no failure: it gives a non-null policy that holds no rules.
std::shared_ptr<const identity::SubnetPolicy> read_policy(PyObject* policy) {
    identity::SubnetPolicy out;
    Ref rules = dict_get(policy, "rules");
    if (!rules && PyErr_Occurred()) return nullptr;
    if (rules && rules.get() != Py_None) {
        // Stricter than the subnet argument, which takes other sequences too: here a tuple of
        // rules is a TypeError.
        if (!PyList_Check(rules.get())) {
            PyErr_SetString(PyExc_TypeError, "subnet: 'rules' must be a list");
            return nullptr;
        }
        // Looking up keys and converting values may run Python code that alters the caller's list,
        // so the loop walks a copy and the borrowed rule pointer stays alive.
        Ref items = private_list(rules.get());
        if (!items) return nullptr;
        const Py_ssize_t n = PyList_GET_SIZE(items.get());
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* rule = PyList_GET_ITEM(items.get(), i);
            if (!PyDict_Check(rule)) {
                PyErr_SetString(PyExc_TypeError, "subnet: each rule must be a dict");
                return nullptr;
            }
            // The rule is built into an optional so that read_rule can report failure through its
            // bool and leave nothing half-built behind.
            std::optional<identity::SubnetRule> r;
            if (!read_rule(rule, r)) return nullptr;
            // Levels are checked above, so adding cannot fail.
            out = std::move(out).add_rule(std::move(*r));
        }
    }
    return std::make_shared<const identity::SubnetPolicy>(std::move(out));
}

// ---- construction -------------------------------------------------------------------------

const char* const kNewNames[] = {
    "bind_addr",      "psk",    "heartbeat_interval_ms", "session_timeout_ms",
    "num_shards",     "identity_seed", "capability_gc_interval_ms", "require_signed_capabilities",
    "subnet",         "subnet_policy", "reflex_override", "try_port_mapping",
};
// The counts go with kNewNames: twelve names, of which the leading two, bind_addr and psk, are
// required. Adding a parameter means changing the names, these counts, the array in mesh_new and
// the indices in convert_args together.
const ArgSpec kNewSpec{"KivMesh", kNewNames, 12, 2, 12};

// Arguments after type conversion but before checks on their meaning. An empty optional means the
// caller left the parameter out, and mesh_new then picks the default. The string views and the
// seed span point into the argument objects, so a MeshArgs must not outlive the call.
struct MeshArgs {
    std::string_view bind_addr;
    std::string_view psk;
    std::optional<std::uint64_t> heartbeat_ms, session_ms, gc_ms;
    std::optional<std::uint16_t> num_shards;
    std::optional<std::span<const std::uint8_t>> seed;
    std::optional<bool> require_signed;
    std::optional<std::vector<std::uint32_t>> subnet;
    PyObject* policy = nullptr;  // borrowed from the call's arguments
};

// Position i in a and in n must name the same parameter. Conversion runs from left to right and
// stops at the first failure, so with several bad arguments the earliest is the one reported.
bool convert_args(PyObject* const* a, MeshArgs& m) {
    const char* const* n = kNewNames;
    if (!to_str(a[0], n[0], m.bind_addr) || !to_str(a[1], n[1], m.psk) || !opt_u64(a[2], n[2], m.heartbeat_ms) ||
        !opt_u64(a[3], n[3], m.session_ms) || !opt_u16(a[4], n[4], m.num_shards)) {
        return false;
    }
    // Only the type is settled here; the length of 32 is checked in mesh_new just before the seed
    // is used.
    if (!absent(a[5])) {
        std::span<const std::uint8_t> s;
        if (!to_bytes(a[5], n[5], s)) return false;
        m.seed = s;
    }
    if (!opt_u64(a[6], n[6], m.gc_ms) || !opt_bool(a[7], n[7], m.require_signed)) return false;
    // An omitted subnet leaves the optional empty, while an empty list yields an engaged optional
    // with no levels. mesh_new accepts the first and rejects the second.
    if (!absent(a[8])) {
        m.subnet.emplace();
        if (!to_subnet_levels(a[8], *m.subnet)) return false;
    }
    if (!absent(a[9])) {
        if (!PyDict_Check(a[9])) {
            raise_arg_type(n[9], fmt::format("'{}' object cannot be converted to 'PyDict'", Py_TYPE(a[9])->tp_name));
            return false;
        }
        // The dict is only remembered at this point; read_policy walks it later, after the
        // address, key and subnet checks have passed.
        m.policy = a[9];
    }
    std::optional<std::string_view> reflex;
    std::optional<bool> port_mapping;
    // Accepted for compatibility; they change nothing.
    return opt_str(a[10], n[10], reflex) && opt_bool(a[11], n[11], port_mapping);
}

// Builds everything in locals and creates the Python object last, so no half-made KivMesh is ever
// visible. The cheap checks on address, key, subnet and policy come before the runtime exists and
// can return without any cleanup.
PyObject* mesh_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        PyObject* a[12];
        if (!bind_tuple(kNewSpec, args, kwargs, a)) return nullptr;
        MeshArgs m;
        if (!convert_args(a, m)) return nullptr;

        auto bind = parse_addr(m.bind_addr);
        if (!bind) return nullptr;
        auto psk_bytes = decode_hex(m.psk);
        if (!psk_bytes) return raise_value(fmt::format("invalid PSK hex: {}", psk_bytes.error()));
        // The check guards the copy below, which writes as many bytes as were decoded into a
        // 32-byte key. The 64 digits of "42" * 32 decode to 32 bytes and pass.
        if (psk_bytes->size() != 32) return raise_value("PSK must be 32 bytes (64 hex chars)");
        mesh::Psk psk;
        std::copy(psk_bytes->begin(), psk_bytes->end(), psk.span().begin());
        std::fill(psk_bytes->begin(), psk_bytes->end(), std::uint8_t{0});

        mesh::MeshNodeConfig config(*bind, psk);
        // The defaults apply only to omitted arguments: an explicit 0 engages the optional and is
        // passed on as zero milliseconds, not replaced by five seconds.
        config.heartbeat_interval = m.heartbeat_ms ? mesh::from_millis(*m.heartbeat_ms) : std::chrono::seconds(5);
        config.session_timeout = m.session_ms ? mesh::from_millis(*m.session_ms) : std::chrono::seconds(30);
        config.capability_gc_interval = m.gc_ms ? mesh::from_millis(*m.gc_ms) : std::chrono::seconds(60);
        config.require_signed_capabilities = m.require_signed.value_or(true);
        config.num_shards = m.num_shards.value_or(4);

        if (m.subnet) {
            const auto& levels = *m.subnet;
            if (levels.empty()) return identity_err("subnet: levels must have at least one entry");
            // The upper bound also protects the packing below: with more than four entries, 3 - i
            // would wrap around and the shift would be out of range.
            if (levels.size() > 4)
                return identity_err(fmt::format("subnet: levels must have at most 4 entries, got {}", levels.size()));
            std::uint32_t packed = 0;
            for (std::size_t i = 0; i < levels.size(); ++i) {
                if (levels[i] > 255)
                    return identity_err(fmt::format("subnet: level {} value {} exceeds u8 range", i, levels[i]));
                // The first level lands in the highest byte and unused levels stay zero. For [3,
                // 7], 3 is shifted by 24 and 7 by 16, giving 0x03070000. The test above keeps each
                // level within its own byte.
                packed |= levels[i] << (8 * (3 - i));
            }
            config.subnet = identity::SubnetId(packed);
        }
        if (m.policy != nullptr) {
            // Null here means the Python error is already set, so it must not be replaced with
            // another message.
            config.subnet_policy = read_policy(m.policy);
            if (!config.subnet_policy) return nullptr;
        }

        // From this point on there are workers to join, so the error returns below hand the
        // runtime to release_runtime before leaving.
        auto made = rt::Runtime::create("kiv-mesh-py");
        if (!made) return raise_runtime(fmt::format("runtime: {}", made.error()));
        std::shared_ptr<rt::Runtime> runtime = std::move(*made);

        // first<32>() on the seed requires at least 32 bytes and does not report a shorter one, so
        // this test has to stay ahead of the keypair.
        if (m.seed && m.seed->size() != 32) {
            release_runtime(std::move(runtime));
            return raise_value(fmt::format("identity_seed must be 32 bytes, got {}", m.seed->size()));
        }
        // A seed gives the same identity on every construction; without one each KivMesh gets a
        // freshly generated identity.
        identity::EntityKeypair keypair = m.seed ? identity::EntityKeypair::from_bytes(m.seed->first<32>())
                                                 : identity::EntityKeypair::generate();

        auto created = run_blocking(*runtime, MeshNode::create(std::move(keypair), std::move(config)));
        // Two layers can fail: an empty outer result means run_blocking did not finish and the
        // Python error is set, while an inner error comes from the node and still has to be turned
        // into an exception.
        if (!created || !*created) {
            std::string failure = created ? (*created).error().display() : std::string();
            release_runtime(std::move(runtime));
            // The pending Python error is passed on as it stands; raising the MeshNode message
            // here would hide it.
            if (!created) return nullptr;
            return raise_runtime(fmt::format("MeshNode: {}", failure));
        }
        std::shared_ptr<MeshNode> node = std::move(**created);

        // The registry is shared: the node gets one reference and the Python object keeps another,
        // so both see the same channel configurations. It and the token cache are installed before
        // the object exists, so no Python call can meet a node without them.
        auto registry = std::make_shared<mesh::ChannelConfigRegistry>();
        node->install_channel_configs(registry);
        node->install_token_cache(std::make_shared<identity::TokenCache>());

        PyKivMesh* k = new_instance<PyKivMesh>(reinterpret_cast<PyObject*>(type));
        if (k == nullptr) {
            // Same order as in mesh_dealloc: the node is let go before its runtime is stopped.
            node.reset();
            release_runtime(std::move(runtime));
            return nullptr;
        }
        k->body.node = std::move(node);
        k->body.runtime = std::move(runtime);
        k->body.registry = std::move(registry);
        return reinterpret_cast<PyObject*>(k);
    });
}

// ---- identity getters and counters --------------------------------------------------------

PyObject* mesh_node_id(PyObject* self, void*) {
    // The pattern of the node accessors: u.node() may be used only after acquire_node has
    // succeeded, and the use lasts until u goes out of scope. A false result returns nullptr with
    // the error set.
    SharedUse u(mesh_body(self));
    if (!u.acquire_node()) return nullptr;
    return PyLong_FromUnsignedLongLong(u.node().node_id);
}

PyObject* mesh_entity_id(PyObject* self, void*) {
    SharedUse u(mesh_body(self));
    if (!u.acquire_node()) return nullptr;
    const auto& id = u.node().entity_id();
    // The bytes are copied into the new Python object, so the result stays valid after the node is
    // gone.
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(id.data()), 32);
}

PyObject* mesh_public_key(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        SharedUse u(mesh_body(self));
        if (!u.acquire_node()) return nullptr;
        return str_from_utf8(hex::encode(u.node().static_public_key()));
    });
}

PyObject* mesh_peer_count(PyObject* self, PyObject*) {
    SharedUse u(mesh_body(self));
    if (!u.acquire_node()) return nullptr;
    return PyLong_FromSize_t(u.node().peers->size());
}

PyObject* mesh_discovered_nodes(PyObject* self, PyObject*) {
    SharedUse u(mesh_body(self));
    if (!u.acquire_node()) return nullptr;
    return PyLong_FromSize_t(u.node().proximity->node_count());
}

// Uses plain acquire and tests node_ref itself, so printing a mesh that was shut down gives
// "KivMesh(shutdown)" where the other getters fail.
PyObject* mesh_repr(PyObject* self) {
    return guarded([&]() -> PyObject* {
        SharedUse u(mesh_body(self));
        if (!u.acquire()) return nullptr;
        if (!u.node_ref()) return PyUnicode_FromString("KivMesh(shutdown)");
        const MeshNode& n = u.node();
        return str_from_utf8(fmt::format("KivMesh(addr={}, peers={}, nodes={})", n.local_addr().to_string(),
                                         n.peers->size(), n.proximity->node_count()));
    });
}

// ---- lifecycle ----------------------------------------------------------------------------

rt::Task<int> start_on_runtime(std::shared_ptr<MeshNode> node) {
    node->start();
    co_return 0;
}

PyObject* mesh_start(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        SharedUse u(mesh_body(self));
        if (!u.acquire_node()) return nullptr;
        // start spawns the node's loops beside the caller, so it runs on the object's runtime.
        if (!run_blocking(*u.runtime(), start_on_runtime(u.node_ref()))) return nullptr;
        Py_RETURN_NONE;
    });
}

// Takes the node out of the object under exclusive use, then waits for it to stop. The runtime
// stays in the object until mesh_dealloc, since only the node is finished here.
PyObject* mesh_shutdown(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        auto& b = mesh_body(self);
        ExclusiveUse u(b);
        if (!u.acquire()) return nullptr;
        // Moving the node out first is what makes a second call a no-op: it finds an empty pointer
        // and returns None. This also holds after a failed shutdown, so the error is raised once
        // and cannot be retried.
        std::shared_ptr<MeshNode> node = std::move(b.node);
        if (!node) Py_RETURN_NONE;
        auto done = run_blocking(*b.runtime, node->shutdown());
        // The last local reference is dropped before the result is examined, so the node is
        // released on the error paths as well.
        node.reset();
        if (!done) return nullptr;
        if (!*done) return raise_runtime(fmt::format("shutdown: {}", done->error().display()));
        Py_RETURN_NONE;
    });
}

// Returns the same object and does not start it; a with block still has to call start(). As only
// acquire is asked for, entering a mesh that was already shut down does not fail for lack of a
// node.
PyObject* mesh_enter(PyObject* self, PyObject*) {
    SharedUse u(mesh_body(self));
    if (!u.acquire()) return nullptr;
    return Py_NewRef(self);
}

const char* const kExitNames[] = {"_exc_type", "_exc_val", "_exc_tb"};
const ArgSpec kExitSpec{"KivMesh.__exit__", kExitNames, 3, 3, 3};

// Runs the ordinary shutdown, so leaving a with block after an explicit shutdown() is harmless.
// The three arguments are bound only to check the call. Returning False lets an exception from the
// block propagate; if shutdown itself fails, its error is raised instead.
PyObject* mesh_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[3];
    if (!bind_fast(kExitSpec, args, nargs, kwnames, a)) return nullptr;
    Ref done(mesh_shutdown(self, nullptr));
    if (!done) return nullptr;
    Py_RETURN_FALSE;
}

// ---- peers, routes and raw traffic --------------------------------------------------------

const char* const kConnectNames[] = {"peer_addr", "peer_public_key", "peer_node_id"};
const ArgSpec kConnectSpec{"KivMesh.connect", kConnectNames, 3, 3, 3};

// The arguments are fully checked before the object is acquired, so a malformed address or key is
// reported even on a mesh that was shut down.
PyObject* mesh_connect(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[3];
        if (!bind_fast(kConnectSpec, args, nargs, kwnames, a)) return nullptr;
        std::string_view addr_text, key_text;
        std::uint64_t peer_id = 0;
        if (!to_str(a[0], "peer_addr", addr_text) || !to_str(a[1], "peer_public_key", key_text) ||
            !to_u64(a[2], "peer_node_id", peer_id)) {
            return nullptr;
        }
        auto addr = parse_addr(addr_text);
        if (!addr) return nullptr;
        auto key_bytes = decode_hex(key_text);
        if (!key_bytes) return raise_value(fmt::format("invalid hex: {}", key_bytes.error()));
        // Hex of any even length decodes, so the size is checked separately; it also keeps the
        // copy below within the fixed-size key.
        if (key_bytes->size() != 32) return raise_value("public key must be 32 bytes");
        mesh::StaticKey key{};
        std::copy(key_bytes->begin(), key_bytes->end(), key.begin());

        SharedUse u(mesh_body(self));
        if (!u.acquire_node()) return nullptr;
        // Own references to the node and the runtime are held for the whole handshake, so neither
        // can vanish while this call waits, whatever happens to the object's fields.
        std::shared_ptr<MeshNode> node = u.node_ref();
        std::shared_ptr<rt::Runtime> runtime = u.runtime();
        auto r = run_detached(*runtime, node->connect(*addr, key, peer_id));
        // An empty outer result has the Python error set already; an error inside it comes from
        // the node and is raised with the "connect: " prefix. accept and push_to unpack their
        // results the same way.
        if (!r) return nullptr;
        if (!*r) return raise_runtime(fmt::format("connect: {}", r->error().display()));
        Py_RETURN_NONE;
    });
}

const char* const kAcceptNames[] = {"peer_node_id"};
const ArgSpec kAcceptSpec{"KivMesh.accept", kAcceptNames, 1, 1, 1};

// The caller names the node id it expects, and the call waits until the node's accept finishes.
// The value it yields is returned as text, unlike connect, which returns None.
PyObject* mesh_accept(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[1];
        if (!bind_fast(kAcceptSpec, args, nargs, kwnames, a)) return nullptr;
        std::uint64_t peer_id = 0;
        if (!to_u64(a[0], "peer_node_id", peer_id)) return nullptr;
        SharedUse u(mesh_body(self));
        if (!u.acquire_node()) return nullptr;
        std::shared_ptr<MeshNode> node = u.node_ref();
        std::shared_ptr<rt::Runtime> runtime = u.runtime();
        auto r = run_detached(*runtime, node->accept(peer_id));
        if (!r) return nullptr;
        if (!*r) return raise_runtime(fmt::format("accept: {}", r->error().display()));
        return str_from_utf8((*r)->to_string());
    });
}

const char* const kPushNames[] = {"peer_addr", "json"};
const ArgSpec kPushSpec{"KivMesh.push_to", kPushNames, 2, 2, 2};

// Unlike connect, this acquires the node before parsing the address, so on a mesh that was shut
// down that error comes first, even with a malformed address.
PyObject* mesh_push_to(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[2];
        if (!bind_fast(kPushSpec, args, nargs, kwnames, a)) return nullptr;
        std::string_view addr_text, json;
        if (!to_str(a[0], "peer_addr", addr_text) || !to_str(a[1], "json", json)) return nullptr;
        SharedUse u(mesh_body(self));
        if (!u.acquire_node()) return nullptr;
        auto addr = parse_addr(addr_text);
        if (!addr) return nullptr;
        Batch batch;
        // The view points into the caller's str, so the batch gets its own copy of the bytes. The
        // text is sent as given: nothing here checks that it is valid JSON.
        batch.events.push_back(InternalEvent{Bytes::copy_from(json), 0, 0});
        batch.first_sequence = 0;
        batch.producer_nonce = batch_process_nonce();
        batch.shard_id = 0;
        // No separate node reference is taken, because the call blocks here and u remains in use
        // until the send has finished.
        auto r = run_blocking(*u.runtime(), u.node().send_to_peer(*addr, std::move(batch)));
        if (!r) return nullptr;
        if (!*r) return raise_runtime(fmt::format("send: {}", r->error().display()));
        Py_RETURN_NONE;
    });
}

const char* const kRouteNames[] = {"dest_node_id", "next_hop_addr"};
const ArgSpec kRouteSpec{"KivMesh.add_route", kRouteNames, 2, 2, 2};

PyObject* mesh_add_route(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[2];
        if (!bind_fast(kRouteSpec, args, nargs, kwnames, a)) return nullptr;
        std::uint64_t dest = 0;
        std::string_view hop_text;
        if (!to_u64(a[0], "dest_node_id", dest) || !to_str(a[1], "next_hop_addr", hop_text)) return nullptr;
        SharedUse u(mesh_body(self));
        if (!u.acquire_node()) return nullptr;
        auto hop = parse_addr(hop_text);
        if (!hop) return nullptr;
        // Only writes to the routing table, so it needs no runtime and does not wait. Nothing here
        // checks that the next hop is a connected peer.
        u.node().router->table()->add_route(dest, *hop);
        Py_RETURN_NONE;
    });
}

const char* const kPollNames[] = {"limit"};
const ArgSpec kPollSpec{"KivMesh.poll", kPollNames, 1, 1, 1};

PyObject* mesh_poll(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[1];
        if (!bind_fast(kPollSpec, args, nargs, kwnames, a)) return nullptr;
        std::uint64_t limit = 0;
        if (!to_u64(a[0], "limit", limit)) return nullptr;
        SharedUse u(mesh_body(self));
        if (!u.acquire_node()) return nullptr;
        // Refused on runtime threads although nothing below blocks. The test comes before the
        // poll, so no events are taken and then lost.
        if (rt::in_runtime_thread()) return raise_panic(kRuntimeInRuntime);
        // A poll never waits, so it runs right here; the node reserves by what it takes, never by
        // the limit.
        return new_stored_event_list(u.node().poll_shard_now(0, static_cast<std::size_t>(limit)).events);
    });
}

// ---- the type -----------------------------------------------------------------------------

PyGetSetDef g_mesh_getset[] = {
    {"node_id", mesh_node_id, nullptr, "Get this node's ID.", nullptr},
    {"entity_id", mesh_entity_id, nullptr,
     "Get this node's 32-byte ed25519 entity id. Matches\n`Identity.from_seed(seed).entity_id` when the mesh was\n"
     "constructed with `identity_seed=seed`.",
     nullptr},
    {"public_key", mesh_public_key, nullptr, "Get this node's Noise public key (hex-encoded).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The methods of this file; those of streams, channels and capabilities live in files of their own.
const PyMethodDef g_mesh_methods[] = {
    {"start", mesh_start, METH_NOARGS, "start($self)\n--\n\nStart the receive loop and heartbeats."},
    {"shutdown", mesh_shutdown, METH_NOARGS,
     "shutdown($self)\n--\n\nShutdown the mesh node. Idempotent \xe2\x80\x94 a second call is a no-op."},
    {"__enter__", mesh_enter, METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", fastcall(mesh_exit), METH_FASTCALL | METH_KEYWORDS,
     "__exit__($self, _exc_type, _exc_val, _exc_tb)\n--\n\n"},
    {"peer_count", mesh_peer_count, METH_NOARGS, "peer_count($self)\n--\n\nNumber of connected peers."},
    {"discovered_nodes", mesh_discovered_nodes, METH_NOARGS,
     "discovered_nodes($self)\n--\n\nNumber of nodes discovered via pingwave."},
    {"connect", fastcall(mesh_connect), METH_FASTCALL | METH_KEYWORDS,
     "connect($self, peer_addr, peer_public_key, peer_node_id)\n--\n\nConnect to a peer (initiator side)."},
    {"accept", fastcall(mesh_accept), METH_FASTCALL | METH_KEYWORDS,
     "accept($self, peer_node_id)\n--\n\nAccept an incoming connection (responder side)."},
    {"push_to", fastcall(mesh_push_to), METH_FASTCALL | METH_KEYWORDS,
     "push_to($self, peer_addr, json)\n--\n\nSend raw JSON to a direct peer."},
    {"add_route", fastcall(mesh_add_route), METH_FASTCALL | METH_KEYWORDS,
     "add_route($self, dest_node_id, next_hop_addr)\n--\n\nAdd a route."},
    {"poll", fastcall(mesh_poll), METH_FASTCALL | METH_KEYWORDS,
     "poll($self, limit)\n--\n\nPoll for received events."},
};

// The class's whole method table, built once with the type and kept for the process.
PyMethodDef* all_methods() {
    // The type's method descriptors keep pointers into this array, so it must live as long as the
    // process and never grow after it is built; a static vector filled by one initializer gives
    // both.
    static std::vector<PyMethodDef> table = [] {
        std::vector<PyMethodDef> t(std::begin(g_mesh_methods), std::end(g_mesh_methods));
        for (const auto& m : mesh_stream_methods()) t.push_back(m);
        for (const auto& m : mesh_channel_methods()) t.push_back(m);
        for (const auto& m : mesh_capability_methods()) t.push_back(m);
        // The all-null entry ends the table: Python finds the length by scanning for it, so it has
        // to stay last, after the methods of the other groups.
        t.push_back({nullptr, nullptr, 0, nullptr});
        return t;
    }();
    return table.data();
}

// Not const, because kiv_mesh_type fills in the method table slot before the type is made.
PyType_Slot g_mesh_slots[] = {
    {Py_tp_doc,
     const_cast<char*>(
         "KivMesh(bind_addr, psk, heartbeat_interval_ms=None, session_timeout_ms=None, num_shards=None, "
         "identity_seed=None, capability_gc_interval_ms=None, require_signed_capabilities=None, subnet=None, "
         "subnet_policy=None, reflex_override=None, try_port_mapping=None)\n--\n\n"
         "A multi-peer mesh node for Python.\n\n"
         "Manages encrypted connections to multiple peers over a single\n"
         "UDP socket with automatic failure detection and rerouting.\n\n"
         "Example:\n"
         "    >>> from _kiv import KivMesh\n"
         "    >>> node = KivMesh(\"127.0.0.1:9000\", \"42\" * 32)\n"
         "    >>> print(node.public_key)\n"
         "    >>> node.connect(\"127.0.0.1:9001\", peer_public_key, peer_node_id)\n"
         "    >>> node.start()\n"
         "    >>> node.push_to(\"127.0.0.1:9001\", '{\"token\": \"hello\"}')\n"
         "    >>> events = node.poll(100)\n"
         "    >>> node.shutdown()")},
    {Py_tp_new, reinterpret_cast<void*>(mesh_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(mesh_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(mesh_repr)},
    {Py_tp_getset, g_mesh_getset},
    {Py_tp_methods, nullptr},  // all_methods(), set when the type is made
    {0, nullptr},
};

// Without the BASETYPE flag Python code cannot subclass KivMesh, so mesh_new only ever receives
// this very type. Immutability keeps scripts from replacing its methods.
PyType_Spec g_mesh_spec = {
    "_kiv.KivMesh",
    sizeof(PyKivMesh),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    g_mesh_slots,
};
OnceObject g_mesh_type;

}  // namespace

PyObject* kiv_mesh_type() {
    return g_mesh_type.get([] {
        // The slot is found by its id, not by a fixed index, so entries can be reordered freely.
        // It must be filled before PyType_FromSpec reads the array; the zero slot ends the search.
        for (PyType_Slot* slot = g_mesh_slots; slot->slot != 0; ++slot)
            if (slot->slot == Py_tp_methods) slot->pfunc = all_methods();
        return PyType_FromSpec(&g_mesh_spec);
    });
}

}  // namespace kiv::py
