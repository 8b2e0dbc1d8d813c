#pragma once
// Drawn clapperboards for the slate tests: frames of a still, noisy background with a striped
// board and a stick that swings shut and stops at a known frame; clips made of them (or of plain
// grey frames whose brightness is their index) by the real ffmpeg; and WAVs with a clap at a
// known sample, written with libsndfile.
//
//   SlateScene scene{.closing = 40};
//   auto frames = write_scene_frames(dir, scene, 30, 16);       // frames 30..45 as JPEGs
//   make_scene_clip(dir / "A001C001.mov", scene, 80, 24.0, "01:00:00:00");

#include "base/process.hpp"
#include "qz_dailies_node/slates/slate.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace qz::test {

struct SlateScene {
    int width = 320;
    int height = 180;
    node::slate::Box box{0.30, 0.25, 0.70, 0.85};
    //! The first frame with the sticks at rest.
    int closing = 40;
    //! Frames the stick takes to close (it speeds up as it goes).
    int swing = 6;
    //! Frames in which the slate is in shot; outside it the board shows as the flat background.
    int present_from = 0;
    int present_to = 1 << 30;
    //! Grey levels of per-frame noise on top of the fixed background texture.
    int jitter = 2;
    unsigned seed = 7;
};

//! How far the stick is open at a frame: 1 before the swing, 0 from `closing` on.
inline double stick_open(const SlateScene& s, int frame) {
    if (frame >= s.closing) return 0.0;
    const int from = s.closing - s.swing;
    if (frame <= from) return 1.0;
    const double t = static_cast<double>(frame - from) / s.swing;
    return 1.0 - t * t;
}

inline node::slate::Image draw_scene_frame(const SlateScene& s, int frame) {
    node::slate::Image img{s.width, s.height,
                           std::vector<std::uint8_t>(static_cast<std::size_t>(s.width) * s.height * 3)};
    std::mt19937 fixed(s.seed);
    std::mt19937 moving(s.seed * 7919u + static_cast<unsigned>(frame));
    std::uniform_int_distribution<int> tex(40, 90);
    std::uniform_int_distribution<int> jit(-s.jitter, s.jitter);
    const auto put = [&](int x, int y, int v) {
        if (x < 0 || y < 0 || x >= s.width || y >= s.height) return;
        v = std::clamp(v, 0, 255);
        auto* p = &img.rgb[(static_cast<std::size_t>(y) * s.width + x) * 3];
        p[0] = p[1] = p[2] = static_cast<std::uint8_t>(v);
    };
    // A soft background: coarse blocks of texture, so the board stands out against it.
    std::vector<int> blocks(static_cast<std::size_t>((s.width / 16 + 1) * (s.height / 16 + 1)));
    for (int& b : blocks) b = tex(fixed);
    for (int y = 0; y < s.height; ++y)
        for (int x = 0; x < s.width; ++x)
            put(x, y, blocks[static_cast<std::size_t>((y / 16) * (s.width / 16 + 1) + x / 16)] + jit(moving));
    const bool present = frame >= s.present_from && frame < s.present_to;
    if (!present) return img;
    const int bx0 = static_cast<int>(s.box[0] * s.width), bx1 = static_cast<int>(s.box[2] * s.width);
    const int by0 = static_cast<int>(s.box[1] * s.height), by1 = static_cast<int>(s.box[3] * s.height);
    const int split = static_cast<int>((s.box[1] + 0.45 * (s.box[3] - s.box[1])) * s.height);
    // The board: black with white stripes, as chalk writing reads from afar.
    for (int y = split; y < by1; ++y)
        for (int x = bx0; x < bx1; ++x) put(x, y, ((y - split) / 6) % 2 ? 230 : 20);
    // The lower stick lies on the board's top edge; the upper one swings about its left end.
    for (int y = split - 6; y < split; ++y)
        for (int x = bx0; x < bx1; ++x) put(x, y, 240);
    const double open = stick_open(s, frame);
    const double rise = open * (split - 6 - by0);
    for (int x = bx0; x < bx1; ++x) {
        const double yc = (split - 9) - rise * (x - bx0) / std::max(1, bx1 - bx0);
        for (int dy = -3; dy <= 3; ++dy) put(x, static_cast<int>(yc) + dy, 235);
    }
    return img;
}

//! Frames [first, first + count) as JPEGs named by frame number in `dir`.
inline std::vector<std::filesystem::path> write_scene_frames(const std::filesystem::path& dir, const SlateScene& s,
                                                             int first, int count) {
    std::filesystem::create_directories(dir);
    std::vector<std::filesystem::path> out;
    for (int i = 0; i < count; ++i) {
        out.push_back(dir / fmt::format("f_{:07d}.jpg", first + i));
        node::slate::save_jpeg(draw_scene_frame(s, first + i), out.back(), 95);
    }
    return out;
}

inline std::vector<std::int64_t> numbers_from(int first, std::size_t count) {
    std::vector<std::int64_t> n;
    for (std::size_t i = 0; i < count; ++i) n.push_back(first + static_cast<std::int64_t>(i));
    return n;
}

//! Encodes raw frames (rgb24 or gray) with the real ffmpeg.
inline std::filesystem::path encode_raw(const std::filesystem::path& path, const std::string& raw, int w, int h,
                                        const char* pix_fmt, double fps, const std::string& timecode,
                                        const std::vector<std::string>& codec) {
    std::filesystem::create_directories(path.parent_path());
    std::vector<std::string> argv = {"ffmpeg",   "-v",
                                     "error",    "-y",
                                     "-f",       "rawvideo",
                                     "-pix_fmt", pix_fmt,
                                     "-s",       fmt::format("{}x{}", w, h),
                                     "-r",       fmt::format("{}", fps),
                                     "-i",       "-"};
    argv.insert(argv.end(), codec.begin(), codec.end());
    if (!timecode.empty()) {
        argv.push_back("-timecode");
        argv.push_back(timecode);
    }
    argv.push_back(path.string());
    const auto r = base::run_process(argv, {.timeout = std::chrono::seconds(120), .input = raw});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return path;
}

//! A clip of drawn frames 0..frames-1 (MJPEG in QuickTime).
inline std::filesystem::path make_scene_clip(const std::filesystem::path& path, const SlateScene& s, int frames,
                                             double fps = 24.0, const std::string& timecode = {}) {
    std::string raw;
    for (int i = 0; i < frames; ++i) {
        const auto img = draw_scene_frame(s, i);
        raw.append(reinterpret_cast<const char*>(img.rgb.data()), img.rgb.size());
    }
    return encode_raw(path, raw, s.width, s.height, "rgb24", fps, timecode,
                      {"-c:v", "mjpeg", "-q:v", "2", "-pix_fmt", "yuvj444p"});
}

//! A lossless clip of grey frames whose brightness is twice their index (FFV1 in Matroska).
inline std::filesystem::path make_index_clip(const std::filesystem::path& path, int frames, int w = 64, int h = 48) {
    std::string raw;
    for (int i = 0; i < frames; ++i) raw.append(static_cast<std::size_t>(w) * h, static_cast<char>((2 * i) & 0xFF));
    return encode_raw(path, raw, w, h, "gray", 24.0, {}, {"-c:v", "ffv1"});
}

//! The frame index a grey image of make_index_clip stands for.
inline int index_of_grey(const std::filesystem::path& image) {
    const auto img = node::slate::load_image(image);
    double sum = 0;
    for (std::size_t i = 0; i < img.rgb.size(); i += 3) sum += img.rgb[i];
    return static_cast<int>(std::lround(sum / (img.rgb.size() / 3) / 2.0));
}

//! A clap: a 3 ms burst of decaying noise at a sample, on one channel.
struct ClapAt {
    std::int64_t sample = 0;
    double amp = 0.8;
    int channel = 0;
};

struct WavSpec {
    int rate = 48000;
    int channels = 1;
    int format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;  //!< libsndfile's format code
    double seconds = 4.0;
    double noise = 0.002;  //!< the room, on every channel
    std::vector<ClapAt> claps;
    //! Samples since midnight, written as a bext time reference when set.
    std::optional<std::uint64_t> time_reference;
    unsigned seed = 3;
};

//! Writes the WAV with libsndfile; returns its path.
inline std::filesystem::path write_clap_wav(const std::filesystem::path& path, const WavSpec& spec) {
    std::filesystem::create_directories(path.parent_path());
    SF_INFO info{};
    info.samplerate = spec.rate;
    info.channels = spec.channels;
    info.format = spec.format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    EXPECT_NE(f, nullptr) << sf_strerror(nullptr);
    if (!f) return path;
    if (spec.time_reference) {
        SF_BROADCAST_INFO bext{};
        bext.time_reference_low = static_cast<std::uint32_t>(*spec.time_reference & 0xFFFFFFFFu);
        bext.time_reference_high = static_cast<std::uint32_t>(*spec.time_reference >> 32);
        bext.version = 1;
        EXPECT_EQ(sf_command(f, SFC_SET_BROADCAST_INFO, &bext, sizeof bext), SF_TRUE);
    }
    const auto frames = static_cast<std::int64_t>(spec.seconds * spec.rate);
    std::vector<double> buf(static_cast<std::size_t>(frames) * spec.channels);
    std::mt19937 rng(spec.seed);
    std::uniform_real_distribution<double> noise(-spec.noise, spec.noise);
    for (double& v : buf) v = noise(rng);
    const int burst = spec.rate * 3 / 1000;
    for (const auto& c : spec.claps)
        for (int i = 0; i < burst && c.sample + i < frames; ++i) {
            const double env = c.amp * std::exp(-3.0 * i / burst);
            const double sign = (i % 2) ? -1.0 : 1.0;
            buf[static_cast<std::size_t>(c.sample + i) * spec.channels + c.channel] = sign * env;
        }
    EXPECT_EQ(sf_writef_double(f, buf.data(), frames), frames);
    sf_close(f);
    return path;
}

}  // namespace qz::test
