// The phrase tables and text tests that the promise filters, the extraction cycle's prefilter,
// the self-test and the person names share. English and Roman Urdu/Hindi as people type them in
// chats. Every routine is pure, thread-safe and never fails; all matching is on normalised text,
// so case, punctuation and the typographic apostrophe do not matter.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace extractor {

// A phrase table: lower-case UTF-8 phrases in a fixed order.
using Phrases = std::span<const std::string_view>;

// Words that mark a promise: a promise quote must hold one; the cycle reads a window only when
// its text holds one (or a done phrase).
extern const std::array<std::string_view, 69> cue_phrases;
// Words that show something was carried out: the cycle also reads a window holding one when the
// conversation has open promises.
extern const std::array<std::string_view, 27> done_phrases;
// Words that make a quote too unsure to be a promise or a fulfilment.
extern const std::array<std::string_view, 13> hedge_phrases;
// Words of someone on the way, which is no promise.
extern const std::array<std::string_view, 9> on_the_way_phrases;
// Words that make the other side's line a request.
extern const std::array<std::string_view, 21> request_phrases;
// Words of the promiser accepting a request (the last is the thumbs-up emoji).
extern const std::array<std::string_view, 22> acceptance_phrases;
// Words of a later line showing the promise was carried out in the same window.
extern const std::array<std::string_view, 20> delivered_phrases;
// Single words that make a quote first-person.
extern const std::array<std::string_view, 28> first_person_words;

// Lower-cased by the Unicode rules, U+2019 made an apostrophe, every character that is neither
// a letter or number nor an apostrophe made a blank, blanks collapsed, none at either end.
std::string normalize(std::string_view text);

// The words of the normalised text, in order.
std::vector<std::string> words(std::string_view text);

// Whether the text holds any phrase of the table as whole words ("send" does not match in
// "sent" or "sender"), or holds a phrase with non-ASCII characters (the emoji) as raw bytes.
// A phrase that normalises to nothing never matches in the word pass, so a text without letters
// or digits does not contain "👍".
bool has_any(std::string_view text, Phrases table);

// The share (0 to 1) of a's words, each occurrence counted, that occur among b's words; 0 when
// a has none.
double overlap(std::string_view a, std::string_view b);

// Whether the quote really stands in the text: at least 2 words, and either its normalised form
// inside the normalised text or, for 8 words or more, at least 80 % of its words among the
// text's.
bool quote_in(std::string_view quote, std::string_view text);

// Whether the text speaks in the first person: a first-person word ("will" only as the first
// word), or a Roman Urdu/Hindi future form (5 bytes or more ending in "unga", "ungi", "onga",
// "ongi", "enge", "engi", "ega" or "egi").
bool first_person(std::string_view text);

// Whether a speaker's name stands for the user: "i", "me", "user", "myself" or "the user" after
// trimming white space and lower-casing.
bool is_me(std::string_view name);

}  // namespace extractor
