#pragma once
// The pages built into the program: every file of pages/ under its own path
// ("/app.html", "/assets/runtime.js"), generated into the executable when it
// is built, and how a request from a web view finds its file. HTML pages go
// out with the content security policy; nothing is read from disk.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarnwick::ui::context {

struct AssetFile {
    std::string_view path;  // "/app.html"
    std::string_view bytes;
};

// Every file, in path order.
std::span<const AssetFile> asset_files();

// The file at exactly this path, or nullptr.
const AssetFile* find_asset(std::string_view path);

// What a page's request is answered with.
struct AssetResponse {
    unsigned status = 404;
    std::string content_type;  // empty for a not-found answer
    std::string_view body;
    // The Content-Security-Policy header value, HTML pages only.
    std::optional<std::string> policy;
};

// The request's path (without its query) to the answer: percent-decoded (bytes
// that are not UTF-8 become U+FFFD), one trailing "/" dropped, then the file
// itself, else the path with ".html" or "/index.html" appended; not found
// otherwise ("/" included: there is no index page).
AssetResponse serve_asset(std::string_view request_path);

// The content type of a file by its name's ending.
std::string_view content_type_for(std::string_view path);

}  // namespace tarnwick::ui::context
