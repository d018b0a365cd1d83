// The promise-finding prompt: the system text that fixes the task and the reply's shape, and the
// user text that carries the excerpt.
#include "extractor/prompt.hpp"

#include "timefmt.hpp"
#include "unicode.hpp"

namespace extractor {

namespace {

// The base prompt: ten lines, no line feed after the last.
constexpr std::string_view kBase =
    R"P(You read a short excerpt of the user's own messages and list real commitments in it. "Me" is the user.)P""\n"
    R"P(Reply with JSON only, in exactly this shape:)P""\n"
    R"P({"promises": [{"from": "me" or a person's name, "to": "me" or a person's name, "what": "to-do item with its object", "due": "YYYY-MM-DD" or null, "quote": "the exact words from the excerpt that make the commitment"}],)P""\n"
    R"P( "decisions": [{"what": "short phrase", "quote": "the exact words from the excerpt"}]})P""\n"
    R"P(A promise is something a person would put on a to-do list, and the excerpt shows it was agreed: "I'll send you the contract tomorrow", "will transfer the money tonight", "kal bhej dunga", "haan main book kar dungi" (after being asked).)P""\n"
    R"P(NOT promises: greetings, plans being discussed but not agreed, questions, unanswered requests, suggestions, jokes, games and dares, feelings, maybes ("I'll try", "let's see", "dekhta hoon"), "on my way", "will be there in 10", "coming", "call me", "let's meet sometime", promises not to do something, things already done later in the same excerpt ("I'll send it" then "sent"), notices from companies, shops and apps, and anything between other people.)P""\n"
    R"P(Only promises involving Me: from Me to someone, or from someone to Me. An excerpt can hold promises in both directions: list each one.)P""\n"
    R"P(A decision is a settled choice between options ("we'll go with B", "booked the 12th"), not an open question. Something one person says they will do is a promise, never a decision.)P""\n"
    R"P(Copy each quote exactly from the excerpt. If you are not sure, leave it out: most excerpts have no promises and no decisions, and empty lists are the right answer then.)P""\n"
    R"P(Resolve relative dates ("tomorrow", "Friday", "kal") against the excerpt's date; use null when no date is given.)P";

// Added, after a line feed, when earlier open promises are listed.
constexpr std::string_view kFulfilled =
    R"P(Open promises from earlier are listed after the excerpt, with ids. Also reply with "fulfilled": [{"id": number, "quote": "the exact words from the excerpt that show it was done"}]. Include one only if the excerpt clearly shows that thing was actually done (sent, paid, booked, delivered, "got it, thanks"), not just mentioned again; otherwise "fulfilled": [].)P";

// Opens the system text's list of dismissed quotes; `messages` writes each quote after it on its
// own line starting with "- ".
constexpr std::string_view kDismissedHeader = "The user said these were NOT promises; skip anything like them:";
constexpr std::size_t kQuoteMaxBytes = 120;

// A stored text written inside one line of the prompt: its line breaks become spaces (the same
// byte count), so no stored text adds a line of its own.
std::string one_line(std::string_view text) {
    std::string out(text);
    // Only line feed and carriage return bytes change, and neither byte occurs inside a multi-byte
    // UTF-8 sequence, so every other character comes through intact.
    for (auto& c : out) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return out;
}

// Up to 120 bytes whole; a longer quote is cut at a character boundary at or below byte 119 and
// ends with "…".
std::string shortened(std::string_view quote) {
    if (quote.size() <= kQuoteMaxBytes) return std::string(quote);
    // Steps back from byte 119 over continuation bytes (10xxxxxx) to a lead or ASCII byte, which
    // becomes the exclusive end. Example: 200 ASCII bytes keep 119 bytes plus the 3-byte ending,
    // 122 in all; if byte 119 continues a 3-byte character begun at 117, the end becomes 117 and
    // that character is dropped whole.
    std::size_t end = kQuoteMaxBytes - 1;
    while (end > 0 && (static_cast<unsigned char>(quote[end]) & 0xC0) == 0x80) --end;
    return std::string(quote.substr(0, end)) + "\xE2\x80\xA6";
}

std::string label(const graph::OpenPromise& p) {
    // The name is one-lined because it is written inside a prompt line. Direction "me" puts Me
    // first (just "Me" without a name); any other direction puts the person, or "They", first and
    // Me last.
    const std::optional<std::string> person = p.person_name ? std::optional(one_line(*p.person_name)) : std::nullopt;
    if (p.direction == "me") return person ? "Me \xE2\x86\x92 " + *person : "Me";
    return person ? *person + " \xE2\x86\x92 Me" : "They \xE2\x86\x92 Me";
}

// A dismissed quote as the system text lists it.
std::string quote_line(std::string_view quote) { return "\"" + one_line(shortened(quote)) + "\""; }

// An open promise as the user text lists it.
std::string open_line(const graph::OpenPromise& p) {
    // The "#id" prefix is the number the model is told to give back in "fulfilled", so it must be
    // the stored promise id; the promise's own time is written as a plain day.
    return "#" + std::to_string(p.id) + " " + label(p) + ": " + one_line(p.text) + " (said " +
           timefmt::format(p.ts, "%Y-%m-%d") + ")";
}

}  // namespace

std::vector<std::string> carried_lines(const std::vector<graph::OpenPromise>& open_promises,
                                       const std::vector<std::string>& dismissed_quotes) {
    // Built with the same `quote_line` and `open_line` helpers, and in the same order, as
    // `messages` writes them; the "- " marker before each dismissed quote is not part of these
    // lines.
    std::vector<std::string> out;
    out.reserve(dismissed_quotes.size() + open_promises.size());
    for (const auto& quote : dismissed_quotes) out.push_back(quote_line(quote));
    for (const auto& p : open_promises) out.push_back(open_line(p));
    return out;
}

std::string_view base_prompt() { return kBase; }
std::string_view fulfilled_addition() { return kFulfilled; }

std::vector<llm::ChatMessage> messages(std::string_view title, std::string_view content, std::int64_t window_time,
                                       const std::vector<graph::OpenPromise>& open_promises,
                                       const std::vector<std::string>& dismissed_quotes) {
    // kBase ends without a line feed, so each addition starts with one; the fulfilment rule goes
    // in only with open promises, because it refers to ids that only the user text lists.
    std::string system(kBase);
    if (!open_promises.empty()) {
        system += '\n';
        system += kFulfilled;
    }
    if (!dismissed_quotes.empty()) {
        system += '\n';
        system += kDismissedHeader;
        // Each quote is shortened and then one-lined, so a long or multi-line dismissed text adds
        // exactly one line of at most 120 bytes plus the ending.
        for (const auto& quote : dismissed_quotes) {
            system += "\n- ";
            system += quote_line(quote);
        }
    }

    // The weekday comes with the date so that the model can resolve "Friday" or "kal" as kBase
    // asks; title and content are not one-lined, so the content keeps its own line breaks.
    std::string user = "Excerpt dated " + timefmt::format(window_time, "%A %Y-%m-%d") + ":\n";
    user += title;
    user += '\n';
    user += content;
    if (!open_promises.empty()) {
        user += "\n\nOpen promises from earlier in this conversation:";
        for (const auto& p : open_promises) {
            user += '\n';
            user += open_line(p);
        }
    }
    return {llm::ChatMessage::system(std::move(system)), llm::ChatMessage::user(std::move(user))};
}

std::vector<Line> lines(std::string_view content, const std::optional<std::string>& sender) {
    std::vector<Line> out;
    std::size_t start = 0;
    // Runs while `start` is at most the size, so a last line without a line feed is still read;
    // every pass that reaches the content's end breaks. Empty content gives one blank line and an
    // empty result.
    while (start <= content.size()) {
        std::size_t end = content.find('\n', start);
        if (end == std::string_view::npos) end = content.size();
        std::string_view line = content.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        start = end + 1;
        // Blank means only ASCII space, tab, CR, FF or VT. Such a line adds no entry, but when it
        // is the last line it still ends the loop.
        bool blank = true;
        for (const char c : line) {
            if (c != ' ' && c != '\t' && c != '\r' && c != '\f' && c != '\v') {
                blank = false;
                break;
            }
        }
        if (blank) {
            if (end == content.size()) break;
            continue;
        }
        if (line.front() == '[') {
            const auto close = line.find("] ");
            if (close != std::string_view::npos) {
                const auto colon = line.find(": ", close + 2);
                if (colon != std::string_view::npos) {
                    out.push_back({unicode::trim(line.substr(close + 2, colon - close - 2)), std::string(line.substr(colon + 2))});
                    if (end == content.size()) break;
                    continue;
                }
            }
        }
        // Mail header lines become entries with no speaker and empty text, so they are never taken
        // for the sender's words.
        if ((line.size() > 5 && line.starts_with("From: ")) || line.starts_with("To: ") ||
            line.starts_with("Subject: ")) {
            out.push_back({std::nullopt, std::string()});
        } else {
            out.push_back({sender, std::string(line)});
        }
        if (end == content.size()) break;
    }
    return out;
}

}  // namespace extractor
