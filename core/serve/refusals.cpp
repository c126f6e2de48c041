#include "core/serve/refusals.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fstream>
#include <iterator>
#include <sstream>

#include "core/settings/facts.hpp"
#include "core/files/fsutil.hpp"
#include "core/json/record.hpp"
#include "core/log/log.hpp"
#include "core/runtime/clock.hpp"

namespace strell_core::serve {

namespace {

constexpr std::string_view kTarget = "strell_core::serve::refusals";

// The list file as it is read and written: providers as arrays of names.
struct ListDocument {
    std::string fetched;
    std::map<std::string, std::vector<std::string>> providers;
};

using LearnedDocument = std::map<std::string, std::vector<std::string>>;

}  // namespace
}  // namespace strell_core::serve

template <>
struct strell_core::json::Record<strell_core::serve::ListDocument> {
    using T = strell_core::serve::ListDocument;
    static constexpr std::string_view name = "RefusedSettingsList";
    static constexpr auto members = std::make_tuple(req("fetched", &T::fetched), req("providers", &T::providers));
};

namespace strell_core::serve {

namespace {

std::string learned_key(std::string_view provider, std::string_view model) {
    std::string key;
    key.reserve(provider.size() + 1 + model.size());
    key += provider;
    key += '/';
    key += model;
    return key;
}

template <class Sets>
std::map<std::string, std::vector<std::string>> as_arrays(const Sets& sets) {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& [k, names] : sets) out.emplace(k, std::vector<std::string>(names.begin(), names.end()));
    return out;
}

std::map<std::string, std::set<std::string>> as_sets(const std::map<std::string, std::vector<std::string>>& arrays) {
    std::map<std::string, std::set<std::string>> out;
    for (const auto& [k, names] : arrays) out.emplace(k, std::set<std::string>(names.begin(), names.end()));
    return out;
}

void write_or_warn(const std::filesystem::path& path, const std::string& text) {
    if (std::error_code ec = fsutil::write_file_creating_dirs(path, text)) {
        LOG_WARN(kTarget, "refused settings not kept", {"file", path.string()}, {"error", ec.message()});
    }
}

}  // namespace

RefusedSettings::RefusedSettings(std::optional<std::filesystem::path> folder) : folder_(std::move(folder)) {}

RefusedList RefusedSettings::list() const {
    std::shared_lock lock(list_mu_);
    return list_;
}

std::map<std::string, std::set<std::string>> RefusedSettings::learned() const {
    std::lock_guard lock(learned_mu_);
    return learned_;
}

std::vector<std::string_view> settings_refused_by(const RefusedSettings& store, std::string_view provider,
                                                  std::string_view model) {
    bool noted[std::size(kKnownSettings)] = {};
    // Asked for every request to a provider: the locks wait until either
    // holds anything.
    if (store.listed_.load(std::memory_order_acquire)) {
        std::shared_lock list_lock(store.list_mu_);
        if (auto p = store.list_.providers.find(std::string(provider));
            p != store.list_.providers.end() && p->second.count(std::string(model))) {
            noted[0] = noted[1] = true;  // temperature, top_p
        }
    }
    if (store.learned_any_.load(std::memory_order_acquire)) {
        std::lock_guard learned_lock(store.learned_mu_);
        if (auto l = store.learned_.find(learned_key(provider, model)); l != store.learned_.end()) {
            for (std::size_t i = 0; i < std::size(kKnownSettings); ++i)
                if (l->second.count(std::string(kKnownSettings[i]))) noted[i] = true;
        }
    }
    std::vector<std::string_view> out;
    for (std::size_t i = 0; i < std::size(kKnownSettings); ++i)
        if (noted[i]) out.push_back(kKnownSettings[i]);
    return out;
}

std::string read_refused_settings(const RefusedSettings& store) {
    std::shared_lock lock(store.list_mu_);
    return store.list_.fetched;
}

void load_refused_settings(RefusedSettings& store) {
    if (!store.folder_) return;
    std::map<std::string, std::set<std::string>> learned;
    if (auto text = fsutil::read_whole_file(*store.folder_ / kRefusedSettingsFile)) {
        if (auto doc = json::read_text<LearnedDocument>(*text)) learned = as_sets(*doc);
    }
    RefusedList list;
    if (auto text = fsutil::read_whole_file(*store.folder_ / kRefusedSettingsListFile)) {
        if (auto doc = json::read_text<ListDocument>(*text)) list = RefusedList{doc->fetched, as_sets(doc->providers)};
    }
    {
        std::unique_lock lock(store.list_mu_);
        store.list_ = std::move(list);
        store.listed_.store(!store.list_.providers.empty(), std::memory_order_release);
    }
    std::lock_guard lock(store.learned_mu_);
    store.learned_ = std::move(learned);
    store.learned_any_.store(!store.learned_.empty(), std::memory_order_release);
}

bool save_refused_settings_list(RefusedSettings& store, std::string_view body) {
    auto doc = json::read_text<ListDocument>(body);
    if (!doc || doc->fetched.empty() || doc->providers.empty()) return false;
    {
        std::shared_lock lock(store.list_mu_);
        if (!(doc->fetched > store.list_.fetched)) return false;
    }
    RefusedList next{doc->fetched, as_sets(doc->providers)};
    if (store.folder_) {
        // Written as kept: providers by id, each model once and sorted.
        ListDocument sorted{next.fetched, as_arrays(next.providers)};
        write_or_warn(*store.folder_ / kRefusedSettingsListFile, json::write_pretty(sorted));
    }
    {
        std::unique_lock lock(store.list_mu_);
        store.list_.fetched.swap(next.fetched);
        store.list_.providers.swap(next.providers);
        store.listed_.store(!store.list_.providers.empty(), std::memory_order_release);
    }
    return true;
}

void save_refused_settings(RefusedSettings& store, std::string_view provider, std::string_view model,
                           std::string_view setting) {
    LearnedDocument copy;
    {
        std::lock_guard lock(store.learned_mu_);
        if (!store.learned_[learned_key(provider, model)].insert(std::string(setting)).second) return;
        store.learned_any_.store(true, std::memory_order_release);
        if (!store.folder_) return;
        copy = as_arrays(store.learned_);
    }
    write_or_warn(*store.folder_ / kRefusedSettingsFile, json::write_pretty(copy));
}

namespace {

namespace asio = boost::asio;

// The list's bytes, or the failure's words.
asio::awaitable<Expected<std::string, std::string>> fetch_list(std::shared_ptr<ListFetcher> fetcher, std::string url) {
    using Out = Expected<std::string, std::string>;
    auto reply = co_await fetcher->get(url);
    if (!reply) co_return Out(unexpected(reply.error().to_string()));
    if (reply->status >= 400 && reply->status <= 599)
        co_return Out(unexpected(url + " answered " + std::to_string(reply->status)));
    std::string body;
    std::string piece;
    for (;;) {
        piece.clear();
        if (!reply->body) break;
        bool more = false;
        std::string broken;
        try {
            more = co_await reply->body->next(piece);
        } catch (const std::exception& e) {
            broken = e.what();
        }
        if (!broken.empty()) co_return Out(unexpected(url + ": " + broken));
        if (!more) break;
        if (body.size() + piece.size() > kRefusedListMaxBytes)
            co_return Out(unexpected(url + " exceeds " + std::to_string(kRefusedListMaxBytes) + " bytes"));
        body += piece;
    }
    Out done(std::move(body));
    co_return done;
}

asio::awaitable<void> wait_for(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

std::string refused_settings_list_url(std::string_view artifact_base, std::uint64_t unix_seconds) {
    std::string url(artifact_base);
    url += '/';
    url += kRefusedListPath;
    url += "?cb=";
    url += std::to_string(unix_seconds);
    return url;
}

asio::awaitable<void> refresh_refused_settings_once(std::shared_ptr<RefusedSettings> store,
                                                    std::shared_ptr<ListFetcher> fetcher,
                                                    RefusedListRefresh settings) {
    using namespace boost::asio::experimental::awaitable_operators;
    const std::string url = refused_settings_list_url(facts::base_url_from_env(facts::kArtifactBaseVar,
                                                                               facts::kDefaultArtifactBase),
                                                      runtime::unix_seconds_now());
    auto fetching = fetch_list(std::move(fetcher), url);
    auto limit = wait_for(settings.request_limit);
    auto first = co_await (std::move(fetching) || std::move(limit));
    if (first.index() == 1) {
        LOG_DEBUG(kTarget, "the store's list of models' refused settings not fetched",
                  {"error", url + " did not answer within " + std::to_string(settings.request_limit.count()) + " ms"});
        co_return;
    }
    Expected<std::string, std::string>& got = std::get<0>(first);
    if (!got) {
        LOG_DEBUG(kTarget, "the store's list of models' refused settings not fetched", {"error", got.error()});
        co_return;
    }
    if (save_refused_settings_list(*store, *got))
        LOG_INFO(kTarget, "took a newer list of models' refused settings", {"fetched", read_refused_settings(*store)});
}

asio::awaitable<void> refresh_refused_settings_list(std::shared_ptr<RefusedSettings> store,
                                                    std::shared_ptr<ListFetcher> fetcher,
                                                    RefusedListRefresh settings) {
    for (;;) {
        co_await refresh_refused_settings_once(store, fetcher, settings);
        co_await wait_for(settings.period);
    }
}

}  // namespace strell_core::serve
