// What idle notifiers hold after one send each: descriptors, threads and
// address space of the process, before the notifiers are made, once each has
// sent one notification and reported FINISHED, and after they are freed.
//
//   notify_footprint [--plugin PATH] [--notifiers N]
//
// Two runs, each in a child process of its own: plain sends to one server
// that keeps its connections open, and sends through a chain of three
// redirects across four such servers. PATH defaults to the plug-in of the
// build directory, so that another build's plug-in can be measured by the
// same program. Runs inside the test network namespace (tests/run-in-netns).
#include <dirent.h>
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http_peers.h"
#include "http_smtp_notify.h"
#include "netns.h"
#include "plugin_host.h"
#include "process.h"
#include "vantor.h"

namespace {

// Entry points looked up by name in the library that run() opens. decltype borrows only the
// declared signatures, so the calls go to the build given by --plugin and that build must keep the
// same signatures.
struct Api {
    decltype(&plugin_create) create = nullptr;
    decltype(&plugin_start) start = nullptr;
    decltype(&plugin_destroy) destroy = nullptr;
    decltype(&plugin_free) release = nullptr;
};

// dlsym gives an untyped address and the cast takes Fn on trust, so name has to be a function of
// exactly that type. False when the symbol is absent.
template <class Fn>
bool resolve(void *dl, const char *name, Fn &out) {
    out = reinterpret_cast<Fn>(dlsym(dl, name));
    return out != nullptr;
}

// A snapshot of the whole process, not of the notifiers; print_row subtracts two of them to get
// what was added in between.
struct Figures {
    int network = 0, local = 0, other = 0, threads = 0;
    long vm_kb = 0, rss_kb = 0;
};

// key includes its colon. strtol skips the blanks after it and stops at the unit, so "VmRSS:
// 5120 kB" gives 5120; a missing key gives -1.
long status_kb(const std::string &status, const char *key) {
    const auto at = status.find(key);
    return at == std::string::npos ? -1
                                   : std::strtol(status.c_str() + at + std::string(key).size(), nullptr, 10);
}

Figures measure() {
    Figures f;
    if (DIR *d = opendir("/proc/self/fd")) {
        // Listing the directory needs a descriptor that shows up in the listing itself; it is
        // skipped below, or every snapshot would count one too many.
        const int own = dirfd(d);
        while (const dirent *e = readdir(d)) {
            if (e->d_name[0] == '.' || std::atoi(e->d_name) == own)
                continue;
            int domain = -1;
            socklen_t len = sizeof domain;
            // The call fails for anything that is not a socket, such as a file or a pipe, which is
            // how those end up in other.
            if (getsockopt(std::atoi(e->d_name), SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0)
                ++f.other;
            else if (domain == AF_INET || domain == AF_INET6)
                ++f.network;
            else if (domain == AF_UNIX)
                ++f.local;
            else
                ++f.other;
        }
        closedir(d);
    }
    f.threads = testsupport::thread_count();
    const std::string status = testsupport::read_file("/proc/self/status");
    f.vm_kb = status_kb(status, "VmSize:");
    f.rss_kb = status_kb(status, "VmRSS:");
    return f;
}

// One instance serves every notifier of a run. count only grows, so a sender notes it before
// starting and waits for a higher value.
struct Finished {
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;
    int failed = 0;
    static gboolean on_state(gpointer self, gint32 state, GError *error) {
        auto *f = static_cast<Finished *>(self);
        if (state == PLUGIN_STATE_FINISHED) {
            std::lock_guard<std::mutex> lock(f->mu);
            ++f->count;
            f->failed += error != nullptr;
            f->cv.notify_all();
        }
        // The callback owns the error in every state, not only FINISHED, and has to free it after
        // the last look at it.
        if (error != nullptr)
            g_error_free(error);
        return TRUE;
    }
};

// Prints f minus base. With n = 200, 10 descriptors in base and 410 in f, the row shows +400 and
// 2.00 per notifier; n = 0 leaves out that part and avoids dividing by zero.
void print_row(const char *label, const Figures &f, const Figures &base, int n) {
    const int fds = f.network + f.local + f.other - (base.network + base.local + base.other);
    std::printf(
        "  %-24s descriptors %+5d (network %+4d, local %+3d, other %+3d)  threads %+4d  "
        "address space %+9ld KB  resident %+7ld KB",
        label, fds, f.network - base.network, f.local - base.local, f.other - base.other,
        f.threads - base.threads, f.vm_kb - base.vm_kb, f.rss_kb - base.rss_kb);
    if (n > 0)
        std::printf("   per notifier: %.2f fds, %.0f KB address space", static_cast<double>(fds) / n,
                    static_cast<double>(f.vm_kb - base.vm_kb) / n);
    std::printf("\n");
}

// One run in this (child) process; 0 when every send was delivered.
int run(const std::string &plugin_path, const std::string &url, int count) {
    void *dl = dlopen(plugin_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    Api api;
    // The null test comes first because dlsym on a null handle would search the symbols already
    // loaded in the process instead of failing.
    if (dl == nullptr || !resolve(dl, "plugin_create", api.create) ||
        !resolve(dl, "plugin_start", api.start) || !resolve(dl, "plugin_destroy", api.destroy) ||
        !resolve(dl, "plugin_free", api.release)) {
        std::fprintf(stderr, "cannot load %s: %s\n", plugin_path.c_str(),
                     dl == nullptr ? dlerror() : "symbols");
        return 1;
    }
    // The table frees keys and values with g_free, hence the g_strdup of both.
    GHashTable *params = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    g_hash_table_insert(params, g_strdup("upload_url"), g_strdup(url.c_str()));
    XmlNode *node = xmlnode_parse(testsupport::action_xml("http").c_str(), nullptr);
    Finished finished;
    auto send_one = [&](NotifyPlugin *p) {
        std::unique_lock<std::mutex> lock(finished.mu);
        const int before = finished.count;
        // The lock is dropped during start: on_state takes the same mutex and would deadlock if it
        // ran within the call. A report that arrives before the wait is not lost, since the
        // predicate compares counts.
        lock.unlock();
        api.start(p, nullptr);
        lock.lock();
        return finished.cv.wait_for(lock, std::chrono::seconds(30), [&] { return finished.count > before; });
    };
    // What a process sets up once (libcurl, the pool of multi handles) is
    // there before anything is counted.
    NotifyPlugin *warm =
        api.create(node, params, nullptr, nullptr, nullptr, &Finished::on_state, &finished, nullptr);
    if (warm == nullptr || !send_one(warm))
        return 1;
    api.destroy(warm);
    api.release(warm);
    // Taken after the warm-up notifier is released, so whatever it leaves behind in the process is
    // part of the base and cancels out.
    const Figures base = measure();
    std::vector<NotifyPlugin *> notifiers;
    for (int i = 0; i < count; ++i) {
        NotifyPlugin *p =
            api.create(node, params, nullptr, nullptr, nullptr, &Finished::on_state, &finished, nullptr);
        if (p == nullptr || !send_one(p))
            return 1;
        // Kept alive until the idle figures are taken. Sends run one at a time, but the notifiers
        // pile up.
        notifiers.push_back(p);
    }
    // The sends' threads end right after their FINISHED reports.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // Gives up at the deadline without an error; threads still running then appear in the idle
    // row.
    while (measure().threads > base.threads && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const Figures idle = measure();
    for (NotifyPlugin *p : notifiers) {
        api.destroy(p);
        api.release(p);
    }
    const Figures freed = measure();
    print_row("idle after one send each", idle, base, count);
    print_row("after destroy and free", freed, base, 0);
    // Node and table were passed to every create, so they go only after the last notifier is
    // released.
    xmlnode_free(node);
    g_hash_table_destroy(params);
    // The warm-up send counts here too.
    return finished.failed > 0 ? 1 : 0;
}

int run_in_child(const std::string &plugin_path, const std::string &url, int count) {
    // Text still buffered at the fork would be copied into the child and printed twice.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int rc = run(plugin_path, url, count);
        std::fflush(nullptr);
        // _exit skips main's destructors and exit handlers, which belong to the parent, but also
        // the stdio flush, hence the fflush before it.
        _exit(rc);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return 1;
    // A child killed by a signal counts as a failed run.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char **argv) {
    std::string plugin = testsupport::binary_dir() + "/http_smtp_notify.so";
    int count = 200;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option given last without its value falls through to the usage message.
        if (arg == "--plugin" && i + 1 < argc) {
            plugin = argv[++i];
        } else if (arg == "--notifiers" && i + 1 < argc) {
            count = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: notify_footprint [--plugin PATH] [--notifiers N]\n");
            return 2;
        }
    }
    if (!testsupport::in_test_netns()) {
        std::fprintf(stderr, "notify_footprint: run it inside tests/run-in-netns\n");
        return 2;
    }
    const char *kOk = R"({"default": {"status": 204}})";
    testsupport::HttpPeer server(kOk);
    std::vector<std::unique_ptr<testsupport::HttpPeer>> hops;
    std::string target = server.url("/end");
    // Built from the end backwards, as each hop needs the address it redirects to: the first
    // points to /end, the second to the first, the third to the second. target finishes as the
    // third hop's URL, where the chain is entered.
    for (int i = 0; i < 3; ++i) {
        hops.push_back(std::make_unique<testsupport::HttpPeer>(
            R"({"default": {"status": 302, "location": ")" + target + R"("}})"));
        target = hops.back()->url("/hop");
    }
    if (!server.ok())
        return 1;
    std::printf("plug-in %s, %d notifiers\n", plugin.c_str(), count);
    std::printf("one send each to a server that keeps its connections:\n");
    int rc = run_in_child(plugin, server.url("/event"), count);
    std::printf("one send each through 3 redirects across 4 such servers:\n");
    // The second run takes place even if the first failed; either failure makes the exit status
    // nonzero.
    rc |= run_in_child(plugin, target, count);
    return rc;
}
