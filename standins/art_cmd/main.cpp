// qz-art-cmd-standin: stands in for ARRI's `art-cmd` on machines without it, for the tests, the
// benchmark and the demo. Reached through QZ_ART_CMD, or as a link named `art-cmd` on PATH.
//
//   art-cmd export --input <clip> --output <json> [--start S] [--duration D]
//   art-cmd process --input <clip> --output <dir>/f_%07d.tif --start S --duration D
//           --output-width W [--embedded-look]
//
// The clip's metadata comes from the fixture "<clip>.art.json" beside it (the tool's export
// layout: arriJsonHeader, clipBasedMetadataSets, descriptiveMetadataSets,
// frameBasedMetadata.frames); the export holds frames [S, S+D) of it, all from S without
// --duration. Without a fixture the clip is not one the tool can read: exit 1 with an error line.
//
// `process` decodes frames [S, S+D) of the clip with ffmpeg (found on PATH) into TIFFs of
// 16 bits per sample, or 8 with "tiff_bits": 8 in the behaviour file, numbered from 1 like the
// tool's output pattern.
//
// Every call appends its arguments as one JSON line to "<clip>.art-calls.log" (with
// QZ_ART_CMD_LOG_DIR set, to "<that folder>/<clip's file name>.art-calls.log" instead, so the
// clip's folder holds only what a card holds). The optional
// "<clip>.art-behaviour.json" scripts a call:
//   sleep_s     seconds to wait before anything else
//   stdout      text written to standard output
//   stderr      text written to standard error
//   exit        exit status; non-zero ends the call there, without an output file
//   no_output   true: exit 0 without writing the output file
//   fail_frames start frames whose export fails (exit 1 with an error line)
//   raw_output  text written as the output file instead of the JSON
//   slow_frames start frames that sleep_s applies to (all calls without it)
//   partial_output true: half an output file is written before the sleep
//   fork        true: a child process of the call sleeps as long as the call

#include "base/json.hpp"
#include "base/process.hpp"

#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using qz::base::Json;

int usage() {
    std::cerr << "usage: art-cmd export --input <clip> --output <json> [--start S] [--duration D]\n"
                 "       art-cmd process --input <clip> --output <pattern> --start S --duration D"
                 " --output-width W [--embedded-look]\n";
    return 2;
}

std::optional<long long> to_count(const std::string& text) {
    try {
        std::size_t used = 0;
        const long long v = std::stoll(text, &used);
        if (used != text.size() || v < 0) return std::nullopt;
        return v;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void append_line(const fs::path& path, const std::string& line) {
    std::ofstream out(path, std::ios::app | std::ios::binary);
    out << line << '\n';
}

// The frames as TIFFs through ffmpeg. The folder part of the pattern is the caller's and may
// hold "%", which ffmpeg's image writer would take for a pattern of its own.
int decode_frames(const std::string& input, const std::string& output, long long start, long long count,
                  long long width, bool eight_bits, bool /*embedded_look*/) {
    if (!fs::exists(input)) {
        std::cerr << "error: " << input << ": no such clip\n";
        return 1;
    }
    const auto ffmpeg = qz::base::find_program("ffmpeg");
    if (!ffmpeg) {
        std::cerr << "error: ffmpeg not found\n";
        return 1;
    }
    const fs::path out(output);
    std::error_code ec;
    fs::create_directories(out.parent_path(), ec);
    std::string pattern;
    for (char c : out.parent_path().string()) {
        if (c == '%') pattern += '%';
        pattern += c;
    }
    pattern += "/" + out.filename().string();
    std::string filter =
        "select='between(n\\," + std::to_string(start) + "\\," + std::to_string(start + count - 1) + ")'";
    if (width > 0) filter += ",scale=" + std::to_string(width) + ":-1";
    const auto r = qz::base::run_process(
        {ffmpeg->string(), "-v", "error", "-y", "-i", "file:" + fs::absolute(input).string(), "-vf", filter, "-vsync",
         "0", "-frames:v", std::to_string(count), "-pix_fmt", eight_bits ? "rgb24" : "rgb48le", pattern},
        {.timeout = std::chrono::seconds(600)});
    if (r.exit_code != 0) {
        std::cerr << "error: cannot decode " << input << ": " << r.err;
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || (args[0] != "export" && args[0] != "process")) return usage();
    const bool process = args[0] == "process";
    std::string input, output;
    std::optional<long long> start, duration, width;
    bool embedded_look = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (process && a == "--embedded-look") {
            embedded_look = true;
            continue;
        }
        if (i + 1 >= args.size()) return usage();
        const std::string& v = args[++i];
        if (a == "--input") {
            input = v;
        } else if (a == "--output") {
            output = v;
        } else if (a == "--start" || a == "--duration" || (process && a == "--output-width")) {
            const auto n = to_count(v);
            if (!n) {
                std::cerr << "error: " << a << " needs a frame count, got '" << v << "'\n";
                return 2;
            }
            (a == "--start" ? start : a == "--duration" ? duration : width) = *n;
        } else {
            std::cerr << "error: unknown option " << a << "\n";
            return 2;
        }
    }
    if (input.empty() || output.empty()) return usage();

    const char* log_dir = std::getenv("QZ_ART_CMD_LOG_DIR");
    const std::string log = log_dir && *log_dir ? (fs::path(log_dir) / fs::path(input).filename()).string() : input;
    append_line(log + ".art-calls.log", qz::base::dump_json(Json(args)));

    Json behaviour = Json::object();
    if (fs::exists(input + ".art-behaviour.json")) behaviour = qz::base::read_json_file(input + ".art-behaviour.json");
    const auto get = [&](const char* key) { return qz::base::find_member(behaviour, key); };

    bool slow = true;
    if (const Json* f = get("slow_frames"); f && f->is_array()) {
        slow = false;
        for (const auto& frame : *f)
            slow = slow || (frame.is_number_integer() && frame.get<long long>() == start.value_or(0));
    }
    if (const Json* s = get("sleep_s"); s && s->is_number() && slow) {
        if (const Json* p = get("partial_output"); p && p->is_boolean() && p->get<bool>()) {
            std::ofstream partial(output, std::ios::binary | std::ios::trunc);
            partial << "{\"arriJsonHeader\": {";
        }
        if (const Json* f = get("fork"); f && f->is_boolean() && f->get<bool>()) ::fork();
        std::this_thread::sleep_for(std::chrono::duration<double>(s->get<double>()));
    }
    if (const Json* s = get("stdout"); s && s->is_string()) std::cout << s->get<std::string>() << std::flush;
    if (const Json* s = get("stderr"); s && s->is_string()) std::cerr << s->get<std::string>() << std::flush;
    if (const Json* s = get("exit"); s && s->is_number_integer() && s->get<int>() != 0) return s->get<int>();
    if (const Json* f = get("fail_frames"); f && f->is_array())
        for (const auto& frame : *f)
            if (frame.is_number_integer() && frame.get<long long>() == start.value_or(0)) {
                std::cerr << "error: cannot decode frame " << start.value_or(0) << " of " << input << "\n";
                return 1;
            }
    if (const Json* s = get("no_output"); s && s->is_boolean() && s->get<bool>()) return 0;
    if (process) {
        const Json* bits = get("tiff_bits");
        const bool eight = bits && bits->is_number_integer() && bits->get<int>() == 8;
        return decode_frames(input, output, start.value_or(0), duration.value_or(1), width.value_or(0), eight,
                             embedded_look);
    }

    const fs::path fixture = input + ".art.json";
    if (!fs::exists(fixture)) {
        std::cerr << "error: " << input << ": not an ARRI clip (no ARRI metadata found)\n";
        return 1;
    }
    Json meta;
    try {
        meta = qz::base::read_json_file(fixture);
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << "\n";
        return 1;
    }

    std::string text;
    if (const Json* raw = get("raw_output"); raw && raw->is_string()) {
        text = raw->get<std::string>();
    } else {
        if (meta.is_object() && meta.contains("frameBasedMetadata") && meta["frameBasedMetadata"].is_object() &&
            meta["frameBasedMetadata"].contains("frames") && meta["frameBasedMetadata"]["frames"].is_array()) {
            const Json& all = meta["frameBasedMetadata"]["frames"];
            const long long from = start.value_or(0);
            const long long to = duration ? from + *duration : static_cast<long long>(all.size());
            Json kept = Json::array();
            for (long long i = from; i < to && i < static_cast<long long>(all.size()); ++i) kept.push_back(all[i]);
            meta["frameBasedMetadata"]["frames"] = std::move(kept);
        }
        text = qz::base::dump_json(meta, {.indent = 2}) + "\n";
    }
    std::error_code ec;
    if (fs::path(output).has_parent_path()) fs::create_directories(fs::path(output).parent_path(), ec);
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
        std::cerr << "error: cannot write " << output << "\n";
        return 1;
    }
    return 0;
}
