#pragma once
// Whether a rendered file is whole and is the clip it stands for: read to its end by ffprobe
// (its packets listed, its streams described) and decoded to its end by ffmpeg with errors
// fatal, then compared with what the order asked of it (frames, size, codec, source timecode,
// sound). A container's header says how long the file was meant to be, not what it holds: a
// render cut short or with a run of zeroed bytes keeps its header, so only reading every frame
// tells; a whole file of another clip or another size is whole but not the daily.
//
//   const RenderExpectation wanted{.frames = 72, .rate = 24, .width = 480, .height = 270,
//                                  .codec = codec_family("DNxHRLB"), .timecode = "10:00:20:00",
//                                  .sound = true};
//   const RenderReading r = read_render(file, {find_ffprobe(), find_ffmpeg()}, 72);
//   if (const auto why = render_problem(r, wanted)) render_again(*why);

#include "base/file.hpp"
#include "base/json.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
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

//! What the order asks one render to be. Fields left at their defaults are not compared.
struct RenderExpectation {
    //! Frames of the clip on the timeline: the render holds exactly these (> 0).
    std::int64_t frames = 0;
    //! The timeline's rate the render is made at: the sound's tolerance and the timecode's count.
    double rate = 0;
    //! The output's size, when it asks one.
    std::int64_t width = 0;
    std::int64_t height = 0;
    //! The codec as ffprobe names it (codec_family of the output's codec); empty: not compared.
    std::string codec;
    //! The clip's source timecode the render carries (the order aligns each clip to it); compared
    //! only when the file carries a timecode at all.
    std::string timecode;
    //! The render carries the clip's sound: its stream must be there, as long as the picture
    //! (within a frame), and decode.
    bool sound = false;

    base::Json to_json() const;
    //! nullopt for another shape.
    static std::optional<RenderExpectation> from_json(const base::Json& value);
};

//! The codec ffprobe reports for a render made with Resolve's codec (its name or description):
//! "prores", "dnxhd", "h264" or "hevc"; empty for one it does not know.
std::string codec_family(std::string_view resolve_codec);

//! What reading a rendered file to its end found.
struct RenderReading {
    //! The container's own count of frames (nb_frames, else duration × rate); nullopt without one.
    std::optional<std::int64_t> declared;
    //! True when `declared` is the container's count (nb_frames) rather than a product of its
    //! duration and rate, which rounding can put one frame off.
    bool declared_exact = false;
    //! Video packets read to the end of the file; nullopt when ffprobe could not read it.
    std::optional<std::int64_t> packets;
    //! Frames decoded to the end; nullopt when ffmpeg could not run or gave no count.
    std::optional<std::int64_t> decoded;
    //! The first error of the decode (its first message line, or how ffmpeg ended); nullopt
    //! for a decode that ran to its end without one.
    std::optional<std::string> error;
    //! The first video stream's size, codec and rate (r_frame_rate) as ffprobe gives them.
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::string codec;
    double rate = 0;
    //! The timecode the file carries (its video stream's, else another stream's, else the
    //! container's); empty without one.
    std::string timecode;
    //! An audio stream is there.
    bool sound = false;
    //! How long the first audio stream's packets last, from its first to its last; nullopt
    //! without sound or when it cannot be told.
    std::optional<double> sound_seconds;

    //! The frames found whole: the fewer of the packets read and the frames decoded; nullopt
    //! when either is unknown.
    std::optional<std::int64_t> frames() const;
};

//! The time ffprobe gets to read a file of `bytes` to its end: 60 s, and a second more for every
//! 10 MB, so a large render on a slow work disk (a NAS) is read whole rather than cut off.
std::chrono::milliseconds read_limit(std::uint64_t bytes);

//! Reads the file with one ffprobe call (every packet listed to the end, read_limit of its size)
//! and one ffmpeg decode of its first video stream and its sound (the same limit plus 50 ms per
//! expected frame). A missing program, a file that cannot be read or a run out of time leaves
//! its counts unknown. Never throws.
RenderReading read_render(const std::filesystem::path& path, const MediaTools& tools, std::int64_t expected_frames = 0);

//! Why the reading is not the render expected, in Spanish, worded to follow "el render "
//! ("quedó incompleto (36 de 72 cuadros)", "mide 320×180 y la salida pide 480×270", "no tiene
//! sonido", ...); nullopt when it is: every one of the frames read and decoded without an error,
//! exactly as many as the clip has, and the size, codec, timecode and sound asked.
std::optional<std::string> render_problem(const RenderReading& reading, const RenderExpectation& expected);

//! True when `frames` (> 0) are all in the file, exactly: packets read and frames decoded both
//! equal to it, and the decode found no error.
bool holds_frames(const RenderReading& reading, std::int64_t frames);

//! Why a file is not whole by itself, in Spanish; nullopt when it is: not empty, read and decoded
//! to its end without an error, with every frame its container declares, and its sound, when it
//! has one, as long as its picture. For a file whose order is not known here.
std::optional<std::string> not_whole(const std::filesystem::path& path, const MediaTools& tools);

//! One measure of a file against what it must be.
struct FileMeasure {
    //! Why it is not (render_problem's words, or "el archivo está vacío o no se puede leer", or
    //! that it changed while it was read); nullopt when it is.
    std::optional<std::string> problem;
    //! What was read (nothing for a missing or empty file).
    RenderReading reading;
    //! The file's stamp, taken before it was read and found the same after: set only when it
    //! is the render expected.
    std::optional<base::FileStamp> stamp;
};

//! Reads the file (read_render) and compares it (render_problem); the file's stamp is checked
//! around the reading, so what was measured is the file the stamp names.
FileMeasure measure_file(const std::filesystem::path& path, const RenderExpectation& expected, const MediaTools& tools);

//! The render manifest's record of each render measured as the render expected: path →
//! {"stamp": the file's stamp at the measure, "expected": what it was measured against}. A
//! delivery sends the file as it stands only while its stamp is the same.
inline constexpr std::string_view MEASURED_KEY = "measured";

//! A render as the manifest records it measured: its stamp then and what it was measured as
//! (either absent when the record does not hold it in a usable form).
struct MeasuredRender {
    std::optional<base::FileStamp> stamp;
    std::optional<RenderExpectation> expected;
};

//! The manifest's measured renders (MEASURED_KEY) by their paths as written; none for a
//! manifest without them.
std::map<std::string, MeasuredRender> measured_renders(const base::Json& manifest);

//! Whether a render may be sent as it stands now.
struct SendCheck {
    //! Why it may not, in Spanish, worded to follow the file's name; nullopt when it may.
    std::optional<std::string> problem;
    //! The stamp it has as it may be sent: the record's, or the one it was read under now.
    std::optional<base::FileStamp> stamp;
};

//! A render may go while it is the file measured: the record's stamp, on a file system whose
//! stamps vouch for the bytes (base::volume_kind). Otherwise (changed since, a volume whose
//! stamps vouch for nothing, no record) it is read to its end again, against what it was
//! measured as, or by itself (not_whole) without a record of that.
SendCheck check_for_sending(const std::filesystem::path& path, const MeasuredRender* record, const MediaTools& tools);

//! The frame count of ffprobe's JSON answer for one stream: nb_frames when all digits, else
//! duration_ts × time_base × r_frame_rate rounded half to even; nullopt for anything unusable.
std::optional<std::int64_t> declared_frames(std::string_view probe_json);

}  // namespace qz::render_job
