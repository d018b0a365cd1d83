// A deterministic text embedding without a model: words and word pairs hashed into a fixed
// number of signed buckets, L2-normalised. Texts that share words land near each other by
// cosine distance. Serves the stand-in embedding server and loopback test servers. Pure and
// thread-safe.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace feature_hash {

// The vector of `text`, `dims` wide (`dims` > 0). A leading task prefix of the embedding model
// ("search_document: ", "search_query: ", …) is ignored, so a question and a passage with the
// same words meet. A text without words gets a fixed unit vector of its own.
std::vector<float> embed(std::string_view text, std::size_t dims = 768);

}  // namespace feature_hash
