#pragma once
// ARRI camera metadata: the full header of .ari, .arx and .mxf clips (slate, camera, lens,
// sensor, colour, medium and the per-frame lens and exposure values) read through ARRI's
// `art-cmd`, condensed into one ClipMeta per clip in the units a camera assistant reads, and the
// day camera report made of those records (a CSV for other tools here; the PDF for people in
// camera_report_pdf).
//
//   const auto tool = find_art_cmd(work_dir);            // nullopt: no camera report today
//   std::vector<ClipMeta> clips;
//   for (const auto& clip : order_clips) {
//       if (!is_arri_clip(clip)) continue;
//       const Json meta = export_clip_metadata(*tool, clip, day / "meta" / (stem + ".json"));
//       clips.push_back(summarize(meta, shoot_day));
//   }
//   camera_report_pdf::write_day_report_pdf(reports / "YTF_DAY03_camara.pdf", clips, "Yellow", "DAY03");
//   write_day_csv(reports / "YTF_DAY03_camara.csv", clips);
//
// Reading per-frame metadata makes art-cmd read the whole clip, so a clip costs at most five
// single-frame exports (first, 25 %, 50 %, 75 % and last frame) unless QZ_ART_FULL is "1". One
// art-cmd runs at a time in the process. Nothing else is kept between calls.

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/ordered_map.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz::node::arri_meta {

using base::Json;

//! Environment variable that alone decides where art-cmd is (empty turns the report off).
inline constexpr const char* ART_ENV = "QZ_ART_CMD";
//! Where art-cmd is looked for after the work folder's tools ("~" is the home folder).
inline const std::vector<std::string> ART_CANDIDATES = {
    "~/QZ_node/tools/art-cmd/bin/art-cmd", "/Applications/ARRI/art-cmd/bin/art-cmd", "/usr/local/bin/art-cmd"};
//! Extensions of ARRI clips (compared lower-case).
inline const std::vector<std::string> ARRI_EXT = {".ari", ".arx", ".mxf"};
//! Fractions of a clip whose frames are exported.
inline constexpr std::array<double, 5> SAMPLE_POINTS = {0.0, 0.25, 0.5, 0.75, 1.0};
//! Environment variable that, set to "1", exports every frame of a clip.
inline constexpr const char* ART_FULL_ENV = "QZ_ART_FULL";
//! Header keys never flattened (large binary tables).
inline const std::vector<std::string> SKIP_FIELDS = {"lut3DData", "textureGen2Data", "lut3DDesignValue",
                                                     "unitCalibrationData"};
//! Sets never flattened.
inline const std::vector<std::string> SKIP_SETS = {"MXF Generic Data", "Checksum Static"};
//! Time limit of one art-cmd export.
inline constexpr std::chrono::seconds EXPORT_TIMEOUT{300};
//! Time limit of the ffprobe that counts a clip's frames.
inline constexpr std::chrono::seconds FRAME_COUNT_TIMEOUT{60};

//! The summary columns of the day CSV, in order (the clip's `fields` follow them).
inline const std::vector<std::string> CSV_COLUMNS = {
    "clip",       "camera_index", "reel",          "scene",  "take",          "circle",       "shoot_day", "start_tc",
    "duration",   "frames",       "fps",           "ei",     "shutter",       "nd",           "wb_k",      "tint",
    "lens",       "focal_mm",     "focus_m",       "iris",   "look",          "look_applied", "frameline", "codec",
    "resolution", "camera_model", "camera_serial", "medium", "medium_serial", "created",      "tilt",      "ranges"};

//! One ARRI clip's camera metadata in readable units; every header field is kept in `fields`.
struct ClipMeta {
    std::string clip;
    std::string reel;
    std::string camera_index;
    std::string scene;
    std::string take;
    bool circle = false;
    std::string shoot_day;
    std::string start_tc;
    std::int64_t frames = 0;
    std::string fps;       //!< "24", "23.976"; empty when the project rate is unreadable
    std::string duration;  //!< HH:MM:SS:FF of `frames` at `fps`
    std::string created;
    std::string codec;
    std::string resolution;
    std::string camera_model;
    std::string camera_serial;
    std::string camera_software;
    std::string lens;
    std::string lens_serial;
    std::string focal_mm;  //!< "50 mm"
    std::string focus_m;   //!< "0.94 m", "∞"
    std::string iris;      //!< "T2.8"
    std::string ei;
    std::string shutter;  //!< "180°", or the exposure time as written
    std::string nd;
    std::string wb_k;
    std::string tint;
    std::string look;
    bool look_applied = false;
    std::string frameline;
    std::string medium;
    std::string medium_serial;
    std::string tilt;
    std::string production;
    std::string director;
    std::string dp;
    //! Movements within the clip: "focus", "iris", "focal" (those that change) → "min – max".
    base::OrderedMap<std::string> ranges;
    //! Every header field flattened ("Lens Device · lensModel" → "Signature Prime 50").
    base::OrderedMap<std::string> fields;

    //! Every field in order but `fields`, `ranges` as its one-line JSON text (empty when it has
    //! none), then every entry of `fields`.
    Json as_dict() const;
};

//! art-cmd could not export a clip (exit status, missing or unreadable output).
class ExportError : public base::Error {
public:
    using base::Error::Error;
};

//! An art-cmd export ran out of time (its process group was killed).
class ExportTimeout : public base::Error {
public:
    using base::Error::Error;
};

//! The path of art-cmd: QZ_ART_CMD alone when it is set (empty, missing or not executable gives
//! nullopt, with no fallback), else `<work_dir>/tools/art-cmd/bin/art-cmd`, the ART_CANDIDATES
//! and the first art-cmd on PATH.
std::optional<std::filesystem::path> find_art_cmd(const std::optional<std::filesystem::path>& work_dir = {});

//! True when the lower-case extension is in ARRI_EXT (an MXF of any camera counts).
bool is_arri_clip(const std::filesystem::path& path);

//! The clip's frame count from its container (ffprobe's duration_ts of the first video stream);
//! nullopt without ffprobe on PATH, on any failure, a time-out, or a count that is not above 0.
std::optional<std::int64_t> clip_frame_count(const std::filesystem::path& clip);

//! The frames exported of a clip of `frame_count` frames: SAMPLE_POINTS of the last frame,
//! rounded half to even, sorted and without repeats (100 gives 0, 25, 50, 74, 99).
std::vector<std::int64_t> sample_frames(std::int64_t frame_count);

//! Exports the clip's metadata with art-cmd into `output` and returns it: the first frame, then
//! one export per other sampled frame merged into it and written over `output` as one ASCII
//! line (QZ_ART_FULL "1": every frame, as the tool wrote it). Throws ExportError when the first
//! export fails ("art-cmd export falló ({status}): {last error lines}"), ExportTimeout when any
//! export runs out of time, base::Error when the file cannot be written. A failed sampled
//! export only loses that frame (the header's qzSampledFrames lists the frames the file holds);
//! its temporary file never remains. Without a frame count only the first frame is exported.
Json export_clip_metadata(const std::filesystem::path& art_cmd, const std::filesystem::path& clip,
                          const std::filesystem::path& output, std::chrono::seconds timeout = EXPORT_TIMEOUT);

//! The clip's record from its exported JSON; `shoot_day` wins over the slate's. Throws
//! base::ValueError naming the key and value when a value that must be a number is not one.
ClipMeta summarize(const Json& meta, const std::optional<std::string>& shoot_day = std::nullopt);

//! Every header field as "{set label} · {path}" → text, then the first frame's values as
//! "Cuadro · {path}" with "Cuadro · {path} (rango)" where a number changes across frames.
base::OrderedMap<std::string> flatten_fields(const Json& meta);

//! The day CSV: CSV_COLUMNS and every `fields` key in first-seen order, one row per clip in the
//! order given, CR LF line ends; written atomically (the folder is created). Returns the path.
std::filesystem::path write_day_csv(const std::filesystem::path& path, const std::vector<ClipMeta>& clips);

//! A record's field as the report shows it ("True"/"False", decimal frames, `ranges` as JSON
//! text). Throws base::LookupError for a name that is not a ClipMeta field.
std::string field_text(const ClipMeta& clip, std::string_view field);

//! HH:MM:SS:FF of a frame count at the rate rounded to a whole number (24 when that is not above
//! 0); hours are not wrapped at 24.
std::string timecode_of(std::int64_t frames, double fps);

}  // namespace qz::node::arri_meta
