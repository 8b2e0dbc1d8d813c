#pragma once
// What a camera file really is. Two things live here:
//  - mxf_header_info: the picture sizes, essence ULs and ARRI metadata (scene, take, reel,
//    camera, lens…) written in the first MiBs of an MXF, read without any outside tool; the
//    day order uses it when the DIT delivered no metadata.
//  - the OCF inspector, a stand-alone tool run by hand on a file or a folder: ProRes, ARRIRAW
//    (and whether it looks HDE-compressed) or another codec, weight per hour and per frame, and
//    how long an upload would take. It asks ffprobe and mediainfo when they are on the PATH.
//
//   const Json info = mxf_header_info("A_0001C003.mxf");
//   if (const Json* arri = base::find_member(info, "arri")) use(*arri);   // {"scene": "12A", ...}
//
// Depends only on files, JSON and text matching (the render job loads it inside the editing
// application's scripting host).

#include "base/json.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz::node::inspect_ocf {

using base::Json;

//! Extensions (lower-case) the inspector picks up in a folder.
inline const std::vector<std::string> VIDEO_EXT = {".ari", ".arx", ".mov", ".mxf"};
//! Bits per pixel of an uncompressed ARRIRAW frame.
inline constexpr int ARRIRAW_BITS_PER_PIXEL = 12;
//! Bytes `sniff_header` searches.
inline constexpr std::size_t SNIFF_WINDOW = 1'048'576;
//! Bytes `mxf_header_info` reads.
inline constexpr std::size_t HEADER_WINDOW = 8'388'608;
//! ARRIRAW whose size ratio to uncompressed lies below this is probably HDE.
inline constexpr double HDE_THRESHOLD = 0.85;
//! Limit of each ffprobe or mediainfo run.
inline constexpr std::chrono::seconds TOOL_TIMEOUT{120};

//! An MXF local tag and the key its value is recorded under.
struct MxfTag {
    std::uint16_t tag;
    const char* key;
};
//! Local tags read as 32-bit unsigned big-endian values (tag, length 0x0004, value).
inline constexpr std::array<MxfTag, 4> MXF_U32_TAGS = {{
    {0x3203, "stored_width"},
    {0x3202, "stored_height"},
    {0x3209, "display_width"},
    {0x3208, "display_height"},
}};
//! MXF local tags holding a 16-byte UL, written as 32 lower-case hex digits.
inline constexpr std::array<MxfTag, 2> MXF_UL_TAGS = {{
    {0x3201, "picture_essence_coding_ul"},
    {0x3004, "essence_container_ul"},
}};

//! JSON keys ALEXA 35 cameras write into the header, looked up in this order.
inline const std::vector<std::string> ARRI_META_KEYS = {"cameraModel",
                                                        "cameraIndex",
                                                        "cameraSoftwarePackageName",
                                                        "reelName",
                                                        "clipName",
                                                        "scene",
                                                        "take",
                                                        "circleTake",
                                                        "production",
                                                        "director",
                                                        "cinematographer",
                                                        "lensModel",
                                                        "lensSqueezeFactor",
                                                        "framelineRectName"};

//! Header information of the first `window` bytes: stored_width, stored_height, display_width,
//! display_height (integers), picture_essence_coding_ul, essence_container_ul (hex texts) and
//! arri (ARRI key -> text), each only when found. Throws std::filesystem::filesystem_error when
//! the file cannot be read.
Json mxf_header_info(const std::filesystem::path& path, std::size_t window = HEADER_WINDOW);

//! Case-sensitive marks found in the first bytes of a file.
struct Sniff {
    bool mxf_signature = false;     //!< begins with 06 0E 2B 34
    bool mentions_arri = false;     //!< "ARRI"
    bool mentions_arriraw = false;  //!< "ARRIRAW"
    bool mentions_hde = false;      //!< "HDE"
    bool mentions_prores = false;   //!< "apch", "ap4h", "ap4x" or "ProRes"
    bool mentions_logc4 = false;    //!< "LogC4"
    bool mentions_alexa35 = false;  //!< "ALEXA 35" or "ALEXA35"

    Json to_json() const;
};

//! The marks of the first `window` bytes. Throws std::filesystem::filesystem_error when the
//! file cannot be read.
Sniff sniff_header(const std::filesystem::path& path, std::size_t window = SNIFF_WINDOW);

//! A frame rate from "24000/1001", "25/1" or "23.976"; nullopt for an empty text, a text that
//! is no number, or a zero denominator.
std::optional<double> parse_fps(std::string_view text);

//! Runs the tool (argument vector, output captured, time limit) and parses what it printed.
//! nullopt when it cannot start, runs out of time, exits non-zero, prints only white space or
//! prints something that is not JSON.
std::optional<Json> run_json(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = TOOL_TIMEOUT);

//! ffprobe's format and streams of the file; nullopt when ffprobe is not on the PATH or fails.
std::optional<Json> ffprobe(const std::filesystem::path& path);

//! mediainfo's JSON of the file; nullopt when mediainfo is not on the PATH or fails.
std::optional<Json> mediainfo(const std::filesystem::path& path);

//! The file report (one object of the detail file). Throws std::filesystem::filesystem_error
//! when the file cannot be read.
Json inspect_file(const std::filesystem::path& path);

//! The files to inspect: a file target itself, whatever its extension; under a folder every file
//! with an extension of VIDEO_EXT (names in each folder sorted, sub-folders in the file system's
//! order, names beginning with "." included); nothing for a target that does not exist.
std::vector<std::filesystem::path> collect(const std::filesystem::path& target);

//! The text the tool prints for the reports (lines joined by "\n", no final line end).
std::string summarize(const std::vector<Json>& reports);

//! The tool's entry: `args` without the program name; prints to `out` and `err` and returns the
//! exit status (0 done, 1 nothing to inspect or a file that cannot be read, 2 bad arguments).
int main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace qz::node::inspect_ocf
