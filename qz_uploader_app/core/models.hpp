#pragma once
// App's typed views of the core's replies and events and of the server's records, and the
// display formats every screen shares. Value types with public fields; `fromJson` factories
// read one decoded object by the rules of json_read.hpp (defaults for missing members, a
// TypeError for a member of the wrong kind, which fails the whole factory).
//
//   const DayScan scan = DayScan::fromJson(reply);
//   label->setText(QString::fromStdString(formatBytes(scan.totalBytes())));

#include "qz_uploader_app/core/json_read.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qz::app {

// --- Day identifiers and display formats -----------------------------------------------------

//! "DAY03-U2" → "DAY 03 - U2"; a text that is not a day identifier comes back unchanged.
std::string dayLabel(const std::string& day);
//! The unit code of a day identifier; nullopt without a unit or for another text.
std::optional<std::string> unitOf(const std::string& day);
//! What the operator typed ("3", "Day 003", with unit "U2") as "DAY03-U2"; nullopt when the
//! day is not 1 to 999 or the unit is not 1 to 12 letters or digits.
std::optional<std::string> normalizeDay(const std::string& typed, const std::optional<std::string>& unit);
//! Decimal units: "999 B", "1.54 KB", "12.3 MB", "1000 KB" (just under a boundary), "5000 TB".
std::string formatBytes(std::int64_t bytes);
//! "59s", "1m 0s", "25h 1m"; "—" for a value that is not finite.
std::string formatDuration(double seconds);
//! "13 Mbps", "1.00 Gbps"; "—" for zero or less.
std::string formatRate(double bytesPerSecond);
//! Offload folders as one key, the way the screens tell one day's folders from another's: the
//! paths joined with "|" (an empty path adds nothing).
std::string folderKey(const std::vector<std::string>& folders);
//! The exact value of `value` to `decimals` places, halves away from zero (1.125 → "1.13").
//! Every fixed-decimal number App shows goes through here.
std::string roundFixed(double value, int decimals);

// --- State the controller fills -------------------------------------------------------------

enum class CardStatus { pending, verifying, uploading, done, incomplete, error };
//! "pending", "verifying", ...
const char* cardStatusName(CardStatus status);

struct CardProblem {
    std::string path;  //!< file path within the card
    std::string kind;  //!< "mismatched", "missing", "failed", or a file status from `status`
    bool operator==(const CardProblem&) const = default;
};

//! The rate of a count that progress reports tell (bytes hashed, bytes sent): its growth over
//! the last kSeconds, noted as the reports arrive. Nothing noted for that long reads 0, and
//! after a stall the rate is the new sending's as soon as the window has moved past the stall.
//! Times are seconds on a monotonic clock.
class RecentCount {
public:
    static constexpr double kSeconds = 5.0;

    //! A phase begins at `at` with the count at `count`.
    void restart(double at, std::int64_t count);
    //! The count is `count` at `at` (a count below the last one restarts).
    void note(double at, std::int64_t count);
    bool started() const { return started_.has_value(); }
    //! Growth per second over the window ending at `now`; nullopt until the phase has run one
    //! window.
    std::optional<double> rate(double now) const;
    //! Seconds since the count last grew (or since the restart, when it never grew).
    double still(double now) const;

private:
    struct Point {
        double at;
        std::int64_t count;
    };
    void drop(double now);
    std::optional<double> started_;
    double grew_ = 0;
    std::deque<Point> points_;
};

struct CardState {
    std::string card;
    CardStatus status = CardStatus::pending;
    std::int64_t files = 0;
    std::int64_t filesDone = 0;  //!< files finished in the current pass
    std::int64_t bytes = 0;
    std::int64_t doneBytes = 0;   //!< of the current pass
    std::int64_t totalBytes = 0;  //!< of the current pass
    double rate = 0.0;            //!< bytes per second of the current phase (hashing, then sending)
    std::vector<CardProblem> problems;
    std::optional<std::string> error;
    std::int64_t uploaded = 0;  //!< files uploaded, from the card's final summary
    //! Its final report did not reach storage or the server yet: the core sends it again on
    //! every pass until it is taken.
    bool reportPending = false;
    //! The core that was verifying or uploading it has ended: nothing of it goes out until a
    //! new core takes it up again.
    bool stopped = false;
    //! Active, with nothing counted for this many seconds (in steps of kStallStep; 0 while the
    //! count grows or for a shorter stall): the row then shows neither rate nor time left.
    int stalledFor = 0;
    static constexpr int kStallStep = 15;
    //! What the progress reports counted lately: `rate` is its figure once it has one.
    RecentCount recent;

    //! doneBytes / totalBytes within 0..1; 0 before the pass knows its size.
    double fraction() const;
    //! Seconds left while uploading at a known rate (the bytes left are then all to send);
    //! nullopt otherwise, hashing and a stopped card included.
    std::optional<double> eta() const;
    //! Verifying or uploading now (a stopped card is not).
    bool active() const { return !stopped && (status == CardStatus::verifying || status == CardStatus::uploading); }
};

//! Where a day's loose materials are, as the core's `materials` events and `status` reply
//! report it ("uploading", then "done" or "incomplete").
enum class MaterialsStatus { pending, uploading, done, incomplete };
//! "pending", "uploading", "done", "incomplete".
const char* materialsStatusName(MaterialsStatus status);
//! The status the core's text names; a text it does not name reads as pending, as the
//! dashboard shows it.
MaterialsStatus materialsStatusFrom(std::string_view text);

struct MaterialsState {
    MaterialsStatus status = MaterialsStatus::pending;
    std::int64_t files = 0;
    std::int64_t uploaded = 0;  //!< by the last finished pass
    std::int64_t done = 0;      //!< uploaded so far, over every pass of the day
    std::vector<std::string> failed;
};

struct LogLine {
    std::chrono::system_clock::time_point time;
    std::string text;
    bool error = false;
};

struct AgentMessage {
    std::string role;  //!< "user" or "assistant"
    std::string text;
    std::vector<std::string> tools;
    bool error = false;
};

// --- Days and projects ----------------------------------------------------------------------

//! A day the operator set up: its identifier and its offload folders (main first).
struct ShootDaySpec {
    std::string day;
    std::string offload;
    std::vector<std::string> extraOffloads;

    //! Reads a stored day; copies of the main folder among `offloads` are dropped.
    static ShootDaySpec fromJson(const Json& json);
    //! {"day", "offload", "offloads" (only with extra folders, main folder first)}.
    Json toJson() const;
    std::string label() const { return dayLabel(day); }
    std::optional<std::string> unit() const { return unitOf(day); }
    std::vector<std::string> offloadPaths() const;
};

struct ShootDay {
    std::string day;
    std::string label;
    std::string status = "open";
    std::int64_t cardsOk = 0;
    std::int64_t cardsTotal = 0;

    static ShootDay fromJson(const Json& json);
    bool closed() const { return status != "open"; }
};

struct Project {
    std::string id;
    std::string name;
    bool hasNimbara = false;  //!< the project uses the Nimbara dailies service

    static Project fromJson(const Json& json);
};

struct ReviewFinding {
    std::string severity = "warn";  //!< "block" or "warn"
    std::string text;
    std::string action;
};

struct DayReview {
    std::string summary;
    bool blocking = false;
    std::vector<ReviewFinding> findings;

    //! nullopt unless `json` is an object.
    static std::optional<DayReview> fromJson(const Json& json);
    //! {"summary", "blocking", "findings": [{"severity", "text", "action"}]}.
    Json toJson() const;
};

// --- The core's replies and events ----------------------------------------------------------

//! Where a clip's slate measure stands, as the core's slate packets and measures say.
enum class MeasureStatus { pending, measured, no_clap, no_slate, error };
//! The status the core's text names; a text it does not name reads as error (a measure that
//! cannot be used).
MeasureStatus measureStatusFrom(std::string_view text);

//! How a clip's scene and take were found, as the core's name preview says.
enum class TakeStatus { confirmed, single, slate, undecided, none, byOperator };
//! The status the core's text names; none for a text it does not name.
std::optional<TakeStatus> takeStatusFrom(std::string_view text);

struct SlatePacket {
    Json raw;  //!< as received: sent back unchanged with slates_apply
    std::string clip;
    std::string wav;
    std::string kind = "verify";
    std::string clipPath;
    std::int64_t expectedFrame = 0;
    std::vector<std::int64_t> frames;
    std::vector<std::string> tiles;
    std::int64_t step = 1;
    MeasureStatus status = MeasureStatus::pending;
    std::string note;
    std::optional<std::vector<double>> slateBox;
    std::string scene;
    std::string take;
    std::vector<double> otherClaps;
    //! Where the chosen clap and the other claps fall in the clip, in (fractional) frames; a
    //! packet without the chosen one's puts it half a frame before its expected frame.
    double clapFrameTc = -0.5;
    std::vector<double> otherClapsFrameTc;
    std::vector<Json> candidates;

    static SlatePacket fromJson(const Json& json);
    bool isVerify() const { return kind == "verify"; }
    bool usable() const { return status == MeasureStatus::pending && !tiles.empty(); }
    //! The offset the core's rule takes from the sticks first shown closed at `frame`: the
    //! closing half a frame before it, less the nearest clap, rounded half to even as the core
    //! rounds it (positive: the sound is early).
    std::int64_t offsetAt(std::int64_t frame) const;
    //! The camera's clip stem ("A001C003" of "A001C003_230815_R1AB.mov"), else the whole name.
    std::string shortClip() const { return shortClip(clip); }
    //! The same rule for any clip name (the pre-check's clip lists show it too).
    static std::string shortClip(const std::string& clip);
    //! Position in `frames` nearest to `frame`, the earlier one on a tie; 0 without frames.
    std::size_t indexOf(std::int64_t frame) const;
};

//! One clip's sync measure in a `slates_apply` reply.
struct SlateMeasure {
    std::string clip;  //!< the members' text forms, "" when absent
    std::string wav;
    MeasureStatus status = MeasureStatus::error;
    std::string statusText;           //!< the status as the core gave it
    std::optional<std::string> note;  //!< none when the member is absent or null
    //! The offset in whole frames, a fraction truncated; 0 when it is no number.
    std::int64_t offsetFrames = 0;

    static SlateMeasure fromJson(const Json& json);
    bool measured() const { return status == MeasureStatus::measured; }
};

//! What a `slates_apply` reply says of the sync: its measures (the items of `measures` that are
//! objects, in order) and how many rules it computed (the length of `rules`, 0 when it is no list).
struct SlateResult {
    std::vector<SlateMeasure> measures;
    std::size_t rules = 0;

    static SlateResult fromJson(const Json& reply);
    //! The measures whose status is "measured".
    int measuredCount() const;
};

//! One source's reading of an undecided clip's scene and take, as `scene_check` lists it.
struct SceneCandidate {
    std::optional<Json> scene;  //!< the value as sent (a null kept); none when the member is absent
    std::optional<Json> take;
    bool mos = false;
    std::optional<Json> source;  //!< "sound", "camera", "script", ...

    static SceneCandidate fromJson(const Json& json);
    //! "{scene} T{take}", " MOS" at the end when MOS; a blank take adds nothing.
    std::string label() const;
    //! The source's text form, "" without one.
    std::string sourceName() const;
    //! The decision this candidate makes: {"scene", "take", "mos", "source"}, a member the
    //! candidate lacks sent as null.
    Json pick() const;
    //! The pick holds this candidate's scene and take (both present on both sides, equal).
    bool chosenBy(const Json& pick) const;
};

//! A clip whose scene and take the sources disagree on: an item of `scene_check`'s `undecided`.
struct UndecidedClip {
    Json raw;                                //!< the item as received
    std::string clip;                        //!< the clip's text form, "" without one
    std::vector<SceneCandidate> candidates;  //!< the objects of `candidates`; none when it is no list

    //! Never throws: a member of another kind reads as absent.
    static UndecidedClip fromJson(const Json& json);
};

struct LocalRunInfo {
    std::string day;
    bool unfinished = false;
    std::int64_t renders = 0;
    bool registered = false;
    bool delivered = false;

    static LocalRunInfo fromJson(const Json& json);
};

struct ScanCard {
    std::string name;
    std::int64_t bytes = 0;
    bool sound = false;

    static ScanCard fromJson(const Json& json);
};

struct ScanGroup {
    std::vector<std::string> files;
    std::int64_t bytes = 0;

    static ScanGroup fromJson(const Json& json);
    std::size_t count() const { return files.size(); }
};

struct DayScan {
    std::string root;
    std::vector<ScanCard> cards;
    std::vector<std::pair<std::string, ScanGroup>> groups;  //!< in the reply's order
    bool hasSound = false;

    //! From the whole `scan` reply.
    static DayScan fromJson(const Json& json);
    std::vector<ScanCard> cameraCards() const;
    std::vector<ScanCard> soundRolls() const;
    std::int64_t cardsBytes() const;
    //! Every card and every group but "ignored".
    std::int64_t totalBytes() const;
    //! The group, or an empty one.
    ScanGroup group(const std::string& name) const;
    ScanGroup ignored() const { return group("ignored"); }
};

struct PrecheckPair {
    std::string clip;
    std::string wav;
    std::string how;

    static PrecheckPair fromJson(const Json& json);
};

struct DayPrecheck {
    std::int64_t clips = 0;
    std::int64_t wavs = 0;
    std::size_t full = 0;
    std::size_t partial = 0;
    std::vector<std::string> uncovered;
    std::vector<std::string> wavUnused;
    std::vector<PrecheckPair> pairs;
    std::vector<std::string> unpairedClips;
    std::vector<std::string> unpairedWavs;
    std::vector<std::string> tcOffClock;
    std::optional<bool> cameraTcIsClock;
    bool ok = false;
    bool needsSlateMeasure = false;

    //! From the whole `precheck` reply (its `precheck` member).
    static DayPrecheck fromJson(const Json& json);
};

struct DayCloseResult {
    std::string day;
    std::string status;
    std::int64_t cardsOk = 0;
    std::int64_t cardsTotal = 0;
    std::optional<std::string> error;

    //! From the `close_day` reply; `askedDay` when the reply names no day.
    static DayCloseResult fromJson(const Json& json, const std::string& askedDay);
    bool queued() const { return status == "queued"; }
};

//! One phase's entry of a finished local run's summary: what the phase reported, each value
//! none when the phase did not report it as a value of its kind.
struct LocalPhaseSummary {
    std::optional<std::int64_t> files;  //!< files delivered in this run (skipped ones not counted)
    std::optional<std::int64_t> bytes;
    std::optional<std::int64_t> assets;  //!< clips delivered in this run
    std::optional<std::int64_t> failed;  //!< failures: the count given, or the length of the list of them
    std::optional<double> seconds;
    std::optional<std::string> folderPath;  //!< where the phase delivered ("Dailies / DAY03")
    std::optional<std::int64_t> jobs;
    std::optional<std::string> mode;

    //! Never throws: a value that is not an object, or a member of another kind, reads as none.
    static LocalPhaseSummary fromJson(const Json& json);
};

//! The summary of a finished local run that `local_done` carries: one entry per phase that did
//! something ("drive", "vistello", ...), under the protocol's local_summary names.
struct LocalRunSummary {
    Json raw = Json::object();                                      //!< the summary object as received
    std::vector<std::pair<std::string, LocalPhaseSummary>> phases;  //!< every key, in the summary's order

    //! Anything but an object reads as an empty summary; never throws (see LocalPhaseSummary).
    static LocalRunSummary fromJson(const Json& json);
    //! The phase's entry, or nullptr when the summary has none.
    const LocalPhaseSummary* phase(std::string_view name) const;
};

struct LocalRunState {
    ShootDaySpec spec;
    bool running = true;
    std::optional<bool> ok;
    std::string phase = "link";
    std::string output;
    std::int64_t done = 0;
    std::int64_t total = 0;
    std::int64_t bytesDone = 0;
    std::int64_t bytesTotal = 0;
    std::vector<std::string> errors;
    LocalRunSummary summary;
    bool held = false;
    bool notified = false;
    std::vector<std::string> problems;
    std::optional<DayReview> review;

    explicit LocalRunState(ShootDaySpec spec) : spec(std::move(spec)) {}
    //! Applies a `local_progress` event: the counters are its own, never kept from before.
    void applyProgress(const Json& event);
};

struct LoginResult {
    std::optional<std::string> accessToken;
    bool needs2fa = false;
    std::optional<std::string> trustedDeviceToken;

    //! The answer that asks for the emailed code.
    static LoginResult needsCode() { return {std::nullopt, true, std::nullopt}; }
};

}  // namespace qz::app
