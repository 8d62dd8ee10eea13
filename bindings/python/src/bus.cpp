// Kiv: the event bus for Python (construction, lifecycle, ingest, poll), with IngestResult and
// Stats.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "blocking.hpp"
#include "bus_options.hpp"
#include "classes.hpp"
#include "consumer/poll.hpp"
#include "host/bus_host.hpp"
#include "runtime/runtime.hpp"
#include "util/bytes.hpp"
#include "util/pooled_bytes.hpp"

namespace kiv::py {
namespace {

constexpr std::string_view kShutDown = "EventBus has been shut down";
constexpr std::string_view kPoisoned = "Lock error: poisoned lock: another task failed inside";

// ---- IngestResult and Stats ---------------------------------------------------------------

struct PyIngestResult {
    // The object header has to stay first, because CPython hands every slot and getter a PyObject*
    // that is cast straight to this struct.
    PyObject_HEAD
    struct Body {
        std::uint16_t shard_id = 0;
        std::uint64_t timestamp = 0;
    } body;
};

// The cast needs no type check of its own: the getter is reached through the type's getset
// descriptor, and CPython checks there that self is an instance of the type.
PyObject* result_shard(PyObject* self, void*) {
    return PyLong_FromUnsignedLong(reinterpret_cast<PyIngestResult*>(self)->body.shard_id);
}
PyObject* result_timestamp(PyObject* self, void*) {
    return PyLong_FromUnsignedLongLong(reinterpret_cast<PyIngestResult*>(self)->body.timestamp);
}
// The casts make the arguments match the format exactly. PyUnicode_FromFormat is variadic, and
// std::uint64_t may be unsigned long on some platforms, which is not what %llu names.
PyObject* result_repr(PyObject* self) {
    const auto& b = reinterpret_cast<PyIngestResult*>(self)->body;
    return PyUnicode_FromFormat("IngestResult(shard_id=%u, timestamp=%llu)", static_cast<unsigned>(b.shard_id),
                                static_cast<unsigned long long>(b.timestamp));
}

// Each entry has a null setter, so both attributes are read-only from Python. The all-null entry
// ends the table and must stay last.
PyGetSetDef g_result_getset[] = {
    {"shard_id", result_shard, nullptr, "The shard that took the event.", nullptr},
    {"timestamp", result_timestamp, nullptr, "The insertion timestamp the shard stamped on the event.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_result_slots[] = {
    {Py_tp_doc, const_cast<char*>("Result of an ingestion operation.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(plain_dealloc<PyIngestResult>)},
    {Py_tp_repr, reinterpret_cast<void*>(result_repr)},
    {Py_tp_getset, g_result_getset},
    {0, nullptr},
};

// Python code cannot call this type; instances come from new_ingest_result(). The type does not
// take part in garbage collection, which is right as long as the body holds plain numbers and no
// Python references.
PyType_Spec g_result_spec = {
    "_kiv.IngestResult",
    sizeof(PyIngestResult),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    g_result_slots,
};
OnceObject g_result_type;

// Copies the two numbers out of the bus's result, so the Python object keeps no tie to the bus and
// stays readable after shutdown. Returns null if the type or the instance cannot be made.
PyObject* new_ingest_result(const Ingested& r) {
    PyObject* type = ingest_result_type();
    if (type == nullptr) return nullptr;
    PyIngestResult* o = new_instance<PyIngestResult>(type);
    if (o == nullptr) return nullptr;
    o->body.shard_id = r.shard_id;
    o->body.timestamp = r.insertion_ts;
    return reinterpret_cast<PyObject*>(o);
}

// A copy of the counters at one call of stats(). The fields are plain integers, not atomics,
// because they are written once, before Python code can see the object.
struct PyStats {
    PyObject_HEAD
    struct Body {
        std::uint64_t events_ingested = 0;
        std::uint64_t events_dropped = 0;
    } body;
};

PyObject* stats_ingested(PyObject* self, void*) {
    return PyLong_FromUnsignedLongLong(reinterpret_cast<PyStats*>(self)->body.events_ingested);
}
PyObject* stats_dropped(PyObject* self, void*) {
    return PyLong_FromUnsignedLongLong(reinterpret_cast<PyStats*>(self)->body.events_dropped);
}
PyObject* stats_repr(PyObject* self) {
    const auto& b = reinterpret_cast<PyStats*>(self)->body;
    return PyUnicode_FromFormat("Stats(events_ingested=%llu, events_dropped=%llu)",
                                static_cast<unsigned long long>(b.events_ingested),
                                static_cast<unsigned long long>(b.events_dropped));
}

PyGetSetDef g_stats_getset[] = {
    {"events_ingested", stats_ingested, nullptr, "Events accepted by the bus.", nullptr},
    {"events_dropped", stats_dropped, nullptr, "Events refused or evicted by the bus.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_stats_slots[] = {
    {Py_tp_doc, const_cast<char*>("Ingestion statistics.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(plain_dealloc<PyStats>)},
    {Py_tp_repr, reinterpret_cast<void*>(stats_repr)},
    {Py_tp_getset, g_stats_getset},
    {0, nullptr},
};

PyType_Spec g_stats_spec = {
    "_kiv.Stats",
    sizeof(PyStats),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    g_stats_slots,
};
OnceObject g_stats_type;

// ---- Kiv ----------------------------------------------------------------------------------

struct PyKiv {
    PyObject_HEAD
    struct Body {
        std::unique_ptr<host::BusHost> host;  // set from construction to release
    } body;
};

// Dereferences without a null check. This holds because kiv_new() stores the host before it
// returns the object, and the host is taken out again only in kiv_dealloc(), when no method can be
// running on it.
host::BusHost& host_of(PyObject* self) { return *reinterpret_cast<PyKiv*>(self)->body.host; }

// One method's call into the bus. True, with RuntimeError set, when the bus is poisoned or shut
// down: the method then returns at once.
bool refused(const host::BusHost::Call& call) {
    if (call.open()) return false;
    // Poisoned has a message of its own; a call that is not open for another reason is reported as
    // shut down.
    raise_runtime(call.state() == host::BusHost::State::poisoned ? kPoisoned : kShutDown);
    return true;
}

// Stops the runtime and lets it go; that joins its threads, so it is done detached where that is
// safe.
void release_host(std::unique_ptr<host::BusHost> h) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    // Py_IsFinalizing() became public in Python 3.13; before that the same check has only the
    // underscored name.
    const bool finalizing = Py_IsFinalizing();
#else
    const bool finalizing = _Py_IsFinalizing();
#endif
    if (finalizing) {
        h.reset();  // a thread that detaches now might not be let back in
    } else {
        // Declared before the reset so that it covers the whole teardown: threads being joined may
        // need the interpreter to finish, and would wait forever if this thread kept hold of it.
        Detached d;
        h.reset();
    }
}

void kiv_dealloc(PyObject* self) {
    // The host is moved out first, so its teardown goes through release_host() and the body holds
    // an empty pointer by the time plain_dealloc() runs.
    release_host(std::move(reinterpret_cast<PyKiv*>(self)->body.host));
    plain_dealloc<PyKiv>(self);
}

// The position of a name is its index in convert_options(), and the order is also the positional
// order seen by Python callers. Adding a name in the middle shifts every later index, so both
// places, the count below and the signature in the type's doc string must change together.
const char* const kNewNames[] = {
    "num_shards",
    "ring_buffer_capacity",
    "backpressure_mode",
    "redis_url",
    "redis_prefix",
    "redis_pipeline_size",
    "redis_pool_size",
    "redis_connect_timeout_ms",
    "redis_command_timeout_ms",
    "redis_max_stream_len",
    "jetstream_url",
    "jetstream_prefix",
    "jetstream_connect_timeout_ms",
    "jetstream_request_timeout_ms",
    "jetstream_max_messages",
    "jetstream_max_bytes",
    "jetstream_max_age_ms",
    "jetstream_replicas",
    "kiv_bind_addr",
    "kiv_peer_addr",
    "kiv_psk",
    "kiv_role",
    "kiv_peer_public_key",
    "kiv_secret_key",
    "kiv_public_key",
    "kiv_reliability",
    "kiv_heartbeat_interval_ms",
    "kiv_session_timeout_ms",
    "kiv_batched_io",
    "kiv_packet_pool_size",
};
constexpr Py_ssize_t kNewCount = sizeof(kNewNames) / sizeof(kNewNames[0]);
// Stops the build when a name is added or removed, as a reminder that convert_options() spells out
// the indexes 0 to 29 by hand.
static_assert(kNewCount == 30);
const ArgSpec kNewSpec{"Kiv", kNewNames, kNewCount, 0, kNewCount};

// Each line pairs a[i] with n[i], so an error names the argument it came from: a[16] goes with
// "jetstream_max_age_ms", for instance. The && chain stops at the first false, which leaves that
// converter's exception as the one set.
bool convert_options(PyObject* const* a, BusOptions& o) {
    const char* const* n = kNewNames;
    // Converted strictly in signature order: the first failure is the one raised.
    return opt_u16(a[0], n[0], o.num_shards) && opt_u64(a[1], n[1], o.ring_buffer_capacity) &&
           opt_str(a[2], n[2], o.backpressure_mode) && opt_str(a[3], n[3], o.redis_url) &&
           opt_str(a[4], n[4], o.redis_prefix) && opt_u64(a[5], n[5], o.redis_pipeline_size) &&
           opt_u64(a[6], n[6], o.redis_pool_size) && opt_u64(a[7], n[7], o.redis_connect_timeout_ms) &&
           opt_u64(a[8], n[8], o.redis_command_timeout_ms) && opt_u64(a[9], n[9], o.redis_max_stream_len) &&
           opt_str(a[10], n[10], o.jetstream_url) && opt_str(a[11], n[11], o.jetstream_prefix) &&
           opt_u64(a[12], n[12], o.jetstream_connect_timeout_ms) &&
           opt_u64(a[13], n[13], o.jetstream_request_timeout_ms) &&
           opt_i64(a[14], n[14], o.jetstream_max_messages) && opt_i64(a[15], n[15], o.jetstream_max_bytes) &&
           opt_u64(a[16], n[16], o.jetstream_max_age_ms) && opt_u64(a[17], n[17], o.jetstream_replicas) &&
           opt_str(a[18], n[18], o.kiv_bind_addr) && opt_str(a[19], n[19], o.kiv_peer_addr) &&
           opt_str(a[20], n[20], o.kiv_psk) && opt_str(a[21], n[21], o.kiv_role) &&
           opt_str(a[22], n[22], o.kiv_peer_public_key) && opt_str(a[23], n[23], o.kiv_secret_key) &&
           opt_str(a[24], n[24], o.kiv_public_key) && opt_str(a[25], n[25], o.kiv_reliability) &&
           opt_u64(a[26], n[26], o.kiv_heartbeat_interval_ms) && opt_u64(a[27], n[27], o.kiv_session_timeout_ms) &&
           opt_bool(a[28], n[28], o.kiv_batched_io) && opt_u64(a[29], n[29], o.kiv_packet_pool_size);
}

// Works in stages, each of which can fail on its own: bind the arguments, convert them, check them
// into a config, create the host detached, and only then allocate the Python object around it.
PyObject* kiv_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        PyObject* a[kNewCount];
        if (!bind_tuple(kNewSpec, args, kwargs, a)) return nullptr;
        BusOptions options;
        if (!convert_options(a, options)) return nullptr;

        auto config = build_config(options);
        if (!config) {
            const auto& e = config.error();
            // Bad option values become ValueError; the Runtime kind, which build_config() uses for
            // an adapter that this build does not support, becomes RuntimeError.
            return e.kind == OptionsError::Kind::Value ? raise_value(e.message) : raise_runtime(e.message);
        }

        // Adapter init may take as long as its timeout; other Python threads keep running, and
        // Ctrl-C gives up on it.
        std::expected<std::unique_ptr<host::BusHost>, host::HostError> made =
            std::unexpected(host::HostError{host::HostError::Kind::Panic, {}});
        {
            // The inner block ends the detached stretch before the error handling below, which
            // calls the Python API and so needs the thread attached again. The result is held in a
            // variable outside the block for the same reason.
            Detached d;
            // Built from d, so it is declared after it and destroyed before it.
            const rt::InterruptCheck interrupt = signal_check(d);
            made = host::BusHost::create("kiv-py", std::move(*config), host::BusHost::Teardown::join, &interrupt);
        }
        if (!made) {
            using Kind = host::HostError::Kind;
            // Every listed kind returns, so the code past this switch can rely on a host being
            // present.
            switch (made.error().kind) {
                case Kind::InRuntime: return raise_panic(kRuntimeInRuntime);
                case Kind::Runtime:
                case Kind::Bus: return raise_runtime(made.error().message);
                case Kind::Panic: return raise_panic(made.error().message);
                case Kind::Interrupted: return nullptr;  // the signal handler's exception is set
            }
        }

        // Allocated only after the host exists, so no Kiv object is ever handed out with a null
        // host, which host_of() would dereference.
        PyKiv* k = new_instance<PyKiv>(reinterpret_cast<PyObject*>(type));
        if (k == nullptr) {
            // Letting the pointer go out of scope would tear the host down with this thread still
            // attached; release_host() detaches first.
            release_host(std::move(*made));
            return nullptr;
        }
        k->body.host = std::move(*made);
        return reinterpret_cast<PyObject*>(k);
    });
}

// The pattern shared by the bus methods: open a Call, return if it is refused, take what is needed
// from the bus, leave the call, and then build the Python result. The call marks the method as in
// progress, and shutdown() waits for such calls.
PyObject* kiv_num_shards(PyObject* self, PyObject*) {
    host::BusHost::Call call(host_of(self));
    if (refused(call)) return nullptr;
    const std::uint16_t n = call.bus().num_shards();
    call.leave();
    return PyLong_FromUnsignedLong(n);
}

PyObject* kiv_stats(PyObject* self, PyObject*) {
    host::BusHost::Call call(host_of(self));
    if (refused(call)) return nullptr;
    const BusCounters& c = call.bus().counters();
    // The two loads are relaxed and separate, so the pair is not one consistent moment: events
    // counted between them can show up in the second number and not in the first.
    const std::uint64_t ingested = c.events_ingested.load(std::memory_order_relaxed);
    const std::uint64_t dropped = c.events_dropped.load(std::memory_order_relaxed);
    // Both numbers are local copies by now, so a shutdown need not wait for the object allocation
    // that follows.
    call.leave();
    PyObject* type = stats_type();
    if (type == nullptr) return nullptr;
    PyStats* s = new_instance<PyStats>(type);
    if (s == nullptr) return nullptr;
    s->body.events_ingested = ingested;
    s->body.events_dropped = dropped;
    return reinterpret_cast<PyObject*>(s);
}

// The outcome is collected while detached and turned into a Python result or exception only after
// the thread is attached again. Since a finished shutdown reports already_done, calling this twice
// is harmless, which lets a with-block contain an explicit shutdown().
PyObject* kiv_shutdown(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        host::BusHost::Stopped stopped;
        {
            // Both waits (for methods in progress, for another thread's shutdown) and the bus's own
            // shutdown happen detached, so the methods this waits for (and every other thread) can
            // finish. Ctrl-C ends the wait; a shutdown begun goes on, and the next call waits for it.
            Detached d;
            const rt::InterruptCheck interrupt = signal_check(d);
            // The nullopt means no time budget: the wait ends when the shutdown does, or when the
            // signal check interrupts it.
            stopped = host_of(self).shutdown(std::nullopt, &interrupt);
        }
        using Stop = host::BusHost::Stop;
        switch (stopped.outcome) {
            case Stop::done:
            case Stop::already_done: Py_RETURN_NONE;
            case Stop::poisoned: return raise_runtime(kPoisoned);
            case Stop::failed: return raise_runtime(stopped.message);
            case Stop::panic:
                // When the caller is itself on a runtime thread, the fixed text that kiv_new()
                // also uses replaces the panic's own message.
                return raise_panic(rt::in_runtime_thread() ? std::string(kRuntimeInRuntime) : stopped.message);
            case Stop::interrupted: return nullptr;  // the signal handler's exception is set
            case Stop::busy:
            case Stop::timed_out: break;  // no budget, so neither happens
        }
        Py_RETURN_NONE;
    });
}

// Returns a new reference to the same object, so "with Kiv() as bus" creates no second bus and the
// with-block's end shuts down this one.
PyObject* kiv_enter(PyObject* self, PyObject*) { return Py_NewRef(self); }

const char* const kExitNames[] = {"_exc_type", "_exc_val", "_exc_tb"};
const ArgSpec kExitSpec{"Kiv.__exit__", kExitNames, 3, 0, 3};

// Only the exception type is checked, and its value plays no part in what follows: the bus is shut
// down whether the with-block succeeded or raised.
PyObject* kiv_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[3];
    if (!bind_fast(kExitSpec, args, nargs, kwnames, a)) return nullptr;
    // None or a missing argument passes, as does a class such as ValueError; an instance such as
    // ValueError("x") is a type error. In that case the method returns before the shutdown.
    if (!absent(a[0]) && !PyType_Check(a[0])) {
        return raise_arg_type("_exc_type", fmt::format("expected a class or None, got {}", Py_TYPE(a[0])->tp_name));
    }
    // Ref drops the None that a successful shutdown returns. If the shutdown fails, its exception
    // is the one raised from the with-block, with the block's own exception kept by Python as its
    // context.
    Ref done(kiv_shutdown(self, nullptr));
    if (!done) return nullptr;
    // A false result tells Python not to swallow the with-block's exception.
    Py_RETURN_FALSE;
}

// Reads the state without opening a Call, so it works after shutdown and never raises the refusal
// errors. A poisoned bus also prints as "Kiv(shutdown)", since only the open state counts as
// active.
PyObject* kiv_repr(PyObject* self) {
    const bool active = host_of(self).state() == host::BusHost::State::open;
    return PyUnicode_FromString(active ? "Kiv(active)" : "Kiv(shutdown)");
}

// ---- ingest -------------------------------------------------------------------------------

PyObject* ingest_text(PyObject* self, std::string_view text) {
    // The common end of ingest() and ingest_raw(). The text is copied into a pooled buffer, so the
    // event does not depend on the Python string behind the view once this returns.
    return guarded([&]() -> PyObject* {
        host::BusHost::Call call(host_of(self));
        if (refused(call)) return nullptr;
        auto res = call.bus().ingest_raw(RawEvent::from(copy_pooled(text.data(), text.size())));
        call.leave();
        // A refusal by the bus itself, as opposed to a closed bus, reaches Python as RuntimeError
        // with the bus's own text. The error is local, so it can be read after the call has been
        // left.
        if (!res) return raise_runtime(res.error().display());
        return new_ingest_result(*res);
    });
}

const char* const kJsonNames[] = {"json"};
const ArgSpec kJsonSpec{"Kiv.ingest_raw", kJsonNames, 1, 1, 1};

PyObject* kiv_ingest_raw(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!bind_fast(kJsonSpec, args, nargs, kwnames, a)) return nullptr;
    std::string_view text;
    // The view borrows from the argument, which the caller keeps alive for the length of this
    // call, long enough for ingest_text() to copy it.
    if (!to_str(a[0], "json", text)) return nullptr;
    return ingest_text(self, text);
}

const char* const kEventNames[] = {"event"};
const ArgSpec kEventSpec{"Kiv.ingest", kEventNames, 1, 1, 1};

PyObject* kiv_ingest(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!bind_fast(kEventSpec, args, nargs, kwnames, a)) return nullptr;
    // PyDict_Check also accepts subclasses of dict, such as OrderedDict or defaultdict.
    if (!PyDict_Check(a[0])) {
        return raise_arg_type("event", fmt::format("expected dict, got {}", Py_TYPE(a[0])->tp_name));
    }
    // Imported on each call, which after the first is mostly a lookup in sys.modules.
    Ref json(PyImport_ImportModule("json"));
    if (!json) return nullptr;
    // Runs with the defaults of json.dumps, so non-ASCII text arrives escaped, and a value that it
    // cannot serialize raises its usual TypeError here, before the bus is touched.
    Ref text(PyObject_CallMethod(json.get(), "dumps", "O", a[0]));
    if (!text) return nullptr;
    std::string_view view;
    // The view points into the string owned by text, so text has to outlive the ingest_text() call
    // below.
    if (!to_str(text.get(), "event", view)) return nullptr;
    return ingest_text(self, view);
}

const char* const kEventsNames[] = {"events"};
const ArgSpec kEventsSpec{"Kiv.ingest_raw_batch", kEventsNames, 1, 1, 1};

// Copies every text of a list or tuple; false with the failure set. Never throws, so it can
// run inside a critical section.
bool copy_events(PyObject* fast, std::vector<RawEvent>& events) noexcept {
    try {
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
        // These are borrowed pointers into the list's own storage. They stay good only while the
        // list is not changed, which the caller's critical section ensures on free-threaded
        // builds.
        PyObject** items = PySequence_Fast_ITEMS(fast);
        events.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = items[i];
            if (!PyUnicode_Check(item)) {
                // The index is zero-based: for ["a", 5] the message says "item 1: expected str,
                // got int".
                raise_arg_type("events", fmt::format("item {}: expected str, got {}", i, Py_TYPE(item)->tp_name));
                return false;
            }
            std::string_view text;
            if (!to_str(item, "events", text)) return false;
            events.push_back(RawEvent::from(copy_pooled(text.data(), text.size())));
        }
        return true;
    } catch (const std::bad_alloc&) {
        // std::bad_alloc derives from std::exception, so its handler comes first; in the other
        // order, running out of memory would be raised as a panic instead of MemoryError.
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        raise_panic(e.what());
    }
    return false;
}

PyObject* kiv_ingest_raw_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[1];
        if (!bind_fast(kEventsSpec, args, nargs, kwnames, a)) return nullptr;
        PyObject* seq = a[0];
        // A str is itself a sequence of str, so without the first test "abc" would be taken as
        // three events. Sets, dicts and generators fail the second test.
        if (PyUnicode_Check(seq) || !PySequence_Check(seq)) {
            return raise_arg_type("events", fmt::format("expected a sequence of str, got {}", Py_TYPE(seq)->tp_name));
        }
        // A list or tuple comes back as the same object with a new reference; another kind of
        // sequence is copied into a new list first.
        Ref fast(PySequence_Fast(seq, "argument 'events': expected a sequence of str"));
        if (!fast) return nullptr;
        // Every item is converted before anything is ingested.
        std::vector<RawEvent> events;
        // Declared out here because the critical-section macros open and close a block of their
        // own. Nothing between them may return or throw, as that would skip the release; this is
        // why the result is carried out in a flag.
        bool copied = false;
#ifdef Py_GIL_DISABLED
        // Another thread may change the caller's list meanwhile.
        Py_BEGIN_CRITICAL_SECTION(fast.get());
        copied = copy_events(fast.get(), events);
        Py_END_CRITICAL_SECTION();
#else
        copied = copy_events(fast.get(), events);
#endif
        if (!copied) return nullptr;
        // Opened only after the conversion, so a shutdown does not wait for the copying. It also
        // means that a bad item raises its own error even when the bus is already shut down.
        host::BusHost::Call call(host_of(self));
        if (refused(call)) return nullptr;
        // A partly accepted batch is not raised as an error; the caller learns of it only by
        // comparing the returned count with the number of events passed.
        const std::size_t accepted = call.bus().ingest_raw_batch(std::move(events));
        call.leave();
        return PyLong_FromSize_t(accepted);
    });
}

// ---- poll ---------------------------------------------------------------------------------

const char* const kPollNames[] = {"limit", "cursor", "filter", "ordering"};
// Of the four parameters only the first, limit, is required.
const ArgSpec kPollSpec{"Kiv.poll", kPollNames, 4, 1, 4};

PyObject* kiv_poll(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[4];
        if (!bind_fast(kPollSpec, args, nargs, kwnames, a)) return nullptr;
        std::uint64_t limit = 0;
        std::optional<std::string_view> cursor, filter, ordering;
        // Converted in signature order with a stop at the first failure, as in the constructor,
        // and before the call is opened.
        if (!to_u64(a[0], "limit", limit) || !opt_str(a[1], "cursor", cursor) || !opt_str(a[2], "filter", filter) ||
            !opt_str(a[3], "ordering", ordering)) {
            return nullptr;
        }

        host::BusHost::Call call(host_of(self));
        if (refused(call)) return nullptr;

        consumer::ConsumeRequest req;
        req.limit = static_cast<std::size_t>(limit);
        // Copied into an owned string, because the request is moved into the poll, which runs
        // while this thread is detached.
        if (cursor) req.cursor = std::string(*cursor);
        if (filter) {
            // A filter that does not parse is the caller's mistake and raises ValueError, as does
            // an unknown ordering below; errors from the poll itself raise RuntimeError.
            auto parsed = consumer::Filter::parse(*filter);
            if (!parsed) return raise_value(parsed.error());
            req.filter = std::make_shared<const consumer::Filter>(std::move(*parsed));
        }
        if (ordering) {
            auto o = consumer::parse_ordering(*ordering);
            if (!o) return raise_value(fmt::format("Invalid ordering: {}. Use 'none' or 'insertion_ts'", *ordering));
            req.ordering = *o;
        }

        // The call stays marked, so a shutdown waits for this poll to end. Ctrl-C cancels it.
        std::optional<consumer::PollResult> result = run_detached(call.runtime(), call.bus().poll(std::move(req)));
        call.leave();
        // The result has two layers. An empty optional means the wait ended with a Python
        // exception already set, as after Ctrl-C; a filled one holds either the poll's events or
        // the bus's error, which the next line tells apart.
        if (!result) return nullptr;
        if (!*result) return raise_runtime(result->error().display());
        return new_poll_response(std::move(**result));
    });
}

// ---- the type -----------------------------------------------------------------------------

PyMethodDef g_kiv_methods[] = {
    {"ingest_raw", fastcall(kiv_ingest_raw), METH_FASTCALL | METH_KEYWORDS,
     "ingest_raw($self, json)\n--\n\n"
     "Ingest one raw JSON string (the fastest path, recommended for high-throughput ingestion).\n\n"
     "The string is stored as given, without parsing.\n\n"
     "Args:\n    json: the event as a JSON string\n\n"
     "Returns:\n    IngestResult with shard_id and timestamp"},
    {"ingest", fastcall(kiv_ingest), METH_FASTCALL | METH_KEYWORDS,
     "ingest($self, event)\n--\n\n"
     "Ingest a dict (convenience method): it is serialized with json.dumps first. Use ingest_raw for maximum "
     "performance.\n\n"
     "Args:\n    event: the event as a dict\n\n"
     "Returns:\n    IngestResult with shard_id and timestamp"},
    {"ingest_raw_batch", fastcall(kiv_ingest_raw_batch), METH_FASTCALL | METH_KEYWORDS,
     "ingest_raw_batch($self, events)\n--\n\n"
     "Ingest several raw JSON strings at once.\n\n"
     "Args:\n    events: a sequence of JSON strings\n\n"
     "Returns:\n    the number of events successfully ingested"},
    {"poll", fastcall(kiv_poll), METH_FASTCALL | METH_KEYWORDS,
     "poll($self, limit, cursor=None, filter=None, ordering=None)\n--\n\n"
     "Poll events across all shards.\n\n"
     "Args:\n"
     "    limit: Maximum number of events to return\n"
     "    cursor: Optional cursor to resume from\n"
     "    filter: Optional JSON filter expression\n"
     "    ordering: \"none\" (the default and fastest) or \"insertion_ts\" (cross-shard ordering)\n\n"
     "Returns:\n    PollResponse with events and pagination cursor"},
    {"num_shards", kiv_num_shards, METH_NOARGS, "num_shards($self)\n--\n\nThe bus's current number of shards."},
    {"stats", kiv_stats, METH_NOARGS, "stats($self)\n--\n\nA snapshot of the ingestion statistics."},
    {"shutdown", kiv_shutdown, METH_NOARGS,
     "shutdown($self)\n--\n\n"
     "Stop the bus: stop its workers, flush and shut the adapter down. A second call does nothing."},
    {"__enter__", kiv_enter, METH_NOARGS, "__enter__($self)\n--\n\nReturn the bus itself."},
    {"__exit__", fastcall(kiv_exit), METH_FASTCALL | METH_KEYWORDS,
     "__exit__($self, _exc_type=None, _exc_val=None, _exc_tb=None)\n--\n\n"
     "Shut the bus down; an exception raised in the with-block propagates."},
    {nullptr, nullptr, 0, nullptr},
};

// CPython takes the part of the doc string before the "--" line as the constructor's signature for
// help() and inspect. Nothing ties it to kNewNames, so the two must be kept in step by hand.
PyType_Slot g_kiv_slots[] = {
    {Py_tp_doc,
     const_cast<char*>(
         "Kiv(num_shards=None, ring_buffer_capacity=None, backpressure_mode=None, redis_url=None, "
         "redis_prefix=None, redis_pipeline_size=None, redis_pool_size=None, redis_connect_timeout_ms=None, "
         "redis_command_timeout_ms=None, redis_max_stream_len=None, jetstream_url=None, jetstream_prefix=None, "
         "jetstream_connect_timeout_ms=None, jetstream_request_timeout_ms=None, jetstream_max_messages=None, "
         "jetstream_max_bytes=None, jetstream_max_age_ms=None, jetstream_replicas=None, kiv_bind_addr=None, "
         "kiv_peer_addr=None, kiv_psk=None, kiv_role=None, kiv_peer_public_key=None, kiv_secret_key=None, "
         "kiv_public_key=None, kiv_reliability=None, kiv_heartbeat_interval_ms=None, "
         "kiv_session_timeout_ms=None, kiv_batched_io=None, kiv_packet_pool_size=None)\n--\n\n"
         "High-performance event bus for Python.\n\n"
         "Example:\n"
         "    >>> from _kiv import Kiv\n"
         "    >>> bus = Kiv(num_shards=4)\n"
         "    >>> bus.ingest_raw('{\"token\": \"hello\", \"index\": 0}')\n"
         "    >>> bus.ingest({\"token\": \"world\", \"index\": 1})\n"
         "    >>> response = bus.poll(limit=100)\n"
         "    >>> for event in response:\n"
         "    ...     print(event.raw)\n"
         "    >>> bus.shutdown()")},
    {Py_tp_new, reinterpret_cast<void*>(kiv_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(kiv_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(kiv_repr)},
    {Py_tp_methods, g_kiv_methods},
    {0, nullptr},
};

// Without the base-type flag Python code cannot subclass Kiv. Unlike the two result types it can
// be called, which is what leads to kiv_new().
PyType_Spec g_kiv_spec = {
    "_kiv.Kiv",
    sizeof(PyKiv),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    g_kiv_slots,
};
OnceObject g_kiv_type;

}  // namespace

// The three accessors work alike: the type is made from its spec inside the OnceObject's get(),
// and a failure of PyType_FromSpec leaves a Python exception set.
PyObject* kiv_type() {
    return g_kiv_type.get([] { return PyType_FromSpec(&g_kiv_spec); });
}
PyObject* ingest_result_type() {
    return g_result_type.get([] { return PyType_FromSpec(&g_result_spec); });
}
PyObject* stats_type() {
    return g_stats_type.get([] { return PyType_FromSpec(&g_stats_spec); });
}

}  // namespace kiv::py
