#include "core/update/task.hpp"

#include <sys/stat.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log/log.hpp"
#include "core/settings/paths.hpp"
#include "core/update/check.hpp"
#include "core/update/record.hpp"
#include "core/update/staging.hpp"

namespace strell_core::update {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStagingTarget = "strell_core::daemon::reconciler";
// A checksums file lists a few files; its signature is a hundred bytes.
constexpr std::size_t kChecksumsLimit = 1024 * 1024;

// Whether a file the store doesn't have (404) is a failure or none.
enum class IfAbsent { fail, none };

// The body of a 2xx answer to a GET of `url` (none for a 404 `absent` lets
// through); the client's error otherwise. The whole exchange is held to the
// limit the release file's answer has: a store that goes quiet holds the
// update no longer for a small file than for the large one.
// A store that didn't answer, with what it didn't answer for.
CoreError no_answer_for(std::chrono::milliseconds limit, std::string_view url) {
    return CoreError::other(download::no_answer_within(limit).to_string() + " from " + download::redacted_url_text(url));
}

asio::awaitable<Result<std::optional<std::string>>> fetch_text(const http::Client& client, std::string url,
                                                               IfAbsent absent, std::chrono::milliseconds limit) {
    http::Request request;
    request.url = url;
    request.deadline = limit;
    auto sent = co_await client.send(std::move(request));
    if (!sent && sent.error().kind == http::ClientErrorKind::Timeout) co_return unexpected(no_answer_for(limit, url));
    if (!sent) co_return unexpected(sent.error().to_core_error());
    if (absent == IfAbsent::none && sent->status() == 404) co_return std::optional<std::string>();
    if (auto refused = http::error_status_of(*sent)) co_return unexpected(std::move(*refused));
    if (sent->status() < 200 || sent->status() > 299)
        co_return unexpected(CoreError::http("status " + std::to_string(sent->status()) + " for " + sent->url()));
    auto body = co_await sent->read_body(kChecksumsLimit);
    if (!body && body.error().kind == http::ClientErrorKind::Timeout) co_return unexpected(no_answer_for(limit, url));
    if (!body) co_return unexpected(body.error().to_core_error());
    Result<std::optional<std::string>> text(std::move(*body));
    co_return text;
}

// The digest of the mode's release file, from checksums the release key signed.
asio::awaitable<Result<std::string>> signed_digest(const http::Client& client, std::string version, bool headless,
                                                   std::chrono::milliseconds limit) {
    const std::string url = checksums_url(version);
    auto checksums = co_await fetch_text(client, url, IfAbsent::fail, limit);
    if (!checksums) co_return unexpected(std::move(checksums.error()));
    // A store that fails to answer says so; only a signature it doesn't
    // have, or one that doesn't match, is an unsigned list.
    auto signature = co_await fetch_text(client, url + ".sig", IfAbsent::none, limit);
    if (!signature) co_return unexpected(std::move(signature.error()));
    if (!*signature || !checksums_signed_by(**checksums, **signature, release_key_pem()))
        co_return unexpected(checksums_not_signed(version));
    const std::string file = release_file_name(headless);
    auto digest = checksum_for_file(**checksums, file);
    if (!digest) co_return unexpected(CoreError::other("no valid sha256 for " + file + " in " + url));
    Result<std::string> found(std::move(*digest));
    co_return found;
}

// Downloads, takes out and proves the program; the staged file is left only
// when it answered as `version`.
asio::awaitable<Result<void>> stage_program(const StagingContext& ctx, std::string version, bool headless,
                                            std::string digest) {
    const fs::path staged = paths::staged_binary_path(ctx.root);
    const fs::path target = headless ? paths::update_package_file(ctx.root) : staged;
    const std::string url = release_package_url(version, headless);
    auto downloaded = co_await download::download_with_timeout(ctx.client, url, std::move(digest), target, *ctx.pool,
                                                               ctx.settings.download);
    if (!downloaded) {
        const CoreError& error = downloaded.error();
        if (error.kind() == CoreError::Kind::Coded && error.code() == download::kNoAnswer)
            co_return unexpected(no_answer_for(ctx.settings.download.answer_limit, url));
        co_return downloaded;
    }
    const std::chrono::milliseconds limit = ctx.settings.verify_limit;
    auto job = [headless, target, staged, version, limit]() -> Result<void> {
        if (headless) {
            auto extracted = extract_update_binary(target, staged);
            std::error_code ignored;
            fs::remove(target, ignored);
            // What a full disk let through of the program goes at once.
            if (!extracted) fs::remove(staged, ignored);
            if (!extracted) return extracted;
        } else if (::chmod(staged.c_str(), 0755) != 0) {
            return unexpected(CoreError::io(std::error_code(errno, std::generic_category())));
        }
        return verify_staged_binary(staged, version, limit);
    };
    Result<void> done = unexpected(CoreError::io(download::background_task_failed()));
    try {
        done = co_await ctx.pool->run(std::move(job));
    } catch (const std::exception&) {
    }
    co_return done;
}

// While this version is itself on trial, the record it would overwrite and
// the program it would put on trial are the trial's: the staging waits for
// it to end. An error when it doesn't end within the limit.
asio::awaitable<Result<void>> wait_for_own_trial(const StagingContext& ctx, const std::string& version) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto give_up = std::chrono::steady_clock::now() + ctx.settings.trial_wait_limit;
    bool said = false;
    for (;;) {
        const std::optional<Journal> record = read_update_record(ctx.root);
        if (!record || record->phase != UpdatePhase::pending || record->to != running_version()) co_return Result<void>{};
        if (std::chrono::steady_clock::now() >= give_up)
            co_return unexpected(CoreError::other("the update to " + record->to + " hasn't confirmed yet, so " + version +
                                                  " isn't staged; try again once it has"));
        if (!said) {
            LOG_INFO(kStagingTarget, "update waits for the update on trial to confirm", {"version", version},
                     {"trial", record->to});
            said = true;
        }
        timer.expires_after(ctx.settings.trial_poll);
        boost::system::error_code ignored;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
}

void remove_partial_staging(const fs::path& root) {
    std::error_code ignored;
    fs::remove(paths::staged_binary_path(root), ignored);
    fs::remove(paths::update_package_file(root), ignored);
}

// The version staged; none when nothing newer is offered.
asio::awaitable<Result<std::optional<std::string>>> run_request(StagingContext ctx, control::SharedControlClient control,
                                                 bool headless) {
    auto latest = co_await check_latest_version(std::move(control));
    if (!latest) co_return unexpected(std::move(latest.error()));
    if (!*latest) co_return std::optional<std::string>();
    const std::string version = std::move(**latest);
    LOG_INFO(kStagingTarget, "staging update", {"version", version});
    if (auto waited = co_await wait_for_own_trial(ctx, version); !waited) co_return unexpected(std::move(waited.error()));

    const std::optional<Journal> record = read_update_record(ctx.root);
    if (record && record->to == version && refuses_its_version(*record))
        co_return unexpected(
            CoreError::other("update to " + version + " was rolled back on this device; not reapplying"));

    auto digest = co_await signed_digest(ctx.client, version, headless, ctx.settings.download.answer_limit);
    if (!digest) co_return unexpected(std::move(digest.error()));
    auto staged = co_await stage_program(ctx, version, headless, std::move(*digest));
    if (!staged) {
        remove_partial_staging(ctx.root);
        co_return unexpected(std::move(staged.error()));
    }
    const Journal pending{std::string(running_version()), version, UpdatePhase::pending, 0};
    if (auto written = write_update_record(ctx.root, pending); !written) co_return unexpected(std::move(written.error()));
    Result<std::optional<std::string>> out(version);
    co_return out;
}

}  // namespace

asio::awaitable<UpdateResult> stage_update(StagingContext ctx, control::SharedControlClient control, bool headless) {
    auto ran = co_await run_request(std::move(ctx), std::move(control), headless);
    if (!ran) co_return update_result::Failed{update_failure_text(ran.error(), "update")};
    if (!*ran) co_return update_result::UpToDate{};
    co_return update_result::Staged{std::move(**ran)};
}

}  // namespace strell_core::update
