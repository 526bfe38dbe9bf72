// A host that unloads the plug-in while a name lookup of its last send still
// hangs: it loads the plug-in with dlopen, starts an HTTP send to a name
// whose lookup never ends, destroys and frees the notifier once the name
// server has the query, closes the plug-in with dlclose, and waits for
// libcurl's resolver thread to end on its own. It links neither libcurl nor
// anything that does, so libcurl is gone after dlclose unless the plug-in
// keeps it loaded; a resolver thread returning into unloaded code ends the
// process with a signal.
//
//   unload_during_lookup PLUGIN URL QUERY_FILE
//
// Prints "destroy_ms N" and "threads_left N" (beyond those the process had
// before the plug-in was loaded); exits 0 once none is left, 1 when
// something failed (said on standard error).
#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include "plugin_api.h"
#include "vantor.h"

namespace {

using Clock = std::chrono::steady_clock;

int fail(const char *what) {
    std::fprintf(stderr, "unload_during_lookup: %s\n", what);
    return 1;
}

// Not the test support's thread_count(): this host must not link libcurl,
// which the test support brings.
int threads() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (const dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                ++n;
        closedir(d);
    }
    return n;
}

// Polls cond every 20 ms until it holds or timeout passes.
template <class Cond>
bool wait_for(Cond cond, std::chrono::seconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!cond()) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

gboolean on_state(gpointer, gint32, GError *error) {
    if (error != nullptr)
        g_error_free(error);
    return TRUE;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4)
        return fail("usage: unload_during_lookup PLUGIN URL QUERY_FILE");
    const std::string query_file = argv[3];
    // A runtime that starts a thread of its own with the first one
    // (ThreadSanitizer's) has it before the count is taken.
    std::thread([] {}).join();
    const int threads_before = threads();
    void *dl = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (dl == nullptr)
        return fail(dlerror());
    plugin_api::EntryPoints api;
    if (api.resolve(dl) != nullptr)
        return fail("missing entry point");

    GHashTable *params = plugin_api::text_table(std::map<std::string, std::string> {{"upload_url", argv[2]}});
    XmlNode *node = xmlnode_parse(plugin_api::action_xml("http").c_str(), nullptr);
    NotifyPlugin *plugin = api.create(node, params, nullptr, nullptr, nullptr, &on_state, nullptr, nullptr);
    xmlnode_free(node);
    if (plugin == nullptr)
        return fail("plugin_create failed");
    api.start(plugin, nullptr);
    struct stat st {};
    if (!wait_for([&] { return stat(query_file.c_str(), &st) == 0 && st.st_size > 0; },
                  std::chrono::seconds(20)))
        return fail("the name server got no query");

    const auto t0 = Clock::now();
    api.destroy(plugin);
    const auto t1 = Clock::now();
    api.free(plugin);
    g_hash_table_destroy(params);
    if (dlclose(dl) != 0)
        return fail(dlerror());
    std::printf(
        "destroy_ms %lld\n",
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(t1 - t0).count()));
    std::fflush(stdout);
    // The lookup gives up after the resolver's own time-out; its thread then
    // returns into libcurl.
    const bool alone = wait_for([&] { return threads() == threads_before; }, std::chrono::seconds(30));
    std::printf("threads_left %d\n", threads() - threads_before);
    return alone ? 0 : fail("a thread is still running");
}
