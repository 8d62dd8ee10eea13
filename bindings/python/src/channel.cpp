// KivMesh channels: registering this node's channel settings, joining and leaving other nodes'
// channels, publishing, and the one mapping of channel failures to the module's exceptions.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "capability_dict.hpp"
#include "classes.hpp"
#include "identity/token.hpp"
#include "mesh/channel_config.hpp"
#include "mesh/channel_name.hpp"
#include "mesh/channel_registry.hpp"
#include "mesh/publish.hpp"
#include "mesh/visibility.hpp"
#include "mesh_object.hpp"
#include "util/bytes.hpp"
#include "util/utf8.hpp"

namespace kiv::py {
namespace {

using mesh::ChannelConfig;
using mesh::ChannelId;
using mesh::ChannelName;

// Returns a PyObject pointer so that method bodies can hand the result straight back. If the
// exception type cannot be obtained, nothing is raised here and null is returned.
PyObject* raise_channel(Exc which, std::string_view message) {
    PyObject* type = exception_type(which);
    if (type == nullptr) return nullptr;
    return raise(type, message);
}

// ---- failures -----------------------------------------------------------------------------

// Unicode's White_Space property.
bool unicode_space(char32_t c) noexcept {
    // U+200B, the zero-width space, does not have the property, so the range stops at U+200A.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Walks the text by whole characters, because a space such as U+3000 takes three UTF-8 bytes and
// cannot be recognised bytewise. The result is a view into s and lives only as long as its text.
std::string_view trim_unicode_space(std::string_view s) {
    // The value s.size() in first means that no visible character has been seen yet. It also
    // covers empty input, where the loop does not run.
    std::size_t first = s.size(), end = 0;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = 1;
        const char32_t c = utf8::scalar_at(s, i, &len);
        if (!unicode_space(c)) {
            if (first == s.size()) first = i;
            // The end moves past each visible character, so inner spaces are kept. For " a b "
            // first is 1 and end is 4, which gives "a b".
            end = i + len;
        }
        i += len;
    }
    return first == s.size() ? std::string_view() : s.substr(first, end - first);
}

// This must match the start of the node's message exactly. Otherwise a refusal falls through to
// the general ChannelError, and even an unauthorized one no longer raises ChannelAuthError.
constexpr std::string_view kRejected = "membership request rejected: ";

// The exception for a failed channel operation of the node: always ChannelError or its subclass
// ChannelAuthError.
PyObject* adapter_to_channel_pyerr(const AdapterError& e) {
    // Both the kind and the prefix must match, so ordinary connection errors keep their own text
    // in the last return.
    if (e.kind() == AdapterError::Kind::Connection && e.message().starts_with(kRejected)) {
        const std::string_view reason = trim_unicode_space(std::string_view(e.message()).substr(kRejected.size()));
        // The reasons are compared as exact text, including the "Some(...)" wrapper. Only this one
        // maps to the subclass, so callers can catch missing permission separately.
        if (reason == "Some(Unauthorized)") return raise_channel(Exc::ChannelAuth, "channel: unauthorized");
        if (reason == "Some(UnknownChannel)") return raise_channel(Exc::Channel, "channel: unknown channel");
        if (reason == "Some(RateLimited)") return raise_channel(Exc::Channel, "channel: rate limited");
        if (reason == "Some(TooManyChannels)") return raise_channel(Exc::Channel, "channel: too many channels");
        // An unlisted reason is passed on as it is; "None", for instance, gives "channel: rejected
        // (None)".
        return raise_channel(Exc::Channel, fmt::format("channel: rejected ({})", reason));
    }
    return raise_channel(Exc::Channel, fmt::format("channel: {}", e.display()));
}

// ---- conversions --------------------------------------------------------------------------

bool opt_u8(PyObject* o, const char* name, std::optional<std::uint8_t>& out) {
    // The converter is a template argument, so to_u8 decides which values fit and raises for the
    // others. None or an omitted argument leaves out empty.
    return to_optional<std::uint8_t, to_u8>(o, name, out);
}
bool opt_u32(PyObject* o, const char* name, std::optional<std::uint32_t>& out) {
    return to_optional<std::uint32_t, to_u32>(o, name, out);
}

// None or a dict; only the type is checked here, the contents after the name.
bool opt_dict(PyObject* o, const char* name, PyObject*& out) {
    // Null on success means that no dict was given, which callers distinguish from an empty dict.
    out = nullptr;
    if (absent(o)) return true;
    if (!PyDict_Check(o)) {
        raise_arg_type(name, fmt::format("'{}' object cannot be converted to 'PyDict'", Py_TYPE(o)->tp_name));
        return false;
    }
    // A borrowed pointer: the caller of the method holds the arguments for the length of the call,
    // so no reference is taken.
    out = o;
    return true;
}

// The validated name, or none with ChannelError "channel: invalid name: ..." set.
std::optional<ChannelName> channel_name(std::string_view text) {
    auto name = ChannelName::create(text);
    if (!name) {
        // The return value is dropped on purpose. The pending exception carries the failure, and
        // the empty optional tells the caller to return null.
        raise_channel(Exc::Channel, fmt::format("channel: invalid name: {}", name.error().display()));
        return std::nullopt;
    }
    return std::move(*name);
}

// ---- register_channel ---------------------------------------------------------------------

const char* const kRegisterNames[] = {"name",     "visibility",   "reliable",     "require_token",
                                      "priority", "max_rate_pps", "publish_caps", "subscribe_caps"};
// Eight parameters, of which one is required and one may be passed by position; the rest are
// keyword-only, as in the method's signature text.
const ArgSpec kRegisterSpec{"KivMesh.register_channel", kRegisterNames, 8, 1, 1};

PyObject* mesh_register_channel(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[8];
        if (!bind_fast(kRegisterSpec, args, nargs, kwnames, a)) return nullptr;
        const char* const* n = kRegisterNames;
        std::string_view name_text;
        std::optional<std::string_view> visibility;
        std::optional<bool> reliable, require_token;
        std::optional<std::uint8_t> priority;
        std::optional<std::uint32_t> max_rate;
        PyObject* publish_caps = nullptr;
        PyObject* subscribe_caps = nullptr;
        // Arguments are converted in declared order and the first bad one raises. All type errors
        // therefore come before the node is acquired and before any ChannelError about contents.
        if (!to_str(a[0], n[0], name_text) || !opt_str(a[1], n[1], visibility) || !opt_bool(a[2], n[2], reliable) ||
            !opt_bool(a[3], n[3], require_token) || !opt_u8(a[4], n[4], priority) ||
            !opt_u32(a[5], n[5], max_rate) || !opt_dict(a[6], n[6], publish_caps) ||
            !opt_dict(a[7], n[7], subscribe_caps)) {
            return nullptr;
        }
        // Registration needs only the registry, which outlives shutdown.
        SharedUse u(mesh_body(self));
        if (!u.acquire()) return nullptr;

        auto name = channel_name(name_text);
        if (!name) return nullptr;
        // Each call starts from a fresh configuration. Registering a channel again does not merge
        // with its earlier settings: options left out return to their defaults.
        ChannelConfig config{ChannelId(std::move(*name))};
        if (visibility) {
            auto v = mesh::parse_visibility(*visibility);
            if (!v) {
                // The offending text is quoted back together with the accepted spellings, so an
                // addition to parse_visibility needs a change here as well.
                return raise_channel(Exc::Channel,
                                     fmt::format("channel: invalid visibility {} (expected subnet-local | "
                                                 "parent-visible | exported | global)",
                                                 quoted(*visibility)));
            }
            config.visibility = *v;
        }
        if (reliable) config.reliable = *reliable;
        if (require_token) config.require_token = *require_token;
        if (priority) config.priority = *priority;
        // Assigned without a test because both sides are optional: leaving the argument out stores
        // "no value".
        config.max_rate_pps = max_rate;
        if (publish_caps != nullptr) {
            config.publish_caps = capability_filter_from_py(publish_caps);
            // An empty optional here means that the conversion raised, not that there is no
            // filter. The latter is the null pointer case, which skips the block.
            if (!config.publish_caps) return nullptr;
        }
        if (subscribe_caps != nullptr) {
            config.subscribe_caps = capability_filter_from_py(subscribe_caps);
            if (!config.subscribe_caps) return nullptr;
        }
        // The only change to shared state, made last, so a call that raises leaves the registry as
        // it was.
        u.registry()->insert(std::move(config));
        Py_RETURN_NONE;
    });
}

// ---- subscribe_channel, unsubscribe_channel -----------------------------------------------

// Sends the membership request and waits for the publisher's answer, detached.
PyObject* membership(SharedUse& u, std::uint64_t publisher, ChannelName channel, mesh::MembershipOp op,
                     std::optional<Bytes> token) {
    // Owned references keep the node and the runtime alive while the GIL is released and other
    // threads may run, including one that shuts the node down.
    std::shared_ptr<mesh::MeshNode> node = u.node_ref();
    std::shared_ptr<rt::Runtime> runtime = u.runtime();
    auto r = run_detached(*runtime, node->send_membership_request(publisher, std::move(channel), op, std::move(token)));
    // There are two layers of failure. An empty outer result means the wait itself ended with a
    // Python exception already set; an inner error comes from the node and still has to be turned
    // into one.
    if (!r) return nullptr;
    if (!*r) return adapter_to_channel_pyerr(r->error());
    Py_RETURN_NONE;
}

// Shared by both methods. The unsubscribe spec uses only the first two names, so passing a token
// there is an argument error.
const char* const kSubscribeNames[] = {"publisher_node_id", "channel", "token"};
// Three parameters, two of them required, and all three may be given by position.
const ArgSpec kSubscribeSpec{"KivMesh.subscribe_channel", kSubscribeNames, 3, 2, 3};
const ArgSpec kUnsubscribeSpec{"KivMesh.unsubscribe_channel", kSubscribeNames, 2, 2, 2};

PyObject* mesh_subscribe_channel(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[3];
        if (!bind_fast(kSubscribeSpec, args, nargs, kwnames, a)) return nullptr;
        std::uint64_t publisher = 0;
        std::string_view channel_text;
        std::optional<std::span<const std::uint8_t>> token;
        if (!to_u64(a[0], kSubscribeNames[0], publisher) || !to_str(a[1], kSubscribeNames[1], channel_text))
            return nullptr;
        // An empty bytes object is not absent: it goes on to the length check and is refused
        // there.
        if (!absent(a[2])) {
            std::span<const std::uint8_t> t;
            if (!to_bytes(a[2], kSubscribeNames[2], t)) return nullptr;
            token = t;
        }
        SharedUse u(mesh_body(self));
        // Unlike registration, this needs a running node. It comes before the name is checked, so
        // on a stopped node that failure is reported even if the name is invalid too.
        if (!u.acquire_node()) return nullptr;
        auto channel = channel_name(channel_text);
        if (!channel) return nullptr;
        std::optional<Bytes> token_bytes;
        if (token) {
            // Judged by the publisher; only the length is checked here.
            if (token->size() != identity::PermissionToken::kWireSize)
                return raise_channel(Exc::Token, "token: invalid_format");
            // The span points into the caller's Python object. The request gets its own copy,
            // because it is used while the GIL is released.
            token_bytes = Bytes::copy_from(*token);
        }
        return membership(u, publisher, std::move(*channel), mesh::MembershipOp::Subscribe, std::move(token_bytes));
    });
}

PyObject* mesh_unsubscribe_channel(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[2];
        if (!bind_fast(kUnsubscribeSpec, args, nargs, kwnames, a)) return nullptr;
        std::uint64_t publisher = 0;
        std::string_view channel_text;
        if (!to_u64(a[0], kSubscribeNames[0], publisher) || !to_str(a[1], kSubscribeNames[1], channel_text))
            return nullptr;
        SharedUse u(mesh_body(self));
        if (!u.acquire_node()) return nullptr;
        auto channel = channel_name(channel_text);
        if (!channel) return nullptr;
        // No token is passed, so leaving is never held up by the token length check.
        return membership(u, publisher, std::move(*channel), mesh::MembershipOp::Unsubscribe, std::nullopt);
    });
}

// ---- publish ------------------------------------------------------------------------------

// {"attempted": n, "delivered": n, "errors": [{"node_id": id, "message": text}, ...]}
PyObject* report_dict(const mesh::PublishReport& r) {
    // The list starts with null slots, which its destructor tolerates, so returning early from the
    // loop frees a partly filled list correctly.
    Ref errors(PyList_New(static_cast<Py_ssize_t>(r.errors.size())));
    if (!errors) return nullptr;
    for (std::size_t i = 0; i < r.errors.size(); ++i) {
        Ref id(PyLong_FromUnsignedLongLong(r.errors[i].first));
        Ref message(str_from_utf8(r.errors[i].second.display()));
        if (!id || !message) return nullptr;
        PyObject* entry = PyDict_New();
        if (entry == nullptr) return nullptr;
        // The list takes over the only reference to entry here, before the dict is filled. A
        // failure below then frees it along with the list, and entry must not be released
        // separately.
        PyList_SET_ITEM(errors.get(), static_cast<Py_ssize_t>(i), entry);
        // Unlike the list macro, the dict takes its own references, so id and message still
        // release theirs at the end of the iteration.
        if (PyDict_SetItemString(entry, "node_id", id.get()) < 0 ||
            PyDict_SetItemString(entry, "message", message.get()) < 0) {
            return nullptr;
        }
    }
    Ref attempted(PyLong_FromSize_t(r.attempted));
    Ref delivered(PyLong_FromSize_t(r.delivered));
    Ref out(PyDict_New());
    if (!attempted || !delivered || !out || PyDict_SetItemString(out.get(), "attempted", attempted.get()) < 0 ||
        PyDict_SetItemString(out.get(), "delivered", delivered.get()) < 0 ||
        PyDict_SetItemString(out.get(), "errors", errors.get()) < 0) {
        return nullptr;
    }
    // Hands the single owned reference to the caller; without the release the dict would be freed
    // on return.
    return out.release();
}

const char* const kPublishNames[] = {"channel", "payload", "reliability", "on_failure", "max_inflight"};
// Five parameters: channel and payload are required and are the only ones accepted by position.
const ArgSpec kPublishSpec{"KivMesh.publish", kPublishNames, 5, 2, 2};

PyObject* mesh_publish(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[5];
        if (!bind_fast(kPublishSpec, args, nargs, kwnames, a)) return nullptr;
        const char* const* n = kPublishNames;
        std::string_view channel_text;
        std::span<const std::uint8_t> payload;
        std::optional<std::string_view> reliability, on_failure;
        std::optional<std::uint32_t> max_inflight;
        if (!to_str(a[0], n[0], channel_text) || !to_bytes(a[1], n[1], payload) ||
            !opt_str(a[2], n[2], reliability) || !opt_str(a[3], n[3], on_failure) ||
            !opt_u32(a[4], n[4], max_inflight)) {
            return nullptr;
        }
        SharedUse u(mesh_body(self));
        // As with subscribing, a running node is required, and its absence is reported before any
        // fault in the name or the options.
        if (!u.acquire_node()) return nullptr;
        auto channel = channel_name(channel_text);
        if (!channel) return nullptr;

        mesh::PublishConfig options;
        // None and the default's own name both leave options untouched. Matching is exact, so
        // "Reliable" raises.
        if (reliability && *reliability != "fire_and_forget") {
            if (*reliability != "reliable")
                return raise_channel(Exc::Channel, fmt::format("channel: invalid reliability {}", quoted(*reliability)));
            options.reliability = mesh::PublishReliability::Reliable;
        }
        // The same pattern as above: "best_effort" is accepted as the name of the default, and an
        // unknown word raises before anything is sent.
        if (on_failure && *on_failure != "best_effort") {
            if (*on_failure == "fail_fast") {
                options.on_failure = mesh::OnFailure::FailFast;
            } else if (*on_failure == "collect") {
                options.on_failure = mesh::OnFailure::Collect;
            } else {
                return raise_channel(Exc::Channel, fmt::format("channel: invalid on_failure {}", quoted(*on_failure)));
            }
        }
        // Zero is passed on unchanged; no range check is made at this level.
        if (max_inflight) options.max_inflight = *max_inflight;

        std::shared_ptr<mesh::MeshNode> node = u.node_ref();
        std::shared_ptr<rt::Runtime> runtime = u.runtime();
        ChannelId id(std::move(*channel));
        std::vector<Bytes> payloads;
        // One call sends one payload, wrapped in a list because publish_now takes several. The
        // copy detaches it from the caller's buffer, which must not be relied on once the GIL is
        // released.
        payloads.push_back(Bytes::copy_from(payload));
        // Runs on this thread; only a full socket makes it wait. Ctrl-C during that wait raises
        // KeyboardInterrupt without a report: the packets already sent stay sent.
        auto r = wait_detached([&](const rt::InterruptCheck& check) {
            return node->publish_now(*runtime, std::move(id), std::move(payloads), options, check);
        });
        if (!r) return nullptr;
        // Reached only when the publish as a whole fails. Failures of single subscribers that the
        // node puts in its report come back under "errors" and raise nothing.
        if (!*r) return adapter_to_channel_pyerr(r->error());
        return report_dict(**r);
    });
}

// The table has no null entry at its end, so its length must travel with it. The first line of
// each text, up to the "--" marker, is what Python shows as the signature; keep it in step with
// the name arrays and specs above.
const PyMethodDef g_channel_methods[] = {
    {"register_channel", fastcall(mesh_register_channel), METH_FASTCALL | METH_KEYWORDS,
     "register_channel($self, name, *, visibility=None, reliable=None, require_token=None, priority=None, "
     "max_rate_pps=None, publish_caps=None, subscribe_caps=None)\n--\n\n"
     "Register (or replace) the settings of a channel this node publishes.\n\n"
     "visibility is one of \"subnet-local\", \"parent-visible\", \"exported\" or\n"
     "\"global\" (default); publish_caps and subscribe_caps are capability-filter\n"
     "dicts. Subscribers can join only channels registered here. Changes only the\n"
     "node's registry, so it works after shutdown too."},
    {"subscribe_channel", fastcall(mesh_subscribe_channel), METH_FASTCALL | METH_KEYWORDS,
     "subscribe_channel($self, publisher_node_id, channel, token=None)\n--\n\n"
     "Join a channel published by a directly connected, started node, and\n"
     "wait (up to 5 s) for its answer; token is a serialized PermissionToken\n"
     "(159 bytes) when the channel requires one.\n\n"
     "Published data arrives on the channel's stream and is read with poll,\n"
     "which drains shard 0 only: a subscribing node is built with\n"
     "`num_shards=1`.\n\n"
     "Raises ChannelAuthError when the publisher refuses the node and\n"
     "ChannelError for any other failure."},
    {"unsubscribe_channel", fastcall(mesh_unsubscribe_channel), METH_FASTCALL | METH_KEYWORDS,
     "unsubscribe_channel($self, publisher_node_id, channel)\n--\n\n"
     "Leave a channel; leaving one the node is not on succeeds."},
    {"publish", fastcall(mesh_publish), METH_FASTCALL | METH_KEYWORDS,
     "publish($self, channel, payload, *, reliability=None, on_failure=None, max_inflight=None)\n--\n\n"
     "Send one payload to every current subscriber of a channel.\n\n"
     "reliability: \"fire_and_forget\" (default) or \"reliable\"; on_failure:\n"
     "\"best_effort\" (default), \"fail_fast\" or \"collect\"; max_inflight: sends\n"
     "in flight at once (default 32; 0 counts as 1). Returns {\"attempted\": n,\n"
     "\"delivered\": n, \"errors\": [{\"node_id\": id, \"message\": text}, ...]}.\n"
     "A subscriber declared failed is sent nothing and listed last in errors.\n"
     "Subscribers read the data with poll and are built with `num_shards=1`.\n\n"
     "Ctrl-C while a full socket holds the call up raises KeyboardInterrupt\n"
     "without a report; the packets sent by then stay sent."},
};

}  // namespace

// The span refers to a static array, so it stays valid for as long as the module is loaded, and
// its size follows the table when an entry is added.
std::span<const PyMethodDef> mesh_channel_methods() { return g_channel_methods; }

}  // namespace kiv::py
