#pragma once
// The records behind the mesh handles of the C interface: the mesh handle, the stream handle and
// the bare counted reference (KivArcRef), with the host-side reference count they share.
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>

#include "ffi/common.hpp"
#include "mesh/stream.hpp"

namespace kiv::mesh {
class MeshNode;
class ChannelConfigRegistry;
}  // namespace kiv::mesh

namespace kiv::ffi {

// One object shared with the host. Every reference the host holds (a mesh handle, a stream
// handle, a KivArcRef) counts here, in 64 bits, instead of in the shared_ptr's own count, which is
// a 32-bit int in this standard library and would wrap (and free the object under live
// references) long before a 64-bit bound. The record holds the one shared_ptr to the object and
// is deleted, releasing it on the calling thread, when the last host reference goes.
// Ends the process with a fatal line: a host reference count would pass its bound.
[[noreturn]] void host_ref_overflow() noexcept;

template <class T>
class HostShared {
public:
    // The first host reference to `object`; nullptr when memory runs out.
    static HostShared* adopt(std::shared_ptr<T> object) noexcept {
        auto* made = new (std::nothrow) HostShared();
        if (made != nullptr) made->object_ = std::move(object);
        return made;
    }

    // One more host reference; ends the process before the count could pass the signed 64-bit
    // maximum (a wrapped count would free the object under live references).
    HostShared* acquire() noexcept {
        if (refs_.fetch_add(1, std::memory_order_relaxed) >= kMaxRefs) host_ref_overflow();
        return this;
    }

    // Drops one host reference; the last one releases the object on this thread.
    void release() noexcept {
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

    const std::shared_ptr<T>& object() const noexcept { return object_; }

private:
    static constexpr std::uint64_t kMaxRefs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    HostShared() = default;
    ~HostShared() = default;

    std::shared_ptr<T> object_;
    std::atomic<std::uint64_t> refs_{1};
};

using SharedNode = HostShared<mesh::MeshNode>;
using SharedRegistry = HostShared<mesh::ChannelConfigRegistry>;

}  // namespace kiv::ffi

// A node and its channel registry as the host sees them. `node` and `channel_configs` are valid
// while `freed` is 0; every entry checks `freed` inside a FlagCall before touching them.
struct KivMeshHandle : kiv::ffi::Tombstone {
    kiv::ffi::SharedNode* node = nullptr;
    kiv::ffi::SharedRegistry* channel_configs = nullptr;
    std::atomic<std::uint32_t> in_flight{0};
    std::atomic<std::uint8_t> freed{0};

    const std::shared_ptr<kiv::mesh::MeshNode>& mesh() const noexcept { return node->object(); }
    const std::shared_ptr<kiv::mesh::ChannelConfigRegistry>& registry() const noexcept {
        return channel_configs->object();
    }
};

// One opened stream: its node (kept alive while the handle is live) and the descriptor of the
// open that made it.
struct KivStreamHandle : kiv::ffi::Tombstone {
    std::atomic<std::uint32_t> in_flight{0};
    std::atomic<std::uint8_t> freed{0};
    kiv::ffi::SharedNode* node = nullptr;
    kiv::mesh::StreamHandle descriptor;
};

// Exactly one counted reference, to a node or to a registry (the other pointer is null).
struct KivArcRef {
    kiv::ffi::SharedNode* node = nullptr;
    kiv::ffi::SharedRegistry* registry = nullptr;
};

namespace kiv::ffi {

// The handle protocol of every mesh entry: counts the call in `in_flight` for its whole
// duration, gives `closed` when the handle was released (without touching its contents), and
// `failed` when the work throws (nothing may cross the C boundary).
template <class R, class F>
R with_mesh(KivMeshHandle* h, R closed, R failed, F&& work) noexcept {
    FlagCall call(h->in_flight, h->freed);
    if (!call.live()) return closed;
    try {
        return work();
    } catch (...) {
        return failed;
    }
}

}  // namespace kiv::ffi
