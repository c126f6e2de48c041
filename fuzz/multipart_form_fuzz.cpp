// A transcription upload's form: the first line is the Content-Type value,
// the rest the body. A form that splits is rebuilt with its file part
// replaced, and the rebuilt form must split back into the same parts, as
// must the form built with the file written in place.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/serve/audio/form.hpp"

namespace audio = strell_core::serve::audio;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t eol = input.find('\n');
    if (eol == std::string_view::npos) return 0;
    const auto boundary = audio::multipart_boundary(input.substr(0, eol));
    if (!boundary) return 0;
    const auto parts = audio::split_multipart(input.substr(eol + 1), *boundary);
    if (!parts || parts->empty()) return 0;
    std::size_t file = 0;
    while (file < parts->size() && !audio::is_file_part((*parts)[file].headers)) ++file;
    if (file == parts->size()) file = 0;

    const std::string_view wav = "RIFF\0\0\0\0WAVE";
    const audio::BuiltForm built =
        audio::build_multipart_drawing(*parts, file, wav, "audio.wav", "audio/wav", audio::new_multipart_boundary);
    const auto rebuilt_boundary = audio::multipart_boundary(built.content_type);
    if (!rebuilt_boundary) std::abort();
    const auto again = audio::split_multipart(built.body, *rebuilt_boundary);
    if (!again || again->size() != parts->size()) std::abort();
    for (std::size_t i = 0; i < parts->size(); ++i) {
        if (i == file) {
            if ((*again)[i].body != wav || !audio::is_file_part((*again)[i].headers)) std::abort();
        } else if ((*again)[i].headers != (*parts)[i].headers || (*again)[i].body != (*parts)[i].body) {
            std::abort();
        }
    }

    // The file written in place: the same parts again.
    auto in_place = audio::build_multipart_around<int>(
        *parts, file, "audio.wav", "audio/wav", wav.size(),
        [&wav](std::string& out) {
            out += wav;
            return strell_core::Expected<void, int>{};
        },
        audio::new_multipart_boundary);
    if (!in_place) std::abort();
    const auto in_place_boundary = audio::multipart_boundary(in_place->content_type);
    if (!in_place_boundary) std::abort();
    const auto third = audio::split_multipart(in_place->body, *in_place_boundary);
    if (!third || third->size() != again->size()) std::abort();
    for (std::size_t i = 0; i < third->size(); ++i)
        if ((*third)[i].headers != (*again)[i].headers || (*third)[i].body != (*again)[i].body) std::abort();
    return 0;
}
