// A send's job driven by a loop other than the worker's: the jobs of two
// notifiers on one multi handle, through the steps of send_steps.h and the
// transfer steps of driver.h, against the scriptable HTTP peer.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "http_peers.h"
#include "netns.h"
#include "tessel.h"
#include "unit_notifier.h"

namespace {

// One job in the shared loop, with the transfer it runs.
struct Driven {
    NotifyPlugin *plugin = nullptr;
    notify::SendJobPtr job;
    CURL *running = nullptr;  // the handle in the multi handle, or nullptr
    GError *error = nullptr;
    bool finished = false;
};

// Starts the job's next transfer on multi, or finishes the job.
void advance(Driven &d, CURLM *multi) {
    for (;;) {
        const notify::NextTransfer next = notify::next_transfer(*d.job);
        if (next.handle == nullptr) {
            d.error = notify::finish_send(*d.job);
            d.finished = true;
            return;
        }
        notify::TransferOutcome failed;
        if (notify::begin_transfer(d.job->watch, next.handle, d.plugin, next.payload, multi, &failed)) {
            d.running = next.handle;
            return;
        }
        notify::on_transfer_done(*d.job, std::move(failed));
    }
}

void end_running(Driven &d, CURLM *multi, const CURLcode *done) {
    notify::TransferOutcome outcome = notify::end_transfer(d.job->watch, multi, done, notify::GCharPtr());
    d.running = nullptr;
    notify::on_transfer_done(*d.job, std::move(outcome));
    advance(d, multi);
}

TEST(SendSteps, TwoNotifiersJobsShareOneMultiHandleThroughRedirectHops) {
    if (!testsupport::in_test_netns())
        GTEST_SKIP() << "needs the private test network namespace";
    testsupport::HttpPeer peer(R"({"routes": {"/a": {"status": 302, "location": "@SELF@/b"},
                                              "/b": {"status": 204}, "/c": {"status": 204}}})");
    ASSERT_TRUE(peer.ok());
    unittest::UnitNotifier first("http", {{"upload_url", peer.url("/a")}});
    unittest::UnitNotifier second("http", {{"upload_url", peer.url("/c")}});
    ASSERT_NE(first.raw(), nullptr);
    ASSERT_NE(second.raw(), nullptr);

    format_info *info = tessel_init();
    ASSERT_NE(info, nullptr);
    struct timeval now {};
    gettimeofday(&now, nullptr);
    std::vector<Driven> jobs(2);
    jobs[0].plugin = first.raw();
    jobs[1].plugin = second.raw();
    for (Driven &d : jobs) {
        d.job = notify::make_send_job(d.plugin, notify::compose_http_request(d.plugin, info, &now));
        ASSERT_NE(d.job, nullptr);
    }
    tessel_exit(info);

    CURLM *multi = curl_multi_init();
    ASSERT_NE(multi, nullptr);
    for (Driven &d : jobs)
        advance(d, multi);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto all_finished = [&jobs] {
        return std::all_of(jobs.begin(), jobs.end(), [](const Driven &d) { return d.finished; });
    };
    while (!all_finished() && std::chrono::steady_clock::now() < deadline) {
        int running = 0;
        ASSERT_EQ(curl_multi_perform(multi, &running), CURLM_OK);
        int queued = 0;
        while (CURLMsg *msg = curl_multi_info_read(multi, &queued)) {
            if (msg->msg != CURLMSG_DONE)
                continue;
            const CURLcode done = msg->data.result;
            for (Driven &d : jobs)
                if (d.running != nullptr && d.running == msg->easy_handle)
                    end_running(d, multi, &done);
        }
        int wait_ms = 1000;
        for (const Driven &d : jobs)
            if (d.running != nullptr)
                wait_ms = std::min(wait_ms, notify::transfer_wait_ms(d.job->watch));
        int ready = 0;
        ASSERT_EQ(curl_multi_poll(multi, nullptr, 0, all_finished() ? 0 : wait_ms, &ready), CURLM_OK);
        for (Driven &d : jobs) {
            if (d.running != nullptr) {
                EXPECT_FALSE(notify::transfer_must_end(d.job->watch, ready));
            }
        }
    }
    for (Driven &d : jobs) {
        EXPECT_TRUE(d.finished);
        if (d.running != nullptr)
            end_running(d, multi, nullptr);  // past the deadline: the test fails, the handle leaves
        EXPECT_EQ(d.error, nullptr) << d.error->message;
        g_clear_error(&d.error);
        d.job.reset();
        EXPECT_EQ(d.plugin->multi, nullptr);  // withdrawn at the end of each transfer
    }
    curl_multi_cleanup(multi);

    // The redirect hop of the first notifier and the request of the second,
    // each exactly once.
    std::vector<std::string> lines;
    for (const std::string &request : peer.requests())
        lines.push_back(request.substr(0, request.find("\r\n")));
    std::sort(lines.begin(), lines.end());
    const std::vector<std::string> expected = {"GET /a HTTP/1.1", "GET /b HTTP/1.1", "GET /c HTTP/1.1"};
    EXPECT_EQ(lines, expected);
}

}  // namespace
