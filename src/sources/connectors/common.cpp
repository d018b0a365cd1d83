// What every personal-data source shares: the windower and the time and text helpers.
#include <utility>

#include "connectors.hpp"
#include "timefmt.hpp"
#include "unicode.hpp"

namespace connectors {

namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string fmt_time(std::int64_t unix_s, std::string_view pattern) { return timefmt::format(unix_s, pattern); }

std::string date_range(std::int64_t start_s, std::int64_t end_s) {
    const bool same_day = fmt_time(start_s, "%F") == fmt_time(end_s, "%F");
    return fmt_time(start_s, "%Y-%m-%d %H:%M") + "\xE2\x80\x93" +  // U+2013
           fmt_time(end_s, same_day ? "%H:%M" : "%Y-%m-%d %H:%M");
}

std::string truncate(std::string_view text, std::size_t limit_bytes) {
    if (text.size() <= limit_bytes) return std::string(text);
    // The byte at the cut is dropped too, which leaves room for the ellipsis' first bytes.
    std::size_t cut = limit_bytes < 2 ? 0 : limit_bytes - 1;
    while (cut > 0 && is_continuation_byte(text[cut])) --cut;
    std::string out(text.substr(0, cut));
    out += kEllipsis;
    return out;
}

std::string clip_text(std::string_view text, std::size_t max_bytes, bool drop_object_replacement) {
    std::string kept;
    std::size_t white_from = std::string::npos;  // where the kept text's trailing white space begins
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = unicode::next_char(text, i);
        if (drop_object_replacement && c == 0xFFFC) continue;
        const bool white = unicode::is_white_space(c);
        if (white && kept.empty()) continue;
        if (kept.size() >= max_bytes) {
            // Only a character that is not white space shows the end was cut; white space up to
            // the end of the text is trimmed.
            if (white) continue;
            return kept;
        }
        if (!white) {
            white_from = std::string::npos;
        } else if (white_from == std::string::npos) {
            white_from = kept.size();
        }
        unicode::append_utf8(kept, c);
    }
    if (white_from != std::string::npos) kept.resize(white_from);
    return kept;
}

Windower::Windower(std::string key, std::string display_name)
    : key_(std::move(key)), display_name_(std::move(display_name)) {}

void Windower::push(std::int64_t id, std::int64_t unix_s, std::string_view who, std::string_view text) {
    // A huge message costs no more than what its line can show.
    const std::string trimmed = clip_text(text, max_text_bytes);
    if (trimmed.empty()) return;

    std::string line = "[" + fmt_time(unix_s, "%H:%M") + "] ";
    line += who;
    line += ": ";
    line += trimmed;
    if (line.size() > max_window_bytes) line = truncate(line, max_window_bytes);

    // A message older than the previous one never opens a window by the gap. Times come from
    // other applications' files, so the difference is taken where it cannot overflow: when
    // unix_s > last_s it lies in (0, 2^64) and is exact in unsigned arithmetic.
    const bool gap = open_ && unix_s > open_->last_s &&
                     static_cast<std::uint64_t>(unix_s) - static_cast<std::uint64_t>(open_->last_s) >
                         static_cast<std::uint64_t>(max_gap_s);
    if (open_ && (gap || open_->text.size() + line.size() >= max_window_bytes)) {
        flush();
    }
    if (!open_) open_ = Open{{}, id, unix_s, unix_s, 0, 0};

    if (!open_->text.empty()) open_->text += '\n';
    open_->text += line;
    open_->last_s = unix_s;
    open_->chars += unicode::char_count(trimmed);
    open_->messages += 1;
}

void Windower::flush() {
    if (!open_) return;
    Open window = std::move(*open_);
    open_.reset();
    if (window.chars < min_window_chars) return;
    windows_.push_back(Window{
        key_ + "/" + std::to_string(window.first_id),
        display_name_ + " \xC2\xB7 " + date_range(window.first_s, window.last_s),  // U+00B7
        std::move(window.text),
        window.last_s,
        window.messages,
    });
}

Group Windower::finish() {
    flush();
    Group group{std::move(key_), std::move(windows_)};
    key_.clear();
    windows_.clear();
    return group;
}

}  // namespace connectors
