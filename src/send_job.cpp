// One send as a value: its making from the composed texts and its
// FINISHED error.
#include "send_job.h"

#include <new>
#include <utility>

namespace notify {

SendJobPtr make_send_job(NotifyPlugin *plugin, Composition texts) noexcept {
    SendJobPtr job(new (std::nothrow) SendJob());
    if (job) {
        job->plugin = plugin;
        job->texts = std::move(texts);
        job->payload.headers = job->texts.smtp_headers.get();
        job->payload.message = job->texts.message_text.get();
    }
    return job;
}

GError *take_finished_error(SendJob &job) noexcept {
    GError *error = job.send.error;
    job.send.error = nullptr;
    return error;
}

}  // namespace notify
