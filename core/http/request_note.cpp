/*
 * Measures the prompt text of a parsed JSON body and takes out its model and stream flag.
 * note_facts gathers all three; for the count, prompt_text_chars walks the body's top-level
 * members and hands their text values to content_text_chars. A value of an unexpected type counts
 * 0 or is skipped, so an odd body shape raises no error here.
 */
#include "core/http/request_note.hpp"

namespace strell_core::http {

namespace bjson = boost::json;

namespace {

// Every byte that is not a UTF-8 continuation byte starts one character.
std::uint64_t code_points(std::string_view s) {
    std::uint64_t n = 0;
    // "é" is the bytes C3 A9: C3 masks to C0 and counts, A9 masks to 80 and doesn't, so the sum is
    // 1.
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

std::uint64_t member_chars(const bjson::object& o, std::string_view key) {
    auto it = o.find(key);
    return it == o.end() ? 0 : content_text_chars(it->value());
}

}  // namespace

std::uint64_t content_text_chars(const bjson::value& content) {
    if (const bjson::string* s = content.if_string()) return code_points(*s);
    const bjson::array* parts = content.if_array();
    if (!parts) return 0;
    std::uint64_t n = 0;
    for (const bjson::value& part : *parts) {
        const bjson::object* o = part.if_object();
        if (!o) continue;
        auto it = o->find("text");
        // Parts without a string `text`, such as images, add nothing: a part with the text "Hi"
        // beside an image part gives 2.
        if (it != o->end() && it->value().is_string()) n += code_points(it->value().get_string());
    }
    return n;
}

std::uint64_t prompt_text_chars(const bjson::value& body) {
    const bjson::object* o = body.if_object();
    if (!o) return 0;
    // One pass over the members, a key being there once: cheaper than a
    // lookup for each of the five that hold text.
    std::uint64_t n = 0;
    for (const bjson::key_value_pair& member : *o) {
        const std::string_view key = member.key();
        const bjson::value& v = member.value();
        if (key == "messages" || key == "input") {
            if (const bjson::array* items = v.if_array()) {
                for (const bjson::value& item : *items)
                    if (const bjson::object* io = item.if_object()) n += member_chars(*io, "content");
            } else if (key == "input") {
                // Arrays went the other way above, so in effect this counts an `input` given as
                // one string. `messages` that is no array adds nothing.
                n += content_text_chars(v);
            }
        } else if (key == "prompt" || key == "system" || key == "instructions") {
            n += content_text_chars(v);
        }
    }
    return n;
}

std::optional<NoteFacts> note_facts(const bjson::value& body) {
    const bjson::object* o = body.if_object();
    if (!o) return std::nullopt;
    auto model = o->find("model");
    if (model == o->end() || !model->value().is_string()) return std::nullopt;
    NoteFacts f;
    f.model = std::string(model->value().get_string());
    f.prompt_chars = prompt_text_chars(body);
    auto stream = o->find("stream");
    // The type is tested before get_bool, so a missing `stream` or the string "true" counts as
    // false.
    f.stream = stream != o->end() && stream->value().is_bool() && stream->value().get_bool();
    return f;
}


}  // namespace strell_core::http
