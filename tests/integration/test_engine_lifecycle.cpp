// The delivery engine and the reporter threads as the host meets them,
// through the plug-in's C functions against real peers: a callback that
// blocks holds up no other notifier's reports; callbacks that destroy and
// free other notifiers or their own, down to the last one, leave no thread of
// the plug-in behind and a plug-in the host can dlclose; a child of a fork
// frees what it inherited and leaves the parent's kept connection alone;
// notifiers with different DSCP marks never share a connection; the storm
// over several seeds; and a burst of sends on a bounded number of threads.
#include <dlfcn.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http_peers.h"
#include "mail_peers.h"
#include "plugin_host.h"
#include "process.h"
#include "vantor.h"

using namespace testsupport;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

namespace {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kSlowdown = 5;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
constexpr int kSlowdown = 5;
#else
constexpr int kSlowdown = 1;
#endif
#else
constexpr int kSlowdown = 1;
#endif

// A notifier whose host callback may do something on FINISHED (on the
// plug-in's reporter thread). It counts its reports; the record lives until
// the test ends, so that a late report would still be counted.
class Host {
public:
    using Hook = std::function<void(Host &)>;

    Host(const PluginApi::EntryPoints &api, const std::string &type, const Params &params,
         Hook on_finished = {})
        : api_(api), on_finished_(std::move(on_finished)) {
        params_ = plugin_api::text_table(params);
        XmlNode *node = xmlnode_parse(action_xml(type).c_str(), nullptr);
        if (node != nullptr) {
            plugin_ = api_.create(node, params_, nullptr, nullptr, nullptr, &Host::on_state, this, nullptr);
            xmlnode_free(node);
        }
    }
    // The host's own end of a notifier not freed by a callback.
    ~Host() {
        if (plugin_ != nullptr && !freed_.load()) {
            api_.destroy(plugin_);
            api_.free(plugin_);
        }
        g_hash_table_destroy(params_);
    }
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;

    NotifyPlugin *raw() const { return plugin_; }
    const PluginApi::EntryPoints &api() const { return api_; }
    void start() { api_.start(plugin_, nullptr); }
    void destroy_and_free() {
        api_.destroy(plugin_);
        api_.free(plugin_);
        freed_ = true;
    }
    // Marks the notifier as freed by its own callback.
    void freed_elsewhere() { freed_ = true; }

    int count(int state) {
        std::lock_guard<std::mutex> lock(mu_);
        return static_cast<int>(std::count(states_.begin(), states_.end(), state));
    }
    std::vector<int> states() {
        std::lock_guard<std::mutex> lock(mu_);
        return states_;
    }
    std::vector<std::string> errors() {
        std::lock_guard<std::mutex> lock(mu_);
        return errors_;
    }
    int hooks_done() {
        std::lock_guard<std::mutex> lock(mu_);
        return hooks_done_;
    }
    bool wait_finished(int n, milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, timeout, [&] {
            return std::count(states_.begin(), states_.end(), PLUGIN_STATE_FINISHED) >= n;
        });
    }
    bool wait_hooks(int n, milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return hooks_done_ >= n; });
    }

private:
    static gboolean on_state(gpointer user_data, gint32 state, GError *error) {
        auto *self = static_cast<Host *>(user_data);
        {
            std::lock_guard<std::mutex> lock(self->mu_);
            self->states_.push_back(state);
            if (state == PLUGIN_STATE_FINISHED)
                self->errors_.push_back(error != nullptr ? error->message : "");
        }
        if (error != nullptr)
            g_error_free(error);
        if (state == PLUGIN_STATE_FINISHED && self->on_finished_)
            self->on_finished_(*self);
        {
            std::lock_guard<std::mutex> lock(self->mu_);
            if (state == PLUGIN_STATE_FINISHED)
                ++self->hooks_done_;
            self->cv_.notify_all();
        }
        return TRUE;
    }

    const PluginApi::EntryPoints &api_;
    Hook on_finished_;
    GHashTable *params_ = nullptr;
    NotifyPlugin *plugin_ = nullptr;
    std::atomic<bool> freed_ {false};
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<int> states_;
    std::vector<std::string> errors_;
    int hooks_done_ = 0;
};

const PluginApi::EntryPoints &loaded() { return PluginApi::get(); }

// The threads of this process once nothing of the plug-in runs: the count
// when it has stayed the same for a while.
int settled_thread_count() {
    int last = thread_count();
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(milliseconds(100));
        const int now = thread_count();
        if (now == last && i >= 3)
            break;
        last = now;
    }
    return last;
}

Params mail_params(const SmtpPeer &mail) {
    return {{"host", mail.addr()},           {"port", mail.port_text()}, {"email_from", "cam@example.com"},
            {"email_to", "ops@example.com"}, {"subject", "Proof"},       {"message", "m"}};
}

}  // namespace

// ---- a callback that blocks -------------------------------------------------------------

// One notifier's FINISHED callback blocks for two seconds; notifiers beside
// it, HTTP on the engine and mail on threads of their own, keep sending, and
// their reports arrive while it blocks.
TEST(EngineLifecycle, ACallbackThatBlocksHoldsUpNoOtherNotifier) {
    REQUIRE_TEST_NETNS();
    ASSERT_TRUE(PluginApi::get().ok()) << PluginApi::get().error;
    HttpPeer web(R"({"default": {"status": 200}})");
    ASSERT_TRUE(web.ok());
    SmtpPeer mail;
    ASSERT_TRUE(mail.ok()) << mail.log();

    std::atomic<bool> blocking {false};
    std::atomic<int> during_block {0};
    Host blocker(loaded(), "http", {{"upload_url", web.url("/block")}}, [&](Host &) {
        blocking = true;
        std::this_thread::sleep_for(seconds(2));
        blocking = false;
    });
    ASSERT_NE(blocker.raw(), nullptr);
    std::vector<std::unique_ptr<Host>> busy;
    for (int i = 0; i < 3; ++i)
        busy.push_back(std::make_unique<Host>(loaded(), "http", Params {{"upload_url", web.url("/busy")}},
                                              [&](Host &) { during_block += blocking.load() ? 1 : 0; }));
    busy.push_back(std::make_unique<Host>(loaded(), "smtp", mail_params(mail),
                                          [&](Host &) { during_block += blocking.load() ? 1 : 0; }));
    for (const auto &b : busy)
        ASSERT_NE(b->raw(), nullptr);

    blocker.start();
    ASSERT_TRUE(wait_until([&] { return blocking.load(); }, seconds(30)));
    // Each busy notifier sends again as soon as its send has reported.
    std::vector<std::thread> hosts;
    std::atomic<int> lost {0};
    for (const auto &b : busy) {
        Host *h = b.get();
        hosts.emplace_back([h, &blocking, &lost] {
            for (int n = 1; n <= 200 && blocking.load(); ++n) {
                h->start();
                if (!h->wait_finished(n, seconds(10))) {
                    ++lost;
                    return;
                }
            }
        });
    }
    for (auto &t : hosts)
        t.join();
    EXPECT_TRUE(blocker.wait_hooks(1, seconds(30)));
    EXPECT_EQ(lost.load(), 0);
    std::printf("reports of other notifiers during the blocking callback: %d\n", during_block.load());
    // Every busy notifier, HTTP and mail, reported during the block.
    for (const auto &b : busy) {
        EXPECT_GE(b->count(PLUGIN_STATE_FINISHED), 1);
        for (const auto &e : b->errors())
            EXPECT_EQ(e, "");
    }
    EXPECT_GE(during_block.load(), static_cast<int>(busy.size()));
    EXPECT_EQ(blocker.count(PLUGIN_STATE_FINISHED), 1);
}

// ---- callbacks that destroy and free other notifiers ------------------------------------

// Each of ten notifiers' FINISHED callback destroys and frees another
// notifier whose send never ends (more callbacks than reporters run at
// once): the destroy ends that send, whose FINISHED still comes once and
// before DESTROYED, and no callback waits for ever.
TEST(EngineLifecycle, CallbacksDestroyAndFreeOtherNotifiersInFlight) {
    REQUIRE_TEST_NETNS();
    ASSERT_TRUE(PluginApi::get().ok()) << PluginApi::get().error;
    HttpPeer web(R"({"routes": {"/fast": {"status": 200}, "/never": {"fault": "stall"}}})");
    ASSERT_TRUE(web.ok());
    constexpr int kPairs = 10;
    std::vector<std::unique_ptr<Host>> victims, killers;
    for (int i = 0; i < kPairs; ++i)
        victims.push_back(
            std::make_unique<Host>(loaded(), "http", Params {{"upload_url", web.url("/never")}}));
    for (int i = 0; i < kPairs; ++i) {
        Host *victim = victims[static_cast<size_t>(i)].get();
        killers.push_back(std::make_unique<Host>(loaded(), "http", Params {{"upload_url", web.url("/fast")}},
                                                 [victim](Host &) { victim->destroy_and_free(); }));
    }
    for (auto &v : victims) {
        ASSERT_NE(v->raw(), nullptr);
        v->start();
    }
    ASSERT_TRUE(web.wait_requests(kPairs));
    for (auto &k : killers) {
        ASSERT_NE(k->raw(), nullptr);
        k->start();
    }
    for (auto &k : killers)
        ASSERT_TRUE(k->wait_hooks(1, seconds(30) * kSlowdown)) << "a callback's destroy did not return";
    for (auto &v : victims) {
        const std::vector<int> states = v->states();
        EXPECT_EQ(states, (std::vector<int> {PLUGIN_STATE_FINISHED, PLUGIN_STATE_DESTROYED}));
        EXPECT_EQ(v->errors(), std::vector<std::string> {"Transfer stopped before completion"});
    }
}

// ---- the last free from inside a callback, then dlclose -------------------------------

// A chain of notifiers, each made and started by the previous one's FINISHED
// callback, which then frees its own notifier; the last one frees itself,
// the plug-in's last notifier. Then no thread of the plug-in is left, the
// host's dlclose succeeds, and the plug-in opened again sends as before.
TEST(EngineLifecycle, TheLastFreeFromACallbackLeavesNoThreadAndTheHostCanUnload) {
    REQUIRE_TEST_NETNS();
    ASSERT_TRUE(PluginApi::get().ok()) << PluginApi::get().error;
    HttpPeer web(R"({"default": {"status": 200}})");
    ASSERT_TRUE(web.ok());
    SmtpPeer mail;
    ASSERT_TRUE(mail.ok()) << mail.log();
    // One send first, ended and freed: threads that the runtime and
    // libraries start with the first thread of the process (a sanitizer's
    // own) are there before anything is counted.
    {
        Host warm(loaded(), "http", {{"upload_url", web.url("/warm")}});
        ASSERT_NE(warm.raw(), nullptr);
        warm.start();
        ASSERT_TRUE(warm.wait_finished(1, seconds(30)));
    }
    const int threads_before = settled_thread_count();

    void *dl = dlopen((binary_dir() + "/http_smtp_notify.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(dl, nullptr) << dlerror();
    PluginApi::EntryPoints api;
    ASSERT_EQ(api.resolve(dl), nullptr);

    // HTTP and mail links alternate: the chain ends on the engine's and on
    // a mail thread's reports in turn.
    constexpr int kLinks = 6;
    std::vector<std::unique_ptr<Host>> chain;
    std::mutex chain_mu;
    std::atomic<int> made {0};
    std::function<void(Host &)> link = [&](Host &self) {
        const int next = made.load();
        if (next < kLinks) {
            std::unique_ptr<Host> h =
                next % 2 == 0
                    ? std::make_unique<Host>(api, "http", Params {{"upload_url", web.url("/chain")}}, link)
                    : std::make_unique<Host>(api, "smtp", mail_params(mail), link);
            Host *raw = h.get();
            {
                std::lock_guard<std::mutex> lock(chain_mu);
                chain.push_back(std::move(h));
            }
            ++made;
            if (raw->raw() != nullptr)
                raw->start();
        }
        self.freed_elsewhere();
        self.api().free(self.raw());
    };
    {
        auto first = std::make_unique<Host>(api, "http", Params {{"upload_url", web.url("/chain")}}, link);
        Host *raw = first.get();
        chain.push_back(std::move(first));
        ASSERT_NE(raw->raw(), nullptr);
        raw->start();
    }
    ASSERT_TRUE(wait_until(
        [&] {
            std::lock_guard<std::mutex> lock(chain_mu);
            return static_cast<int>(chain.size()) == kLinks + 1 && chain.back()->hooks_done() == 1;
        },
        seconds(60)));
    EXPECT_TRUE(wait_until([&] { return thread_count() <= threads_before; }, seconds(10) * kSlowdown))
        << thread_count() << " threads, " << threads_before << " before";
    {
        std::lock_guard<std::mutex> lock(chain_mu);
        for (const auto &h : chain) {
            EXPECT_EQ(h->states(), std::vector<int> {PLUGIN_STATE_FINISHED});
            EXPECT_EQ(h->errors(), std::vector<std::string> {""});
        }
    }
    EXPECT_EQ(web.requests().size(), static_cast<size_t>(kLinks / 2 + 2));
    EXPECT_EQ(dlclose(dl), 0) << dlerror();

    dl = dlopen((binary_dir() + "/http_smtp_notify.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(dl, nullptr) << dlerror();
    PluginApi::EntryPoints again;
    ASSERT_EQ(again.resolve(dl), nullptr);
    {
        Host h(again, "http", {{"upload_url", web.url("/again")}});
        ASSERT_NE(h.raw(), nullptr);
        h.start();
        EXPECT_TRUE(h.wait_finished(1, seconds(30)));
        EXPECT_EQ(h.errors(), std::vector<std::string> {""});
    }
    EXPECT_TRUE(wait_until([&] { return thread_count() <= threads_before; }, seconds(10) * kSlowdown));
    EXPECT_EQ(dlclose(dl), 0) << dlerror();
}

// ---- fork without exec ------------------------------------------------------------------

// A child of a fork that inherited an idle notifier with a kept connection,
// one with a send in flight and one whose FINISHED callback runs in the
// parent destroys and frees them and exits at once; the parent's idle
// notifier then sends again on its kept connection.
TEST(EngineLifecycle, AForkedChildFreesWhatItInheritedAndLeavesTheParentsConnection) {
    REQUIRE_TEST_NETNS();
    ASSERT_TRUE(PluginApi::get().ok()) << PluginApi::get().error;
    HttpPeer web(R"({"routes": {"/ok": {"status": 200},
        "/trickle": {"body": "0123456789012345678901234567890123456789", "fault": "trickle", "trickle_ms": 50}}})");
    ASSERT_TRUE(web.ok());
    Host idle(loaded(), "http", {{"upload_url", web.url("/ok")}});
    Host busy(loaded(), "http", {{"upload_url", web.url("/trickle")}});
    ASSERT_NE(idle.raw(), nullptr);
    ASSERT_NE(busy.raw(), nullptr);
    std::atomic<bool> in_callback {false}, release {false};
    Host reporting(loaded(), "http", {{"upload_url", web.url("/ok")}}, [&](Host &) {
        in_callback = true;
        while (!release.load())
            std::this_thread::sleep_for(milliseconds(10));
    });
    ASSERT_NE(reporting.raw(), nullptr);
    // Ends the callback before the notifier is destroyed, also when an
    // assertion ends the test early.
    struct Release {
        std::atomic<bool> &flag;
        ~Release() { flag = true; }
    } release_at_end {release};
    idle.start();
    ASSERT_TRUE(idle.wait_finished(1, seconds(30)));
    busy.start();
    reporting.start();
    ASSERT_TRUE(web.wait_requests(3));
    ASSERT_TRUE(wait_until([&] { return in_callback.load(); }, seconds(30)));

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // No gtest macros here: the exit status tells.
        idle.destroy_and_free();
        busy.destroy_and_free();
        reporting.destroy_and_free();
        _exit(0);
    }
    release = true;
    int status = -1;
    const bool exited = wait_until([&] { return waitpid(child, &status, WNOHANG) == child; }, seconds(20));
    if (!exited) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    ASSERT_TRUE(exited) << "the child hangs";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    ASSERT_TRUE(busy.wait_finished(1, seconds(30)));
    EXPECT_EQ(busy.errors(), std::vector<std::string> {""});
    idle.start();
    ASSERT_TRUE(idle.wait_finished(2, seconds(30)));
    EXPECT_EQ(idle.errors(), (std::vector<std::string> {"", ""}));
    const auto conns = web.connections();
    ASSERT_EQ(conns.size(), 3u) << "each notifier's connection survived the child";
    // The idle notifier's two requests came on its one connection.
    const PeerConnection &first = conns[0];
    size_t requests_on_first = 0;
    for (size_t at = first.raw.find("GET /ok "); at != std::string::npos;
         at = first.raw.find("GET /ok ", at + 1))
        ++requests_on_first;
    EXPECT_EQ(requests_on_first, 2u) << first.raw;
}

// ---- DSCP marks and connections ---------------------------------------------------------

// Two notifiers to one server with different qos, sending in turn: each
// one's requests arrive on its own connection, never on the other's.
TEST(EngineLifecycle, NotifiersWithDifferentQosNeverShareAConnection) {
    REQUIRE_TEST_NETNS();
    ASSERT_TRUE(PluginApi::get().ok()) << PluginApi::get().error;
    HttpPeer web(R"({"default": {"status": 200}})");
    ASSERT_TRUE(web.ok());
    Host plain(loaded(), "http", {{"upload_url", web.url("/plain")}, {"qos", "0"}});
    Host marked(loaded(), "http", {{"upload_url", web.url("/marked")}, {"qos", "46"}});
    ASSERT_NE(plain.raw(), nullptr);
    ASSERT_NE(marked.raw(), nullptr);
    constexpr int kRounds = 4;
    for (int i = 1; i <= kRounds; ++i) {
        plain.start();
        marked.start();
        ASSERT_TRUE(plain.wait_finished(i, seconds(30)));
        ASSERT_TRUE(marked.wait_finished(i, seconds(30)));
    }
    const auto conns = web.connections();
    ASSERT_EQ(conns.size(), 2u);
    for (const auto &c : conns) {
        const bool has_plain = c.raw.find("GET /plain ") != std::string::npos;
        const bool has_marked = c.raw.find("GET /marked ") != std::string::npos;
        EXPECT_NE(has_plain, has_marked) << "connection " << c.number << ":\n" << c.raw;
    }
    EXPECT_EQ(web.requests().size(), static_cast<size_t>(2 * kRounds));
}

// ---- the storm over several seeds -------------------------------------------------------

// The lifecycle storm, unchanged, with five seeds one after the other, each
// in a process of its own bounded in time.
TEST(EngineLifecycle, TheStormHoldsOverFiveSeeds) {
    REQUIRE_TEST_NETNS();
    const std::string self = [] {
        char path[4096];
        const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
        return std::string(path, n > 0 ? static_cast<size_t>(n) : 0);
    }();
    ASSERT_FALSE(self.empty());
    const unsigned base = static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch().count());
    for (unsigned i = 0; i < 5; ++i) {
        const std::string seed = std::to_string((base + i * 7919u) % 1000000007u);
        std::vector<std::string> argv {"env", "NOTIFY_STORM_SEED=" + seed, "timeout",
                                       std::to_string(120 * kSlowdown)};
        for (const auto &word : target_command(
                 {self, "--gtest_filter=StormLifecycle.ManyNotifiersOnManyHostThreadsKeepTheirPromises"}))
            argv.push_back(word);
        std::string output;
        const auto t0 = steady_clock::now();
        const int status = run_command(argv, &output);
        std::printf("storm with seed %s: status %d, %lld ms\n", seed.c_str(), status, ms_since(t0));
        EXPECT_EQ(status, 0) << "NOTIFY_STORM_SEED=" << seed << "\n" << output;
    }
}

// ---- a burst ----------------------------------------------------------------------------

// Two hundred HTTP notifiers started at once: each reports FINISHED once,
// and the plug-in's threads stay at twelve or fewer all the while.
TEST(EngineLifecycle, ABurstOfSendsReportsOnceEachOnFewThreads) {
    REQUIRE_TEST_NETNS();
    ASSERT_TRUE(PluginApi::get().ok()) << PluginApi::get().error;
    HttpPeer web(R"({"default": {"status": 200}})");
    ASSERT_TRUE(web.ok());
    constexpr int kBurst = 200;
    std::atomic<bool> sampling {true};
    std::atomic<int> most {0};
    std::atomic<int> baseline {-1};
    std::thread sampler([&] {
        baseline = settled_thread_count();
        while (sampling.load()) {
            const int now = thread_count();
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(milliseconds(2));
        }
    });
    ASSERT_TRUE(wait_until([&] { return baseline.load() >= 0; }, seconds(10)));
    std::vector<std::unique_ptr<Host>> burst;
    for (int i = 0; i < kBurst; ++i) {
        burst.push_back(std::make_unique<Host>(loaded(), "http", Params {{"upload_url", web.url("/burst")}}));
        if (burst.back()->raw() == nullptr)
            break;
    }
    for (auto &h : burst)
        if (h->raw() != nullptr)
            h->start();
    bool all = true;
    for (auto &h : burst)
        all = h->wait_finished(1, seconds(60) * kSlowdown) && all;
    // Reports that would come twice come meanwhile.
    std::this_thread::sleep_for(milliseconds(200));
    sampling = false;
    sampler.join();
    EXPECT_TRUE(all);
    ASSERT_EQ(burst.size(), static_cast<size_t>(kBurst));
    int wrong = 0;
    for (auto &h : burst) {
        if (h->states() != std::vector<int> {PLUGIN_STATE_FINISHED} ||
            h->errors() != std::vector<std::string> {""})
            ++wrong;
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(web.requests().size(), static_cast<size_t>(kBurst));
    const int plugin_threads = most.load() - baseline.load();
    std::printf("threads of the plug-in during the burst: at most %d\n", plugin_threads);
    EXPECT_LE(plugin_threads, 12);
    burst.clear();
}
