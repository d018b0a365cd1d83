// The built-in promise test set's reference replies: for each case, the reply a careful model
// gives (the expected promises, quoted from the excerpt) and one trap, a promise the case says is
// none. The fake llama-server answers with them in the self-test's tests and benchmark.
#pragma once

#include <string>
#include <vector>

namespace fakes {

struct PromiseReference {
    std::string id;
    std::string reply;  // the reference reply: {"promises": [...], "decisions": []}
    std::string trap;   // one promise object the case says is no promise
};

// One per built-in case, in the set's order.
const std::vector<PromiseReference>& promise_references();

}  // namespace fakes
