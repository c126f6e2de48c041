/*
 * Passes config writes and their undoing to the journal functions, with the records lock its
 * caller already holds. A test steers it through public flags and hooks and reads the recorded
 * calls afterwards. In the overrides that can be made to fail, the hook or the record comes first,
 * then the refusal, then any write, so a refused call is still seen and leaves the file as it was.
 */
#pragma once
// A coding-tool integration for tests of the shared walks (unticking,
// ticking again, waiting changes) that really writes through the change
// journal: a connect sets the top-level member "model" of its file, a file
// below `projects` belongs to its folder as a project, and each operation the
// walks call can be made to fail or to run a hook. It remembers what it was
// asked, so tests can tell what a walk did without naming a real tool.

#include <functional>
#include <string>
#include <vector>

#include "core/connect/journal.hpp"
#include "tests/support/stub_integration.hpp"

namespace strell_test_support {

// The overrides are const, so what they remember is mutable. No lock guards the flags, hooks or
// records: a test that uses them from several threads has to order the calls itself.
class JournalTool : public StubIntegration {
public:
    // `user_file`: the tool's own file when no project is given.
    JournalTool(const strell_core::connect::ToolInfo& info, std::filesystem::path user_file,
                bool unticks_while_nothing_serves = true)
        : StubIntegration(info), user_file_(std::move(user_file)), unticks_(unticks_while_nothing_serves) {}

    // Connects the file of `project` (the user file without one) to `model`.
    strell_core::Result<void> connect_file(const strell_core::connect::ConnectRecordsLock& held,
                                           const std::filesystem::path& connect_dir,
                                           const std::optional<std::filesystem::path>& project, std::string model,
                                           std::optional<std::uint32_t> context = std::nullopt) const {
        // The model goes in twice: as the value for the one-element path "model" and as the
        // journal entry's `chosen`.
        const std::vector<strell_core::connect::ConfigEdit> edits = {{{"model"}, boost::json::value(model)}};
        return strell_core::connect::write_config_journalled(
            held, connect_dir,
            {.tool = id(), .file = file_of(project), .edits = edits, .context = context, .chosen = model});
    }
    // The counterpart of project_of: project "/p" gives "/p/tool.json", and project_of turns that
    // back into "/p".
    std::filesystem::path file_of(const std::optional<std::filesystem::path>& project) const {
        return project ? *project / "tool.json" : user_file_;
    }

    std::optional<std::filesystem::path> project_of(const std::filesystem::path& file) const override {
        // Paths are compared as written, without resolving them, so another spelling of the user
        // file would be taken for a project's file. The file's name isn't checked either: any
        // other file belongs to its parent folder.
        if (file == user_file_) return std::nullopt;
        return file.parent_path();
    }
    // Anything but an object with a string "model" gives nullopt rather than an exception, so a
    // test may hand in a broken file's content.
    std::optional<std::string> configured_model(const boost::json::value& written) const override {
        const auto* obj = written.if_object();
        const auto* model = obj ? obj->if_contains("model") : nullptr;
        if (!model || !model->is_string()) return std::nullopt;
        return std::string(model->as_string());
    }
    bool unticks_when_nothing_serves() const override { return unticks_; }
    strell_core::Result<void> untick_record(const strell_core::connect::ConnectRecordsLock& held,
                                            const std::filesystem::path& connect_dir,
                                            const strell_core::connect::ListedRecord& record) const override {
        // Called before the refusal and before the file is put back, so the hook runs for a
        // refused untick too and finds the file still in its connected state.
        if (on_untick) on_untick(record.record.path);
        if (fail_untick) return strell_core::unexpected(strell_core::CoreError::other("untick refused"));
        // Only an error is passed on; what a successful put-back reports is dropped.
        auto put_back = strell_core::connect::put_config_back(held, connect_dir, id(), record.record.path);
        if (!put_back) return strell_core::unexpected(std::move(put_back).error());
        return {};
    }
    ChangeResult connect_parts(const strell_core::connect::ConnectRecordsLock& held,
                               const std::filesystem::path& connect_dir,
                               const strell_core::connect::ServingNow& serving,
                               const strell_core::connect::ConnectOptions& options,
                               std::span<const strell_core::state::PausedFile>) const override {
        // Recorded before anything can fail, so the list counts attempts, not successes.
        reconnects.push_back(options);
        if (fail_connect) return strell_core::unexpected(strell_core::CoreError::other("connect refused"));
        // If no model can be chosen from those served, the error is returned before the file is
        // touched.
        auto model = strell_core::connect::choose_serving_model(serving.models, options.model);
        if (!model) return strell_core::unexpected(std::move(model).error());
        if (auto written = connect_file(held, connect_dir, options.project, *model, options.context); !written)
            return strell_core::unexpected(std::move(written).error());
        return strell_core::connect::ChangeReport{};
    }
    bool part_idle(const std::filesystem::path&, std::string_view part) const override {
        // The hook runs before the flag is read, so a hook that changes part_closed decides this
        // very answer.
        if (on_part_idle) on_part_idle(part);
        return part_closed;
    }
    // Remembers which settings file was asked about, but doesn't call on_part_idle; the answer is
    // the same flag.
    bool part_idle_for(const std::filesystem::path&, std::string_view part,
                       const std::filesystem::path& settings) const override {
        idle_files.push_back(settings);
        return part_closed;
    }
    // The part name "slow" gives a test an interval that differs from the default, so two parts
    // can fall due at different times.
    std::chrono::seconds recheck_interval(std::string_view part) const override {
        return part == "slow" ? std::chrono::seconds(15) : strell_core::connect::kDefaultRecheckInterval;
    }
    ChangeResult apply_waiting_change(const strell_core::connect::ConnectRecordsLock&, const std::filesystem::path&,
                                      const strell_core::connect::ServingNow&,
                                      const strell_core::state::Pending& change) const override {
        // Only remembered: no file is written here, even when the change is reported as applied.
        applied.push_back(change);
        if (fail_apply) return strell_core::unexpected(strell_core::CoreError::other("apply refused"));
        return strell_core::connect::ChangeReport{};
    }

    // The flags stay as set until the test changes them, so a refusal repeats on every call.
    bool fail_untick = false;
    bool fail_connect = false;
    bool fail_apply = false;
    // One answer for all parts; true means idle.
    bool part_closed = true;
    // Both hooks may stay empty, as they are checked before each call.
    std::function<void(std::string_view part)> on_part_idle;
    std::function<void(const std::filesystem::path& file)> on_untick;
    // These three grow in the order of the calls and are not cleared here; a test that looks at
    // one phase clears them itself or remembers the size.
    mutable std::vector<strell_core::connect::ConnectOptions> reconnects;
    mutable std::vector<strell_core::state::Pending> applied;
    mutable std::vector<std::filesystem::path> idle_files;

private:
    std::filesystem::path user_file_;
    bool unticks_;
};

}  // namespace strell_test_support
