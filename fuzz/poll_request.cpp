// Poll requests and cursors from the host through kiv_poll and kiv_poll_ex on one long-lived bus
// that holds a few events. The input is the NUL-terminated request text; the same text is the
// cursor of kiv_poll_ex, with a limit taken from its first byte.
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
        KivBusHandle* b = kiv_init(R"({"num_shards":3,"ring_buffer_capacity":1024})");
        if (b == nullptr) std::abort();
        // Shut down before the leak check at exit: events still in a ring are not leaks.
        std::atexit([] { (void)kiv_shutdown(bus()); });
        for (const char* e : {R"({"a":1})", R"({"b":[1,2]})", R"("text")"}) {
            (void)kiv_ingest(b, reinterpret_cast<const std::uint8_t*>(e), std::char_traits<char>::length(e));
        }
        (void)kiv_flush(b);
        return b;
    }();
    return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    KivBusHandle* h = bus();
    const std::string text(reinterpret_cast<const char*>(data), size);
    static char buf[4096];
    (void)kiv_poll(h, text.c_str(), buf, sizeof buf);
    (void)kiv_poll(h, text.c_str(), buf, 300);

    KivPollResult out{};
    const std::size_t limit = size == 0 ? 0 : data[0];
    if (kiv_poll_ex(h, limit, text.c_str(), &out) == KIV_OK) kiv_free_poll_result(&out);
    return 0;
}
