// Fitting passages to an Apple model's context: readable passages only, each whole, as an
// excerpt around the question's words, or not at all, with room kept for the answer.
#include <algorithm>

#include "clocks.hpp"
#include "engine.hpp"
#include "packer.hpp"
#include "unicode.hpp"

namespace engine {

namespace {

constexpr std::uint64_t kDefaultContext = 4096;
constexpr std::uint64_t kAnswerReserve = 600;
constexpr std::uint64_t kDefaultSchemaTokens = 420;
constexpr std::size_t kExcerptChars = 600;

// The bridge counts with the on-device model, so counts for Private Cloud are taken 15 % larger,
// rounded up; in whole numbers, so that a binary fraction cannot move a whole product up.
std::uint64_t scale(std::uint64_t tokens, bool pcc) {
    if (!pcc) return tokens;
    return (tokens * 115 + 99) / 100;
}

// Roughly three characters a token, and a little for the text's boundaries.
std::uint64_t estimate(std::string_view text) {
    const std::uint64_t chars = unicode::char_count(text);
    return (chars + 2) / 3 + 2;
}

}  // namespace

std::vector<std::uint64_t> AppleEngine::count(const std::vector<std::string>& texts) const {
    const auto counted = apple::token_counts(texts);
    std::vector<std::uint64_t> out;
    out.reserve(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::uint64_t raw = i < counted.size() && counted[i] ? *counted[i] : estimate(texts[i]);
        out.push_back(scale(raw, pcc_));
    }
    return out;
}

Fitted AppleEngine::fit(const Question& q) const {
    Fitted out;

    // Readability: the model cannot answer from a language it does not read.
    std::vector<bool> flags(q.hits.size(), true);
    if (!q.hits.empty()) {
        std::vector<std::string> contents;
        contents.reserve(q.hits.size());
        for (const auto& h : q.hits) contents.push_back(h.content);
        flags = apple::readable(pcc_, contents);
        if (flags.size() != q.hits.size()) flags.assign(q.hits.size(), true);
    }
    std::vector<db::SearchHit> readable;
    std::size_t unreadable_in_top = 0;
    for (std::size_t i = 0; i < q.hits.size(); ++i) {
        if (flags[i]) {
            readable.push_back(q.hits[i]);
        } else if (i < q.k) {
            ++unreadable_in_top;
        }
    }
    out.unreadable = q.hits.size() - readable.size();
    out.top_unreadable = unreadable_in_top > 0;
    const std::size_t k = q.k > unreadable_in_top ? q.k - unreadable_in_top : 0;

    // The fixed part of the prompt: everything but the passages.
    std::optional<rag::Turn> last;
    if (!q.history.empty()) last = q.history.back();
    const auto note = rag::conversation_note(last);
    const auto [instructions, prompt] = rag::apple_prompt(q.question, q.query, {}, note, /*plain=*/false);

    // Excerpts for the passages too long to go whole.
    std::vector<std::optional<db::SearchHit>> trimmed_forms;
    trimmed_forms.reserve(readable.size());
    for (const auto& h : readable) {
        if (auto cut = packer::snippet(h.content, q.query, kExcerptChars)) {
            db::SearchHit t = h;
            t.content = std::move(*cut);
            trimmed_forms.emplace_back(std::move(t));
        } else {
            trimmed_forms.emplace_back(std::nullopt);
        }
    }

    // Everything is counted in one bridge request.
    const std::int64_t now = clocks::get().now_s();
    std::vector<std::string> texts{instructions, prompt};
    for (std::size_t i = 0; i < readable.size(); ++i) texts.push_back(rag::excerpt(i, readable[i], now));
    std::vector<std::optional<std::size_t>> trimmed_at(readable.size());
    for (std::size_t i = 0; i < readable.size(); ++i) {
        if (!trimmed_forms[i]) continue;
        trimmed_at[i] = texts.size();
        texts.push_back(rag::excerpt(i, *trimmed_forms[i], now));
    }
    const auto counts = count(texts);

    const std::uint64_t schema = scale(status_.on_device.answer_schema_tokens.value_or(kDefaultSchemaTokens), pcc_);
    const std::uint64_t fixed = counts[0] + counts[1] + schema;

    std::vector<packer::Draft> drafts;
    drafts.reserve(readable.size());
    for (std::size_t i = 0; i < readable.size(); ++i) {
        packer::Draft d;
        d.whole = counts[2 + i];
        if (trimmed_at[i]) d.excerpt = counts[*trimmed_at[i]];
        drafts.push_back(d);
    }

    const auto& context_size = pcc_ ? status_.pcc.context_size : status_.on_device.context_size;
    const auto packing = packer::pack(context_size.value_or(kDefaultContext), kAnswerReserve, fixed, drafts);

    for (const auto& [index, take] : packing.kept) {
        out.hits.push_back(readable[index]);
        if (take == packer::Take::Trimmed && trimmed_forms[index]) {
            out.kept.push_back(*trimmed_forms[index]);
            ++out.trimmed;
        } else {
            out.kept.push_back(readable[index]);
            if (take == packer::Take::Trimmed) ++out.trimmed;
        }
    }
    out.dropped = packing.dropped.size();
    out.top_kept = std::all_of(packing.dropped.begin(), packing.dropped.end(), [&](std::size_t i) { return i >= k; });
    out.prompt_tokens = std::pair<std::uint64_t, std::uint64_t>{packing.used, packing.budget};
    return out;
}

}  // namespace engine
