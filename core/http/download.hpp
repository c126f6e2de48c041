#pragma once
// The one streaming download: an HTTP answer's body goes into `<dest>.part`
// beside the destination, hashed with SHA-256 as it arrives when the caller
// knows the digest (else held to the announced length), with a stall limit,
// cancellation and thinned progress offers that never wait for their reader.
// Only a complete, flushed and checked file is renamed into place; every
// failure once the partial file exists deletes it, so nothing is continued
// from a stale piece and a failed multi-gigabyte transfer doesn't keep a full
// disk full. No Range request is ever sent.
//
//   DownloadSettings settings;
//   auto done = co_await download_with_timeout(client, url, sha256, dest, pool, settings);

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/base/error.hpp"
#include "core/http/client.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/channel.hpp"

namespace strell_core::download {

struct DownloadSettings {
    // Without a piece of the body for this long the transfer gives up.
    std::chrono::milliseconds stall_limit{300'000};
    // download_with_timeout: from sending the request until the answer's
    // status and headers have arrived.
    std::chrono::milliseconds answer_limit{30'000};
    // Between two progress offers (the one at the announced total aside).
    std::chrono::milliseconds progress_interval{250};
    // Bytes gathered before they go to the file, and the most taken from
    // the connection in one read.
    std::size_t write_buffer = 1u << 20;
};

struct TransferProgress {
    std::optional<std::uint64_t> total;  // the announced length
    std::uint64_t received = 0;          // handed to the writer so far

    friend bool operator==(const TransferProgress&, const TransferProgress&) = default;
};

using ProgressSender = runtime::Sender<TransferProgress>;

// Streams an answer whose status the caller accepted into `destination`.
// With `expected_sha256` (hexadecimal, any case, not trimmed) the digest
// decides; without it the body must have an announced length and match it.
// Progress offers are dropped when the channel is full or closed.
boost::asio::awaitable<Result<void>> download_file(http::Reply answer, std::filesystem::path destination,
                                                   std::optional<std::string> expected_sha256,
                                                   std::optional<ProgressSender> progress,
                                                   std::optional<runtime::CancellationToken> cancel,
                                                   runtime::BlockingPool& pool, DownloadSettings settings);

// The client of the stores the engine builds and the agent's releases come
// from. A store may hand a file over to another address (a bucket behind a
// CDN, a release page's asset), so their redirects are followed; the proxy
// of the environment is used as the control client uses it.
Expected<http::Client, http::ClientError> store_client();

// A GET of `url` (no header of its own) with settings.answer_limit on the
// wait for the answer's head ("no answer within {} s"); 400 to 599 fail with
// the http kind; any other answer goes to download_file.
boost::asio::awaitable<Result<void>> download_with_timeout(http::Client client, std::string url,
                                                           std::optional<std::string> expected_sha256,
                                                           std::filesystem::path destination,
                                                           runtime::BlockingPool& pool, DownloadSettings settings);

// "no answer within {} s": a store that didn't answer within `limit`, with the
// code kNoAnswer that callers tell it by.
inline constexpr std::string_view kNoAnswer = "no-answer";
CoreError no_answer_within(std::chrono::milliseconds limit);

// The "detail" string of a ControlApi error's JSON body; none for other
// kinds, a body that is not JSON or a detail that is not a string.
std::optional<std::string> json_detail_text(const CoreError& error);

// The address without user name, password, query and fragment.
std::string redacted_url_text(std::string_view url);

// The destination's last component with ".part" appended, in the same
// folder; ".part" as a new last component when it has none (or "..").
std::filesystem::path part_path(const std::filesystem::path& destination);

// The io error of a blocking step that did not complete: "background task
// failed".
std::error_code background_task_failed();

}  // namespace strell_core::download
