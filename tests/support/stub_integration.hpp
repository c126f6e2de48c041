/*
 * Implements the whole tool interface with fixed answers, so shared code can be run against a tool
 * whose behaviour is known in advance. Operations that report a change go through one helper that
 * puts a distinct line in the report, which lets a test tell which operation was called. Only the
 * tool's description and the lookup of a part depend on what the constructor was given. The
 * methods are const and change no member, so calls can come in any order.
 */
#pragma once
// A coding-tool integration for tests of the shared code: it describes
// itself with a given ToolInfo, names the part of a written document from
// one of its members, and answers every other operation plainly without
// touching any file. Tests register stand-ins with ScopedIntegrations.

#include <string>

#include "core/connect/integration.hpp"

namespace strell_test_support {

// Being final in none of its overrides, it can serve as a base for a test that needs one answer to
// differ. The description is held by reference and has to outlive the object.
class StubIntegration : public strell_core::connect::ToolIntegration {
public:
    using ChangeResult = strell_core::Result<strell_core::connect::ChangeReport>;

    // `part_member`: the top-level member of a written document whose text
    // part_of answers (none: the tool has no parts).
    explicit StubIntegration(const strell_core::connect::ToolInfo& info, std::string part_member = {})
        : info_(info), part_member_(std::move(part_member)) {}

    const strell_core::connect::ToolInfo& info() const override { return info_; }
    bool is_installed() const override { return true; }
    // The lock, path, serving state and options are ignored, so the answer is the same for any
    // input, an empty serving state included.
    ChangeResult connect(const strell_core::connect::ConnectRecordsLock&, const std::filesystem::path&,
                         const strell_core::connect::ServingNow&,
                         const strell_core::connect::ConnectOptions&) const override {
        return report("connected");
    }
    ChangeResult disconnect(const strell_core::connect::ConnectRecordsLock&, const std::filesystem::path&,
                            const std::optional<std::filesystem::path>&, bool) const override {
        return report("disconnected");
    }
    // A fixed placeholder, not a path: nothing may open it or expect a file there.
    std::string config_location(const std::optional<std::filesystem::path>&) const override { return "?"; }
    std::string connected_location(std::span<const strell_core::connect::ListedRecord>, const std::filesystem::path&,
                                   const std::optional<std::filesystem::path>&) const override {
        return "?";
    }
    // Agrees with the empty process list below; an override of one should keep the other in step.
    bool is_running() const override { return false; }
    std::vector<std::uint32_t> running_processes() const override { return {}; }
    // Built from the given description, so stubs with different ids also give different desktop
    // apps.
    strell_core::connect::DesktopApp desktop_app() const override { return {info_.id, info_.label}; }
    strell_core::Result<strell_core::connect::ConnectPreview> preview_connect(
        const strell_core::connect::ServingNow&, const strell_core::connect::ConnectOptions&) const override {
        return strell_core::connect::ConnectPreview{};
    }
    // Answers that no model is configured, whatever the document holds.
    std::optional<std::string> configured_model(const boost::json::value&) const override { return std::nullopt; }
    // Returns no edit list at all, which is distinct from an empty list of edits.
    std::optional<std::vector<strell_core::connect::ConfigEdit>> refreshed_edits(
        const std::filesystem::path&, const boost::json::value&, const boost::json::value&,
        const strell_core::connect::ServingNow&, std::optional<std::uint32_t>,
        std::optional<std::string_view>) const override {
        return std::nullopt;
    }
    // Looks only at the top level of the document. With part_member_ "name", {"name":"a"} gives
    // "a", while {"name":1}, {"other":"a"} and a document that is an array give nothing. An empty
    // string value is still a part and comes back as "".
    std::optional<std::string> part_of(const boost::json::value& written) const override {
        if (part_member_.empty()) return std::nullopt;
        // if_object gives null for anything but an object, and the next line passes that null on,
        // so one check of member covers both a wrong document and a missing member.
        const auto* obj = written.if_object();
        const auto* member = obj ? obj->if_contains(part_member_) : nullptr;
        if (!member || !member->is_string()) return std::nullopt;
        return std::string(member->as_string());
    }
    std::string waiting_change_text(const strell_core::state::Pending&, const strell_core::connect::ServingNow&,
                                    const std::filesystem::path&) const override {
        return "waiting";
    }
    ChangeResult apply_waiting_change(const strell_core::connect::ConnectRecordsLock&, const std::filesystem::path&,
                                      const strell_core::connect::ServingNow&,
                                      const strell_core::state::Pending&) const override {
        return report("applied");
    }
    // The wording differs from that of connect, so a report shows which of the two ran.
    ChangeResult connect_parts(const strell_core::connect::ConnectRecordsLock&, const std::filesystem::path&,
                               const strell_core::connect::ServingNow&, const strell_core::connect::ConnectOptions&,
                               std::span<const strell_core::state::PausedFile>) const override {
        return report("connected again");
    }
    bool unticks_when_nothing_serves() const override { return true; }
    strell_core::Result<void> untick_record(const strell_core::connect::ConnectRecordsLock&,
                                            const std::filesystem::path&,
                                            const strell_core::connect::ListedRecord&) const override {
        return {};
    }
    // The same text with or without a model or a serving list, so it can't be used to tell those
    // states apart.
    std::string status_text(std::optional<std::string_view>,
                            std::optional<std::span<const strell_core::connect::ServingModel>>,
                            const strell_core::connect::DisplayNames&) const override {
        return "Connected";
    }

private:
    // Fills in one finished step and leaves the report's other fields at their defaults.
    ChangeResult report(std::string line) const {
        strell_core::connect::ChangeReport r;
        r.done.push_back(std::move(line));
        return r;
    }

    // A reference, not a copy: a temporary ToolInfo passed to the constructor would be gone before
    // info() is called.
    const strell_core::connect::ToolInfo& info_;
    // Empty means the tool has no parts, so a member whose name is the empty string can't be
    // chosen.
    std::string part_member_;
};

}  // namespace strell_test_support
