// The strict JSON reader, alone and through records the agent reads from
// its own files and from other programs': any text gives a value or a
// ReadError. A value the reader took, written and read again, is the same.

#include <boost/json/value.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/connect/invitations.hpp"
#include "core/connect/journal.hpp"
#include "core/connect/paused.hpp"
#include "core/connect/pending.hpp"
#include "core/connect/prepared.hpp"
#include "core/connect/several_files.hpp"
#include "core/json/node.hpp"
#include "core/json/write.hpp"
#include "core/state/desired.hpp"
#include "core/state/pipeline.hpp"
#include "core/state/records.hpp"
#include "core/state/routing_destination.hpp"
#include "core/state/session.hpp"
#include "core/update/record.hpp"

namespace json = strell_core::json;
namespace state = strell_core::state;
namespace journal = strell_core::connect;

namespace {

// A record the reader took, written and read again, is the same record.
// A list file of the connect state folder read, written pretty and read again.
template <class T>
void list_round_trip(std::string_view text) {
    auto list = json::read_text<std::vector<T>>(text);
    if (!list) return;
    auto again = json::read_text<std::vector<T>>(json::write_pretty(*list));
    if (!again || !(*again == *list)) std::abort();
}

template <class Read, class Write>
void round_trip(std::string_view text, Read read, Write write) {
    auto value = read(text);
    if (!value) return;
    auto written = write(*value);
    if (!written) return;  // a path that isn't UTF-8
    auto again = read(*written);
    if (!again || !(*again == *value)) std::abort();
}

}  // namespace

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
    // The change journal's own files.
    round_trip(text, journal::read_record, journal::write_record);
    round_trip(text, journal::read_prepared, journal::write_prepared);
    round_trip(text, journal::read_snapshot, journal::write_snapshot);
    (void)journal::read_before(text);
    list_round_trip<state::Pending>(text);
    list_round_trip<journal::Paused>(text);
    list_round_trip<state::AppSession>(text);
    // The connect prompt's store of offers, written as the store writes it.
    if (auto store = json::read_text<std::map<std::string, journal::Invitation>>(text)) {
        auto again = json::read_text<std::map<std::string, journal::Invitation>>(json::write_pretty(*store));
        if (!again || *again != *store) std::abort();
    }
    if (auto record = strell_core::update::parse_update_record(text)) {
        auto again = strell_core::update::parse_update_record(strell_core::update::update_record_text(*record));
        if (!again || *again != *record) std::abort();
    }
    return 0;
}
