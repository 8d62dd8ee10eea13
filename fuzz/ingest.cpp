// Host payloads through the C ingest entries of one long-lived bus (no-op adapter): the input
// as one JSON value, as one raw event, and as a NUL-terminated batch array.
// The bus's own threads free what an input allocated after the input returns, which libFuzzer's
// per-input leak check would take for leaks; leaks are caught by the replay under ASan instead.
// fuzz-options: -detect_leaks=0
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kiv.h"

namespace {

KivBusHandle* bus() {
    static KivBusHandle* const h = [] {
        KivBusHandle* b = kiv_init(R"({"num_shards":2,"ring_buffer_capacity":1024})");
        if (b == nullptr) std::abort();
        // Shut down before the leak check at exit: events still in a ring are not leaks.
        std::atexit([] { (void)kiv_shutdown(bus()); });
        return b;
    }();
    return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    KivBusHandle* h = bus();
    (void)kiv_ingest(h, data, size);
    (void)kiv_ingest_raw(h, data, size);
    const std::string text(reinterpret_cast<const char*>(data), size);
    (void)kiv_ingest_batch(h, text.c_str());
    return 0;
}
