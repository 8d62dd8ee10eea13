#pragma once
// The payload list of the stream sends, copied out of Python objects into library buffers.
#include <vector>

#include "binding.hpp"
#include "util/bytes.hpp"

namespace kiv::py {

// Any sequence but a str; each item a bytes or bytearray object, taken byte for byte, or any
// other sequence but a str of ints 0..255. Every byte is copied before this returns, so no
// later change to the Python objects reaches the send. False with the failure set (TypeError
// "argument '<name>': ..." for a wrong shape, OverflowError for an int out of range).
bool to_payloads(PyObject* o, const char* name, std::vector<Bytes>& out);

}  // namespace kiv::py
