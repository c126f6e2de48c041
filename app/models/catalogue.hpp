#pragma once
// Control's catalogue as `models available` shows it: only the kinds this
// device runs, each marked when its file is installed here, as text rows or
// as JSON rows.

#include <boost/json/value.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "core/control/offers.hpp"
#include "core/daemon/status/snapshot.hpp"

namespace tarnwick::models {

using strell_core::control::AvailableModel;

// The language and transcription models, in Control's order.
std::vector<AvailableModel> runnable_offers(std::vector<AvailableModel> offers);

// The file names of the installed models, in the snapshot's order (one
// still downloading isn't installed).
std::vector<std::string> installed_model_names(const std::vector<strell_core::daemon::status::ModelView>& models);

// "language model" or "transcription"; any other kind as Control names it.
std::string_view model_type_label(std::string_view model_type);

// The widest display name in bytes: the name column's width.
std::size_t name_column_width(const std::vector<AvailableModel>& offers);

// "{name padded to width}  {kind:<16}  {size:>9}  {id}" and "  (on this
// device)" when the file is one of `on_device`, then a line feed. The name is
// padded by characters, so a name with non-ASCII letters gets more blanks
// than its bytes suggest.
std::string offer_line(const AvailableModel& offer, std::size_t width, const std::vector<std::string>& on_device);

// One object per offer: model_id, name, model_type, size_bytes, on_device.
boost::json::value available_models_json(const std::vector<AvailableModel>& offers,
                                         const std::vector<std::string>& on_device);

}  // namespace tarnwick::models
