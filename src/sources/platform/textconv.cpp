/*
 * Turns a word-processor file into plain UTF-8 text, choosing the reader from the file's first
 * bytes rather than its name. RTF is read whole and parsed by RtfReader; a zip archive is opened
 * with libzip and its body part is scanned by scan_xml, which feeds a DocxText or OdtText visitor;
 * an OLE file is handed to catdoc through the caller's process::Runner. Every reader writes into a
 * BoundedText, whose full() the RTF loop and the XML scan check so that they stop early. Input
 * size is bounded separately by kMaxInputBytes, and every error names the file.
 */
#include "platform/textconv.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/descriptor.hpp"
#include "platform/process.hpp"
#include "unicode.hpp"

namespace textconv {

namespace {

using std::filesystem::path;

// Written for a numeric entity that does not parse, for a lone RTF low surrogate, and for a high
// surrogate not followed by its low half.
constexpr char32_t kReplacement = 0xFFFD;
// How long catdoc may take over one file.
constexpr std::chrono::seconds kCatdocTimeLimit{30};

// Text that stops growing once it holds more than `max_chars` characters. Characters are
// counted by their first bytes; stray continuation bytes count as none, so bytes are bounded
// too (four per character at most, as in UTF-8): a text cut by either bound holds more
// characters than asked for once invalid bytes have each become U+FFFD.
class BoundedText {
public:
    // The byte bound is four bytes per character plus four; the test against (SIZE_MAX - 8) / 4
    // keeps that product from overflowing and drops the byte bound instead. Example: max_chars 10
    // gives max_bytes_ 44.
    explicit BoundedText(std::size_t max_chars)
        : max_chars_(max_chars), max_bytes_(max_chars > (SIZE_MAX - 8) / 4 ? SIZE_MAX : max_chars * 4 + 4) {}

    // Strictly greater, so the text reaches max_chars + 1 characters. With max_chars 2 and input
    // "ab" followed by a two-byte character, the lead byte makes chars_ 3 and its continuation
    // byte is then refused, leaving the last character cut.
    bool full() const { return chars_ > max_chars_ || text_.size() > max_bytes_; }

    void push(char c) {
        if (full()) return;
        text_ += c;
        // Bytes of the form 10xxxxxx continue a character and add nothing to chars_.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars_;
    }
    void append(std::string_view s) {
        for (const char c : s) {
            // Stops walking a long input once the bound is passed, instead of visiting every
            // remaining byte.
            if (full()) return;
            push(c);
        }
    }
    void append(std::size_t count, char c) {
        for (std::size_t k = 0; k < count && !full(); ++k) push(c);
    }
    // Moves the text out; call it once, after the last append.
    std::string take() { return std::move(text_); }

private:
    std::string text_;
    std::size_t chars_ = 0;
    std::size_t max_chars_;
    std::size_t max_bytes_;
};

// Encodes into a temporary first so that the bytes pass through BoundedText and are counted and
// bounded like any others.
void append_utf8(BoundedText& out, char32_t c) {
    std::string bytes;
    unicode::append_utf8(bytes, c);
    out.append(bytes);
}

// Returns empty when s holds only ASCII white space; otherwise find_last_not_of cannot be npos,
// because at least one character was found.
std::string trim_ascii(std::string_view s) {
    constexpr std::string_view kSpace = " \t\r\n\f\v";
    const std::size_t first = s.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return std::string(s.substr(first, s.find_last_not_of(kSpace) - first + 1));
}

// Every message has the form "<path>: <what>".
error::Error failure(const path& file, std::string_view what) {
    return error::Error::other(file.string() + ": " + std::string(what));
}

error::Error too_large(const path& file) { return error::Error::other(file.string() + " is too large to read"); }

// ---- Files ----

// Up to `max_bytes` of the file from its start.
Result<std::string> read_file(const path& file, std::size_t max_bytes) {
    // O_CLOEXEC keeps the descriptor from being inherited by child processes started elsewhere in
    // the program.
    const descriptor::Owned fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return failure(file, std::string("cannot open: ") + std::strerror(errno));
    std::string data;
    // Sized once: growing by doubling would hold up to twice the file.
    if (struct stat st {}; ::fstat(fd.get(), &st) == 0 && st.st_size > 0) {
        // When fstat fails or reports size 0, as for pipes, nothing is reserved and the loop still
        // reads to the end.
        data.reserve(std::min(static_cast<std::size_t>(st.st_size), max_bytes));
    }
    std::array<char, 64 * 1024> buf;
    // Each read asks for at most the bytes still allowed, so data never exceeds max_bytes. convert
    // asks for kMaxInputBytes + 1 so that an oversized file shows up as one byte too many, without
    // the whole file being read.
    while (data.size() < max_bytes) {
        const ssize_t n = ::read(fd.get(), buf.data(), std::min(buf.size(), max_bytes - data.size()));
        // A read interrupted by a signal is retried rather than reported.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failure(file, std::string("cannot read: ") + std::strerror(errno));
        if (n == 0) break;
        data.append(buf.data(), static_cast<std::size_t>(n));
    }
    return data;
}

// ---- XML ----

// Just enough XML for the body parts of DOCX and ODT: elements by local name (prefixes dropped,
// since producers all use the customary ones), attributes, character data with the predefined
// and numeric entities. No DTD is read, so no entity of the file's own is ever expanded.
struct XmlTag {
    // Attributes past this many are skipped: no element this reader cares about has more, and a
    // tag of millions would cost far more memory than its bytes.
    static constexpr std::size_t kMaxAttributes = 64;

    // A view into the scanned XML, valid only during the start callback. Attribute names are views
    // too, while attribute values are decoded into their own strings.
    std::string_view name;
    std::vector<std::pair<std::string_view, std::string>> attributes;
    bool self_closing = false;

    // The first attribute with this local name wins, so of two duplicates the later one is never
    // seen.
    std::optional<std::string_view> attribute(std::string_view local) const {
        for (const auto& [n, v] : attributes) {
            if (n == local) return v;
        }
        return std::nullopt;
    }
};

// scan_xml calls start for each opening tag, end for each closing tag, and end again right after
// start for a self-closing one. text receives decoded character data, and CDATA sections as they
// stand.
class XmlVisitor {
public:
    virtual ~XmlVisitor() = default;
    virtual void start(const XmlTag& tag) = 0;
    virtual void end(std::string_view name) = 0;
    virtual void text(std::string_view text) = 0;
    // True once the visitor wants nothing more: the scan ends there, as if the text had.
    virtual bool full() const = 0;
};

// Keeps what follows the last colon: "w:t" gives "t" and "a:b:c" gives "c".
std::string_view local_name(std::string_view qualified) {
    const std::size_t colon = qualified.rfind(':');
    return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// An entity is at most 11 bytes between '&' and ';'. A longer or unterminated one keeps the '&'
// literally and resumes right after it, and an unknown named entity is copied as written. "&#65;"
// and "&#x41;" both give 'A'.
std::string decode_entities(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t amp = s.find('&', i);
        if (amp == std::string_view::npos) {
            out.append(s.substr(i));
            break;
        }
        out.append(s.substr(i, amp - i));
        const std::size_t semi = s.find(';', amp);
        // Example: "a & b" has no ';' after the '&', so the '&' is kept and the scan goes on from
        // the space.
        if (semi == std::string_view::npos || semi - amp > 12) {
            out += '&';
            i = amp + 1;
            continue;
        }
        const std::string_view name = s.substr(amp + 1, semi - amp - 1);
        i = semi + 1;
        if (name == "amp") out += '&';
        else if (name == "lt") out += '<';
        else if (name == "gt") out += '>';
        else if (name == "quot") out += '"';
        else if (name == "apos") out += '\'';
        else if (name.size() > 1 && name[0] == '#') {
            const bool hex = name[1] == 'x' || name[1] == 'X';
            const std::string_view digits = name.substr(hex ? 2 : 1);
            std::uint32_t code = 0;
            const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
            // Every digit must be consumed and at least one must exist: "&#x;" and "&#12a;" give
            // U+FFFD, and so does a value too large for 32 bits, through from_chars' range error.
            const bool whole = ec == std::errc() && end == digits.data() + digits.size() && !digits.empty();
            unicode::append_utf8(out, whole ? static_cast<char32_t>(code) : kReplacement);
        } else {
            out.append(s.substr(amp, semi + 1 - amp));
        }
    }
    return out;
}

// False when the text is not well-formed enough to read.
bool scan_xml(std::string_view xml, XmlVisitor& visitor) {
    // i is the one cursor shared by both lambdas. skip_past moves i past the terminator, or leaves
    // it where it is and returns false when the terminator is missing.
    std::size_t i = 0;
    const auto skip_past = [&](std::string_view terminator) {
        const std::size_t end = xml.find(terminator, i);
        if (end == std::string_view::npos) return false;
        i = end + terminator.size();
        return true;
    };
    const auto skip_space = [&] {
        while (i < xml.size() && is_xml_space(xml[i])) ++i;
    };

    // A scan that stops because the visitor is full still returns true, so a cut text is not
    // treated as damaged. Closing names are never matched against opening ones.
    while (i < xml.size() && !visitor.full()) {
        if (xml[i] != '<') {
            // Character data runs to the next '<' or to the end of input, so text before the first
            // tag or after the last one is passed on too.
            const std::size_t lt = std::min(xml.find('<', i), xml.size());
            visitor.text(decode_entities(xml.substr(i, lt - i)));
            i = lt;
            continue;
        }
        const std::string_view rest = xml.substr(i);
        if (rest.starts_with("<?")) {
            if (!skip_past("?>")) return false;
        } else if (rest.starts_with("<!--")) {
            if (!skip_past("-->")) return false;
        } else if (rest.starts_with("<![CDATA[")) {
            // Nine is the length of "<![CDATA["; after skip_past, i is past "]]>", so i - 3 is
            // where that terminator starts.
            const std::size_t begin = i + 9;
            if (!skip_past("]]>")) return false;
            visitor.text(xml.substr(begin, i - 3 - begin));
        } else if (rest.starts_with("<!")) {
            // A document type declaration, possibly with an internal subset in brackets.
            int brackets = 0;
            // The bracket count keeps a '>' inside an internal subset from ending the declaration.
            // Its content is skipped and never used.
            ++i;
            while (i < xml.size() && !(xml[i] == '>' && brackets == 0)) {
                if (xml[i] == '[') ++brackets;
                if (xml[i] == ']') --brackets;
                ++i;
            }
            if (i >= xml.size()) return false;
            ++i;
        } else if (rest.starts_with("</")) {
            const std::size_t gt = xml.find('>', i);
            if (gt == std::string_view::npos) return false;
            // The name runs from after "</" to the '>', with trailing white space trimmed.
            std::string_view name = xml.substr(i + 2, gt - i - 2);
            while (!name.empty() && is_xml_space(name.back())) name.remove_suffix(1);
            if (name.empty()) return false;
            visitor.end(local_name(name));
            i = gt + 1;
        } else {
            // The element name ends at white space, '/' or '>'; an empty name fails the scan.
            ++i;
            const std::size_t name_start = i;
            while (i < xml.size() && !is_xml_space(xml[i]) && xml[i] != '/' && xml[i] != '>') ++i;
            XmlTag tag;
            tag.name = local_name(xml.substr(name_start, i - name_start));
            if (tag.name.empty()) return false;
            for (;;) {
                skip_space();
                // Input that ends inside a tag is malformed.
                if (i >= xml.size()) return false;
                if (xml[i] == '>') {
                    ++i;
                    break;
                }
                if (xml[i] == '/') {
                    // A '/' inside a tag must be followed directly by '>'.
                    if (i + 1 >= xml.size() || xml[i + 1] != '>') return false;
                    tag.self_closing = true;
                    i += 2;
                    break;
                }
                const std::size_t attr_start = i;
                while (i < xml.size() && !is_xml_space(xml[i]) && xml[i] != '=' && xml[i] != '>' && xml[i] != '/') ++i;
                const std::string_view attr_name = xml.substr(attr_start, i - attr_start);
                skip_space();
                // Every attribute needs '=' and a quoted value, so a bare attribute such as "<a
                // b>" fails the whole scan.
                if (attr_name.empty() || i >= xml.size() || xml[i] != '=') return false;
                ++i;
                skip_space();
                if (i >= xml.size() || (xml[i] != '"' && xml[i] != '\'')) return false;
                const char quote = xml[i++];
                // The value ends at the next quote of the same kind, so the other kind may appear
                // inside it.
                const std::size_t close = xml.find(quote, i);
                if (close == std::string_view::npos) return false;
                // Attributes past the limit are still parsed, so the tag's syntax is checked, but
                // they are not stored.
                if (tag.attributes.size() < XmlTag::kMaxAttributes) {
                    tag.attributes.emplace_back(local_name(attr_name), decode_entities(xml.substr(i, close - i)));
                }
                i = close + 1;
            }
            visitor.start(tag);
            // Pairing start with end keeps the visitors' depth counters balanced for self-closing
            // elements.
            if (tag.self_closing) visitor.end(tag.name);
        }
    }
    return true;
}

// word/document.xml: the text of runs ("t"), their tabs and breaks, and a line end per paragraph.
class DocxText final : public XmlVisitor {
public:
    explicit DocxText(std::size_t max_chars) : out_(max_chars) {}

    // Once inside a Fallback element, every start increments skip_depth_ and every end decrements
    // it, so the Fallback's own end returns it to zero.
    void start(const XmlTag& tag) override {
        if (skip_depth_ > 0) {
            ++skip_depth_;
            return;
        }
        // Text boxes come twice, as drawing and as VML fallback; the fallback is left out.
        if (tag.name == "Fallback") {
            skip_depth_ = 1;
            return;
        }
        // Tabs and breaks count only inside a run, so tab elements elsewhere, such as tab-stop
        // definitions, add nothing.
        if (tag.name == "r") ++run_depth_;
        else if (tag.name == "t") ++text_depth_;
        else if (run_depth_ > 0 && tag.name == "tab") out_.push('\t');
        else if (run_depth_ > 0 && (tag.name == "br" || tag.name == "cr")) out_.push('\n');
    }
    void end(std::string_view name) override {
        if (skip_depth_ > 0) {
            --skip_depth_;
            return;
        }
        // The counters never go below zero, because an unmatched end is ignored. Each paragraph
        // end adds one '\n', even for an empty paragraph.
        if (name == "r" && run_depth_ > 0) --run_depth_;
        else if (name == "t" && text_depth_ > 0) --text_depth_;
        else if (name == "p") out_.push('\n');
    }
    void text(std::string_view text) override {
        // Only character data inside a "t" element is text; everything else between tags is
        // dropped.
        if (skip_depth_ == 0 && text_depth_ > 0) out_.append(text);
    }
    bool full() const override { return out_.full(); }
    std::string take() { return out_.take(); }

private:
    BoundedText out_;
    int run_depth_ = 0;
    int text_depth_ = 0;
    int skip_depth_ = 0;
};

// content.xml: paragraphs and headings of the body, with ODF's white-space rules (runs of
// white space are one space, none at a paragraph's start or end; "s", "tab" and "line-break"
// elements stand for the white space that matters). Comments and tracked deletions are left out.
class OdtText final : public XmlVisitor {
public:
    explicit OdtText(std::size_t max_chars) : out_(max_chars) {}

    // Annotations and tracked changes are skipped by the same depth counting that DocxText uses.
    void start(const XmlTag& tag) override {
        if (skip_depth_ > 0) {
            ++skip_depth_;
            return;
        }
        if (tag.name == "annotation" || tag.name == "tracked-changes") {
            skip_depth_ = 1;
            return;
        }
        // Nothing before the body element, such as styles or declarations, is read.
        if (tag.name == "body") in_body_ = true;
        if (!in_body_) return;
        // Nested paragraphs each add to para_depth_ and each restart the white-space state.
        if (tag.name == "p" || tag.name == "h") {
            ++para_depth_;
            at_para_start_ = true;
            pending_space_ = false;
            return;
        }
        if (para_depth_ == 0) return;
        // An unparsable or negative "c" keeps the count at 1, and "c" of 0 gives no space. The
        // count is clamped, so c="5000" gives 1024 spaces.
        if (tag.name == "s") {
            std::size_t count = 1;
            if (const auto c = tag.attribute("c")) {
                std::size_t n = 0;
                const auto [end, ec] = std::from_chars(c->data(), c->data() + c->size(), n);
                if (ec == std::errc() && end == c->data() + c->size()) count = n;
            }
            // A collapsed space waiting from earlier text goes first. Unlike plain white space,
            // "s" counts at a paragraph's start too.
            flush_space();
            out_.append(std::min(count, kMaxSpaceRepeat), ' ');
            at_para_start_ = false;
        } else if (tag.name == "tab") {
            flush_space();
            out_.push('\t');
            at_para_start_ = false;
        } else if (tag.name == "line-break") {
            // After a line break, white space that follows is dropped as at a paragraph's start.
            out_.push('\n');
            pending_space_ = false;
            at_para_start_ = true;
        }
    }
    void end(std::string_view name) override {
        if (skip_depth_ > 0) {
            --skip_depth_;
            return;
        }
        if (name == "body") in_body_ = false;
        // Each closing p or h inside the body ends one paragraph, nested ones included.
        if (in_body_ && para_depth_ > 0 && (name == "p" || name == "h")) {
            --para_depth_;
            out_.push('\n');
            pending_space_ = false;
            at_para_start_ = true;
        }
    }
    // White space only marks a space as pending, and the space is written before the next
    // non-space character. Example: "  a  b  " gives "a b", with no leading or trailing space.
    void text(std::string_view text) override {
        if (skip_depth_ > 0 || !in_body_ || para_depth_ == 0) return;
        for (const char c : text) {
            if (is_xml_space(c)) {
                pending_space_ = !at_para_start_;
                continue;
            }
            flush_space();
            out_.push(c);
            at_para_start_ = false;
        }
    }
    bool full() const override { return out_.full(); }
    std::string take() { return out_.take(); }

private:
    void flush_space() {
        if (pending_space_) out_.push(' ');
        pending_space_ = false;
    }

    BoundedText out_;
    bool in_body_ = false;
    int para_depth_ = 0;
    int skip_depth_ = 0;
    bool at_para_start_ = true;
    bool pending_space_ = false;
};

// ---- Zip archives ----

struct ZipDiscard {
    // The archive is opened read-only, so closing it with zip_discard writes nothing back.
    void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipDiscard>;

struct ZipFileClose {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// libzip's numeric error code is turned into its message through a temporary zip_error_t.
Result<ZipArchive> open_zip(const path& file) {
    int code = 0;
    zip_t* z = zip_open(file.c_str(), ZIP_RDONLY, &code);
    if (!z) {
        zip_error_t err;
        zip_error_init_with_code(&err, code);
        std::string text = std::string("damaged zip archive (") + zip_error_strerror(&err) + ")";
        zip_error_fini(&err);
        return failure(file, text);
    }
    return ZipArchive(z);
}

// zip_name_locate gives the entry's index, or -1 when the name is absent.
bool has_entry(zip_t* z, const char* name) { return zip_name_locate(z, name, 0) >= 0; }

Result<std::string> read_entry(zip_t* z, const char* name, const path& file, std::string_view format) {
    // The declared size is checked first, so a zip bomb is refused without inflating any of it;
    // the read below is bounded as well, since the declaration may lie.
    zip_stat_t st;
    zip_stat_init(&st);
    // When zip_stat fails or gives no size, this check is skipped and only the bounded read below
    // protects memory.
    if (zip_stat(z, name, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) != 0 && st.size > kMaxInputBytes) {
        return too_large(file);
    }
    std::unique_ptr<zip_file_t, ZipFileClose> f(zip_fopen(z, name, 0));
    if (!f) {
        return failure(file, "damaged " + std::string(format) + " document (" + name + ": " + zip_strerror(z) + ")");
    }
    std::string data;
    // Reserved only when the size is declared, which the check above has kept at or below
    // kMaxInputBytes.
    if ((st.valid & ZIP_STAT_SIZE) != 0) data.reserve(static_cast<std::size_t>(st.size));
    std::array<char, 64 * 1024> buf;
    for (;;) {
        const zip_int64_t n = zip_fread(f.get(), buf.data(), buf.size());
        if (n < 0) {
            return failure(file, "damaged " + std::string(format) + " document (" + name + ": " +
                                     zip_file_strerror(f.get()) + ")");
        }
        if (n == 0) break;
        // The running total is checked before appending, so data never holds more than
        // kMaxInputBytes.
        if (data.size() + static_cast<std::size_t>(n) > kMaxInputBytes) return too_large(file);
        data.append(buf.data(), static_cast<std::size_t>(n));
    }
    return data;
}

// Reads the entry, scans it with a fresh Visitor bounded to max_chars, and returns that visitor's
// text, cut or not. Only XML the scan cannot read becomes an error.
template <class Visitor>
Result<std::string> xml_text(zip_t* z, const char* entry, const path& file, std::string_view format,
                             std::size_t max_chars) {
    Result<std::string> xml = read_entry(z, entry, file, format);
    if (!xml) return xml.take_error();
    Visitor visitor(max_chars);
    if (!scan_xml(*xml, visitor)) {
        return failure(file, "damaged " + std::string(format) + " document (malformed XML in " + entry + ")");
    }
    return visitor.take();
}

// ---- Legacy Word ----

Result<std::string> doc_text(const path& file, process::Runner& runner, std::size_t max_chars) {
    process::Command cmd;
    // -w: a paragraph per line, as the other formats give it; -d: UTF-8 whatever the locale.
    cmd.argv = {"catdoc", "-d", "utf-8", "-w", file.string()};
    cmd.time_limit = kCatdocTimeLimit;
    // What is kept of the text at most, plus a character: more is cut, not an error.
    cmd.stdout_max_bytes = max_chars > (SIZE_MAX - 8) / 4 ? SIZE_MAX : max_chars * 4 + 4;
    Result<process::Output> out = runner.run(cmd);
    if (!out) return failure(file, "cannot run catdoc to read this Word document (" + out.error().display() + ")");
    // A time-out is reported without any of catdoc's output.
    if (out->timed_out) return error::Error::other(file.string() + " took too long to read");
    // Output that was cut is not an error and its exit status is not checked; BoundedText brings
    // it down to the character bound.
    if (out->out_cut) {
        BoundedText text(max_chars);
        text.append(out->out);
        return text.take();
    }
    if (!out->success()) {
        // catdoc's own stderr explains the failure when it has any; otherwise the runner describes
        // how the process ended.
        std::string why = trim_ascii(out->err);
        if (why.empty()) why = out->describe();
        return failure(file, "catdoc could not read this Word document: " + why);
    }
    return std::move(out->out);
}

// ---- RTF ----

// Windows-1252's 0x80-0x9F; the rest of the upper half is Latin-1. Holes are U+FFFD.
constexpr std::array<char16_t, 32> kCp1252High = {
    0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};

// Bytes 0x80 to 0x9F are looked up in the table, and every other byte is its own code point, so
// 0xE9 gives U+00E9.
char32_t from_cp1252(unsigned char b) {
    if (b >= 0x80 && b <= 0x9F) return kCp1252High[b - 0x80];
    return b;
}

// A listed word marks the rest of its group as skipped; the mark ends when the group's state is
// restored at '}'.
bool is_skipped_destination(std::string_view word) {
    static const std::unordered_set<std::string_view> kSkipped = {
        "fonttbl",   "colortbl",    "stylesheet",   "info",      "pict",           "listtable",
        "listoverridetable", "revtbl", "rsidtbl",   "xmlnstbl",  "themedata",      "colorschememapping",
        "datastore", "latentstyles", "fldinst",     "filetbl",   "pgdsctbl",       "generator",
        "objdata",   "header",      "headerl",      "headerr",   "headerf",        "footer",
        "footerl",   "footerr",     "footerf",      "private"};
    return kSkipped.contains(word);
}

std::optional<char32_t> special_character(std::string_view word) {
    struct Entry {
        std::string_view word;
        char32_t c;
    };
    static constexpr Entry kSpecial[] = {
        {"par", U'\n'},       {"line", U'\n'},      {"sect", U'\n'},    {"page", U'\n'},
        {"row", U'\n'},       {"tab", U'\t'},       {"cell", U'\t'},    {"emdash", 0x2014},
        {"endash", 0x2013},   {"lquote", 0x2018},   {"rquote", 0x2019}, {"ldblquote", 0x201C},
        {"rdblquote", 0x201D}, {"bullet", 0x2022},  {"emspace", 0x2003}, {"enspace", 0x2002},
        {"qmspace", 0x2005}};
    for (const Entry& e : kSpecial) {
        if (e.word == word) return e.c;
    }
    return std::nullopt;
}

class RtfReader {
public:
    // s_ is a view, so the RTF text must outlive the reader; rtf_text uses it within one
    // expression.
    RtfReader(std::string_view rtf, std::size_t max_chars) : s_(rtf), out_(max_chars) {}

    std::string read() {
        while (i_ < s_.size() && !out_.full()) {
            const char c = s_[i_++];
            if (c == '{') {
                // Groups nested past any real document's are read as if they were one: their
                // saved states would otherwise cost memory per opening brace.
                if (stack_.size() >= kMaxDepth) {
                    // These braces save no state: their closing braces only decrement flat_depth_,
                    // so a skip set inside them lasts until the enclosing real group closes.
                    ++flat_depth_;
                    group_start_ = true;
                    fallback_left_ = 0;
                    continue;
                }
                // The current state is saved and group_ itself is kept, so the new group inherits
                // skip and uc.
                stack_.push_back(group_);
                group_start_ = true;
                fallback_left_ = 0;
                continue;
            }
            // group_start_ is true only for the token right after '{', which is what lets "\*"
            // mark a group as skipped.
            const bool was_group_start = group_start_;
            group_start_ = false;
            if (c == '}') {
                if (flat_depth_ > 0) {
                    --flat_depth_;
                } else if (!stack_.empty()) {
                    group_ = stack_.back();
                    stack_.pop_back();
                }
                fallback_left_ = 0;
            } else if (c == '\\') {
                control(was_group_start);
            } else if (c == '\r' || c == '\n') {
                // Line ends in RTF source are layout of the file, not of the text.
            } else if (c == '\0') {
            } else {
                character(from_cp1252(static_cast<unsigned char>(c)));
            }
        }
        // A high surrogate left waiting at the end becomes U+FFFD.
        flush_surrogate();
        return out_.take();
    }

private:
    static constexpr std::size_t kMaxDepth = 1024;

    struct Group {
        bool skip = false;
        long uc = 1;  // fallback characters after each "\u"
    };

    // i_ points just past the backslash; a backslash at the very end is ignored.
    void control(bool at_group_start) {
        if (i_ >= s_.size()) return;
        const char c = s_[i_];
        if (is_alpha(c)) {
            control_word();
            return;
        }
        ++i_;
        switch (c) {
            case '*':
                // An ignorable destination: a reader that does not know it leaves it out.
                if (at_group_start) group_.skip = true;
                // Restored so the token after "\*" still counts as the group's first.
                group_start_ = at_group_start;
                break;
            case '\'': {
                // Without two hex digits nothing is emitted, and the bytes after the quote are
                // then read as text, so "\'zz" gives "zz".
                if (i_ + 2 > s_.size()) return;
                unsigned value = 0;
                const auto [end, ec] = std::from_chars(s_.data() + i_, s_.data() + i_ + 2, value, 16);
                if (ec != std::errc() || end != s_.data() + i_ + 2) return;
                i_ += 2;
                character(from_cp1252(static_cast<unsigned char>(value)));
                break;
            }
            case '\\':
            case '{':
            case '}': character(static_cast<unsigned char>(c)); break;
            case '~': character(0x00A0); break;
            case '_': character(0x2011); break;
            case '\r':
            case '\n': character(U'\n'); break;
            default: break;  // "\-" (optional hyphen) and unknown symbols print nothing
        }
    }

    void control_word() {
        const std::size_t start = i_;
        while (i_ < s_.size() && is_alpha(s_[i_])) ++i_;
        const std::string_view word = s_.substr(start, i_ - start);
        std::optional<long> param;
        const std::size_t num_start = i_;
        if (i_ < s_.size() && s_[i_] == '-') ++i_;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        if (i_ > num_start) {
            long value = 0;
            const auto [end, ec] = std::from_chars(s_.data() + num_start, s_.data() + i_, value);
            // A number that overflows long gives no parameter.
            if (ec == std::errc() && end == s_.data() + i_) param = value;
        }
        if (i_ < s_.size() && s_[i_] == ' ') ++i_;

        if (word == "bin") {
            // Raw bytes follow; they are data, not text, and may hold braces.
            const std::size_t n = param && *param > 0 ? static_cast<std::size_t>(*param) : 0;
            i_ = std::min(s_.size(), i_ + n);
            return;
        }
        if (word == "u" && param) {
            long v = *param;
            if (v < 0) v += 65536;
            unicode_unit(static_cast<char32_t>(v));
            // Set after the unit is handled, so the next uc characters are dropped; a "\'xx"
            // counts as one of them.
            fallback_left_ = group_.uc;
            return;
        }
        // A control word ends a run of fallback characters.
        fallback_left_ = 0;
        if (word == "uc" && param) {
            // A negative count is taken as 0. The count belongs to group_, so it ends with the
            // group.
            group_.uc = std::max(0L, *param);
        } else if (is_skipped_destination(word)) {
            group_.skip = true;
        } else if (const auto special = special_character(word)) {
            emit(*special);
        }
    }

    void character(char32_t c) {
        if (fallback_left_ > 0) {
            --fallback_left_;
            return;
        }
        emit(c);
    }

    // A high surrogate waits for the next unit, and a second high one flushes the first as U+FFFD.
    void unicode_unit(char32_t unit) {
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            flush_surrogate();
            high_surrogate_ = unit;
            return;
        }
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
            if (high_surrogate_) {
                // Example: 0xD83D then 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                const char32_t c = 0x10000 + ((*high_surrogate_ - 0xD800) << 10) + (unit - 0xDC00);
                high_surrogate_.reset();
                emit(c);
            } else {
                emit(kReplacement);
            }
            return;
        }
        emit(unit);
    }

    void emit(char32_t c) {
        // Anything emitted after a waiting high surrogate first writes U+FFFD for it.
        flush_surrogate();
        // In a skipped group nothing is written, but fallbacks and surrogates are still consumed.
        if (!group_.skip) append_utf8(out_, c);
    }

    void flush_surrogate() {
        if (!high_surrogate_) return;
        high_surrogate_.reset();
        if (!group_.skip) append_utf8(out_, kReplacement);
    }

    static bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

    std::string_view s_;
    std::size_t i_ = 0;
    BoundedText out_;
    Group group_;
    std::vector<Group> stack_;
    // Counts the open braces read past kMaxDepth.
    std::size_t flat_depth_ = 0;
    bool group_start_ = false;
    long fallback_left_ = 0;
    std::optional<char32_t> high_surrogate_;
};

// RTF files begin with this prefix.
constexpr std::string_view kRtfMagic = "{\\rtf";
constexpr std::string_view kZipMagic = "PK\x03\x04";
constexpr std::string_view kEmptyZipMagic = "PK\x05\x06";
// The longest of the four signatures, so its size is how many bytes convert reads to judge a file.
constexpr std::string_view kOleMagic = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";

}  // namespace

std::string rtf_text(std::string_view rtf, std::size_t max_chars) { return RtfReader(rtf, max_chars).read(); }

Result<std::string> convert(const path& file, process::Runner& runner, std::size_t max_chars) {
    // A file shorter than this matches no signature and is refused as not a supported format.
    Result<std::string> head = read_file(file, kOleMagic.size());
    if (!head) return head.take_error();

    if (head->starts_with(kRtfMagic)) {
        // One byte over the limit is enough to tell that the file is too large without reading all
        // of it.
        Result<std::string> rtf = read_file(file, kMaxInputBytes + 1);
        if (!rtf) return rtf.take_error();
        if (rtf->size() > kMaxInputBytes) return too_large(file);
        return rtf_text(*rtf, max_chars);
    }
    // An empty archive opens, has neither entry, and is refused with the message below.
    if (head->starts_with(kZipMagic) || head->starts_with(kEmptyZipMagic)) {
        Result<ZipArchive> zip = open_zip(file);
        if (!zip) return zip.take_error();
        // DOCX is tried first, so an archive holding both parts is read as DOCX.
        if (has_entry(zip->get(), "word/document.xml")) {
            return xml_text<DocxText>(zip->get(), "word/document.xml", file, "DOCX", max_chars);
        }
        if (has_entry(zip->get(), "content.xml")) {
            return xml_text<OdtText>(zip->get(), "content.xml", file, "ODT", max_chars);
        }
        return failure(file, "a zip archive that is neither a DOCX nor an ODT document");
    }
    if (head->starts_with(kOleMagic)) return doc_text(file, runner, max_chars);
    return failure(file, "not a DOCX, ODT, RTF or Word document");
}

}  // namespace textconv
