// The send queue (queue_limit) against real peers that answer slowly: starts
// during a send compose at once and wait, run one at a time in start order,
// each reporting one FINISHED in that order; a full queue refuses with its
// warning; stop and abort leave the waiting sends alone; destroy stops the
// send in flight and drops the waiting ones, each with its FINISHED, before
// DESTROYED.
#include <glib.h>
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "http_peers.h"
#include "log_capture.h"
#include "mail_peers.h"
#include "outcomes.h"
#include "plugin_host.h"

using namespace testsupport;

namespace {

constexpr const char *kDropped = "Notification dropped: notifier destroyed";

// The decoded text of a mail's body (base64 after the header block).
std::string mail_text(const std::string &data) {
    const size_t blank = data.find("\r\n\r\n");
    const std::string body = blank == std::string::npos ? "" : data.substr(blank + 4);
    gsize n = 0;
    guchar *bytes = g_base64_decode(body.c_str(), &n);
    std::string text(reinterpret_cast<const char *>(bytes), n);
    g_free(bytes);
    return text;
}

struct QueueCase {
    const char *name;
    bool mail;
};
void PrintTo(const QueueCase &c, std::ostream *os) { *os << c.name; }

class LifecycleQueue : public ::testing::TestWithParam<QueueCase> {
protected:
    // A notifier of the case's kind against its slow peer, with queue_limit.
    Notifier *make(const std::string &limit) {
        Params params {{"queue_limit", limit}};
        if (GetParam().mail) {
            SmtpPeerOptions opts;
            opts.slow_data = 16384;  // a mail of two chunks takes about half a second
            mail_ = std::make_unique<SmtpPeer>(opts);
            EXPECT_TRUE(mail_->ok()) << mail_->log();
            params.insert({{"host", mail_->addr()},
                           {"port", mail_->port_text()},
                           {"email_from", "cam@example.com"},
                           {"email_to", "ops@example.com"},
                           {"subject", "Queue"},
                           {"message", "Event {event_id}\n" + std::string(6000, 'x')}});
            notifier_ = std::make_unique<Notifier>("smtp", params);
        } else {
            web_ = std::make_unique<HttpPeer>(R"({"default": {"status": 204, "delay_ms": 250}})");
            EXPECT_TRUE(web_->ok());
            params.insert({{"upload_url", web_->url("/alarm")}, {"parameters", "id={event_id}"}});
            notifier_ = std::make_unique<Notifier>("http", params);
        }
        EXPECT_TRUE(notifier_->ok()) << notifier_->create_error();
        return notifier_.get();
    }

    // The event ids the peer got, in the order it got them.
    std::vector<std::string> delivered_ids() const {
        std::vector<std::string> ids;
        if (mail_) {
            for (const auto &m : mail_->messages()) {
                const std::string text = mail_text(m.data);
                const size_t at = text.find("Event ");
                ids.push_back(at == std::string::npos
                                  ? "?"
                                  : text.substr(at + 6, text.find_first_of("\r\n", at) - at - 6));
            }
        } else {
            for (const auto &r : web_->requests()) {
                const size_t at = r.find("?id=");
                ids.push_back(at == std::string::npos ? "?" : r.substr(at + 4, r.find(' ', at) - at - 4));
            }
        }
        return ids;
    }

    std::unique_ptr<SmtpPeer> mail_;
    std::unique_ptr<HttpPeer> web_;
    std::unique_ptr<Notifier> notifier_;
};

Params event(int id) { return {{"TESSEL_EVENTID", std::to_string(id)}}; }

// Five starts at once with queue_limit=4: one in flight, four waiting; the
// sixth is refused with the queue's warning. Stop and abort leave them all
// alone; five FINISHED follow, and the peer got the five sends in order.
TEST_P(LifecycleQueue, StartsDuringASendWaitAndRunInOrder) {
    REQUIRE_TEST_NETNS();
    LogCapture logs;
    Notifier &n = *make("4");
    for (int id = 1; id <= 6; ++id)
        n.start(event(id));
    EXPECT_EQ(
        logs.count_exact(kLevelWarning, "sending notification already in progress, queue full (4 waiting)"),
        1u);
    EXPECT_EQ(logs.count("sending notification already in progress"), 1u);
    n.stop();
    n.abort();
    ASSERT_TRUE(n.wait_reports(7, std::chrono::seconds(40)));  // STOPPED, ABORTED and five FINISHED
    n.destroy();
    int finished = 0;
    for (const auto &r : n.reports()) {
        if (r.state == PLUGIN_STATE_FINISHED) {
            ++finished;
            EXPECT_FALSE(r.has_error) << r.message;
        }
    }
    EXPECT_EQ(finished, 5);
    EXPECT_EQ(delivered_ids(), (std::vector<std::string> {"1", "2", "3", "4", "5"}));
}

// Destroy with one send in flight and three waiting: the one in flight is
// stopped, the three are dropped, each reported, all before DESTROYED; the
// peer saw only the first one connect.
TEST_P(LifecycleQueue, DestroyDropsTheWaitingSendsBeforeDestroyed) {
    REQUIRE_TEST_NETNS();
    Notifier &n = *make("4");
    for (int id = 1; id <= 4; ++id)
        n.start(event(id));
    if (GetParam().mail)
        ASSERT_TRUE(mail_->wait_event("data-start"));
    else
        ASSERT_TRUE(web_->wait_requests(1));
    n.destroy();
    const auto reports = n.reports();
    ASSERT_EQ(reports.size(), 5u);
    EXPECT_EQ(reports[0].state, PLUGIN_STATE_FINISHED);
    EXPECT_TRUE(ended_with_error(reports[0], "Transfer stopped before completion"));
    for (size_t i = 1; i <= 3; ++i) {
        EXPECT_EQ(reports[i].state, PLUGIN_STATE_FINISHED);
        EXPECT_TRUE(ended_with_error(reports[i], kDropped));
    }
    EXPECT_EQ(reports[4].state, PLUGIN_STATE_DESTROYED);
    // Only the first send reached its peer.
    const RecordingPeer &peer = GetParam().mail ? static_cast<const RecordingPeer &>(*mail_) : *web_;
    EXPECT_EQ(peer.connection_count(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, LifecycleQueue,
                         ::testing::Values(QueueCase {"Http", false}, QueueCase {"Mail", true}),
                         [](const auto &c) { return std::string(c.param.name); });

// Without a queue (queue_limit 0 or missing) a start during a send is
// refused with today's text and reports nothing.
TEST(LifecycleQueueOff, AStartDuringASendIsRefusedAsBefore) {
    REQUIRE_TEST_NETNS();
    HttpPeer web(R"({"default": {"status": 204, "delay_ms": 250}})");
    ASSERT_TRUE(web.ok());
    for (const char *limit : {"0", ""}) {
        LogCapture logs;
        Notifier n("http", {{"upload_url", web.url("/alarm")}, {"queue_limit", limit}});
        ASSERT_TRUE(n.ok());
        n.start();
        n.start();
        EXPECT_EQ(logs.count_exact(kLevelWarning, "sending notification already in progress"), 1u);
        ASSERT_TRUE(n.wait_finished());
        n.destroy();
        EXPECT_EQ(n.states(), (std::vector<int> {PLUGIN_STATE_FINISHED, PLUGIN_STATE_DESTROYED}));
    }
}

}  // namespace
