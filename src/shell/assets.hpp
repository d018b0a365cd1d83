// The web interface carried inside the executable: the static export of ui/ compressed into a
// constant table at build time (scripts/embed-ui.mjs writes it), and the answer to a request of
// the web view from that table. Nothing of the interface is read from disk at run time.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace assets {

// One file of the export. `data` is the file as one Brotli stream; identical files point at the
// same stream.
struct Entry {
    std::string_view path;  // begins with "/": "/index.html"
    const unsigned char* data;
    std::size_t size;
};

// The inline scripts of one HTML page, as policy sources ("'sha256-" + Base64 + "'"), in
// document order.
struct PageHashes {
    std::string_view path;  // "/index.html"
    std::span<const std::string_view> hashes;
};

struct Table {
    std::span<const Entry> files;
    // Hashes admitted on every page (scripts the window itself adds), before each page's own.
    std::span<const std::string_view> global_hashes;
    std::span<const PageHashes> pages;
    // The policy for a page without hashes, as in ui/content-security-policy.txt.
    std::string_view policy;
};

struct Response {
    std::string path;        // the table's path that answered: "/index.html"
    std::string body;        // decompressed
    std::string media_type;  // "text/html; charset=utf-8"
    std::optional<std::string> policy;  // Content-Security-Policy, on HTML only
};

// The table built into the program. Thread-safe; never fails.
const Table& embedded();

// The answer to a request for `request_path` (the URL's path; a query or fragment is ignored).
// The path loses one trailing "/", is percent-decoded (bytes that are not UTF-8 become U+FFFD)
// and loses its leading "/"; empty means "index.html". It is then looked up as it is, followed
// by ".html", followed by "/index.html", and at last as "index.html"; each fallback is logged at
// debug. The path is only ever a key of `table`, never a file name. nullopt, logged as an error,
// when nothing is found or the stream does not decompress. Thread-safe.
std::optional<Response> serve(const Table& table, std::string_view request_path);

// `table.policy` with the global hashes and then `page_path`'s own hashes placed in its
// "script-src" directive after its existing sources. A page not in `table.pages` gets the global
// hashes only; a policy without "script-src" is returned unchanged.
std::string content_security_policy(const Table& table, std::string_view page_path);

// The media type of a file by its extension, "; charset=utf-8" on text types;
// "application/octet-stream" when the extension is unknown.
std::string media_type(std::string_view path);

}  // namespace assets
