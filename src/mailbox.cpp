// Mail addresses: the address-list parser, the folded header form of a
// mailbox list, the EHLO domain and the Message-ID.
#include "mailbox.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "log.h"
#include "notify_internal.h"
#include "raii.h"

namespace notify {
namespace {

// ---- parsing ------------------------------------------------------------------

// One lexical item of an address list.
struct Item {
    enum Kind { kWord, kAngle, kSeparator, kColon } kind;
    std::string raw;      // kWord: as written; kAngle: the addr-spec inside, cleaned
    std::string display;  // kWord: quoted strings unquoted; kSeparator: "," or ";"
    bool has_at = false;  // kWord: an "@" outside quotes and literals
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Skips a quoted string starting at s[i] == '"'; returns the index after it
// and appends its content, unescaped, to *content when not nullptr. An
// unterminated string runs to the end.
std::size_t skip_quoted(const std::string &s, std::size_t i, std::string *content) {
    for (++i; i < s.size() && s[i] != '"'; ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        if (content != nullptr) content->push_back(s[i]);
    }
    return i < s.size() ? i + 1 : i;
}

// Skips a comment starting at s[i] == '(', nested ones included (RFC 5322,
// section 3.2.2).
std::size_t skip_comment(const std::string &s, std::size_t i) {
    int depth = 0;
    for (; i < s.size(); ++i) {
        if (s[i] == '\\') {
            ++i;
        } else if (s[i] == '(') {
            ++depth;
        } else if (s[i] == ')' && --depth == 0) {
            return i + 1;
        }
    }
    return i;
}

// Skips a domain literal starting at s[i] == '['.
std::size_t skip_literal(const std::string &s, std::size_t i) {
    for (++i; i < s.size() && s[i] != ']'; ++i)
        if (s[i] == '\\') ++i;
    return i < s.size() ? i + 1 : s.size();
}

// The addr-spec inside an angle-addr: blanks and comments outside quotes and
// literals dropped, and an obsolete source route ("@a,@b:") before it
// (RFC 5322, section 4.4).
std::string clean_angle(const std::string &inner) {
    std::string out;
    std::size_t i = 0;
    while (i < inner.size()) {
        const char c = inner[i];
        if (is_blank(c)) {
            ++i;
        } else if (c == '(') {
            i = skip_comment(inner, i);
        } else if (c == '"' || c == '[') {
            const std::size_t end = c == '"' ? skip_quoted(inner, i, nullptr) : skip_literal(inner, i);
            out.append(inner, i, end - i);
            i = end;
        } else if (c == ':' && !out.empty() && out[0] == '@') {
            out.clear();  // the route ends here
            ++i;
        } else {
            out.push_back(c);
            ++i;
        }
    }
    return out;
}

// Index after the '>' closing the angle-addr that starts at s[i] == '<'
// (the end of the text when it is not closed); *inner gets what lies between.
std::size_t scan_angle(const std::string &s, std::size_t i, std::string *inner) {
    std::size_t j = i + 1;
    while (j < s.size() && s[j] != '>') {
        if (s[j] == '"')
            j = skip_quoted(s, j, nullptr);
        else if (s[j] == '(')
            j = skip_comment(s, j);
        else if (s[j] == '[')
            j = skip_literal(s, j);
        else
            ++j;
    }
    *inner = s.substr(i + 1, std::min(j, s.size()) - i - 1);
    return j < s.size() ? j + 1 : j;
}

std::vector<Item> tokenize(const std::string &s) {
    std::vector<Item> items;
    Item word{Item::kWord, {}, {}, false};
    bool in_word = false;
    auto end_word = [&] {
        if (in_word) items.push_back(word);
        word = Item{Item::kWord, {}, {}, false};
        in_word = false;
    };
    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (is_blank(c) || c == '>') {
            end_word();
            ++i;
        } else if (c == '(') {
            end_word();
            i = skip_comment(s, i);
        } else if (c == ',' || c == ';') {
            end_word();
            items.push_back(Item{Item::kSeparator, {}, std::string(1, c), false});
            ++i;
        } else if (c == ':') {
            end_word();
            items.push_back(Item{Item::kColon, {}, {}, false});
            ++i;
        } else if (c == '<') {
            end_word();
            std::string inner;
            i = scan_angle(s, i, &inner);
            items.push_back(Item{Item::kAngle, clean_angle(inner), {}, false});
        } else if (c == '"') {
            const std::size_t end = skip_quoted(s, i, &word.display);
            word.raw.append(s, i, end - i);
            in_word = true;
            i = end;
        } else if (c == '[') {
            const std::size_t end = skip_literal(s, i);
            word.raw.append(s, i, end - i);
            word.display.append(s, i, end - i);
            in_word = true;
            i = end;
        } else {
            word.raw.push_back(c);
            word.display.push_back(c);
            word.has_at = word.has_at || c == '@';
            in_word = true;
            ++i;
        }
    }
    end_word();
    return items;
}

// True when addr has an "@" outside quotes and literals with text before
// the last such "@" and after it.
bool is_addr_spec(const std::string &addr) {
    std::size_t at = std::string::npos;
    std::size_t i = 0;
    while (i < addr.size()) {
        if (addr[i] == '"') {
            i = skip_quoted(addr, i, nullptr);
        } else if (addr[i] == '[') {
            i = skip_literal(addr, i);
        } else {
            if (addr[i] == '@') at = i;
            ++i;
        }
    }
    return at != std::string::npos && at > 0 && at + 1 < addr.size();
}

// Collects mailboxes from the items; words that end up in no mailbox with
// an addr-spec are the dropped ones.
class Assembler {
public:
    explicit Assembler(bool warn) : warn_(warn) {}

    void run(const std::vector<Item> &items) {
        for (const Item &item : items) {
            switch (item.kind) {
            case Item::kWord:
                if (item.has_at) {
                    flush_pending();
                    add(std::string(), item.raw, item.raw);
                } else {
                    pending_.push_back(&item);
                }
                break;
            case Item::kAngle:
                add(pending_display(), item.raw, pending_raw() + "<" + item.raw + ">");
                pending_.clear();
                break;
            case Item::kSeparator:
                flush_pending();
                break;
            case Item::kColon:
                pending_.clear();  // a group's name is no mailbox
                break;
            }
        }
        flush_pending();
    }

    std::vector<Mailbox> take() { return std::move(out_); }

private:
    std::string pending_display() const {
        std::string name;
        for (const Item *w : pending_) name += (name.empty() ? "" : " ") + w->display;
        return name;
    }
    std::string pending_raw() const {
        std::string text;
        for (const Item *w : pending_) text += w->raw + " ";
        return text;
    }
    void flush_pending() {
        if (!pending_.empty()) {
            std::string text = pending_raw();
            text.pop_back();
            drop(text);
        }
        pending_.clear();
    }
    void add(std::string name, const std::string &addr, const std::string &text) {
        if (is_addr_spec(addr))
            out_.push_back(Mailbox{std::move(name), addr});
        else
            drop(text);
    }
    void drop(const std::string &text) const {
        if (warn_) NOTIFY_LOG(kLogWarning, "%sMailbox without an address dropped: %s", text.c_str());
    }

    bool warn_;
    std::vector<const Item *> pending_;
    std::vector<Mailbox> out_;
};

// ---- header form ------------------------------------------------------------------

// RFC 5322, section 2.1.1: lines of at most 78 characters; RFC 2047,
// section 2: 76 for a line with an encoded word, and encoded words of at
// most 75. 42 bytes (a multiple of 3, so that no word but the last is
// padded) give words of 68 characters, which fit after "From: " too.
constexpr std::size_t kMaxLine = 78;
constexpr std::size_t kMaxEncodedLine = 76;
constexpr std::size_t kWordBytes = 42;

// RFC 5322, section 3.2.3: atext.
bool is_atext(char c) {
    return g_ascii_isalnum(c) || std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr;
}

bool needs_encoding(const std::string &name) {
    for (unsigned char c : name)
        if (c < 0x20 || c >= 0x7f) return true;
    return false;
}

// A phrase of atoms separated by single blanks needs no quotes.
bool is_plain_phrase(const std::string &name) {
    bool previous_blank = true;
    for (char c : name) {
        if (c == ' ') {
            if (previous_blank) return false;
            previous_blank = true;
        } else if (is_atext(c)) {
            previous_blank = false;
        } else {
            return false;
        }
    }
    return !previous_blank;
}

struct Piece {
    std::string text;
    bool encoded;
};

void append_encoded_words(std::vector<Piece> &pieces, const std::string &name) {
    GCharPtr valid(g_utf8_make_valid(name.c_str(), static_cast<gssize>(name.size())));
    const char *p = valid.get();
    const char *end = p + std::strlen(p);
    while (p < end) {
        const char *q = p;
        while (q < end) {
            const char *next = g_utf8_next_char(q);
            if (static_cast<std::size_t>(next - p) > kWordBytes) break;
            q = next;
        }
        GCharPtr b64(g_base64_encode(reinterpret_cast<const guchar *>(p), static_cast<gsize>(q - p)));
        pieces.push_back(Piece{std::string("=?utf-8?b?") + b64.get() + "?=", true});
        p = q;
    }
}

// The pieces of one mailbox's header form; one blank between two of them
// is where a line may be folded.
std::vector<Piece> mailbox_pieces(const Mailbox &m) {
    std::vector<Piece> pieces;
    const std::string &name = m.display_name;
    if (name.empty()) {
        pieces.push_back(Piece{m.addr_spec, false});
        return pieces;
    }
    if (needs_encoding(name)) {
        append_encoded_words(pieces, name);
    } else if (is_plain_phrase(name)) {
        std::size_t start = 0;
        while (start <= name.size()) {
            const std::size_t blank = std::min(name.find(' ', start), name.size());
            pieces.push_back(Piece{name.substr(start, blank - start), false});
            start = blank + 1;
        }
    } else {
        std::string quoted = "\"";
        for (char c : name) {
            if (c == '"' || c == '\\') quoted.push_back('\\');
            quoted.push_back(c);
        }
        pieces.push_back(Piece{quoted + "\"", false});
    }
    pieces.push_back(Piece{"<" + m.addr_spec + ">", false});
    return pieces;
}

// Appends pieces to a header field while keeping its line lengths.
class FieldWriter {
public:
    explicit FieldWriter(const char *name) : out_(std::string(name) + ":"), line_(out_.size()) {}

    // True when the pieces, joined by blanks, fit on the current line.
    bool fits(const std::vector<Piece> &pieces) const {
        std::size_t len = line_;
        bool encoded = line_encoded_;
        for (const Piece &p : pieces) {
            len += 1 + p.text.size();
            encoded = encoded || p.encoded;
        }
        return len <= (encoded ? kMaxEncodedLine : kMaxLine);
    }
    bool line_has_content() const { return line_content_; }
    void fold() {
        out_ += "\r\n";
        line_ = 0;
        line_encoded_ = false;
        line_content_ = false;
    }
    // Adds a piece after a blank, folding first when it does not fit and the
    // line holds something already.
    void add(const Piece &piece) {
        if (line_content_ && !fits({piece})) fold();
        out_ += " " + piece.text;
        line_ += 1 + piece.text.size();
        line_encoded_ = line_encoded_ || piece.encoded;
        line_content_ = true;
    }
    std::string take() { return std::move(out_); }

private:
    std::string out_;
    std::size_t line_;
    bool line_encoded_ = false;
    bool line_content_ = false;
};

// ---- domain and Message-ID ----------------------------------------------------------

// A host name of letters, digits, "-" and dots, not starting or ending with
// a dot and without empty labels, or an address literal.
bool is_usable_domain(const std::string &d) {
    if (d.size() >= 2 && d.front() == '[' && d.back() == ']')
        return d.find_first_of("[]\\", 1) == d.size() - 1;
    if (d.empty() || d.front() == '.' || d.back() == '.' || d.find("..") != std::string::npos)
        return false;
    for (char c : d)
        if (!g_ascii_isalnum(c) && c != '-' && c != '.') return false;
    return true;
}

// The domain of an addr-spec: what follows its last "@".
std::string domain_of(const std::string &addr) {
    const std::size_t at = addr.rfind('@');
    return at == std::string::npos ? std::string() : addr.substr(at + 1);
}

// Fills buf with n bytes of the kernel's random source. getrandom() is asked
// not to block: early after boot, before its pool is ready, /dev/urandom
// answers at once.
bool random_bytes(unsigned char *buf, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = getrandom(buf + got, n - got, GRND_NONBLOCK);
        if (r > 0)
            got += static_cast<std::size_t>(r);
        else if (r == 0 || errno != EINTR)
            break;
    }
    if (got < n) {
        const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            while (got < n) {
                const ssize_t r = read(fd, buf + got, n - got);
                if (r > 0)
                    got += static_cast<std::size_t>(r);
                else if (r == 0 || errno != EINTR)
                    break;
            }
            close(fd);
        }
    }
    return got == n;
}

}  // namespace

std::vector<Mailbox> parse_address_list(const char *text, bool warn_dropped) noexcept {
    std::vector<Mailbox> out;
    try {
        if (text != nullptr) {
            const std::vector<Item> items = tokenize(text);
            Assembler assembler(warn_dropped);
            assembler.run(items);
            out = assembler.take();
        }
    } catch (...) {
        out.clear();
    }
    return out;
}

gchar *mailbox_list_field(const char *name, const std::vector<Mailbox> &mailboxes) noexcept {
    gchar *field = nullptr;
    try {
        FieldWriter writer(name);
        for (std::size_t k = 0; k < mailboxes.size(); ++k) {
            std::vector<Piece> pieces = mailbox_pieces(mailboxes[k]);
            if (k + 1 < mailboxes.size()) pieces.back().text += ",";
            // A mailbox that does not fit where the line is starts a line of
            // its own; only one longer than a line is folded inside.
            if (writer.line_has_content() && !writer.fits(pieces)) writer.fold();
            for (const Piece &piece : pieces) writer.add(piece);
        }
        std::string text = writer.take();
        if (mailboxes.empty()) text += " ";
        field = g_strdup(text.c_str());
    } catch (...) {
        g_free(field);
        field = nullptr;
    }
    return field;
}

gchar *choose_mail_domain(const char *hostname, const char *sender) noexcept {
    gchar *domain = nullptr;
    try {
        std::string host = hostname != nullptr ? hostname : "";
        if (!host.empty() && host.back() == '.') host.pop_back();
        if (host.find('.') != std::string::npos && is_usable_domain(host)) {
            domain = g_strdup(host.c_str());
        } else if (sender != nullptr) {
            const std::string d = domain_of(sender);
            if (is_usable_domain(d)) domain = g_strdup(d.c_str());
        }
    } catch (...) {
        g_free(domain);
        domain = nullptr;
    }
    return domain;
}

gchar *mail_domain(const char *email_from) noexcept {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    GCharPtr line(take_first_line(email_from));
    const std::vector<Mailbox> from = parse_address_list(line.get(), false);
    return choose_mail_domain(host, from.empty() ? nullptr : from.front().addr_spec.c_str());
}

gchar *new_message_id(const char *domain) noexcept {
    unsigned char bytes[16];
    if (!random_bytes(bytes, sizeof bytes)) return nullptr;
    char hex[2 * sizeof bytes + 1];
    for (std::size_t i = 0; i < sizeof bytes; ++i) g_snprintf(hex + 2 * i, 3, "%02x", bytes[i]);
    return g_strdup_printf("<%s@%s>", hex, domain != nullptr ? domain : "localhost");
}

}  // namespace notify
