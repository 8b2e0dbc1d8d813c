/*
 * Makes and rewrites small clips by running ffmpeg with an argument list built step by step. The
 * order of that list matters: inputs come first, then the options for the output, then the output
 * path. A non-zero exit becomes an exception that carries ffmpeg's error text.
 */
#include "tests/support/clip_fixture.hpp"

#include "base/error.hpp"
#include "base/process.hpp"

namespace qz::test {
namespace fs = std::filesystem;

fs::path make_clip(const fs::path& path, const ClipFixture& clip) {
    fs::create_directories(path.parent_path());
    const std::string size = std::to_string(clip.width) + "x" + std::to_string(clip.height);
    // The defaults give "testsrc=size=160x90:rate=24".
    const std::string source = clip.color.empty() ? "testsrc=size=" + size + ":rate=" + clip.rate
                                                  : "color=c=" + clip.color + ":size=" + size + ":rate=" + clip.rate;
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", source};
    if (clip.audio_channels > 0) {
        // The tone has no end of its own, so -shortest stops it with the picture, whose length
        // -frames:v sets.
        argv.insert(argv.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-ac",
                                 std::to_string(clip.audio_channels), "-c:a", "pcm_s24le", "-shortest"});
    }
    std::string codec = clip.codec;
    if (codec.empty()) codec = path.extension() == ".mxf" ? "mpeg2video" : "prores_ks";
    argv.insert(argv.end(), {"-frames:v", std::to_string(clip.frames), "-c:v", codec});
    // Profile 4 is ProRes 4444, hence the 4:4:4 pixel format.
    if (codec == "prores_ks") argv.insert(argv.end(), {"-profile:v", "4", "-pix_fmt", "yuv444p10le"});
    if (!clip.timecode.empty()) argv.insert(argv.end(), {"-timecode", clip.timecode});
    argv.push_back(path.string());
    const auto r = base::run_process(argv, {.timeout = std::chrono::seconds(60)});
    if (r.exit_code != 0) throw base::Error("ffmpeg could not make " + path.string() + ": " + r.err);
    return path;
}

void remux(const fs::path& file, const std::vector<std::string>& args) {
    // The copy keeps the extension, from which ffmpeg picks the container, and sits in the same
    // folder so that the rename can replace the file directly. Until ffmpeg succeeds, the original
    // stays as it was.
    const fs::path out = file.parent_path() / ("remuxed" + file.extension().string());
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", file.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(out.string());
    const auto r = base::run_process(argv, {.timeout = std::chrono::seconds(120)});
    if (r.exit_code != 0) throw base::Error("ffmpeg could not copy " + file.string() + ": " + r.err);
    fs::rename(out, file);
}

bool have_ffmpeg() {
    return base::find_program("ffmpeg") && base::find_program("ffprobe");
}

}  // namespace qz::test
