// Preparing a transcription upload of ten minutes of Opus audio, in Ogg and
// in WebM: reading the container, decoding to 16 kHz mono, and building the
// new form around the WAV. The baseline decodes the same packets straight
// with libopus into one reused buffer (the floor: the rest is the container,
// the mix-down and the form).
//
// Prints, after Google Benchmark's own table:
//   prepare ogg-opus: V ms per audio minute (baseline B ms per audio minute, ratio R)
//   prepare webm-opus: ...
//   prepare ogg-opus peak: P bytes (baseline U bytes, ratio R)  -- U: the upload's size

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <opus/opus.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "bench/collect_runs.hpp"
#include "core/serve/audio/prepare.hpp"
#include "tests/support/audio_builders.hpp"

namespace {

// Bytes now held through the operator new below, counted by malloc_usable_size, so the allocator's
// rounding is included. Both counters start from constants, so they are ready before any dynamic
// initializer allocates.
std::atomic<std::size_t> live_bytes{0};
// The highest live_bytes seen since measured_peak last reset it.
std::atomic<std::size_t> peak_bytes{0};

void note_alloc(void* p) {
    if (!p) return;
    // fetch_add returns the old total, so the size is added again to get the total after this
    // block: 1000 live and a 24-byte block give 1024.
    const std::size_t now = live_bytes.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
    std::size_t peak = peak_bytes.load();
    // A failed exchange reloads peak, so the loop ends once this thread's total is stored or
    // another thread has stored one at least as high.
    while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
    }
}

}  // namespace

// Replaces the global operator new for the whole program, so allocations inside prepare_audio are
// counted too. Memory that C code takes from malloc directly is not.
void* operator new(std::size_t n) {
    // malloc(0) may return null, which would look like a failure, so an empty request takes one
    // byte.
    void* p = std::malloc(n == 0 ? 1 : n);
    if (!p) throw std::bad_alloc();
    note_alloc(p);
    return p;
}
void operator delete(void* p) noexcept {
    if (!p) return;
    // The size has to be read before free, and it is the same measure that note_alloc added, so
    // each block cancels out exactly.
    live_bytes.fetch_sub(malloc_usable_size(p));
    std::free(p);
}
// The size passed in is the requested one, which can be smaller than the usable size that was
// counted, so it is ignored.
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

namespace a = strell_core::serve::audio;
namespace b = strell_test_support::audio;

constexpr double kMinutes = 10.0;
// 30,000 packets of 20 ms are 600 s, the ten minutes in kMinutes; change the two together.
constexpr std::size_t kPackets = 30'000;  // 20 ms each

struct Uploads {
    std::vector<std::string> packets;
    std::string ogg;
    std::string webm;
};

// Built on the first call and then shared. The benchmarks call it before their timed loops, so
// encoding the audio is not measured.
const Uploads& uploads() {
    static const Uploads u = [] {
        Uploads out;
        out.packets = b::opus_packets(kPackets);
        // The boundary "BB" must match the one in the content type given to prepare_audio.
        out.ogg = b::form_body({{"model", "whisper-1"}, {"file", b::ogg_opus(out.packets), "a.ogg", "audio/ogg"}}, "BB");
        out.webm =
            b::form_body({{"model", "whisper-1"}, {"file", b::webm_opus(out.packets), "a.webm", "audio/webm"}}, "BB");
        return out;
    }();
    return u;
}

std::size_t measured_peak(const std::string& body) {
    const std::size_t before = live_bytes.load();
    // Starting the mark at the current total drops earlier peaks and leaves the upload itself out.
    // With 40 MB live before and 60 MB at the highest, the result is 20 MB.
    peak_bytes.store(before);
    {
        auto prepared = a::prepare_audio("multipart/form-data; boundary=BB", body);
        benchmark::DoNotOptimize(prepared);
    }
    return peak_bytes.load() - before;
}

void prepare(benchmark::State& state, const std::string& body) {
    for (auto _ : state) {
        auto prepared = a::prepare_audio("multipart/form-data; boundary=BB", body);
        // An upload that came back without conversion would give a time for much less work, so it
        // is reported as an error.
        if (!prepared || !prepared->converted) state.SkipWithError("the upload was not converted");
        benchmark::DoNotOptimize(prepared);
    }
}

void prepare_ogg(benchmark::State& state) { prepare(state, uploads().ogg); }
void prepare_webm(benchmark::State& state) { prepare(state, uploads().webm); }

void decode_only(benchmark::State& state) {
    const auto& packets = uploads().packets;
    // 1920 samples are 120 ms at 16 kHz, the longest an Opus packet can hold; a 20 ms packet fills
    // 320 of them.
    std::vector<opus_int16> pcm(1920);
    for (auto _ : state) {
        int error = 0;
        // A decoder carries state from packet to packet, so each pass starts with a new one.
        // Asking for 16000 Hz and one channel makes libopus deliver the target format itself.
        OpusDecoder* d = opus_decoder_create(16000, 1, &error);
        for (const std::string& p : packets)
            benchmark::DoNotOptimize(opus_decode(d, reinterpret_cast<const unsigned char*>(p.data()),
                                                 static_cast<opus_int32>(p.size()), pcm.data(), 1920, 0));
        opus_decoder_destroy(d);
    }
}

// main finds the runs by these names, so a change here must be made there too. The unit affects
// only the printed table.
BENCHMARK(prepare_ogg)->Name("audio/prepare_ogg")->Unit(benchmark::kMillisecond);
BENCHMARK(prepare_webm)->Name("audio/prepare_webm")->Unit(benchmark::kMillisecond);
BENCHMARK(decode_only)->Name("audio/decode_only")->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    strell_bench::CollectRuns collect;
    benchmark::RunSpecifiedBenchmarks(&collect);
    // The accumulated time is in seconds over all iterations: 2 s over 10 iterations is 200 ms
    // each, or 20 ms per audio minute. at() throws for an unknown name, so callers check with
    // count first.
    const auto per_minute = [&](const std::string& name) {
        const auto& r = collect.runs.at(name);
        return r.real_accumulated_time / static_cast<double>(r.iterations) * 1e3 / kMinutes;
    };
    // A benchmark filter on the command line can leave runs out; without the baseline there is no
    // ratio to print.
    if (collect.runs.count("audio/decode_only")) {
        const double base = per_minute("audio/decode_only");
        for (const auto& [label, name] : {std::pair<const char*, const char*>{"ogg-opus", "audio/prepare_ogg"},
                                          std::pair<const char*, const char*>{"webm-opus", "audio/prepare_webm"}}) {
            if (!collect.runs.count(name)) continue;
            const double v = per_minute(name);
            std::printf("prepare %s: %.2f ms per audio minute (baseline %.2f ms per audio minute, ratio %.2f)\n", label,
                        v, base, v / base);
        }
    }
    // The peaks need no benchmark run, so they are printed whatever the filter selects.
    for (const auto& [label, body] : {std::pair<const char*, const std::string*>{"ogg-opus", &uploads().ogg},
                                      std::pair<const char*, const std::string*>{"webm-opus", &uploads().webm}}) {
        const double peak = static_cast<double>(measured_peak(*body));
        const double upload = static_cast<double>(body->size());
        std::printf("prepare %s peak: %.0f bytes (baseline %.0f bytes, ratio %.2f)\n", label, peak, upload,
                    peak / upload);
    }
    benchmark::Shutdown();
    return 0;
}
