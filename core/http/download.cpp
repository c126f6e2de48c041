/*
 * Saves the body of an HTTP reply to a ".part" file in the destination's folder, verifies it by
 * SHA-256 or by length, and renames it into place only then. The coroutine reads the network on
 * its own executor and sends disk work and hashing to a blocking pool. A writer with two buffers
 * joins the two sides, so a write error can surface one buffer after the bytes that caused it.
 * After the partial file is opened, the first failure is kept in one variable and leads to a
 * shared cleanup. The timed entry point sends the request itself and refuses error statuses before
 * anything touches the disk.
 */
#include "core/http/download.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "core/files/fsutil.hpp"
#include "core/http/address.hpp"
#include "core/http/proxy.hpp"
#include "core/json/node.hpp"
#include "core/runtime/oneshot.hpp"
#include "core/runtime/spawn.hpp"
#include "core/base/sha256.hpp"

namespace strell_core::download {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

// The control client follows as many.
constexpr unsigned kStoreRedirects = 10;

class BackgroundCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "download"; }
    std::string message(int) const override { return "background task failed"; }
};

// errno belongs to the thread and the latest call, so this must run right after the failed call,
// inside the same pool job.
std::error_code last_error() { return {errno, std::generic_category()}; }

// "30", or "0.25" for limits that tests shrink below whole seconds.
std::string seconds_text(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000);
    char buf[32];
    // %g drops trailing zeros: 1500 ms gives "1.5".
    std::snprintf(buf, sizeof buf, "%g", static_cast<double>(limit.count()) / 1000.0);
    return buf;
}

// Ignores the case of A to Z, so a digest written in capitals still matches. The length check
// comes first because the loop indexes both texts by the length of `a`.
bool same_hex(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Owns the descriptor; -1 means not opened or already closed by hand. It is shared by pointer,
// since a copy would close the same descriptor twice, and a pool job holding it keeps the
// descriptor open.
struct PartFile {
    int fd = -1;
    ~PartFile() {
        if (fd >= 0) ::close(fd);
    }
};

// Runs a job that gives an error code on the pool; a job that did not
// complete gives "background task failed".
template <class F>
asio::awaitable<std::error_code> on_pool(runtime::BlockingPool& pool, F& job) {
    std::error_code ec = background_task_failed();
    try {
        // The job is moved from, so a caller's lambda is good for one call.
        ec = co_await pool.run(std::move(job));
    } catch (const std::exception&) {
    }
    co_return ec;
}

// Runs as a coroutine of its own, apart from the Writer that started it. The shared pointers keep
// the file, buffer and hasher alive until both jobs end; the pool is a bare pointer and must
// outlive them.
asio::awaitable<void> write_on_pool(runtime::BlockingPool* pool, std::shared_ptr<PartFile> file,
                                    std::shared_ptr<std::string> data, std::shared_ptr<sha256::Sha256> hasher,
                                    runtime::OneShotSender<std::error_code> done) {
    auto write = [file, data] { return fsutil::write_all(file->fd, *data); };
    std::error_code ec;
    if (hasher) {
        // One pool thread hashes the buffer while another writes it.
        auto hash = [data, hasher] {
            hasher->update(*data);
            return std::error_code();
        };
        // Both jobs only read the buffer, so they need no lock. on_pool turns a standard exception
        // into a code, so a failed write doesn't cancel the hash, and both are over before the
        // result is looked at.
        auto [hashed, written] = co_await (on_pool(*pool, hash) && on_pool(*pool, write));
        ec = written ? written : hashed;
    } else {
        ec = co_await on_pool(*pool, write);
    }
    // Sent last, because the receiver takes it as leave to reuse the buffer.
    done.send(ec);
}

// The write buffer in front of the partial file: full buffers go to the
// pool while the next one fills, so reading the network and writing the
// disk overlap; at most one write is in flight. The hasher, when given,
// takes each buffer on the pool while it is written, so hashing overlaps
// the network and the disk; it holds the whole file once finish() is done.
class Writer {
public:
    Writer(runtime::BlockingPool& pool, std::shared_ptr<PartFile> file, std::size_t capacity,
           asio::any_io_executor ex, std::shared_ptr<sha256::Sha256> hasher)
        : pool_(pool), file_(std::move(file)), capacity_(capacity), ex_(std::move(ex)), hasher_(std::move(hasher)),
          filling_(std::make_shared<std::string>()), spare_(std::make_shared<std::string>()) {
        filling_->reserve(capacity_);
    }

    // Copies the bytes, so the caller's view may go stale afterwards. The capacity is a threshold,
    // not a ceiling: with 1000 set and 900 held, a piece of 300 makes one write of 1200. An error
    // returned here comes from the previous buffer's write.
    asio::awaitable<std::error_code> put(std::string_view bytes) {
        filling_->append(bytes);
        if (filling_->size() < capacity_) co_return std::error_code();
        std::error_code ec = co_await hand_over();
        co_return ec;
    }

    // Everything written: the buffer handed over and the last write done.
    asio::awaitable<std::error_code> finish() {
        // The hand-over waits for the earlier write and starts the last one, which settle() then
        // waits for. With no bytes at all both return success, leaving an empty file.
        std::error_code ec = co_await hand_over();
        if (ec) co_return ec;
        ec = co_await settle();
        co_return ec;
    }

    // The write in flight, if any, done; its error.
    asio::awaitable<std::error_code> settle() {
        // An error is given once: the next call finds nothing in flight and returns success, so
        // the caller must keep it. A channel that ends without a value counts as a failed task.
        if (!in_flight_) co_return std::error_code();
        std::optional<std::error_code> done = co_await in_flight_->recv();
        in_flight_.reset();
        co_return done ? *done : background_task_failed();
    }

private:
    asio::awaitable<std::error_code> hand_over() {
        // Must come before the swap: the write in flight still reads `spare_`, which is about to
        // be filled again. Waiting here also keeps the writes and the hash updates in file order.
        std::error_code ec = co_await settle();
        if (ec || filling_->empty()) co_return ec;
        std::swap(filling_, spare_);
        filling_->clear();
        // The spare buffer starts without room, so the first swap brings in one that needs
        // reserving.
        if (filling_->capacity() < capacity_) filling_->reserve(capacity_);
        auto channel = runtime::oneshot<std::error_code>();
        in_flight_.emplace(std::move(channel.second));
        runtime::BlockingPool* pool = &pool_;
        std::shared_ptr<PartFile> file = file_;
        std::shared_ptr<std::string> data = spare_;
        runtime::spawn(ex_, "download write", write_on_pool(pool, file, data, hasher_, std::move(channel.first)));
        co_return std::error_code();
    }

    runtime::BlockingPool& pool_;
    std::shared_ptr<PartFile> file_;
    std::size_t capacity_;
    asio::any_io_executor ex_;
    std::shared_ptr<sha256::Sha256> hasher_;
    std::shared_ptr<std::string> filling_;
    std::shared_ptr<std::string> spare_;
    std::optional<runtime::OneShotReceiver<std::error_code>> in_flight_;
};

// Uses the overload of remove that reports by code, and drops the result, so that the failure that
// led here is the one the caller gets.
asio::awaitable<void> remove_quietly(runtime::BlockingPool& pool, fs::path path) {
    auto job = [path] {
        std::error_code ec;
        fs::remove(path, ec);
        return ec;
    };
    (void)co_await on_pool(pool, job);
}

// Which side of the race in the download loop ended first.
enum class Event { Piece, Stall, Cancel };

}  // namespace

// Error codes compare their categories by address, so a single static instance is needed for two
// of these to be equal. The value is 1 because 0 would read as success.
std::error_code background_task_failed() {
    static const BackgroundCategory category;
    return {1, category};
}

// Appends rather than replacing the extension: "a/x.bin" gives "a/x.bin.part". A path without a
// usable file name, such as "a/b/", gives "a/b/.part". Staying in the destination's folder lets
// the final step be a plain rename.
fs::path part_path(const fs::path& destination) {
    const fs::path name = destination.filename();
    if (name.empty() || name == "..") return destination / ".part";
    fs::path out = destination;
    out.replace_filename(name.string() + ".part");
    return out;
}

std::string redacted_url_text(std::string_view url) { return http::redacted_url(url); }

// A text that isn't JSON, isn't an object or has no string under "detail" gives none, so the
// caller can fall back. For example {"detail":"disk full"} gives "disk full".
std::optional<std::string> json_detail_text(const CoreError& error) {
    if (error.kind() != CoreError::Kind::ControlApi) return std::nullopt;
    auto value = json::parse_value(error.text());
    if (!value || !value->is_object()) return std::nullopt;
    const auto* detail = value->as_object().if_contains("detail");
    if (!detail || !detail->is_string()) return std::nullopt;
    return std::string(detail->as_string());
}

// Consumes the reply and returns success only once the destination is in place. Cancellation is
// looked at while waiting for a piece; once the body has ended, the remaining steps run through.
asio::awaitable<Result<void>> download_file(http::Reply answer, fs::path destination,
                                            std::optional<std::string> expected_sha256,
                                            std::optional<ProgressSender> progress,
                                            std::optional<runtime::CancellationToken> cancel,
                                            runtime::BlockingPool& pool, DownloadSettings settings) {
    auto ex = co_await asio::this_coro::executor;
    // The answer's address is already without credentials, query and fragment.
    const std::string address = answer.url();
    // A chunked reply counts as having no known length, even if its head carries one.
    const std::optional<std::uint64_t> total =
        answer.head().chunked ? std::nullopt : answer.head().content_length;
    const fs::path part = part_path(destination);

    const fs::path parent = destination.parent_path();
    // A bare file name has no parent, and making a folder with an empty path would fail.
    if (!parent.empty()) {
        auto make_folders = [parent] {
            std::error_code ec;
            fs::create_directories(parent, ec);
            return ec;
        };
        std::error_code ec = co_await on_pool(pool, make_folders);
        if (ec) co_return unexpected(CoreError::io(ec, "couldn't make the folder " + parent.string()));
    }
    // A failure to write names the file, so that a full disk says which.
    auto write_failed = [&destination](std::error_code ec) { return fsutil::write_failure(destination.string(), ec); };

    auto file = std::make_shared<PartFile>();
    {
        auto open_part = [file, part] {
            // Truncating drops what an earlier attempt left, so each download starts from byte 0.
            // The rename keeps the mode, so the finished file is also readable and writable by its
            // owner alone.
            file->fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            return file->fd < 0 ? last_error() : std::error_code();
        };
        std::error_code ec = co_await on_pool(pool, open_part);
        if (ec) co_return unexpected(write_failed(ec));
    }

    // From here on the partial file exists: every way out but the rename
    // removes it.
    std::shared_ptr<sha256::Sha256> hasher;
    if (expected_sha256) hasher = std::make_shared<sha256::Sha256>();
    Writer writer(pool, file, settings.write_buffer, ex, hasher);
    answer.read_in_pieces_of(settings.write_buffer);
    std::uint64_t received = 0;
    std::optional<Clock::time_point> last_offer;
    asio::steady_timer stall(ex);
    // The limit is on silence, not on the whole transfer: each piece that arrives moves this
    // moment on.
    Clock::time_point stall_at = Clock::now() + settings.stall_limit;
    std::optional<CoreError> failure;

    while (true) {
        stall.expires_at(stall_at);
        Event event = Event::Piece;
        // The empty view is only a placeholder. It would read as the end of the body, so the stall
        // and cancel events are checked before it.
        Expected<std::string_view, http::ClientError> piece{std::string_view()};
        if (cancel) {
            // The first to finish wins and the others are cancelled. The index follows the order
            // of the operands: 0 is a piece or a read error, 1 the stall timer, 2 the
            // cancellation.
            auto raced = co_await (answer.next_piece() || stall.async_wait(asio::use_awaitable) || cancel->cancelled());
            if (raced.index() == 0) piece = std::move(std::get<0>(raced));
            else event = raced.index() == 1 ? Event::Stall : Event::Cancel;
        } else {
            auto raced = co_await (answer.next_piece() || stall.async_wait(asio::use_awaitable));
            if (raced.index() == 0) piece = std::move(std::get<0>(raced));
            else event = Event::Stall;
        }
        if (event == Event::Cancel) {
            failure = CoreError::cancelled();
            break;
        }
        if (event == Event::Stall) {
            failure = CoreError::other("download stalled: no data for " + seconds_text(settings.stall_limit) + " s (" +
                                       address + ")");
            break;
        }
        if (!piece) {
            failure = piece.error().to_core_error();
            break;
        }
        // An empty piece marks the end of the body.
        if (piece->empty()) break;

        stall_at = Clock::now() + settings.stall_limit;
        received += piece->size();
        std::error_code ec = co_await writer.put(*piece);
        if (ec) {
            failure = write_failed(ec);
            break;
        }
        const Clock::time_point now = Clock::now();
        // Offers the first piece, then one per interval, and also the piece that completes a known
        // total: at 1000 of 1000 bytes it goes out even within the interval. Without a total, the
        // last offer may lag behind the end.
        if (!last_offer || now - *last_offer >= settings.progress_interval || (total && *total == received)) {
            if (progress) (void)progress->try_send(TransferProgress{total, received});
            last_offer = now;
        }
    }

    if (!failure) {
        std::error_code ec = co_await writer.finish();
        if (!ec) {
            // The contents are synced before the rename, so that after a crash the final name
            // doesn't stand for data that never reached the disk.
            auto make_durable = [file] {
                if (::fsync(file->fd) != 0) return last_error();
                const int fd = file->fd;
                // Forgotten before the close, so the destructor doesn't close the number again. If
                // the sync fails, the descriptor stays with the destructor.
                file->fd = -1;
                return ::close(fd) != 0 ? last_error() : std::error_code();
            };
            ec = co_await on_pool(pool, make_durable);
        }
        if (ec) failure = write_failed(ec);
    } else {
        // Whatever sits in the buffer is dropped; a write already under way
        // ends before the file goes.
        (void)co_await writer.settle();
    }

    if (!failure) {
        // A digest decides alone, without comparing lengths. It is complete only because finish()
        // has waited for the last buffer. Without a digest the length must be known and match: 900
        // bytes received of 1000 is a size mismatch.
        if (hasher) {
            const std::string got = hasher->finish_hex();
            if (!same_hex(got, *expected_sha256)) failure = CoreError::checksum_mismatch(address);
        } else if (!total) {
            failure = CoreError::other("no Content-Length to verify download size: " + address);
        } else if (*total != received) {
            failure = CoreError::size_mismatch(address, *total, received);
        }
    }

    if (!failure) {
        // The rename replaces an existing destination in one step, so a reader finds either the
        // old file or the complete new one.
        auto put_in_place = [part, destination] {
            std::error_code ec;
            fs::rename(part, destination, ec);
            if (ec) return ec;
            fsutil::sync_folder_of(destination);
            return std::error_code();
        };
        std::error_code ec = co_await on_pool(pool, put_in_place);
        if (!ec) co_return Result<void>{};
        failure = write_failed(ec);
    }

    file.reset();
    co_await remove_quietly(pool, part);
    // `failure` is set on each path that gets here, since success has already returned.
    co_return unexpected(std::move(*failure));
}

CoreError no_answer_within(std::chrono::milliseconds limit) {
    return CoreError::coded(std::string(kNoAnswer), "no answer within " + seconds_text(limit) + " s");
}

Expected<http::Client, http::ClientError> store_client() {
    http::ClientSettings settings;
    settings.max_redirects = kStoreRedirects;
    settings.proxy = http::proxy_config_from_env();
    return http::Client::create(std::move(settings));
}

// The answer limit covers the wait for the reply's head; after that the stall limit governs the
// body.
asio::awaitable<Result<void>> download_with_timeout(http::Client client, std::string url,
                                                    std::optional<std::string> expected_sha256,
                                                    fs::path destination, runtime::BlockingPool& pool,
                                                    DownloadSettings settings) {
    http::Request request;
    request.method = http::Method::Get;
    request.url = std::move(url);
    request.head_timeout = settings.answer_limit;
    auto sent = co_await client.send(std::move(request));
    if (!sent) {
        const http::ClientError& e = sent.error();
        // A timeout may also come from another of the client's limits. Only the head's own limit
        // is told as "no answer"; the rest keep the client's text.
        if (e.kind == http::ClientErrorKind::Timeout && e.head_limit)
            co_return unexpected(no_answer_within(settings.answer_limit));
        co_return unexpected(e.to_core_error());
    }
    // Checked before the download starts, so an error page is never saved and an existing
    // destination stays as it was.
    if (auto refused = http::error_status_of(*sent)) co_return unexpected(std::move(*refused));
    std::optional<ProgressSender> no_progress;
    std::optional<runtime::CancellationToken> no_cancel;
    auto done = co_await download_file(std::move(*sent), std::move(destination), std::move(expected_sha256),
                                       std::move(no_progress), std::move(no_cancel), pool, settings);
    co_return done;
}

}  // namespace strell_core::download
