/*
 * Runs the tests' server processes and turns the files they write into values that tests can
 * compare. RecordingPeer::start launches a Python script through PeerProcess::start_and_wait, then
 * takes the port from a file the script writes. From then on the record directory is the only
 * channel between the two processes: the readers parse it afresh on each call and keep no copy.
 * The wait functions repeat those readers until a count or an event is reached or the time runs
 * out.
 */
#include "peer.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace testsupport {

// A colon can only occur in an IPv6 address, which needs brackets so that its colons are not taken
// for the one before the port.
std::string url_base(const std::string &scheme, const std::string &addr, int port) {
    const bool v6 = addr.find(':') != std::string::npos;
    return scheme + "://" + (v6 ? "[" + addr + "]" : addr) + ":" + std::to_string(port);
}

// ---- PeerProcess ----------------------------------------------------------------

std::string PeerProcess::url(const std::string &path, const std::string &scheme) const {
    return url_base(scheme, addr_, port_) + path;
}

// The port is known before the server starts, so a caller can write it into the server's
// configuration first.
int PeerProcess::reserve_port() {
    reservation_.emplace(addr_);
    port_ = reservation_->port();
    return port_;
}

bool PeerProcess::start_and_wait(const std::vector<std::string> &argv, const std::string &log,
                                 const std::function<bool()> &ready) {
    // The wait also ends when the process dies, so a server that exits at once does not cost the
    // full 20 seconds. The last running() check then tells that case from a server that is ready.
    const bool up = proc_.start(argv, log) &&
                    wait_until([&] { return !proc_.running() || ready(); }, std::chrono::seconds(20)) &&
                    proc_.running();
    if (!up) {
        ADD_FAILURE() << argv[0] << " did not come up; its output:\n" << read_file(log);
        // After a timeout the process may still be running, so it is stopped here.
        proc_.stop();
    }
    // ready_ is left untouched; setting it is up to the caller, as RecordingPeer::start does once
    // it has the port.
    return up;
}

// ---- PeerConnection -------------------------------------------------------------

bool PeerConnection::has_event(const std::string &event) const {
    return std::find(events.begin(), events.end(), event) != events.end();
}

// An event shorter than prefix does not match, and an empty prefix matches the first event.
std::string PeerConnection::event_with_prefix(const std::string &prefix) const {
    for (const auto &e : events)
        if (e.compare(0, prefix.size(), prefix) == 0)
            return e;
    return {};
}

// ---- RecordingPeer --------------------------------------------------------------

namespace {

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The lines of text, each ended by a line feed.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    // Empty pieces are dropped, so a line feed at the end of a record does not add an entry.
    for (auto &line : split_lines(text, "\n"))
        if (!line.empty())
            out.push_back(line);
    return out;
}

}  // namespace

// On failure this returns with ready_ false and port_ still -1, so a test has to look at ok()
// before it uses the peer.
void RecordingPeer::start(const std::string &script, const std::vector<std::string> &args, int port) {
    mkdir(dir_.file("records").c_str(), 0755);
    // -B: no compiled modules written into the source tree.
    std::vector<std::string> argv {kPython,
                                   "-B",
                                   source_dir() + "/tests/peers/" + script,
                                   "--listen",
                                   addr_,
                                   "--port",
                                   std::to_string(port),
                                   "--port-file",
                                   dir_.file("port"),
                                   "--record-dir",
                                   dir_.file("records")};
    argv.insert(argv.end(), args.begin(), args.end());
    // The peer writes its port file once its socket listens.
    const std::string port_file = dir_.file("port");
    if (!start_and_wait(argv, dir_.file("peer.log"), [&] { return exists(port_file); }))
        return;
    port_ = std::atoi(read_file(port_file).c_str());
    // atoi gives 0 for text without a number, which keeps ok() false although the process runs.
    ready_ = port_ > 0;
}

size_t RecordingPeer::connection_count() const {
    return static_cast<size_t>(std::atoi(read_file(record("connections")).c_str()));
}

std::vector<PeerConnection> RecordingPeer::connections() const {
    std::vector<PeerConnection> out;
    // The count is read once, so a connection that arrives during the loop is left for the next
    // call.
    const size_t count = connection_count();
    for (size_t n = 1; n <= count; ++n) {
        PeerConnection c;
        c.number = static_cast<int>(n);
        const std::string base = record("conn-" + std::to_string(n));
        c.raw = read_file(base + ".raw");
        c.lines = split_lines(c.raw, "\r\n");
        c.events = lines_of(read_file(base + ".events"));
        out.push_back(std::move(c));
    }
    return out;
}

std::vector<std::string> RecordingPeer::requests() const {
    std::vector<std::string> out;
    // Numbers are padded to four digits, so k = 12 looks for request-0012. The scan ends at the
    // first number without a file.
    for (int k = 1;; ++k) {
        char name[32];
        std::snprintf(name, sizeof name, "request-%04d", k);
        if (!exists(record(name)))
            return out;
        out.push_back(read_file(record(name)));
    }
}

std::vector<SmtpMessage> RecordingPeer::messages() const {
    std::vector<SmtpMessage> out;
    // The .data file alone decides whether message k exists; the other three are read without a
    // check, so they have to be in place by the time it appears.
    for (int k = 1; exists(record("msg-" + std::to_string(k) + ".data")); ++k) {
        const std::string base = record("msg-" + std::to_string(k));
        SmtpMessage m;
        m.connection = std::atoi(read_file(base + ".conn").c_str());
        m.mail_from = read_file(base + ".from");
        m.rcpt_to = lines_of(read_file(base + ".rcpt"));
        m.data = read_file(base + ".data");
        out.push_back(std::move(m));
    }
    return out;
}

// The whole event text has to match, in a connection old or new; an event recorded before the call
// satisfies the wait at once.
bool RecordingPeer::wait_event(const std::string &event, std::chrono::milliseconds timeout) const {
    return wait_until(
        [&] {
            for (const auto &c : connections())
                if (c.has_event(event))
                    return true;
            return false;
        },
        timeout);
}

// n is the total since the peer started, not the number of new connections, as in the two waits
// below.
bool RecordingPeer::wait_connections(size_t n, std::chrono::milliseconds timeout) const {
    return wait_until([&] { return connection_count() >= n; }, timeout);
}

bool RecordingPeer::wait_requests(size_t n, std::chrono::milliseconds timeout) const {
    return wait_until([&] { return requests().size() >= n; }, timeout);
}

bool RecordingPeer::wait_arrivals(size_t n, std::chrono::milliseconds timeout) const {
    return wait_until([&] { return arrivals().size() >= n; }, timeout);
}

std::vector<Arrival> read_arrivals(const std::string &path) {
    std::vector<Arrival> out;
    const std::string text = read_file(path);
    std::size_t begin = 0;
    // Text after the last line feed is not parsed, so a line the peer is still writing is left for
    // a later call.
    for (std::size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
        const std::string line = text.substr(begin, end - begin);
        const std::size_t blank = line.find(' ');
        if (blank == std::string::npos)
            continue;
        Arrival a;
        // Compares the whole first word: "refused 12.5" has its blank at index 7, so refused is
        // true and the time is parsed from index 8, giving 12.5.
        a.refused = line.compare(0, blank, "refused") == 0;
        a.time_s = std::strtod(line.c_str() + blank + 1, nullptr);
        out.push_back(a);
    }
    return out;
}

std::vector<double> arrival_gaps(const std::vector<Arrival> &arrivals) {
    std::vector<double> out;
    // Starting at 1 gives an empty result for no arrivals or one. Times 10.0, 10.5 and 12.5 give
    // the gaps 0.5 and 2.0.
    for (std::size_t i = 1; i < arrivals.size(); ++i)
        out.push_back(arrivals[i].time_s - arrivals[i - 1].time_s);
    return out;
}

std::string RecordingPeer::log() const { return read_file(dir_.file("peer.log")); }

}  // namespace testsupport
