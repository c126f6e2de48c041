#include "core/onboard/machine_id.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdint>

#include "core/control/device_facts.hpp"
#include "core/files/fsutil.hpp"
#include "core/settings/paths.hpp"
#include "core/base/sha256.hpp"
#include "core/base/text.hpp"

namespace strell_core::onboard {

namespace {

// 16 bytes from the system's secure generator, as 32 lowercase hex digits.
std::string fresh_machine_id() {
    std::array<std::uint8_t, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return text::new_uuid_hex();
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string id;
    id.reserve(32);
    for (std::uint8_t b : bytes) {
        id.push_back(kDigits[b >> 4]);
        id.push_back(kDigits[b & 0xF]);
    }
    return id;
}

}  // namespace

std::filesystem::path machine_id_file(const std::filesystem::path& root) {
    return paths::state_dir(root) / "machine-id";
}

std::string machine_id_hash(const std::filesystem::path& root) {
    const std::filesystem::path file = machine_id_file(root);
    if (auto stored = fsutil::read_whole_file(file); stored && text::is_valid_utf8(*stored)) {
        const std::string_view id = text::trim_unicode_space(*stored);
        if (!id.empty()) return sha256::sha256_hex(id);
    }
    const std::string id = fresh_machine_id();
    // The first enrolment may be what creates the data root, which is private
    // however it comes to be. A folder that can't be written leaves this
    // call's id unsaved; the next enrolment draws another one.
    (void)paths::ensure_data_folders(root);
    (void)fsutil::write_file_creating_dirs(file, id);
    return sha256::sha256_hex(id);
}

boost::json::value enroll_body(boost::json::value fields) {
    if (!fields.is_object()) return fields;
    boost::json::object& obj = fields.as_object();
    for (auto& fact : control::agent_facts()) obj[fact.key()] = std::move(fact.value());
    return fields;
}

std::string prefer_known(std::optional<std::string> from_control, std::string local) {
    if (from_control && *from_control != "unknown" && !text::trim_unicode_space(*from_control).empty())
        return std::move(*from_control);
    return local;
}

}  // namespace strell_core::onboard
