#pragma once
// The KivMesh object as the files holding its methods see it: the object's members and the use
// counter that keeps shutdown from pulling the node away under a running call. Its methods run
// node tasks on the object's runtime through blocking.hpp.
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "binding.hpp"
#include "blocking.hpp"
#include "mesh/node.hpp"
#include "runtime/runtime.hpp"

namespace kiv::mesh {
class ChannelConfigRegistry;
}

namespace kiv::py {

inline constexpr std::string_view kMeshShutDown = "MeshNode has been shut down";

struct PyKivMesh {
    PyObject_HEAD
    struct Body {
        // Use counter: n > 0 shared users, -1 one exclusive user (shutdown), 0 idle.
        std::atomic<std::int64_t> uses{0};
        // Members in release order: node, runtime, registry.
        std::shared_ptr<mesh::MeshNode> node;  // emptied once by shutdown, never refilled
        std::shared_ptr<rt::Runtime> runtime;
        std::shared_ptr<mesh::ChannelConfigRegistry> registry;
    } body;
};

inline PyKivMesh::Body& mesh_body(PyObject* self) { return reinterpret_cast<PyKivMesh*>(self)->body; }

// Shared use of the object for one call; fails at once while shutdown holds it alone.
class SharedUse {
public:
    explicit SharedUse(PyKivMesh::Body& b) : b_(b) {}
    ~SharedUse() {
        if (held_) b_.uses.fetch_sub(1, std::memory_order_acq_rel);
    }
    SharedUse(const SharedUse&) = delete;
    SharedUse& operator=(const SharedUse&) = delete;

    // False with RuntimeError set.
    bool acquire() {
        std::int64_t n = b_.uses.load(std::memory_order_acquire);
        do {
            if (n < 0) {
                raise_runtime("Already mutably borrowed");
                return false;
            }
        } while (!b_.uses.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel));
        held_ = true;
        return true;
    }
    // acquire, then the node; false with RuntimeError set when it is gone.
    bool acquire_node() {
        if (!acquire()) return false;
        if (!b_.node) {
            raise_runtime(kMeshShutDown);
            return false;
        }
        return true;
    }
    mesh::MeshNode& node() const noexcept { return *b_.node; }
    const std::shared_ptr<mesh::MeshNode>& node_ref() const noexcept { return b_.node; }
    const std::shared_ptr<rt::Runtime>& runtime() const noexcept { return b_.runtime; }
    const std::shared_ptr<mesh::ChannelConfigRegistry>& registry() const noexcept { return b_.registry; }

private:
    PyKivMesh::Body& b_;
    bool held_ = false;
};

// Exclusive use for shutdown; fails at once while any other call holds the object.
class ExclusiveUse {
public:
    explicit ExclusiveUse(PyKivMesh::Body& b) : b_(b) {}
    ~ExclusiveUse() {
        if (held_) b_.uses.store(0, std::memory_order_release);
    }
    ExclusiveUse(const ExclusiveUse&) = delete;
    ExclusiveUse& operator=(const ExclusiveUse&) = delete;
    bool acquire() {
        std::int64_t idle = 0;
        if (!b_.uses.compare_exchange_strong(idle, -1, std::memory_order_acq_rel)) {
            raise_runtime("Already borrowed");
            return false;
        }
        held_ = true;
        return true;
    }

private:
    PyKivMesh::Body& b_;
    bool held_ = false;
};

// KivMesh methods defined in files of their own, joined into the class's method table.
std::span<const PyMethodDef> mesh_stream_methods();
std::span<const PyMethodDef> mesh_channel_methods();
std::span<const PyMethodDef> mesh_capability_methods();

}  // namespace kiv::py
