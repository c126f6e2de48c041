/*
 * Decides when a streamed reply comes under the stall watch, counts stalls per model and words the
 * error that ends a failed stream. Reply chunks go through StallInspector::inspect(), which hands
 * complete lines to reply_output_seen() until it arms. note_stall() then records a stall in a
 * process-wide register guarded by a mutex, and may spawn unload_stalled_model() in the
 * background. Path and event helpers hold no state: client_api_of_path() picks the API whose event
 * shape stream_error_event() writes.
 */
#include "core/serve/stall.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <map>
#include <mutex>
#include <vector>

#include "core/json/write.hpp"
#include "core/log/log.hpp"
#include "core/runtime/spawn.hpp"
#include "core/serve/usage.hpp"
#include "core/base/text.hpp"

namespace strell_core::serve {

namespace bjson = boost::json;

namespace {

// The one text of the stall event, whether or not the model is restarted.
constexpr std::string_view kStalledText =
    "The model stopped responding partway through its reply, so Tarnwick Strell ended the reply and is restarting "
    "the model. Try again.";

struct StallRegister {
    // Guards `stalls`; hold it for each access, since replies may stall on several threads at
    // once.
    std::mutex mu;
    // Stall times by model name. Old times are pruned when the same model stalls again, while the
    // name itself stays until clear_stall_register().
    std::map<std::string, std::vector<runtime::Clock::SteadyTime>, std::less<>> stalls;
};

// The register is allocated once and never destroyed, so a reply that stalls while the process
// exits can't touch a map already torn down by static destruction.
StallRegister& stall_register() {
    static StallRegister* r = new StallRegister();
    return *r;
}

// One data line shows reasoning or tool calls.
bool line_shows_work(std::string_view line) {
    if (!line.starts_with("data:")) return false;
    std::string_view payload = text::trim_ascii_space(line.substr(5));
    if (payload.empty() || payload.front() != '{') return false;
    boost::system::error_code ec;
    bjson::value v = bjson::parse(payload, ec);
    if (ec || !v.is_object()) return false;
    const bjson::value* choices = v.get_object().if_contains("choices");
    if (!choices || !choices->is_array()) return false;
    for (const bjson::value& c : choices->get_array()) {
        const bjson::object* co = c.if_object();
        const bjson::value* delta = co ? co->if_contains("delta") : nullptr;
        const bjson::object* d = delta ? delta->if_object() : nullptr;
        if (!d) continue;
        // Reasoning must be a non-empty string, so a first chunk with an empty one doesn't arm the
        // watch; `tool_calls` below counts by its mere presence, whatever its value.
        if (const bjson::value* r = d->if_contains("reasoning_content"); r && r->is_string() && !r->get_string().empty())
            return true;
        if (d->contains("tool_calls")) return true;
    }
    return false;
}

}  // namespace

// The strings are taken by value because the coroutine is spawned and outlives its caller's frame.
// `client` is a bare pointer and must stay valid until the send is over.
boost::asio::awaitable<void> unload_stalled_model(std::string address, std::string model, std::string key,
                                                  const http::Client* client) {
    http::Request request;
    request.method = http::Method::Post;
    request.url = std::move(address);
    request.headers.emplace_back("authorization", "Bearer " + key);
    auto reply = co_await client->send(std::move(request));
    if (!reply) {
        LOG_WARN(kStallTarget, "stalled model not unloaded", {"model", model}, {"error", reply.error().text()});
        co_return;
    }
    const unsigned status = reply->status();
    if (status < 200 || status > 299)
        LOG_WARN(kStallTarget, "stalled model not unloaded", {"model", model}, {"status", status});
}

ClientApi client_api_of_path(std::string_view path) noexcept {
    if (path == "/v1/messages" || path == "/v1/messages/count_tokens") return ClientApi::Anthropic;
    if (path == "/v1/responses" || path == "/v1/responses/input_tokens") return ClientApi::Responses;
    return ClientApi::Chat;
}

bool reply_output_seen(std::string_view text) {
    // Generated text is looked for first. The second pass finds reasoning and tool calls, which
    // count_sse_usage() doesn't look for in chat chunks; without it a long reasoning phase would
    // go unwatched until the byte limit.
    if (count_sse_usage(text)) return true;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        if (line_shows_work(text.substr(0, nl))) return true;
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return false;
}

bool StallInspector::inspect(std::string_view chunk) {
    if (armed_) return true;
    // The subtraction can't wrap: reaching the limit arms the inspector, and an armed one returned
    // above. With 65000 bytes inspected, a chunk of 1000 adds 536.
    const std::size_t take = std::min(chunk.size(), kStallInspectBytes - inspected_);
    pending_.append(chunk.substr(0, take));
    inspected_ += take;
    // A chunk may end in the middle of a line, so everything after the last newline stays in
    // `pending_` and is judged once its rest has come.
    const std::size_t nl = pending_.rfind('\n');
    bool seen = false;
    if (nl != std::string::npos) {
        const std::string_view lines = std::string_view(pending_).substr(0, nl + 1);
        seen = text::is_valid_utf8(lines) && reply_output_seen(lines);
        pending_.erase(0, nl + 1);
    }
    // The byte limit arms the watch even when no output was recognized, so a reply in an unknown
    // form is watched too. The buffer is of no more use then, and its memory is given back.
    if (seen || inspected_ >= kStallInspectBytes) {
        armed_ = true;
        pending_.clear();
        pending_.shrink_to_fit();
    }
    return armed_;
}

bool note_stall(const StallTarget& target, boost::asio::any_io_executor ex, const runtime::Clock& clock) {
    const auto now = clock.now();
    std::size_t earlier = 0;
    {
        StallRegister& r = stall_register();
        std::lock_guard<std::mutex> lock(r.mu);
        auto& list = r.stalls[target.model];
        // A stall exactly kStallWindow old is dropped as well.
        std::erase_if(list, [&](runtime::Clock::SteadyTime at) { return at <= now - kStallWindow; });
        earlier = list.size();
        // Recorded even if the restart is refused below, so a model that goes on stalling stays
        // refused until fewer than three earlier stalls lie in the window. Stalls one to three see
        // 0, 1 and 2 earlier ones and pass; the fourth sees 3.
        list.push_back(now);
    }
    if (earlier >= kStallRestartsAllowed) {
        LOG_ERROR(kStallTarget, "model keeps stopping partway through replies; Strell no longer restarts it",
                  {"model", target.model});
        return false;
    }
    LOG_WARN(kStallTarget, "model stopped responding partway through a reply; restarting it", {"model", target.model});
    if (target.client) {
        std::string url = "http://127.0.0.1:" + std::to_string(target.port) + "/api/models/unload";
        // `target.key` is a view, so it is copied into a string the spawned coroutine owns.
        runtime::spawn(ex, "stalled model unload", unload_stalled_model(std::move(url), target.model, std::string(target.key), target.client));
    }
    return true;
}

std::string stream_error_event(ClientApi api, std::string_view message, std::string_view code) {
    switch (api) {
    case ClientApi::Chat: {
        bjson::object error{{"message", message}, {"type", "server_error"}, {"code", code}};
        return "data: " + strell_core::json::to_text(bjson::object{{"error", std::move(error)}}) + "\n\n";
    }
    case ClientApi::Anthropic: {
        bjson::object body{{"type", "error"}, {"error", bjson::object{{"type", "api_error"}, {"message", message}}}};
        return "event: error\ndata: " + strell_core::json::to_text(body) + "\n\n";
    }
    case ClientApi::Responses: {
        bjson::object response{{"status", "failed"},
                              {"error", bjson::object{{"code", "server_error"}, {"message", message}}}};
        bjson::object body{{"type", "response.failed"}, {"response", std::move(response)}};
        return "event: response.failed\ndata: " + strell_core::json::to_text(body) + "\n\n";
    }
    }
    return {};
}

std::string stall_event(ClientApi api) { return stream_error_event(api, kStalledText, "model_stalled"); }

void clear_stall_register() {
    StallRegister& r = stall_register();
    std::lock_guard<std::mutex> lock(r.mu);
    r.stalls.clear();
}

}  // namespace strell_core::serve
