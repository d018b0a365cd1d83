// The labelled promise export.
#include "graph/export.hpp"

#include <array>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/sql.hpp"
#include "graph.hpp"
#include "jsonutil.hpp"
#include "profile.hpp"
#include "timefmt.hpp"
#include "unicode.hpp"

namespace graph {
namespace {

// Any word of four bytes or more that equals one of these lower-case entries is never a match
// word, because match_word compares them with the already lower-cased word.
constexpr std::array<std::string_view, 12> filler_words = {
    "about", "send", "sent", "will", "them", "they", "with", "from", "that", "this", "your", "back",
};

// One closed promise as the export needs it; the direction is "" when the stored one is NULL.
struct Judged {
    std::string status;
    std::string direction;
    std::string text;
};

struct Window {
    std::string title;
    std::string content;
    std::int64_t mtime = 0;
};

// Groups every done or dismissed promise by its window path. The std::map keeps the paths in
// ascending byte order, and that is the order of the exported lines.
Result<std::map<std::string, std::vector<Judged>>> judged_promises(db::Connection& conn) {
    auto stmt = db::detail::cached(conn,
                                   "SELECT path, status, coalesce(direction, ''), text FROM facts WHERE kind = 'promise' AND "
                                   "status IN ('done', 'dismissed') ORDER BY path");
    if (!stmt) return stmt.take_error();
    std::map<std::string, std::vector<Judged>> by_path;
    QL_TRY(stmt->each([&](const db::detail::Stmt& row) -> Status {
        auto path = row.text(0);
        if (!path) return path.take_error();
        auto status = row.text(1);
        if (!status) return status.take_error();
        auto direction = row.text(2);
        if (!direction) return direction.take_error();
        auto text = row.text(3);
        if (!text) return text.take_error();
        by_path[std::move(*path)].push_back({std::move(*status), std::move(*direction), std::move(*text)});
        return {};
    }));
    return by_path;
}

// The inner join gives nothing when the path has no document or the document has no chunk; LIMIT 1
// keeps one chunk's content.
Result<std::optional<Window>> window(db::Connection& conn, const std::string& path) {
    auto stmt = db::detail::cached(
        conn, "SELECT d.title, c.content, d.mtime FROM documents d JOIN chunks c ON c.doc_id = d.id WHERE d.path = ?1 LIMIT 1");
    if (!stmt) return stmt.take_error();
    stmt->bind(1, std::string_view(path));
    auto row = stmt->step();
    if (!row) return row.take_error();
    if (!*row) return std::optional<Window>();
    Window w;
    auto title = stmt->text(0);
    if (!title) return title.take_error();
    auto content = stmt->text(1);
    if (!content) return content.take_error();
    auto mtime = stmt->int64(2);
    if (!mtime) return mtime.take_error();
    w.title = std::move(*title);
    w.content = std::move(*content);
    w.mtime = *mtime;
    return std::optional<Window>(std::move(w));
}

}  // namespace

// Splits the lower-cased text at every character that is not a letter or digit. For "Send the
// invoice to Dana" the words are send (filler), the and to (under 4 bytes), invoice (7) and dana
// (4), so the result is "invoice".
std::optional<std::string> match_word(std::string_view text) {
    std::optional<std::string> best;
    std::u32string word;
    // Flushes the collected word. It clears the buffer before any early return so the next word
    // starts empty; ">=" lets a later word of equal byte length replace an earlier one.
    const auto consider = [&] {
        const auto w = unicode::encode(word);
        word.clear();
        if (w.size() < 4) return;
        for (const auto filler : filler_words) {
            if (w == filler) return;
        }
        if (!best || w.size() >= best->size()) best = w;
    };
    for (const char32_t c : unicode::decode(unicode::lower(text))) {
        if (unicode::is_alphanumeric(c)) {
            word.push_back(c);
        } else {
            consider();
        }
    }
    // Flushes a word that runs to the end of the text, since no separator follows it.
    consider();
    return best;
}

// Every read from the store finishes before the file is written, so a store failure returns before
// anything touches the file.
Result<std::size_t> export_labels(db::Connection& conn, const std::filesystem::path& file) {
    auto judged = judged_promises(conn);
    if (!judged) return judged.take_error();

    std::vector<std::string> lines;
    for (const auto& [path, promises] : *judged) {
        auto w = window(conn, path);
        if (!w) return w.take_error();
        if (!*w) continue;  // the indexer has deleted the window since
        // The owner only fills "person"; a group owner or no owner gives null.
        auto owner = owner_of(conn, path);
        if (!owner) return owner.take_error();

        nlohmann::ordered_json expect = nlohmann::ordered_json::array();
        nlohmann::ordered_json reject = nlohmann::ordered_json::array();
        for (const auto& p : promises) {
            // A done promise without a match word gives no "expect" entry, so it can leave a
            // window with no case at all.
            if (p.status == "done") {
                if (auto word = match_word(p.text)) {
                    nlohmann::ordered_json entry;
                    entry["direction"] = p.direction;
                    entry["match"] = nlohmann::ordered_json::array({*word});
                    expect.push_back(std::move(entry));
                }
            } else {
                reject.push_back(p.text);
            }
        }
        // A window whose promises gave no entry produces no line and does not count.
        if (expect.empty() && reject.empty()) continue;

        nlohmann::ordered_json line;
        line["date"] = timefmt::format((*w)->mtime, "%Y-%m-%d");
        line["excerpt"] = (*w)->content;
        line["exhaustive"] = false;
        line["expect"] = std::move(expect);
        line["heading"] = (*w)->title;
        line["id"] = path;
        line["person"] = (*owner && (*owner)->kind == "person") ? nlohmann::ordered_json((*owner)->name)
                                                                  : nlohmann::ordered_json(nullptr);
        line["reject"] = std::move(reject);
        lines.push_back(jsonutil::dump(line));
    }

    // Lines are joined with line feeds and one more is appended, so zero cases give the single
    // byte "\n".
    std::string bytes;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) bytes += '\n';
        bytes += lines[i];
    }
    bytes += '\n';
    // Written privately in one step: the excerpts are never readable by others, and a symbolic
    // link at the path is replaced rather than followed.
    QL_TRY(profile::write_private(file, bytes));
    return lines.size();
}

}  // namespace graph
