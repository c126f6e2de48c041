/*
 * Runs llama-swap as a child process that starts a llama-server for each language model, and keeps
 * what the rest of the program is told about it. run() filters the models, clears what a dead
 * engine left, installs a build if nothing runs, plans memory, assigns ports and builds the
 * configuration, in that order, since each step uses the result of earlier ones. llama-swap is
 * restarted only when that text differs or it isn't running, and a start counts only after the
 * probe on its port. The contexts, budgets, aliases and ports kept from a run feed health(),
 * publish() and the next run. Work that blocks on files or memory figures goes to the blocking
 * pool.
 */
#include "core/engines/llm/engine.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "core/control/client.hpp"
#include "core/engines/gguf.hpp"
#include "core/engines/llm/backend.hpp"
#include "core/engines/llm/config.hpp"
#include "core/engines/llm/log_scan.hpp"
#include "core/engines/llm/shared.hpp"
#include "core/engines/saturating.hpp"
#include "core/settings/facts.hpp"
#include "core/files/fsutil.hpp"
#include "core/http/local_client.hpp"
#include "core/json/node.hpp"
#include "core/log/log.hpp"
#include "core/settings/paths.hpp"
#include "core/platform/executable.hpp"
#include "core/platform/memory.hpp"
#include "core/platform/network.hpp"
#include "core/platform/process_tree.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/spawn.hpp"
#include "core/programs/sidecar.hpp"

namespace strell_core::engines::llm {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr const char* kEngineTarget = "strell_core::engines::llm";
constexpr const char* kProbeTarget = "strell_core::engines::llm::backend";
constexpr const char* kSidecarStartTarget = "strell_core::sidecar";
// Bounds what is read from a program that hasn't yet shown what it is.
constexpr std::size_t kProbeBodyCap = 4096;
constexpr std::chrono::seconds kGpuListAge{120};
constexpr std::uint64_t k16GiB = 17'179'869'184;
constexpr std::uint64_t k32GiBLess1 = 34'359'738'367;

// The client of the start-up probe, which sends no key: the first answer
// must show whether the program on the port asks for one.
const http::Client& probe_client(std::chrono::milliseconds limit) {
    // Built once with the first caller's limit; a later caller's limit reaches only the deadline
    // of its own requests.
    static const http::Client client = [limit] {
        http::ClientSettings s;
        s.connect_timeout = limit;
        s.read_timeout = limit;
        // Keeps no idle connection, so each attempt connects anew to whatever listens at that
        // moment.
        s.max_idle_per_host = 0;
        auto made = http::Client::create(s);
        if (!made) std::abort();  // no TLS settings: creating it can't fail
        return std::move(*made);
    }();
    return client;
}

// Suspends only this coroutine; the thread goes on with other work.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

std::optional<std::uint16_t> proxy_port(std::string_view proxy) {
    const auto colon = proxy.rfind(':');
    std::string_view tail = colon == std::string_view::npos ? proxy : proxy.substr(colon + 1);
    while (!tail.empty() && tail.back() == '/') tail.remove_suffix(1);
    return facts::parse_port(tail);
}

struct PlannedModel {
    std::string pipeline_id;
    ContextPlan plan;
};

// `routed_fit` is true only when there are routed models and they can all stay loaded together;
// `capacity` then counts for them alone, otherwise for all planned models.
struct CapacityProbe {
    std::vector<PlannedModel> plans;
    state::ModelSettingsMap settings;
    std::uint32_t capacity = 0;
    bool routed_fit = false;
};

CapacityProbe probe_capacity(const fs::path& root, const std::optional<fs::path>& build_folder,
                             const std::vector<state::LanguageModel>& others,
                             const std::vector<state::LanguageModel>& routed, EngineBuildStore* store,
                             const std::function<MemoryFigures()>& memory_source) {
    // The GPU list is refreshed before the memory figures are taken and the contexts planned.
    if (build_folder && store) store->probe_gpus(*build_folder, kGpuListAge);
    CapacityProbe out;
    out.settings = state::load_model_settings(root);
    const fs::path models = paths::models_dir(root);
    std::vector<SizedModel> sized;
    std::vector<std::string> ids;
    // Fills `sized` and `ids` in step, so that plans[i] below belongs to ids[i].
    auto add = [&](const state::LanguageModel& lm) {
        SizedModel m;
        m.path = models / lm.model_name;
        if (auto it = out.settings.find(lm.pipeline_id); it != out.settings.end()) {
            m.context = it->second.context;
            m.fit_more_context = it->second.fit_more_context;
        }
        sized.push_back(std::move(m));
        ids.push_back(lm.pipeline_id);
    };
    for (const auto& lm : others) add(lm);
    for (const auto& lm : routed) add(lm);
    // A memory source from the settings replaces the machine's real figures.
    const MemoryFigures memory = memory_source ? memory_source() : current_memory_figures();
    const std::vector<ContextPlan> plans = plan_context_budgets(sized, true, memory);
    const std::uint64_t budget = model_memory_budget(memory);
    out.capacity = resident_capacity(plans, memory.physical_bytes, budget);
    if (!routed.empty()) {
        // The routed models were added last, so their plans are the last routed.size() ones; with
        // one other and two routed models they are plans 1 and 2.
        const std::vector<ContextPlan> routed_plans(plans.end() - static_cast<std::ptrdiff_t>(routed.size()),
                                                    plans.end());
        const std::uint32_t routed_capacity = resident_capacity(routed_plans, memory.physical_bytes, budget);
        // On a computer with 24 GiB and enough budget the capacity is 2, so two routed models fit
        // and three don't. Capacity for the routed ones replaces the general figure only when they
        // fit, as the other models may have taken the sum over the budget.
        out.routed_fit = routed_capacity >= routed.size();
        if (out.routed_fit) out.capacity = routed_capacity;
    }
    for (std::size_t i = 0; i < plans.size(); ++i) out.plans.push_back(PlannedModel{ids[i], plans[i]});
    return out;
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) {
        if (!out.empty()) out += ", ";
        out += n;
    }
    return out;
}

// Out of the probe's coroutine body: g++ 12 has trapped on log calls with
// braced fields there.
void note_llama_swap_silent(std::uint16_t port) {
    LOG_DEBUG(kProbeTarget, "llama-swap not answering yet", {"port", static_cast<unsigned>(port)});
}

// llama-swap's refusal names it: {"src":"llama-swap", ...}.
bool names_llama_swap(std::string_view body) {
    // A body that isn't a JSON object with that text in "src" counts as another program's.
    auto parsed = json::parse_value(body);
    if (!parsed || !parsed->is_object()) return false;
    const auto* src = parsed->as_object().if_contains("src");
    return src && src->is_string() && src->get_string() == "llama-swap";
}

std::string exception_text(std::exception_ptr e) { return runtime::describe_exception(std::move(e)); }

// Does the slow part of a first start early: it chooses the build, then fills the store's GPU list
// for it. Everything but the pool is held by value, so the task can outlive the engine's call; the
// pool must outlive the task.
EngineTask fetch_build_ahead(fs::path root, http::Client c, std::shared_ptr<EngineBuildStore> store,
                             runtime::BlockingPool* pool) {
    auto chosen = co_await choose_engine_build(root, c, *store, *pool);
    if (!chosen) co_return unexpected(std::move(chosen).error());
    const fs::path folder = paths::engines_dir(root, "llm") / "llama";
    // Holds its own reference to the store while it runs on the pool.
    auto refresh = [store, folder] { store->probe_gpus(folder, kGpuListAge); };
    std::optional<std::string> failure;
    try {
        co_await pool->run(std::move(refresh));
    } catch (...) {
        failure = exception_text(std::current_exception());
    }
    if (failure) co_return unexpected(CoreError::other("GPU check failed: " + *failure));
    co_return Result<void>{};
}

}  // namespace

// ---- pieces ----

asio::awaitable<ProbeOutcome> probe_llama_swap(std::uint16_t port, LlmEngineSettings settings,
                                               std::function<bool()> running) {
    // The program must pass two tests: refuse a request without the key in llama-swap's own words,
    // then accept the same request with the key. The key is sent only after the first test. A
    // llama-swap with a different key fails the second and counts as Other.
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/running";
    const auto deadline = std::chrono::steady_clock::now() + settings.probe_window;
    const http::Client& client = probe_client(settings.probe_request);
    for (;;) {
        http::Request request;
        request.url = url;
        request.deadline = settings.probe_request;
        auto reply = co_await client.send(std::move(request));
        if (reply) {
            // Anything but 401 to a request without a key means that the listener isn't the
            // engine, which asks for one.
            if (reply->status() != 401) co_return ProbeOutcome::Other;
            auto body = co_await reply->read_body(kProbeBodyCap);
            if (!body || !names_llama_swap(*body)) co_return ProbeOutcome::Other;
            http::Request keyed;
            keyed.url = url;
            keyed.deadline = settings.probe_request;
            keyed = with_engine_key(std::move(keyed));
            auto answer = co_await http::shared_local_http_client().send(std::move(keyed));
            // When the keyed request gets no answer, the loop goes on and starts again from the
            // request without a key.
            if (answer) {
                const unsigned status = answer->status();
                co_return status >= 200 && status <= 299 ? ProbeOutcome::Ours : ProbeOutcome::Other;
            }
        }
        // A request that got no answer says nothing about who listens: on a
        // busy machine an answer can take longer than one request's limit.
        const bool ended = running && !running();
        // Checked after an attempt, so at least one request is made however short the window.
        // Without a `running` callback only the deadline ends the wait.
        if (ended || std::chrono::steady_clock::now() >= deadline) {
            note_llama_swap_silent(port);
            co_return ProbeOutcome::Silent;
        }
        co_await pause(settings.probe_poll);
    }
}

// How many models may stay loaded at once: 0 when the plans together need more than the budget,
// otherwise a number set by physical memory alone. Less than 16 GiB gives 1, from 16 GiB up to
// just under 32 GiB gives 2, and 32 GiB or more gives 3. With no plans the need is 0 and the base
// number stands.
std::uint32_t resident_capacity(const std::vector<ContextPlan>& plans, std::uint64_t total_physical,
                                std::uint64_t memory_budget) {
    const std::uint32_t base = total_physical < k16GiB ? 1 : total_physical <= k32GiBLess1 ? 2 : 3;
    std::uint64_t need = 0;
    for (const ContextPlan& p : plans) {
        std::uint64_t term = 0;
        if (p.estimated_bytes) {
            term = sat_add(p.bytes_on_disk, *p.estimated_bytes);
        } else {
            // Without an estimate, the cache is taken to grow with file size and context. A file
            // of 4 GiB at 4096 tokens adds 4 × 4096 / 20,480 = 0.8 GiB, so the term is 4.8 GiB.
            const std::uint64_t c = p.context.value_or(4096);
            // A product that reached the maximum stays there; dividing it would turn an overflow
            // into a smaller, ordinary-looking number.
            const std::uint64_t product = sat_mul(p.bytes_on_disk, c);
            term = sat_add(p.bytes_on_disk,
                                   product == std::numeric_limits<std::uint64_t>::max() ? product : product / 20'480);
        }
        need = sat_add(need, term);
    }
    return memory_budget < need ? 0 : base;
}

// Models with a previous port keep it, so that an unchanged set of models gives an unchanged
// configuration. The others get the first free port from `base` up, in the order of `aliases`.
// With base 5800, an engine on 5802 and every other port free, three new models get 5800, 5801 and
// 5803.
Expected<std::map<std::string, std::uint16_t>, std::string> assign_model_ports(
    const std::vector<std::string>& aliases, std::map<std::string, std::uint16_t> previous, std::uint16_t base,
    std::uint16_t configured_engine_port, std::uint16_t current_engine_port) {
    std::map<std::string, std::uint16_t> ports;
    // Kept ports aren't tested by binding: the model's own llama-server may still be listening
    // there. Previous ports of models no longer served are dropped.
    for (const auto& alias : aliases)
        if (auto it = previous.find(alias); it != previous.end()) ports.emplace(alias, it->second);
    std::set<std::uint16_t> taken;
    for (const auto& entry : ports) taken.insert(entry.second);
    // Wider than a port so that counting past 65535 ends the loop; a 16-bit counter would wrap to
    // 0 and never end it.
    std::uint32_t candidate = base == 0 ? 1 : base;
    for (const auto& alias : aliases) {
        if (ports.count(alias) != 0) continue;
        bool found = false;
        for (; candidate <= 65535; ++candidate) {
            const auto port = static_cast<std::uint16_t>(candidate);
            if (taken.count(port) != 0 || port == configured_engine_port || port == current_engine_port) continue;
            // Shows only that the port is free now; llama-server binds it later, when its model
            // loads.
            if (!platform::bind_loopback_once(port)) continue;
            ports.emplace(alias, port);
            taken.insert(port);
            // The break skips the loop's own increment, so the next alias would otherwise test
            // this port again.
            ++candidate;
            found = true;
            break;
        }
        if (!found)
            return unexpected("no free port for model " + alias + " counting up from TARNWICK_LLAMA_SERVER_BASE_PORT " +
                              std::to_string(base));
    }
    return ports;
}

std::uint16_t llama_server_base_port() {
    const std::uint16_t port = facts::port_from_env(facts::kLlamaServerBasePortVar, facts::kDefaultLlamaServerBasePort);
    if (port != 0) return port;
    // Port 0 would let each llama-server take whatever port the system
    // hands it, while llama-swap relays to the port in its configuration.
    LOG_WARN(kEngineTarget, "invalid port override, using default", {"value", "0"},
             {"default", static_cast<unsigned>(facts::kDefaultLlamaServerBasePort)});
    return facts::kDefaultLlamaServerBasePort;
}

fs::path swap_config_path(const fs::path& data_root) { return paths::engines_dir(data_root, "llm") / "swap_config.json"; }

fs::path llama_swap_program(const fs::path& data_root) {
    return paths::engines_dir(data_root, "llm") / ("llama-swap" + std::string(platform::kExeSuffix));
}

// Reads alias and port pairs back from the file that build_swap_config() wrote. A file that is
// missing or isn't the expected JSON gives an empty map, and an entry without a usable "proxy" is
// skipped, so callers can't tell these cases from a file without models.
std::map<std::string, std::uint16_t> swap_config_models(const fs::path& data_root) {
    std::map<std::string, std::uint16_t> out;
    auto text = fsutil::read_whole_file(swap_config_path(data_root));
    if (!text) return out;
    auto parsed = json::parse_value(*text);
    if (!parsed || !parsed->is_object()) return out;
    const auto* models = parsed->as_object().if_contains("models");
    if (!models || !models->is_object()) return out;
    for (const auto& member : models->as_object()) {
        if (!member.value().is_object()) continue;
        const auto* proxy = member.value().as_object().if_contains("proxy");
        if (!proxy || !proxy->is_string()) continue;
        if (auto port = proxy_port(proxy->get_string())) out.insert_or_assign(std::string(member.key()), *port);
    }
    return out;
}

// Makes llama-swap load a model by sending it a request, and waits up to `limit` for the answer.
// It holds its arguments by value and doesn't touch the engine, so only the pool has to outlive
// it.
EngineTask run_model_load(std::string url, std::string alias, EngineEventSender events,
                          std::optional<fs::path> model_log, std::chrono::milliseconds limit,
                          runtime::BlockingPool* pool) {
    http::Request request;
    request.url = url;
    request.deadline = limit;
    request = with_engine_key(std::move(request));
    auto reply = co_await http::shared_local_http_client().send(std::move(request));
    if (!reply) co_return unexpected(reply.error().to_core_error());
    const unsigned status = reply->status();
    // On a 500 the model's log is searched for a port that couldn't be bound, and the finding goes
    // out as an event. The task still ends with the HTTP error below, whether or not a cause was
    // found.
    if (status == 500 && model_log && pool) {
        auto scan = [path = *model_log] { return port_bind_failure(read_log_tail(path)); };
        std::optional<std::string> conflict = co_await pool->run(std::move(scan));
        if (conflict) {
            SwapEvent event = swap_event::LoadFailed{alias, std::move(*conflict)};
            co_await events.send(std::move(event));
        }
    }
    // Any status outside 400 to 599 counts as a successful load.
    if (status >= 400 && status <= 599)
        co_return unexpected(CoreError::http("HTTP status " + std::to_string(status) + " for " + url));
    co_return Result<void>{};
}

// ---- the engine ----

LanguageModelEngine::LanguageModelEngine(LlmEngineContext context) : ctx_(std::move(context)) {
    // The other methods use the port without a check, so an engine can't exist without one.
    if (!ctx_.port) throw std::invalid_argument("the language-model engine needs its port");
}

LanguageModelEngine::~LanguageModelEngine() {
    // A destructor can't await, so the watcher is only cancelled here; the EngineGone event that
    // stop() sends doesn't go out.
    if (watcher_) watcher_->token.cancel();
    // A llama-swap still held goes with its tree: nothing else would end it.
    platform::end_held_child(child_);
}

std::unique_ptr<LanguageModelEngine> new_llm_engine(LlmEngineContext context) {
    return std::make_unique<LanguageModelEngine>(std::move(context));
}

std::optional<std::uint32_t> LanguageModelEngine::child_pid() const {
    if (!child_) return std::nullopt;
    return child_->pid();
}

// More than a question: once the child has ended, this records its exit code and drops the handle.
// Callers that need to know whether it ran must therefore ask before they end it. When the state
// can't be read the answer is false, but the child stays held so that end_child() can still end
// it.
bool LanguageModelEngine::is_running() {
    if (!child_) return false;
    auto status = child_->try_wait();
    if (!status) return false;
    if (!*status) return true;
    exit_code_ = (*status)->code_or_signal();
    child_.reset();
    return false;
}

asio::awaitable<void> LanguageModelEngine::end_child() { co_await platform::kill_process_tree(child_); }

// Translates contexts from pipeline id to serving alias, so both `contexts_` and `aliases_` must
// be up to date first. A context whose id has no alias is left out.
void LanguageModelEngine::publish() {
    published_contexts_.clear();
    for (const auto& [id, tokens] : contexts_)
        if (auto a = aliases_.find(id); a != aliases_.end()) published_contexts_.insert_or_assign(a->second, tokens);
    tell_facts();
}

// Sends the contexts as last published, so that a change of port or notice can be told at once
// without showing a plan that isn't serving yet.
void LanguageModelEngine::tell_facts() const {
    if (!ctx_.settings.publish_facts) return;
    ctx_.settings.publish_facts(
        EngineFacts{routed_engine_port(), ctx_.port->chosen(), ctx_.port->notice(), published_contexts_});
}

EngineHealth LanguageModelEngine::health(const std::vector<state::Pipeline>& pipelines) {
    // Contexts and budgets here are keyed by pipeline id, and come from the last plan even when
    // llama-swap isn't running; the build is named only while it runs.
    EngineHealth h;
    h.kind = "llm";
    h.running = is_running();
    for (const auto& p : pipelines) {
        const std::string alias = state::serving_alias(p);
        if (auto it = left_out_.find(alias); it != left_out_.end()) {
            h.left_out.insert_or_assign(alias, it->second);
            // A model that was left out appears with its reason only, not among the served models.
            continue;
        }
        h.models.push_back(alias);
        const std::string& id = state::pipeline_id(p);
        if (auto c = contexts_.find(id); c != contexts_.end()) h.contexts.insert_or_assign(id, c->second);
        if (auto b = budgets_.find(id); b != budgets_.end()) h.budgets.insert_or_assign(id, b->second);
    }
    if (h.running) h.build = build_;
    return h;
}

std::optional<EngineTask> LanguageModelEngine::fetch_ahead(fs::path data_root, http::Client client) {
    // Nothing is fetched while llama-swap runs, as run() too installs a build only when it
    // doesn't.
    if (is_running() || !ctx_.store || !ctx_.pool) return std::nullopt;
    return fetch_build_ahead(std::move(data_root), std::move(client), ctx_.store, ctx_.pool);
}

// A request to a path under /upstream/ makes llama-swap load that model before it passes the
// request on to its llama-server.
std::optional<EngineTask> LanguageModelEngine::preload(std::string alias) {
    if (!is_running()) return std::nullopt;
    // The alias must stay one path segment: a slash in it would otherwise split it and name
    // another model.
    std::string url = "http://127.0.0.1:" + std::to_string(ctx_.port->current()) + "/upstream/" + control::percent_encode_path_segment(alias) + "/health";
    std::optional<fs::path> log;
    // `data_root_` is known only after a start that succeeded; without it a failed load is
    // reported without a search of the log.
    if (data_root_) log = paths::llama_server_log_path(*data_root_, alias);
    return run_model_load(std::move(url), std::move(alias), ctx_.events, std::move(log), ctx_.settings.preload_limit,
                          ctx_.pool);
}

asio::awaitable<void> LanguageModelEngine::stop() {
    // Read before end_child(), because afterwards the answer would be false and the orphan search
    // couldn't be told that a llama-swap had just been running.
    const bool was_running = is_running();
    co_await end_child();
    if (data_root_ && ctx_.pool) co_await end_orphaned_engines(*data_root_, was_running, *ctx_.pool, ctx_.settings.orphans);
    if (watcher_) {
        // Taken out of the member before the await below, so that code which runs meanwhile
        // doesn't find a watcher that is being stopped.
        SwapWatcher held = std::move(*watcher_);
        watcher_.reset();
        held.token.cancel();
        SwapEvent gone = swap_event::EngineGone{};
        co_await ctx_.events.send(std::move(gone));
    }
    // Without this text the next run() can't take the "nothing changed" way out. `ports_` is kept,
    // so models that come back get their old ports.
    config_text_.reset();
    contexts_.clear();
    aliases_.clear();
    // Contexts and aliases are empty by now, so this tells listeners that no model has a context
    // any more.
    publish();
    budgets_.clear();
    left_out_.clear();
    held_ = false;
    idle_ = false;
}

namespace {

// The language models of a run's pipelines that this computer serves, and
// why each other one is left out, by serving alias.
struct ServedModels {
    std::vector<state::LanguageModel> kept;
    std::map<std::string, std::string> left_out;
};

// Leaves out what this computer can't serve (an MLX model) and names the
// engine can't be handed; the rest is served.
ServedModels plan_served_models(const std::vector<state::Pipeline>& pipelines, const fs::path& models) {
    ServedModels out;
    for (const auto& p : pipelines) {
        const auto* lm = std::get_if<state::LanguageModel>(&p);
        if (!lm) continue;
        const std::string alias = state::serving_alias(p);
        // Comes before the path is built, since a name that is more than one file name would lead
        // outside the models folder. It also keeps such a model from build_swap_config(), where it
        // would fail the configuration of all.
        if (auto refused = model_refusal(*lm)) {
            out.left_out.insert_or_assign(alias, std::move(*refused));
            continue;
        }
        if (gguf::has_hf_config(models / lm->model_name)) {
            out.left_out.insert_or_assign(alias, std::string(kMlxLeftOut));
            continue;
        }
        out.kept.push_back(*lm);
    }
    return out;
}

std::string alias_of(const state::LanguageModel& lm) { return state::serving_alias(state::Pipeline(lm)); }

// What the capacity probe plans for the served models: the routed ones that
// can't all stay loaded (by alias), each model's planned context and memory
// budget (by pipeline id).
struct CapacityPlan {
    CapacityProbe probe;
    std::set<std::string> non_resident;
    std::map<std::string, std::uint32_t> contexts;
    std::map<std::string, std::uint64_t> budgets;
};

// Probes the memory (and the GPUs of a build that has just been chosen) on
// the pool, the routed models last so that they are the ones kept loaded.
asio::awaitable<Result<CapacityPlan>> plan_capacity(const std::vector<state::LanguageModel>& kept,
                                                    const std::set<std::string>& routed_ids, fs::path data_root,
                                                    bool new_build, const LlmEngineContext& ctx) {
    // Splits the models by route; the order within each group stays as in `kept`.
    std::vector<state::LanguageModel> routed, others;
    for (const auto& lm : kept) (routed_ids.count(lm.pipeline_id) != 0 ? routed : others).push_back(lm);
    std::optional<fs::path> build_folder;
    // The GPU list is refreshed only with a new build; otherwise the probe skips it.
    if (new_build) build_folder = paths::engines_dir(data_root, "llm") / "llama";
    CapacityPlan out;
    std::optional<std::string> failure;
    {
        // The job owns copies of all it needs, so the pool's thread reads nothing through this
        // coroutine's references. The captured shared pointer keeps the store alive behind the
        // plain pointer passed on.
        auto job = [root = data_root, build_folder, others, routed, store = ctx.store, memory = ctx.settings.memory] {
            return probe_capacity(root, build_folder, others, routed, store.get(), memory);
        };
        try {
            out.probe = co_await ctx.pool->run(std::move(job));
        } catch (...) {
            failure = exception_text(std::current_exception());
        }
    }
    if (failure) co_return unexpected(CoreError::other("resident capacity probe failed: " + *failure));
    // When the routed models don't all fit, none of them is kept together or preloaded; llama-swap
    // then loads each on demand.
    if (!out.probe.routed_fit)
        for (const auto& lm : routed) out.non_resident.insert(alias_of(lm));
    for (const auto& planned : out.probe.plans) {
        // A model for which no context was planned has no entry here and so gets no --ctx-size,
        // but it still has a budget.
        if (planned.plan.context) out.contexts.insert_or_assign(planned.pipeline_id, *planned.plan.context);
        out.budgets.insert_or_assign(planned.pipeline_id, planned.plan.budget);
    }
    co_return out;
}

// Each served model's llama-server port by alias, handed out in pipeline-id
// order: the ones in `previous` keep theirs, none takes llama-swap's.
Expected<std::map<std::string, std::uint16_t>, std::string> assign_ports(const std::vector<state::LanguageModel>& kept,
                                                                         std::map<std::string, std::uint16_t> previous,
                                                                         std::uint16_t engine_port) {
    std::vector<const state::LanguageModel*> by_id;
    for (const auto& lm : kept) by_id.push_back(&lm);
    // The order of ids, not of arrival, decides who gets which port, so that a reordered list of
    // pipelines doesn't change the configuration and cause a restart.
    std::stable_sort(by_id.begin(), by_id.end(), [](const auto* a, const auto* b) { return a->pipeline_id < b->pipeline_id; });
    std::vector<std::string> aliases;
    for (const auto* lm : by_id) aliases.push_back(alias_of(*lm));
    return assign_model_ports(aliases, std::move(previous), llama_server_base_port(), configured_engine_port(),
                              engine_port);
}

// swap_config.json's text for the served models, their plan and their ports.
Expected<std::string, std::string> swap_configuration(const std::vector<state::LanguageModel>& kept,
                                                      const fs::path& data_root, CapacityPlan plan,
                                                      const std::map<std::string, std::uint16_t>& ports) {
    SwapConfigInputs inputs;
    for (const auto& lm : kept) inputs.pipelines.emplace_back(lm);
    inputs.data_root = data_root;
    inputs.resident_capacity = plan.probe.capacity;
    inputs.non_resident = std::move(plan.non_resident);
    inputs.context_plan = std::move(plan.contexts);
    inputs.settings = std::move(plan.probe.settings);
    inputs.ports = ports;
    return build_swap_config(inputs);
}

// llama-swap on `port` with the configuration, the engine key in its
// environment, the build's libraries and its output in llm.log.
platform::Command llama_swap_command(const fs::path& data_root, const fs::path& config_path, std::uint16_t port,
                                     std::optional<std::uint64_t> disk_free) {
    // Listens on the loopback address only, so other computers can't reach it.
    platform::Command cmd(llama_swap_program(data_root),
                          {"--config", config_path.string(), "--listen", "127.0.0.1:" + std::to_string(port)});
    // The configuration file holds only a reference to this variable, so the name here must be the
    // one in kEngineKeyReference; the key itself isn't written to the file.
    cmd.env.emplace(std::string(kEngineKeyVar), engine_key());
    cmd.stdin_stream = platform::Stdio::null();
    cmd.group = platform::ProcessGroup::Own;
    sidecar::use_build_libraries(cmd, paths::engines_dir(data_root, "llm") / "llama");
    sidecar::log_sidecar_output(cmd, paths::logs_dir(data_root) / "llm.log", disk_free);
    return cmd;
}

}  // namespace

// Brings llama-swap in line with `pipelines`, and can be called again at any time with a new list.
// An empty list stops the engine; an unchanged configuration leaves it running.
EngineTask LanguageModelEngine::run(std::vector<state::Pipeline> pipelines, fs::path data_root, http::Client client) {
    if (pipelines.empty()) {
        if (is_running()) LOG_INFO(kEngineTarget, "nothing left to serve; llama-swap stopped");
        co_await stop();
        co_return Result<void>{};
    }
    ServedModels served = plan_served_models(pipelines, paths::models_dir(data_root));
    if (served.kept.empty()) {
        co_await stop();
        // Set after stop(), which clears both `idle_` and `left_out_`. The reasons must survive so
        // that health() can show why nothing is served.
        idle_ = true;
        left_out_ = std::move(served.left_out);
        co_return Result<void>{};
    }
    held_ = false;
    idle_ = false;
    left_out_ = std::move(served.left_out);

    // True when no llama-swap of this engine runs, which is when the build in the folder can be
    // replaced.
    const bool new_build = co_await end_what_a_stopped_engine_left(data_root);
    if (new_build)
        if (auto built = co_await install_build(data_root, std::move(client)); !built) co_return built;

    auto capacity = co_await plan_capacity(served.kept, routed_, data_root, new_build, ctx_);
    if (!capacity) co_return unexpected(std::move(capacity).error());
    // Copied, not moved, because the plan itself is used up by swap_configuration() below.
    contexts_ = capacity->contexts;
    budgets_ = capacity->budgets;
    aliases_.clear();
    for (const auto& lm : served.kept) aliases_.insert_or_assign(lm.pipeline_id, alias_of(lm));

    // The ports of the last run go in as the previous ones, so a model that stays keeps its port
    // and its command line.
    auto ports = assign_ports(served.kept, ports_, ctx_.port->current());
    if (!ports) co_return unexpected(CoreError::other(std::move(ports).error()));
    ports_ = std::move(*ports);

    auto text = swap_configuration(served.kept, data_root, std::move(*capacity), ports_);
    if (!text) co_return unexpected(CoreError::other(std::move(text).error()));
    // The same text isn't enough: llama-swap may have ended since, and must then be started again
    // with it.
    if (config_text_ && *config_text_ == *text && is_running()) {
        publish();  // nothing changed
        co_return Result<void>{};
    }
    const fs::path config_path = swap_config_path(data_root);
    // Written before the restart, as llama-swap reads the file when it starts. A failure in an
    // earlier step leaves a running llama-swap and its file as they were.
    if (auto ec = fsutil::write_file_creating_dirs(config_path, *text)) co_return unexpected(CoreError::io(ec));

    std::vector<std::string> aliases;
    for (const auto& lm : served.kept) aliases.push_back(alias_of(lm));
    co_return co_await restart_llama_swap(std::move(data_root), std::move(*text), std::move(aliases));
}

asio::awaitable<bool> LanguageModelEngine::end_what_a_stopped_engine_left(fs::path data_root) {
    // A killed agent leaves its llama-swap and model servers running, and a
    // llama-swap that ended by itself its model servers, on the ports and
    // memory this run is about to choose from: they go first, at every start.
    if (!is_running() && ctx_.pool) co_await end_orphaned_engines(data_root, false, *ctx_.pool, ctx_.settings.orphans);
    // Asked again after the await, since the child may have ended meanwhile. False keeps the
    // installed build, even if a changed configuration then restarts llama-swap.
    co_return !is_running();
}

EngineTask LanguageModelEngine::install_build(fs::path data_root, http::Client client) {
    if (!ctx_.store || !ctx_.pool)
        co_return unexpected(CoreError::other("the model engine has no build store to install its build from"));
    auto chosen = co_await choose_engine_build(data_root, client, *ctx_.store, *ctx_.pool);
    if (!chosen) co_return unexpected(std::move(chosen).error());
    // Remembered for health(), which names it while the engine runs.
    build_ = std::move(*chosen);
    co_return Result<void>{};
}

EngineTask LanguageModelEngine::restart_llama_swap(fs::path data_root, std::string config_text,
                                                   std::vector<std::string> served) {
    // The old llama-swap and whatever it or an earlier run left.
    const bool was_running = is_running();
    // The old process tree must be gone before the new start, as it holds the port and the memory
    // that the new one is to use.
    co_await end_child();
    co_await end_orphaned_engines(data_root, was_running, *ctx_.pool, ctx_.settings.orphans);

    std::uint16_t port = ctx_.port->current();
    // A llama-swap that was running until now has just freed its port, so the new one takes the
    // same and clients needn't change. Otherwise the port may have been taken by another program,
    // and one is picked afresh.
    if (!was_running) {
        auto picked = ctx_.port->pick();
        // Told before the check for failure, so that a notice about the port gets out even when
        // none could be picked.
        tell_facts();
        if (!picked) co_return unexpected(CoreError::other(std::move(picked).error()));
        port = *picked;
    }

    platform::Command cmd = llama_swap_command(data_root, swap_config_path(data_root), port,
                                               ctx_.settings.disk_free ? ctx_.settings.disk_free() : std::nullopt);
    // `child_` must hold nothing here: emplace() below replaces the handle and doesn't end the
    // process tree behind an old one.
    co_await end_child();
    LOG_INFO(kSidecarStartTarget, "starting sidecar", {"engine", "llm"});
    auto spawned = platform::spawn(cmd);
    if (!spawned) co_return unexpected(CoreError::io(spawned.error()));
    child_.emplace(std::move(*spawned));
    exit_code_.reset();

    if (auto answered = co_await await_llama_swap(port, paths::logs_dir(data_root) / "llm.log"); !answered)
        co_return answered;
    // Reached only after the probe, so a failed start doesn't record its configuration or publish
    // its contexts.
    serve_from(std::move(data_root), std::move(config_text), served);
    co_return Result<void>{};
}

// Judges the start by the probe's outcome. Silence is a failure only if the process has ended; one
// that is still running but slow to answer is accepted as started.
EngineTask LanguageModelEngine::await_llama_swap(std::uint16_t port, fs::path engine_log) {
    std::function<bool()> still_running = [this] { return is_running(); };
    const ProbeOutcome outcome = co_await probe_llama_swap(port, ctx_.settings, std::move(still_running));
    if (outcome == ProbeOutcome::Silent && !is_running()) {
        auto read_reason = [engine_log] { return last_log_reason(read_log_tail(engine_log)); };
        std::optional<std::string> reason;
        try {
            reason = co_await ctx_.pool->run(std::move(read_reason));
        } catch (...) {
            // A log that can't be read costs only the reason; the message then points to llm.log.
            reason.reset();
        }
        co_return unexpected(CoreError::other("llama-swap stopped as it started: " + reason.value_or("see llm.log")));
    }
    if (outcome == ProbeOutcome::Other) {
        // The port belongs to another program, so this llama-swap can't serve there and is ended
        // before the failure is reported.
        co_await end_child();
        std::string message = "another program answers on port " + std::to_string(port) +
                              ", where Strell's model engine should run";
        // The notice has to be set before tell_facts(), which reads it from the port.
        ctx_.port->set_notice(message);
        tell_facts();
        co_return unexpected(CoreError::other(std::move(message)));
    }
    co_return Result<void>{};
}

void LanguageModelEngine::serve_from(fs::path data_root, std::string config_text, const std::vector<std::string>& served) {
    data_root_ = data_root;
    // A watcher that has finished is replaced, while a live one is kept across restarts so that
    // events aren't sent twice.
    if (watcher_ && watcher_->done->load()) watcher_.reset();
    if (!watcher_ && ctx_.settings.start_watcher) watcher_ = ctx_.settings.start_watcher(data_root, ctx_.events);
    // Stored only now, so that run() compares a new text with the one the running llama-swap
    // really started from.
    config_text_ = std::move(config_text);
    publish();
    // The log names the port that clients use, not llama-swap's own.
    const std::uint16_t gateway = facts::serve_port();
    LOG_INFO(kEngineTarget, "serving " + joined(served) + " on port " + std::to_string(gateway));
}

}  // namespace strell_core::engines::llm
