// The render job's whole-file check as a command, for bench/render_check.sh to time beside the
// ffmpeg render of the same clip: reads each file given to its end (ffprobe's packet count, an
// ffmpeg decode with errors fatal) and prints what it found.
// Usage: qz-bench-render-check FRAMES FILE...

#include "qz_dailies_node/render/render_check.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: qz-bench-render-check FRAMES FILE...\n", stderr);
        return 2;
    }
    const long long frames = std::atoll(argv[1]);
    const qz::render_job::MediaTools tools = qz::render_job::find_media_tools();
    int bad = 0;
    for (int i = 2; i < argc; ++i) {
        const auto r = qz::render_job::read_render(argv[i], tools, frames);
        const bool whole = qz::render_job::holds_frames(r, frames);
        bad += !whole;
        std::fputs(fmt::format("{}: {} (packets {}, decoded {}{})\n", argv[i], whole ? "whole" : "NOT whole",
                               r.packets ? std::to_string(*r.packets) : "?",
                               r.decoded ? std::to_string(*r.decoded) : "?", r.error ? ", " + *r.error : "")
                       .c_str(),
                   stdout);
    }
    return bad ? 1 : 0;
}
