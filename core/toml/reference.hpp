#pragma once
// The reference TOML reader: a second, independent reading of a text, which
// gates every text the editor takes and checks every text it writes.

#include <boost/json/object.hpp>

#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace strell_core::toml {

// The text's meaning in the editor's JSON view (tree.hpp's to_json), members
// in no particular order; or the reader's description of why it isn't TOML.
Expected<boost::json::object, std::string> read_reference(std::string_view text);

}  // namespace strell_core::toml
