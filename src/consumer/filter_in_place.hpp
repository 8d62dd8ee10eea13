#pragma once
// Whether this build reads raw events in place. The in-place readings (filter_tape,
// filter_structure, and EventMatcher's use of them) rely on simdjson internals: its first stage
// and the structural index it writes, and its tape layout. simdjson promises nothing about these
// from one release to the next, so they are built only against the release they were written
// and tested with, which the configure step checks (KIV_FILTER_FAST_PATH). Otherwise every
// event is matched through the full parse: slower, with the same answers.
#ifndef KIV_FILTER_FAST_PATH
#define KIV_FILTER_FAST_PATH 0
#endif

#if KIV_FILTER_FAST_PATH
#include <simdjson.h>
// The configure step and the headers this is compiled against must agree.
static_assert(simdjson::SIMDJSON_VERSION_MAJOR == 3 && simdjson::SIMDJSON_VERSION_MINOR == 0 &&
                  simdjson::SIMDJSON_VERSION_REVISION == 1,
              "the filter matcher's in-place readings are written for simdjson 3.0.1 alone");
#endif
