// A stand-in for qz-uploader-core in agent mode whose every line is scripted, for the tests of
// App's core client and upload controller. It records what it is sent, so tests check the
// commands App wrote byte for byte.
//
// FAKE_CORE_SCRIPT names a JSON file:
//   {"start":   [actions],             before reading anything (default: a ready line)
//    "on":      {"<cmd>": [actions]},  for each command of that name; [] answers nothing
//    "default": "reply" | "none",      commands not under "on": {"ok": true} or no answer
//    "eof":     "exit" | "ignore"}     at the end of input: exit 0, or run on until a signal
// Actions: {"line": {...}} one JSON line · {"reply": {...}} the reply to the command being
// handled (event, id, ok true, then the members given, which may replace ok) · {"raw": "..."}
// bytes as they are · {"hex": "ff0a"} bytes by hex · {"repeat": {"text", "count", "stderr"}} the
// text count times over (to standard error when "stderr" is true), written a block at a time so
// the fake itself stays small · {"stderr": "..."} · {"sleep_ms": n} ·
// {"close_stdout": true} · {"exit": code} · {"flood": {"seconds", "files_per_s", "progress_per_s",
// "card_files"}}: a steady stream of `file` events (and `progress` ones) for cards of DAY01 and
// DAY02 in turn, each numbered by "seq", then {"event": "flood_done", "count"}.
// FAKE_CORE_RECORD names a file that gets one line per command line received, "EOF" at the
// end of input and "SIGTERM" when the termination signal arrives (the core then exits 0).
// Without a script the fake writes ready, answers every command and ends at end of input.

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

using Json = nlohmann::ordered_json;

int recordFd = -1;

void writeAll(int fd, const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}

void record(const std::string& text) {
    if (recordFd >= 0) writeAll(recordFd, text + "\n");
}

void onTerm(int) {
    static const char line[] = "SIGTERM\n";
    if (recordFd >= 0) [[maybe_unused]]
        auto n = ::write(recordFd, line, sizeof line - 1);
    _exit(0);
}

std::string fromHex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

//! The benchmark's load: events at a steady rate, written in 10 ms batches.
void flood(const Json& spec) {
    const double seconds = spec.value("seconds", 1.0);
    const int filesPerSecond = spec.value("files_per_s", 2000);
    const int progressPerSecond = spec.value("progress_per_s", 2);
    const long cardFiles = spec.value("card_files", 1000L);
    const auto start = std::chrono::steady_clock::now();
    const long ticks = static_cast<long>(seconds * 100);
    long seq = 0, files = 0;
    std::string batch;
    for (long tick = 0; tick < ticks; ++tick) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * tick));
        batch.clear();
        const long filesDue = (tick + 1) * filesPerSecond / 100;
        for (; files < filesDue; ++files) {
            const long card = files / cardFiles;
            const char* watch = card % 2 == 0 ? "DAY01" : "DAY02";
            Json e = {{"event", "file"},
                      {"watch", watch},
                      {"card", "A" + std::to_string(1000 + card)},
                      {"path", "CLIPS/C" + std::to_string(files) + ".mov"},
                      {"size", 1048576},
                      {"status", "done"},
                      {"error", nullptr},
                      {"seq", ++seq}};
            batch += e.dump() + "\n";
        }
        if (progressPerSecond > 0 && tick % (100 / progressPerSecond) == 0) {
            const long card = files / cardFiles;
            Json e = {{"event", "progress"},
                      {"watch", card % 2 == 0 ? "DAY01" : "DAY02"},
                      {"card", "A" + std::to_string(1000 + card)},
                      {"done", (files % cardFiles) * 1048576},
                      {"total", cardFiles * 1048576},
                      {"rate", 2.1e8},
                      {"seq", ++seq}};
            batch += e.dump() + "\n";
        }
        writeAll(1, batch);
    }
    writeAll(1, Json({{"event", "flood_done"}, {"count", seq}, {"files", files}}).dump() + "\n");
}

void repeat(const Json& spec) {
    const std::string text = spec.at("text").get<std::string>();
    long long left = spec.at("count").get<long long>();
    const int fd = spec.value("stderr", false) ? 2 : 1;
    std::string block;
    const long long perBlock =
        std::max<long long>(1, (1 << 20) / static_cast<long long>(std::max<std::size_t>(1, text.size())));
    for (long long i = 0; i < perBlock; ++i) block += text;
    while (left >= perBlock) {
        writeAll(fd, block);
        left -= perBlock;
    }
    std::string rest;
    for (; left > 0; --left) rest += text;
    writeAll(fd, rest);
}

void run(const Json& actions, const Json& id) {
    for (const auto& action : actions) {
        if (action.contains("line")) writeAll(1, action["line"].dump() + "\n");
        if (action.contains("reply")) {
            Json reply = {{"event", "reply"}, {"id", id}, {"ok", true}};
            for (const auto& [k, v] : action["reply"].items()) reply[k] = v;
            writeAll(1, reply.dump() + "\n");
        }
        if (action.contains("raw")) writeAll(1, action["raw"].get<std::string>());
        if (action.contains("hex")) writeAll(1, fromHex(action["hex"].get<std::string>()));
        if (action.contains("repeat")) repeat(action["repeat"]);
        if (action.contains("stderr")) writeAll(2, action["stderr"].get<std::string>());
        if (action.contains("sleep_ms"))
            std::this_thread::sleep_for(std::chrono::milliseconds(action["sleep_ms"].get<int>()));
        if (action.contains("close_stdout")) ::close(1);
        if (action.contains("flood")) flood(action["flood"]);
        if (action.contains("exit")) _exit(action["exit"].get<int>());
    }
}

void handle(const Json& script, const std::string& line) {
    const Json command = Json::parse(line, nullptr, false);
    if (!command.is_object()) return;
    const Json id = command.contains("id") ? command["id"] : Json();
    const std::string cmd = command.value("cmd", "");
    if (script.contains("on") && script["on"].contains(cmd)) return run(script["on"][cmd], id);
    if (script.value("default", "reply") == "none") return;
    run(Json::array({{{"reply", Json::object()}}}), id);
    if (cmd == "quit") _exit(0);
}

}  // namespace

int main() {
    struct sigaction term {};
    term.sa_handler = onTerm;
    sigaction(SIGTERM, &term, nullptr);
    signal(SIGPIPE, SIG_IGN);

    if (const char* path = std::getenv("FAKE_CORE_RECORD"))
        recordFd = ::open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    Json script = Json::object();
    if (const char* path = std::getenv("FAKE_CORE_SCRIPT")) {
        std::ifstream in(path);
        script = Json::parse(in);
    }
    run(script.contains("start") ? script["start"] : Json::parse(R"([{"line":{"event":"ready","version":"fake"}}])"),
        Json());

    std::string pending;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            record(line);
            handle(script, line);
        }
    }
    record("EOF");
    if (script.value("eof", "exit") == "ignore")
        for (;;) pause();
    return 0;
}
