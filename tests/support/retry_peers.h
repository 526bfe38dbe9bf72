// Fixtures of the delivery guarantees (retries, signed webhooks), each a real
// server in its own temporary directory, waited for against a deadline and
// stopped with the fixture:
//   WebhookReceiver  tests/peers/webhook_receiver.js under Node.js: verifies
//                    every request with the standardwebhooks package (its
//                    Webhook.verify) and records it with the result and
//                    whether its webhook-id came before;
//   GreylistPolicy   tests/peers/greylist_policy.py, a Postfix policy
//                    service that defers the first attempt of each sender
//                    and recipient (PostfixOptions::policy_port).
// The HTTP peers of retries are HttpPeer scripts (retry_script() below:
// refused first attempts, a sequence of replies); the mail ones SmtpPeer
// options (greylist_first, drop_after_data_first). Every RecordingPeer
// records the arrival time of each attempt (RecordingPeer::arrivals()).
// They listen on the test addresses, so they need the test namespace.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "netns.h"
#include "peer.h"

namespace testsupport {

// Where tools/install-deps installs the receiver's npm package
// (NOTIFY_NPM_DIR overrides it).
constexpr const char *kNpmDir = "/var/cache/notify-test/npm";

// The published example of signed webhooks.
constexpr const char *kExampleWebhookSecret = "whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw";
constexpr const char *kExampleWebhookId = "msg_p5jXN8AQM9LWM0D4loKWxJek";
constexpr long long kExampleWebhookTimestamp = 1614265330;
constexpr const char *kExampleWebhookBody = "{\"test\": 2432232314}";
constexpr const char *kExampleWebhookSignature = "v1,g0hM9SsE+OTPJTGt/tmIKtSyZlE3uFJELVlNIOLJ1OE=";

// An HttpPeer script (tests/peers/http_peer.py): the first refuse_first
// connection attempts refused, then replies (JSON route objects, e.g.
// R"({"status": 503, "headers": [["Retry-After", "2"]]})") to the first
// requests in order, then final_route to every later one.
std::string retry_script(int refuse_first, const std::vector<std::string> &replies,
                         const std::string &final_route = R"({"status": 204})");

// One request as the receiver recorded it.
struct WebhookDelivery {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;  // as they came
    std::string body;
    bool verified = false;
    std::string error;  // the package's reason when !verified
    std::string id;     // webhook-id, "" without one
    bool repeat = false;
    double arrival_s = 0;  // CLOCK_MONOTONIC

    // The value of the first header of that name (any case), "" when none.
    std::string header(const std::string &name) const;
};

class WebhookReceiver : public PeerProcess {
public:
    // secret: the receiver's, in either form; clock_s > 0 fixes its clock
    // (Unix seconds) for the timestamp check; status: the reply to a
    // verified request (400 for one that fails).
    explicit WebhookReceiver(const std::string &secret, long long clock_s = 0, int status = 204,
                             const std::string &addr = kTestAddr4);

    std::vector<WebhookDelivery> deliveries() const;
    // Every webhook-id seen, once each, in the order first seen.
    std::vector<std::string> ids() const;
    std::vector<Arrival> arrivals() const { return read_arrivals(dir_.file("records/arrivals")); }
    bool wait_deliveries(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    std::string log() const;
};

// One decision of the policy service.
struct PolicyDecision {
    std::string sender, recipient, client_address, protocol_state, action;
    double time_s = 0;  // CLOCK_MONOTONIC
};

class GreylistPolicy : public RecordingPeer {
public:
    // reply: the action of a first attempt.
    explicit GreylistPolicy(const std::string &reply = "450 4.2.0 Greylisted, try again later",
                            const std::string &addr = kTestAddr4);
    std::vector<PolicyDecision> decisions() const;
};

}  // namespace testsupport
