// The send path of a record whose type none of the entry points can produce:
// the start composes nothing, the worker reports HOST_ERR_TYPE, and the
// per-send texts are still released.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "log_capture.h"
#include "notify_internal.h"

namespace {

struct Recorder {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<int, std::string>> reports;  // state, error message ("" for none)
    std::vector<int> codes;

    static gboolean on_state(gpointer self, gint32 state, GError *error) {
        auto *r = static_cast<Recorder *>(self);
        std::lock_guard<std::mutex> lock(r->mu);
        r->reports.emplace_back(state, error ? error->message : "");
        r->codes.push_back(error ? error->code : -1);
        if (error)
            g_error_free(error);
        r->cv.notify_all();
        return TRUE;
    }
    bool wait_reports(size_t n) {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return reports.size() >= n; });
    }
};

TEST(SendWorker, UnknownTypeEndsWithTypeErrorAndReleasesTheTexts) {
    Recorder recorder;
    testsupport::LogCapture logs;
    auto *plugin = new NotifyPlugin();
    plugin->type = 0;
    plugin->curl = curl_easy_init();
    plugin->state_cb = &Recorder::on_state;
    plugin->user_data = &recorder;
    plugin->message = g_strdup("m");
    // The send's texts are its job's (send_job.h), which the worker releases
    // before it clears send_lock: the leak checker of the sanitizer build
    // sees one left behind.

    plugin_start(plugin, nullptr);
    ASSERT_TRUE(recorder.wait_reports(1));
    plugin_destroy(plugin);
    ASSERT_TRUE(recorder.wait_reports(2));
    const std::vector<testsupport::LogLine> lines = logs.lines();

    ASSERT_EQ(recorder.reports.size(), 2u);
    EXPECT_EQ(recorder.reports[0].first, PLUGIN_STATE_FINISHED);
    EXPECT_EQ(recorder.reports[0].second, "Invalid notification type");
    EXPECT_EQ(recorder.codes[0], HOST_ERR_TYPE);
    EXPECT_EQ(recorder.reports[1].first, PLUGIN_STATE_DESTROYED);
    const std::vector<testsupport::LogLine> expected_logs = {
        {testsupport::kLevelError, "switch hit default"},
        {testsupport::kLevelCritical, "Invalid notification type"}};
    EXPECT_EQ(lines, expected_logs);
    EXPECT_FALSE(plugin->send_lock.load());
    notify::free_record(plugin);
}

}  // namespace
