/*
 * Filters the catalogue's offers to the two kinds handled here and renders them as padded text
 * rows or JSON rows. The text form needs two passes: name_column_width goes over all offers first,
 * and its result is then given to offer_line for each row. Both forms mark an offer as installed
 * by looking up its server file name among the names that installed_model_names collected.
 */
#include "app/models/catalogue.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>

#include "app/status/wording.hpp"

namespace tarnwick::models {

namespace {

// Compares file names byte for byte, so a difference in case alone means the offer isn't marked.
bool is_on_device(const AvailableModel& offer, const std::vector<std::string>& on_device) {
    return std::find(on_device.begin(), on_device.end(), offer.filename_on_server) != on_device.end();
}

// Characters of UTF-8 text: every byte but the continuation bytes.
std::size_t characters_in(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Appends the text whole even when it is longer than the width; it is never cut, and the row just
// shifts to the right.
void pad_left_aligned(std::string& out, std::string_view text, std::size_t width) {
    out += text;
    const std::size_t chars = characters_in(text);
    if (chars < width) out.append(width - chars, ' ');
}

}  // namespace

std::vector<AvailableModel> runnable_offers(std::vector<AvailableModel> offers) {
    std::erase_if(offers, [](const AvailableModel& o) {
        return o.model_type != "language_models" && o.model_type != "audio_transcription";
    });
    return offers;
}

std::vector<std::string> installed_model_names(const std::vector<strell_core::daemon::status::ModelView>& models) {
    std::vector<std::string> names;
    for (const auto& m : models)
        if (m.installed) names.push_back(m.model_name);
    return names;
}

// An unknown kind is returned as the argument's own view, so the result is valid only as long as
// the caller's string.
std::string_view model_type_label(std::string_view model_type) {
    if (model_type == "language_models") return "language model";
    if (model_type == "audio_transcription") return "transcription";
    return model_type;
}

// Bytes are never fewer than characters, so this width fits every name. "Café" has 5 bytes but 4
// characters: at width 5 it gets one blank. An empty list gives 0.
std::size_t name_column_width(const std::vector<AvailableModel>& offers) {
    std::size_t width = 0;
    for (const auto& o : offers) width = std::max(width, o.display_name.size());
    return width;
}

std::string offer_line(const AvailableModel& offer, std::size_t width, const std::vector<std::string>& on_device) {
    std::string line;
    pad_left_aligned(line, offer.display_name, width);
    line += "  ";
    // "language model" has 14 characters and gets 2 blanks, "transcription" has 13 and gets 3.
    pad_left_aligned(line, model_type_label(offer.model_type), 16);
    line += "  ";
    const std::string size = status::format_size(offer.size_bytes);
    // Right-aligned by putting the blanks first: a size text of 6 bytes gets 3 of them. The check
    // also keeps the unsigned subtraction from wrapping.
    if (size.size() < 9) line.append(9 - size.size(), ' ');
    line += size;
    line += "  ";
    line += offer.model_id;
    if (is_on_device(offer, on_device)) line += "  (on this device)";
    line += '\n';
    return line;
}

boost::json::value available_models_json(const std::vector<AvailableModel>& offers,
                                         const std::vector<std::string>& on_device) {
    boost::json::array rows;
    for (const auto& o : offers) {
        boost::json::object row;
        row["model_id"] = o.model_id;
        row["name"] = o.display_name;
        // JSON rows carry the raw kind and the plain byte count, not the label and formatted size
        // of the text rows.
        row["model_type"] = o.model_type;
        row["size_bytes"] = o.size_bytes;
        row["on_device"] = is_on_device(o, on_device);
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace tarnwick::models
