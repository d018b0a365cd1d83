// Helpers shared by the cloud back-end's files; not part of the module's interface.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cloud.hpp"
#include "error.hpp"
#include "platform/http.hpp"

namespace cloud::detail {

// One request header line. Control characters are dropped from the value: a pasted key with a
// line break inside must not add header lines of its own to a request that carries the key.
std::string header(std::string_view name, std::string_view value);

// The member `key` of `v` when `v` is an object holding it; null otherwise.
const nlohmann::json* member(const nlohmann::json* v, const char* key);
// The first element of `v` when it is a non-empty array; null otherwise.
const nlohmann::json* first(const nlohmann::json* v);
// `v` as a string when it is one; null otherwise.
const std::string* text(const nlohmann::json* v);

// A reply body that is not the JSON it should be, as the network failure the user sees.
error::Error decoding_failure(long status, std::string_view what);

// Sends `req`, passes the reply through `check` and reads its body as JSON (nesting bounded).
// Sending and reading failures are `Http`, a bound passed names the provider; a refusal is
// `check`'s sentence. `stop` as for `http::Client::send`.
Result<nlohmann::json> send_checked(const http::Client& client, const http::Request& req, Provider provider,
                                    const std::function<bool()>& stop = {});

// A reply body read as JSON, nesting bounded; a body that is not is the network failure above.
Result<nlohmann::json> read_reply(const http::Response& reply);

}  // namespace cloud::detail
