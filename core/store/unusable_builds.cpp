/*
 * Remembers in a JSON file which engine builds failed here and under which driver, and recognises
 * such failures in an engine's output. mark_build_unusable turns output text into a failure kind
 * and an excerpt, the two things record_failed_build takes; that one checks the kind against the
 * flavour, asks the probe for the driver and lets record_unusable_build rewrite the file.
 * unusable_build_pairs reads the same file back and yields the pairs that still hold. Reading and
 * rewriting both judge a record with record_applies, so a change to that rule alters what is
 * passed over and also what is kept on disk.
 */
#include "core/store/unusable_builds.hpp"

#include <mutex>
#include <set>

#include "core/files/fsutil.hpp"
#include "core/json/node.hpp"
#include "core/json/write.hpp"
#include "core/settings/paths.hpp"
#include "core/platform/known_folders.hpp"
#include "core/store/gpu_probe.hpp"
#include "core/base/text.hpp"

namespace strell_core::store {

namespace {

using json::Node;

// Two recordings at once (the build choice and the watcher) would otherwise
// each write the file they read, and one record would be lost.
std::mutex& recording_mutex() {
    static std::mutex mu;
    return mu;
}

// Null leaves `out` as it was, so a null member and an absent one read alike. A value that is
// neither null nor a string gives false, which makes the caller reject the record.
bool optional_text(const Node& v, std::optional<std::string>& out) {
    if (v.kind == Node::Kind::Null) return true;
    if (v.kind != Node::Kind::String) return false;
    out = v.string;
    return true;
}

// Members with other names are skipped, so a file with extra members still reads. A record without
// "strell" is accepted with that text empty; "build" and "error" must be there.
std::optional<Unusable> read_record(const Node& item) {
    if (item.kind != Node::Kind::Object) return std::nullopt;
    Unusable rec;
    bool has_build = false, has_error = false;
    std::set<std::string_view> seen;
    for (const auto& m : item.members) {
        // A repeated key rejects the record even when its name is not one of ours, as the check
        // comes before the names are compared.
        if (!seen.insert(m.key).second) return std::nullopt;
        if (m.key == "build" || m.key == "error" || m.key == "strell") {
            if (m.value.kind != Node::Kind::String) return std::nullopt;
            if (m.key == "build") rec.build = m.value.string, has_build = true;
            else if (m.key == "error") rec.error = m.value.string, has_error = true;
            else rec.strell = m.value.string;
        } else if (m.key == "sha256") {
            if (!optional_text(m.value, rec.sha256)) return std::nullopt;
        } else if (m.key == "driver") {
            if (!optional_text(m.value, rec.driver)) return std::nullopt;
        }
    }
    if (!has_build || !has_error) return std::nullopt;
    return rec;
}

void optional_string(json::Writer& w, const std::optional<std::string>& v) {
    if (v) w.string(*v);
    else w.null();
}

bool contains_any(std::string_view hay, std::initializer_list<std::string_view> needles) {
    for (auto n : needles)
        if (text::contains(hay, n)) return true;
    return false;
}

}  // namespace

std::filesystem::path unusable_builds_file(const std::filesystem::path& root) {
    return paths::engines_dir(root, "llm") / "unusable-builds.json";
}

std::vector<Unusable> load_unusable_builds(const std::filesystem::path& root) {
    auto bytes = fsutil::read_whole_file(unusable_builds_file(root));
    if (!bytes) return {};
    auto doc = json::parse_document(*bytes);
    if (!doc || doc->root.kind != Node::Kind::Array) return {};
    std::vector<Unusable> out;
    for (const auto& item : doc->root.items) {
        auto rec = read_record(item);
        // One bad record empties the whole list. Since record_unusable_build writes back what it
        // gets from here, its next write replaces such a file with the new record alone.
        if (!rec) return {};
        out.push_back(std::move(*rec));
    }
    return out;
}

bool record_applies(const Unusable& record, const std::optional<std::string>& driver) {
    // A record made under a driver needs the same description now, compared as exact text; when no
    // driver is found it does not hold, whatever the program version.
    if (record.driver) return driver && *driver == *record.driver;
    // A record made without a driver stops holding as soon as one is found or the program version
    // changes.
    return !driver && record.strell == STRELL_VERSION;
}

std::vector<UnusablePair> unusable_build_pairs(const std::filesystem::path& root,
                                               const std::optional<std::string>& driver) {
    std::vector<UnusablePair> out;
    // A record without a digest may hold, but gives no pair, since a pair stands for one exact
    // archive.
    for (auto& rec : load_unusable_builds(root))
        if (record_applies(rec, driver) && rec.sha256) out.push_back(UnusablePair{rec.build, rec.sha256});
    return out;
}

std::string unusable_builds_text(const std::vector<Unusable>& records) {
    json::Writer w(true);
    w.begin_array();
    for (const auto& r : records) {
        w.begin_object();
        w.key("build");
        w.string(r.build);
        w.key("sha256");
        // Written as null when absent, which read_record takes back as absent, so a record
        // survives the round trip unchanged.
        optional_string(w, r.sha256);
        w.key("driver");
        optional_string(w, r.driver);
        w.key("strell");
        w.string(r.strell);
        w.key("error");
        w.string(r.error);
        w.end_object();
    }
    w.end_array();
    return w.take();
}

std::error_code record_unusable_build(const std::filesystem::path& root, std::string_view flavour,
                                      std::string_view sha256, const std::optional<std::string>& driver,
                                      std::string_view error) {
    // Held from the read to the end of the write, since the new file is built from what was read.
    std::lock_guard lk(recording_mutex());
    std::vector<Unusable> kept;
    for (auto& rec : load_unusable_builds(root)) {
        if (!record_applies(rec, driver)) continue;
        // Leaves without writing: the error text first stored stays, and records that no longer
        // hold remain in the file until a new one is added. A record without a digest does not
        // count as the same build.
        if (rec.build == flavour && rec.sha256 && *rec.sha256 == sha256) return {};
        kept.push_back(std::move(rec));
    }
    kept.push_back(Unusable{std::string(flavour), std::string(sha256), driver, STRELL_VERSION, std::string(error)});
    return fsutil::write_file_creating_dirs(unusable_builds_file(root), unusable_builds_text(kept));
}

Expected<bool, std::error_code> record_failed_build(const std::filesystem::path& root, std::string_view flavour,
                                                    std::string_view sha256, std::string_view error,
                                                    GpuFailureKind kind, GpuProbe& probe) {
    const std::optional<std::string> driver = probe.driver_description();
    // substr cuts a shorter flavour to its own length, so "cpu" compares as "cpu" and fails;
    // "cuda-12.4" gives "cuda" and passes. Vulkan has a single flavour and is matched whole.
    const bool concerns = kind == GpuFailureKind::CudaFailure ? flavour.substr(0, 4) == "cuda" : flavour == "vulkan";
    if (!concerns) return false;
    if (auto ec = record_unusable_build(root, flavour, sha256, driver, error)) return unexpected(ec);
    return true;
}

std::string redact_profile_folder(std::string_view text) {
    const auto home = platform::profile_dir();
    const std::string folder = home ? home->string() : std::string();
    std::string out(text);
    // An unknown profile folder is empty here, and one such as "/" would turn every slash into
    // "~"; both leave the text as it is.
    if (folder.size() <= 1) return out;
    std::size_t at = 0;
    while ((at = out.find(folder, at)) != std::string::npos) {
        out.replace(at, folder.size(), "~");
        // Steps past the "~" just written. With "/home/u" as the folder, "in /home/u/a" becomes
        // "in ~/a" and the search goes on at "/a".
        at += 1;
    }
    return out;
}

std::optional<GpuFailure> mark_build_unusable(std::string_view text) {
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::string lower = text::lower_ascii(line);
        std::optional<GpuFailureKind> kind;
        // Each kind needs two signs in the same line, the interface and a known cause, so a line
        // that merely mentions Vulkan is passed over. The needles are lower case because they are
        // sought in the lowered copy.
        if (text::contains(lower, "cuda error") &&
            contains_any(lower, {"the provided ptx was compiled with an unsupported toolchain",
                                 "no kernel image is available for execution on the device",
                                 "cuda driver version is insufficient for cuda runtime version",
                                 "a ptx jit compilation failed", "device kernel image is invalid"}))
            kind = GpuFailureKind::CudaFailure;
        else if (contains_any(lower, {"vk::", "vulkan"}) &&
                 contains_any(lower, {"errordevicelost", "errorincompatibledriver", "errorinitializationfailed"}))
            kind = GpuFailureKind::VulkanFailure;
        if (kind) {
            // Sought in the line as printed, with its case; a line that says "cuda error" still
            // counts as a failure but is stored trimmed instead of cut from there.
            const auto at = line.find("CUDA error");
            const std::string_view excerpt = at != std::string_view::npos ? line.substr(at) : text::is_valid_utf8(line) ? text::trim_unicode_space(line)
                                                                       : text::trim_ascii_space(line);
            // Redacted before the cut: the other way round, a cut through the folder's path would
            // leave a part that no longer matches.
            const std::string redacted = redact_profile_folder(excerpt);
            // Valid UTF-8 is cut by code points so that no character is split; other text is cut
            // by bytes.
            const std::string_view cut = text::is_valid_utf8(redacted)
                                             ? text::first_code_points(redacted, kUnusableErrorChars)
                                             : std::string_view(redacted).substr(0, kUnusableErrorChars);
            return GpuFailure{*kind, std::string(cut)};
        }
        // The last line has no newline. Without this exit, npos + 1 would wrap to 0, nothing would
        // be removed and the same line would be read forever.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return std::nullopt;
}

}  // namespace strell_core::store
