// The strict JSON reader, alone and through records the agent reads from
// its own files and from other programs': any text gives a value or a
// ReadError. A value the reader took, written and read again, is the same.

#include <boost/json/value.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json/node.hpp"
#include "core/json/write.hpp"
#include "core/state/desired.hpp"
#include "core/state/pipeline.hpp"
#include "core/state/routing_destination.hpp"
#include "core/state/session.hpp"
#include "core/update/record.hpp"

namespace json = strell_core::json;
namespace state = strell_core::state;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto doc = json::parse_document(text);
    auto value = json::parse_value(text);
    // Both forms of the reader agree on what is JSON.
    if (doc.has_value() != value.has_value()) std::abort();
    if (value) {
        const std::string compact = json::to_text(*value);
        auto again = json::parse_value(compact);
        if (!again || *again != *value) std::abort();
        const std::string pretty = json::to_text(*value, true);
        auto pretty_again = json::parse_value(pretty);
        if (!pretty_again || *pretty_again != *value) std::abort();
    }
    (void)state::read_session(text);
    (void)state::read_desired(text);
    (void)state::read_pipeline(text);
    (void)state::read_route(text);
    (void)state::read_chain_destinations(text);
    if (auto record = strell_core::update::parse_update_record(text)) {
        auto again = strell_core::update::parse_update_record(strell_core::update::update_record_text(*record));
        if (!again || *again != *record) std::abort();
    }
    return 0;
}
