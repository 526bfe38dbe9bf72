// The reporter threads in a shared object of their own, loaded with dlopen
// as the plug-in is: for the unit test of the last release from inside a
// report followed by dlclose (tests/unit/test_reporters.cpp). Linked with
// -z nodelete like the plug-in.
#include "reporters.h"

#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))

// One user of the reporters.
PROBE_EXPORT void probe_acquire() { notify::reporters_acquire(); }

// Posts a report under a new key that releases the reporters from inside
// the report (the last free from inside a callback), then calls
// callback(data) and returns. 0 when the report was not queued.
PROBE_EXPORT int probe_post_last_release(void (*callback)(void *), void *data) {
    return notify::reporters_post(notify::reporters_new_key(),
                                  [callback, data] {
                                      notify::reporters_release();
                                      callback(data);
                                  })
               ? 1
               : 0;
}

// Reporter threads alive.
PROBE_EXPORT unsigned long probe_threads() { return notify::reporters_thread_count(); }
