// notify-host: the plug-in's host on a desk. Loads http_smtp_notify.so with
// dlopen as a device's host does and drives one notifier through create,
// validate, initialize, start (once or --repeat N times, each time waiting for
// PLUGIN_STATE_FINISHED), destroy and free, printing every state report and
// every log line of the plug-in.
//
// Every plug-in function is called from the main thread. The state callback
// and the log handler (which run on the plug-in's worker thread too) only
// queue what they received and signal; the main thread prints the queue in
// the order of arrival.
//
// Exit status: 0 every send finished without an error record; 1 a send
// carried an error record, timed out or was interrupted; 2 usage error;
// 3 validation refused the configuration; 4 the notifier could not be created
// (the plug-in could not be loaded, or plugin_create failed).
#include <dlfcn.h>
#include <glib.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../tests/support/plugin_api.h"
#include "http_smtp_notify.h"
#include "vantor.h"

namespace {

// Turns the command line into Options, then takes one notifier through its life in drive(). The
// plug-in answers through on_state and on_log, which put an Observation into the shared
// g_recorder; there it is counted and queued under one mutex. The main thread prints the queue
// with pump() and bases its decisions on the counters, comparing each with a value read before the
// call in question. Waits run in short slices so that the flag set by a signal is noticed. The
// outcome is collected in a Run, which main prints as the summary before returning one of these
// codes.
enum ExitCode { kExitOk = 0, kExitSendFailed = 1, kExitUsage = 2, kExitRefused = 3, kExitCreate = 4 };

// Kept apart from kHelp because a usage error prints only this part, to standard error, while
// --help prints both to standard output.
constexpr const char *kSynopsis =
    "usage: notify-host --type http|https|smtp [--plugin PATH]\n"
    "                   [--param KEY=VALUE]... [--params-file FILE]\n"
    "                   [--event KEY=VALUE]... [--no-validate]\n"
    "                   [--repeat N] [--burst] [--interval MS] [--timeout S] [--json]\n";

// The defaults named here (1, 0 and 150) repeat the initializers in Options, so the two have to
// change together.
constexpr const char *kHelp =
    "\n"
    "  --type T            notification type: http, https or smtp\n"
    "  --plugin PATH       plug-in to load (default: http_smtp_notify.so beside notify-host)\n"
    "  --param KEY=VALUE   a configuration parameter (later settings win)\n"
    "  --params-file FILE  KEY=VALUE lines; '#' starts a comment line; values may\n"
    "                      hold the escapes \\n, \\r and \\\\\n"
    "  --event KEY=VALUE   event data: name, id, source, trigger, window, user, start,\n"
    "                      or the host's keys (TESSEL_EVENTNAME, ...)\n"
    "  --no-validate       do not call plugin_validate\n"
    "  --repeat N          start N times, each after the previous FINISHED (default 1)\n"
    "  --burst             with --repeat: start N times without waiting (a notifier with\n"
    "                      queue_limit queues them), then wait for their FINISHED reports\n"
    "  --interval MS       pause between starts in milliseconds (default 0)\n"
    "  --timeout S         wait at most S seconds for each FINISHED (default 150)\n"
    "  --json              one JSON object a line instead of readable lines\n"
    "\n"
    "a mail with OAuth 2.0 (a token from the endpoint, AUTH OAUTHBEARER or XOAUTH2;\n"
    "oauth2_client_secret, oauth2_refresh_token and oauth2_scope as the service asks):\n"
    "  notify-host --type smtp --param host=HOST --param port=587 --param encryption=starttls \\\n"
    "      --param login=USER --param oauth2_token_url=https://TOKEN-ENDPOINT \\\n"
    "      --param oauth2_client_id=ID --param oauth2_client_secret=SECRET \\\n"
    "      --param oauth2_refresh_token=TOKEN --param oauth2_scope=SCOPE \\\n"
    "      --param email_from=FROM --param email_to=TO --param subject=TEXT\n"
    "\n"
    "exit status: 0 delivered, 1 a send failed or timed out, 2 usage error,\n"
    "             3 validation refused, 4 creation failed\n";

// Short event names and the host's keys, in the order the host passes them.
const std::pair<const char *, const char *> kEventKeys[] = {
    {"name", "TESSEL_EVENTNAME"},
    {"id", "TESSEL_EVENTID"},
    {"source", "TESSEL_VIDEOSOURCE"},
    {"trigger", "TESSEL_TRIGGER"},
    {"window", "TESSEL_MOTION_WINDOW_NAME"},
    {"user", "TESSEL_USER_STRING"},
    {"start", "START_PARAMETER_ACTION_START_TIMESTAMP"},
};

// Thrown by the parsing functions and caught in main, which adds the synopsis and returns
// kExitUsage.
struct UsageError {
    std::string message;
};

// Filled by parse_args and only read afterwards. Events are stored under the host's key, so a
// short name and its long form share one entry: --event name=A followed by --event
// TESSEL_EVENTNAME=B leaves B.
struct Options {
    std::string type;
    std::string plugin_path;
    std::vector<std::pair<std::string, std::string>> params;  // in order; a later key wins
    std::map<std::string, std::string> events;                // by the host's key
    bool validate = true;
    long repeat = 1;
    long interval_ms = 0;
    long timeout_s = 150;
    bool json = false;
    bool burst = false;
    bool help = false;
};

// ---- text forms ---------------------------------------------------------------

// Length of the valid UTF-8 sequence of two or more bytes at s[i], or 0 when
// the bytes there are no such sequence.
std::size_t utf8_sequence_length(const std::string &s, std::size_t i) {
    // Plain char may be signed, in which case bytes from 0x80 up would compare as negative
    // numbers.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = byte(i);
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms. They end in the
    // last branch, as do stray continuation bytes and anything above 0xF4.
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0)
            lo = 0xA0;  // no overlong forms
        if (c == 0xED)
            hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0)
            lo = 0x90;
        if (c == 0xF4)
            hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    // Has to come before the following bytes are read: E2 82 at the end of the text announces
    // three bytes but has two, and gives 0.
    if (i + len > s.size())
        return 0;
    // The narrowed range applies to the second byte only. ED A0 80, a surrogate, fails here
    // because A0 is above 9F.
    if (byte(i + 1) < lo || byte(i + 1) > hi)
        return 0;
    for (std::size_t k = 2; k < len; ++k)
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF)
            return 0;
    return len;
}

void append_hex_escape(std::string &out, const char *prefix, unsigned char c) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%s%02X", prefix, c);
    out += buf;
}

// Escapes of the two output forms. JSON: control characters and bytes that
// are not part of valid UTF-8 become \u00XX, quotes and backslashes are
// escaped. Readable: the same on one line, with \xNN for such bytes.
enum class EscapeStyle { kJson, kReadable };

// Each pass consumes either one byte or one whole UTF-8 sequence, so valid non-ASCII text passes
// through unchanged. Line ends are escaped in both styles, which keeps one observation on one
// output line.
std::string escape_text(const std::string &s, EscapeStyle style) {
    const bool json = style == EscapeStyle::kJson;
    const char *hex = json ? "\\u00" : "\\x";
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            const std::size_t len = utf8_sequence_length(s, i);
            if (len == 0) {
                append_hex_escape(out, hex, c);
                // Moves on by a single byte, so that a valid sequence starting right after a
                // broken one is still recognized.
                ++i;
            } else {
                out.append(s, i, len);
                i += len;
            }
            // The index has already been advanced, so the increment at the end of the loop must be
            // skipped.
            continue;
        }
        switch (c) {
        // Doubled in both styles; otherwise a backslash followed by n in the text would look the
        // same as an escaped line end.
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '"':
            out += json ? "\\\"" : "\"";
            break;
        default:
            // JSON would allow 0x7F as it is, but it is a control character on a terminal and is
            // escaped too.
            if (c < 0x20 || c == 0x7F)
                append_hex_escape(out, hex, c);
            else
                out += static_cast<char>(c);
        }
        ++i;
    }
    return out;
}

// A JSON string literal.
std::string json_string(const std::string &s) { return "\"" + escape_text(s, EscapeStyle::kJson) + "\""; }

// A text on one readable line.
std::string readable(const std::string &s) { return escape_text(s, EscapeStyle::kReadable); }

// A value outside the known states keeps its number, so 42 prints as STATE_42.
std::string state_name(int state) {
    switch (state) {
    case PLUGIN_STATE_VALIDATED:
        return "VALIDATED";
    case PLUGIN_STATE_INITIALIZED:
        return "INITIALIZED";
    case PLUGIN_STATE_FINISHED:
        return "FINISHED";
    case PLUGIN_STATE_STOPPED:
        return "STOPPED";
    case PLUGIN_STATE_ABORTED:
        return "ABORTED";
    case PLUGIN_STATE_DESTROYED:
        return "DESTROYED";
    default:
        return "STATE_" + std::to_string(state);
    }
}

std::string error_code_name(int code) {
    switch (code) {
    case HOST_ERR_CREATE:
        return "HOST_ERR_CREATE";
    case HOST_ERR_TYPE:
        return "HOST_ERR_TYPE";
    case HOST_ERR_SEND:
        return "HOST_ERR_SEND";
    case HOST_ERR_PARAMS:
        return "HOST_ERR_PARAMS";
    default:
        return "code " + std::to_string(code);
    }
}

// Expects a level without GLib's flag bits, which on_log strips first; with the fatal flag still
// set no case would match. GLib's own error level is shown as FATAL because GLib ends the process
// after it, which leaves ERROR for the plug-in's level.
std::string level_name(int level) {
    switch (level) {
    case G_LOG_LEVEL_ERROR:
        return "FATAL";
    case G_LOG_LEVEL_CRITICAL:
        return "CRITICAL";
    case G_LOG_LEVEL_WARNING:
        return "WARNING";
    case G_LOG_LEVEL_MESSAGE:
        return "MESSAGE";
    case G_LOG_LEVEL_INFO:
        return "INFO";
    case G_LOG_LEVEL_DEBUG:
        return "DEBUG";
    case plugin_api::kLevelError:
        return "ERROR";  // the plug-in's error lines
    default: {
        char buf[32];
        std::snprintf(buf, sizeof buf, "LEVEL 0x%X", static_cast<unsigned>(level));
        return buf;
    }
    }
}

// ---- what the plug-in reports ---------------------------------------------------

struct Observation {
    // Selects which of the fields below apply; those of the other kind keep their defaults. Only
    // message serves both.
    bool is_state = false;
    int level = 0;           // log line
    std::string log_domain;  // log line; empty without a domain
    int state = -1;          // state report
    bool has_error = false;
    std::string error_domain;
    int code = 0;
    std::string message;  // log text, or the error record's message
};

// Filled by the state callback and the log handler on any thread; drained by
// the main thread.
class Recorder {
public:
    // Counters and queue change under the same lock, so once a count has risen its observation is
    // already in the queue or has been taken from it.
    void push(Observation o) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (o.is_state && o.state == PLUGIN_STATE_FINISHED) {
                ++finished_;
                last_finished_error_ = o.has_error;
                if (o.has_error)
                    ++finished_errors_;
            }
            // The plug-in's refusal of a start (busy, or its queue full).
            if (!o.is_state && o.message.rfind("sending notification already in progress", 0) == 0)
                ++refused_starts_;
            if (o.is_state && o.state == PLUGIN_STATE_VALIDATED) {
                ++validated_;
                last_validated_error_ = o.has_error;
            }
            // Comes last because the checks above still read the observation that is moved away
            // here.
            queue_.push_back(std::move(o));
        }
        // Notifies after the lock is released, so the woken thread does not run straight into a
        // held mutex.
        cv_.notify_all();
    }

    // Swaps the whole queue out, so printing happens without this mutex and slow output does not
    // hold up the plug-in's callbacks.
    std::deque<Observation> take() {
        std::lock_guard<std::mutex> lock(mu_);
        std::deque<Observation> out;
        out.swap(queue_);
        return out;
    }

    // Waits until something is queued, pred() holds, or the time comes.
    template <class Pred>
    void wait_until(std::chrono::steady_clock::time_point until, Pred pred) {
        std::unique_lock<std::mutex> lock(mu_);
        // Returns at once while anything is queued, so callers pump before each wait; otherwise
        // their loops would spin. The predicate runs with mu_ held and has to use
        // finished_locked(), since finished() would lock the same non-recursive mutex again.
        cv_.wait_until(lock, until, [&] { return !queue_.empty() || pred(); });
    }

    // Each getter locks for itself, so two calls in a row may describe different moments.
    std::size_t finished() const {
        std::lock_guard<std::mutex> lock(mu_);
        return finished_;
    }
    std::size_t refused_starts() const {
        std::lock_guard<std::mutex> lock(mu_);
        return refused_starts_;
    }
    std::size_t finished_errors() const {
        std::lock_guard<std::mutex> lock(mu_);
        return finished_errors_;
    }
    // Describes the latest FINISHED report only. That suits sends made one at a time; run_burst
    // compares finished_errors() before and after instead.
    bool last_finished_error() const {
        std::lock_guard<std::mutex> lock(mu_);
        return last_finished_error_;
    }
    std::size_t validated() const {
        std::lock_guard<std::mutex> lock(mu_);
        return validated_;
    }
    bool last_validated_error() const {
        std::lock_guard<std::mutex> lock(mu_);
        return last_validated_error_;
    }
    // Unlocked counter access for predicates run under the lock.
    std::size_t finished_locked() const { return finished_; }

private:
    // Mutable so that the const getters can lock it.
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Observation> queue_;
    std::size_t finished_ = 0;
    bool last_finished_error_ = false;
    std::size_t finished_errors_ = 0;
    // Counted by the opening words of the plug-in's log message. If that wording changes,
    // run_burst no longer sees refusals and waits for reports that will not come.
    std::size_t refused_starts_ = 0;
    std::size_t validated_ = 0;
    bool last_validated_error_ = false;
};

// Global because both callbacks are registered with null user data.
Recorder g_recorder;
// Held for a whole batch or message, so that output from different threads does not mix. pump()
// takes the recorder's mutex while holding this one; push() never does the reverse, so the two
// cannot deadlock.
std::mutex g_print_mutex;
// Set in main before the log handler is installed and the plug-in loaded, and only read after
// that, so it needs no lock.
bool g_json = false;
// The type the language allows a signal handler to write.
volatile sig_atomic_t g_interrupted = 0;

// The caller holds g_print_mutex. In JSON the error key is present in every state line, null when
// there is none, as in {"kind":"state","state":"FINISHED","error":null}. The error's domain and
// the log domain appear only in the readable form.
void print_observation(const Observation &o) {
    std::string line;
    if (o.is_state) {
        if (g_json) {
            line = "{\"kind\":\"state\",\"state\":" + json_string(state_name(o.state)) + ",\"error\":";
            if (o.has_error)
                line +=
                    "{\"code\":" + std::to_string(o.code) + ",\"message\":" + json_string(o.message) + "}";
            else
                line += "null";
            line += "}";
        } else {
            line = "state " + state_name(o.state);
            if (o.has_error)
                line += ", error " + readable(o.error_domain) + " " + std::to_string(o.code) + " (" +
                        error_code_name(o.code) + "): " + readable(o.message);
        }
    } else if (g_json) {
        line = "{\"kind\":\"log\",\"level\":" + std::to_string(o.level) +
               ",\"message\":" + json_string(o.message) + "}";
    } else {
        line = "log " + level_name(o.level);
        if (!o.log_domain.empty())
            line += " [" + readable(o.log_domain) + "]";
        line += ": " + readable(o.message);
    }
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
}

// Prints everything queued so far, in order of arrival.
void pump() {
    // Taken before the queue is emptied: were two threads to pump at once, the one with the later
    // batch could otherwise print first.
    std::lock_guard<std::mutex> lock(g_print_mutex);
    for (const Observation &o : g_recorder.take())
        print_observation(o);
    std::fflush(stdout);
}

// The tool's own messages go to standard error, apart from the output.
void note(const std::string &text) {
    std::lock_guard<std::mutex> lock(g_print_mutex);
    // Flushes what was printed so far, so that the order holds when both streams go to the same
    // terminal.
    std::fflush(stdout);
    std::fprintf(stderr, "notify-host: %s\n", text.c_str());
    std::fflush(stderr);
}

// Called by the plug-in, possibly on its worker thread. No exception may leave it, and the error
// record is freed after the try block so that a failed push does not leak it.
gboolean on_state(gpointer, gint32 state, GError *error) {
    try {
        Observation o;
        o.is_state = true;
        o.state = state;
        if (error != nullptr) {
            o.has_error = true;
            // The name is null for a domain of 0, hence the fallback to an empty text.
            const char *domain = g_quark_to_string(error->domain);
            o.error_domain = domain != nullptr ? domain : "";
            o.code = error->code;
            o.message = error->message != nullptr ? error->message : "";
        }
        g_recorder.push(std::move(o));
    } catch (...) {
        // Out of memory: the report is lost, the plug-in goes on.
    }
    if (error != nullptr)
        g_error_free(error);  // the record is the host's
    return TRUE;
}

// Normally just queues the line. A fatal one is the exception to printing on the main thread: the
// process ends once this handler returns, so there would be no later pump.
void on_log(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer) {
    try {
        Observation o;
        // Drops the fatal and recursion flags, so that level_name can match the level exactly.
        o.level = level & G_LOG_LEVEL_MASK;
        o.log_domain = domain != nullptr ? domain : "";
        o.message = message != nullptr ? message : "";
        g_recorder.push(std::move(o));
    } catch (...) {
        return;
    }
    if (level & G_LOG_FLAG_FATAL)
        pump();  // GLib ends the process after this line
}

// Does nothing but set the flag, as little else is allowed in a handler. The waiting loops look at
// it about every 100 ms.
void on_signal(int) { g_interrupted = 1; }

// ---- command line -----------------------------------------------------------------

long parse_number(const std::string &flag, const std::string &text, long min, long max) {
    // strtol sets errno on overflow but does not clear it on success, so an old value would be
    // taken for an error.
    errno = 0;
    char *end = nullptr;
    // Insists on a leading digit because strtol itself would accept blanks and a sign. For " 5" or
    // "-1" end stays null and the check below throws; "12x" fails because end stops at the x.
    const long v = text.empty() || text[0] < '0' || text[0] > '9' ? -1 : std::strtol(text.c_str(), &end, 10);
    if (text.empty() || end == nullptr || *end != '\0' || errno != 0 || v < min || v > max)
        throw UsageError {flag + " needs a whole number from " + std::to_string(min) + " to " +
                          std::to_string(max) + ", not '" + text + "'"};
    return v;
}

// Splits at the first '=', so url=a=b gives the key url and the value a=b. An empty value is
// allowed, an empty key is not.
std::pair<std::string, std::string> split_pair(const std::string &flag, const std::string &text) {
    const std::size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0)
        throw UsageError {"malformed " + flag + " '" + readable(text) + "': expected KEY=VALUE"};
    return {text.substr(0, eq), text.substr(eq + 1)};
}

// Strips spaces and tabs at both ends only, so "  a b" followed by a tab becomes "a b". A text of
// nothing but blanks becomes empty.
std::string trim_blanks(const std::string &s) {
    const std::size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos)
        return {};
    const std::size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// A value of a params file with its escapes \n, \r and \\ resolved.
std::string unescape(const std::string &where, const std::string &value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\') {
            out += value[i];
            continue;
        }
        // Checked before the next character is read. Values given with --param do not pass through
        // here and keep their backslashes.
        if (i + 1 == value.size())
            throw UsageError {where + ": a backslash ends the value (write \\\\ for one)"};
        // Consumes the escaped character together with its backslash: in a doubled backslash
        // followed by n, the pair yields one backslash and the n stays a plain letter.
        const char e = value[++i];
        if (e == 'n')
            out += '\n';
        else if (e == 'r')
            out += '\r';
        else if (e == '\\')
            out += '\\';
        else
            throw UsageError {where + ": unknown escape \\" + readable(std::string(1, e)) +
                              " (only \\n, \\r and \\\\ are known)"};
    }
    return out;
}

// Appends to the same list as --param, at the point where the option stands on the command line. A
// --param after the file therefore overrides it, and one before it is overridden.
void read_params_file(const std::string &path, Options &o) {
    gchar *contents = nullptr;
    gsize length = 0;
    GError *error = nullptr;
    if (!g_file_get_contents(path.c_str(), &contents, &length, &error)) {
        std::string message = "cannot read the params file: ";
        message += error != nullptr ? error->message : path;
        if (error != nullptr)
            g_error_free(error);
        throw UsageError {message};
    }
    // Copied with its length, so that a NUL byte inside is kept and can be detected below.
    const std::string text(contents, length);
    g_free(contents);
    if (text.find('\0') != std::string::npos)
        throw UsageError {path + ": the file holds a NUL byte"};

    std::size_t line_no = 0;
    // The <= lets a last line without a line end through and ends the loop after it. For "a=1"
    // plus a line end (4 bytes), a second pass at position 4 sees an empty line, then position 5
    // stops.
    for (std::size_t pos = 0; pos <= text.size();) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        ++line_no;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();  // a file with CR LF line ends
        const std::string where = path + ":" + std::to_string(line_no);
        // Used only to recognize blank and comment lines. The value comes from the untrimmed line,
        // so "key = v" gives the key "key" and the value " v", with its blank.
        const std::string stripped = trim_blanks(line);
        if (stripped.empty() || stripped[0] == '#')
            continue;
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos)
            throw UsageError {where + ": expected KEY=VALUE"};
        const std::string key = trim_blanks(line.substr(0, eq));
        if (key.empty())
            throw UsageError {where + ": the key before '=' is empty"};
        o.params.emplace_back(key, unescape(where, line.substr(eq + 1)));
    }
}

void add_event(const std::string &text, Options &o) {
    // Either spelling is accepted, but the entry is stored under the host's key, so a repeated
    // event replaces the earlier one.
    auto [key, value] = split_pair("--event", text);
    for (const auto &[short_name, host_key] : kEventKeys) {
        if (key == short_name || key == host_key) {
            o.events[host_key] = value;
            return;
        }
    }
    std::string known;
    for (const auto &[short_name, host_key] : kEventKeys)
        known += std::string(known.empty() ? "" : ", ") + short_name;
    throw UsageError {"unknown event key '" + readable(key) + "' (use " + known + " or the host's keys)"};
}

// Reads the arguments in order and throws on the first bad one. Since main looks at help only
// after this returns, --help does not hide an error elsewhere on the line.
Options parse_args(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::optional<std::string> inline_value;
        if (arg.rfind("--", 0) == 0) {
            const std::size_t eq = arg.find('=');
            // Cuts at the first '=' only: --param=KEY=VALUE becomes --param with the value
            // KEY=VALUE, which split_pair divides again. A short -h is not split.
            if (eq != std::string::npos) {
                inline_value = arg.substr(eq + 1);
                arg = arg.substr(0, eq);
            }
        }
        // Advances the loop index when the value is a separate argument, so a branch may call it
        // only once. The next argument is taken as it stands, even if it begins with "--".
        const auto value = [&]() -> std::string {
            if (inline_value)
                return *inline_value;
            if (i + 1 >= argc)
                throw UsageError {arg + " needs a value"};
            return argv[++i];
        };
        // Refuses forms such as --json=1 instead of ignoring the value.
        const auto no_value = [&] {
            if (inline_value)
                throw UsageError {arg + " takes no value"};
        };
        if (arg == "--help" || arg == "-h") {
            no_value();
            o.help = true;
        } else if (arg == "--type") {
            o.type = value();
            if (o.type != "http" && o.type != "https" && o.type != "smtp")
                throw UsageError {"--type must be http, https or smtp, not '" + readable(o.type) + "'"};
        } else if (arg == "--plugin") {
            o.plugin_path = value();
            if (o.plugin_path.empty())
                throw UsageError {"--plugin needs a path"};
        } else if (arg == "--param") {
            o.params.push_back(split_pair("--param", value()));
        } else if (arg == "--params-file") {
            read_params_file(value(), o);
        } else if (arg == "--event") {
            add_event(value(), o);
        } else if (arg == "--no-validate") {
            no_value();
            o.validate = false;
        } else if (arg == "--repeat") {
            o.repeat = parse_number(arg, value(), 1, 1000000);
        } else if (arg == "--interval") {
            o.interval_ms = parse_number(arg, value(), 0, 3600000);
        } else if (arg == "--timeout") {
            o.timeout_s = parse_number(arg, value(), 1, 86400);
        } else if (arg == "--json") {
            no_value();
            o.json = true;
        } else if (arg == "--burst") {
            no_value();
            o.burst = true;
        } else {
            throw UsageError {"unknown argument '" + readable(arg) + "'"};
        }
    }
    if (!o.help && o.type.empty())
        throw UsageError {"--type is required"};
    return o;
}

// http_smtp_notify.so in the directory of this program.
std::string default_plugin_path() {
    char buf[PATH_MAX];
    // readlink does not terminate the buffer, so the string below is built from the returned
    // length.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    // Falls back to the bare name, which dlopen looks up in the loader's search path since it
    // holds no slash.
    if (n <= 0)
        return "http_smtp_notify.so";
    std::string exe(buf, static_cast<std::size_t>(n));
    const std::size_t slash = exe.rfind('/');
    return (slash == std::string::npos ? std::string(".") : exe.substr(0, slash)) + "/http_smtp_notify.so";
}

// ---- driving the plug-in ------------------------------------------------------------

// Looks name up in dl; says which function the plug-in lacks.
template <class F>
bool resolve(void *dl, const char *name, F &fn) {
    // F comes from the member passed in, so each function pointer keeps its own type.
    const bool found = plugin_api::lookup(dl, name, fn);
    if (!found)
        note(std::string("the plug-in lacks the function ") + name);
    return found;
}

// Owned by main and filled through a reference, so the summary still has the counts if drive()
// throws.
struct Run {
    long sent = 0;
    long failed = 0;
};

enum class Wait { kFinished, kTimedOut, kInterrupted };

// Prints what arrives until the count of FINISHED reports passes `before`,
// the time runs out, or a signal asks to stop.
Wait wait_for_finished(std::size_t before, std::chrono::steady_clock::time_point deadline) {
    using clock = std::chrono::steady_clock;
    // A finished send is checked before the signal and the deadline, so a report that arrives at
    // the last moment still counts. One that arrives between pump() and the check is counted here
    // and printed by the caller's next pump().
    for (;;) {
        pump();
        if (g_recorder.finished() > before)
            return Wait::kFinished;
        if (g_interrupted)
            return Wait::kInterrupted;
        const auto now = clock::now();
        if (now >= deadline)
            return Wait::kTimedOut;
        // Short slices, so that a signal is noticed promptly.
        const auto slice = std::min(deadline, now + std::chrono::milliseconds(100));
        g_recorder.wait_until(slice, [&] { return g_recorder.finished_locked() > before; });
    }
}

// Prints what arrives during a pause; false when a signal asks to stop.
bool pause_for(long ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        pump();
        if (g_interrupted)
            return false;
        const auto now = std::chrono::steady_clock::now();
        if (now >= until)
            return true;
        // The predicate is never true: the wait ends early only for something to print, and the
        // loop then goes on until the pause is over.
        g_recorder.wait_until(std::min(until, now + std::chrono::milliseconds(100)), [] { return false; });
    }
}

// --burst: o.repeat starts one after the other without waiting (each after
// --interval), then their FINISHED reports, within --timeout of the last
// start. A refused start (the queue full, or no queue; its warning is logged
// during plugin_start) reports nothing and counts as failed.
void run_burst(const Options &o, const plugin_api::EntryPoints &api, NotifyPlugin *plugin, GHashTable *events,
               Run &run) {
    // Baselines read before the first start, because a FINISHED report may arrive while later
    // starts are still being made.
    const std::size_t finished_before = g_recorder.finished();
    const std::size_t errors_before = g_recorder.finished_errors();
    const std::size_t refused_before = g_recorder.refused_starts();
    long started = 0;
    for (; started < o.repeat; ++started) {
        // An interrupted pause ends the starts early; the ones not made are counted as failed
        // further down.
        if (started > 0 && o.interval_ms > 0 && !pause_for(o.interval_ms))
            break;
        api.start(plugin, events);
    }
    const std::size_t refused = g_recorder.refused_starts() - refused_before;
    // Refused starts report nothing and must not be waited for: with 5 starts and 2 refusals, 3
    // further reports are wanted.
    const std::size_t wanted = finished_before + static_cast<std::size_t>(started) - refused;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o.timeout_s);
    Wait result = Wait::kFinished;
    // Each pass waits for one more report, and all passes share the one deadline.
    while (result == Wait::kFinished && g_recorder.finished() < wanted)
        result = wait_for_finished(g_recorder.finished(), deadline);
    const long reports = static_cast<long>(g_recorder.finished() - finished_before);
    const long errors = static_cast<long>(g_recorder.finished_errors() - errors_before);
    run.sent += reports - errors;
    // Whatever gave no report counts as failed, be it refused, never started or still running.
    // With --repeat 5, 2 refusals and 1 error among 3 reports, sent is 2 and failed is 1 + (5 - 3)
    // = 3.
    run.failed += errors + (o.repeat - reports);
    if (refused > 0)
        note(std::to_string(refused) + " of " + std::to_string(o.repeat) + " starts refused");
    if (result != Wait::kFinished)
        note("not every accepted start reported FINISHED within " + std::to_string(o.timeout_s) +
             " s; destroying the notifier, which stops the send");
}

// Returns the exit status. Before the notifier exists, failures return kExitCreate; afterwards
// each return goes through finish() exactly once.
int drive(const Options &o, Run &run) {
    const std::string path = o.plugin_path.empty() ? default_plugin_path() : o.plugin_path;
    // RTLD_NOW resolves every function while loading, so an unresolved one is reported here and
    // not in the middle of a send.
    void *dl = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (dl == nullptr) {
        const char *why = dlerror();
        note("cannot load the plug-in: " + std::string(why != nullptr ? why : path));
        return kExitCreate;
    }
    // The plug-in stays loaded until the process ends: its worker threads and
    // libcurl's global state must not lose their code.
    plugin_api::EntryPoints api;
    // Stops at the first function that is absent, so only that one is named.
    if (!resolve(dl, "plugin_create", api.create) || !resolve(dl, "plugin_free", api.free) ||
        !resolve(dl, "plugin_validate", api.validate) || !resolve(dl, "plugin_initialize", api.initialize) ||
        !resolve(dl, "plugin_start", api.start) || !resolve(dl, "plugin_destroy", api.destroy))
        return kExitCreate;

    const std::size_t slash = path.rfind('/');
    const std::string sofile = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string xml = plugin_api::action_xml(o.type, "notify-host", sofile);
    GError *error = nullptr;
    XmlNode *node = xmlnode_parse(xml.c_str(), &error);
    if (node == nullptr) {
        note("cannot build the configuration node: " + std::string(error != nullptr ? error->message : "?"));
        if (error != nullptr)
            g_error_free(error);
        return kExitCreate;
    }

    GHashTable *params = plugin_api::text_table(o.params);
    // Stays null without any --event, and the same table or null is passed to every start.
    GHashTable *events = o.events.empty() ? nullptr : plugin_api::text_table(o.events);
    const auto release = [&] {
        if (events != nullptr)
            g_hash_table_destroy(events);
        g_hash_table_destroy(params);
        xmlnode_free(node);
    };

    NotifyPlugin *plugin = api.create(node, params, nullptr, nullptr, nullptr, on_state, nullptr, &error);
    pump();
    if (plugin == nullptr) {
        note("creation failed: " +
             std::string(error != nullptr ? readable(error->message) : "(no error record)"));
        if (error != nullptr)
            g_error_free(error);
        // There is no notifier to destroy or free, only the tables and the node.
        release();
        return kExitCreate;
    }
    if (error != nullptr)
        g_error_free(error);  // not expected with a notifier

    // The order matters: destroy stops a running send, free follows, and the tables and node go
    // last so that they outlive the notifier. Each pump prints what the call before it reported.
    const auto finish = [&] {
        api.destroy(plugin);
        pump();
        api.free(plugin);
        pump();
        release();
    };

    if (o.validate) {
        // The count is compared directly after the call, without waiting, so the VALIDATED report
        // has to arrive during plugin_validate.
        const std::size_t before = g_recorder.validated();
        api.validate(plugin);
        pump();
        if (g_recorder.validated() == before) {
            note("the plug-in gave no VALIDATED report");
            finish();
            return kExitRefused;
        }
        if (g_recorder.last_validated_error()) {
            note("validation refused the configuration");
            finish();
            return kExitRefused;
        }
    }

    api.initialize(plugin);
    pump();

    if (o.burst) {
        run_burst(o, api, plugin, events, run);
        finish();
        return run.failed > 0 ? kExitSendFailed : kExitOk;
    }

    for (long i = 0; i < o.repeat; ++i) {
        // No pause before the first start; later ones begin after the previous FINISHED report. An
        // interruption here counts as one failure, so the exit status shows that the run was cut
        // short.
        if (i > 0 && o.interval_ms > 0 && !pause_for(o.interval_ms)) {
            note("interrupted; no further sends");
            ++run.failed;
            break;
        }
        // Read before the start, since the worker may report FINISHED before start returns and
        // that report would then be missed.
        const std::size_t before = g_recorder.finished();
        api.start(plugin, events);
        const Wait result =
            wait_for_finished(before, std::chrono::steady_clock::now() + std::chrono::seconds(o.timeout_s));
        if (result == Wait::kFinished) {
            // Belongs to this send because only one is under way at a time.
            if (g_recorder.last_finished_error())
                ++run.failed;
            else
                ++run.sent;
            continue;
        }
        ++run.failed;
        if (result == Wait::kTimedOut)
            note("no FINISHED report within " + std::to_string(o.timeout_s) +
                 " s; destroying the notifier, which stops the send");
        else
            note("interrupted; destroying the notifier, which stops the send");
        // The notifier may still be busy, so nothing more is started. The remaining repeats are
        // not counted, unlike in run_burst.
        break;
    }

    finish();
    return run.failed > 0 ? kExitSendFailed : kExitOk;
}

void print_summary(const Run &run, std::chrono::steady_clock::time_point started) {
    const long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
            .count();
    // Has to come before the lock below, because pump() takes the same non-recursive mutex. The
    // elapsed time was read earlier and leaves this printing out.
    pump();
    std::lock_guard<std::mutex> lock(g_print_mutex);
    if (g_json)
        std::printf("{\"kind\":\"summary\",\"sent\":%ld,\"failed\":%ld,\"elapsed_ms\":%lld}\n", run.sent,
                    run.failed, ms);
    else
        std::printf("summary: %ld sent, %ld failed, %lld ms\n", run.sent, run.failed, ms);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
    const auto started = std::chrono::steady_clock::now();
    // Line buffering even when the output goes to a pipe or file, so a reader sees each line as it
    // is written.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Options options;
    try {
        options = parse_args(argc, argv);
    } catch (const UsageError &e) {
        std::fprintf(stderr, "notify-host: %s\n%s(notify-host --help tells more)\n", e.message.c_str(),
                     kSynopsis);
        return kExitUsage;
    } catch (...) {
        std::fprintf(stderr, "notify-host: out of memory while reading the arguments\n");
        return kExitUsage;
    }
    if (options.help) {
        std::fputs(kSynopsis, stdout);
        std::fputs(kHelp, stdout);
        return kExitOk;
    }
    g_json = options.json;

    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sa.sa_flags = SA_RESETHAND;  // a second signal ends the process at once
    sigemptyset(&sa.sa_mask);
    // The reset applies to each signal separately: a SIGTERM after a first SIGINT still only sets
    // the flag.
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // Writing to a connection or pipe whose other end has closed then returns an error instead of
    // ending the process.
    signal(SIGPIPE, SIG_IGN);

    // Installed before drive() loads the plug-in, so that lines logged while it loads or is
    // created are caught too.
    g_log_set_default_handler(on_log, nullptr);

    Run run;
    int status;
    try {
        status = drive(options, run);
    } catch (...) {
        note("out of memory");
        status = kExitSendFailed;
    }
    // Printed on failure paths as well; when creation failed it shows 0 sent and 0 failed, and
    // only the exit status tells the difference.
    print_summary(run, started);
    return status;
}
