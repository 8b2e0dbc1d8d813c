#pragma once
// The clapperboard: frames decoded from a clip, numbered contact sheets for the slate reader,
// the closing frame found by motion, the clap found in the sound file, and the measured offset
// between them, which becomes a sync rule for the sound file.
//
//   auto [mono, rate] = read_mono(wav.path);
//   const Reader read = varnex_reader(server, token, project_id);
//   const Measure m = measure_pair(clip, wav, 24.0, 0, COVERED_TOLERANCE_S, read, extract_frames, work,
//                                  &mono, rate);
//   write_rules(day / "sync_offsets.json", rules_from({m}));

#include "base/json.hpp"
#include "base/log.hpp"
#include "qz_dailies_node/precheck.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qz::uploader::varnex {
class Client;
}
namespace qz::http {
class Transport;
}

namespace qz::node::slate {

using base::Json;
using precheck::ClipInfo;
using precheck::WavInfo;

// --- Frames, sheets and closing by motion ------------------------------------------------------

//! Default columns of a contact sheet.
inline constexpr int SHEET_COLS = 10;
//! Default tile width of a contact sheet, pixels.
inline constexpr int TILE_W = 300;
//! Limit of one run of ffmpeg or art-cmd.
inline constexpr std::chrono::seconds TOOL_TIMEOUT{600};

//! A slate's rectangle x0, y0, x1, y1 as fractions of the frame, origin top left.
using Box = std::array<double, 4>;

//! The frame number (or none) and the strength of a closing found by motion.
struct Closing {
    std::optional<std::int64_t> frame;
    double strength = 0.0;
};

//! An 8-bit RGB picture, rows top to bottom.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;  //!< width × height × 3
};

//! Opens a JPEG, PNG or TIFF (8 or 16 bits per sample) as RGB. Throws base::Error naming the file
//! when it cannot be read or decoded.
Image load_image(const std::filesystem::path& path);
//! Writes the picture as a JPEG of that quality. Throws base::Error on failure.
void save_jpeg(const Image& image, const std::filesystem::path& path, int quality);
//! Area-average resize (each output pixel the mean of the input area it covers).
Image resize_image(const Image& image, int width, int height);
//! The box widened by a quarter of its width and height on each side, clamped to the frame,
//! when that gives more than 16 pixels each way; else the image unchanged.
Image crop_widened(const Image& image, const std::optional<Box>& box);

//! ARRI's art-cmd on PATH, else ~/QZ_node/tools/art-cmd/bin/art-cmd; nullopt without either.
std::optional<std::filesystem::path> art_cmd_path();

//! Decodes frames [start, start + count) of the clip into `out_dir` at `width` pixels wide
//! (art-cmd TIFFs for ARRI clips, ffmpeg JPEGs otherwise) and gives the images sorted by name:
//! image i is frame max(0, start) + i. Images of an earlier run there are removed first. A decode
//! that fails gives fewer (or no) images; a missing tool and a run past `timeout` throw
//! base::Error.
std::vector<std::filesystem::path> extract_frames(const std::filesystem::path& clip_path, std::int64_t start,
                                                  std::int64_t count, const std::filesystem::path& out_dir,
                                                  int width = 720, std::chrono::milliseconds timeout = TOOL_TIMEOUT);

//! Lays the frames out as a JPEG sheet (quality 82), each tile numbered in its corner, and gives
//! `out_path`. Throws base::Error "sin cuadros para la hoja" without frames, and the image
//! library's error for a frame that cannot be opened.
std::filesystem::path contact_sheet(const std::vector<std::filesystem::path>& frames,
                                    const std::vector<std::int64_t>& numbers, const std::filesystem::path& out_path,
                                    int cols = SHEET_COLS, int tile_w = TILE_W, const std::optional<Box>& crop = {});

//! The first still frame after the strongest motion of the sticks in a short window that holds
//! one closing; none (strength 0) when there is no clear peak or no stillness after it.
Closing closing_in_window(const std::vector<std::filesystem::path>& frames, const std::vector<std::int64_t>& numbers,
                          const std::optional<Box>& box);
//! The closing told apart from the slate being taken away (the board must stay the same).
Closing closing_by_motion(const std::vector<std::filesystem::path>& frames, const std::vector<std::int64_t>& numbers,
                          const std::optional<Box>& box);
//! The closing inside the longest run of frames in which the board is in shot.
Closing closing_by_presence(const std::vector<std::filesystem::path>& frames, const std::vector<std::int64_t>& numbers,
                            const std::optional<Box>& box);

}  // namespace qz::node::slate
