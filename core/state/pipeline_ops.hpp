#pragma once
// Changes to the desired state's pipeline list, and the rules they keep: one
// entry per pipeline id, replaced in place; serving switched off and on again
// with the origins (and, for speech, the port) it had; one speech model
// served at a time; no two language models served under one alias; model
// file names that stay inside the models folder.
//
// Ids and aliases compare byte for byte. The refusals are invalid-command
// errors, so the command fold hands them on as they are.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/state/desired.hpp"

namespace strell_core::state {

// The first entry with this id, for changing it; none without one.
PipelineEntry* find_pipeline_mut(DesiredState& desired, std::string_view pipeline_id);

// The first entry with this id, or "unknown pipeline {id}".
Result<const PipelineEntry*> existing_pipeline(const std::vector<PipelineEntry>& pipelines,
                                               std::string_view pipeline_id);

// Forgets the id's stopped serving settings, then replaces the first entry
// with the same id where it stands (flags included) or appends the entry.
void put_pipeline(DesiredState& desired, PipelineEntry entry);

// Forgets the id's stopped serving settings and takes out the first entry
// with this id, the others keeping their order.
std::optional<PipelineEntry> remove_pipeline(DesiredState& desired, std::string_view pipeline_id);

// Sets the entry's serving alias. Origins (and a speech model's port) stay
// when it serves already, else come back from the settings it had when its
// serving stopped. Classifiers and unknown ids are left alone; the stopped
// record is used up either way.
void serve_pipeline(DesiredState& desired, std::string_view pipeline_id, std::string alias);

// Takes the entry's serving settings off and keeps them under its id in
// `stopped` for serve_pipeline. Nothing happens without serving settings.
void unserve_pipeline(DesiredState& desired, std::string_view pipeline_id);

// The name the entry serves under: for a language or speech model whose
// serving is off, the alias it had when its serving stopped, when one was
// kept; otherwise serving_alias.
std::string lookup_model_name(const DesiredState& desired, const PipelineEntry& entry);

// Where a pipeline set to serve is reached: a speech model on its own port
// (else, and for a port of 0, TARNWICK_STT_BACKEND_PORT, 8003), a language model through the
// gateway (TARNWICK_SERVE_PORT, 8100). None for everything else.
std::optional<std::uint16_t> serving_port(const Pipeline& pipeline);

// The one speech model that serves: among the installed audio transcribers
// set to serve, the lowest pipeline id (a prefix sorts first). None when no
// such entry exists.
const PipelineEntry* serving_speech_pipeline(const std::vector<PipelineEntry>& pipelines);
std::optional<std::string> serving_speech_pipeline_id(const DesiredState& desired);

// Another language model (id differing from `pipeline_id`) set to serve
// under `alias`: the first such entry's id.
std::optional<std::string> alias_owner(const std::vector<PipelineEntry>& pipelines, std::string_view pipeline_id,
                                       std::string_view alias);

// A language model set to serve must not take another language model's
// alias; other kinds, and the candidate's own earlier entry, never clash.
Result<void> check_serving_alias_free(const std::vector<PipelineEntry>& pipelines, const Pipeline& candidate);

// "unsafe model_name: {}" unless is_safe_model_name holds.
Result<void> check_model_name(std::string_view name);

}  // namespace strell_core::state
