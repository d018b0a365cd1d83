// The text and number work around an answer from a model with a small context window: which
// passages fit whole, which only as an excerpt and which stay out; the excerpt of a long passage
// around the question's words; and the clean-up of the model's "[n]" citations.
// Passages are numbered from 1 in the order they are sent. Token counts come from the caller.
// Every function is pure, thread-safe and never fails. Characters are Unicode scalar values.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace packer {

// The cost of one passage in tokens: whole, and as its shorter excerpt when it has one.
struct Draft {
    std::size_t whole = 0;
    std::optional<std::size_t> excerpt;
};

// How a kept passage goes into the context.
enum class Take { Whole, Trimmed };

struct Packing {
    // (passage index counted from 0, how it is taken), in passage order.
    std::vector<std::pair<std::size_t, Take>> kept;
    // Indexes of the passages left out, in passage order.
    std::vector<std::size_t> dropped;
    std::size_t used = 0;    // tokens
    std::size_t budget = 0;  // tokens
};

// Fits the passages, in order, into `context` tokens less `reserve`, after the `fixed` cost of
// the prompt around them. A passage that does not fit does not stop later, smaller ones.
Packing pack(std::size_t context, std::size_t reserve, std::size_t fixed, const std::vector<Draft>& drafts);

// The excerpt of `passage` around the words of `question`: whole lines (or sentences, for a
// passage of few lines) that fit within `limit_chars`, with "…" marking what was left out at
// either end, so the result can be up to four characters longer than the limit. Nothing when the
// passage already fits, or when it holds nothing but white space.
std::optional<std::string> snippet(std::string_view passage, std::string_view question, std::size_t limit_chars);

// The question's lower-cased words of three or more characters that are not stop words, in
// order and with repeats.
std::vector<std::string> keywords(std::string_view question);

struct CleanedCitations {
    std::string text;
    // Each cited passage number once, in the order of its first citation.
    std::vector<std::size_t> cited;
};

// Keeps only the citations of passages 1 to `passages` in `text`; a citation group left with no
// number disappears together with one space before it.
CleanedCitations clean_citations(std::string_view text, std::size_t passages);

// The passage numbers of the model's structured reply ("2", "[3]", "+1") that lie within 1 to
// `passages`, each once, in the model's order.
std::vector<std::size_t> valid_source_ids(const std::vector<std::string>& ids, std::size_t passages);

struct FinishedAnswer {
    std::string text;
    // The passages the answer relies on: its citations, then the model's other source numbers.
    std::vector<std::size_t> numbers;
};

// The answer as shown: trimmed, citations cleaned, and the model's source numbers appended as a
// citation when the text cites nothing itself.
FinishedAnswer finish_answer(std::string_view text, const std::vector<std::string>& ids, std::size_t passages);

}  // namespace packer
