// KivMesh streams: the KivStream and KivStreamStats classes and the methods that open, send on,
// inspect and close a stream.
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "classes.hpp"
#include "mesh_object.hpp"
#include "payloads.hpp"

namespace kiv::py {
namespace {

using mesh::StreamConfig;
using mesh::StreamError;
using mesh::StreamHandle;
using mesh::StreamStats;

// ---- KivStream ----------------------------------------------------------------------------

// Plain values only: the object keeps no node alive and reaches its stream only while the
// stream incarnation (epoch) it was opened on exists.
struct PyKivStream {
    // The header has to stay the first member, as the casts between PyObject* and this struct
    // depend on it.
    PyObject_HEAD
    struct Body {
        StreamHandle handle;
    } body;
};

// The cast is unchecked. The getters and the repr are called by Python with their own type;
// convert_send has to test the type before it comes here. The reference is good for as long as the
// object lives.
const StreamHandle& handle_of(PyObject* self) { return reinterpret_cast<PyKivStream*>(self)->body.handle; }

PyObject* stream_peer(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(handle_of(self).peer_node_id); }
PyObject* stream_id(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(handle_of(self).stream_id); }

// The ids are shown in hex with a prefix: peer 255 and stream 16 give
// "KivStream(peer_node_id=0xff, stream_id=0x10)". Formatting can throw, hence the guarded body
// that the two getters do without.
PyObject* stream_repr(PyObject* self) {
    return guarded([&]() -> PyObject* {
        const StreamHandle& h = handle_of(self);
        return str_from_utf8(fmt::format("KivStream(peer_node_id={:#x}, stream_id={:#x})", h.peer_node_id, h.stream_id));
    });
}

// The null setters make both attributes read-only; assigning to one raises AttributeError.
PyGetSetDef g_stream_getset[] = {
    {"peer_node_id", stream_peer, nullptr, nullptr, nullptr},
    {"stream_id", stream_id, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_stream_slots[] = {
    {Py_tp_doc, const_cast<char*>("Handle to an open stream. Opaque to Python callers.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(plain_dealloc<PyKivStream>)},
    {Py_tp_repr, reinterpret_cast<void*>(stream_repr)},
    {Py_tp_getset, g_stream_getset},
    {0, nullptr},
};

// Python code cannot call this type, so it cannot make a handle that no open filled in.
// mesh_open_stream creates the instances through new_instance instead.
PyType_Spec g_stream_spec = {
    "_kiv.KivStream",
    sizeof(PyKivStream),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    g_stream_slots,
};
OnceObject g_stream_type;

// ---- KivStreamStats -----------------------------------------------------------------------

struct PyKivStreamStats {
    PyObject_HEAD
    struct Body {
        // A copy taken when mesh_stream_stats ran. It does not follow the stream afterwards, so a
        // caller watching a counter has to ask for new stats each time.
        StreamStats stats;
    } body;
};

const StreamStats& stats_of(PyObject* self) { return reinterpret_cast<PyKivStreamStats*>(self)->body.stats; }

// One getter body for all the integer counters: the member pointer is a template argument, so
// stats_uint<&StreamStats::tx_seq> reads stats.tx_seq and has the plain getter signature the table
// needs. The value is widened to unsigned long long, so a signed field would show a negative
// number as a huge one.
template <auto Field>
PyObject* stats_uint(PyObject* self, void*) {
    return PyLong_FromUnsignedLongLong(stats_of(self).*Field);
}

// Kept apart from stats_uint so that Python sees True or False instead of 1 or 0.
PyObject* stats_active(PyObject* self, void*) { return PyBool_FromLong(stats_of(self).active ? 1 : 0); }

// Each Python name is paired by hand with its member, and nothing checks the pairing. A new
// counter needs its own row before the null entry, where Python stops reading.
PyGetSetDef g_stats_getset[] = {
    {"tx_seq", stats_uint<&StreamStats::tx_seq>, nullptr, nullptr, nullptr},
    {"rx_seq", stats_uint<&StreamStats::rx_seq>, nullptr, nullptr, nullptr},
    {"inbound_pending", stats_uint<&StreamStats::inbound_pending>, nullptr, nullptr, nullptr},
    {"last_activity_ns", stats_uint<&StreamStats::last_activity_ns>, nullptr, nullptr, nullptr},
    {"active", stats_active, nullptr, nullptr, nullptr},
    {"backpressure_events", stats_uint<&StreamStats::backpressure_events>, nullptr, nullptr, nullptr},
    {"tx_credit_remaining", stats_uint<&StreamStats::tx_credit_remaining>, nullptr, nullptr, nullptr},
    {"tx_window", stats_uint<&StreamStats::tx_window>, nullptr, nullptr, nullptr},
    {"credit_grants_received", stats_uint<&StreamStats::credit_grants_received>, nullptr, nullptr, nullptr},
    {"credit_grants_sent", stats_uint<&StreamStats::credit_grants_sent>, nullptr, nullptr, nullptr},
    {"inbound_dropped", stats_uint<&StreamStats::inbound_dropped>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_stats_slots[] = {
    {Py_tp_doc, const_cast<char*>("Snapshot of per-stream stats.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(plain_dealloc<PyKivStreamStats>)},
    {Py_tp_getset, g_stats_getset},
    {0, nullptr},
};

PyType_Spec g_stats_spec = {
    "_kiv.KivStreamStats",
    sizeof(PyKivStreamStats),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    g_stats_slots,
};
OnceObject g_stats_type;

// ---- failures -----------------------------------------------------------------------------

// The one mapping of a failed stream send to the exception the caller sees.
PyObject* stream_error_to_py(const StreamError& e) {
    switch (e.kind()) {
        case StreamError::Kind::Backpressure:
            // exception_type can itself fail and give null; its own exception then goes to the
            // caller in place of the backpressure one.
            if (PyObject* t = exception_type(Exc::Backpressure)) return raise(t, "stream would block (queue full)");
            return nullptr;
        case StreamError::Kind::NotConnected:
            if (PyObject* t = exception_type(Exc::NotConnected)) return raise(t, "stream not connected");
            return nullptr;
        case StreamError::Kind::Transport:
            break;
    }
    // Reached by Transport and by a kind that has no case above, so such a failure still surfaces
    // as RuntimeError with the node's message.
    return raise_runtime(fmt::format("stream transport error: {}", e.message()));
}

// ---- methods ------------------------------------------------------------------------------

const char* const kOpenNames[] = {"peer_node_id", "stream_id", "reliability", "window_bytes", "fairness_weight"};
// The first two of the five arguments are required. The others arrive as null slots when left out,
// which the conversions below test for.
const ArgSpec kOpenSpec{"KivMesh.open_stream", kOpenNames, 5, 2, 5};

PyObject* mesh_open_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[5];
        if (!bind_fast(kOpenSpec, args, nargs, kwnames, a)) return nullptr;
        std::uint64_t peer = 0, id = 0;
        std::optional<std::string_view> reliability;
        // Starts with the library's defaults. The conversions below write into it only for
        // arguments that were given, so an omitted window_bytes keeps the default window, while an
        // explicit 0 is stored as 0.
        StreamConfig config;
        // None is not "not given" for the two ints: only leaving them out takes the default.
        if (!to_u64(a[0], kOpenNames[0], peer) || !to_u64(a[1], kOpenNames[1], id) ||
            !opt_str(a[2], kOpenNames[2], reliability) ||
            (a[3] != nullptr && !to_u32(a[3], kOpenNames[3], config.window_bytes)) ||
            (a[4] != nullptr && !to_u8(a[4], kOpenNames[4], config.fairness_weight))) {
            return nullptr;
        }
        // Weight 0 counts as 1, whether the caller passed it or the default held it.
        if (config.fairness_weight == 0) config.fairness_weight = 1;

        SharedUse u(mesh_body(self));
        // Taken after the arguments are converted, so a value of the wrong type raises its own
        // error even on a mesh that is shut down. From here to the return the count keeps the node
        // in place.
        if (!u.acquire_node()) return nullptr;
        // The mode's text is judged only now, after the node test: an unknown mode on a mesh that
        // is shut down gives RuntimeError, not ValueError. Leaving the mode out, None and
        // "fire_and_forget" all leave config.reliable at its default. The comparison is exact, so
        // "Reliable" is refused.
        if (reliability && *reliability != "fire_and_forget") {
            if (*reliability != "reliable") {
                return raise_value(fmt::format(
                    "unknown reliability mode {}; expected \"fire_and_forget\" or \"reliable\"", quoted(*reliability)));
            }
            config.reliable = true;
        }
        // No blocking run is needed: open_stream gives its result directly. The "open_stream: "
        // prefix tells this failure from the other RuntimeErrors of the method, such as the one
        // for a mesh that has been shut down.
        auto opened = u.node().open_stream(peer, id, config);
        if (!opened) return raise_runtime(fmt::format("open_stream: {}", opened.error().display()));

        PyObject* type = kiv_stream_type();
        if (type == nullptr) return nullptr;
        PyKivStream* s = new_instance<PyKivStream>(type);
        if (s == nullptr) return nullptr;
        // Copied by value, so the Python object stays valid as an object after the mesh is shut
        // down; a later send through it then fails in send().
        s->body.handle = *opened;
        return reinterpret_cast<PyObject*>(s);
    });
}

const char* const kIdsNames[] = {"peer_node_id", "stream_id"};
// The two specs share their argument names and differ in the method name, so that a binding error
// names the method that was called.
const ArgSpec kCloseSpec{"KivMesh.close_stream", kIdsNames, 2, 2, 2};
const ArgSpec kStatsSpec{"KivMesh.stream_stats", kIdsNames, 2, 2, 2};

// Binds and converts the two ids for close and stats. False with the exception set. If stream_id
// fails to convert, `peer` may already be written, so the outputs count only after true.
bool read_ids(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, std::uint64_t& peer,
              std::uint64_t& id) {
    PyObject* a[2];
    return bind_fast(spec, args, nargs, kwnames, a) && to_u64(a[0], kIdsNames[0], peer) &&
           to_u64(a[1], kIdsNames[1], id);
}

PyObject* mesh_close_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        std::uint64_t peer = 0, id = 0;
        if (!read_ids(kCloseSpec, args, nargs, kwnames, peer, id)) return nullptr;
        SharedUse u(mesh_body(self));
        if (!u.acquire_node()) return nullptr;
        // Gives nothing to check: closing a stream that is already closed ends in None like the
        // first close.
        u.node().close_stream(peer, id);
        Py_RETURN_NONE;
    });
}

PyObject* mesh_stream_stats(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        std::uint64_t peer = 0, id = 0;
        if (!read_ids(kStatsSpec, args, nargs, kwnames, peer, id)) return nullptr;
        SharedUse u(mesh_body(self));
        if (!u.acquire_node()) return nullptr;
        auto stats = u.node().stream_stats(peer, id);
        // An unknown peer or stream is an answer, not an error. The shared use is released on this
        // return as on the others.
        if (!stats) Py_RETURN_NONE;
        PyObject* type = kiv_stream_stats_type();
        if (type == nullptr) return nullptr;
        PyKivStreamStats* s = new_instance<PyKivStreamStats>(type);
        if (s == nullptr) return nullptr;
        s->body.stats = *stats;
        return reinterpret_cast<PyObject*>(s);
    });
}

// The stream and payloads of a send, converted in signature order. False with the failure set.
bool convert_send(PyObject* stream, PyObject* events, StreamHandle& handle, std::vector<Bytes>& payloads) {
    // The type is fetched first because its creation can fail, and the check below needs it.
    PyObject* type = kiv_stream_type();
    if (type == nullptr) return false;
    // This test is what permits the cast inside handle_of: without it, another object's memory
    // would be read as a stream handle.
    if (!PyObject_TypeCheck(stream, reinterpret_cast<PyTypeObject*>(type))) {
        raise_arg_type("stream", fmt::format("'{}' object cannot be converted to 'KivStream'", Py_TYPE(stream)->tp_name));
        return false;
    }
    // Copied out before the events are converted. Converting them can run Python code, for
    // instance in a sequence's own methods, and the send works from this copy whatever that code
    // does.
    handle = handle_of(stream);
    return to_payloads(events, "events", payloads);
}

// Sends once without `retries`, on this thread; else through the node's retrying send on the
// runtime's workers. Detached for the send and its pauses.
PyObject* send(PyObject* self, const StreamHandle& handle, std::vector<Bytes> payloads,
               std::optional<std::uint64_t> retries) {
    // Held for the whole send, retries and pauses included. A shutdown tried meanwhile fails at
    // once with "Already borrowed" instead of waiting, so a long send_blocking keeps the mesh from
    // being shut down until it returns.
    SharedUse u(mesh_body(self));
    if (!u.acquire_node()) return nullptr;
    // Own references for the detached run. As they are declared after `u`, they are dropped before
    // its count is: a shutdown that gets exclusive use finds no leftover reference from this call.
    std::shared_ptr<mesh::MeshNode> node = u.node_ref();
    std::shared_ptr<rt::Runtime> runtime = u.runtime();
    // The choice depends on whether `retries` is present, not on its value: max_retries=0 still
    // takes the retrying path on the workers, with no repeat allowed. Only the chosen branch is
    // evaluated, so `payloads` is moved from once.
    auto sent = retries ? run_detached(*runtime, node->send_with_retry(handle, std::move(payloads), *retries))
                        : run_here_detached(*runtime, node->send_on_stream(handle, std::move(payloads)));
    // An empty outer result means that the run itself failed and left its exception set. The inner
    // result is the stream's own outcome, and its error still has to be turned into an exception.
    if (!sent) return nullptr;
    if (!*sent) return stream_error_to_py(sent->error());
    Py_RETURN_NONE;
}

// About 13.6 minutes of pauses before a window that never opens gives up.
constexpr std::uint64_t kBlockingRetries = 4096;

// One name table for three specs. Those for send_on_stream and send_blocking stop after two names,
// so max_retries is not an argument of either; their slot arrays have two entries to match.
const char* const kSendNames[] = {"stream", "events", "max_retries"};
const ArgSpec kSendSpec{"KivMesh.send_on_stream", kSendNames, 2, 2, 2};
const ArgSpec kRetrySpec{"KivMesh.send_with_retry", kSendNames, 3, 2, 3};
const ArgSpec kBlockingSpec{"KivMesh.send_blocking", kSendNames, 2, 2, 2};

// Makes a single attempt: a full window surfaces at once as BackpressureError and the caller
// decides when to try again. The arguments are fully converted before send() takes its use of the
// mesh, so a bad event is reported ahead of a mesh that is shut down.
PyObject* mesh_send_on_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[2];
        StreamHandle handle;
        std::vector<Bytes> payloads;
        if (!bind_fast(kSendSpec, args, nargs, kwnames, a) || !convert_send(a[0], a[1], handle, payloads)) return nullptr;
        return send(self, handle, std::move(payloads), std::nullopt);
    });
}

PyObject* mesh_send_with_retry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[3];
        StreamHandle handle;
        std::vector<Bytes> payloads;
        // Has to agree with the max_retries=8 in the docstring, which is what Python shows as the
        // signature. It counts repeats, not attempts: 8 allows the first send and up to eight
        // more.
        std::uint32_t retries = 8;
        // None is refused: only leaving max_retries out takes the default.
        if (!bind_fast(kRetrySpec, args, nargs, kwnames, a) || !convert_send(a[0], a[1], handle, payloads) ||
            (a[2] != nullptr && !to_u32(a[2], kSendNames[2], retries))) {
            return nullptr;
        }
        // Widened to 64 bits and always engaged, so this method never falls into the
        // single-attempt path of send().
        return send(self, handle, std::move(payloads), retries);
    });
}

PyObject* mesh_send_blocking(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[2];
        StreamHandle handle;
        std::vector<Bytes> payloads;
        if (!bind_fast(kBlockingSpec, args, nargs, kwnames, a) || !convert_send(a[0], a[1], handle, payloads)) {
            return nullptr;
        }
        // Bounded in spite of the method's name. With pauses of at most 200 ms, 4096 retries wait
        // at most 819.2 s, about 13.65 minutes; the shorter pauses at the start take a little off
        // that. After the last retry the caller gets BackpressureError.
        return send(self, handle, std::move(payloads), kBlockingRetries);
    });
}

// Like the capability table, this one has no null entry, because its length goes out in a span. In
// each docstring the text before the "--" line is read by Python as the signature, so defaults
// shown there have to be kept in step with the code by hand.
const PyMethodDef g_stream_methods[] = {
    {"open_stream", fastcall(mesh_open_stream), METH_FASTCALL | METH_KEYWORDS,
     "open_stream($self, peer_node_id, stream_id, reliability=None, window_bytes=..., fairness_weight=1)\n--\n\n"
     "Open (or look up) a logical stream to a connected peer.\n\n"
     "Repeated opens of one (peer, stream id) reach the stream the first open\n"
     "created, with that open's window and reliability; each open returns a new\n"
     "handle and sets the stream's scheduler weight.\n\n"
     "Args:\n"
     "    peer_node_id: node id of a peer with a live session.\n"
     "    stream_id: the stream's id within that session.\n"
     "    reliability: \"fire_and_forget\" (default) or \"reliable\" (see below).\n"
     "    window_bytes: send-credit window in bytes (default 65536); 0 is unbounded.\n"
     "    fairness_weight: weight in the fair scheduler, 0..255 (default 1; 0 counts as 1).\n\n"
     "Raises RuntimeError when the node has no session with the peer.\n\n"
     "Nothing is ever retransmitted, on a \"reliable\" stream either: events in a\n"
     "lost packet stay lost. Either way a packet is delivered at most once and in\n"
     "the order packets arrive; \"reliable\" adds a sliding receive window over\n"
     "the sequence numbers (64 packets) that keeps the highest one taken in.\n"
     "Loss shows as gaps in the sequence numbers of received event ids\n"
     "(\"<seq>:<index>\"); a probe (below) takes a number too. A window does not\n"
     "close for good on loss, and it never lets more than a window wait at a\n"
     "receiver that is only slow: every packet names its place in the window,\n"
     "and a grant the furthest place the receiving host took, which covers the\n"
     "lost packets sent before it. When everything in flight is lost and the\n"
     "window has stayed full for a loss timeout (3 grant round trips or twice the\n"
     "receiver's pace, 2 ms to 2 s), the sender sends a probe, a packet without\n"
     "events, whose grant covers everything sent before it.\n\n"
     "A window bounds what waits at the receiver: its credit comes back as the\n"
     "receiving host takes the events with `poll`, not as they arrive. A host\n"
     "that stops polling, or a paused receiver, stops its sender after one\n"
     "window, however often it pauses (then a probe now and then, at most one\n"
     "every 2 s in the end), and the sender meets BackpressureError\n"
     "(send_with_retry and send_blocking wait); once the host polls again the\n"
     "stream is back at full speed. Whatever peers send, a node holds at most\n"
     "64 MiB of received data waiting for polls, each of its shards its share\n"
     "(at least 1 MiB); events that arrive past that are dropped, with a window\n"
     "or without, and counted in `stream_stats(...).inbound_dropped`.\n"
     "`inbound_pending` is the number of the stream's events waiting for a poll.\n\n"
     "A stream opened again after `close_stream` (or after this node evicted\n"
     "it) is a new window with a number of its own: it follows only what the\n"
     "peer took of its own packets, however long the peer's end of the stream\n"
     "lives on, and a \"reliable\" peer takes its packets though their sequence\n"
     "numbers start again. Its grants name its own window and count whenever\n"
     "they come, so it resumes as soon as the peer's host takes its packets.\n\n"
     "The window is the sender's: a node grants every packet that names its\n"
     "place, whatever window its own end of the stream was opened with (0\n"
     "included).\n\n"
     "The receiver's `poll` drains shard 0 only, and data on stream s lands in\n"
     "shard s % num_shards there: a node that reads through `poll` is built\n"
     "with `num_shards=1`."},
    {"close_stream", fastcall(mesh_close_stream), METH_FASTCALL | METH_KEYWORDS,
     "close_stream($self, peer_node_id, stream_id)\n--\n\nClose a stream. Idempotent."},
    {"send_on_stream", fastcall(mesh_send_on_stream), METH_FASTCALL | METH_KEYWORDS,
     "send_on_stream($self, stream, events)\n--\n\n"
     "Send a batch of events on an explicit stream.\n\n"
     "Each event is one bytes payload (bytes, bytearray or a sequence of ints\n"
     "0..255). Raises BackpressureError when the stream's send window is full,\n"
     "NotConnectedError when the peer's session or the stream is gone, and\n"
     "RuntimeError on a transport failure. Packets sent before a failure stay sent."},
    {"send_with_retry", fastcall(mesh_send_with_retry), METH_FASTCALL | METH_KEYWORDS,
     "send_with_retry($self, stream, events, max_retries=8)\n--\n\n"
     "Send events, retrying on `BackpressureError` with 5 ms \xe2\x86\x92 200 ms\n"
     "exponential backoff up to `max_retries` times.\n\n"
     "Only BackpressureError is retried, and every retry sends the whole list\n"
     "again; NotConnectedError and transport errors are raised at once."},
    {"send_blocking", fastcall(mesh_send_blocking), METH_FASTCALL | METH_KEYWORDS,
     "send_blocking($self, stream, events)\n--\n\n"
     "Block the calling task until the send succeeds or a\n"
     "transport error occurs.\n\n"
     "Retries BackpressureError like send_with_retry, up to 4096 times (about\n"
     "13 minutes when the window never opens); send_with_retry gives a tighter\n"
     "bound. Detaches from the interpreter for its whole duration, so other\n"
     "Python threads keep running."},
    {"stream_stats", fastcall(mesh_stream_stats), METH_FASTCALL | METH_KEYWORDS,
     "stream_stats($self, peer_node_id, stream_id)\n--\n\n"
     "Snapshot of per-stream stats. Returns None if the peer or\nstream isn't registered.\n\n"
     "On the receiving side, `inbound_pending` is the number of the stream's\n"
     "events waiting for a poll, and `inbound_dropped` the number dropped on\n"
     "arrival because the node's inbound queues held all they may (see\n"
     "open_stream)."},
};

}  // namespace

// Creates the type on first use. Callers borrow the reference and must not release it;
// convert_send and mesh_open_stream both go through here, so the type check compares against the
// type the handles were made with.
PyObject* kiv_stream_type() {
    return g_stream_type.get([] { return PyType_FromSpec(&g_stream_spec); });
}

// Null with the exception set when the type cannot be made, which mesh_stream_stats passes on as
// its own failure.
PyObject* kiv_stream_stats_type() {
    return g_stats_type.get([] { return PyType_FromSpec(&g_stats_spec); });
}

// The span points at a static table, so it stays valid for the life of the process.
std::span<const PyMethodDef> mesh_stream_methods() { return g_stream_methods; }

}  // namespace kiv::py
