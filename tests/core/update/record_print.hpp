#pragma once
// Update records as test failures show them.

#include <ostream>

#include "core/update/record.hpp"

namespace strell_core::update {

inline void PrintTo(const Journal& j, std::ostream* os) { *os << update_record_text(j); }

}  // namespace strell_core::update
