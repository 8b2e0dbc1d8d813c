#pragma once
// The day's order and the rules every later step of a shoot day shares: how a clip is named
// (clip key, camera letter, card, delivery folder, executive scene/take name), this module's
// timecode conversions, the day ALE for editorial, and the readers of what the set delivers
// beside the cards (CDL, ALE, DIT metadata CSV, sound and camera reports, ARRI MXF headers).
//
// Depends only on files, JSON, CSV, XML and text matching: the render job loads it inside the
// editing application's scripting host too.
//
//   const std::string key = clip_key("OCF/A001/A001C003_250101AB.mxf");     // A001C003_250101AB
//   const auto name = scene_take_file_name("45-1", "1 MOS", camera_of(path), key);
//   // ESC45-1_T01_A_MOS
//   for (const auto& [clip, cdl] : parse_cdl_xml("look.ccc")) grade(clip, cdl.to_resolve());

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/ordered_map.hpp"
#include "base/text_table.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qz::node::order {

using base::Json;

//! A row of named texts in the order its names were first added: a sound-report row, a
//! camera-report row, a metadata row.
using TextRow = base::OrderedMap<std::string>;

//! Rows filed under a name (a clip name, a clip-name prefix), in first-insertion order.
using RowMap = base::OrderedMap<TextRow>;

//! The rows of a set's table (an ALE's Data, a metadata CSV), kept compactly: those files run to
//! a million rows. A row reads like a TextRow (`get`, `find`, its cells in column order).
using TableRow = base::TextTable::Row;

//! A table's rows by clip name, in first-insertion order (a later row replaces an earlier one).
using NamedRows = base::NamedRows;

// ---------------------------------------------------------------------------------------------
// Clip naming and timecode
// ---------------------------------------------------------------------------------------------

//! Columns of the day ALE, in order.
inline const std::vector<std::string> ALE_COLUMNS = {"Name",  "Tape", "Start",  "End",  "Duration",  "FPS",
                                                     "Scene", "Take", "Camera", "Lens", "Shoot Day", "Comments"};

//! The clip's file name without its extension, and for RED files (.r3d) without a final
//! "_" and three-digit segment number: B003_C007_0101XY_001.R3D gives B003_C007_0101XY.
std::string clip_key(const std::filesystem::path& path);

namespace detail {

//! True for the second and later segments of a RED clip (name ending, in any case, in "_NNN.r3d"
//! with NNN above 1).
bool is_r3d_continuation(const std::filesystem::path& path);

}  // namespace detail

//! The clip's camera letter (A to Z): from the innermost camera folder of its real path ("CAM A",
//! "CAMERA_B", "cam-c", "CAMD"), else the first letter of a name like B012C003_…, else the first
//! letter of `card`, else "A".
std::string camera_of(const std::filesystem::path& clip, std::string_view card = {});

//! The card a clip lies in: the first folder of its path relative to the OCF folder (both made
//! absolute, links not followed). nullopt for a file directly in the OCF folder or outside it.
std::optional<std::string> card_of(const std::filesystem::path& clip, const std::filesystem::path& ocf_dir);

//! out_root / project_code / day_label / OUTPUT LABEL / "CAM <camera>" [/ card]; an empty card
//! adds nothing. Example: out/ABC/DAY 03/EDITORIAL/CAM A/A001.
std::filesystem::path clip_output_dir(const std::filesystem::path& out_root, std::string_view project_code,
                                      std::string_view day_label, std::string_view output_label,
                                      std::string_view camera, std::string_view card = {});

//! A take without the word MOS, and whether it was there.
struct MosSplit {
    std::string take;
    bool mos = false;
};

//! Removes every whole word MOS (any case) and trims the rest: "7 MOS" gives {"7", true};
//! "7MOS" stays as it is with false.
MosSplit split_mos(std::string_view take);

//! Trimmed, upper-cased, every leading "T" removed; a leading number is written with at least
//! two digits and what follows kept: 1, T1 -> 01; 007 -> 07; 100 -> 100; t3b -> 03B; 12A -> 12A.
//! Works on the digit text, so any length of number is kept exactly.
std::string normalize_take(std::string_view take);

//! True when sound left the scene unfinished (a trailing "-", "_", "/", "." or space, as in
//! "47-") and the camera report's scene completes it ("47-1"), compared without regard to case.
bool scene_is_incomplete(std::string_view sound_scene, std::string_view camera_scene);

//! The executive file name (no extension): "ESC<scene>_T<take>[_<camera>][_MOS]". The clip key
//! unchanged when the cleaned scene or take is empty.
std::string scene_take_file_name(std::string_view scene, std::string_view take, std::string_view camera,
                                 std::string_view clip_key);

struct SceneTake {
    std::string scene;
    std::string take;
    bool operator==(const SceneTake&) const = default;
};

//! Scene and take of the sound-report row (`Start TC`, `Length` as H:M:S, `Scene`, `Take`) that
//! overlaps the clip [start, start + length) the most; the earlier row wins a tie. Rows whose
//! timecode or length cannot be read are skipped. nullopt when nothing overlaps or the winner
//! has neither scene nor take.
std::optional<SceneTake> scene_take_by_timecode(std::int64_t clip_start, std::int64_t clip_length,
                                                const std::vector<TextRow>& sound_rows, double fps);

//! Absolute frames of "HH:MM:SS:FF" (";" read as ":") at the rate rounded half to even. Throws
//! ValueError "timecode inválido: '<text>'" unless there are exactly four integer fields and the
//! count fits in 64 bits; fields are not limited to their usual ranges.
std::int64_t tc_to_frames(std::string_view tc, double fps);

//! "HH:MM:SS:FF" of the count (truncated, negative counts give 00:00:00:00) at the rate rounded
//! half to even; hours do not wrap at 24. Throws ValueError "fps inválido: <rate>" when the
//! rate rounds to 0 or less (or is not a number).
std::string frames_to_tc(double frames, double fps);

//! Writes the day ALE (Avid Log Exchange, tab-separated, CR LF line ends, UTF-8) with one data
//! line per row under ALE_COLUMNS; missing, null or empty values give empty fields, and tabs,
//! CR and LF inside values become spaces so a row stays one line. Creates the folder. Returns
//! the path. File system errors are thrown as base::Error.
std::filesystem::path write_ale(const std::filesystem::path& path, const std::vector<Json>& rows, double fps,
                                std::string_view video_format = "1080");

// ---------------------------------------------------------------------------------------------
// Set sidecar readers
// ---------------------------------------------------------------------------------------------

//! The ASC colour decision of one clip.
struct CDL {
    std::array<double, 3> slope{1, 1, 1};
    std::array<double, 3> offset{0, 0, 0};
    std::array<double, 3> power{1, 1, 1};
    double saturation = 1;
    //! The file it came from, or "ALE".
    std::string source;

    //! The texts the editing application takes: NodeIndex, Slope, Offset, Power, Saturation,
    //! numbers in the %g form of six significant digits joined by single spaces.
    TextRow to_resolve(int node_index = 1) const;

    bool operator==(const CDL&) const = default;
};

//! CDLs by correction key or clip name, in the order they were added.
using CdlMap = base::OrderedMap<CDL>;

//! The corrections of a .cdl, .ccc or .cc file, keyed by their id; a file with one correction
//! without id is keyed by its own name without extension, others by "cc<i>". Throws base::Error
//! for an unreadable or malformed file, ValueError for a bad number triple.
CdlMap parse_cdl_xml(const std::filesystem::path& path);

//! One CDL from an ALE's "(s s s)(o o o)(p p p)" text and saturation text (empty: 1). Throws
//! ValueError "ASC_SOP inválido: '<text>'" without three groups, or for a bad number triple
//! ("se esperaban 3 valores, llegó: '<text>'"); in English (i18n) "invalid ASC_SOP: '<text>'"
//! and "3 values were expected, got: '<text>'".
CDL parse_asc_sop(std::string_view asc_sop, std::string_view asc_sat, std::string_view source);

//! A parsed Avid Log Exchange file.
struct ALE {
    TextRow heading;
    std::vector<std::string> columns;
    //! The Data lines, each row under the Column list read before it.
    base::TextTable rows;

    //! Rows by clip name without extension (`Name`, else `Source File`); later rows replace
    //! earlier ones of the same name.
    NamedRows by_name() const;
};

//! Reads an ALE (UTF-8, bad bytes replaced) a piece at a time, so its memory follows its rows
//! and not the whole text. Throws base::Error when the file cannot be read and
//! "<path>: no tiene bloque Column, no parece un ALE" when it has no Column section.
ALE parse_ale(const std::filesystem::path& path);

//! CDLs of the ALE's rows that carry ASC_SOP (source "ALE"). A row whose ASC_SOP or ASC_SAT
//! cannot be read gives no CDL and one line to `warn` naming the clip and the cell ("CDL de
//! {clip} omitido: ASC_SOP inválido: '…'"); the other rows keep theirs.
CdlMap cdls_from_ale(const ALE& ale, const base::LogSink& warn = base::null_sink());

//! Visits the files of a day's OCF folder where the set's sidecars are looked for: links are
//! not followed (local mode links every card in), hidden names and `ascmhl` folders are
//! skipped, folders and files are sorted and a folder's files come before its sub-folders'.
//! Nothing when the folder is missing.
void walk_sidecar_files(const std::filesystem::path& ocf_dir,
                        const std::function<void(const std::filesystem::path& file)>& visit);

//! The .ale files of the OCF folder in walk_sidecar_files' order: the first is the day's ALE,
//! the others are passed over (only one ALE is read).
std::vector<std::filesystem::path> ale_files(const std::filesystem::path& ocf_dir);

//! The DIT's metadata CSV by clip name without extension (`Name`, `Clip` or `Clip Name`).
//! Read a piece at a time, so its memory follows the rows kept and not the whole text. Throws
//! base::Error for an unreadable file and ValueError for text that is not UTF-8.
NamedRows parse_metadata_csv(const std::filesystem::path& path);

//! The take rows of a sound recorder's CSV report (rows naming .wav or .bwf files under the
//! header row holding "File Name" and "Start TC"). Empty for anything else; never throws.
std::vector<TextRow> parse_sound_report(const std::filesystem::path& path);

//! Headers a camera report must have (compared trimmed and lower-cased).
inline const std::vector<std::string> CAMERA_REPORT_COLUMNS = {"clip", "roll", "take", "scene"};

//! A camera report exported as CSV: rows {Scene, Take, FalseStart, MOS, Lens, Notes, Verified}
//! filed under each clip-name prefix of their roll and clip, in first-insertion order. A row
//! with Verified set is not replaced by one without. Empty for anything else; never throws.
RowMap parse_camera_report(const std::filesystem::path& path);

//! The clip-name prefixes of a roll and clip number: A009 and 1 give A_0009C001, A009C001,
//! A009_C001. Empty when either cannot be read.
std::vector<std::string> camera_clip_prefixes(std::string_view roll, std::string_view clip);

//! The row of the first prefix (in first-insertion order) that begins the clip name.
std::optional<TextRow> camera_report_row(const RowMap& report, std::string_view clip_name);

//! ARRI header key to metadata column, in order.
inline const std::vector<std::pair<std::string, std::string>> ARRI_TO_COLUMNS = {
    {"scene", "Scene"},        {"take", "Take"},      {"reelName", "Tape"},
    {"cameraModel", "Camera"}, {"lensModel", "Lens"}, {"production", "Production"}};

//! Scene, Take, Tape, Camera, Lens and Production from an ARRI MXF header (only non-empty ones);
//! empty for other files and on any failure. Never throws.
TextRow ocf_header_metadata(const std::filesystem::path& clip);

// ---------------------------------------------------------------------------------------------
// The daily order
// ---------------------------------------------------------------------------------------------

//! The day's metadata rows by clip name (DailyOrder::metadata): the clips' camera headers, each
//! replaced by the ALE's row of its name, merged with the DIT CSV's values where they are not
//! empty; every clip of the day has a row with its `Shoot Day`, and every other name of the ALE
//! and the CSV a row of its own. A row is merged when it is first asked for and kept from then
//! on, so the set's tables of a million names cost their compact rows, not a map each. Reads like
//! a RowMap in first-insertion order (headers, then the ALE's names, the CSV's, the clips' and
//! those added through operator[]); a row a caller changes stays changed. Not shared between
//! threads.
class MetadataRows {
public:
    MetadataRows();
    MetadataRows(MetadataRows&&) noexcept;
    MetadataRows& operator=(MetadataRows&&) noexcept;
    ~MetadataRows();

    std::size_t size() const;
    bool empty() const { return size() == 0; }
    bool contains(std::string_view name) const;
    //! The row of the name, or nullptr; the row stays where it is while this lives.
    const TextRow* find(std::string_view name) const;
    //! The row of the name; throws std::out_of_range when there is none.
    const TextRow& at(std::string_view name) const;
    //! The row of the name, added empty at the end when there is none, to be changed.
    TextRow& operator[](std::string_view name);

    class const_iterator {
    public:
        using value_type = std::pair<std::string, TextRow>;
        using difference_type = std::ptrdiff_t;
        value_type operator*() const;
        const_iterator& operator++();
        bool operator==(const const_iterator& other) const { return phase_ == other.phase_ && index_ == other.index_; }

    private:
        friend class MetadataRows;
        const_iterator(const MetadataRows* rows, int phase, std::size_t index);
        void settle();
        std::string_view name() const;
        const MetadataRows* rows_;
        int phase_;
        std::size_t index_;
    };
    const_iterator begin() const;
    const_iterator end() const;

private:
    friend MetadataRows make_metadata_rows(RowMap headers, std::optional<NamedRows> ale, std::optional<NamedRows> csv,
                                           const std::vector<std::string>& clips, std::string shoot_day);
    struct State;
    bool known(std::string_view name) const;
    TextRow merged(std::string_view name) const;
    std::unique_ptr<State> state_;
};

//! The metadata of the given sources (DailyOrder::metadata reads them): camera header rows by
//! clip key, the ALE's rows by name, the CSV's, the clip keys of the day's files in order and the
//! order's shoot day.
MetadataRows make_metadata_rows(RowMap headers, std::optional<NamedRows> ale, std::optional<NamedRows> csv,
                                const std::vector<std::string>& clips, std::string shoot_day);

//! Extensions (lower case) of camera files, sound files, sidecar LUTs and CDL files.
inline const std::vector<std::string> VIDEO_EXT = {".ari", ".arx", ".mov", ".mp4", ".mxf", ".r3d"};
inline const std::vector<std::string> AUDIO_EXT = {".wav", ".bwf"};
inline const std::vector<std::string> SIDECAR_LUT_EXT = {".3dl", ".dat", ".cube", ".ilut", ".olut"};
inline const std::vector<std::string> CDL_EXT = {".cc", ".ccc", ".cdl"};

//! Look modes and sound sync modes an order may ask for.
inline const std::vector<std::string> LOOK_MODES = {"none", "dit_cdl", "arri_embedded"};
inline const std::vector<std::string> AUDIO_SYNC_MODES = {"timecode", "waveform", "timecode+waveform"};

//! The ending of the file name of the node's own verified scene and take CSV (a camera report
//! the node writes into the day's materials): never the DIT's metadata CSV.
inline constexpr std::string_view VERIFIED_CSV_SUFFIX = "_escena_toma_Varnex.csv";

//! Editing-application clip metadata field to metadata column, in order.
const base::OrderedMap<std::string>& default_metadata_map();

//! The sound sync settings an order has when its file gives none.
Json default_audio_sync();

//! One rendition of the day.
struct Output {
    std::string preset;
    std::filesystem::path target_dir;
    //! The output's name; its delivery folder is this label upper-cased.
    std::string label;
    std::string format;
    std::string codec;
    //! 0 = not set.
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t quality = 0;
    //! Empty = not set.
    std::string audio_codec;
    //! "none" renders without sound.
    std::string audio = "synced";
    std::string purpose;
    //! "clip" (files by clip key) or "scene_take" (executive names).
    std::string naming = "clip";
};

//! Clip key to LUT file, in clip order.
using LutMap = base::OrderedMap<std::filesystem::path>;

//! The processing order of one shoot day (orden.json).
//!
//!   DailyOrder order = DailyOrder::load(day / "orden.json");
//!   if (const auto problems = order.validate(); !problems.empty()) stop(problems);
//!   for (const auto& clip : order.video_files()) import(clip, order.cdls(), order.luts());
struct DailyOrder {
    std::string project;
    //! The day label, "DAY 03" or "DAY 12 - U2".
    std::string shoot_day;
    std::filesystem::path ocf_dir;
    std::vector<Output> outputs;
    std::string project_code;
    //! "none", "dit_cdl" or "arri_embedded" as text; a value of the file that is not text is kept
    //! as it came so that validate can show it.
    Json look_mode = "dit_cdl";
    bool source_timecode = true;
    std::optional<std::filesystem::path> audio_dir;
    //! WAV path to recording date of the sound audio_files left out (recorded on another day).
    base::OrderedMap<std::string> audio_other_day;
    std::optional<std::filesystem::path> template_drp;
    std::string timeline_name;
    std::optional<std::filesystem::path> metadata_csv;
    std::optional<std::filesystem::path> ale;
    std::optional<std::filesystem::path> cdl_dir;
    std::optional<std::filesystem::path> lut;
    std::optional<std::filesystem::path> lut_dir;
    std::optional<double> mask_ratio;
    //! Object with `mode` and `accuracy_frames`; the file's object replaces the default whole.
    Json audio_sync = default_audio_sync();
    //! Editing-application project setting to value (texts as the recipe gives them).
    Json project_settings = Json::object();
    base::OrderedMap<std::string> metadata_map = default_metadata_map();
    std::filesystem::path manifest_path = "manifest.json";
    //! Options of the FLAPI engine (the file's `flapi` object).
    Json engine = Json::object();
    bool resume = false;
    std::optional<std::filesystem::path> sync_fixes;

    //! The order in the file. Relative paths are taken from the file's folder ("~" is not
    //! expanded). Throws base::Error "orden inválida (<path>): <reason>" for an unreadable file,
    //! invalid JSON, a missing `project`, `shoot_day`, `ocf_dir` or output `target_dir`, an
    //! `outputs` that is not a list, or a value of the wrong kind (the reason names the key).
    static DailyOrder load(const std::filesystem::path& path);

    //! The problems that keep the order from running, as Spanish texts; empty when it can run.
    //! Never throws.
    std::vector<std::string> validate() const;

    //! `accuracy_frames` of audio_sync when it is a whole number, else 10.
    std::int64_t accuracy_frames() const;

    //! The day's camera clips (full paths), RED continuation segments left out.
    std::vector<std::filesystem::path> video_files() const;

    //! The day's sound files recorded on the day (full paths); the ones recorded on an earlier
    //! day are left out and go to audio_other_day, which this call replaces.
    std::vector<std::filesystem::path> audio_files();

    //! Clip key to CDL: the ALE's, then the CDL files of cdl_dir (later ones replace), then
    //! short names given to the camera files they begin (B002C004 reaches B002C004_250101XY).
    //! A malformed ALE or CDL file fails the call; an ALE row whose CDL cannot be read is left
    //! out with a line to `warn` (cdls_from_ale).
    CdlMap cdls(const base::LogSink& warn = base::null_sink()) const;

    //! Clip key to LUT, the most specific winning: the project LUT, then a LUT named like the
    //! clip's scene, then one named like the clip (or a prefix of it followed by "_").
    LutMap luts() const;

    //! Clip-name prefix to camera-report row, over every CSV of the OCF folder: a verified row
    //! wins over one without, else a later file's row wins; where the winning row's Lens or Notes
    //! is empty (the verified scene and take CSV has no Lens) the other row's stays. Never throws.
    RowMap camera_report() const;

    //! The first sound report among metadata_csv and the CSVs of the OCF folder. Never throws.
    std::vector<TextRow> sound_report() const;

    //! Clip key to metadata row: the camera header, replaced by the ALE's row, merged with the
    //! DIT CSV's values where they are not empty; every clip gets a row with its `Shoot Day`. A
    //! malformed ALE or CSV fails the call.
    MetadataRows metadata() const;

    //! One line per .ale file of the OCF folder (ale_files) that the order does not read, in
    //! walk order: "ALE {file} no se lee: solo cuenta {ale}" (tr), the files shown from the OCF
    //! folder when they lie in it. None when the order reads no ALE. Never throws.
    std::vector<std::string> ales_passed_over() const;
};

//! The files of the folder's tree whose last extension (lower-cased) is one of `extensions`: in
//! each folder its files, then its sub-folders, both in sorted order, names beginning with "."
//! left out; inside a RED clip folder (name ending in ".rdc") only .r3d files count. Links
//! directly in the folder are followed (local mode's card links in OCF/), links below it never
//! (a link in a card leads out of the day); names base::name_fault refuses, and anything that is
//! no regular file (a FIFO), are left out, which the roads that bring a day's files in name.
//! Nothing for a folder that is absent or not a folder.
std::vector<std::filesystem::path> media_listing(const std::optional<std::filesystem::path>& folder,
                                                 const std::vector<std::string>& extensions);

}  // namespace qz::node::order
