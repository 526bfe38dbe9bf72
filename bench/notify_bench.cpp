// Benchmarks of the plug-in against bare libcurl doing the same work. Each
// benchmark measures the plug-in, loaded with dlopen as a host loads it, and
// a baseline in the same run against the same local peer, and prints both
// figures and their ratio next to the goal. Nothing here judges a timing: the
// exit status only tells whether every benchmark could run (peers up, every
// send delivered, both sides sending the same bytes).
//
//   notify_bench [--short] [--only 1,3,...]
//
// --short runs every benchmark with tiny counts, to prove that it works.
// --baseline-plugin PATH loads another build of the plug-in (dlopen of that
// file) and runs it beside this one in the burst [10] and the sequential
// sends [14], against the same peers in the same run.
// It runs inside the private test network namespace (tests/run-in-netns):
// the peers listen on the test address only.
#include <dirent.h>
#include <dlfcn.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <curl/curl.h>
#include <glib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "../src/raii.h"
#include "http_peers.h"
#include "http_smtp_notify.h"
#include "mail_peers.h"
#include "netns.h"
#include "plugin_api.h"
#include "plugin_host.h"
#include "process.h"
#include "sockets.h"
#include "test_ca.h"
#include "vantor.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::kTestAddr4;
using testsupport::Params;
using testsupport::PluginApi;
using testsupport::Process;
using testsupport::ServerCert;
using testsupport::TempDir;
using testsupport::url_base;

// ---- run parameters ----------------------------------------------------------------

struct Counts {
    int warmup;             // sends per side before a latency run, not measured
    int latency_sends;      // measured sends per side (HTTP, HTTPS)
    int throughput_sends;   // sends per side and block
    int throughput_blocks;  // blocks per side, alternating
    int mail_sends;         // measured mails per side
    int destroy_rounds;     // stalled sends destroyed per side and protocol
    int idle_objects;       // idle notifiers / easy handles
};

constexpr Counts kFullCounts {50, 3000, 500, 20, 300, 20, 1000};
constexpr Counts kShortCounts {3, 20, 30, 2, 5, 2, 100};

constexpr auto kSendTimeout = std::chrono::seconds(30);
constexpr auto kPeerTimeout = std::chrono::seconds(5);
// How long a stalled send has been waiting for its peer when it is stopped:
// long enough for the client to sleep in its poll.
constexpr auto kStallLength = std::chrono::milliseconds(20);

// The event every send carries, and what the plug-in's templates make of it.
constexpr const char *kMessageTemplate = "Event {event_name} on {video_source}";
constexpr const char *kQuery = "?Message=Event%20door%20on%201";
constexpr const char *kSubjectTemplate = "Door {event_name}";
constexpr const char *kSubject = "Door door";
constexpr const char *kMailMessage = "Event door on 1";
constexpr const char *kMailFrom = "Bench <bench@example.com>";
constexpr const char *kEnvelopeFrom = "bench@example.com";
constexpr const char *kMailTo = "ops@example.com";

// The size of the access token that nginx's /token gives ([13]).
constexpr std::size_t kBenchTokenBytes = 2048;

int g_failures = 0;

void fail(const std::string &what) {
    std::fprintf(stderr, "FAILED: %s\n", what.c_str());
    ++g_failures;
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// A set of measurements with its order statistics (nearest rank).
class Samples {
public:
    void add(double v) { values_.push_back(v); }
    std::size_t size() const { return values_.size(); }
    double quantile(double q) const {
        if (values_.empty())
            return std::nan("");
        std::vector<double> sorted(values_);
        std::sort(sorted.begin(), sorted.end());
        auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
        rank = std::min(std::max<std::size_t>(rank, 1), sorted.size());
        return sorted[rank - 1];
    }
    double median() const { return quantile(0.5); }
    double p90() const { return quantile(0.9); }
    double max() const { return quantile(1.0); }

private:
    std::vector<double> values_;
};

// ---- summary --------------------------------------------------------------------------

struct SummaryRow {
    std::string figure;
    std::string plugin;
    std::string baseline;
    std::string ratio;
    std::string goal;
    std::string verdict;
};

std::vector<SummaryRow> g_summary;

std::string fmt(const char *format, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

const char *verdict(bool met) { return met ? "met" : "MISSED"; }

// ---- plug-in log lines --------------------------------------------------------------

std::atomic<int> g_log_lines {0};

void show_log_line(const gchar *, GLogLevelFlags level, const gchar *message, gpointer) {
    // A benchmark that logs on every send would flood the output: show the
    // first lines only and count the rest.
    if (g_log_lines.fetch_add(1) < 10)
        std::fprintf(stderr, "  [plug-in log 0x%x] %s\n", static_cast<unsigned>(level & ~G_LOG_FLAG_FATAL),
                     message != nullptr ? message : "");
}

// ---- completion of one send -------------------------------------------------------

// Signalled by the thread that ends a send; the time is taken first thing.
class Completion {
public:
    void signal(bool ok, const char *error) {
        const Clock::time_point now = Clock::now();
        std::lock_guard<std::mutex> lock(mu_);
        at_ = now;
        ok_ = ok;
        error_ = error != nullptr ? error : "";
        done_ = true;
        cv_.notify_one();
    }
    // Waits for the signal and re-arms; false when none came in time.
    bool wait(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mu_);
        const bool came = cv_.wait_for(lock, timeout, [this] { return done_; });
        done_ = false;
        return came;
    }
    bool signalled() {
        std::lock_guard<std::mutex> lock(mu_);
        return done_;
    }
    Clock::time_point at() const { return at_; }
    bool ok() const { return ok_; }
    const std::string &error() const { return error_; }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    Clock::time_point at_ {};
    bool ok_ = false;
    std::string error_;
};

// ---- the plug-in, driven as a host drives it ----------------------------------------

XmlNode *make_node(const std::string &type) {
    GError *error = nullptr;
    XmlNode *node = xmlnode_parse(plugin_api::action_xml(type).c_str(), &error);
    if (error != nullptr)
        g_error_free(error);
    return node;
}

class BenchNotifier {
public:
    // A notifier of the build tree's plug-in, or of the one whose entry
    // points api holds (--baseline-plugin).
    BenchNotifier(const std::string &type, const Params &params,
                  const plugin_api::EntryPoints &api = PluginApi::get())
        : api_(&api), params_(plugin_api::text_table(params)) {
        XmlNode *node = make_node(type);
        GError *error = nullptr;
        plugin_ =
            api.create(node, params_, nullptr, nullptr, nullptr, &BenchNotifier::on_state, this, &error);
        xmlnode_free(node);
        if (error != nullptr) {
            error_ = error->message;
            g_error_free(error);
        }
        if (plugin_ == nullptr) {
            if (error_.empty())
                error_ = "plugin_create failed";
            return;
        }
        api.validate(plugin_);
        api.initialize(plugin_);
        if (!validated_)
            error_ = "invalid configuration: " + validate_error_;
    }
    ~BenchNotifier() {
        if (plugin_ != nullptr) {
            if (!destroyed_)
                api_->destroy(plugin_);
            api_->free(plugin_);
        }
        g_hash_table_destroy(params_);
    }
    BenchNotifier(const BenchNotifier &) = delete;
    BenchNotifier &operator=(const BenchNotifier &) = delete;

    bool ok() const { return plugin_ != nullptr && validated_; }
    const std::string &error() const { return error_; }

    Clock::time_point start(GHashTable *events) {
        const Clock::time_point t0 = Clock::now();
        api_->start(plugin_, events);
        start_call_us_ = micros(Clock::now() - t0);
        return t0;
    }
    // How long the last plugin_start took on the caller's thread.
    double start_call_us() const { return start_call_us_; }
    // One send from plugin_start to its FINISHED report. False when it
    // failed or no report came.
    bool send(GHashTable *events, double *latency_us) {
        const Clock::time_point t0 = start(events);
        if (!finished_.wait(kSendTimeout)) {
            error_ = "no FINISHED report";
            return false;
        }
        *latency_us = micros(finished_.at() - t0);
        if (!finished_.ok())
            error_ = finished_.error();
        return finished_.ok();
    }
    // plugin_destroy; the time it took to return.
    Clock::duration destroy() {
        const Clock::time_point t0 = Clock::now();
        api_->destroy(plugin_);
        const Clock::time_point t1 = Clock::now();
        destroyed_ = true;
        return t1 - t0;
    }
    bool finished_reported() { return finished_.signalled(); }

private:
    static gboolean on_state(gpointer user_data, gint32 state, GError *error) {
        auto *self = static_cast<BenchNotifier *>(user_data);
        if (state == PLUGIN_STATE_FINISHED) {
            self->finished_.signal(error == nullptr, error != nullptr ? error->message : nullptr);
        } else if (state == PLUGIN_STATE_VALIDATED) {
            self->validated_ = error == nullptr;
            if (error != nullptr)
                self->validate_error_ = error->message;
        }
        if (error != nullptr)
            g_error_free(error);
        return TRUE;
    }

    const plugin_api::EntryPoints *api_;
    NotifyPlugin *plugin_ = nullptr;
    GHashTable *params_ = nullptr;
    Completion finished_;
    bool validated_ = false;
    bool destroyed_ = false;
    double start_call_us_ = 0;
    std::string error_;
    std::string validate_error_;
};

gboolean ignore_state(gpointer, gint32, GError *error) {
    if (error != nullptr)
        g_error_free(error);
    return TRUE;
}

Params http_params(const std::string &upload_url) {
    return {{"upload_url", upload_url}, {"message", kMessageTemplate}};
}

Params mail_params(int port) {
    return {{"host", kTestAddr4},  {"port", std::to_string(port)}, {"email_from", kMailFrom},
            {"email_to", kMailTo}, {"subject", kSubjectTemplate},  {"message", kMessageTemplate},
            {"encryption", "none"}};
}

// ---- bare libcurl ---------------------------------------------------------------------

size_t discard(char *, size_t size, size_t nmemb, void *) { return size * nmemb; }

using notify::CurlEasyPtr;
using notify::CurlSlistPtr;

// An easy handle for the same request the plug-in makes: its URL after the
// template expansion, the body thrown away.
CURL *http_easy(const std::string &url, const std::string &ca_dir) {
    CURL *h = curl_easy_init();
    if (h == nullptr)
        return nullptr;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    if (!ca_dir.empty())
        curl_easy_setopt(h, CURLOPT_CAPATH, ca_dir.c_str());
    return h;
}

// The bytes of one mail exactly as the plug-in composes them: its header
// block (subject as one encoded word, date of now) and the message in base64
// lines of 76 characters, each ending in CR LF.
// The EHLO name the plug-in gives: the machine's name when it has a dot,
// else the domain of the envelope sender.
std::string ehlo_name() {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) == 0 && std::strchr(host, '.') != nullptr)
        return host;
    return std::strchr(kEnvelopeFrom, '@') + 1;
}

std::string compose_mail_bytes(const std::string &message = kMailMessage) {
    // A Message-ID of the plug-in's form; its random part is not compared.
    static unsigned counter = 0;
    char message_id[96];
    std::snprintf(message_id, sizeof message_id, "<%032x@%s>", ++counter, ehlo_name().c_str());
    char date[64];
    const std::time_t now = std::time(nullptr);
    std::tm tm {};
    localtime_r(&now, &tm);
    std::strftime(date, sizeof date, "%a, %d %b %Y %T %z", &tm);
    gchar *subject = g_base64_encode(reinterpret_cast<const guchar *>(kSubject), std::strlen(kSubject));
    std::string mail = std::string("Message-ID: ") + message_id + "\r\nTo: " + kMailTo +
                       "\r\nFrom: " + kMailFrom + "\r\nSubject: =?utf-8?b?" + subject +
                       "?=\r\nDate: " + date +
                       "\r\nMIME-version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
                       "Content-Transfer-Encoding: BASE64\r\n\r\n";
    g_free(subject);
    const std::size_t len = message.size();
    for (std::size_t pos = 0; pos < len; pos += 57) {
        gchar *line = g_base64_encode(reinterpret_cast<const guchar *>(message.data()) + pos,
                                      std::min<std::size_t>(57, len - pos));
        mail += line;
        mail += "\r\n";
        g_free(line);
    }
    return mail;
}

struct MailUpload {
    std::string bytes;
    std::size_t pos = 0;
};

size_t read_upload(char *buffer, size_t size, size_t nmemb, void *userp) {
    auto *up = static_cast<MailUpload *>(userp);
    const std::size_t n = std::min(size * nmemb, up->bytes.size() - up->pos);
    std::memcpy(buffer, up->bytes.data() + up->pos, n);
    up->pos += n;
    return n;
}

// An easy handle for the same mail transaction the plug-in runs. With
// fresh_connection, every mail opens its connection and ends it with QUIT, as
// the plug-in's mail sends do.
CURL *mail_easy(int port, MailUpload *upload, curl_slist *rcpt, bool fresh_connection) {
    CURL *h = curl_easy_init();
    if (h == nullptr)
        return nullptr;
    const std::string url =
        std::string("smtp://") + kTestAddr4 + ":" + std::to_string(port) + "/" + ehlo_name();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_MAIL_FROM, kEnvelopeFrom);
    curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpt);
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &read_upload);
    curl_easy_setopt(h, CURLOPT_READDATA, upload);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    if (fresh_connection)
        curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    return h;
}

// Bare libcurl the way the plug-in works: one reused easy handle, and per
// request one thread (started after joining the previous one, as the plug-in
// joins its last worker) that runs curl_easy_perform and reports the end.
class ThreadedCurl {
public:
    ThreadedCurl(CURL *handle, long expected_code, std::function<void()> before = {})
        : handle_(handle), expected_code_(expected_code), before_(std::move(before)) {}
    ~ThreadedCurl() {
        if (thread_.joinable())
            thread_.join();
    }
    ThreadedCurl(const ThreadedCurl &) = delete;
    ThreadedCurl &operator=(const ThreadedCurl &) = delete;

    bool send(double *latency_us) {
        const Clock::time_point t0 = Clock::now();
        if (before_)
            before_();
        if (thread_.joinable())
            thread_.join();
        thread_ = std::thread([this] {
            const CURLcode code = curl_easy_perform(handle_);
            long response = 0;
            curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &response);
            if (code != CURLE_OK)
                done_.signal(false, curl_easy_strerror(code));
            else
                done_.signal(response == expected_code_,
                             response == expected_code_ ? nullptr : "unexpected reply");
        });
        start_call_us_ = micros(Clock::now() - t0);
        if (!done_.wait(kSendTimeout)) {
            error_ = "transfer did not end";
            return false;
        }
        *latency_us = micros(done_.at() - t0);
        error_ = done_.error();
        return done_.ok();
    }
    const std::string &error() const { return error_; }
    // How long the last start (join, thread start) took on the caller's thread.
    double start_call_us() const { return start_call_us_; }

private:
    CURL *handle_;
    long expected_code_;
    std::function<void()> before_;
    std::thread thread_;
    Completion done_;
    double start_call_us_ = 0;
    std::string error_;
};

// The same without a thread: curl_easy_perform on the caller's thread.
bool perform_inline(CURL *handle, long expected_code, double *latency_us, std::string *error) {
    const Clock::time_point t0 = Clock::now();
    const CURLcode code = curl_easy_perform(handle);
    long response = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response);
    const Clock::time_point t1 = Clock::now();
    *latency_us = micros(t1 - t0);
    if (code != CURLE_OK)
        *error = curl_easy_strerror(code);
    else if (response != expected_code)
        *error = "unexpected reply " + std::to_string(response);
    return code == CURLE_OK && response == expected_code;
}

// The plug-in's owning wrappers have none for a share handle: it keeps its
// share in the notifier record.
struct ShareCleanup {
    void operator()(CURLSH *s) const { curl_share_cleanup(s); }
};
using SharePtr = std::unique_ptr<CURLSH, ShareCleanup>;

// Bare libcurl with the plug-in's transfer design, for comparison only: the
// easy handle keeps its connections, TLS sessions and DNS in a share handle,
// and every request, on its own thread, makes a multi handle, drives it with
// curl_multi_perform and curl_multi_poll, and cleans it up.
class MultiPerSendCurl {
public:
    MultiPerSendCurl(CURL *handle, long expected_code) : handle_(handle), expected_code_(expected_code) {
        for (curl_lock_data d :
             {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_COOKIE})
            curl_share_setopt(share_.get(), CURLSHOPT_SHARE, d);
        curl_easy_setopt(handle_, CURLOPT_SHARE, share_.get());
    }
    ~MultiPerSendCurl() {
        if (thread_.joinable())
            thread_.join();
        curl_easy_setopt(handle_, CURLOPT_SHARE, nullptr);
    }
    MultiPerSendCurl(const MultiPerSendCurl &) = delete;
    MultiPerSendCurl &operator=(const MultiPerSendCurl &) = delete;

    bool send(double *latency_us) {
        const Clock::time_point t0 = Clock::now();
        if (thread_.joinable())
            thread_.join();
        thread_ = std::thread([this] {
            CURLM *multi = curl_multi_init();
            curl_multi_add_handle(multi, handle_);
            int running = 1;
            while (curl_multi_perform(multi, &running) == CURLM_OK && running > 0)
                curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
            CURLcode code = CURLE_OK;
            int queued = 0;
            while (CURLMsg *msg = curl_multi_info_read(multi, &queued))
                if (msg->msg == CURLMSG_DONE)
                    code = msg->data.result;
            curl_multi_remove_handle(multi, handle_);
            curl_multi_cleanup(multi);
            long response = 0;
            curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &response);
            done_.signal(code == CURLE_OK && response == expected_code_, curl_easy_strerror(code));
        });
        if (!done_.wait(kSendTimeout))
            return false;
        *latency_us = micros(done_.at() - t0);
        return done_.ok();
    }

private:
    CURL *handle_;
    long expected_code_;
    SharePtr share_ {curl_share_init()};
    std::thread thread_;
    Completion done_;
};

// ---- peers ------------------------------------------------------------------------------

std::string replace_all(std::string text, const std::string &from, const std::string &to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string bench_file(const std::string &name) { return testsupport::source_dir() + "/bench/" + name; }

// nginx with bench/nginx.conf: 204 over HTTP and over HTTPS.
class NginxPeer {
public:
    explicit NginxPeer(const ServerCert &cert) {
        const std::string d = dir_.path();
        mkdir((d + "/temp").c_str(), 0755);
        const std::string tmpl = testsupport::read_file(bench_file("nginx.conf"));
        std::string conf = replace_all(tmpl, "@USER_LINE@", geteuid() == 0 ? "user root;" : "");
        conf = replace_all(conf, "@DIR@", d);
        conf = replace_all(conf, "@ADDR@", kTestAddr4);
        conf = replace_all(conf, "@HTTP_PORT@", http_port_.text());
        conf = replace_all(conf, "@HTTPS_PORT@", https_port_.text());
        conf = replace_all(conf, "@CERT@", cert.cert_path);
        conf = replace_all(conf, "@KEY@", cert.key_path);
        conf = replace_all(conf, "@TOKEN@", std::string(kBenchTokenBytes, 'k'));
        testsupport::write_file(d + "/nginx.conf", conf);
        ready_ =
            proc_.start({"nginx", "-e", d + "/error.log", "-p", d + "/", "-c", d + "/nginx.conf", "-g",
                         "daemon off;"},
                        d + "/nginx.out") &&
            testsupport::wait_until(
                [&] {
                    return !proc_.running() || (testsupport::wait_for_port(kTestAddr4, http_port_.port(),
                                                                           std::chrono::milliseconds(0)) &&
                                                testsupport::wait_for_port(kTestAddr4, https_port_.port(),
                                                                           std::chrono::milliseconds(0)));
                },
                std::chrono::seconds(20)) &&
            proc_.running();
        if (!ready_)
            fail("nginx did not start: " + testsupport::read_file(d + "/error.log") +
                 testsupport::read_file(d + "/nginx.out"));
    }
    bool ok() const { return ready_; }
    std::string url(const std::string &scheme) const {
        return testsupport::url_base(scheme, kTestAddr4,
                                     scheme == "https" ? https_port_.port() : http_port_.port()) +
               "/nocontent";
    }
    std::string token_url() const {
        return testsupport::url_base("https", kTestAddr4, https_port_.port()) + "/token";
    }

private:
    TempDir dir_;
    // nginx listens beside the reservations, which keep the ports its own.
    testsupport::ReservedPort http_port_;
    testsupport::ReservedPort https_port_;
    Process proc_;
    bool ready_ = false;
};

// bench/smtp_sink.py under Debian's interpreter.
class SmtpSink {
public:
    SmtpSink() {
        ready_ = proc_.start({testsupport::kPython, bench_file("smtp_sink.py"), "--addr", kTestAddr4,
                              "--port", port_.text()},
                             dir_.file("sink.log")) &&
                 testsupport::wait_until(
                     [&] {
                         return !proc_.running() || testsupport::wait_for_port(kTestAddr4, port_.port(),
                                                                               std::chrono::milliseconds(0));
                     },
                     std::chrono::seconds(20)) &&
                 proc_.running();
        if (!ready_)
            fail("smtp sink did not start: " + testsupport::read_file(dir_.file("sink.log")));
    }
    bool ok() const { return ready_; }
    int port() const { return port_.port(); }

private:
    TempDir dir_;
    testsupport::ReservedPort port_;  // the sink listens beside it
    Process proc_;
    bool ready_ = false;
};

// A socket on the test address that accepts connections and never answers.
class StallListener {
public:
    StallListener() {
        testsupport::SocketAddress addr = *testsupport::parse_address(kTestAddr4);
        fd_ = socket(addr.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
        socklen_t len = addr.length;
        if (fd_ < 0 || bind(fd_, addr.get(), addr.length) != 0 || listen(fd_, 16) != 0 ||
            getsockname(fd_, addr.get(), &len) != 0) {
            fail(std::string("stalling listener: ") + std::strerror(errno));
            return;
        }
        port_ = addr.port();
    }
    ~StallListener() {
        if (fd_ >= 0)
            close(fd_);
    }
    StallListener(const StallListener &) = delete;
    StallListener &operator=(const StallListener &) = delete;
    bool ok() const { return port_ > 0; }
    int port() const { return port_; }
    // The next connection, or -1 when none came in time.
    int accept_one() const {
        pollfd p {fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPeerTimeout).count())) != 1)
            return -1;
        return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    // Waits until the client has sent something on fd.
    static bool wait_request(int fd) {
        pollfd p {fd, POLLIN, 0};
        return poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPeerTimeout).count())) == 1;
    }

private:
    int fd_ = -1;
    int port_ = -1;
};

// ---- checks that both sides do the same work --------------------------------------

std::string first_line(const std::string &text) { return text.substr(0, text.find("\r\n")); }

// The mail without its Date line and its Message-ID's value, which differ
// from mail to mail.
std::string without_date(const std::string &mail) {
    std::string out = mail;
    const std::size_t at = out.find("\r\nDate: ");
    if (at != std::string::npos)
        out = out.substr(0, at) + out.substr(out.find("\r\n", at + 2));
    if (out.rfind("Message-ID: <", 0) == 0)
        out = out.substr(out.find('@'));
    return out;
}

// Three sends of each side to the recording HTTP peer: the requests must be
// byte for byte the same, and each side must keep one connection.
void check_same_http_request(GHashTable *events) {
    testsupport::HttpPeer peer(R"({"default": {"status": 204}})");
    if (!peer.ok()) {
        fail("recording HTTP peer did not start");
        return;
    }
    const std::string url = peer.url("/nocontent");
    {
        BenchNotifier n("http", http_params(url));
        double us = 0;
        for (int i = 0; i < 3 && n.ok(); ++i)
            if (!n.send(events, &us))
                fail("plug-in send to the recording peer: " + n.error());
        if (!n.ok())
            fail("http notifier: " + n.error());
    }
    if (!peer.wait_requests(3))
        fail("the recording peer got fewer than 3 plug-in requests");
    const int plugin_connections = static_cast<int>(peer.connection_count());
    {
        CurlEasyPtr h(http_easy(url + kQuery, ""));
        ThreadedCurl base(h.get(), 204);
        double us = 0;
        for (int i = 0; i < 3; ++i)
            if (!base.send(&us))
                fail("libcurl send to the recording peer: " + base.error());
    }
    if (!peer.wait_requests(6))
        fail("the recording peer got fewer than 3 libcurl requests");
    const std::vector<std::string> records = peer.requests();
    if (records.size() != 6)
        return;
    bool same = true;
    for (const std::string &r : records)
        same = same && r == records[0];
    std::printf("  check: the 6 requests are %s (%zu bytes, \"%s\")\n", same ? "identical" : "NOT identical",
                records[0].size(), first_line(records[0]).c_str());
    std::printf("  check: connections for 3 sends: plug-in %d, libcurl %d\n", plugin_connections,
                static_cast<int>(peer.connection_count()) - plugin_connections);
    if (!same) {
        for (std::size_t i = 0; i < records.size(); ++i)
            std::fprintf(stderr, "request %zu:\n%s\n", i + 1, records[i].c_str());
        fail("the plug-in and the baseline send different requests");
    }
}

// Two mails of each side to the recording mail peer: the same dialogue and
// the same bytes (the Date line aside), one connection per mail. The
// plug-in's message template is message_template, which expands to message.
void check_same_mail(GHashTable *events, const std::string &message_template = kMessageTemplate,
                     const std::string &message = kMailMessage) {
    testsupport::SmtpPeer peer;
    if (!peer.ok()) {
        fail("recording SMTP peer did not start");
        return;
    }
    {
        Params params = mail_params(peer.port());
        params["message"] = message_template;
        BenchNotifier n("smtp", params);
        double us = 0;
        for (int i = 0; i < 2 && n.ok(); ++i)
            if (!n.send(events, &us))
                fail("plug-in mail to the recording peer: " + n.error());
        if (!n.ok())
            fail("smtp notifier: " + n.error());
    }
    {
        CurlSlistPtr rcpt(curl_slist_append(nullptr, kMailTo));
        MailUpload upload;
        CurlEasyPtr h(mail_easy(peer.port(), &upload, rcpt.get(), true));
        ThreadedCurl base(h.get(), 250, [&upload, &message] {
            upload.bytes = compose_mail_bytes(message);
            upload.pos = 0;
        });
        double us = 0;
        for (int i = 0; i < 2; ++i)
            if (!base.send(&us))
                fail("libcurl mail to the recording peer: " + base.error());
    }
    if (!testsupport::wait_until([&] { return peer.messages().size() >= 4; }))
        fail("the recording mail peer got fewer than 4 mails");
    const auto messages = peer.messages();
    const auto connections = peer.connections();
    if (messages.size() != 4 || connections.size() != 4) {
        fail("expected 4 mails on 4 connections, got " + std::to_string(messages.size()) + " on " +
             std::to_string(connections.size()));
        return;
    }
    bool same = true;
    for (std::size_t i = 0; i < 4; ++i) {
        same = same && without_date(messages[i].data) == without_date(messages[0].data) &&
               messages[i].mail_from == messages[0].mail_from && messages[i].rcpt_to == messages[0].rcpt_to &&
               connections[i].lines == connections[0].lines;
    }
    std::printf("  check: the 4 mails and dialogues are %s (%zu bytes of data, the Date line aside)\n",
                same ? "identical" : "NOT identical", messages[0].data.size());
    if (!same) {
        for (std::size_t i = 0; i < 4; ++i)
            std::fprintf(stderr, "mail %zu:\n%s\ndialogue:\n%s\n", i + 1,
                         messages[i].data.substr(0, 4096).c_str(), connections[i].raw.c_str());
        fail("the plug-in and the baseline send different mails");
    }
}

// ---- 1 and 3: HTTP(S) send latency ---------------------------------------------------

void print_latency(const char *label, const Samples &s) {
    std::printf("  %-34s median %8.1f us   p90 %8.1f us\n", label, s.median(), s.p90());
}

void latency_benchmark(int number, const std::string &scheme, const NginxPeer &nginx,
                       const std::string &ca_dir, GHashTable *events, const Counts &counts) {
    const std::string url = nginx.url(scheme);
    std::printf(
        "\n[%d] %s send latency: plugin_start to FINISHED vs libcurl, %d sends each, interleaved (%s)\n",
        number, scheme == "https" ? "HTTPS" : "HTTP", counts.latency_sends, url.c_str());
    if (scheme == "http")
        check_same_http_request(events);
    BenchNotifier n(scheme, http_params(url));
    if (!n.ok()) {
        fail(scheme + " notifier: " + n.error());
        return;
    }
    CurlEasyPtr threaded_handle(http_easy(url + kQuery, scheme == "https" ? ca_dir : ""));
    CurlEasyPtr inline_handle(http_easy(url + kQuery, scheme == "https" ? ca_dir : ""));
    CurlEasyPtr multi_handle(http_easy(url + kQuery, scheme == "https" ? ca_dir : ""));
    ThreadedCurl threaded(threaded_handle.get(), 204);
    MultiPerSendCurl multi_per_send(multi_handle.get(), 204);
    Samples plugin, base, base_inline, base_multi, plugin_call, base_call;
    std::string error;
    bool ok = true;
    for (int i = -counts.warmup; ok && i < counts.latency_sends; ++i) {
        double p = 0, b = 0, bi = 0, bm = 0;
        if (!n.send(events, &p)) {
            fail(scheme + " plug-in send: " + n.error());
            ok = false;
        } else if (!threaded.send(&b)) {
            fail(scheme + " libcurl send: " + threaded.error());
            ok = false;
        } else if (!perform_inline(inline_handle.get(), 204, &bi, &error)) {
            fail(scheme + " libcurl send without a thread: " + error);
            ok = false;
        } else if (!multi_per_send.send(&bm)) {
            fail(scheme + " libcurl send with a multi handle per send");
            ok = false;
        } else if (i >= 0) {
            plugin.add(p);
            base.add(b);
            base_inline.add(bi);
            base_multi.add(bm);
            plugin_call.add(n.start_call_us());
            base_call.add(threaded.start_call_us());
        }
    }
    if (!ok)
        return;
    print_latency("plug-in", plugin);
    print_latency("libcurl, thread per send", base);
    print_latency("libcurl, no thread", base_inline);
    print_latency("libcurl, multi + share (info)", base_multi);
    std::printf(
        "  on the caller's thread: plugin_start median %.1f us, libcurl join + thread start median %.1f us\n",
        plugin_call.median(), base_call.median());
    const double r50 = plugin.median() / base.median();
    const double r90 = plugin.p90() / base.p90();
    std::printf("  ratio plug-in / libcurl thread per send: median %.2f  p90 %.2f   goal <= 1.2: %s\n", r50,
                r90, verdict(r50 <= 1.2));
    std::printf(
        "  ratio plug-in / libcurl without thread:  median %.2f  p90 %.2f   (what a thread per send costs "
        "shows in the gap between the two baselines: %.1f us)\n",
        plugin.median() / base_inline.median(), plugin.p90() / base_inline.p90(),
        base.median() - base_inline.median());
    std::printf(
        "  ratio plug-in / libcurl with the plug-in's design (thread, multi handle per send, share handle): "
        "median %.2f\n",
        plugin.median() / base_multi.median());
    const std::string what = scheme == "https" ? "HTTPS" : "HTTP";
    g_summary.push_back({std::to_string(number) + " " + what + " latency median",
                         fmt("%.1f us", plugin.median()), fmt("%.1f us", base.median()), fmt("%.2f", r50),
                         "<= 1.2", verdict(r50 <= 1.2)});
    g_summary.push_back({std::to_string(number) + " " + what + " latency p90", fmt("%.1f us", plugin.p90()),
                         fmt("%.1f us", base.p90()), fmt("%.2f", r90), "<= 1.2", verdict(r90 <= 1.2)});
    g_summary.push_back({std::to_string(number) + " " + what + " vs no thread",
                         fmt("%.1f us", plugin.median()), fmt("%.1f us", base_inline.median()),
                         fmt("%.2f", plugin.median() / base_inline.median()), "-", "-"});
    g_summary.push_back({std::to_string(number) + " " + what + " vs multi+share",
                         fmt("%.1f us", plugin.median()), fmt("%.1f us", base_multi.median()),
                         fmt("%.2f", plugin.median() / base_multi.median()), "-", "-"});
}

// ---- 2: sequential sends per second -----------------------------------------------------

void throughput_benchmark(const NginxPeer &nginx, GHashTable *events, const Counts &counts) {
    const std::string url = nginx.url("http");
    const int total = counts.throughput_sends * counts.throughput_blocks;
    std::printf(
        "\n[2] sequential HTTP sends per second through one notifier vs libcurl thread per send, %d each in "
        "%d alternating blocks\n",
        total, counts.throughput_blocks);
    BenchNotifier n("http", http_params(url));
    if (!n.ok()) {
        fail("http notifier: " + n.error());
        return;
    }
    CurlEasyPtr h(http_easy(url + kQuery, ""));
    ThreadedCurl threaded(h.get(), 204);
    double us = 0;
    bool ok = n.send(events, &us) && threaded.send(&us);  // both connections open
    Clock::duration plugin_time {}, base_time {};
    for (int b = 0; ok && b < counts.throughput_blocks; ++b) {
        Clock::time_point t0 = Clock::now();
        for (int i = 0; ok && i < counts.throughput_sends; ++i)
            ok = n.send(events, &us);
        plugin_time += Clock::now() - t0;
        if (!ok)
            fail("plug-in send: " + n.error());
        t0 = Clock::now();
        for (int i = 0; ok && i < counts.throughput_sends; ++i)
            ok = threaded.send(&us);
        base_time += Clock::now() - t0;
        if (!ok)
            fail("libcurl send: " + threaded.error());
    }
    if (ok) {
        const double plugin_rate = total / std::chrono::duration<double>(plugin_time).count();
        const double base_rate = total / std::chrono::duration<double>(base_time).count();
        std::printf("  %-34s %8.0f sends/s\n", "plug-in", plugin_rate);
        std::printf("  %-34s %8.0f sends/s\n", "libcurl, thread per send", base_rate);
        std::printf("  ratio plug-in / libcurl: %.2f   goal >= 1000 sends/s: %s\n", plugin_rate / base_rate,
                    verdict(plugin_rate >= 1000));
        g_summary.push_back({"2 HTTP sends per second", fmt("%.0f /s", plugin_rate),
                             fmt("%.0f /s", base_rate), fmt("%.2f", plugin_rate / base_rate), ">= 1000 /s",
                             verdict(plugin_rate >= 1000)});
    }
}

// ---- 4: SMTP send latency ----------------------------------------------------------------

void mail_benchmark(const SmtpSink &sink, GHashTable *events, const Counts &counts) {
    std::printf(
        "\n[4] SMTP send latency of one mail vs a libcurl upload of the same bytes, thread per mail, %d "
        "mails each, interleaved (aiosmtpd on %s:%d)\n",
        counts.mail_sends, kTestAddr4, sink.port());
    check_same_mail(events);
    BenchNotifier n("smtp", mail_params(sink.port()));
    if (!n.ok()) {
        fail("smtp notifier: " + n.error());
        return;
    }
    CurlSlistPtr rcpt(curl_slist_append(nullptr, kMailTo));
    MailUpload fresh_upload, reused_upload;
    CurlEasyPtr fresh_handle(mail_easy(sink.port(), &fresh_upload, rcpt.get(), true));
    CurlEasyPtr reused_handle(mail_easy(sink.port(), &reused_upload, rcpt.get(), false));
    Samples plugin, fresh, reused;
    {
        ThreadedCurl fresh_base(fresh_handle.get(), 250, [&fresh_upload] {
            fresh_upload.bytes = compose_mail_bytes();
            fresh_upload.pos = 0;
        });
        ThreadedCurl reused_base(reused_handle.get(), 250, [&reused_upload] {
            reused_upload.bytes = compose_mail_bytes();
            reused_upload.pos = 0;
        });
        const int warmup = std::min(counts.warmup, 10);
        for (int i = -warmup; i < counts.mail_sends; ++i) {
            double p = 0, f = 0, r = 0;
            if (!n.send(events, &p)) {
                fail("plug-in mail: " + n.error());
                break;
            }
            if (!fresh_base.send(&f)) {
                fail("libcurl mail: " + fresh_base.error());
                break;
            }
            if (!reused_base.send(&r)) {
                fail("libcurl mail on a kept connection: " + reused_base.error());
                break;
            }
            if (i >= 0) {
                plugin.add(p);
                fresh.add(f);
                reused.add(r);
            }
        }
    }
    if (plugin.size() != static_cast<std::size_t>(counts.mail_sends))
        return;
    print_latency("plug-in", plugin);
    print_latency("libcurl, new connection per mail", fresh);
    print_latency("libcurl, connection kept (info)", reused);
    const double r50 = plugin.median() / fresh.median();
    std::printf("  ratio plug-in / libcurl: median %.2f  p90 %.2f   goal <= 1.2: %s\n", r50,
                plugin.p90() / fresh.p90(), verdict(r50 <= 1.2));
    std::printf(
        "  (the plug-in opens and ends a connection per mail by design; a kept connection would give "
        "ratio %.2f)\n",
        plugin.median() / reused.median());
    g_summary.push_back({"4 SMTP latency median", fmt("%.1f us", plugin.median()),
                         fmt("%.1f us", fresh.median()), fmt("%.2f", r50), "<= 1.2", verdict(r50 <= 1.2)});
}

// ---- 5: destroy during a stalled send ----------------------------------------------------

std::atomic<bool> g_baseline_stop {false};

int baseline_progress(void *, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return g_baseline_stop.load() ? 1 : 0;
}

// Waits until the send has reached the stalling peer (for HTTP: its request
// has arrived) and has waited there for kStallLength. The accepted socket, or
// -1 when the send never came.
int stalled_connection(const StallListener &stall, bool http) {
    const int fd = stall.accept_one();
    if (fd >= 0 && http && !StallListener::wait_request(fd)) {
        close(fd);
        return -1;
    }
    if (fd >= 0)
        std::this_thread::sleep_for(kStallLength);
    return fd;
}

// One stalled send of a new notifier ended by plugin_destroy: the time the
// call took in ms, or a negative value after a failure.
double destroy_stalled_notifier(const std::string &type, const StallListener &stall, GHashTable *events) {
    const bool http = type == "http";
    BenchNotifier n(type,
                    http ? http_params(testsupport::url_base("http", kTestAddr4, stall.port()) + "/stall")
                         : mail_params(stall.port()));
    if (!n.ok()) {
        fail(type + " notifier: " + n.error());
        return -1;
    }
    n.start(events);
    const int fd = stalled_connection(stall, http);
    if (fd < 0) {
        fail("the plug-in's " + type + " send never reached the stalling peer");
        return -1;
    }
    const double ms = micros(n.destroy()) / 1000.0;
    close(fd);
    if (!n.finished_reported()) {
        fail(type + ": plugin_destroy returned before the FINISHED report");
        return -1;
    }
    return ms;
}

// One stalled curl_easy_perform on its own thread, stopped the bare way, by
// its progress callback: the time from the stop to the join in ms, or a
// negative value after a failure.
double stop_stalled_easy(const std::string &type, const StallListener &stall) {
    const bool http = type == "http";
    CurlSlistPtr rcpt(curl_slist_append(nullptr, kMailTo));
    MailUpload upload;
    upload.bytes = compose_mail_bytes();
    CurlEasyPtr h(http ? http_easy(testsupport::url_base("http", kTestAddr4, stall.port()) + "/stall", "")
                       : mail_easy(stall.port(), &upload, rcpt.get(), true));
    curl_easy_setopt(h.get(), CURLOPT_XFERINFOFUNCTION, &baseline_progress);
    curl_easy_setopt(h.get(), CURLOPT_NOPROGRESS, 0L);
    g_baseline_stop = false;
    CURLcode result = CURLE_OK;
    std::thread t([&h, &result] { result = curl_easy_perform(h.get()); });
    const int fd = stalled_connection(stall, http);
    const Clock::time_point t0 = Clock::now();
    g_baseline_stop = true;
    t.join();
    const double ms = micros(Clock::now() - t0) / 1000.0;
    if (fd < 0) {
        fail("the libcurl " + type + " send never reached the stalling peer");
        return -1;
    }
    close(fd);
    if (result != CURLE_ABORTED_BY_CALLBACK) {
        fail("the libcurl " + type +
             " send was not stopped by its progress callback: " + curl_easy_strerror(result));
        return -1;
    }
    return ms;
}

void destroy_benchmark(GHashTable *events, const Counts &counts) {
    StallListener stall;
    if (!stall.ok())
        return;
    std::printf(
        "\n[5] plugin_destroy during a send that the peer stalls (accepts, never answers) for %d ms, %d "
        "rounds per protocol\n",
        static_cast<int>(kStallLength.count()), counts.destroy_rounds);
    std::printf(
        "    baseline: curl_easy_perform in a thread, stopped by its progress callback, time from the stop "
        "to the join\n");
    for (const std::string type : {"http", "smtp"}) {
        Samples plugin, base;
        for (int r = 0; r < counts.destroy_rounds; ++r) {
            const double p = destroy_stalled_notifier(type, stall, events);
            const double b = p < 0 ? -1 : stop_stalled_easy(type, stall);
            if (b < 0)
                return;
            plugin.add(p);
            base.add(b);
        }
        std::printf(
            "  %-6s plug-in median %7.2f ms  max %7.2f ms   libcurl median %7.2f ms  max %7.2f ms   ratio "
            "%.3f (median)   goal <= 50 ms: %s\n",
            type.c_str(), plugin.median(), plugin.max(), base.median(), base.max(),
            plugin.median() / base.median(), verdict(plugin.max() <= 50));
        g_summary.push_back({"5 destroy, stalled " + type + " (max)", fmt("%.2f ms", plugin.max()),
                             fmt("%.2f ms", base.max()), fmt("%.3f", plugin.max() / base.max()), "<= 50 ms",
                             verdict(plugin.max() <= 50)});
    }
}

// ---- 6: memory and descriptors of idle notifiers -----------------------------------------

long rss_kb() {
    const std::string status = testsupport::read_file("/proc/self/status");
    const std::size_t at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + 6, nullptr, 10);
}

int open_fds() {
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return -1;
    int n = 0;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            ++n;
    closedir(d);
    return n;
}

struct Footprint {
    bool ok = false;
    long rss_kb = 0;      // resident growth for all objects
    long heap_bytes = 0;  // heap bytes in use for all objects
    int fds = 0;          // descriptors opened and still held
};

// Runs measure() in a child process of its own and hands its figures (a
// plain struct with an "ok" member) back through a pipe; figures with ok
// false when the child could not be run or did not answer.
template <typename Figures, typename Measure>
Figures in_child(Measure measure) {
    Figures result;
    int fds[2];
    if (pipe(fds) != 0)
        return result;
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const Figures f = measure();
        const ssize_t written = write(fds[1], &f, sizeof f);
        _exit(written == static_cast<ssize_t>(sizeof f) ? 0 : 1);
    }
    close(fds[1]);
    if (pid > 0) {
        if (read(fds[0], &result, sizeof result) != static_cast<ssize_t>(sizeof result))
            result.ok = false;
        int status = 0;
        waitpid(pid, &status, 0);
    }
    close(fds[0]);
    return result;
}

// Creates count objects in a child process, so that every kind starts from
// the same heap, and measures what they hold. One object is made and
// released first, so that one-time allocations are not counted.
Footprint measure_idle(const std::function<void *()> &create, const std::function<void(void *)> &release,
                       int count) {
    return in_child<Footprint>([&] {
        Footprint f;
        std::vector<void *> objects;
        objects.reserve(static_cast<std::size_t>(count));
        void *warm = create();
        if (warm != nullptr)
            release(warm);
        const long rss0 = rss_kb();
        const auto heap0 = static_cast<long>(mallinfo2().uordblks);
        const int fd0 = open_fds();
        for (int i = 0; i < count; ++i) {
            void *o = create();
            if (o == nullptr)
                break;
            objects.push_back(o);
        }
        f.rss_kb = rss_kb() - rss0;
        f.heap_bytes = static_cast<long>(mallinfo2().uordblks) - heap0;
        f.fds = open_fds() - fd0;
        f.ok = warm != nullptr && objects.size() == static_cast<std::size_t>(count);
        return f;
    });
}

// The address of the idle notifiers and handles; nothing ever connects to it.
std::string idle_url(const std::string &scheme) { return url_base(scheme, kTestAddr4, 9) + "/notify"; }

void memory_benchmark(const std::string &ca_dir, const Counts &counts) {
    const int count = counts.idle_objects;
    std::printf(
        "\n[6] resident memory (VmRSS growth) and open descriptors of %d idle notifiers vs %d configured "
        "easy handles\n",
        count, count);
    const PluginApi &api = PluginApi::get();
    CurlSlistPtr rcpt(curl_slist_append(nullptr, kMailTo));
    MailUpload upload;
    for (const std::string type : {"http", "https", "smtp"}) {
        // The host's configuration node and parameter table are the host's
        // memory; one of each serves all notifiers (the plug-in only reads them).
        XmlNode *node = make_node(type);
        GHashTable *params =
            plugin_api::text_table(type == "smtp" ? mail_params(9) : http_params(idle_url(type)));
        const auto create_notifier = [&]() -> void * {
            NotifyPlugin *p =
                api.create(node, params, nullptr, nullptr, nullptr, &ignore_state, nullptr, nullptr);
            if (p != nullptr) {
                api.validate(p);
                api.initialize(p);
            }
            return p;
        };
        const auto release_notifier = [&](void *p) {
            api.destroy(static_cast<NotifyPlugin *>(p));
            api.free(static_cast<NotifyPlugin *>(p));
        };
        const auto create_easy = [&]() -> void * {
            if (type == "smtp")
                return mail_easy(9, &upload, rcpt.get(), true);
            return http_easy(idle_url(type) + kQuery, type == "https" ? ca_dir : "");
        };
        const auto release_easy = [](void *h) { curl_easy_cleanup(static_cast<CURL *>(h)); };
        const Footprint notifiers = measure_idle(create_notifier, release_notifier, count);
        const Footprint handles = measure_idle(create_easy, release_easy, count);
        xmlnode_free(node);
        g_hash_table_destroy(params);
        if (!notifiers.ok || !handles.ok) {
            fail("could not create " + std::to_string(count) + " idle " + type + " notifiers or handles");
            continue;
        }
        const double ratio =
            static_cast<double>(notifiers.rss_kb) / static_cast<double>(std::max(1L, handles.rss_kb));
        const bool met = ratio <= 2.0 && notifiers.fds == 0;
        std::printf(
            "  %-6s plug-in %6ld KB (%5.0f B each), %d fds   libcurl %6ld KB (%5.0f B each), %d fds   ratio "
            "%.2f   goal <= 2 and 0 fds: %s\n",
            type.c_str(), notifiers.rss_kb, notifiers.rss_kb * 1024.0 / count, notifiers.fds, handles.rss_kb,
            handles.rss_kb * 1024.0 / count, handles.fds, ratio, verdict(met));
        std::printf("         heap in use: plug-in %5.0f B each, libcurl %5.0f B each, ratio %.2f\n",
                    static_cast<double>(notifiers.heap_bytes) / count,
                    static_cast<double>(handles.heap_bytes) / count,
                    static_cast<double>(notifiers.heap_bytes) /
                        static_cast<double>(std::max(1L, handles.heap_bytes)));
        g_summary.push_back({"6 idle " + type + " memory, fds",
                             fmt("%.0f KB", static_cast<double>(notifiers.rss_kb)) + ", " +
                                 std::to_string(notifiers.fds) + " fds",
                             fmt("%.0f KB", static_cast<double>(handles.rss_kb)), fmt("%.2f", ratio),
                             "<= 2, 0 fds", verdict(met)});
    }
    // What the share handle of an HTTP(S) notifier costs on its own.
    const auto create_shared = [&]() -> void * {
        CURL *h = http_easy(idle_url("http") + kQuery, "");
        CURLSH *share = curl_share_init();
        for (curl_lock_data d :
             {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_COOKIE})
            curl_share_setopt(share, CURLSHOPT_SHARE, d);
        curl_easy_setopt(h, CURLOPT_SHARE, share);
        return h;  // the share is never released: the child ends
    };
    const Footprint shared = measure_idle(
        create_shared, [](void *h) { curl_easy_cleanup(static_cast<CURL *>(h)); }, count);
    if (shared.ok)
        std::printf(
            "  (info) easy handle + share handle for connections, TLS sessions, DNS, cookies: %ld KB (%.0f B "
            "each, heap %.0f B each), %d fds\n",
            shared.rss_kb, shared.rss_kb * 1024.0 / count, static_cast<double>(shared.heap_bytes) / count,
            shared.fds);
}

// ---- 7: size of the stripped plug-in ------------------------------------------------------

void size_benchmark() {
    const std::string plugin = testsupport::binary_dir() + "/http_smtp_notify.so";
    std::printf("\n[7] size of the stripped plug-in (%s)\n", plugin.c_str());
    TempDir dir;
    const std::string copy = dir.file("http_smtp_notify.so");
    testsupport::write_file(copy, testsupport::read_file(plugin));
    std::string output;
    if (testsupport::run_command({"strip", "--strip-all", copy}, &output) != 0) {
        fail("strip failed: " + output);
        return;
    }
    struct stat before {
    }, after {};
    if (stat(plugin.c_str(), &before) != 0 || stat(copy.c_str(), &after) != 0) {
        fail("cannot stat the plug-in");
        return;
    }
    const double kb = static_cast<double>(after.st_size) / 1024.0;
    std::printf("  as built %.1f KB, stripped %.1f KB (%lld bytes)   goal <= 200 KB: %s\n",
                static_cast<double>(before.st_size) / 1024.0, kb, static_cast<long long>(after.st_size),
                verdict(kb <= 200));
    g_summary.push_back(
        {"7 stripped plug-in size", fmt("%.1f KB", kb), "-", "-", "<= 200 KB", verdict(kb <= 200)});
}

// ---- 8: query string composition ------------------------------------------------------------

// Composes the request URL of a notifier with n query parameters (each value
// a placeholder, expanded per piece) through the exported
// generate_http_request_string, as often as runs says; the median time in
// milliseconds, or a negative value when a composition was wrong.
double compose_query_ms(int n, int runs) {
    const PluginApi &api = PluginApi::get();
    using Generate = gchar *(NotifyPlugin *, format_info *);
    auto *generate = reinterpret_cast<Generate *>(dlsym(api.dl, "generate_http_request_string"));
    if (generate == nullptr)
        return -1;
    std::string parameters;
    std::string expected = "http://198.18.0.1:9/notify";
    for (int i = 0; i < n; ++i) {
        const std::string key = "k" + std::to_string(i);
        parameters += (i > 0 ? "&" : "") + key + "={event_name}";
        expected += (i > 0 ? "&" : "?") + key + "=door";
    }
    XmlNode *node = make_node("http");
    GHashTable *params = plugin_api::text_table(
        Params {{"upload_url", "http://198.18.0.1:9/notify"}, {"parameters", parameters}});
    NotifyPlugin *plugin =
        api.create(node, params, nullptr, nullptr, nullptr, &ignore_state, nullptr, nullptr);
    format_info *info = tessel_init_event_name("door", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    Samples ms;
    bool right = plugin != nullptr && info != nullptr;
    for (int run = 0; right && run < runs; ++run) {
        const auto start = Clock::now();
        gchar *url = generate(plugin, info);
        ms.add(micros(Clock::now() - start) / 1000.0);
        right = url != nullptr && expected == url;
        g_free(url);
    }
    if (info != nullptr)
        tessel_exit(info);
    if (plugin != nullptr) {
        api.destroy(plugin);
        api.free(plugin);
    }
    g_hash_table_destroy(params);
    xmlnode_free(node);
    return right ? ms.median() : -1;
}

void composition_benchmark(bool short_run) {
    constexpr int kSmall = 8000;
    constexpr int kLarge = 80000;
    const int runs = short_run ? 1 : 7;
    std::printf(
        "\n[8] query string composition: %d and %d parameters (median of %d), the first as the baseline\n",
        kSmall, kLarge, runs);
    const double small = compose_query_ms(kSmall, runs);
    const double large = compose_query_ms(kLarge, runs);
    if (small < 0 || large < 0) {
        fail("query composition gave a wrong URL");
        return;
    }
    const double ratio = large / std::max(small, 1e-3);
    std::printf("  %d parameters %.2f ms, %d parameters %.2f ms, ratio %.2f   goal < 12: %s\n", kSmall, small,
                kLarge, large, ratio, verdict(ratio < 12));
    g_summary.push_back({"8 compose 80k vs 8k params", fmt("%.2f ms", large), fmt("%.2f ms", small),
                         fmt("%.2f", ratio), "< 12", verdict(ratio < 12)});
}

// ---- 9 and 10: new TLS connections, and a burst of notifiers ------------------------------
//
// The baselines are bare libcurl with the plug-in's TLS options: the same CA
// directory trusted alone (libcurl's compiled-in bundle cleared, for the
// server and a proxy), verification on, a thread per request and a handle of
// their own. Counts of their own, so that the other benchmarks' stay as
// they are.

struct TlsCounts {
    int warmup;               // rounds per side before the measured ones
    int first_sends;          // new notifiers / new handles, one send each
    int closing_sends;        // sends to the server that closes every connection
    int mails;                // mails per side and protocol
    std::vector<int> bursts;  // K of the bursts
};

const TlsCounts kTlsFullCounts {5, 200, 300, 200, {100, 1000}};
// The short run makes only the burst of 100.
const TlsCounts kTlsShortCounts {1, 5, 10, 5, {100}};

double clock_us(clockid_t clock) {
    timespec ts {};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// The plug-in's trust on a bare handle: ca_dir alone, verification on.
void trust_directory_alone(CURL *h, const std::string &ca_dir) {
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, ca_dir.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, ca_dir.c_str());
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
}

CURL *tls_http_easy(const std::string &url, const std::string &ca_dir) {
    CURL *h = http_easy(url, ca_dir);
    if (h != nullptr)
        trust_directory_alone(h, ca_dir);
    return h;
}

// A mail handle over TLS: "smtps" or STARTTLS required on "smtp".
CURL *tls_mail_easy(const std::string &scheme, int port, MailUpload *upload, curl_slist *rcpt,
                    const std::string &ca_dir) {
    CURL *h = mail_easy(port, upload, rcpt, true);
    if (h == nullptr)
        return nullptr;
    const std::string url = scheme + "://" + kTestAddr4 + ":" + std::to_string(port) + "/" + ehlo_name();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    trust_directory_alone(h, ca_dir);
    return h;
}

// nginx over TLS: /nocontent (204) on a port that keeps connections and on
// one that closes every connection after its reply, and /slow, which answers
// 200 after 100 ms (the echo module that comes with nginx-light); the port
// that keeps connections serves the same over plain HTTP on a port of its
// own (the HTTP burst).
class TlsNginx {
public:
    explicit TlsNginx(const ServerCert &cert) {
        const std::string d = dir_.path();
        mkdir((d + "/temp").c_str(), 0755);
        for (int attempt = 0; attempt < 3 && !ready_; ++attempt) {
            // nginx listens beside the reservations, which keep the ports its own.
            keep_port_ = keep_reserved_.port();
            close_port_ = close_reserved_.port();
            plain_port_ = plain_reserved_.port();
            const std::string addr = kTestAddr4;
            // The configuration reads as the file it writes.
            // clang-format off
            std::string conf = "load_module /usr/lib/nginx/modules/ngx_http_echo_module.so;\n";
            if (geteuid() == 0) conf += "user root;\n";
            conf += "worker_processes 2;\n"
                    "worker_rlimit_nofile 16384;\n"
                    "pid " + d + "/nginx.pid;\n"
                    "error_log " + d + "/error.log warn;\n"
                    "events { worker_connections 8192; }\n"
                    "http {\n"
                    "  access_log off;\n"
                    "  client_body_temp_path " + d + "/temp/body;\n"
                    "  proxy_temp_path " + d + "/temp/proxy;\n"
                    "  fastcgi_temp_path " + d + "/temp/fastcgi;\n"
                    "  uwsgi_temp_path " + d + "/temp/uwsgi;\n"
                    "  scgi_temp_path " + d + "/temp/scgi;\n"
                    "  ssl_certificate " + cert.cert_path + ";\n"
                    "  ssl_certificate_key " + cert.key_path + ";\n"
                    "  keepalive_requests 10000000;\n"
                    "  keepalive_timeout 600s;\n"
                    "  server {\n"
                    "    listen " + addr + ":" + std::to_string(keep_port_) + " ssl backlog=4096;\n"
                    "    listen " + addr + ":" + std::to_string(plain_port_) + " backlog=4096;\n"
                    "    location / { return 204; }\n"
                    "    location = /slow { echo_sleep 0.1; echo ok; }\n"
                    "  }\n"
                    "  server {\n"
                    "    listen " + addr + ":" + std::to_string(close_port_) + " ssl;\n"
                    "    keepalive_timeout 0;\n"
                    "    location / { return 204; }\n"
                    "  }\n"
                    "}\n";
            // clang-format on
            testsupport::write_file(d + "/nginx.conf", conf);
            if (!proc_.start({"nginx", "-e", d + "/error.log", "-p", d + "/", "-c", d + "/nginx.conf", "-g",
                              "daemon off;"},
                             d + "/nginx.out"))
                break;
            ready_ = testsupport::wait_until(
                         [&] {
                             return !proc_.running() ||
                                    (testsupport::wait_for_port(kTestAddr4, keep_port_,
                                                                std::chrono::milliseconds(0)) &&
                                     testsupport::wait_for_port(kTestAddr4, close_port_,
                                                                std::chrono::milliseconds(0)) &&
                                     testsupport::wait_for_port(kTestAddr4, plain_port_,
                                                                std::chrono::milliseconds(0)));
                         },
                         std::chrono::seconds(20)) &&
                     proc_.running();
            if (!ready_)
                proc_.stop();
        }
        if (!ready_)
            fail("TLS nginx did not start: " + testsupport::read_file(d + "/error.log") +
                 testsupport::read_file(d + "/nginx.out"));
    }
    bool ok() const { return ready_; }
    std::string url(const std::string &path, bool closing = false) const {
        return url_base("https", kTestAddr4, closing ? close_port_ : keep_port_) + path;
    }
    // The same over plain HTTP, on the port that keeps connections.
    std::string plain_url(const std::string &path) const {
        return url_base("http", kTestAddr4, plain_port_) + path;
    }

private:
    TempDir dir_;
    Process proc_;
    testsupport::ReservedPort keep_reserved_;
    testsupport::ReservedPort close_reserved_;
    testsupport::ReservedPort plain_reserved_;
    int keep_port_ = -1;
    int close_port_ = -1;
    int plain_port_ = -1;
    bool ready_ = false;
};

// bench/smtp_sink.py with implicit TLS or STARTTLS.
class TlsSmtpSink {
public:
    TlsSmtpSink(const std::string &mode, const ServerCert &cert) {
        for (int attempt = 0; attempt < 3 && !ready_; ++attempt) {
            port_ = reserved_.port();
            if (!proc_.start(
                    {testsupport::kPython, bench_file("smtp_sink.py"), "--addr", kTestAddr4, "--port",
                     std::to_string(port_), "--tls", mode, "--cert", cert.cert_path, "--key", cert.key_path},
                    dir_.file("sink.log")))
                break;
            ready_ = testsupport::wait_until(
                         [&] {
                             return !proc_.running() || testsupport::wait_for_port(
                                                            kTestAddr4, port_, std::chrono::milliseconds(0));
                         },
                         std::chrono::seconds(20)) &&
                     proc_.running();
            if (!ready_)
                proc_.stop();
        }
        if (!ready_)
            fail(mode + " smtp sink did not start: " + testsupport::read_file(dir_.file("sink.log")));
    }
    bool ok() const { return ready_; }
    int port() const { return port_; }

private:
    TempDir dir_;
    Process proc_;
    testsupport::ReservedPort reserved_;  // the sink listens beside it
    int port_ = -1;
    bool ready_ = false;
};

// Latencies and process CPU of one side's sends.
struct SendCost {
    Samples latency_us;
    double cpu_us = 0;
    double cpu_per_send_us() const {
        return latency_us.size() > 0 ? cpu_us / static_cast<double>(latency_us.size()) : 0;
    }
};

// Runs send (true when it delivered, its latency in *us) and, when
// measured, adds its latency and the process CPU it took. Nothing else runs
// in the process meanwhile, so the process CPU is the send's.
bool measure_send(const std::function<bool(double *)> &send, bool measured, SendCost *cost) {
    const double cpu0 = clock_us(CLOCK_PROCESS_CPUTIME_ID);
    double us = 0;
    const bool ok = send(&us);
    const double cpu1 = clock_us(CLOCK_PROCESS_CPUTIME_ID);
    if (ok && measured) {
        cost->latency_us.add(us);
        cost->cpu_us += cpu1 - cpu0;
    }
    return ok;
}

void report_costs(const std::string &figure, const SendCost &plugin, const SendCost &base,
                  const SendCost *bundle) {
    const auto line = [](const char *label, const SendCost &c) {
        std::printf("  %-38s median %8.1f us   p90 %8.1f us   CPU per send %8.1f us\n", label,
                    c.latency_us.median(), c.latency_us.p90(), c.cpu_per_send_us());
    };
    line("plug-in", plugin);
    line("libcurl, directory alone", base);
    if (bundle != nullptr)
        line("libcurl, bundle and directory (info)", *bundle);
    const double r_latency = plugin.latency_us.median() / base.latency_us.median();
    const double r_cpu = plugin.cpu_per_send_us() / base.cpu_per_send_us();
    std::printf("  ratio plug-in / libcurl: latency median %.2f  CPU per send %.2f   goal <= 1.2: %s\n",
                r_latency, r_cpu, verdict(r_latency <= 1.2 && r_cpu <= 1.2));
    if (bundle != nullptr)
        std::printf(
            "  (the bundle costs libcurl %.1f us CPU per new connection: %.2f x the directory alone)\n",
            bundle->cpu_per_send_us() - base.cpu_per_send_us(),
            bundle->cpu_per_send_us() / base.cpu_per_send_us());
    g_summary.push_back({figure + " latency", fmt("%.1f us", plugin.latency_us.median()),
                         fmt("%.1f us", base.latency_us.median()), fmt("%.2f", r_latency), "<= 1.2",
                         verdict(r_latency <= 1.2)});
    g_summary.push_back({figure + " CPU", fmt("%.1f us", plugin.cpu_per_send_us()),
                         fmt("%.1f us", base.cpu_per_send_us()), fmt("%.2f", r_cpu), "<= 1.2",
                         verdict(r_cpu <= 1.2)});
}

// The first send of new notifiers against new handles: a new connection
// with a full handshake each. The two sides take turns at going first; the
// bundle's cost is measured after them, so that its large allocations do
// not tax the next send of either side.
void first_https_send(const TlsNginx &nginx, const std::string &ca_dir, GHashTable *events,
                      const TlsCounts &counts) {
    const std::string url = nginx.url("/nocontent");
    std::printf("  first HTTPS send of a new notifier vs a new handle, %d each, interleaved (%s)\n",
                counts.first_sends, url.c_str());
    SendCost plugin, base, bundle;
    const auto plugin_send = [&](bool measured) {
        BenchNotifier n("https", http_params(url));
        if (!n.ok()) {
            fail("https notifier: " + n.error());
            return false;
        }
        const bool ok = measure_send([&](double *us) { return n.send(events, us); }, measured, &plugin);
        if (!ok)
            fail("first HTTPS send of the plug-in: " + n.error());
        return ok;
    };
    // with_bundle: libcurl's defaults beside the directory, its bundle read too.
    const auto curl_send = [&](bool measured, bool with_bundle) {
        CurlEasyPtr h(with_bundle ? http_easy(url + kQuery, ca_dir) : tls_http_easy(url + kQuery, ca_dir));
        ThreadedCurl threaded(h.get(), 204);
        const bool ok = measure_send([&](double *us) { return threaded.send(us); }, measured,
                                     with_bundle ? &bundle : &base);
        if (!ok)
            fail("first HTTPS send of libcurl: " + threaded.error());
        return ok;
    };
    for (int i = -counts.warmup; i < counts.first_sends; ++i) {
        const bool measured = i >= 0;
        const bool ok = i % 2 == 0 ? plugin_send(measured) && curl_send(measured, false)
                                   : curl_send(measured, false) && plugin_send(measured);
        if (!ok)
            return;
    }
    for (int i = -1; i < std::max(1, counts.first_sends / 4); ++i)
        if (!curl_send(i >= 0, true))
            return;
    report_costs("9 first HTTPS send", plugin, base, &bundle);
}

// One notifier against one handle, to a server that closes every
// connection after its reply: every send connects again (TLS sessions may
// be resumed on both sides).
void https_to_closing_server(const TlsNginx &nginx, const std::string &ca_dir, GHashTable *events,
                             const TlsCounts &counts) {
    const std::string url = nginx.url("/nocontent", true);
    std::printf("  HTTPS sends to a server that closes every connection, %d each, interleaved (%s)\n",
                counts.closing_sends, url.c_str());
    BenchNotifier n("https", http_params(url));
    if (!n.ok()) {
        fail("https notifier: " + n.error());
        return;
    }
    CurlEasyPtr h(tls_http_easy(url + kQuery, ca_dir));
    ThreadedCurl threaded(h.get(), 204);
    SendCost plugin, base;
    for (int i = -counts.warmup; i < counts.closing_sends; ++i) {
        const auto plugin_send = [&] {
            const bool ok = measure_send([&](double *us) { return n.send(events, us); }, i >= 0, &plugin);
            if (!ok)
                fail("HTTPS send of the plug-in to the closing server: " + n.error());
            return ok;
        };
        const auto curl_send = [&] {
            const bool ok = measure_send([&](double *us) { return threaded.send(us); }, i >= 0, &base);
            if (!ok)
                fail("HTTPS send of libcurl to the closing server: " + threaded.error());
            return ok;
        };
        if (!(i % 2 == 0 ? plugin_send() && curl_send() : curl_send() && plugin_send()))
            return;
    }
    report_costs("9 HTTPS, server closes", plugin, base, nullptr);
}

// Mails over TLS; every mail opens its own connection on both sides. The
// sides take turns at going first, here and above.
void tls_mails(const std::string &mode, const ServerCert &cert, const std::string &ca_dir, GHashTable *events,
               const TlsCounts &counts) {
    TlsSmtpSink sink(mode, cert);
    if (!sink.ok())
        return;
    const bool implicit = mode == "implicit";
    const char *label = implicit ? "SMTPS" : "STARTTLS";
    std::printf("  %s mails, %d each, interleaved (aiosmtpd on %s:%d)\n", label, counts.mails, kTestAddr4,
                sink.port());
    Params params = mail_params(sink.port());
    params["encryption"] = implicit ? "ssl" : "tls";
    BenchNotifier n("smtp", params);
    if (!n.ok()) {
        fail(std::string(label) + " notifier: " + n.error());
        return;
    }
    CurlSlistPtr rcpt(curl_slist_append(nullptr, kMailTo));
    MailUpload upload;
    CurlEasyPtr h(tls_mail_easy(implicit ? "smtps" : "smtp", sink.port(), &upload, rcpt.get(), ca_dir));
    ThreadedCurl threaded(h.get(), 250, [&upload] {
        upload.bytes = compose_mail_bytes();
        upload.pos = 0;
    });
    SendCost plugin, base;
    for (int i = -counts.warmup; i < counts.mails; ++i) {
        const auto plugin_send = [&] {
            const bool ok = measure_send([&](double *us) { return n.send(events, us); }, i >= 0, &plugin);
            if (!ok)
                fail(std::string(label) + " mail of the plug-in: " + n.error());
            return ok;
        };
        const auto curl_send = [&] {
            const bool ok = measure_send([&](double *us) { return threaded.send(us); }, i >= 0, &base);
            if (!ok)
                fail(std::string(label) + " mail of libcurl: " + threaded.error());
            return ok;
        };
        if (!(i % 2 == 0 ? plugin_send() && curl_send() : curl_send() && plugin_send()))
            return;
    }
    report_costs(std::string("9 ") + label + " mail", plugin, base, nullptr);
}

void tls_connection_benchmark(const TlsNginx &nginx, const ServerCert &cert, const std::string &ca_dir,
                              GHashTable *events, const TlsCounts &counts) {
    std::printf(
        "\n[9] new TLS connections: plug-in vs libcurl with the same CA directory trusted alone, thread per "
        "request, a handle of its own; latency and process CPU per send\n");
    first_https_send(nginx, ca_dir, events, counts);
    https_to_closing_server(nginx, ca_dir, events, counts);
    for (const std::string mode : {"implicit", "starttls"})
        tls_mails(mode, cert, ca_dir, events, counts);
}

// ---- 10: a burst of notifiers ----------------------------------------------------------------

// What one side of a burst took, measured in a child process of its own.
struct BurstFigures {
    bool ok = false;   // every send delivered
    bool ran = false;  // the child answered
    int delivered = 0;
    double wall_ms = 0;  // first start to the last end
    double cpu_us_per_send = 0;
    int peak_threads = 0;         // of the process, its main thread and the sampler included
    long peak_rss_kb = 0;         // growth over the resident size before the burst
    int peak_fds = 0;             // growth over the descriptors before the burst
    double start_median_us = -1;  // plugin_start on the host's thread (plug-in sides only)
    double start_max_us = -1;
};

long status_field(const std::string &status, const char *name) {
    const std::size_t at = status.find(name);
    return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + std::strlen(name), nullptr, 10);
}

// Samples threads, resident size and descriptors of the process every
// millisecond until stopped; its own CPU is left out of the figures.
class PeakSampler {
public:
    PeakSampler() : thread_([this] { run(); }) {}
    ~PeakSampler() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    int threads() const { return threads_; }
    long rss_kb() const { return rss_kb_; }
    int fds() const { return fds_; }
    double cpu_us() const { return cpu_us_; }

private:
    void run() {
        while (!stop_) {
            const std::string status = testsupport::read_file("/proc/self/status");
            threads_ = std::max(threads_, static_cast<int>(status_field(status, "Threads:")));
            rss_kb_ = std::max(rss_kb_, status_field(status, "VmRSS:"));
            fds_ = std::max(fds_, open_fds());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        cpu_us_ = clock_us(CLOCK_THREAD_CPUTIME_ID);
    }
    std::atomic<bool> stop_ {false};
    int threads_ = 0;
    long rss_kb_ = 0;
    int fds_ = 0;
    double cpu_us_ = 0;
    std::thread thread_;
};

// The ends of a burst's sends: when each came, and whether it delivered.
class BurstEnds {
public:
    explicit BurstEnds(int count) : left_(count) {}
    void end(bool ok) {
        const Clock::time_point now = Clock::now();
        std::lock_guard<std::mutex> lock(mu_);
        last_ = std::max(last_, now);
        if (ok)
            ++delivered_;
        if (--left_ == 0)
            cv_.notify_all();
    }
    bool wait(std::chrono::seconds timeout) {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, timeout, [this] { return left_ <= 0; });
    }
    Clock::time_point last() {
        std::lock_guard<std::mutex> lock(mu_);
        return last_;
    }
    int delivered() {
        std::lock_guard<std::mutex> lock(mu_);
        return delivered_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int left_;
    int delivered_ = 0;
    Clock::time_point last_ {};
};

// The state callback of the burst's notifiers: user_data is the slot that
// holds the ends of the burst once it fires.
gboolean burst_state(gpointer user_data, gint32 state, GError *error) {
    BurstEnds *ends = *static_cast<BurstEnds **>(user_data);
    if (state == PLUGIN_STATE_FINISHED && ends != nullptr)
        ends->end(error == nullptr);
    if (error != nullptr)
        g_error_free(error);
    return TRUE;
}

// A resource limit a burst's child process runs under (setrlimit of the soft
// limit), as on a device: none, descriptors or address space.
struct BurstLimit {
    const char *label;
    int resource;  // -1: none
    rlim_t value;
};

constexpr BurstLimit kNoLimit {"", -1, 0};

// One side of a burst in a child process: the limit is set first, prepare()
// makes the K senders (not measured), fire() starts them all and returns
// when every one has ended or the time is up; *start_us, when fire() fills
// it, holds the time of each start on the caller's thread.
BurstFigures measure_burst(const std::function<void()> &prepare,
                           const std::function<bool(BurstEnds &, Samples *start_us)> &fire, int count,
                           const BurstLimit &limit) {
    return in_child<BurstFigures>([&] {
        BurstFigures f;
        f.ran = true;
        if (limit.resource >= 0) {
            rlimit rl {};
            getrlimit(limit.resource, &rl);
            rl.rlim_cur = std::min(limit.value, rl.rlim_max);
            if (setrlimit(limit.resource, &rl) != 0) {
                f.ran = false;
                return f;
            }
        }
        prepare();
        // The peak resident size from here on (Linux: "5" resets VmHWM).
        std::FILE *clear = std::fopen("/proc/self/clear_refs", "w");
        const bool hwm = clear != nullptr && std::fputs("5", clear) >= 0 && std::fclose(clear) == 0;
        if (clear != nullptr && !hwm)
            std::fclose(clear);
        const std::string before = testsupport::read_file("/proc/self/status");
        const long rss0 = status_field(before, "VmRSS:");
        const int fds0 = open_fds();
        BurstEnds ends(count);
        Samples start_us;
        const double cpu0 = clock_us(CLOCK_PROCESS_CPUTIME_ID);
        PeakSampler sampler;
        const Clock::time_point t0 = Clock::now();
        const bool all = fire(ends, &start_us);
        const Clock::time_point t1 = ends.last();
        sampler.stop();
        const double cpu1 = clock_us(CLOCK_PROCESS_CPUTIME_ID);
        const long hwm_kb = status_field(testsupport::read_file("/proc/self/status"), "VmHWM:");
        f.delivered = ends.delivered();
        f.ok = all && f.delivered == count;
        f.wall_ms = micros(t1 - t0) / 1000.0;
        f.cpu_us_per_send = (cpu1 - cpu0 - sampler.cpu_us()) / count;
        f.peak_threads = sampler.threads();
        f.peak_rss_kb = (hwm && hwm_kb > 0 ? std::max(hwm_kb, sampler.rss_kb()) : sampler.rss_kb()) - rss0;
        f.peak_fds = sampler.fds() - fds0;
        if (start_us.size() > 0) {
            f.start_median_us = start_us.median();
            f.start_max_us = start_us.max();
        }
        return f;
    });
}

constexpr auto kBurstTimeout = std::chrono::seconds(120);

// K notifiers of the plug-in whose entry points api holds, all started at
// once from this thread, as a host's rules fire.
BurstFigures plugin_burst(const plugin_api::EntryPoints &api, const std::string &type, const std::string &url,
                          GHashTable *events, int count, const BurstLimit &limit) {
    std::vector<NotifyPlugin *> notifiers;
    BurstEnds *target = nullptr;
    return measure_burst(
        [&] {
            XmlNode *node = make_node(type);
            GHashTable *params = plugin_api::text_table(http_params(url));
            for (int i = 0; i < count; ++i) {
                NotifyPlugin *p =
                    api.create(node, params, nullptr, nullptr, nullptr, &burst_state, &target, nullptr);
                if (p == nullptr)
                    break;
                api.validate(p);
                api.initialize(p);
                notifiers.push_back(p);
            }
            // The child ends with the burst: node and table are never released.
        },
        [&](BurstEnds &ends, Samples *start_us) {
            target = &ends;
            if (notifiers.size() != static_cast<std::size_t>(count))
                return false;
            for (NotifyPlugin *p : notifiers) {
                const Clock::time_point t0 = Clock::now();
                api.start(p, events);
                start_us->add(micros(Clock::now() - t0));
            }
            return ends.wait(kBurstTimeout);
        },
        count, limit);
}

BurstFigures thread_per_request_burst(const std::string &url, const std::string &ca_dir, int count,
                                      const BurstLimit &limit) {
    std::vector<CurlEasyPtr> handles;
    return measure_burst(
        [&] {
            for (int i = 0; i < count; ++i)
                handles.emplace_back(tls_http_easy(url + kQuery, ca_dir));
        },
        [&](BurstEnds &ends, Samples *) {
            std::vector<std::thread> threads;
            threads.reserve(handles.size());
            for (auto &h : handles) {
                try {
                    threads.emplace_back([&ends, handle = h.get()] {
                        const CURLcode code = curl_easy_perform(handle);
                        long response = 0;
                        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response);
                        ends.end(code == CURLE_OK && response == 200);
                    });
                } catch (const std::system_error &) {
                    ends.end(false);  // no thread for this request (address space, thread limit)
                }
            }
            const bool all = ends.wait(kBurstTimeout);
            for (auto &t : threads)
                t.join();
            return all;
        },
        count, limit);
}

BurstFigures multi_handle_burst(const std::string &url, const std::string &ca_dir, int count,
                                const BurstLimit &limit) {
    std::vector<CurlEasyPtr> handles;
    return measure_burst(
        [&] {
            for (int i = 0; i < count; ++i)
                handles.emplace_back(tls_http_easy(url + kQuery, ca_dir));
        },
        [&](BurstEnds &ends, Samples *) {
            bool all = false;
            std::thread driver([&] {
                CURLM *multi = curl_multi_init();
                for (auto &h : handles)
                    curl_multi_add_handle(multi, h.get());
                const Clock::time_point deadline = Clock::now() + kBurstTimeout;
                int running = 1;
                while (curl_multi_perform(multi, &running) == CURLM_OK) {
                    int queued = 0;
                    while (CURLMsg *msg = curl_multi_info_read(multi, &queued)) {
                        if (msg->msg != CURLMSG_DONE)
                            continue;
                        long response = 0;
                        curl_easy_getinfo(msg->easy_handle, CURLINFO_RESPONSE_CODE, &response);
                        ends.end(msg->data.result == CURLE_OK && response == 200);
                    }
                    if (running == 0 || Clock::now() >= deadline)
                        break;
                    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
                }
                all = running == 0;
                for (auto &h : handles)
                    curl_multi_remove_handle(multi, h.get());
                curl_multi_cleanup(multi);
            });
            driver.join();
            return all;
        },
        count, limit);
}

// The build of the plug-in that --baseline-plugin names, beside this one in
// the burst and sequential benchmarks; nullptr without the option.
const plugin_api::EntryPoints *g_baseline_plugin = nullptr;

struct BurstSide {
    std::string label;
    BurstFigures figures;
    bool plugin;
};

// The sides of one burst: this plug-in, the baseline build when given, and
// the two bare libcurl baselines.
std::vector<BurstSide> burst_sides(const std::string &type, const std::string &url, const std::string &ca_dir,
                                   GHashTable *events, int k, const BurstLimit &limit) {
    std::vector<BurstSide> sides;
    sides.push_back({"plug-in", plugin_burst(PluginApi::get(), type, url, events, k, limit), true});
    if (g_baseline_plugin != nullptr)
        sides.push_back(
            {"baseline plug-in", plugin_burst(*g_baseline_plugin, type, url, events, k, limit), true});
    sides.push_back({"libcurl, thread per request", thread_per_request_burst(url, ca_dir, k, limit), false});
    sides.push_back({"libcurl, one multi handle", multi_handle_burst(url, ca_dir, k, limit), false});
    return sides;
}

double ratio_of(double a, double b) { return a / std::max(b, 1e-9); }

void burst_benchmark(const TlsNginx &nginx, const std::string &ca_dir, GHashTable *events,
                     const TlsCounts &counts) {
    std::printf(
        "\n[10] a burst: K HTTP and HTTPS notifiers started at once against a peer that answers after 100 ms "
        "(%s, %s), each side in a child process of its own; printed, not judged\n",
        nginx.plain_url("/slow").c_str(), nginx.url("/slow").c_str());
    std::printf(
        "    baselines: a thread per request with a handle each, and one thread driving one multi handle "
        "with K handles; the same CA directory trusted alone%s\n",
        g_baseline_plugin != nullptr ? "; the baseline plug-in beside this one" : "");
    for (const char *scheme : {"http", "https"}) {
        const std::string url = std::string(scheme) == "http" ? nginx.plain_url("/slow") : nginx.url("/slow");
        for (const int k : counts.bursts) {
            const std::vector<BurstSide> sides = burst_sides(scheme, url, ca_dir, events, k, kNoLimit);
            std::printf("  %-5s K = %-5d %-28s %10s %14s %8s %10s %8s %18s\n", scheme, k, "", "wall",
                        "CPU per send", "threads", "RSS", "fds", "start med / max");
            bool ok = true;
            for (const BurstSide &s : sides) {
                const BurstFigures &f = s.figures;
                std::printf("                  %-28s %7.1f ms %11.1f us %8d %7ld KB %8d", s.label.c_str(),
                            f.wall_ms, f.cpu_us_per_send, f.peak_threads, f.peak_rss_kb, f.peak_fds);
                if (s.plugin)
                    std::printf(" %7.2f / %6.0f us", f.start_median_us, f.start_max_us);
                std::printf("%s\n", f.ok ? "" : "   (not every send delivered)");
                if (!f.ok) {
                    fail(s.label + ": " + scheme + " burst of " + std::to_string(k) + ": " +
                         std::to_string(f.delivered) + " delivered");
                    ok = false;
                }
            }
            if (!ok)
                continue;
            const BurstFigures &m = sides.back().figures;
            const BurstFigures &t = sides[sides.size() - 2].figures;
            for (const BurstSide &s : sides) {
                if (!s.plugin)
                    continue;
                const BurstFigures &p = s.figures;
                std::printf(
                    "                  %s / one multi handle: wall %.2f  CPU %.2f  threads %.2f  fds %.2f  "
                    "RSS %.2f;  / thread per request: wall %.2f  CPU %.2f\n",
                    s.label.c_str(), ratio_of(p.wall_ms, m.wall_ms),
                    ratio_of(p.cpu_us_per_send, m.cpu_us_per_send), ratio_of(p.peak_threads, m.peak_threads),
                    ratio_of(p.peak_fds, m.peak_fds),
                    ratio_of(static_cast<double>(p.peak_rss_kb), static_cast<double>(m.peak_rss_kb)),
                    ratio_of(p.wall_ms, t.wall_ms), ratio_of(p.cpu_us_per_send, t.cpu_us_per_send));
            }
            const BurstFigures &p = sides[0].figures;
            const std::string k_text = std::string("10 ") + scheme + " K=" + std::to_string(k);
            const double cpu = ratio_of(p.cpu_us_per_send, m.cpu_us_per_send);
            const double wall = ratio_of(p.wall_ms, m.wall_ms);
            const double fds = ratio_of(p.peak_fds, m.peak_fds);
            const double rss =
                ratio_of(static_cast<double>(p.peak_rss_kb), static_cast<double>(m.peak_rss_kb));
            g_summary.push_back({k_text + " CPU/send", fmt("%.1f us", p.cpu_us_per_send),
                                 fmt("%.1f us", m.cpu_us_per_send), fmt("%.2f", cpu), "<= 1.3",
                                 verdict(cpu <= 1.3)});
            g_summary.push_back({k_text + " wall", fmt("%.1f ms", p.wall_ms), fmt("%.1f ms", m.wall_ms),
                                 fmt("%.2f", wall), "<= 1.2", verdict(wall <= 1.2)});
            if (k >= 1000)
                g_summary.push_back({k_text + " threads", fmt("%.0f", p.peak_threads),
                                     fmt("%.0f", m.peak_threads),
                                     fmt("%.2f", ratio_of(p.peak_threads, m.peak_threads)), "<= 12",
                                     verdict(p.peak_threads <= 12)});
            g_summary.push_back({k_text + " fds", fmt("%.0f", p.peak_fds), fmt("%.0f", m.peak_fds),
                                 fmt("%.2f", fds), "<= 1.1", verdict(fds <= 1.1)});
            g_summary.push_back({k_text + " RSS", fmt("%.0f KB", static_cast<double>(p.peak_rss_kb)),
                                 fmt("%.0f KB", static_cast<double>(m.peak_rss_kb)), fmt("%.2f", rss),
                                 "<= 1.5", verdict(rss <= 1.5)});
            g_summary.push_back({k_text + " start median", fmt("%.2f us", p.start_median_us), "-", "-",
                                 "<= 10 us", verdict(p.start_median_us <= 10)});
        }
    }

    // The largest burst under a device's limits, over HTTP: failed sends are
    // the figure here, so a side that fails some is no benchmark failure.
    const int k = counts.bursts.back();
    const BurstLimit limits[] = {{"-n 1024", RLIMIT_NOFILE, 1024}, {"-v 3 GiB", RLIMIT_AS, rlim_t {3} << 30}};
    const std::string url = nginx.plain_url("/slow");
    for (const BurstLimit &limit : limits) {
        std::printf("  http  K = %-5d at ulimit %-15s %10s %8s %10s %8s\n", k, limit.label, "failed",
                    "threads", "wall", "fds");
        const std::vector<BurstSide> sides = burst_sides("http", url, ca_dir, events, k, limit);
        for (const BurstSide &s : sides) {
            const BurstFigures &f = s.figures;
            if (!f.ran) {
                std::printf("                  %-28s (the child process did not answer)\n", s.label.c_str());
                fail(s.label + ": burst at ulimit " + limit.label + ": no figures");
                continue;
            }
            std::printf("                  %-28s %7d of %-5d %6d %7.1f ms %8d\n", s.label.c_str(),
                        k - f.delivered, k, f.peak_threads, f.wall_ms, f.peak_fds);
        }
        const BurstFigures &p = sides[0].figures;
        const BurstFigures &m = sides.back().figures;
        if (p.ran && m.ran)
            g_summary.push_back(
                {std::string("10 http K=") + std::to_string(k) + " " + limit.label + " failed",
                 fmt("%.0f", k - p.delivered), fmt("%.0f", k - m.delivered), "-", "0",
                 verdict(p.delivered == k)});
    }
}

// ---- 11: address lists of hostile text ----------------------------------------------------

// One kind of address text, repeated to the size wanted.
struct AddressText {
    const char *label;
    const char *unit;
};

// Text a linear parser takes in one pass and a careless one rescans: quotes
// that are never closed (escaped ones inside a would-be quoted string, inside
// an angle-addr, in a word), open comments and literals, and for comparison
// a long list of well-formed mailboxes.
const AddressText kAddressTexts[] = {
    {"escaped quotes", "\\\""},
    {"quote, escaped quotes", "\"\\\""},
    {"angle, escaped quotes", "<\\\""},
    {"word with a quote", "a\"b "},
    {"open comments", "("},
    {"open literals", "[a\""},
    {"mailboxes", "\"N, x\" <a@x.test>, "},
};

// The median time in milliseconds of the exported generate_smtp_headers on
// a To text of at least size bytes of unit (the first line, parsed as an
// address list and written as the To field), or a negative value when the
// entry point is missing or gave nothing.
double header_block_ms(const std::string &unit, std::size_t size, int runs) {
    using Generate = gchar *(const char *, const char *, const char *, const char *);
    auto *generate = reinterpret_cast<Generate *>(dlsym(PluginApi::get().dl, "generate_smtp_headers"));
    if (generate == nullptr)
        return -1;
    std::string to;
    to.reserve(size + unit.size());
    while (to.size() < size)
        to += unit;
    Samples ms;
    bool right = true;
    for (int run = 0; right && run < runs; ++run) {
        const auto start = Clock::now();
        gchar *block = generate(kMailFrom, to.c_str(), "S", "Thu, 1 Jan 2026 00:00:00 +0000");
        ms.add(micros(Clock::now() - start) / 1000.0);
        right = block != nullptr;
        g_free(block);
    }
    return right ? ms.median() : -1;
}

void address_benchmark(bool short_run) {
    constexpr std::size_t kSmall = 100 * 1024;
    constexpr std::size_t kLarge = 1024 * 1024;
    const int runs = short_run ? 1 : 7;
    std::printf(
        "\n[11] address lists: the header block (To parsed and written) of a 1 MB To text vs a 100 KB one of "
        "the same kind, through generate_smtp_headers (median of %d), the 100 KB text as the baseline\n",
        runs);
    double worst = 0;
    std::string worst_label;
    for (const AddressText &t : kAddressTexts) {
        const double small = header_block_ms(t.unit, kSmall, runs);
        const double large = header_block_ms(t.unit, kLarge, runs);
        if (small < 0 || large < 0) {
            fail(std::string("generate_smtp_headers gave nothing for ") + t.label);
            return;
        }
        const double ratio = large / std::max(small, 1e-3);
        std::printf("  %-24s 100 KB %8.2f ms   1 MB %8.2f ms   ratio %.2f\n", t.label, small, large, ratio);
        if (ratio >= worst) {
            worst = ratio;
            worst_label = t.label;
        }
    }
    std::printf("  largest ratio %.2f (%s)   goal < 12: %s\n", worst, worst_label.c_str(),
                verdict(worst < 12));
    g_summary.push_back({"11 address list 1 MB vs 100 KB", worst_label, "-", fmt("%.2f", worst), "< 12",
                         verdict(worst < 12)});
}

// ---- 12: large mails -----------------------------------------------------------------------

// A message text of size bytes in lines of printable ASCII without
// placeholders, so that the template is the message.
std::string large_message(std::size_t size) {
    std::string text;
    text.reserve(size + 64);
    for (unsigned line = 0; text.size() < size; ++line)
        text += "Event door on 1, line " + std::to_string(line) + " of the long report of the camera.\n";
    text.resize(size);
    return text;
}

// Process CPU and latency of mails of one message size on each side,
// interleaved; false when a mail failed.
bool large_mails(const SmtpSink &sink, GHashTable *events, const std::string &message, int mails,
                 SendCost *plugin, SendCost *base) {
    Params params = mail_params(sink.port());
    params["message"] = message;
    BenchNotifier n("smtp", params);
    if (!n.ok()) {
        fail("smtp notifier with a large message: " + n.error());
        return false;
    }
    CurlSlistPtr rcpt(curl_slist_append(nullptr, kMailTo));
    // Composed once: the baseline's cost is the upload of the bytes alone.
    MailUpload upload;
    upload.bytes = compose_mail_bytes(message);
    CurlEasyPtr h(mail_easy(sink.port(), &upload, rcpt.get(), true));
    ThreadedCurl threaded(h.get(), 250, [&upload] { upload.pos = 0; });
    for (int i = -1; i < mails; ++i) {
        const auto plugin_send = [&] {
            const bool ok = measure_send([&](double *us) { return n.send(events, us); }, i >= 0, plugin);
            if (!ok)
                fail("large mail of the plug-in: " + n.error());
            return ok;
        };
        const auto curl_send = [&] {
            const bool ok = measure_send([&](double *us) { return threaded.send(us); }, i >= 0, base);
            if (!ok)
                fail("large mail of libcurl: " + threaded.error());
            return ok;
        };
        if (!(i % 2 == 0 ? plugin_send() && curl_send() : curl_send() && plugin_send()))
            return false;
    }
    return true;
}

void large_mail_benchmark(const SmtpSink &sink, GHashTable *events, bool short_run) {
    constexpr std::size_t kSmall = 1024 * 1024;
    constexpr std::size_t kLarge = 10 * 1024 * 1024;
    const int small_mails = short_run ? 1 : 10;
    const int large_mails_count = short_run ? 1 : 5;
    std::printf(
        "\n[12] large mails: a message of 1 MB and of 10 MB (sent in base64) vs a libcurl upload of the same "
        "bytes, composed beforehand, new connection per mail; %d and %d mails each, interleaved, process CPU "
        "per mail (aiosmtpd on %s:%d)\n",
        small_mails, large_mails_count, kTestAddr4, sink.port());
    const std::string small_text = large_message(kSmall);
    check_same_mail(events, small_text, small_text);
    SendCost plugin_small, base_small, plugin_large, base_large;
    if (!large_mails(sink, events, small_text, small_mails, &plugin_small, &base_small) ||
        !large_mails(sink, events, large_message(kLarge), large_mails_count, &plugin_large, &base_large))
        return;
    const auto line = [](const char *label, const SendCost &c) {
        std::printf("  %-30s median %9.1f ms   CPU per mail %9.1f ms\n", label, c.latency_us.median() / 1000,
                    c.cpu_per_send_us() / 1000);
    };
    line("plug-in, 1 MB", plugin_small);
    line("libcurl, 1 MB", base_small);
    line("plug-in, 10 MB", plugin_large);
    line("libcurl, 10 MB", base_large);
    const double r_small = plugin_small.cpu_per_send_us() / base_small.cpu_per_send_us();
    const double r_large = plugin_large.cpu_per_send_us() / base_large.cpu_per_send_us();
    const double growth = plugin_large.cpu_per_send_us() / plugin_small.cpu_per_send_us();
    const double base_growth = base_large.cpu_per_send_us() / base_small.cpu_per_send_us();
    const bool met = r_large <= 1.2 && growth <= 11;
    std::printf(
        "  ratio plug-in / libcurl, CPU per mail: 1 MB %.2f, 10 MB %.2f; growth from 1 MB to 10 MB: plug-in "
        "%.2f, "
        "libcurl %.2f   goal <= 1.2 at 10 MB, growth <= 11: %s\n",
        r_small, r_large, growth, base_growth, verdict(met));
    g_summary.push_back({"12 mail 10 MB CPU", fmt("%.1f ms", plugin_large.cpu_per_send_us() / 1000),
                         fmt("%.1f ms", base_large.cpu_per_send_us() / 1000), fmt("%.2f", r_large), "<= 1.2",
                         verdict(r_large <= 1.2)});
    g_summary.push_back({"12 mail CPU 10 MB vs 1 MB", fmt("%.2f", growth), fmt("%.2f", base_growth),
                         fmt("%.2f", growth), "<= 11", verdict(growth <= 11)});
}

// ---- main -------------------------------------------------------------------------------------

// ---- 14: sequential sends: CPU and latency ---------------------------------------------------

// One side of the sequential benchmark: sends one after another, each
// waited for, through one reused connection.
struct SequentialSide {
    std::string label;
    std::function<bool(double *)> send;
    std::function<std::string()> error;
    SendCost cost;
};

void sequential_benchmark(const NginxPeer &nginx, GHashTable *events, const Counts &counts) {
    const std::string url = nginx.url("http");
    const int sends = counts.throughput_sends * counts.throughput_blocks / 2;
    const int blocks = std::max(2, counts.throughput_blocks / 2);
    std::printf(
        "\n[14] sequential HTTP sends, each waited for, one connection per side: process CPU per send and "
        "latency, %d each in %d alternating blocks; plug-in vs a plain reused easy handle on the caller's "
        "thread (CPU) and libcurl with a thread per request (latency)\n",
        sends, blocks);
    BenchNotifier n("http", http_params(url));
    std::unique_ptr<BenchNotifier> b;
    if (g_baseline_plugin != nullptr)
        b = std::make_unique<BenchNotifier>("http", http_params(url), *g_baseline_plugin);
    if (!n.ok() || (b && !b->ok())) {
        fail("http notifier: " + n.error() + (b ? " " + b->error() : ""));
        return;
    }
    CurlEasyPtr threaded_handle(http_easy(url + kQuery, ""));
    CurlEasyPtr inline_handle(http_easy(url + kQuery, ""));
    ThreadedCurl threaded(threaded_handle.get(), 204);
    std::string inline_error;
    std::vector<SequentialSide> sides;
    sides.push_back(
        {"plug-in", [&](double *us) { return n.send(events, us); }, [&] { return n.error(); }, {}});
    if (b)
        sides.push_back({"baseline plug-in",
                         [&](double *us) { return b->send(events, us); },
                         [&] { return b->error(); },
                         {}});
    sides.push_back({"libcurl, thread per request",
                     [&](double *us) { return threaded.send(us); },
                     [&] { return threaded.error(); },
                     {}});
    sides.push_back({"libcurl, reused easy handle",
                     [&](double *us) { return perform_inline(inline_handle.get(), 204, us, &inline_error); },
                     [&] { return inline_error; },
                     {}});
    // Warm-up: every side's connection open, not measured.
    for (SequentialSide &s : sides)
        for (int i = 0; i < counts.warmup; ++i)
            if (!measure_send(s.send, false, &s.cost)) {
                fail(s.label + " send: " + s.error());
                return;
            }
    const int per_block = std::max(1, sends / blocks);
    for (int block = 0; block < blocks; ++block)
        for (SequentialSide &s : sides)
            for (int i = 0; i < per_block; ++i)
                if (!measure_send(s.send, true, &s.cost)) {
                    fail(s.label + " send: " + s.error());
                    return;
                }
    std::printf("  %-30s %14s %12s %12s\n", "", "CPU per send", "median", "p90");
    for (const SequentialSide &s : sides)
        std::printf("  %-30s %11.1f us %9.1f us %9.1f us\n", s.label.c_str(), s.cost.cpu_per_send_us(),
                    s.cost.latency_us.median(), s.cost.latency_us.p90());
    const SendCost &reused = sides.back().cost;
    const SendCost &per_thread = sides[sides.size() - 2].cost;
    const auto cpu_per_send = [](const SendCost &c) { return c.cpu_per_send_us(); };
    for (const SequentialSide &s : sides) {
        if (&s.cost == &reused || &s.cost == &per_thread)
            continue;
        std::printf(
            "  %s: CPU / reused easy handle %.2f (goal <= 2), latency / thread per request %.2f "
            "(goal <= 1.2)\n",
            s.label.c_str(), cpu_per_send(s.cost) / cpu_per_send(reused),
            s.cost.latency_us.median() / per_thread.latency_us.median());
    }
    const SendCost &p = sides[0].cost;
    const double cpu = cpu_per_send(p) / cpu_per_send(reused);
    const double latency = p.latency_us.median() / per_thread.latency_us.median();
    g_summary.push_back({"14 sequential CPU per send", fmt("%.1f us", cpu_per_send(p)),
                         fmt("%.1f us", cpu_per_send(reused)), fmt("%.2f", cpu), "<= 2", verdict(cpu <= 2)});
    g_summary.push_back({"14 sequential latency", fmt("%.1f us", p.latency_us.median()),
                         fmt("%.1f us", per_thread.latency_us.median()), fmt("%.2f", latency), "<= 1.2",
                         verdict(latency <= 1.2)});
}

// ---- 15: retry waits and queues --------------------------------------------------------

struct WaitFigures {
    bool ok = false;
    int created = 0;
    int threads_idle = 0, threads_waiting = 0;  // of the process, before the starts and during the waits
    int fds_idle = 0, fds_waiting = 0;
    int in_wait = 0;            // notifiers whose first attempt had failed when the figures were taken
    double destroy_max_ms = 0;  // the longest plugin_destroy of a notifier during its wait
    double start_idle_us = 0, start_queued_us = 0;  // medians of plugin_start on the host's thread
};

int thread_count() {
    return static_cast<int>(status_field(testsupport::read_file("/proc/self/status"), "Threads:"));
}

std::atomic<int> g_attempt_lines {0};

void count_attempt_line(const gchar *, GLogLevelFlags, const gchar *message, gpointer) {
    if (message != nullptr && std::strstr(message, "Attempt 1 of") != nullptr)
        ++g_attempt_lines;
}

NotifyPlugin *bench_notifier(const std::string &type, const Params &params) {
    XmlNode *node = make_node(type);
    GHashTable *table = plugin_api::text_table(params);
    const PluginApi &api = PluginApi::get();
    NotifyPlugin *p = api.create(node, table, nullptr, nullptr, nullptr, &ignore_state, nullptr, nullptr);
    if (p != nullptr) {
        api.validate(p);
        api.initialize(p);
    }
    xmlnode_free(node);
    // The notifier reads its parameters from the table for its whole life;
    // the child that made it ends without releasing either.
    return p;
}

// In a child: retrying notifiers against an address that refuses, and
// notifiers whose queues fill while their send waits to retry; the threads
// and descriptors of the process during the waits, then a destroy of each.
WaitFigures measure_waits(int retrying, int queues, int queued_each, GHashTable *events) {
    return in_child<WaitFigures>([&] {
        WaitFigures f;
        g_log_set_default_handler(&count_attempt_line, nullptr);
        const PluginApi &api = PluginApi::get();
        const std::string refused = url_base("http", kTestAddr4, 9) + "/notify";
        std::vector<NotifyPlugin *> all;
        Params retry_params = http_params(refused);
        retry_params["retries"] = "10";
        Params queue_params = retry_params;
        queue_params["queue_limit"] = std::to_string(queued_each);
        for (int i = 0; i < retrying + queues; ++i) {
            NotifyPlugin *p = bench_notifier("http", i < retrying ? retry_params : queue_params);
            if (p != nullptr)
                all.push_back(p);
        }
        f.created = static_cast<int>(all.size());
        // Before the first start: the engine's thread and descriptors come
        // with it, once per process.
        f.threads_idle = thread_count();
        f.fds_idle = open_fds();
        for (int i = 0; i < f.created; ++i) {
            api.start(all[i], events);
            if (i >= retrying)
                for (int q = 0; q < queued_each; ++q)
                    api.start(all[i], events);
        }
        // Every first attempt fails at once (refused); the first wait is
        // 0.5 to 1 s.
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
        while (g_attempt_lines.load() < f.created && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        f.in_wait = g_attempt_lines.load();
        f.threads_waiting = thread_count();
        f.fds_waiting = open_fds();
        for (NotifyPlugin *p : all) {
            const Clock::time_point t0 = Clock::now();
            api.destroy(p);
            f.destroy_max_ms = std::max(f.destroy_max_ms, micros(Clock::now() - t0) / 1000.0);
        }
        for (NotifyPlugin *p : all)
            api.free(p);
        f.ok = f.created == retrying + queues && f.in_wait == f.created;
        return f;
    });
}

// In a child: plugin_start on an idle notifier against a start while its
// send is in flight (queue_limit), against a peer that answers slowly.
WaitFigures measure_queued_starts(const std::string &slow_url, int count, GHashTable *events) {
    return in_child<WaitFigures>([&] {
        WaitFigures f;
        g_log_set_default_handler(&count_attempt_line, nullptr);
        const PluginApi &api = PluginApi::get();
        Params params = http_params(slow_url);
        params["queue_limit"] = "4";
        std::vector<NotifyPlugin *> all;
        for (int i = 0; i < count; ++i) {
            NotifyPlugin *p = bench_notifier("http", params);
            if (p != nullptr)
                all.push_back(p);
        }
        Samples idle, queued;
        for (NotifyPlugin *p : all) {
            Clock::time_point t0 = Clock::now();
            api.start(p, events);
            idle.add(micros(Clock::now() - t0));
            t0 = Clock::now();
            api.start(p, events);
            queued.add(micros(Clock::now() - t0));
        }
        f.start_idle_us = idle.median();
        f.start_queued_us = queued.median();
        for (NotifyPlugin *p : all)
            api.destroy(p);
        for (NotifyPlugin *p : all)
            api.free(p);
        f.created = static_cast<int>(all.size());
        f.ok = f.created == count;
        return f;
    });
}

void waits_benchmark(GHashTable *events, bool short_run) {
    const int retrying = short_run ? 10 : 100;
    const int queues = short_run ? 2 : 10;
    const int queued_each = 10;
    std::printf(
        "\n[15] retries and queues: %d notifiers retrying against a refused address and %d notifiers with "
        "%d sends waiting in each queue behind a retrying send, threads and descriptors during the waits\n",
        retrying, queues, queued_each);
    const WaitFigures w = measure_waits(retrying, queues, queued_each, events);
    if (!w.ok) {
        fail("[15] the retrying notifiers did not all reach their wait (" + std::to_string(w.in_wait) +
             " of " + std::to_string(w.created) + ")");
        return;
    }
    const int waiting = retrying + queues * (queued_each + 1);
    const int threads = w.threads_waiting - w.threads_idle;
    const int fds = w.fds_waiting - w.fds_idle;
    std::printf(
        "  %d sends waiting (retry waits and queues): threads %d -> %d (%+d), descriptors %d -> %d (%+d); a "
        "thread per waiting send would hold %d threads\n",
        waiting, w.threads_idle, w.threads_waiting, threads, w.fds_idle, w.fds_waiting, fds, waiting);
    std::printf("  plugin_destroy during a retry wait: max %.2f ms over %d notifiers\n", w.destroy_max_ms,
                w.created);
    // The engine's thread and descriptors and the reporters come once per
    // process, not per send.
    const bool flat = threads <= 10 && fds <= 4;
    g_summary.push_back(
        {"15 threads, fds for " + std::to_string(waiting) + " waiting sends",
         fmt("%+.0f threads", threads) + ", " + fmt("%+.0f fds", fds), std::to_string(waiting) + " threads",
         fmt("%.3f", static_cast<double>(threads) / waiting), "none per waiting send", verdict(flat)});
    g_summary.push_back({"15 destroy during a retry wait (max)", fmt("%.2f ms", w.destroy_max_ms), "-", "-",
                         "<= 50 ms", verdict(w.destroy_max_ms <= 50)});

    testsupport::HttpPeer slow(R"({"default": {"status": 204, "delay_ms": 2000}})");
    if (!slow.ok()) {
        fail("[15] the slow HTTP peer did not start");
        return;
    }
    const int starts = short_run ? 10 : 100;
    const WaitFigures q = measure_queued_starts(slow.url("/slow"), starts, events);
    if (!q.ok) {
        fail("[15] the queued starts could not be measured");
        return;
    }
    const double ratio = q.start_queued_us / q.start_idle_us;
    std::printf(
        "  plugin_start with queue_limit=4, %d notifiers: idle median %.1f us, during a send (queued) median "
        "%.1f us, ratio %.3f   goal <= 1.2: %s\n",
        starts, q.start_idle_us, q.start_queued_us, ratio, verdict(ratio <= 1.2));
    g_summary.push_back({"15 start during a send, queued (median)", fmt("%.1f us", q.start_queued_us),
                         fmt("%.1f us", q.start_idle_us), fmt("%.3f", ratio), "<= 1.2",
                         verdict(ratio <= 1.2)});
}

void usage() {
    std::fprintf(stderr,
                 "usage: notify_bench [--short] [--only N[,N...]] [--baseline-plugin PATH]\n"
                 "  --short            tiny counts, to prove that every benchmark works\n"
                 "  --only             run only the numbered benchmarks (1-15)\n"
                 "  --baseline-plugin  another build of the plug-in, run beside this one in [10] and [14]\n"
                 "Runs inside the test network namespace: tests/run-in-netns notify_bench\n");
}

// ---- 13: OAuth --------------------------------------------------------------------------

// A send with a cached OAuth token against a send with a password, both
// HTTPS to nginx on kept connections; then the first send of new notifiers
// of each kind, whose difference is the token request (one HTTPS request on
// a connection of its own).
void oauth_benchmark(const NginxPeer &nginx, GHashTable *events, const Counts &counts) {
    const std::string url = nginx.url("https");
    std::printf(
        "\n[13] OAuth: an HTTPS send with a cached Bearer token vs one with a password, %d sends each, "
        "interleaved (%s, token endpoint %s)\n",
        counts.latency_sends, url.c_str(), nginx.token_url().c_str());
    Params with_password = http_params(url);
    with_password["login"] = "cam1";
    with_password["password"] = "secret";
    Params with_token = http_params(url);
    with_token["oauth2_token_url"] = nginx.token_url();
    with_token["oauth2_client_id"] = "cam1";
    with_token["oauth2_client_secret"] = "secret";
    // The token's request carries "Authorization: Bearer " and the token;
    // the padded password send carries as many bytes more in a header line
    // of its own (with the Content-Type line that configured header lines
    // bring), so that the comparison shows the plug-in's cost, not that of
    // 2 KB more on the wire and in nginx.
    Params padded = with_password;
    padded["http_headers"] = "X-Pad: " + std::string(kBenchTokenBytes + 22 - 7 - 26, 'p');
    Samples token, password, bare_password;
    {
        BenchNotifier t("https", with_token);
        BenchNotifier p("https", padded);
        BenchNotifier b("https", with_password);
        if (!t.ok() || !p.ok() || !b.ok()) {
            fail("OAuth benchmark notifiers: " + t.error() + p.error() + b.error());
            return;
        }
        for (int i = -counts.warmup; i < counts.latency_sends; ++i) {
            double tl = 0, pl = 0, bl = 0;
            if (!t.send(events, &tl) || !p.send(events, &pl) || !b.send(events, &bl)) {
                fail("OAuth benchmark send: " + t.error() + p.error() + b.error());
                return;
            }
            if (i >= 0) {
                token.add(tl);
                password.add(pl);
                bare_password.add(bl);
            }
        }
    }
    print_latency("plug-in, cached token", token);
    print_latency("plug-in, password, same request size", password);
    print_latency("plug-in, password (info)", bare_password);
    const double ratio = token.median() / password.median();
    std::printf(
        "  ratio cached token / password of the same request size: median %.2f  p90 %.2f   goal <= 1.1: %s\n",
        ratio, token.p90() / password.p90(), verdict(ratio <= 1.1));
    std::printf(
        "  ratio cached token / password without the 2 KB more: median %.2f  p90 %.2f   (the token's "
        "bytes)\n",
        token.median() / bare_password.median(), token.p90() / bare_password.p90());
    g_summary.push_back({"13 OAuth cached token median", fmt("%.1f us", token.median()),
                         fmt("%.1f us", password.median()), fmt("%.2f", ratio), "<= 1.1",
                         verdict(ratio <= 1.1)});
    g_summary.push_back({"13 OAuth vs bare password", fmt("%.1f us", token.median()),
                         fmt("%.1f us", bare_password.median()),
                         fmt("%.2f", token.median() / bare_password.median()), "-", "-"});

    const int firsts = std::max(3, counts.latency_sends / 30);
    Samples first_token, first_password, first_plain;
    for (int i = 0; i < firsts; ++i) {
        double tl = 0, pl = 0, nl = 0;
        BenchNotifier t("https", with_token);
        BenchNotifier p("https", with_password);
        BenchNotifier n("https", http_params(url));
        if (!t.ok() || !p.ok() || !n.ok() || !t.send(events, &tl) || !p.send(events, &pl) ||
            !n.send(events, &nl)) {
            fail("OAuth benchmark first send: " + t.error() + p.error());
            return;
        }
        first_token.add(tl);
        first_password.add(pl);
        first_plain.add(nl);
    }
    print_latency("first send, no credentials (info)", first_plain);
    print_latency("first send, token request", first_token);
    print_latency("first send, password", first_password);
    std::printf(
        "  the first send's extra cost (one HTTPS token request, %d new notifiers each): median %.1f us\n",
        firsts, first_token.median() - first_password.median());
    g_summary.push_back({"13 OAuth first send", fmt("%.1f us", first_token.median()),
                         fmt("%.1f us", first_password.median()),
                         fmt("%.2f", first_token.median() / first_password.median()), "-", "-"});
}

void print_summary() {
    std::printf("\nsummary\n");
    std::printf("  %-30s %-20s %-14s %-7s %-12s %s\n", "figure", "plug-in", "baseline", "ratio", "goal", "");
    for (const SummaryRow &r : g_summary)
        std::printf("  %-30s %-20s %-14s %-7s %-12s %s\n", r.figure.c_str(), r.plugin.c_str(),
                    r.baseline.c_str(), r.ratio.c_str(), r.goal.c_str(), r.verdict.c_str());
}

}  // namespace

int main(int argc, char **argv) {
    bool short_run = false;
    std::set<int> only;
    std::string baseline_path;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--short") {
            short_run = true;
        } else if (arg == "--only" && i + 1 < argc) {
            gchar **numbers = g_strsplit(argv[++i], ",", -1);
            for (gchar **n = numbers; *n != nullptr; ++n)
                only.insert(std::atoi(*n));
            g_strfreev(numbers);
        } else if (arg == "--baseline-plugin" && i + 1 < argc) {
            baseline_path = argv[++i];
        } else {
            usage();
            return 2;
        }
    }
    const auto wanted = [&only](int n) { return only.empty() || only.count(n) != 0; };
    if (!testsupport::in_test_netns()) {
        std::fprintf(stderr,
                     "notify_bench: the peers listen on the test addresses; run it inside the test network "
                     "namespace (tests/run-in-netns)\n");
        return 2;
    }
    const Counts &counts = short_run ? kShortCounts : kFullCounts;
    // Baseline threads run with CURLOPT_NOSIGNAL, which leaves SIGPIPE to the
    // application, as a host would.
    signal(SIGPIPE, SIG_IGN);
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        std::fprintf(stderr, "notify_bench: curl_global_init failed\n");
        return 1;
    }
    g_log_set_default_handler(&show_log_line, nullptr);
    const PluginApi &api = PluginApi::get();
    if (!api.ok()) {
        std::fprintf(stderr, "notify_bench: %s\n", api.error.c_str());
        return 1;
    }
    // The baseline build: a second copy of the plug-in in the process, with
    // its own state; the host libraries are shared, as on a device.
    static plugin_api::EntryPoints baseline;
    if (!baseline_path.empty()) {
        void *dl = dlopen(baseline_path.c_str(), RTLD_NOW | RTLD_LOCAL);
        const char *missing = dl != nullptr ? baseline.resolve(dl) : "the library";
        if (missing != nullptr) {
            std::fprintf(stderr, "notify_bench: --baseline-plugin %s: %s missing (%s)\n",
                         baseline_path.c_str(), missing, dl == nullptr ? dlerror() : "");
            return 1;
        }
        g_baseline_plugin = &baseline;
        std::printf("baseline plug-in: %s\n", baseline_path.c_str());
    }
    std::printf("notify_bench%s: %s, %u CPUs\n",
                short_run ? " --short (tiny counts, figures mean nothing)" : "", curl_version(),
                std::thread::hardware_concurrency());

    // The test CA's directory is the device's certificate store for the
    // HTTPS notifiers (read at creation) and the baseline's CURLOPT_CAPATH.
    testsupport::TestCa ca;
    const ServerCert cert = ca.issue("bench", {}, {kTestAddr4});
    setenv("CASTREL_CA_PATH", ca.ca_dir().c_str(), 1);
    GHashTable *events =
        plugin_api::text_table(Params {{"TESSEL_EVENTNAME", "door"}, {"TESSEL_VIDEOSOURCE", "1"}});

    if (wanted(1) || wanted(2) || wanted(3) || wanted(13) || wanted(14)) {
        NginxPeer nginx(cert);
        if (nginx.ok()) {
            if (wanted(1))
                latency_benchmark(1, "http", nginx, ca.ca_dir(), events, counts);
            if (wanted(2))
                throughput_benchmark(nginx, events, counts);
            if (wanted(3))
                latency_benchmark(3, "https", nginx, ca.ca_dir(), events, counts);
            if (wanted(13))
                oauth_benchmark(nginx, events, counts);
            if (wanted(14))
                sequential_benchmark(nginx, events, counts);
        }
    }
    if (wanted(4)) {
        SmtpSink sink;
        if (sink.ok())
            mail_benchmark(sink, events, counts);
    }
    if (wanted(5))
        destroy_benchmark(events, counts);
    if (wanted(6))
        memory_benchmark(ca.ca_dir(), counts);
    if (wanted(7))
        size_benchmark();
    if (wanted(8))
        composition_benchmark(short_run);
    if (wanted(9) || wanted(10)) {
        TlsNginx nginx(cert);
        const TlsCounts &tls_counts = short_run ? kTlsShortCounts : kTlsFullCounts;
        if (nginx.ok() && wanted(9))
            tls_connection_benchmark(nginx, cert, ca.ca_dir(), events, tls_counts);
        if (nginx.ok() && wanted(10))
            burst_benchmark(nginx, ca.ca_dir(), events, tls_counts);
    }
    if (wanted(11))
        address_benchmark(short_run);
    if (wanted(12)) {
        SmtpSink sink;
        if (sink.ok())
            large_mail_benchmark(sink, events, short_run);
    }
    if (wanted(15))
        waits_benchmark(events, short_run);
    g_hash_table_destroy(events);

    print_summary();
    if (g_log_lines.load() > 0)
        std::printf("\nthe plug-in logged %d lines\n", g_log_lines.load());
    if (g_failures > 0) {
        std::printf("\n%d benchmark step(s) FAILED\n", g_failures);
        return 1;
    }
    return 0;
}
