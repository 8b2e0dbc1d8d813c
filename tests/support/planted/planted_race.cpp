// A program with a data race on purpose, between its main thread and a thread that GLib starts:
// the ThreadSanitizer run expects it reported with this file's name, which proves that the
// suppressions for GLib's own threads hide no race of ours, even one on a GLib thread. The two
// writes are made while both threads live, one after the other by relaxed atomics (which order
// nothing for the sanitizer), so that the report never depends on how the threads happened to
// be scheduled: when each thread wrote whenever it ran, a run now and then went unreported.
#include <glib.h>

#include <atomic>

namespace {

int counter = 0;
std::atomic<int> step{0};

void await_step(int value) {
    while (step.load(std::memory_order_relaxed) != value) g_thread_yield();
}

gpointer bump(gpointer) {
    ++counter;
    step.store(1, std::memory_order_relaxed);
    await_step(2);
    return nullptr;
}

}  // namespace

int main() {
    GThread* thread = g_thread_new("qz-planted", bump, nullptr);
    await_step(1);
    ++counter;
    step.store(2, std::memory_order_relaxed);
    g_thread_join(thread);
    return counter > 0 ? 0 : 1;
}
