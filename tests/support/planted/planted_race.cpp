// A program with a data race on purpose, between its main thread and a thread that GLib starts:
// the ThreadSanitizer run expects it reported with this file's name, which proves that the
// suppressions for GLib's own threads hide no race of ours, even one on a GLib thread.
#include <glib.h>

namespace {

int counter = 0;

gpointer bump(gpointer) {
    for (int i = 0; i < 1000; ++i) ++counter;
    return nullptr;
}

}  // namespace

int main() {
    GThread* thread = g_thread_new("qz-planted", bump, nullptr);
    for (int i = 0; i < 1000; ++i) ++counter;
    g_thread_join(thread);
    return counter > 0 ? 0 : 1;
}
