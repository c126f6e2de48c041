#include "app/main/interrupts.hpp"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <ostream>

#include "app/console/console.hpp"
#include "core/log/setup.hpp"

namespace tarnwick::main {

namespace {

constexpr std::array<int, 3> kSignals{SIGINT, SIGTERM, SIGHUP};

std::atomic<int> g_open_steps{0};
std::atomic<int> g_waiting_signal{0};

// The note the handler writes, kept whole in one of two buffers so that a
// signal never reads one being written: the step flips to the other.
constexpr std::size_t kNoteRoom = 512;
char g_notes[2][kNoteRoom];
std::atomic<int> g_note{0};

void set_note(const std::string& finishing) {
    const int next = 1 - g_note.load();
    std::string text = "\nnote: " + finishing + "\n";
    if (text.size() >= kNoteRoom) text.resize(kNoteRoom - 1);
    std::memcpy(g_notes[next], text.c_str(), text.size() + 1);
    g_note.store(next);
}

extern "C" void on_interrupt(int signal_number) {
    if (g_open_steps.load() == 0) console::end_by_signal(signal_number);
    int none = 0;
    // The first signal is noted; a further one changes nothing.
    if (!g_waiting_signal.compare_exchange_strong(none, signal_number)) return;
    const char* note = g_notes[g_note.load()];
    (void)!::write(STDERR_FILENO, note, std::strlen(note));
}

}  // namespace

void watch_interrupts() {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int s : kSignals) ::sigaction(s, &action, nullptr);
}

bool interrupt_waiting() { return g_waiting_signal.load() != 0; }

UnbrokenStep::UnbrokenStep(std::string finishing) {
    set_note(finishing);
    ++g_open_steps;
}

void UnbrokenStep::now_finishing(std::string finishing) { set_note(finishing); }

UnbrokenStep::~UnbrokenStep() {
    if (--g_open_steps > 0) return;
    const int waiting = g_waiting_signal.load();
    if (waiting == 0) return;
    const console::Console console = console::process_console();
    console.out << std::flush;
    console.err << std::flush;
    strell_core::log::flush_logs();
    console::end_by_signal(waiting);
}

}  // namespace tarnwick::main
