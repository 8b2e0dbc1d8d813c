#pragma once
// The clapperboard: frames decoded from a clip, numbered contact sheets for the slate reader,
// the closing frame found by motion, the clap found in the sound file, and the measured offset
// between them, which becomes a sync rule for the sound file.
//
//   const Mono mono = read_mono(wav.path);
//   const Reader read = varnex_reader(server, token, project_id);
//   const Measure m = measure_pair(clip, wav, 24.0, 0, COVERED_TOLERANCE_S, read, default_extractor(), work,
//                                  &mono);
//   write_rules(day / "sync_offsets.json", rules_from({m}));

#include "base/json.hpp"
#include "base/log.hpp"
#include "qz_dailies_node/analysis/precheck.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qz::varnex {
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
//! Limit of the decode of one fine strip: App waits 120 s for it, so the answer comes first.
inline constexpr std::chrono::seconds FINE_TIMEOUT{100};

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

//! Opens a JPEG, PNG or TIFF (8 or 16 bits per sample) as RGB. A JPEG is decoded at the smallest
//! DCT scale at least `min_width` wide when that is given. Throws base::Error naming the file
//! when it cannot be read or decoded.
Image load_image(const std::filesystem::path& path, int min_width = 0);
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
//! that fails gives fewer (or no) images; a missing tool, a run past `timeout` and a clip path
//! where something other than a regular file stands (a FIFO would hold the decoder waiting for a
//! writer) throw base::Error, the last before any tool starts.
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

// --- Claps, readings and measures --------------------------------------------------------------

//! Seconds after the clip start in which a head slate is searched.
inline constexpr double HEAD_SLATE_S = 20.0;
//! Seconds before the clip start that are searched too.
inline constexpr double PAIR_BEFORE_S = 6.0;
//! Frames added to each side of the picture span.
inline constexpr int FRAMES_AROUND = 40;
//! Default number of claps find_claps gives.
inline constexpr int MAX_CANDIDATES = 4;
//! Smallest envelope value (full scale 1) that can be a clap.
inline constexpr double MIN_CLAP_AMP = 0.05;
inline constexpr int COARSE_TILES = 72;
inline constexpr int COARSE_TILE_W = 360;
inline constexpr int FINE_TILE_W = 420;
inline constexpr int FINE_COLS = 6;
inline constexpr int LOCATE_WIDTH = 1280;
//! Half width, in frames, of the sheet around the frame timecode predicts.
inline constexpr int TC_FINE_HALF = 8;
//! Search tolerance for clips timecode already covers.
inline constexpr double COVERED_TOLERANCE_S = 3.0;
//! Search tolerance for clips paired by camera clock or by order.
inline constexpr double PAIR_TOLERANCE_S = 6.0;
//! Most samples the day's sound cache keeps (bytes of 32-bit reals).
inline constexpr std::size_t SOUND_CACHE_BYTES = std::size_t{1} << 30;
//! Time limit of one slate-read call.
inline constexpr std::chrono::seconds READ_TIMEOUT{120};

//! One transient of a sound file.
struct Clap {
    double t = 0.0;      //!< onset, seconds from the file start
    double amp = 0.0;    //!< peak absolute sample value, 0 to 1
    double score = 0.0;  //!< transient score of its 1 ms window
};

//! A transient this early in the sound file is the recorder starting, unless nothing else is found.
inline constexpr double RECORDER_START_S = 1.5;
//! The claps that can be the slate's, in their order: those at or after RECORDER_START_S, or all
//! of them when none is that late. Both the measurement and the packets choose among these.
std::vector<Clap> past_recorder_start(const std::vector<Clap>& claps);

//! The sticks in one frame, as the reader saw them.
struct StickState {
    std::int64_t frame = 0;
    std::string sticks;  //!< "open", "moving" or "closed"
};

//! One answer of a slate reader.
struct SlateRead {
    std::optional<std::int64_t> closed_frame;
    double confidence = 0.0;
    std::string scene, take, roll;
    bool mos = false;
    std::string fps_written;
    std::string note;
    std::optional<Box> slate_box;
    std::optional<std::vector<StickState>> states;
};

//! Where a clip's slate measure stands: not yet measured, measured, no clap in the sound, no
//! closing slate in the picture, or failed. A packet carries the failures found while it was
//! prepared, which become its measure's.
enum class MeasureStatus { pending, measured, no_clap, no_slate, error };
//! "pending", "measured", "no_clap", "no_slate", "error".
std::string_view measure_status_text(MeasureStatus status);
//! nullopt for texts outside the set.
std::optional<MeasureStatus> measure_status_named(std::string_view text);

//! One clip measured against one sound file.
struct Measure {
    std::string clip;
    std::string wav;
    std::optional<double> clap_t;
    std::optional<double> clap_frame_tc;
    std::optional<std::int64_t> closed_frame;
    std::optional<std::int64_t> offset_frames;
    double confidence = 0.0;
    std::string sheet;
    std::string scene, take;
    bool mos = false;
    MeasureStatus status = MeasureStatus::pending;
    std::string note;

    //! Every field, in declaration order.
    Json as_dict() const;
};

//! (sheet JPEG, first frame number, frame count, mode "locate" or "closing") → reading; throws
//! when no reading can be had.
using Reader = std::function<SlateRead(const std::filesystem::path& sheet, std::int64_t first, std::int64_t count,
                                       const std::string& mode)>;
//! (clip, start frame, count, output folder, width) → images in frame order.
using Extractor = std::function<std::vector<std::filesystem::path>(const std::filesystem::path& clip,
                                                                   std::int64_t start, std::int64_t count,
                                                                   const std::filesystem::path& out_dir, int width)>;
//! extract_frames as an Extractor, each run bounded by `timeout`.
Extractor default_extractor(std::chrono::milliseconds timeout = TOOL_TIMEOUT);

//! Channel 0 of a sound file and its sample rate.
struct Mono {
    std::vector<float> samples;  //!< -1 to 1
    int rate = 0;
};

//! Reads channel 0 of a 16-, 24- or 32-bit PCM WAV (RF64 too), in blocks. Throws base::Error "WAV
//! de {bits} bits no soportado" for other integer widths, and the reader's error for files that
//! cannot be read or are not PCM.
Mono read_mono(const std::filesystem::path& path);

//! Up to `limit` claps between t0 and t1 seconds (the end without t1), most probable first.
std::vector<Clap> find_claps(const std::vector<float>& mono, int rate, double t0 = 0.0,
                             std::optional<double> t1 = std::nullopt, int limit = MAX_CANDIDATES);

//! Channel 0 of a WAV read piece by piece, so a long take is never held whole. Checked as
//! read_mono (same errors); not for sharing between threads.
class MonoStream {
public:
    explicit MonoStream(const std::filesystem::path& path);
    ~MonoStream();
    MonoStream(const MonoStream&) = delete;
    MonoStream& operator=(const MonoStream&) = delete;

    int rate() const { return rate_; }
    //! Samples per channel in the file.
    std::int64_t frames() const { return frames_; }
    //! Moves to sample `first` (clamped to 0 and the length).
    void seek(std::int64_t first);
    //! Reads up to `count` samples from the position into `out` and gives how many (0 at the
    //! end). Throws base::Error naming the file when the file cannot be read.
    std::size_t read(float* out, std::size_t count);

private:
    std::filesystem::path path_;
    void* file_ = nullptr;  // SNDFILE
    int channels_ = 1;
    int rate_ = 0;
    std::int64_t frames_ = 0;
    std::vector<float> buffer_;
};

//! The first sample find_claps_in needs for a search from t0: ⌊t0 × rate⌋ less the 50 ms an
//! onset may lie before its window, at least 0.
std::int64_t clap_read_start(int rate, double t0);
//! find_claps over part of a file: `samples` are the file's samples from sample `first` on, at
//! least up to ⌊t1 × rate⌋ (or the end). Gives what find_claps of the whole file gives.
std::vector<Clap> find_claps_in(const std::vector<float>& samples, std::int64_t first, int rate, double t0 = 0.0,
                                std::optional<double> t1 = std::nullopt, int limit = MAX_CANDIDATES);

//! The first shown frame whose sticks are closed after an open or moving one.
std::optional<std::int64_t> first_closed(const std::optional<std::vector<StickState>>& states,
                                         const std::vector<std::int64_t>& numbers);

//! A reader posting each sheet to POST /projects/{id}/nimbara/slate-read through the client,
//! whose current token is read at every call. Fails with "Varnex respondió {status} {detail}"
//! on any status but 200, and on transport errors and answers that are not JSON objects.
Reader varnex_reader(std::shared_ptr<const varnex::Client> client, const std::string& project_id);
//! The same over a client of its own.
Reader varnex_reader(const std::string& server, const std::string& token, const std::string& project_id,
                     std::shared_ptr<http::Transport> http = nullptr);
//! A reading from the server's JSON object, every field checked (a bad box or frame is null).
SlateRead slate_read_from(const Json& answer);

namespace detail {

//! Clip frame (fractional) at which instant t of the sound file falls, with `offset` frames added
//! to the sound file's timecode.
double clip_frame_of_wav_t(const ClipInfo& clip, const WavInfo& wav, double t, double fps, double offset);

//! The slate's box and the located answer around a frame (three tries); (none, none) without.
std::pair<std::optional<Box>, std::optional<SlateRead>> locate_slate(const ClipInfo& clip, std::int64_t around,
                                                                     const Reader& read, const Extractor& extract,
                                                                     const std::filesystem::path& work_dir,
                                                                     const std::string& tag);

//! The coarse, timecode and fine readings of the closing frame; the reading behind the decision
//! (none when the reader gave none) and its sheet. Throws on extraction and reader failures.
std::pair<std::optional<SlateRead>, std::filesystem::path> read_two_pass(const ClipInfo& clip, std::int64_t first,
                                                                         std::int64_t count, std::int64_t expect,
                                                                         const Reader& read, const Extractor& extract,
                                                                         const std::filesystem::path& work_dir,
                                                                         const std::string& tag);

//! The sound file overlapping the clip the most (the first on ties); none without overlap.
std::optional<WavInfo> wav_over(const ClipInfo& clip, const std::vector<WavInfo>& wavs);

}  // namespace detail

//! Measures one clip against one sound file; `mono`, when given, spares reading the file.
Measure measure_pair(const ClipInfo& clip, const WavInfo& wav, double fps, std::int64_t offset_guess,
                     double guess_tolerance_s, const Reader& read, const Extractor& extract,
                     const std::filesystem::path& work_dir, const Mono* mono = nullptr);

//! {"wav", "frames"} for each measured offset of at least `min_frames`, in measure order.
std::vector<Json> rules_from(const std::vector<Measure>& measures, int min_frames = 2);
//! The operator's lines on the measures.
std::vector<std::string> describe_measures(const std::vector<Measure>& measures, double fps);
//! Writes {"rules": [...]} (and "mute" when given and not empty), indent 2; gives the path.
std::filesystem::path write_rules(const std::filesystem::path& path, const std::vector<Json>& rules,
                                  const std::optional<std::vector<std::string>>& mute = std::nullopt);

//! The day's sound files, each read once and kept while the samples fit in `budget` bytes; the
//! least recently used are dropped first and read again when asked for.
class SoundCache {
public:
    explicit SoundCache(std::size_t budget = SOUND_CACHE_BYTES) : budget_(budget) {}
    //! The samples of the file; throws what read_mono throws.
    std::shared_ptr<const Mono> get(const std::filesystem::path& path);
    std::size_t bytes() const { return bytes_; }

private:
    std::size_t budget_;
    std::size_t bytes_ = 0;
    std::vector<std::pair<std::string, std::shared_ptr<const Mono>>> entries_;  // most recent last
};

//! One clip and sound file of the day to measure: a pair the pre-check proposed ("pair", looked
//! for around its offset estimate) or a clip that timecode covers ("verify").
struct SlateJob {
    ClipInfo clip;
    WavInfo wav;
    std::string kind;
    std::int64_t guess = 0;  //!< frames
    double tolerance = 0.0;  //!< seconds around the guess
};

//! The day's jobs: the pre-check's pairs whose clip and sound file were probed, then the clips of
//! `full` and `partial` in name order, each with the partial's sound file, else the one over it
//! the most (none: no job).
std::vector<SlateJob> day_jobs(const precheck::Precheck& pc, const std::vector<ClipInfo>& clips,
                               const std::vector<WavInfo>& wavs);

//! Runs `each` on every job in order with its sound file's samples, each file read once through
//! one SoundCache; a file that cannot be read gives `unreadable(job, "WAV: {message}")` instead.
//! After each job that `each` handled, progress(done, total) when given.
void for_each_job(const std::vector<SlateJob>& jobs, const std::function<void(const SlateJob&, const Mono&)>& each,
                  const std::function<void(const SlateJob&, const std::string& note)>& unreadable,
                  const std::function<void(int done, int total)>& progress = {});

//! The measures of a whole day: the pre-check's pairs, then the clips timecode covers.
std::vector<Measure> measure_day(const precheck::Precheck& pc, const std::vector<ClipInfo>& clips,
                                 const std::vector<WavInfo>& wavs, const Reader& read,
                                 const std::filesystem::path& work_dir, const Extractor& extract = default_extractor(),
                                 const base::LogSink& log = base::null_sink(),
                                 const std::function<void(int done, int total)>& progress = {});
//! Writes the measures' dictionaries, indent 1.
void save_measures(const std::filesystem::path& path, const std::vector<Measure>& measures);

// --- Packets for the operator ------------------------------------------------------------------

//! Frames of a verify strip before the earliest and after the latest expected closing.
inline constexpr int STRIP_BEFORE = 14;
inline constexpr int STRIP_AFTER = 10;
//! Frames between the tiles of a pair strip.
inline constexpr int COARSE_STEP = 4;
//! Width of a tile image, pixels.
inline constexpr int TILE_OUT_W = 480;
//! Tiles of a scene strip.
inline constexpr int SCENE_STRIP_FRAMES = 9;
//! Slack, in frames, of the camera-clock test of roll snapping.
inline constexpr int _CLOCK_SLACK_FRAMES = 36;

//! One clip's slate evidence for the operator.
struct SlatePacket {
    std::string clip;
    std::string wav;   //!< empty for a scene packet
    std::string kind;  //!< "verify", "pair" or "scene"
    double clap_t = 0.0;
    double clap_frame_tc = 0.0;
    std::int64_t expected_frame = 0;
    std::vector<std::int64_t> frames;
    std::vector<std::string> tiles;
    std::int64_t step = 1;
    std::optional<std::int64_t> guess;
    double guess_confidence = 0.0;
    std::optional<Box> slate_box;
    std::string scene, take, roll;
    bool mos = false;
    std::string fps_written;
    std::vector<double> other_claps;
    std::vector<double> other_claps_frame_tc;
    std::vector<Json> candidates;
    MeasureStatus status = MeasureStatus::pending;  //!< pending, no_clap or error
    std::string note;
    std::string clip_path;

    //! All fields in declaration order.
    Json as_dict() const;
    //! The packet back from as_dict's form. Throws base::LookupError for a missing required
    //! key and base::ValueError for a key that is no field or a value of the wrong type, naming
    //! the key.
    static SlatePacket from_dict(const Json& dict);
};

//! A box from outside (four finite numbers, clamped to 0..1, x0 < x1 and y0 < y1); else none.
std::optional<Box> box_from(const Json& value);

//! The slate's clap among the claps of find_claps (not empty): the first strong one after the
//! camera started, else the strongest.
Clap pick_clap(const std::vector<Clap>& claps, double clip_start_in_wav);

//! One packet of kind "verify" or "pair"; failures become its status and note.
SlatePacket prepare_packet(const ClipInfo& clip, const WavInfo& wav, const std::string& kind, double fps,
                           std::int64_t offset_guess, double guess_tolerance_s, const std::filesystem::path& out_dir,
                           const Extractor& extract = default_extractor(), const Reader& locate = {},
                           const Mono* mono = nullptr);
//! A strip of the clip's first seconds for choosing its scene and take.
SlatePacket prepare_scene_packet(const ClipInfo& clip, const std::vector<Json>& candidates, double fps,
                                 const std::filesystem::path& out_dir, const Extractor& extract = default_extractor());

//! The day's packets, written to `out_dir`/packets.json (indent 1). Throws when the folder or the
//! file cannot be written.
std::vector<SlatePacket> prepare_day(const precheck::Precheck& pc, const std::vector<ClipInfo>& clips,
                                     const std::vector<WavInfo>& wavs, const std::filesystem::path& out_dir,
                                     const Extractor& extract = default_extractor(), const Reader& locate = {},
                                     const base::LogSink& log = base::null_sink(),
                                     const std::function<void(int done, int total)>& progress = {},
                                     const std::vector<std::pair<ClipInfo, std::vector<Json>>>& scene_undecided = {});

//! Frame numbers and tile paths of up to 15 consecutive frames around a tapped frame. Throws
//! base::Error for a clip name that is not one path segment and for extraction failures.
std::pair<std::vector<std::int64_t>, std::vector<std::string>> fine_strip(
    const ClipInfo& clip, std::int64_t around, const std::filesystem::path& out_dir, const std::optional<Box>& box,
    const Extractor& extract = default_extractor());

//! The rule for the packet's sound file when the sticks first show closed at `closed_frame`.
std::int64_t offset_from_pick(const SlatePacket& packet, std::int64_t closed_frame);

//! Measures, rules, scene picks, roll corrections and the operator's lines from the picks
//! ({clip: frame or null}) and scene picks ({clip: {scene, take, mos}}). Throws base::ValueError
//! naming the clip for a pick that is neither a whole number nor null.
Json apply_picks(const std::vector<SlatePacket>& packets, const Json& picks, double fps,
                 const Json& scene_picks = Json::object());

//! Brings pair rules far from their roll's back to it, unless the camera clock says the sound
//! file's timecode is shifted; gives the corrections. `measures` are those of the packets that
//! are not scene packets, in order.
std::vector<Json> snap_to_roll(const std::vector<SlatePacket>& packets, std::vector<Measure>& measures, double fps);

namespace detail {

//! The camera roll at the head of a clip name ("A_0021" of A_0021C003…), empty without one.
std::string roll_of(const std::string& clip);

}  // namespace detail

}  // namespace qz::node::slate
