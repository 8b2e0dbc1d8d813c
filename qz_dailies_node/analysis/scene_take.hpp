#pragma once
// The scene and take of every clip, decided by comparing independent sources instead of
// trusting one: the WAV lying over the clip (ixml), the camera report CSV (camera), the script
// supervisor's PDF (script), a slate reading (slate), and last the operator's pick. Sources
// that agree are used; a disagreement is settled by a majority or the slate, otherwise the
// clip is left to the operator with every source's answer. One source never overrules another.
//
//   const auto sources = gather_sources(clips, wavs, precheck, load_camera_rows(days), load_script_rows(days));
//   std::vector<Resolution> decisions;
//   for (const auto& s : sources) decisions.push_back(apply_pick(resolve(s), picks.value(s.clip, Json())));
//   write_verified_csv(ocf / "_materiales" / ("ABC" + std::string(order::VERIFIED_CSV_SUFFIX)), decisions, clips);
//   for (const auto& line : describe(decisions)) log(line);
//
// No state is kept; every function may run on several threads at once.

#include "base/enum_names.hpp"
#include "base/json.hpp"
#include "qz_dailies_node/analysis/order.hpp"
#include "qz_dailies_node/analysis/precheck.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qz::node::scene_take {

using base::Json;
using order::RowMap;
using order::TextRow;
using precheck::ClipInfo;
using precheck::WavInfo;

//! The ending of the verified camera report's file name (the node's own CSV, never read back
//! by the cross-check).
inline constexpr std::string_view VERIFIED_CSV_SUFFIX = order::VERIFIED_CSV_SUFFIX;

//! Limit of one run of the PDF text extractor.
inline constexpr std::chrono::seconds PDF_TEXT_TIMEOUT{60};

//! The comparison form of a scene and of a take.
using Key = std::pair<std::string, std::string>;

//! What one source says about one clip.
struct SceneTake {
    std::string scene;  //!< as the source wrote it ("/" already "-" for camera and script rows)
    std::string take;   //!< already norm_take'd
    bool mos = false;
    bool false_start = false;
    std::string fps;     //!< script rows only
    std::string source;  //!< "ixml", "camera", "script" or "slate"

    //! (norm_scene(scene), norm_take(take)).
    Key key() const;
    //! Neither scene nor take.
    bool empty() const;
    //! The six fields in order.
    Json to_dict() const;
};

//! The sources of one clip.
struct ClipSources {
    std::string clip;
    std::optional<SceneTake> ixml;
    std::optional<SceneTake> camera;
    std::optional<SceneTake> script;
    std::optional<SceneTake> slate;

    //! The present, non-empty ones among ixml, camera and script, in that order (never slate).
    std::vector<SceneTake> listed() const;
};

//! How a clip's scene and take were found: two or more sources agree, one source alone, the
//! slate broke a tie, the sources disagree, none had them, or the operator chose them.
enum class TakeStatus { confirmed, single, slate, undecided, none, by_operator };

inline constexpr base::EnumNames<TakeStatus, 6> TAKE_STATUS_NAMES{{{
    {TakeStatus::confirmed, "confirmed"},
    {TakeStatus::single, "single"},
    {TakeStatus::slate, "slate"},
    {TakeStatus::undecided, "undecided"},
    {TakeStatus::none, "none"},
    {TakeStatus::by_operator, "operator"},
}}};

//! "confirmed", "single", "slate", "undecided", "none", "operator".
constexpr std::string_view take_status_text(TakeStatus status) {
    return TAKE_STATUS_NAMES.text(status);
}
//! nullopt for texts outside the set.
constexpr std::optional<TakeStatus> take_status_named(std::string_view text) {
    return TAKE_STATUS_NAMES.named(text);
}

//! The decision for one clip.
struct Resolution {
    std::string clip;
    std::string scene;  //!< clean_scene form
    std::string take;   //!< norm_take form
    bool mos = false;
    bool false_start = false;
    TakeStatus status = TakeStatus::none;
    std::vector<std::string> agree;
    std::vector<SceneTake> candidates;
    std::vector<std::string> overruled;

    //! The nine fields in order, candidates as objects.
    Json as_dict() const;
};

//! Comparison form: upper-cased, trimmed, "/", "_", ",", "+", "&" and blanks as "-", empty parts
//! dropped, leading zeros removed from each part ("0" for a part of zeros): 01/1 gives 1-1.
std::string norm_scene(std::string_view scene);

//! File-name form keeping the source's zeros: as norm_scene's separators, and with two or more
//! parts every part but the last that is only digits padded to two: 3/1 gives 03-1.
std::string clean_scene(std::string_view scene);

//! The first run of digits, written with at least two digits (1 gives 01); empty without one.
std::string norm_take(std::string_view take);

//! The non-blank lines of a PDF's text in layout mode (columns kept on one line), read by
//! `pdftotext` in a child process. Empty without the tool and on any failure (exit status,
//! time-out, a file that is not a PDF). Never throws.
std::vector<std::string> script_report_lines(const std::filesystem::path& pdf);

//! Script report rows by clip-name prefix (Scene, Take, MOS, FPS, FalseStart, Notes) from
//! its text lines: each take line is completed by the next line beginning "Notas" that names a
//! clip C<ddd>.
RowMap parse_script_lines(const std::vector<std::string>& lines);

//! parse_script_lines of script_report_lines.
RowMap parse_script_report(const std::filesystem::path& pdf);

//! Rows of every camera report CSV under the day folders (links followed, sorted, hidden names
//! and the verified CSV skipped), a later file's row replacing an earlier one. Never throws.
RowMap load_camera_rows(const std::vector<std::filesystem::path>& day_dirs);

//! Rows of every PDF whose lower-case name contains "script" under the day folders, merged the
//! same way. Never throws.
RowMap load_script_rows(const std::vector<std::filesystem::path>& day_dirs);

namespace detail {

//! The WAV with the largest positive timecode overlap with the clip (the first on ties), the
//! clip counted in the day's frames at `fps`; nullptr when none overlaps.
const WavInfo* overlapping_wav(const ClipInfo& clip, const std::vector<WavInfo>& wavs, double fps);

}  // namespace detail

//! One ClipSources per clip, in clip order; the slate is left empty.
std::vector<ClipSources> gather_sources(const std::vector<ClipInfo>& clips, const std::vector<WavInfo>& wavs,
                                        const precheck::Precheck& precheck, const RowMap& camera_rows = {},
                                        const RowMap& script_rows = {});

namespace detail {

//! Equal takes, both scenes non-empty, and the shorter scene a prefix of the longer ending at
//! one of its "-" (13-14 and 13-14-1; not 13-1 and 13-14).
bool compatible(const Key& a, const Key& b);

}  // namespace detail

//! The decision of the clip's sources.
Resolution resolve(const ClipSources& sources);

//! Replaces the decision by the operator's pick when `pick` is an object with a non-empty text
//! `scene`; anything else leaves it unchanged. Returns the same object.
Resolution& apply_pick(Resolution& resolution, const Json& pick);
Resolution apply_pick(Resolution&& resolution, const Json& pick);

//! A summary line, then one line per clip that needs attention, in the current language.
std::vector<std::string> describe(const std::vector<Resolution>& resolutions);

//! Writes the verified camera report (Scene,Roll,Take,Clip,Verified,Notes; CR LF; minimal
//! quoting; folder created) and returns its row count. With no row, removes the file and gives
//! 0. Throws base::Error when the file cannot be written or removed.
std::size_t write_verified_csv(const std::filesystem::path& path, const std::vector<Resolution>& resolutions,
                               const std::vector<ClipInfo>& clips);

}  // namespace qz::node::scene_take
