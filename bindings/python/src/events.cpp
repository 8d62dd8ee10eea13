// StoredEvent, PollResponse and the iterator over a response's events.
#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "event/event.hpp"
#include "classes.hpp"
#include "util/utf8.hpp"

namespace kiv::py {
namespace {

// One polled event. The texts are immutable str objects, so every StoredEvent made from the
// record may share them: a copy that costs nothing. Copying and dropping need the interpreter.
struct EventRecord {
    // Both texts stay null until fill_record sets them, and become null again when the record is
    // moved from. A record may be copied or passed to new_event once both are set.
    PyObject* id = nullptr;
    PyObject* raw = nullptr;
    std::uint64_t insertion_ts = 0;
    std::uint16_t shard_id = 0;

    EventRecord() = default;
    // Takes a new reference to each text instead of copying characters. Py_NewRef does not accept
    // null, so the source must be filled and not moved from.
    EventRecord(const EventRecord& o) noexcept
        : id(Py_NewRef(o.id)), raw(Py_NewRef(o.raw)), insertion_ts(o.insertion_ts), shard_id(o.shard_id) {}
    EventRecord& operator=(const EventRecord&) = delete;
    // Takes over the references and leaves null behind, so the source's destructor has nothing to
    // drop. Being noexcept, it also suits std::vector, which new_poll_response fills by moving
    // records in.
    EventRecord(EventRecord&& o) noexcept
        : id(std::exchange(o.id, nullptr)),
          raw(std::exchange(o.raw, nullptr)),
          insertion_ts(o.insertion_ts),
          shard_id(o.shard_id) {}
    // Py_XDECREF accepts null, which covers an empty record, a moved-from one, and one where
    // fill_record failed halfway, for example with id set and raw still null.
    ~EventRecord() {
        Py_XDECREF(id);
        Py_XDECREF(raw);
    }
};

// ---- StoredEvent --------------------------------------------------------------------------

struct PyStoredEvent {
    PyObject_HEAD
    struct Body {
        EventRecord rec;
    } body;
};

PyStoredEvent* self_event(PyObject* o) { return reinterpret_cast<PyStoredEvent*>(o); }

PyObject* event_id(PyObject* self, void*) { return Py_NewRef(self_event(self)->body.rec.id); }
PyObject* event_raw(PyObject* self, void*) { return Py_NewRef(self_event(self)->body.rec.raw); }
PyObject* event_ts(PyObject* self, void*) {
    return PyLong_FromUnsignedLongLong(self_event(self)->body.rec.insertion_ts);
}
PyObject* event_shard(PyObject* self, void*) { return PyLong_FromUnsignedLong(self_event(self)->body.rec.shard_id); }

// Imports json through the normal import system and calls json.loads on the text, so the result is
// whatever the JSON holds: an object gives a dict, but an array gives a list. The parse runs anew
// on each call and nothing is cached. Invalid text surfaces as the exception json.loads raises.
PyObject* event_parse(PyObject* self, PyObject*) {
    Ref json(PyImport_ImportModule("json"));
    if (!json) return nullptr;
    return PyObject_CallMethod(json.get(), "loads", "O", self_event(self)->body.rec.raw);
}

PyObject* event_repr(PyObject* self) {
    const EventRecord& r = self_event(self)->body.rec;
    return PyUnicode_FromFormat("StoredEvent(id='%U', shard_id=%u, insertion_ts=%llu)", r.id,
                                static_cast<unsigned>(r.shard_id), static_cast<unsigned long long>(r.insertion_ts));
}

PyGetSetDef g_event_getset[] = {
    {"id", event_id, nullptr, "The adapter's position of the event (for Redis, the stream entry id).", nullptr},
    {"raw", event_raw, nullptr, "The event's JSON text (empty when the stored bytes are not UTF-8).", nullptr},
    {"insertion_ts", event_ts, nullptr, "Insertion timestamp stamped by the shard (ns, per-shard monotonic).",
     nullptr},
    {"shard_id", event_shard, nullptr, "The shard that took the event.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef g_event_methods[] = {
    {"parse", event_parse, METH_NOARGS, "parse($self)\n--\n\nParse the raw JSON into a Python dict."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_event_slots[] = {
    {Py_tp_doc, const_cast<char*>("A stored event returned from polling.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(plain_dealloc<PyStoredEvent>)},
    {Py_tp_repr, reinterpret_cast<void*>(event_repr)},
    {Py_tp_getset, g_event_getset},
    {Py_tp_methods, g_event_methods},
    {0, nullptr},
};

// Python code cannot instantiate the type, so instances come from new_event, which fills both
// texts. The getters rely on that when they call Py_NewRef without a null check.
PyType_Spec g_event_spec = {
    "_kiv.StoredEvent",
    sizeof(PyStoredEvent),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    g_event_slots,
};

OnceObject g_event_type;

// Builds the Python object by sharing the record's two str objects, so its cost does not depend on
// the payload size. The fields are assigned one by one because the record has no copy assignment.
// Nothing can fail once the instance exists, so no cleanup path is needed.
PyObject* new_event(const EventRecord& rec) {
    PyObject* type = stored_event_type();
    if (type == nullptr) return nullptr;
    PyStoredEvent* e = new_instance<PyStoredEvent>(type);
    if (e == nullptr) return nullptr;
    e->body.rec.id = Py_NewRef(rec.id);
    e->body.rec.raw = Py_NewRef(rec.raw);
    e->body.rec.insertion_ts = rec.insertion_ts;
    e->body.rec.shard_id = rec.shard_id;
    return reinterpret_cast<PyObject*>(e);
}

// ---- PollResponse -------------------------------------------------------------------------

struct PyPollResponse {
    PyObject_HEAD
    struct Body {
        // Filled once by new_poll_response and not changed afterwards; the iterator depends on
        // this, since it indexes the vector across calls.
        std::vector<EventRecord> events;
        std::optional<std::string> next_id;
        bool has_more = false;
    } body;
};

PyPollResponse* self_response(PyObject* o) { return reinterpret_cast<PyPollResponse*>(o); }

PyObject* response_events(PyObject* self, void*) {
    const auto& events = self_response(self)->body.events;
    Ref list(PyList_New(static_cast<Py_ssize_t>(events.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < events.size(); ++i) {
        PyObject* e = new_event(events[i]);
        // Slots not yet filled are null, which list deallocation tolerates, so the early return
        // frees the events made so far.
        if (e == nullptr) return nullptr;
        // PyList_SET_ITEM takes over the reference to e, so e must not be released here.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), e);
    }
    return list.release();
}

PyObject* response_next_id(PyObject* self, void*) {
    const auto& next = self_response(self)->body.next_id;
    if (!next) Py_RETURN_NONE;
    return str_from_utf8(*next);
}

PyObject* response_has_more(PyObject* self, void*) { return PyBool_FromLong(self_response(self)->body.has_more); }

// Also decides truthiness, as the type defines no boolean slot: a response without events is false
// even when has_more is true.
Py_ssize_t response_len(PyObject* self) { return static_cast<Py_ssize_t>(self_response(self)->body.events.size()); }

PyObject* response_repr(PyObject* self) {
    return guarded([&]() -> PyObject* {
        const auto& b = self_response(self)->body;
        const std::string next = b.next_id ? "Some(" + quoted(*b.next_id) + ")" : "None";
        const std::string text = fmt::format("PollResponse(events=[...{}], next_id={}, has_more={})", b.events.size(),
                                             next, b.has_more ? "true" : "false");
        return str_from_utf8(text);
    });
}

// ---- EventIterator ------------------------------------------------------------------------

struct PyEventIterator {
    PyObject_HEAD
    struct Body {
        // The response is immutable, so holding it is as good as a private copy of its events.
        Ref response;
        std::size_t pos = 0;
        std::atomic<bool> busy{false};
    } body;
};

PyObject* response_iter(PyObject* self) {
    PyObject* type = event_iterator_type();
    if (type == nullptr) return nullptr;
    PyEventIterator* it = new_instance<PyEventIterator>(type);
    if (it == nullptr) return nullptr;
    // Takes a strong reference, so the events outlive the caller's own reference to the response.
    // Each call gives a fresh iterator starting at 0, so several loops over one response do not
    // disturb each other.
    it->body.response = Ref::borrow(self);
    return reinterpret_cast<PyObject*>(it);
}

PyObject* iterator_self(PyObject* self) { return Py_NewRef(self); }

PyObject* iterator_next(PyObject* self) {
    auto& b = reinterpret_cast<PyEventIterator*>(self)->body;
    // Claims the iterator without waiting: a call that arrives while another is inside raises
    // instead of blocking. Both the exhausted and the failed path below reach the release store,
    // which they must, or later calls would be refused.
    if (b.busy.exchange(true, std::memory_order_acquire)) return raise_runtime("Already borrowed");
    const auto& events = self_response(b.response.get())->body.events;
    PyObject* out = nullptr;
    if (b.pos < events.size()) {
        out = new_event(events[b.pos]);
        // Advances after success, so an event whose object could not be made is offered again on
        // the next call. With 2 events pos goes 0, 1, 2, and the third call returns nullptr with
        // no exception, which Python reads as StopIteration.
        if (out != nullptr) ++b.pos;
    }
    b.busy.store(false, std::memory_order_release);
    return out;  // nullptr without an exception: exhausted
}

PyType_Slot g_iterator_slots[] = {
    {Py_tp_doc, const_cast<char*>("")},
    {Py_tp_dealloc, reinterpret_cast<void*>(plain_dealloc<PyEventIterator>)},
    {Py_tp_iter, reinterpret_cast<void*>(iterator_self)},
    {Py_tp_iternext, reinterpret_cast<void*>(iterator_next)},
    {0, nullptr},
};

PyType_Spec g_iterator_spec = {
    "_kiv.EventIterator",
    sizeof(PyEventIterator),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    g_iterator_slots,
};

OnceObject g_iterator_type;

PyGetSetDef g_response_getset[] = {
    {"events", response_events, nullptr, "The polled events (a new list of new StoredEvent objects on every read).",
     nullptr},
    {"next_id", response_next_id, nullptr, "Cursor to pass as `cursor` to the next poll, or None.", nullptr},
    {"has_more", response_has_more, nullptr, "True when more events are waiting.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_response_slots[] = {
    {Py_tp_doc, const_cast<char*>("Poll response containing events and cursor.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(plain_dealloc<PyPollResponse>)},
    {Py_tp_repr, reinterpret_cast<void*>(response_repr)},
    {Py_tp_getset, g_response_getset},
    {Py_tp_iter, reinterpret_cast<void*>(response_iter)},
    {Py_sq_length, reinterpret_cast<void*>(response_len)},
    {0, nullptr},
};

PyType_Spec g_response_spec = {
    "_kiv.PollResponse",
    sizeof(PyPollResponse),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    g_response_slots,
};

OnceObject g_response_type;

PyObject* payload_text(const Bytes& raw) {
    const std::string_view v = raw.view();
    // Validity is tested first so that bad bytes give a normal empty str rather than a decoding
    // exception that would fail the whole poll. The substitution covers the entire payload, not
    // just the offending bytes.
    if (!utf8::valid(v)) return PyUnicode_FromStringAndSize("", 0);
    return str_from_utf8(v);
}

}  // namespace

PyObject* stored_event_type() {
    return g_event_type.get([] { return PyType_FromSpec(&g_event_spec); });
}
PyObject* poll_response_type() {
    return g_response_type.get([] { return PyType_FromSpec(&g_response_spec); });
}
PyObject* event_iterator_type() {
    return g_iterator_type.get([] { return PyType_FromSpec(&g_iterator_spec); });
}

namespace {

// A record owning the texts of one event; false with the failure set.
bool fill_record(const StoredEvent& e, EventRecord& rec) {
    // The id is decoded leniently, unlike the payload: malformed bytes turn into U+FFFD and the
    // rest survives. The pointer is overwritten without a release, so rec must be empty on entry.
    rec.id = PyUnicode_DecodeUTF8(e.id.data(), static_cast<Py_ssize_t>(e.id.size()), "replace");
    if (rec.id == nullptr) return false;
    rec.raw = payload_text(e.raw);
    if (rec.raw == nullptr) return false;
    rec.insertion_ts = e.insertion_ts;
    rec.shard_id = e.shard_id;
    return true;
}

}  // namespace

PyObject* new_stored_event_list(const std::vector<StoredEvent>& events) {
    Ref list(PyList_New(static_cast<Py_ssize_t>(events.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < events.size(); ++i) {
        EventRecord rec;
        if (!fill_record(events[i], rec)) return nullptr;
        PyObject* e = new_event(rec);
        if (e == nullptr) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), e);
    }
    return list.release();
}

PyObject* new_poll_response(ConsumeResponse&& response) {
    PyObject* type = poll_response_type();
    if (type == nullptr) return nullptr;
    Ref holder;
    {
        PyPollResponse* r = new_instance<PyPollResponse>(type);
        if (r == nullptr) return nullptr;
        // From here holder owns the response, so a failure in the loop frees it together with the
        // records already stored.
        holder = Ref(reinterpret_cast<PyObject*>(r));
    }
    auto& b = self_response(holder.get())->body;
    b.events.reserve(response.events.size());
    for (StoredEvent& e : response.events) {
        EventRecord rec;
        if (!fill_record(e, rec)) return nullptr;
        b.events.push_back(std::move(rec));
    }
    b.next_id = std::move(response.next_id);
    b.has_more = response.has_more;
    return holder.release();
}

}  // namespace kiv::py
