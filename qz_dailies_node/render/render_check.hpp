#pragma once
// Whether a rendered file is whole: read to its end by ffprobe (its video packets counted) and
// decoded to its end by ffmpeg with errors fatal. A container's header says how long the file
// was meant to be, not what it holds: a render cut short or with a run of zeroed bytes keeps
// its header, so only reading every frame tells.
//
//   const RenderReading r = read_render(file, {find_ffprobe(), find_ffmpeg()}, 72);
//   if (!holds_frames(r, 72)) render_again();

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qz::render_job {

//! The programs that read a render; an empty path means the program is missing.
struct MediaTools {
    std::filesystem::path ffprobe;
    std::filesystem::path ffmpeg;
};

//! The ffprobe the job runs: the core's own bin folder first (found from the launcher kit's
//! folder or the folder of the running code), then PATH; empty when there is none.
std::filesystem::path find_ffprobe(const std::filesystem::path& kit_dir = {});
//! The ffmpeg that decodes a render to its end, found as find_ffprobe finds ffprobe.
std::filesystem::path find_ffmpeg(const std::filesystem::path& kit_dir = {});
//! ffprobe and ffmpeg, as find_ffprobe finds them.
MediaTools find_media_tools(const std::filesystem::path& kit_dir = {});
//! The program of that name, found as find_ffprobe finds ffprobe.
std::filesystem::path find_media_tool(const std::string& name, const std::filesystem::path& kit_dir = {});

//! What reading a rendered file to its end found.
struct RenderReading {
    //! The container's own count of frames (nb_frames, else duration × rate); nullopt without one.
    std::optional<std::int64_t> declared;
    //! Video packets read to the end of the file; nullopt when ffprobe could not read it.
    std::optional<std::int64_t> packets;
    //! Frames decoded to the end; nullopt when ffmpeg could not run or gave no count.
    std::optional<std::int64_t> decoded;
    //! The first error of the decode (its first message line, or how ffmpeg ended); nullopt
    //! for a decode that ran to its end without one.
    std::optional<std::string> error;

    //! The frames found whole: the fewer of the packets read and the frames decoded; nullopt
    //! when either is unknown.
    std::optional<std::int64_t> frames() const;
};

//! Reads the file with one ffprobe call (packets counted to the end, 60 s limit) and one
//! ffmpeg decode of its first video stream (60 s plus 50 ms per expected frame). A missing
//! program, a file that cannot be read or a run out of time leaves its counts unknown.
//! Never throws.
RenderReading read_render(const std::filesystem::path& path, const MediaTools& tools, std::int64_t expected_frames = 0);

//! True when `frames` (> 0) are all in the file: packets read and frames decoded both within one
//! frame of it, and the decode found no error.
bool holds_frames(const RenderReading& reading, std::int64_t frames);

//! Why a file is not whole by itself, in Spanish; nullopt when it is: not empty, read and decoded
//! to its end without an error, with every frame its container declares (± 1). For a file
//! whose expected length is not known here (a delivery's check).
std::optional<std::string> not_whole(const std::filesystem::path& path, const MediaTools& tools);

//! The frame count of ffprobe's JSON answer for one stream: nb_frames when all digits, else
//! duration_ts × time_base × r_frame_rate rounded half to even; nullopt for anything unusable.
std::optional<std::int64_t> declared_frames(std::string_view probe_json);
//! nb_read_packets of ffprobe's JSON answer (all digits); nullopt when absent.
std::optional<std::int64_t> packets_read(std::string_view probe_json);

}  // namespace qz::render_job
