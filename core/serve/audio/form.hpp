#pragma once
// The multipart/form-data forms of audio uploads: the boundary of a
// Content-Type value, splitting a body into its parts without copying them,
// telling the `file` field, and building a new form with one part replaced.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"

namespace strell_core::serve::audio {

// One part: its raw header block (between the delimiter line and the blank
// line, kept exactly) and its body; both view the form they came from.
struct FormPart {
    std::string_view headers;
    std::string_view body;
};

struct BuiltForm {
    std::string body;
    std::string content_type;
};

// The first parameter named boundary (ASCII case ignored), trimmed and
// without double quotes at either end; none when absent or empty.
std::optional<std::string> multipart_boundary(std::string_view content_type);

// The parts in order; none when the form has no opening or closing delimiter
// or a part is cut off.
std::optional<std::vector<FormPart>> split_multipart(std::string_view body, std::string_view boundary);

// The first Content-Disposition line names the field `file` (the value
// compared exactly).
bool is_file_part(std::string_view headers);

// "strell-audio-" and 32 hexadecimal digits of a random UUID.
std::string new_multipart_boundary();

// The parts with the one at `index` replaced by a file part of `file_bytes`
// under `file_name` and `content_type`, under a boundary drawn from `draw`
// (new_multipart_boundary, or a test's) that occurs in no part: up to eight
// are drawn, and the ninth is used as it is.
template <class Draw>
BuiltForm build_multipart_drawing(const std::vector<FormPart>& parts, std::size_t index, std::string_view file_bytes,
                                  std::string_view file_name, std::string_view content_type, Draw&& draw);

// The same form with the new file part's bytes written by `write_file`
// straight into the form's text, which has room for `file_size` of them: a
// large file is never held apart from the form. `write_file(out)` appends
// the bytes and gives an Expected<void, E>, whose error is returned as it
// is. When the written bytes hold the boundary, the form is built again over
// a copy of them with boundaries drawn anew.
template <class E, class Write, class Draw>
Expected<BuiltForm, E> build_multipart_around(const std::vector<FormPart>& parts, std::size_t index,
                                              std::string_view file_name, std::string_view content_type,
                                              std::size_t file_size, Write&& write_file, Draw&& draw);

}  // namespace strell_core::serve::audio

namespace strell_core::serve::audio::detail {

std::string file_part_headers(std::string_view file_name, std::string_view content_type);
bool occurs_in(const std::vector<FormPart>& parts, std::size_t index, std::string_view new_headers,
               std::string_view file_bytes, std::string_view boundary);
BuiltForm write_form(const std::vector<FormPart>& parts, std::size_t index, std::string_view new_headers,
                     std::string_view file_bytes, const std::string& boundary);
std::size_t form_length(const std::vector<FormPart>& parts, std::size_t index, std::string_view new_headers,
                        std::size_t file_size, std::string_view boundary);
// The delimiter line and the headers, up to where the part's body begins.
void open_part(std::string& out, std::string_view boundary, std::string_view headers);
// The parts [from, to) whole, each after its delimiter line.
void append_parts(std::string& out, const std::vector<FormPart>& parts, std::size_t from, std::size_t to,
                  std::string_view boundary);
void close_form(std::string& out, std::string_view boundary);

}  // namespace strell_core::serve::audio::detail

namespace strell_core::serve::audio {

template <class Draw>
BuiltForm build_multipart_drawing(const std::vector<FormPart>& parts, std::size_t index, std::string_view file_bytes,
                                  std::string_view file_name, std::string_view content_type, Draw&& draw) {
    const std::string headers = detail::file_part_headers(file_name, content_type);
    std::string boundary = draw();
    for (int redrawn = 0; redrawn < 8 && detail::occurs_in(parts, index, headers, file_bytes, boundary); ++redrawn)
        boundary = draw();
    return detail::write_form(parts, index, headers, file_bytes, boundary);
}

template <class E, class Write, class Draw>
Expected<BuiltForm, E> build_multipart_around(const std::vector<FormPart>& parts, std::size_t index,
                                              std::string_view file_name, std::string_view content_type,
                                              std::size_t file_size, Write&& write_file, Draw&& draw) {
    const std::string headers = detail::file_part_headers(file_name, content_type);
    std::string boundary = draw();
    for (int redrawn = 0; redrawn < 8 && detail::occurs_in(parts, index, headers, {}, boundary); ++redrawn)
        boundary = draw();
    BuiltForm out;
    out.body.reserve(detail::form_length(parts, index, headers, file_size, boundary));
    detail::append_parts(out.body, parts, 0, index, boundary);
    detail::open_part(out.body, boundary, headers);
    const std::size_t file_at = out.body.size();
    auto written = write_file(out.body);
    if (!written) return unexpected(std::move(written).error());
    const std::string_view file = std::string_view(out.body).substr(file_at);
    if (file.find(boundary) != std::string_view::npos) {
        const std::string copy(file);
        return build_multipart_drawing(parts, index, copy, file_name, content_type, draw);
    }
    out.body += "\r\n";
    detail::append_parts(out.body, parts, index + 1, parts.size(), boundary);
    detail::close_form(out.body, boundary);
    out.content_type = "multipart/form-data; boundary=" + boundary;
    return out;
}

}  // namespace strell_core::serve::audio
