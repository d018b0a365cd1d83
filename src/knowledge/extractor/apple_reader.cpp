/*
 * Runs the promise prompt through Apple's model: the first message becomes the instructions and
 * the second the prompt, for a structured "promises" request at temperature 0 with a 500-token
 * cap. Only an on-device refusal leads to a second, permissive plain request; every other failure
 * goes back to the caller unchanged.
 */
#include "extractor/apple_reader.hpp"

#include "jsonutil.hpp"

namespace extractor {

namespace {

// A refusal is an Apple error of the Guardrail or Refusal kind; any other error, or one that is
// not Apple's, is not.
bool refused(const error::Error& e) {
    const apple::AppleError* a = e.apple_error();
    return a != nullptr && (a->get_if<apple::AppleError::Guardrail>() != nullptr ||
                            a->get_if<apple::AppleError::Refusal>() != nullptr);
}

}  // namespace

Result<std::string> apple_extract(const std::vector<llm::ChatMessage>& messages, bool pcc, bool with_fulfilled,
                                  const apple::StopTest& stop) {
    if (messages.size() < 2) return error::Error::other("the promise prompt needs two messages");
    const std::string& instructions = messages[0].content;
    const std::string& prompt = messages[1].content;

    const auto readable = apple::readable(pcc, {prompt});
    // With one prompt checked, a false flag means the bridge cannot read the excerpt, so no
    // request is sent.
    if (readable.size() == 1 && !readable[0]) return std::string();

    apple::Generate request(pcc, apple::Mode::Promises, instructions, prompt);
    request.passage_count = 0;
    request.with_fulfilled = with_fulfilled;
    request.permissive = false;
    request.background = true;
    request.max_tokens = 500;
    request.temperature = 0.0;
    const apple::TextSink ignore = [](std::string_view, bool) {};

    auto first = apple::generate(request, stop, ignore);
    if (first) {
        if (first->stopped || !first->structured) return std::string();
        return jsonutil::dump(*first->structured);
    }
    if (pcc || !refused(first.error())) return first.take_error();

    // One permissive plain completion; its text is read like any reply. No third request.
    apple::Generate fallback(pcc, apple::Mode::Complete, instructions, prompt);
    fallback.with_fulfilled = with_fulfilled;
    fallback.permissive = true;
    fallback.background = true;
    fallback.max_tokens = 500;
    fallback.temperature = 0.0;
    auto second = apple::generate(fallback, stop, ignore);
    if (!second) return second.take_error();
    if (second->stopped) return std::string();
    return second->text;
}

}  // namespace extractor
