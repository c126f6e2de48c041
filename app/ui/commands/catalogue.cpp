// `catalog` and `request_deploy`: Control's offers for this device, with
// whether each fits its memory, and the request that Control send one of
// them here.

#include "app/ui/commands/catalogue.hpp"

#include <map>

#include "app/ui/commands/bodies.hpp"
#include "core/control/offers.hpp"
#include "core/daemon/status/snapshot.hpp"
#include "core/http/download.hpp"
#include "core/engines/llm/sizing.hpp"
#include "core/json/write.hpp"
#include "core/log/log.hpp"
#include "core/state/session.hpp"
#include "core/store/unusable_builds.hpp"

namespace tarnwick::ui::commands {

namespace asio = boost::asio;
namespace sc = strell_core;

namespace {

constexpr std::uint64_t kMax = ~std::uint64_t{0};

// Limits what the page lists, not the names sent to the agent: an offer of another kind is left
// out of the catalogue only.
bool shown_kind(std::string_view model_type) {
    return model_type == "language_models" || model_type == "audio_transcription";
}

void write_entry(sc::json::Writer& w, const sc::control::AvailableModel& m, bool fits) {
    w.begin_object();
    w.key("model_id");
    w.string(m.model_id);
    w.key("display_name");
    w.string(m.display_name);
    w.key("size_bytes");
    w.number(m.size_bytes);
    w.key("filename_on_server");
    w.string(m.filename_on_server);
    w.key("fits");
    w.boolean(fits);
    w.end_object();
}

// The deploy failure as the page words it; the log keeps the error itself.
// (Log calls stay out of the command's coroutine: g++ 12 can compile one that
// follows an awaited result into a trap.)
std::string deploy_failure_text(std::string_view model_id, const sc::CoreError& error) {
    LOG_WARN(kCommandsTarget, "deploy request failed", {"model_id", model_id}, {"error", error.to_string()});
    // Checked first, so that an HTTP failure gets the fixed advice about the connection. Other
    // errors show Control's own detail when they carry one, and the error's text as a last resort.
    if (error.kind() == sc::CoreErrorKind::Http) return std::string(kDeployUnreached);
    if (auto detail = sc::download::json_detail_text(error)) return "Control refused the request: " + *detail;
    // This text goes to the page, so the profile folder is redacted in it, unlike in the log line
    // above.
    return "Control couldn't take the request (" + sc::store::redact_profile_folder(error.to_string()) + ")";
}

std::string listed_without_model(std::string_view model_id) {
    LOG_WARN(kCommandsTarget, "Control lists the model on this device, which doesn't have it", {"model_id", model_id});
    return std::string(kListedAlready);
}

bool installed_here(const sc::daemon::status::StatusSnapshot& status, std::string_view model_id) {
    // An entry with the right id but not installed doesn't count, and the search goes on past it.
    for (const auto& m : status.models)
        if (m.pipeline_id == model_id && m.installed) return true;
    return false;
}

}  // namespace

sc::Expected<sc::control::SharedControlClient, std::string> desktop_control_client(const std::filesystem::path& root) {
    auto session = sc::state::load_session(root);
    // Loading has three outcomes: an error, no saved session, or a session. The outer check must
    // come first, as the next line looks inside the result.
    if (!session) return sc::unexpected(session.error().to_string());
    if (!*session) return sc::unexpected(sc::CoreError::not_onboarded().to_string());
    return std::make_shared<const sc::control::ControlClient>(sc::control::control_client_new((*session)->identity));
}

bool fits_memory(std::uint64_t size_bytes, std::uint64_t budget) {
    // Multiplying by 4096 and dividing by 20480 is a division by 5: a size of 10 gives 40960, then
    // 2, so 12 must fit. Above 2^52 - 1 the product would overflow and is held at the maximum,
    // which keeps the extra at 900,719,925,474,099 for larger sizes.
    const std::uint64_t scaled = size_bytes > kMax / 4096 ? kMax : size_bytes * 4096;
    const std::uint64_t extra = scaled / 20480;
    // Tests the room left before adding, because a wrapped sum would be small and seem to fit.
    const std::uint64_t need = size_bytes > kMax - extra ? kMax : size_bytes + extra;
    return need <= budget;
}

asio::awaitable<CommandResult> run(CommandContext ctx, calls::Catalog) {
    auto client = desktop_control_client(ctx.app->ui().root);
    if (!client) co_return sc::unexpected(std::move(client.error()));
    auto offers = co_await sc::control::fetch_available_models(*client);
    if (!offers) co_return sc::unexpected(offers.error().to_string());

    // The agent shows Control's names for every offer, whatever its kind.
    sc::daemon::local::CatalogueNames names;
    // If an id occurs twice among the offers, the later name wins. The send after this ignores its
    // result, so the page gets its list even when the agent can't be told.
    for (const auto& m : *offers) names.names.insert_or_assign(m.model_id, m.display_name);
    (void)co_await send_to_agent(ctx.app->ui().channels.commands, std::move(names));

    sc::json::Writer w;
    w.begin_array();
    // Filters by kind but not by fit: a model too large for the memory is still listed, with
    // `fits` false. No matching offers give an empty array, not an error.
    for (const auto& m : *offers)
        if (shown_kind(m.model_type)) write_entry(w, m, fits_memory(m.size_bytes, sc::engines::llm::model_memory_budget()));
    w.end_array();
    co_return w.take();
}

asio::awaitable<CommandResult> run(CommandContext ctx, calls::RequestDeploy call) {
    auto client = desktop_control_client(ctx.app->ui().root);
    if (!client) co_return sc::unexpected(std::move(client.error()));
    auto requested = co_await sc::control::request_deploy(*client, call.model_id);
    if (!requested) co_return sc::unexpected(deploy_failure_text(call.model_id, requested.error()));
    // Control's "already installed" answer is checked against the agent's current snapshot. If the
    // model is installed here too, the request counts as done; if not, the user is told to remove
    // it in Control first, since no download was sent.
    const bool listed_already = requested->status == sc::control::kAlreadyInstalled;
    if (listed_already && !installed_here(*ctx.app->ui().channels.status.snapshot(), call.model_id))
        co_return sc::unexpected(listed_without_model(call.model_id));
    // The answer is JSON text, so a request with nothing to report answers the literal null.
    co_return std::string("null");
}

}  // namespace tarnwick::ui::commands
