/*
 * Serves the interface files built into the program from a table of Brotli-compressed entries.
 * `serve` turns a request path into a key and tries four candidates in turn: the key as a file,
 * the key plus ".html", the key's folder index, and finally the root index. It decompresses the
 * match on every request and sets the media type from the extension. HTML pages also get a
 * Content-Security-Policy: the table's policy with its global and per-page script hashes inserted
 * into the script-src directive.
 */
#include "assets.hpp"

#include <array>
#include <memory>
#include <utility>

#include <brotli/decode.h>

#include "logging.hpp"
#include "unicode.hpp"

namespace assets {
namespace {

auto log() {
    static const auto logger = logging::get("vantel_lib::assets");
    return logger;
}

// Any character outside 0-9, a-f and A-F gives -1, which makes `percent_decode` keep the "%"
// literally.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// %XX becomes its byte; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Two characters must follow the "%". "%2F" becomes "/", while "a%2" and "%zz" stay as
        // written. Decoded bytes may form invalid UTF-8, which `request_key` repairs afterward.
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]);
            int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// The table key a request asks for first, without its leading "/".
std::string request_key(std::string_view request_path) {
    // Worked through: "/docs/a%20b/?x=1" loses its query, then its trailing slash, then decodes to
    // "/docs/a b", and the key is "docs/a b". A bare "/" empties out, so the key becomes
    // "index.html".
    std::string_view path = request_path;
    if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos)
        path = path.substr(0, cut);
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    std::string decoded = unicode::to_valid_utf8(percent_decode(path));
    if (!decoded.empty() && decoded.front() == '/') decoded.erase(0, 1);
    if (decoded.empty()) decoded = "index.html";
    return decoded;
}

const Entry* find(const Table& table, std::string_view path) {
    // A linear scan comparing exact bytes; the first equal entry wins.
    for (const Entry& entry : table.files)
        if (entry.path == path) return &entry;
    return nullptr;
}

std::optional<std::string> decompress(const Entry& entry) {
    // The decoder state is freed by the unique_ptr on every return. A failed allocation returns
    // nullopt.
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!state) return std::nullopt;
    std::string out;
    std::array<std::uint8_t, 16384> buffer{};
    std::size_t available_in = entry.size;
    const std::uint8_t* next_in = entry.data;
    for (;;) {
        std::size_t available_out = buffer.size();
        std::uint8_t* next_out = buffer.data();
        BrotliDecoderResult result = BrotliDecoderDecompressStream(
            state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        // The output is appended before the result is checked, because the call may have written
        // bytes even on the round that reports success.
        out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
        if (result == BROTLI_DECODER_RESULT_SUCCESS) {
            // Bytes after the end of the stream mean the table is not what the build wrote.
            if (available_in != 0) return std::nullopt;
            return out;
        }
        // All input is supplied at once, so NEEDS_MORE_INPUT means the stream was cut short and
        // falls to the failure below.
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
        // An error, or the input ended inside the stream.
        return std::nullopt;
    }
}

// Only ASCII letters of `text` are lowered, and `suffix` must already be lowercase. For example
// "LOGO.PNG" matches ".png".
bool ends_with_ci(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    text = text.substr(text.size() - suffix.size());
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != suffix[i]) return false;
    }
    return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

}  // namespace

std::string media_type(std::string_view path) {
    struct Kind {
        std::string_view extension;
        std::string_view type;
        bool text;
    };
    // Text types get "; charset=utf-8" added. The first matching extension wins, and no listed
    // extension is a suffix of another.
    static constexpr Kind kinds[] = {
        {".html", "text/html", true},
        {".htm", "text/html", true},
        {".js", "text/javascript", true},
        {".mjs", "text/javascript", true},
        {".css", "text/css", true},
        {".json", "application/json", true},
        {".webmanifest", "application/manifest+json", true},
        {".map", "application/json", true},
        {".txt", "text/plain", true},
        {".svg", "image/svg+xml", true},
        {".xml", "application/xml", true},
        {".png", "image/png", false},
        {".jpg", "image/jpeg", false},
        {".jpeg", "image/jpeg", false},
        {".gif", "image/gif", false},
        {".webp", "image/webp", false},
        {".avif", "image/avif", false},
        {".ico", "image/x-icon", false},
        {".woff", "font/woff", false},
        {".woff2", "font/woff2", false},
        {".ttf", "font/ttf", false},
        {".otf", "font/otf", false},
        {".wasm", "application/wasm", false},
    };
    // Only the last path segment is examined, so a dotted folder name does not count. For example
    // "/a.js/readme" gives application/octet-stream.
    auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    for (const Kind& kind : kinds) {
        if (!ends_with_ci(name, kind.extension)) continue;
        std::string type(kind.type);
        if (kind.text) type += "; charset=utf-8";
        return type;
    }
    return "application/octet-stream";
}

std::string content_security_policy(const Table& table, std::string_view page_path) {
    std::string hashes;
    // Each hash is prefixed with a space, global hashes first, then those of the one page entry
    // whose path matches exactly.
    for (std::string_view hash : table.global_hashes) (hashes += ' ') += hash;
    for (const PageHashes& page : table.pages) {
        if (page.path != page_path) continue;
        for (std::string_view hash : page.hashes) (hashes += ' ') += hash;
        break;
    }
    std::string policy(table.policy);
    // With no hashes the policy is returned unchanged.
    if (hashes.empty()) return policy;

    // Directives are separated by ";"; a directive's name is its first token. The browser obeys
    // only the first "script-src", so the hashes go there.
    std::size_t start = 0;
    // Using `<=` also checks the directive after the last ";". Setting `start` to end+1 past the
    // size ends the loop. If no directive is named script-src, the policy comes back without the
    // hashes.
    while (start <= policy.size()) {
        std::size_t end = policy.find(';', start);
        if (end == std::string::npos) end = policy.size();
        std::size_t name_begin = start;
        while (name_begin < end && is_space(policy[name_begin])) ++name_begin;
        std::size_t name_end = name_begin;
        while (name_end < end && !is_space(policy[name_end])) ++name_end;
        std::string_view name(policy.data() + name_begin, name_end - name_begin);
        // A size of 10 together with the suffix match means the name equals script-src in any
        // letter case. Longer names such as script-src-elem are excluded.
        if (name.size() == 10 && ends_with_ci(name, "script-src")) {
            std::size_t insert_at = end;
            while (insert_at > name_end && is_space(policy[insert_at - 1])) --insert_at;
            policy.insert(insert_at, hashes);
            return policy;
        }
        start = end + 1;
    }
    return policy;
}

std::optional<Response> serve(const Table& table, std::string_view request_path) {
    const std::string key = request_key(request_path);
    const std::string candidates[] = {
        "/" + key,
        "/" + key + ".html",
        "/" + key + "/index.html",
        "/index.html",
    };
    const Entry* entry = nullptr;
    for (std::size_t i = 0; i < std::size(candidates) && !entry; ++i) {
        // Each fallback is logged at debug level with the candidate that missed and the one tried
        // next.
        if (i > 0)
            log()->debug("no interface file {}, trying {}", candidates[i - 1], candidates[i]);
        entry = find(table, candidates[i]);
    }
    if (!entry) {
        log()->error("no interface file answers {}", unicode::to_valid_utf8(request_path));
        return std::nullopt;
    }
    // Nothing is cached, so every request decompresses its entry again.
    std::optional<std::string> body = decompress(*entry);
    if (!body) {
        log()->error("the interface file {} does not decompress", entry->path);
        return std::nullopt;
    }
    Response response;
    response.path = std::string(entry->path);
    response.body = std::move(*body);
    response.media_type = media_type(entry->path);
    // Only resolved paths ending in ".html", in any letter case, get a policy.
    if (ends_with_ci(entry->path, ".html"))
        response.policy = content_security_policy(table, entry->path);
    return response;
}

}  // namespace assets
