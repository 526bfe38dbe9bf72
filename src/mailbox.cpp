// Mail addresses: the address-list parser, the folded header form of a
// mailbox list, the EHLO domain and the Message-ID.
#include "mailbox.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "log.h"
#include "notify_internal.h"
#include "raii.h"
#include "random_source.h"

namespace notify {
namespace {

// ---- parsing ------------------------------------------------------------------

// One lexical item of an address list, as tokenize() hands it over: a view
// of the text or of its own buffers, valid during that call.
struct Item {
    enum Kind { kWord, kAngle, kSeparator, kColon } kind;
    std::string_view raw;      // kWord: as written; kAngle: the addr-spec inside, cleaned
    std::string_view display;  // kWord: quoted strings unquoted
    bool has_at;               // kWord: an "@" outside quotes and literals
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

constexpr std::size_t kOpen = std::string::npos;

// Index after the quoted string that starts at s[i] == '"', or kOpen when it
// is not closed: an unclosed quote is an ordinary character, so that what
// follows it keeps its meaning.
//
// *open, when given, is the earliest quote of s found not closed so far
// (kOpen while none is). No quote after it closes either: the scan from it
// passed over that later quote as an escaped character (else it would have
// ended there), so from the character after it both scans are the same one. A
// scan of s that passes open on from one call to the next therefore runs
// each quote's search to the end of s at most once, and stays linear on
// text full of unclosed quotes.
std::size_t quoted_end(std::string_view s, std::size_t i, std::size_t *open = nullptr) {
    std::size_t end = kOpen;
    if (open == nullptr || *open == kOpen || i < *open) {
        for (std::size_t j = i + 1; j < s.size(); ++j) {
            if (s[j] == '\\') {
                ++j;
            } else if (s[j] == '"') {
                end = j + 1;
                break;
            }
        }
        if (end == kOpen && open != nullptr)
            *open = i;
    }
    return end;
}

// Appends to *out the content of the quoted string s[start, end), its
// quoted pairs undone.
void append_unquoted(std::string *out, std::string_view s, std::size_t start, std::size_t end) {
    for (std::size_t i = start + 1; i + 1 < end; ++i) {
        if (s[i] == '\\')
            ++i;
        out->push_back(s[i]);
    }
}

// Index after the domain literal that starts at s[i] == '[', or kOpen when
// it is not closed by a "]" after dtext alone (RFC 5322, section 3.4.1:
// printable ASCII without brackets and backslash; blanks are left out too).
std::size_t literal_end(std::string_view s, std::size_t i) {
    for (++i; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == ']')
            return i + 1;
        if (c <= ' ' || c >= 0x7f || c == '[' || c == '\\')
            return kOpen;
    }
    return kOpen;
}

// Index after the comment that starts at s[i] == '(', nested ones included
// (RFC 5322, section 3.2.2); an unclosed one runs to the end.
std::size_t comment_end(std::string_view s, std::size_t i) {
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
    return s.size();
}

// Index after a closed quoted string or literal at s[i], or i when there is
// none; open as for quoted_end().
std::size_t closed_span_end(std::string_view s, std::size_t i, std::size_t *open = nullptr) {
    std::size_t end = kOpen;
    if (s[i] == '"')
        end = quoted_end(s, i, open);
    if (s[i] == '[')
        end = literal_end(s, i);
    return end == kOpen ? i : end;
}

// The addr-spec inside an angle-addr: blanks and comments outside quotes and
// literals dropped, and an obsolete source route ("@a,@b:") before it
// (RFC 5322, section 4.4).
std::string clean_angle(std::string_view inner) {
    std::string out;
    out.reserve(inner.size());
    std::size_t open = kOpen;
    std::size_t i = 0;
    while (i < inner.size()) {
        const char c = inner[i];
        const std::size_t span = closed_span_end(inner, i, &open);
        if (span != i) {
            out.append(inner, i, span - i);
            i = span;
        } else if (is_blank(c)) {
            ++i;
        } else if (c == '(') {
            i = comment_end(inner, i);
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
// open as for quoted_end().
std::size_t scan_angle(std::string_view s, std::size_t i, std::string_view *inner, std::size_t *open) {
    std::size_t j = i + 1;
    while (j < s.size() && s[j] != '>') {
        const std::size_t span = closed_span_end(s, j, open);
        if (span != j)
            j = span;
        else if (s[j] == '(')
            j = comment_end(s, j);
        else
            ++j;
    }
    *inner = s.substr(i + 1, j - i - 1);
    return j < s.size() ? j + 1 : j;
}

// Hands the items of s to sink, one call each, in order. A word is the
// text from its first character to the one that ends it; its display form
// is made in one buffer, copied in runs between its quoted strings.
template <typename Sink>
void tokenize(std::string_view s, Sink &&sink) {
    std::size_t word_start = kOpen;  // kOpen: no word begun
    std::size_t display_from = 0;    // what is not yet in display
    std::string display;
    bool has_at = false;
    std::size_t i = 0;
    auto begin_word = [&] {
        if (word_start == kOpen) {
            word_start = i;
            display_from = i;
        }
    };
    auto end_word = [&] {
        if (word_start != kOpen) {
            display.append(s, display_from, i - display_from);
            sink(Item {Item::kWord, s.substr(word_start, i - word_start), display, has_at});
        }
        word_start = kOpen;
        display.clear();
        has_at = false;
    };
    std::size_t open = kOpen;
    while (i < s.size()) {
        const char c = s[i];
        const std::size_t span = closed_span_end(s, i, &open);
        if (span != i) {
            begin_word();
            if (c == '"') {
                display.append(s, display_from, i - display_from);
                append_unquoted(&display, s, i, span);
                display_from = span;
            }
            i = span;
        } else if (is_blank(c) || c == '>') {
            end_word();
            ++i;
        } else if (c == '(') {
            end_word();
            i = comment_end(s, i);
        } else if (c == ',' || c == ';') {
            end_word();
            sink(Item {Item::kSeparator, {}, {}, false});
            ++i;
        } else if (c == ':') {
            end_word();
            sink(Item {Item::kColon, {}, {}, false});
            ++i;
        } else if (c == '<') {
            end_word();
            std::string_view inner;
            i = scan_angle(s, i, &inner, &open);
            const std::string addr = clean_angle(inner);
            sink(Item {Item::kAngle, addr, {}, false});
        } else {
            begin_word();
            has_at = has_at || c == '@';
            ++i;
        }
    }
    end_word();
}

// True when addr has an "@" outside quotes and literals with text before
// the last such "@" and after it, and no quote that is not closed (which
// would pair with one of a later mailbox in a header).
bool is_addr_spec(std::string_view addr) {
    std::size_t at = std::string::npos;
    std::size_t open = kOpen;
    std::size_t i = 0;
    while (i < addr.size()) {
        const std::size_t span = closed_span_end(addr, i, &open);
        if (span != i) {
            i = span;
        } else {
            if (addr[i] == '"')
                return false;
            if (addr[i] == '@')
                at = i;
            ++i;
        }
    }
    return at != std::string::npos && at > 0 && at + 1 < addr.size();
}

// RFC 5321, section 4.5.3.1.3: a path is at most 256 octets with its angle
// brackets, so a longer addr-spec cannot be sent. The bound also keeps every
// header line that holds an address under 998 characters (RFC 5322,
// section 2.1.1).
constexpr std::size_t kMaxAddrSpec = 254;

// An addr-spec that a mailbox can carry: well formed and within the bound.
bool is_usable_address(std::string_view addr) { return addr.size() <= kMaxAddrSpec && is_addr_spec(addr); }

// Collects mailboxes from the items as tokenize() hands them over; words
// that end up in no mailbox with a usable addr-spec are the dropped ones. The
// words waiting for their mailbox are kept as the two texts they give
// (display name and text as written), at most twice the text's size.
class Assembler {
public:
    // text_size: the size of the text parsed, which bounds what the waiting
    // words give, so that their texts are made once, not grown by copying.
    Assembler(bool warn, std::size_t text_size) : warn_(warn) {
        pending_display_.reserve(text_size + 1);
        pending_raw_.reserve(text_size + 1);
    }

    void operator()(const Item &item) {
        switch (item.kind) {
        case Item::kWord:
            if (item.has_at) {
                flush_pending();
                if (is_usable_address(item.raw))
                    out_.push_back(Mailbox {std::string(), std::string(item.raw)});
                else
                    drop(item.raw);
            } else {
                // The display name joins the words' names by one blank, none
                // after an empty one at its start.
                if (!pending_display_.empty())
                    pending_display_ += ' ';
                pending_display_ += item.display;
                pending_raw_ += item.raw;
                pending_raw_ += ' ';
                pending_ = true;
            }
            break;
        case Item::kAngle:
            if (is_usable_address(item.raw)) {
                out_.push_back(Mailbox {pending_display_, std::string(item.raw)});
            } else {
                std::string text = pending_raw_;
                text += '<';
                text += item.raw;
                text += '>';
                drop(text);
            }
            clear_pending();
            break;
        case Item::kSeparator:
            flush_pending();
            break;
        case Item::kColon:
            clear_pending();  // a group's name is no mailbox
            break;
        }
    }

    // The mailboxes, after the last item.
    std::vector<Mailbox> take() {
        flush_pending();
        return std::move(out_);
    }

private:
    void clear_pending() {
        pending_display_.clear();
        pending_raw_.clear();
        pending_ = false;
    }
    void flush_pending() {
        if (pending_) {
            pending_raw_.pop_back();
            drop(pending_raw_);
        }
        clear_pending();
    }
    void drop(std::string_view text) const {
        if (warn_)
            NOTIFY_LOG(kLogWarning, "%sMailbox without an address dropped: %s", std::string(text).c_str());
    }

    bool warn_;
    bool pending_ = false;         // words are waiting
    std::string pending_display_;  // their display name
    std::string pending_raw_;      // their text as written, each followed by a blank
    std::vector<Mailbox> out_;
};

// ---- header form ------------------------------------------------------------------

// RFC 5322, section 2.1.1: lines of at most 78 characters, and never more
// than 998; RFC 2047, section 2: 76 for a line with an encoded word, and
// encoded words of at most 75. 42 bytes (a multiple of 3, so that only a
// word's last group is padded) give words of 68 characters, which fit after
// "From: " too.
constexpr std::size_t kMaxLine = 78;
constexpr std::size_t kMaxEncodedLine = 76;
constexpr std::size_t kWordBytes = 42;
// The longest atom or quoted string of a name written as it is: with
// "From: " before it (a name's pieces carry no comma) a line of 998.
constexpr std::size_t kMaxPlainPiece = 998 - (sizeof("From: ") - 1);

// RFC 5322, section 3.2.3: atext.
bool is_atext(char c) { return g_ascii_isalnum(c) || std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr; }

bool needs_encoding(const std::string &name) {
    for (unsigned char c : name)
        if (c < 0x20 || c >= 0x7f)
            return true;
    return false;
}

// An atom that a line can hold as it is, and that a reader cannot take for
// an encoded word.
bool is_plain_word(const std::string &word) {
    return !word.empty() && word.size() <= kMaxPlainPiece && word.find("=?") == std::string::npos &&
           std::all_of(word.begin(), word.end(), is_atext);
}

// A phrase of such atoms separated by single blanks needs no quotes.
bool is_plain_phrase(const std::string &name) {
    bool previous_blank = true;
    std::size_t word = 0;
    for (char c : name) {
        if (c == ' ') {
            if (previous_blank)
                return false;
            previous_blank = true;
            word = 0;
        } else if (is_atext(c) && ++word <= kMaxPlainPiece) {
            previous_blank = false;
        } else {
            return false;
        }
    }
    return !previous_blank;
}

// A piece of a header form. Lines holding "=?" are kept to the shorter limit
// of lines with encoded words, whatever piece holds it: a reader may take it
// for the start of one.
struct Piece {
    explicit Piece(std::string t) : text(std::move(t)), encoded(text.find("=?") != std::string::npos) {}
    std::string text;
    bool encoded;
};

// Where the encoded word that starts at p of [p, end) ends: all of it when
// it fits one word; else after the last blank that lets the word fit, so
// that words break only where the text has a blank; else, inside a word
// longer than an encoded word can hold, after the last whole character that
// fits.
const char *encoded_word_end(const char *p, const char *end) {
    if (static_cast<std::size_t>(end - p) <= kWordBytes)
        return end;
    const char *limit = p + kWordBytes;
    const char *q = limit;
    while (q > p + 1 && q[-1] != ' ')
        --q;
    if (q == p + 1) {
        q = p;
        for (const char *next = g_utf8_next_char(q); next <= limit; next = g_utf8_next_char(q))
            q = next;
    }
    return q;
}

// The encoded words of text (valid UTF-8). A blank where two of them meet
// ends the first one: the blank between two encoded words is no part of
// the text (RFC 2047, section 6.2).
void append_encoded_words(std::vector<Piece> &pieces, const std::string &text) {
    const char *p = text.c_str();
    const char *end = p + text.size();
    while (p < end) {
        const char *q = encoded_word_end(p, end);
        GCharPtr b64(g_base64_encode(reinterpret_cast<const guchar *>(p), static_cast<gsize>(q - p)));
        pieces.emplace_back(std::string("=?utf-8?b?") + b64.get() + "?=");
        p = q;
    }
}

// A name that needs encoded words, as a phrase of atoms and encoded words.
// Its atoms between single blanks stay as they are, and every other run of
// its words, with the blanks inside and at its ends, becomes encoded words.
// Readers take the blank between an atom and an encoded word as the text's
// blank, but disagree about one between two encoded words (RFC 2047,
// section 6.2 drops it; Python's address parser shows it), so two meet only
// inside a run longer than one encoded word.
void append_phrase(std::vector<Piece> &pieces, const std::string &name) {
    GCharPtr valid(g_utf8_make_valid(name.c_str(), static_cast<gssize>(name.size())));
    const std::string text(valid.get());
    struct Word {
        std::size_t start, end;  // the word's bytes
        bool plain;
    };
    std::vector<Word> words;
    std::size_t i = text.find_first_not_of(' ');
    while (i != std::string::npos) {
        const std::size_t end = std::min(text.find(' ', i), text.size());
        words.push_back(Word {i, end, false});
        i = text.find_first_not_of(' ', end);
    }
    for (std::size_t k = 0; k < words.size(); ++k) {
        const Word &w = words[k];
        const bool single_before = k == 0 ? w.start == 0 : w.start - words[k - 1].end == 1;
        const bool single_after =
            k + 1 == words.size() ? w.end == text.size() : words[k + 1].start - w.end == 1;
        words[k].plain =
            single_before && single_after && is_plain_word(text.substr(w.start, w.end - w.start));
    }
    std::size_t k = 0;
    std::size_t run_start = 0;  // where the next encoded run begins
    while (k < words.size() || run_start < text.size()) {
        if (k < words.size() && words[k].plain) {
            pieces.emplace_back(text.substr(words[k].start, words[k].end - words[k].start));
            run_start = words[k].end + 1;
            ++k;
            continue;
        }
        std::size_t j = k;
        while (j < words.size() && !words[j].plain)
            ++j;
        // The run ends before the blank of a plain word after it, else with
        // the text.
        const std::size_t run_end = j < words.size() ? words[j].start - 1 : text.size();
        append_encoded_words(pieces, text.substr(run_start, run_end - run_start));
        run_start = run_end + 1;
        k = j;
    }
}

// Whether an addr-spec reads back as itself without angle brackets: only
// atext, dots and "@" outside its quoted strings and literals (an
// angle-addr may hold more, such as a comma, that would split it).
bool stands_bare(const std::string &addr) {
    std::size_t i = 0;
    while (i < addr.size()) {
        const std::size_t span = closed_span_end(addr, i);
        if (span != i) {
            i = span;
        } else {
            if (!is_atext(addr[i]) && addr[i] != '.' && addr[i] != '@')
                return false;
            ++i;
        }
    }
    return true;
}

// The pieces of one mailbox's header form; one blank between two of them
// is where a line may be folded.
std::vector<Piece> mailbox_pieces(const Mailbox &m) {
    std::vector<Piece> pieces;
    const std::string &name = m.display_name;
    if (name.empty() && stands_bare(m.addr_spec)) {
        pieces.emplace_back(m.addr_spec);
        return pieces;
    }
    if (name.empty()) {
        pieces.emplace_back("<" + m.addr_spec + ">");
        return pieces;
    }
    std::string quoted;
    if (!needs_encoding(name) && !is_plain_phrase(name)) {
        quoted = "\"";
        for (char c : name) {
            if (c == '"' || c == '\\')
                quoted.push_back('\\');
            quoted.push_back(c);
        }
        quoted += "\"";
    }
    if (needs_encoding(name) || quoted.size() > kMaxPlainPiece) {
        append_phrase(pieces, name);
    } else if (quoted.empty()) {
        std::size_t start = 0;
        while (start <= name.size()) {
            const std::size_t blank = std::min(name.find(' ', start), name.size());
            pieces.emplace_back(name.substr(start, blank - start));
            start = blank + 1;
        }
    } else {
        pieces.emplace_back(quoted);
    }
    pieces.emplace_back("<" + m.addr_spec + ">");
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
        if (line_content_ && !fits({piece}))
            fold();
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
        if (!g_ascii_isalnum(c) && c != '-' && c != '.')
            return false;
    return true;
}

// The domain of an addr-spec: what follows its last "@".
std::string domain_of(const std::string &addr) {
    const std::size_t at = addr.rfind('@');
    return at == std::string::npos ? std::string() : addr.substr(at + 1);
}

}  // namespace

std::vector<Mailbox> parse_address_list(const char *text, bool warn_dropped) noexcept {
    std::vector<Mailbox> out;
    try {
        if (text != nullptr) {
            const std::string_view s(text);
            Assembler assembler(warn_dropped, s.size());
            tokenize(s, assembler);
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
            if (k + 1 < mailboxes.size())
                pieces.back().text += ",";
            // A mailbox that does not fit where the line is starts a line of
            // its own; only one longer than a line is folded inside.
            if (writer.line_has_content() && !writer.fits(pieces))
                writer.fold();
            for (const Piece &piece : pieces)
                writer.add(piece);
        }
        std::string text = writer.take();
        if (mailboxes.empty())
            text += " ";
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
        if (!host.empty() && host.back() == '.')
            host.pop_back();
        if (host.find('.') != std::string::npos && is_usable_domain(host)) {
            domain = g_strdup(host.c_str());
        } else if (sender != nullptr) {
            const std::string d = domain_of(sender);
            if (is_usable_domain(d))
                domain = g_strdup(d.c_str());
        }
    } catch (...) {
        g_free(domain);
        domain = nullptr;
    }
    return domain;
}

gchar *mail_domain(const char *email_from) noexcept {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0)
        host[0] = '\0';
    GCharPtr line(take_first_line(email_from));
    const std::vector<Mailbox> from = parse_address_list(line.get(), false);
    return choose_mail_domain(host, from.empty() ? nullptr : from.front().addr_spec.c_str());
}

gchar *new_message_id(const char *domain) noexcept {
    unsigned char bytes[16];
    if (!random_bytes(bytes, sizeof bytes))
        return nullptr;
    char hex[2 * sizeof bytes + 1];
    for (std::size_t i = 0; i < sizeof bytes; ++i)
        g_snprintf(hex + 2 * i, 3, "%02x", bytes[i]);
    return g_strdup_printf("<%s@%s>", hex, domain != nullptr ? domain : "localhost");
}

}  // namespace notify
