// The render job's measure of a render as a command, for bench/render_check.sh to time beside the
// ffmpeg render of the same clip: reads each file given to its end (ffprobe listing every packet,
// an ffmpeg decode of its picture and sound with errors fatal), compares it with the frames, rate
// and sound asked, and prints what it found.
// Usage: qz-bench-render-check FRAMES RATE FILE...

#include "qz_dailies_node/render/render_check.hpp"
#include "base/numbers.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <optional>
#include <string>

int main(int argc, char** argv) {
    const auto frames = argc >= 4 ? qz::base::parse_int(argv[1]) : std::nullopt;
    const auto rate = argc >= 4 ? qz::base::parse_real(argv[2]) : std::nullopt;
    if (!frames || !rate) {
        std::fputs("usage: qz-bench-render-check FRAMES RATE FILE...\n", stderr);
        return 2;
    }
    const qz::render_job::RenderExpectation expected{.frames = *frames, .rate = *rate, .sound = true};
    const qz::render_job::MediaTools tools = qz::render_job::find_media_tools();
    int bad = 0;
    for (int i = 3; i < argc; ++i) {
        const auto m = qz::render_job::measure_file(argv[i], expected, tools);
        const auto& r = m.reading;
        bad += m.problem.has_value();
        std::fputs(
            fmt::format("{}: {} (packets {}, decoded {}, sound {} s)\n", argv[i],
                        m.problem ? "el render " + *m.problem : "as asked",
                        r.packets ? std::to_string(*r.packets) : "?", r.decoded ? std::to_string(*r.decoded) : "?",
                        r.sound_seconds ? fmt::format("{:.3f}", *r.sound_seconds) : "?")
                .c_str(),
            stdout);
    }
    return bad ? 1 : 0;
}
