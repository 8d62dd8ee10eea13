// RedisStreamDedup: the consumer-side duplicate filter for Python consumers of Redis streams.
#include <mutex>
#include <new>
#include <optional>

#include <fmt/format.h>

#include "adapter/redis/dedup.hpp"
#include "classes.hpp"

namespace kiv::py {
namespace {

constexpr std::size_t kDefaultCapacity = 4096;

struct PyDedup {
    PyObject_HEAD
    struct Body {
        // Guards `filter` in every method. dedup_new fills the filter without it, at a point where
        // no other thread can have the object yet.
        std::mutex mu;
        // Optional so that the object's memory can exist before with_capacity() builds the filter.
        // The methods dereference it untested and so rely on dedup_new having succeeded.
        std::optional<RedisStreamDedup> filter;  // set by the constructor, never emptied
    } body;
};

PyDedup* self_dedup(PyObject* o) { return reinterpret_cast<PyDedup*>(o); }

const char* const kNewNames[] = {"capacity"};
const ArgSpec kNewSpec{"RedisStreamDedup", kNewNames, 1, 0, 1};

PyObject* dedup_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        PyObject* a[1];
        if (!bind_tuple(kNewSpec, args, kwargs, a)) return nullptr;
        std::optional<std::uint64_t> capacity;
        if (!opt_u64(a[0], "capacity", capacity)) return nullptr;
        PyDedup* d = new_instance<PyDedup>(reinterpret_cast<PyObject*>(type));
        if (d == nullptr) return nullptr;
        Ref holder(reinterpret_cast<PyObject*>(d));
        // `holder` already owns the object, so if building the filter throws, the unfinished
        // object is released. value_or replaces an absent capacity only: an explicit 0 is passed
        // on as 0.
        d->body.filter.emplace(RedisStreamDedup::with_capacity(capacity.value_or(kDefaultCapacity)));
        return holder.release();
    });
}

const char* const kIdNames[] = {"dedup_id"};
const ArgSpec kIdSpec{"RedisStreamDedup.is_duplicate", kIdNames, 1, 1, 1};

// Test and insert happen under one lock, so of two threads bringing the same new id, one gets
// False and the other True. With capacity 2, the ids a, b, c each give False; c pushes out a, so b
// then gives True and a gives False again.
PyObject* dedup_is_duplicate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[1];
        if (!bind_fast(kIdSpec, args, nargs, kwnames, a)) return nullptr;
        std::string_view id;
        if (!to_str(a[0], "dedup_id", id)) return nullptr;
        auto& b = self_dedup(self)->body;
        bool dup = false;
        // Carries the failure out of the block below, because a Python exception may not be set
        // while the thread is detached.
        bool oom = false;
        {
            // The id view stays valid: the caller holds the str for the whole call.
            Detached d;
            // Declared after `d` and so destroyed before it: the mutex is free again before the
            // thread reattaches. In the other order a thread could hold the mutex while waiting
            // for the interpreter, and an attached reader waiting in read_counts could block it
            // for good.
            std::lock_guard lock(b.mu);
            try {
                dup = b.filter->is_duplicate(id);
            } catch (const std::bad_alloc&) {
                oom = true;  // the filter is left as it was
            }
        }
        if (oom) return PyErr_NoMemory();
        return PyBool_FromLong(dup);
    });
}

PyObject* dedup_clear(PyObject* self, PyObject*) {
    auto& b = self_dedup(self)->body;
    {
        Detached d;
        std::lock_guard lock(b.mu);
        // Emptied in place, so threads already waiting on the mutex still find an engaged filter.
        b.filter->clear();
    }
    Py_RETURN_NONE;
}

// Readers wait for the mutex attached, as the holders never need the interpreter.
struct Counts {
    std::size_t len;
    std::size_t capacity;
};
// Both numbers come from one locked read, so the repr shows a pair that held at the same moment.
// The getters each read anew: `len` and a following `is_empty` can disagree when another thread
// inserts between them.
Counts read_counts(PyObject* self) {
    auto& b = self_dedup(self)->body;
    std::lock_guard lock(b.mu);
    return {b.filter->len(), b.filter->capacity()};
}

PyObject* dedup_len(PyObject* self, void*) { return PyLong_FromSize_t(read_counts(self).len); }
PyObject* dedup_capacity(PyObject* self, void*) { return PyLong_FromSize_t(read_counts(self).capacity); }
PyObject* dedup_is_empty(PyObject* self, void*) { return PyBool_FromLong(read_counts(self).len == 0); }

PyObject* dedup_repr(PyObject* self) {
    const Counts c = read_counts(self);
    return PyUnicode_FromFormat("RedisStreamDedup(len=%zu, capacity=%zu)", c.len, c.capacity);
}

PyMethodDef g_methods[] = {
    {"is_duplicate", fastcall(dedup_is_duplicate),
     METH_FASTCALL | METH_KEYWORDS,
     "is_duplicate($self, dedup_id)\n--\n\n"
     "Test-and-insert: returns True when the caller should treat the entry as a duplicate and skip it, and "
     "False the first time a `dedup_id` is seen (the id is then remembered, forgetting the oldest id when the "
     "filter is full).\n\n"
     "Detaches from the interpreter while the inner mutex is held and touches no interpreter state meanwhile, "
     "so other threads keep running under contention."},
    {"clear", dedup_clear, METH_NOARGS,
     "clear($self)\n--\n\n"
     "Clear all tracked ids. Use after a consumer-group rebalance to reset the dedup window without losing the "
     "helper instance.\n\n"
     "Detaches from the interpreter, because forgetting up to `capacity` ids releases as many allocations on "
     "the caller's thread."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_getset[] = {
    {"len", dedup_len, nullptr, "Number of distinct ids currently tracked.", nullptr},
    {"capacity", dedup_capacity, nullptr, "Configured maximum capacity.", nullptr},
    {"is_empty", dedup_is_empty, nullptr, "True if no ids are tracked yet.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "RedisStreamDedup(capacity=None)\n--\n\n"
                    "Consumer-side dedup helper for the Redis Streams adapter.\n\n"
                    "The adapter's producer side writes a `dedup_id` field beside every stream entry: the producer "
                    "nonce, the shard, the batch's first sequence number and the entry's index in the batch. A "
                    "batch that is retried is appended again under the same ids; checking each entry's "
                    "`dedup_id` here drops those repeats. The filter remembers the most recent `capacity` new ids "
                    "(4096 when not given).")},
    {Py_tp_new, reinterpret_cast<void*>(dedup_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(plain_dealloc<PyDedup>)},
    {Py_tp_repr, reinterpret_cast<void*>(dedup_repr)},
    {Py_tp_methods, g_methods},
    {Py_tp_getset, g_getset},
    {0, nullptr},
};

// There is no base-type flag, so Python code cannot subclass this, and the `type` that dedup_new
// receives is this one.
PyType_Spec g_spec = {
    "_kiv.RedisStreamDedup",
    sizeof(PyDedup),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    g_slots,
};

OnceObject g_type;

}  // namespace

// Creates the type on first request. Callers borrow the reference: add() in module.cpp stores the
// type without releasing it, and takes null as a failure already raised.
PyObject* redis_stream_dedup_type() {
    return g_type.get([] { return PyType_FromSpec(&g_spec); });
}

}  // namespace kiv::py
