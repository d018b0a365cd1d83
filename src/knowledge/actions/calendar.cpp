// Adding calendar events: through Calendar's scripting, or as an iCalendar file the user
// confirms in their calendar application.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <mutex>
#include <system_error>

#include <date/date.h>

#include "actions.hpp"
#include "clocks.hpp"
#include "home.hpp"
#include "jsonutil.hpp"
#include "logging.hpp"
#include "platform/desktop.hpp"
#include "profile.hpp"
#include "timefmt.hpp"
#include "unicode.hpp"

namespace actions {

// Values reach the script only as arguments of its run handler, never inside its text.
const std::string_view kAddEventScript = R"(on run argv
  set {t, n, cal, sY, sM, sD, sH, sMi, eY, eM, eD, eH, eMi, ad} to argv
  set s to my mk(sY, sM, sD, sH, sMi)
  set e to my mk(eY, eM, eD, eH, eMi)
  tell application "Calendar"
    if cal is "" then
      set c to first calendar whose writable is true
    else
      set c to first calendar whose name is cal
    end if
    tell c to make new event at end of events with properties {summary:t, start date:s, end date:e, description:n, allday event:(ad is "1")}
    return name of c
  end tell
end run
on mk(y, mo, d, h, mi)
  set x to current date
  set day of x to 1
  set year of x to (y as integer)
  set month of x to (mo as integer)
  set day of x to (d as integer)
  set hours of x to (h as integer)
  set minutes of x to (mi as integer)
  set seconds of x to 0
  return x
end mk)";

const std::string_view kCalendarsScript =
    R"(tell application "Calendar" to set ns to name of every calendar whose writable is true
set AppleScript's text item delimiters to linefeed
return ns as text)";

namespace {

using Json = nlohmann::json;

error::Error not_a_date(std::string_view trimmed) { return error::Error::other("not a date: " + std::string(trimmed)); }

// Exactly `n` ASCII digits at `pos`.
std::optional<int> digits(std::string_view s, std::size_t pos, std::size_t n) {
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

date::local_time<std::chrono::minutes> to_chrono(const LocalTime& t) {
    const date::year_month_day ymd{date::year{t.year}, date::month{static_cast<unsigned>(t.month)},
                                   date::day{static_cast<unsigned>(t.day)}};
    return date::local_days{ymd} + std::chrono::hours{t.hour} + std::chrono::minutes{t.minute};
}

LocalTime from_chrono(date::local_time<std::chrono::minutes> t) {
    const auto days = date::floor<date::days>(t);
    const date::year_month_day ymd{days};
    const date::hh_mm_ss hms{t - days};
    return {static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
            static_cast<int>(static_cast<unsigned>(ymd.day())), static_cast<int>(hms.hours().count()),
            static_cast<int>(hms.minutes().count())};
}

// iCalendar dates have exactly four digits of year: 999 is written 0999, never 999.
std::string ics_date(const LocalTime& t) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d%02d%02d", t.year, t.month, t.day);
    return buf;
}
std::string ics_date_time(const LocalTime& t) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "T%02d%02d00", t.hour, t.minute);
    return ics_date(t) + buf;
}

std::string event_file(const std::string& title, const std::optional<std::string>& notes, const LocalTime& start,
                       const LocalTime& end, bool all_day) {
    const std::int64_t now_ms = clocks::get().now_ms();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 1'000'000;
    const std::int64_t now_ns = (now_ms < 0 || now_ms > kMax) ? 0 : now_ms * 1'000'000;
    std::string f;
    auto line = [&](const std::string& l) { f += ics_fold(l); };
    line("BEGIN:VCALENDAR");
    line("VERSION:2.0");
    line("PRODID:-//Quillet//EN");
    line("BEGIN:VEVENT");
    line("UID:" + std::to_string(now_ns) + "@" + std::string(home::kBundleId));
    line("DTSTAMP:" + timefmt::format_utc(clocks::get().now_s(), "%Y%m%dT%H%M%SZ"));
    if (all_day) {
        line("DTSTART;VALUE=DATE:" + ics_date(start));
        line("DTEND;VALUE=DATE:" + ics_date(end));
    } else {
        line("DTSTART:" + ics_date_time(start));
        line("DTEND:" + ics_date_time(end));
    }
    line("SUMMARY:" + ics_text(title));
    if (notes && !unicode::trim(*notes).empty()) line("DESCRIPTION:" + ics_text(*notes));
    line("END:VEVENT");
    line("END:VCALENDAR");
    return f;
}

// ---- reading the dialog's draft

error::Error json_error(const std::string& problem) {
    return error::Error::other(problem + ", expected struct EventDraft");
}

Result<std::optional<std::string>> optional_string(const Json& v, std::string_view field) {
    if (v.is_null()) return std::optional<std::string>();
    if (!v.is_string()) {
        return json_error("invalid type: " + std::string(v.type_name()) + " for field `" + std::string(field) +
                          "` (a string or null)");
    }
    return std::optional<std::string>(v.get<std::string>());
}

Result<std::string> required_string(const Json& v, std::string_view field) {
    if (!v.is_string()) {
        return json_error("invalid type: " + std::string(v.type_name()) + " for field `" + std::string(field) +
                          "` (a string)");
    }
    return v.get<std::string>();
}

}  // namespace

Result<LocalTime> parse_local(std::string_view text, bool all_day) {
    const std::string trimmed = unicode::trim(text);
    const std::string_view t = trimmed;
    LocalTime out;
    // "%Y-%m-%d", optionally followed by "T%H:%M" and then optionally ":%S"; nothing else. A
    // text with more after it (a zone, a fraction, words) is refused rather than read as a
    // time it may not mean.
    if (t.size() != 10 && t.size() != 16 && t.size() != 19) return not_a_date(trimmed);
    auto y = digits(t, 0, 4), mo = digits(t, 5, 2), d = digits(t, 8, 2);
    if (!y || !mo || !d || t[4] != '-' || t[7] != '-') return not_a_date(trimmed);
    out.year = *y;
    out.month = *mo;
    out.day = *d;
    const date::year_month_day ymd{date::year{*y}, date::month{static_cast<unsigned>(*mo)},
                                   date::day{static_cast<unsigned>(*d)}};
    if (!ymd.ok()) return not_a_date(trimmed);
    if (t.size() == 10) return out;
    auto h = digits(t, 11, 2), mi = digits(t, 14, 2);
    if (t[10] != 'T' || t[13] != ':' || !h || !mi || *h > 23 || *mi > 59) return not_a_date(trimmed);
    if (t.size() == 19) {
        // Seconds are checked, then dropped: events are kept to the minute.
        auto sec = digits(t, 17, 2);
        if (t[16] != ':' || !sec || *sec > 59) return not_a_date(trimmed);
    }
    // An all-day event keeps only the date of a full time.
    if (all_day) return out;
    out.hour = *h;
    out.minute = *mi;
    return out;
}

std::string ics_fold(std::string_view line) {
    // RFC 5545 3.1: no line longer than 75 octets without its CRLF; a longer one continues on
    // lines that begin with one space. A break never falls inside a UTF-8 sequence, so every
    // line stays valid UTF-8 for readers that decode before they unfold.
    constexpr std::size_t kMaxOctets = 75;
    std::string out;
    out.reserve(line.size() + line.size() / 37 + 2);
    std::size_t room = kMaxOctets;
    while (line.size() > room) {
        std::size_t cut = room;
        // Step back over at most three continuation bytes to the start of the sequence; a run of
        // stray continuation bytes (not UTF-8 at all) is cut where it falls.
        for (std::size_t back = 0; back < 3 && cut > 1 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80;
             ++back) {
            --cut;
        }
        if ((static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) cut = room;
        out.append(line.substr(0, cut));
        out += "\r\n ";
        line.remove_prefix(cut);
        room = kMaxOctets - 1;
    }
    out.append(line);
    out += "\r\n";
    return out;
}

std::string ics_text(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (c) {
            case '\\': out += "\\\\"; break;
            case ';': out += "\\;"; break;
            case ',': out += "\\,"; break;
            case '\n': out += "\\n"; break;
            case '\r':
                // CRLF is one line break; a lone CR is one too (some readers end a line there).
                if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
                out += "\\n";
                break;
            case '\t': out += c; break;
            default:
                if ((static_cast<unsigned char>(c) < 0x20) || c == 0x7f) break;
                out += c;
        }
    }
    return out;
}

Result<std::string> osascript(std::string_view script, const std::vector<std::string>& args) {
    auto r = desktop::get().run(std::string(script), args, desktop::kScriptTimeLimit);
    if (!r) return r.take_error();
    if (!r->success()) {
        std::string err = unicode::trim(unicode::to_valid_utf8(r->err));
        // A run that said nothing (killed at its time limit, say) still needs a sentence.
        if (err.empty()) err = "osascript failed: " + r->describe();
        return error::Error::other(std::move(err));
    }
    return unicode::trim(unicode::to_valid_utf8(r->out));
}

Result<EventDraft> EventDraft::from_json(const Json& value) {
    const Json* fields[6] = {};
    static constexpr const char* kKeys[6] = {"title", "start", "end", "allDay", "notes", "calendar"};
    if (value.is_object()) {
        for (int i = 0; i < 6; ++i) {
            auto it = value.find(kKeys[i]);
            if (it != value.end()) fields[i] = &*it;
        }
        if (!fields[0]) return json_error("missing field `title`");
        if (!fields[1]) return json_error("missing field `start`");
    } else if (value.is_array()) {
        if (value.size() < 2 || value.size() > 6) {
            return json_error("invalid length " + std::to_string(value.size()) + " (2 to 6 elements)");
        }
        for (std::size_t i = 0; i < value.size(); ++i) fields[i] = &value[i];
    } else {
        return json_error("invalid type: " + std::string(value.type_name()));
    }
    EventDraft d;
    auto title = required_string(*fields[0], "title");
    if (!title) return title.take_error();
    d.title = std::move(*title);
    auto start = required_string(*fields[1], "start");
    if (!start) return start.take_error();
    d.start = std::move(*start);
    std::optional<std::string>* optional[] = {&d.end, nullptr, &d.notes, &d.calendar};
    for (int i = 2; i < 6; ++i) {
        if (!fields[i]) continue;
        if (i == 3) {
            if (fields[i]->is_null()) continue;
            if (!fields[i]->is_boolean()) {
                return json_error("invalid type: " + std::string(fields[i]->type_name()) +
                                  " for field `allDay` (a boolean)");
            }
            d.all_day = fields[i]->get<bool>();
            continue;
        }
        auto s = optional_string(*fields[i], kKeys[i]);
        if (!s) return s.take_error();
        *optional[i - 2] = std::move(*s);
    }
    return d;
}

Result<EventDraft> EventDraft::from_json_text(std::string_view text) {
    auto value = jsonutil::parse_strict(text);
    if (!value) return value.take_error();
    return from_json(*value);
}

nlohmann::ordered_json Added::to_json() const {
    nlohmann::ordered_json j;
    j["via"] = via;
    j["calendar"] = calendar ? nlohmann::ordered_json(*calendar) : nlohmann::ordered_json(nullptr);
    j["file"] = file ? nlohmann::ordered_json(*file) : nlohmann::ordered_json(nullptr);
    return j;
}

Result<Added> add_event(const EventDraft& draft, const std::filesystem::path& tmp_dir) {
    const std::string title = unicode::trim(draft.title);
    if (title.empty()) return error::Error::other("The event needs a title.");
    auto start = parse_local(draft.start, draft.all_day);
    if (!start) return start.take_error();
    LocalTime end = *start;
    if (draft.end && !unicode::trim(*draft.end).empty()) {
        auto e = parse_local(*draft.end, draft.all_day);
        if (!e) return e.take_error();
        end = *e;
    }
    if (draft.all_day) {
        end = from_chrono(to_chrono(std::max(*start, end)) + date::days{1});
    } else if (end <= *start) {
        end = from_chrono(to_chrono(*start) + std::chrono::hours{1});
    }
    // Dates have four digits of year, in Calendar's script and in the event file alike.
    if (end.year > 9999) return error::Error::other("The event would end after the year 9999; choose an earlier date.");

    const std::vector<std::string> args = {
        title,
        draft.notes.value_or(""),
        draft.calendar.value_or(""),
        std::to_string(start->year), std::to_string(start->month), std::to_string(start->day),
        std::to_string(start->hour), std::to_string(start->minute),
        std::to_string(end.year), std::to_string(end.month), std::to_string(end.day),
        std::to_string(end.hour), std::to_string(end.minute),
        draft.all_day ? "1" : "0",
    };
    auto direct = osascript(kAddEventScript, args);
    if (direct) return Added{"calendar", std::move(*direct)};

    logging::get("vantel_lib::actions")
        ->warn("calendar: adding directly failed ({}); opening an import instead", direct.error().display());

    // Two fallbacks at once write the same file; one at a time, so each opens a whole file.
    static std::mutex file_mu;
    std::lock_guard lock(file_mu);
    if (auto made = home::create_private_dirs(tmp_dir); !made) {
        return error::IoFailure{std::make_error_code(std::errc::io_error),
                                "could not create " + tmp_dir.string() + ": " + made.error().display()};
    }
    const auto path = tmp_dir / kEventFileName;
    QL_TRY(profile::write_private(path, event_file(title, draft.notes, *start, end, draft.all_day)));
    // The file stays where it was written: a failed opener names it, so it can be opened by hand.
    if (auto opened = desktop::get().open_app("Calendar", path); !opened) {
        return error::Error::other("The event is saved as " + path.string() + ", but it couldn't be opened (" +
                                   opened.error().display() + "). Open that file in your calendar to add it.");
    }
    return Added{"file", std::nullopt, path.string()};
}

Result<std::vector<std::string>> calendars() {
    auto out = osascript(kCalendarsScript, {});
    if (!out) return out.take_error();
    std::vector<std::string> names;
    std::size_t pos = 0;
    while (pos <= out->size()) {
        auto nl = out->find('\n', pos);
        if (nl == std::string::npos) nl = out->size();
        std::string name = unicode::trim(std::string_view(*out).substr(pos, nl - pos));
        if (!name.empty()) names.push_back(std::move(name));
        pos = nl + 1;
    }
    return names;
}

}  // namespace actions
