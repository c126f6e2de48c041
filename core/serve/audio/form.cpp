/*
 * Reads multipart form bodies and writes them anew with one part replaced. Splitting gives views
 * into the body, so that body must outlive the parts and any form still to be built from them. For
 * a new form, the helpers in `detail` test a candidate boundary against the contents, work out the
 * length to reserve, and write the delimiters, headers and bodies in order. The length sum and the
 * writing helpers describe the same layout and have to change together.
 */
#include "core/serve/audio/form.hpp"

#include "core/platform/process.hpp"
#include "core/base/text.hpp"

namespace strell_core::serve::audio {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// Strips all quotes at either end, paired or not; quotes inside the text stay.
std::string_view unquoted(std::string_view s) {
    while (!s.empty() && s.front() == '"') s.remove_prefix(1);
    while (!s.empty() && s.back() == '"') s.remove_suffix(1);
    return s;
}

bool same_ascii(std::string_view a, std::string_view b) { return text::lower_ascii(a) == text::lower_ascii(b); }

// The pieces after the first ";" that hold "=", as (name, value) with the
// name trimmed and the value trimmed and unquoted.
template <class Visit>
void each_parameter(std::string_view value, Visit&& visit) {
    std::size_t start = value.find(';');
    while (start != std::string_view::npos) {
        const std::size_t next = value.find(';', start + 1);
        const std::string_view piece =
            value.substr(start + 1, next == std::string_view::npos ? std::string_view::npos : next - start - 1);
        // Splits at the first "=", so a value may itself hold one: `boundary=a=b` gives "a=b".
        // Pieces without "=" are passed over.
        if (const std::size_t eq = piece.find('='); eq != std::string_view::npos) {
            // `visit` returns true to end the search.
            if (visit(trimmed(piece.substr(0, eq)), unquoted(trimmed(piece.substr(eq + 1))))) return;
        }
        start = next;
    }
}

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
    std::optional<std::string> out;
    each_parameter(content_type, [&](std::string_view name, std::string_view value) {
        if (!same_ascii(name, "boundary")) return false;
        // An empty boundary leaves `out` unset but still ends the search, so a later parameter of
        // the same name isn't used.
        if (!value.empty()) out = std::string(value);
        return true;
    });
    return out;
}

std::optional<std::vector<FormPart>> split_multipart(std::string_view body, std::string_view boundary) {
    const std::string delimiter = "--" + std::string(boundary);
    // The line break before a delimiter belongs to the delimiter, not to the part's body. The
    // first delimiter is searched without it, as a form may start right there; text before it is
    // skipped.
    const std::string separator = "\r\n" + delimiter;
    std::size_t pos = body.find(delimiter);
    if (pos == std::string_view::npos) return std::nullopt;
    pos += delimiter.size();
    std::vector<FormPart> parts;
    for (;;) {
        // "--" right after a delimiter closes the form, and whatever follows is ignored.
        if (body.size() - pos >= 2 && body.substr(pos, 2) == "--") return parts;
        if (body.size() - pos < 2) return std::nullopt;
        const std::size_t line_end = body.find("\r\n", pos);
        if (line_end == std::string_view::npos) return std::nullopt;
        const std::size_t headers_start = line_end + 2;
        const std::size_t headers_end = body.find("\r\n\r\n", headers_start);
        if (headers_end == std::string_view::npos) return std::nullopt;
        const std::size_t body_start = headers_end + 4;
        // In "--b\r\nH: 1\r\n\r\nxy\r\n--b--" the headers are at 5 to 9, the body "xy" starts at
        // 13 and the separator is found at 15. The next round starts at 20, on the closing "--".
        const std::size_t body_end = body.find(separator, body_start);
        if (body_end == std::string_view::npos) return std::nullopt;
        parts.push_back(FormPart{body.substr(headers_start, headers_end - headers_start),
                                 body.substr(body_start, body_end - body_start)});
        pos = body_end + separator.size();
    }
}

// Lines are cut at "\n" alone; the "\r" left at the end goes when names and values are trimmed.
// The first Content-Disposition line settles the answer, and later ones aren't read.
bool is_file_part(std::string_view headers) {
    std::size_t start = 0;
    while (start <= headers.size()) {
        const std::size_t end = headers.find('\n', start);
        const std::string line = platform::utf8_lossy(
            headers.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        const std::string_view view(line);
        const std::size_t colon = view.find(':');
        // Without a colon, `colon` is npos and the whole line is compared as the name.
        if (same_ascii(trimmed(view.substr(0, colon)), "content-disposition")) {
            if (colon == std::string_view::npos) return false;
            bool found = false;
            each_parameter(view.substr(colon + 1), [&](std::string_view name, std::string_view value) {
                // The name must match whole, so `filename="file"` doesn't count. A `name` with
                // another value lets the search go on to the next parameter.
                found = same_ascii(name, "name") && value == "file";
                return found;
            });
            return found;
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return false;
}

std::string new_multipart_boundary() { return "strell-audio-" + text::new_uuid_hex(); }

namespace detail {

// Ends without a line break, because open_part adds the one that ends the headers and the blank
// line.
std::string file_part_headers(std::string_view file_name, std::string_view content_type) {
    return "Content-Disposition: form-data; name=\"file\"; filename=\"" + std::string(file_name) +
           "\"\r\nContent-Type: " + std::string(content_type);
}

// The part at `index` is judged by its new headers and bytes, since its old ones don't go into the
// new form. The bare boundary is searched, without dashes, which covers each delimiter built from
// it.
bool occurs_in(const std::vector<FormPart>& parts, std::size_t index, std::string_view new_headers,
               std::string_view file_bytes, std::string_view boundary) {
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string_view headers = i == index ? new_headers : parts[i].headers;
        const std::string_view body = i == index ? file_bytes : parts[i].body;
        if (headers.find(boundary) != std::string_view::npos || body.find(boundary) != std::string_view::npos)
            return true;
    }
    return false;
}

std::size_t form_length(const std::vector<FormPart>& parts, std::size_t index, std::string_view new_headers,
                        std::size_t file_size, std::string_view boundary) {
    // The closing line: two dashes, the boundary, then "--\r\n".
    std::size_t length = 2 + boundary.size() + 4;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::size_t headers = i == index ? new_headers.size() : parts[i].headers.size();
        const std::size_t body = i == index ? file_size : parts[i].body.size();
        // Delimiter line, headers, blank line, body, line break. With a 45-byte boundary, 60 bytes
        // of headers and a body of 1000, a part takes 49 + 60 + 4 + 1000 + 2 = 1115 bytes.
        length += 2 + boundary.size() + 2 + headers + 4 + body + 2;
    }
    return length;
}

void open_part(std::string& out, std::string_view boundary, std::string_view headers) {
    out += "--";
    out += boundary;
    out += "\r\n";
    out += headers;
    out += "\r\n\r\n";
}

// An empty range writes nothing, as when the replaced part is the first or last one. `to` must not
// exceed the number of parts.
void append_parts(std::string& out, const std::vector<FormPart>& parts, std::size_t from, std::size_t to,
                  std::string_view boundary) {
    for (std::size_t i = from; i < to; ++i) {
        open_part(out, boundary, parts[i].headers);
        out += parts[i].body;
        out += "\r\n";
    }
}

// Relies on the line break already written after the last part.
void close_form(std::string& out, std::string_view boundary) {
    out += "--";
    out += boundary;
    out += "--\r\n";
}

// `index` must name an existing part. The new part takes its place, so the order of the fields is
// kept. The boundary is used as given: the caller has already tested it with occurs_in.
BuiltForm write_form(const std::vector<FormPart>& parts, std::size_t index, std::string_view new_headers,
                     std::string_view file_bytes, const std::string& boundary) {
    BuiltForm out;
    out.body.reserve(form_length(parts, index, new_headers, file_bytes.size(), boundary));
    append_parts(out.body, parts, 0, index, boundary);
    open_part(out.body, boundary, new_headers);
    out.body += file_bytes;
    out.body += "\r\n";
    append_parts(out.body, parts, index + 1, parts.size(), boundary);
    close_form(out.body, boundary);
    out.content_type = "multipart/form-data; boundary=" + boundary;
    return out;
}

}  // namespace detail

}  // namespace strell_core::serve::audio
