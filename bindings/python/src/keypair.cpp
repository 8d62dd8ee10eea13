// KivKeypair: a fresh X25519 static keypair for the encrypted UDP transport, both halves as
// hexadecimal text, the form the transport options take.
#include <array>

#include <sodium.h>

#include "classes.hpp"
#include "transport/handshake.hpp"

namespace kiv::py {
namespace {

struct PyKeypair {
    PyObject_HEAD
    struct Body {
        Ref public_key;  // str
        Ref secret_key;  // str
    } body;
};

const PyKeypair::Body& self_keypair(PyObject* o) { return reinterpret_cast<PyKeypair*>(o)->body; }

// 64 lower-case hex digits of 32 bytes, through a buffer that is wiped afterwards.
PyObject* hex_str(std::span<const std::uint8_t, 32> bytes) {
    std::array<char, 65> text;
    sodium_bin2hex(text.data(), text.size(), bytes.data(), bytes.size());
    PyObject* s = PyUnicode_FromStringAndSize(text.data(), 64);
    sodium_memzero(text.data(), text.size());
    return s;
}

PyObject* keypair_public(PyObject* self, void*) { return Py_NewRef(self_keypair(self).public_key.get()); }
PyObject* keypair_secret(PyObject* self, void*) { return Py_NewRef(self_keypair(self).secret_key.get()); }

PyObject* keypair_repr(PyObject* self) {
    // Only the first 4 bytes of the public key; the secret key is never shown.
    return PyUnicode_FromFormat("KivKeypair(public_key='%.8U...', secret_key='[REDACTED]')",
                                self_keypair(self).public_key.get());
}

PyGetSetDef g_keypair_getset[] = {
    {"public_key", keypair_public, nullptr, "Hex-encoded 32-byte public key", nullptr},
    {"secret_key", keypair_secret, nullptr, "Hex-encoded 32-byte secret key", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_keypair_slots[] = {
    {Py_tp_doc, const_cast<char*>("Kiv keypair for encrypted UDP transport.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(plain_dealloc<PyKeypair>)},
    {Py_tp_repr, reinterpret_cast<void*>(keypair_repr)},
    {Py_tp_getset, g_keypair_getset},
    {0, nullptr},
};

PyType_Spec g_keypair_spec = {
    "_kiv.KivKeypair",
    sizeof(PyKeypair),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    g_keypair_slots,
};
OnceObject g_keypair_type;

PyObject* generate_kiv_keypair(PyObject*, PyObject*) {
    return guarded([&]() -> PyObject* {
        PyObject* type = kiv_keypair_type();
        if (type == nullptr) return nullptr;
        // The secret half stays in its self-wiping key until it becomes the caller's str.
        const transport::StaticKeypair kp = transport::StaticKeypair::generate();
        Ref public_key(hex_str(kp.public_key));
        if (!public_key) return nullptr;
        Ref secret_key(hex_str(kp.secret_key.span()));
        if (!secret_key) return nullptr;
        PyKeypair* o = new_instance<PyKeypair>(type);
        if (o == nullptr) return nullptr;
        o->body.public_key = std::move(public_key);
        o->body.secret_key = std::move(secret_key);
        return reinterpret_cast<PyObject*>(o);
    });
}

}  // namespace

PyObject* kiv_keypair_type() {
    return g_keypair_type.get([] { return PyType_FromSpec(&g_keypair_spec); });
}

PyMethodDef g_generate_kiv_keypair = {
    "generate_kiv_keypair", generate_kiv_keypair, METH_NOARGS,
    "generate_kiv_keypair()\n--\n\nGenerate a new Kiv keypair for encrypted UDP transport.\n\n"
    "A responder keeps both keys and gives `public_key` to the peer that connects to it."};

}  // namespace kiv::py
