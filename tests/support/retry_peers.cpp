/*
 * Drives two peer servers and turns the files they write into values for the tests. A
 * WebhookReceiver starts its script under Node.js and waits for the port file before it counts as
 * ready; GreylistPolicy leaves starting to its base class. Results travel through the record
 * directory: for_each_record() walks numbered JSON files and the member_ helpers pull out fields,
 * with defaults for absent ones. The accessors read the files anew at each call, so they show what
 * has been recorded up to then.
 */
#include "retry_peers.h"

#include <json-glib/json-glib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "process.h"

namespace testsupport {
namespace {

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A variable that is set but empty counts as unset, so the default directory applies.
std::string npm_dir() {
    const char *dir = std::getenv("NOTIFY_NPM_DIR");
    return dir != nullptr && dir[0] != '\0' ? dir : kNpmDir;
}

// The numbered records PREFIX-NNNN.json of dir, from 0001 on, parsed.
template <typename Read>
void for_each_record(const std::string &dir, const char *prefix, Read read) {
    for (int k = 1;; ++k) {
        char name[64];
        std::snprintf(name, sizeof name, "%s-%04d.json", prefix, k);
        const std::string path = dir + "/" + name;
        if (!exists(path))
            return;
        JsonParser *parser = json_parser_new();
        GError *error = nullptr;
        if (json_parser_load_from_file(parser, path.c_str(), &error) &&
            JSON_NODE_HOLDS_OBJECT(json_parser_get_root(parser))) {
            // The object belongs to the parser, which is released at the end of this round, so
            // read must copy what it wants to keep.
            read(json_node_get_object(json_parser_get_root(parser)));
        } else {
            // error is null when the file parsed well but its root is something other than an
            // object, hence the check before message.
            ADD_FAILURE() << path << " is no JSON object: " << (error != nullptr ? error->message : "");
        }
        g_clear_error(&error);
        g_object_unref(parser);
    }
}

// A member that is absent, null or of another type gives an empty string, so a caller cannot tell
// these cases from a recorded empty text.
std::string member_text(JsonObject *o, const char *name) {
    JsonNode *n = json_object_get_member(o, name);
    return n != nullptr && JSON_NODE_HOLDS_VALUE(n) && json_node_get_value_type(n) == G_TYPE_STRING
               ? json_node_get_string(n)
               : std::string();
}

bool member_bool(JsonObject *o, const char *name) {
    JsonNode *n = json_object_get_member(o, name);
    return n != nullptr && JSON_NODE_HOLDS_VALUE(n) && json_node_get_boolean(n);
}

// json_node_get_double() also converts integers, so a time written as 12 reads as 12.0. An absent
// or null member gives 0.
double member_number(JsonObject *o, const char *name) {
    JsonNode *n = json_object_get_member(o, name);
    return n != nullptr && JSON_NODE_HOLDS_VALUE(n) ? json_node_get_double(n) : 0;
}

}  // namespace

// The pieces are pasted in unquoted and unchecked, so each must be valid JSON already. With 2,
// replies A and B and final route C the result is {"refuse_first": 2, "sequence": [A, B],
// "default": C}.
std::string retry_script(int refuse_first, const std::vector<std::string> &replies,
                         const std::string &final_route) {
    std::string sequence;
    for (const auto &reply : replies)
        sequence += (sequence.empty() ? "" : ", ") + reply;
    return "{\"refuse_first\": " + std::to_string(refuse_first) + ", \"sequence\": [" + sequence +
           "], \"default\": " + final_route + "}";
}

// Headers are kept as a list in order of arrival, so a repeated name yields its first value. Names
// compare without regard to ASCII case.
std::string WebhookDelivery::header(const std::string &name) const {
    for (const auto &[key, value] : headers)
        if (g_ascii_strcasecmp(key.c_str(), name.c_str()) == 0)
            return value;
    return {};
}

// Each failure is reported to gtest and returns before ready_ is set at the end, so a test should
// look at the fixture's readiness before using its port.
WebhookReceiver::WebhookReceiver(const std::string &secret, long long clock_s, int status,
                                 const std::string &addr)
    : PeerProcess(addr) {
    const std::string modules = npm_dir() + "/node_modules";
    if (!exists(modules + "/standardwebhooks/package.json")) {
        ADD_FAILURE() << "the standardwebhooks package is not in " << modules << " (tools/install-deps)";
        return;
    }
    std::vector<std::string> argv {"node",         source_dir() + "/tests/peers/webhook_receiver.js",
                                   "--listen",     addr_,
                                   "--port-file",  dir_.file("port"),
                                   "--record-dir", dir_.file("records"),
                                   "--secret",     secret,
                                   "--status",     std::to_string(status)};
    // Without this option the receiver gets no fixed clock, so 0 or a negative clock_s leaves the
    // choice to the script.
    if (clock_s > 0)
        argv.insert(argv.end(), {"--clock", std::to_string(clock_s)});
    const std::string port_file = dir_.file("port");
    const std::string log_file = dir_.file("receiver.log");
    // The port file is the sign that the receiver is up. The wait also ends when the process
    // exits, so an early crash is reported at once and not after 20 seconds; the last running()
    // then tells the two outcomes apart. NODE_PATH lets the script find packages installed outside
    // its own directory tree.
    const bool up =
        proc_.start(argv, log_file, {{"NODE_PATH", modules}}) &&
        wait_until([&] { return !proc_.running() || exists(port_file); }, std::chrono::seconds(20)) &&
        proc_.running();
    if (!up) {
        // The log is quoted because the reason, such as node missing from PATH or a script error,
        // is visible nowhere else.
        ADD_FAILURE() << "webhook_receiver.js did not come up; its output:\n" << read_file(log_file);
        proc_.stop();
        return;
    }
    port_ = std::atoi(read_file(port_file).c_str());
    // atoi() gives 0 for a text without a leading number, so an empty or garbled port file leaves
    // the fixture not ready.
    ready_ = port_ > 0;
}

std::vector<WebhookDelivery> WebhookReceiver::deliveries() const {
    std::vector<WebhookDelivery> out;
    for_each_record(dir_.file("records"), "delivery", [&](JsonObject *o) {
        WebhookDelivery d;
        d.method = member_text(o, "method");
        d.target = member_text(o, "target");
        JsonArray *headers = json_object_get_array_member(o, "headers");
        // Headers are recorded as an array of [name, value] pairs, which keeps order and
        // duplicates as an object could not. An element of another length is skipped.
        for (guint i = 0; headers != nullptr && i < json_array_get_length(headers); ++i) {
            JsonArray *pair = json_array_get_array_element(headers, i);
            if (pair != nullptr && json_array_get_length(pair) == 2)
                d.headers.emplace_back(json_array_get_string_element(pair, 0),
                                       json_array_get_string_element(pair, 1));
        }
        gsize n = 0;
        guchar *body = g_base64_decode(member_text(o, "body_base64").c_str(), &n);
        // The body is assigned with its decoded length because it may contain zero bytes, where a
        // plain C string would end early.
        d.body.assign(reinterpret_cast<const char *>(body), n);
        g_free(body);
        d.verified = member_bool(o, "verified");
        d.error = member_text(o, "error");
        d.id = member_text(o, "id");
        d.repeat = member_bool(o, "repeat");
        d.arrival_s = member_number(o, "arrival");
        out.push_back(std::move(d));
    });
    return out;
}

// The file holds one id per line; a missing file gives an empty list, and blank lines are dropped.
std::vector<std::string> WebhookReceiver::ids() const {
    std::vector<std::string> out;
    for (auto &line : split_lines(read_file(dir_.file("records/ids")), "\n"))
        if (!line.empty())
            out.push_back(line);
    return out;
}

// Polls the counter file until it shows at least n, so more deliveries than n may be there on
// return. A file not yet written counts as 0, which makes n = 0 hold at once.
bool WebhookReceiver::wait_deliveries(size_t n, std::chrono::milliseconds timeout) const {
    return wait_until(
        [&] { return std::atoi(read_file(dir_.file("records/deliveries")).c_str()) >= static_cast<int>(n); },
        timeout);
}

std::string WebhookReceiver::log() const { return read_file(dir_.file("receiver.log")); }

GreylistPolicy::GreylistPolicy(const std::string &reply, const std::string &addr) : RecordingPeer(addr) {
    start("greylist_policy.py", {"--reply", reply});
}

// Decisions come in the order of their record numbers, and a field that a record lacks stays empty
// or 0.
std::vector<PolicyDecision> GreylistPolicy::decisions() const {
    std::vector<PolicyDecision> out;
    for_each_record(record(""), "decision", [&](JsonObject *o) {
        PolicyDecision d;
        d.sender = member_text(o, "sender");
        d.recipient = member_text(o, "recipient");
        d.client_address = member_text(o, "client_address");
        d.protocol_state = member_text(o, "protocol_state");
        d.action = member_text(o, "action");
        d.time_s = member_number(o, "time");
        out.push_back(std::move(d));
    });
    return out;
}

}  // namespace testsupport
