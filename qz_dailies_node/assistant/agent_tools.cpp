/*
 * Lets an assistant model ask about one shooting day: `ask` posts the conversation, runs the tools
 * a reply requests through `run_tool`, sends their results back, and stops when a reply requests
 * none or MAX_EXCHANGES is reached. The tools share one ToolContext, which keeps the day's probe,
 * the snapshot built from it and the last replay, so later calls reuse the slow work. Its lock
 * `probing_` is held through probing and capturing, `mutex_` just while a field is read or
 * swapped, and `mutex_` is the inner one where both are held. A failing tool becomes an "error"
 * member in its result, while an invalid server reply makes `ask` throw.
 */
#include "qz_dailies_node/assistant/agent_tools.hpp"

#include "base/error.hpp"
#include "base/numbers.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "base/walk.hpp"
#include "qz_dailies_node/analysis/corpus.hpp"
#include "qz_dailies_node/analysis/i18n.hpp"
#include "qz_dailies_node/analysis/order.hpp"
#include "qz_dailies_node/analysis/sync_fixes.hpp"
#include "qz_dailies_node/pipeline/local.hpp"
#include "qz_dailies_node/pipeline/reports.hpp"
#include "qz_dailies_node/render/resolve_job.hpp"
#include "qz_dailies_node/render/resolve_sound_phase.hpp"
#include "varnex/day_calls.hpp"
#include "varnex/varnex.hpp"

#include <cxxabi.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <typeinfo>

namespace qz::node::agent_tools {

using reports::DayReport;

namespace fs = std::filesystem;
using base::ValueError;

namespace {

const std::string READING = "RMS por tramo; diálogo −15 a −35 dB, sala o pausa −35 a −55, silencio real < −60";
// Goes out beside a measured offset, to fix the signs for the model: the offset is sound minus
// picture, so a sound that comes too early is negative, while the correction to the WAV's timecode
// is positive when it delays the sound.
const std::string MEANING =
    "offset negativo = el sonido suena antes de que la claqueta cierre; rule_frames es lo que se sumaría al TC del "
    "WAV para corregirlo (positivo = el sonido entra más tarde). Una medición de claqueta tiene ±2 cuadros de "
    "incertidumbre: |offset| ≤ 2 = en sincronía; 3–4 = revisar a ojo; ≥ 5 y repetido en varios clips del rollo = "
    "corregir. Confianza 0.9 = modelo y movimiento coinciden; 0.75–0.8 = una sola fuente (±2).";
const std::string NO_WAV_NOTE = "ningún WAV cubre este clip";
const std::string NO_READER_NOTE =
    "sin lector de claqueta (sesión de Varnex o lectura con IA apagada): no se puede medir la sincronía en imagen";
const std::string LATE_RECORDER_NOTE = "el WAV empieza después del cierre: la grabadora arrancó tarde";

using base::round1;
// Clap times need the second decimal: at 24 fps a tenth of a second is 2.4 frames, too coarse to
// place a clap, while a hundredth is about a quarter of a frame.
double round2(double x) {
    return base::round_to(x, 2);
}

// ---- inputs from the model ----

// A name the model sends: missing or null is "" (which matches the first clip or WAV).
std::string text_input(const Json& input, const char* key) {
    const Json* value = base::find_member(input, key);
    if (value == nullptr) return {};
    if (value->is_string()) return value->get<std::string>();
    // A name made of digits may arrive as a JSON number: 12 becomes the text "12" and is looked up
    // like any other name. Booleans, lists and objects are refused below.
    if (value->is_number()) return base::dump_json(*value);
    throw ValueError(fmt::format("{} debe ser un texto", key));
}

// Tells an absent name from an empty one. `find_claps` needs this because `text_input` turns both
// into "", which would match the first clip.
bool has_input(const Json& input, const char* key) {
    return base::find_member(input, key) != nullptr;
}

// A number the model sends: missing or null is unset; anything but a finite number is refused.
std::optional<double> number_input(const Json& input, const char* key) {
    const Json* value = base::find_member(input, key);
    if (value == nullptr) return std::nullopt;
    // Infinity and NaN must stop here, since the callers clamp these numbers or turn them into
    // frame and sample counts, and converting a non-finite double to an integer is undefined.
    if (!value->is_number() || value->is_boolean() || !std::isfinite(value->get<double>()))
        throw ValueError(fmt::format("{} debe ser un número finito", key));
    return value->get<double>();
}

// ---- frames ----

std::int64_t nominal(double fps) {
    // The whole rate that timecode counts in: 23.976 gives 24 and 29.97 gives 30. A rate that is
    // not finite or rounds below 1 gives 0, which callers must treat as unknown and never divide
    // by.
    const double r = std::nearbyint(fps);
    return std::isfinite(r) && r >= 1 ? static_cast<std::int64_t>(r) : 0;
}

// A half-open stretch of frames: `start` is inside, `start + frames` is the first frame after it.
struct Span {
    std::int64_t start = 0;
    std::int64_t frames = 0;
};

// A clip's span in the day's frames: a clip at another nominal rate is scaled by the ratio of
// the nominal rates, as the pre-check compares them.
Span day_span(const ClipInfo& clip, double day_fps) {
    const std::int64_t own = nominal(clip.fps), day = nominal(day_fps);
    // With an unknown rate on either side, or equal nominal rates, the numbers pass through
    // unscaled. Otherwise start and length are both scaled: a 48 fps clip at 96000 with 480 frames
    // becomes 48000 and 240 in a 24 fps day.
    if (own == 0 || day == 0 || own == day) return {clip.start, clip.frames};
    const double k = static_cast<double>(day) / static_cast<double>(own);
    return {static_cast<std::int64_t>(std::nearbyint(static_cast<double>(clip.start) * k)),
            static_cast<std::int64_t>(std::nearbyint(static_cast<double>(clip.frames) * k))};
}

// Scales one absolute frame number under the same rules as `day_span`, so that it can be compared
// with a WAV's start. The caller adds the clip's start first; a frame counted from the clip's
// beginning would land far too early.
std::int64_t day_frame(const ClipInfo& clip, std::int64_t frame, double day_fps) {
    const std::int64_t own = nominal(clip.fps), day = nominal(day_fps);
    if (own == 0 || day == 0 || own == day) return frame;
    return static_cast<std::int64_t>(
        std::nearbyint(static_cast<double>(frame) * static_cast<double>(day) / static_cast<double>(own)));
}

// Shared frames, with both sides in the day's frames. A clip at 100 with 100 frames and a WAV at
// 150 with 250 give min(200, 400) − max(100, 150) = 50. Zero means they only touch and a negative
// value is the gap between them, so callers test for more than 0.
std::int64_t overlap(const Span& clip, const WavInfo& wav) {
    return std::min(clip.start + clip.frames, wav.start + wav.frames) - std::max(clip.start, wav.start);
}

// Used as a divisor and as a timecode base, so a clip without a positive rate takes the day's.
double rate_of(const ClipInfo& clip, double day_fps) {
    return clip.fps > 0 ? clip.fps : day_fps;
}

// ---- lookups ----

const ClipInfo* clip_or_error(const DayProbe& probe, const Json& input, Json& error) {
    // On failure returns null and fills `error` with the tool's whole answer; on success `error`
    // is untouched. The pointer leads into `probe.clips`, so the caller must keep its shared probe
    // alive while using it.
    const std::string name = text_input(input, "clip");
    const ClipInfo* clip = detail::find_clip(probe.clips, name);
    if (clip == nullptr) error = Json{{"error", fmt::format("no hay un clip llamado '{}' en la jornada", name)}};
    return clip;
}

// The same contract as `clip_or_error`, for a WAV: null comes with `error` filled, and the pointer
// lives as long as the probe.
const WavInfo* wav_or_error(const DayProbe& probe, const Json& input, Json& error) {
    const std::string name = text_input(input, "wav");
    const WavInfo* wav = detail::find_wav(probe.wavs, name);
    if (wav == nullptr) error = Json{{"error", fmt::format("no hay un WAV llamado '{}' en la jornada", name)}};
    return wav;
}

const scene_take::ClipSources* sources_of(const DayProbe& probe, const ClipInfo& clip) {
    // `clip` must be an element of `probe.clips`, not a copy: its position comes from pointer
    // subtraction, which is defined only inside one array. The name check confirms that the
    // sources run parallel to the clips; when they do not, the loop below searches by name.
    const auto index = static_cast<std::size_t>(&clip - probe.clips.data());
    if (index < probe.sources.size() && probe.sources[index].clip == clip.name) return &probe.sources[index];
    for (const auto& s : probe.sources)
        if (s.clip == clip.name) return &s;
    return nullptr;
}

Json saved_picks(const ToolContext& context) {
    const auto dir = context.day_dir();
    if (!dir) return Json::object();
    try {
        return local::merge_scene_picks(*dir, Json());  // no picks: read only
    } catch (const std::exception&) {
        // Picks that cannot be read count as none, so the clip and name tools still answer from
        // the probe alone.
        return Json::object();
    }
}

using base::member_or_null;

// ---- day_summary's report files ----

bool is_report(const std::string& name) {
    // Compared in lower case, so a report saved as .PDF or .CSV is found too.
    const std::string lower = base::ascii_lower(name);
    return lower.ends_with(".csv") || lower.ends_with(".pdf");
}

std::vector<std::string> report_files(const std::vector<fs::path>& day_dirs) {
    std::vector<std::string> out;
    for (const auto& dir : day_dirs)
        base::walk(dir, {.follow_links = true}, [&](base::WalkFolder& f) {
            // Paths are relative to their own disk, so a report copied to two disks appears twice.
            // The sort after the walk makes the order, and therefore what `day_summary` cuts off,
            // independent of the order in which folders are walked.
            for (const auto& name : f.files)
                if (is_report(name)) out.push_back((f.path / name).lexically_relative(dir).generic_string());
        });
    std::sort(out.begin(), out.end());
    return out;
}

// ---- delivery_check's readings ----

Json reduce_phases(const Json& phases) {
    static const std::vector<std::string> keys = {"files", "bytes", "assets", "failed", "seconds",
                                                  "jobs",  "mode",  "clips",  "skipped"};
    Json out = Json::object();
    if (!phases.is_object()) return out;
    for (auto it = phases.begin(); it != phases.end(); ++it) {
        // A phase that is not an object has no members to pick from and is left out, name
        // included.
        if (!it.value().is_object()) continue;
        Json kept = Json::object();
        // Keeps three cases apart: a member with a value is copied, one that is present but null
        // stays null, and one the phase never had stays absent.
        for (const auto& key : keys)
            if (const Json* v = base::find_member(it.value(), key))
                kept[key] = *v;
            else if (it.value().contains(key))
                kept[key] = nullptr;
        out[it.key()] = kept;
    }
    return out;
}

void add_node_report(Json& out, const DayReport& report) {
    out["report"] = Json{{"ok", report.ok},
                         {"errors", report.errors},
                         {"held", report.held ? Json(*report.held) : Json(nullptr)},
                         {"review", report.review},
                         {"phases", reduce_phases(report.phases)}};
    // The audio result is taken from the "resolve" phase and lifted to the top level, because
    // `reduce_phases` does not keep it. It is null when the phase has none.
    out["audio"] = member_or_null(report.phase("resolve"), "audio");
}

void add_manifest(Json& out, const Json& manifest) {
    Json audio = member_or_null(manifest, "audio_check");
    // Works on a copy, so the manifest keeps both members. What stays here counts towards the
    // MAX_TOOL_CHARS limit that `run_tool` applies to the whole answer.
    if (audio.is_object()) {
        audio.erase("full");
        audio.erase("synced");
    }
    out["audio_check"] = audio;
    Json renders = Json::array();
    const Json list = member_or_null(manifest, "renders");
    if (list.is_array())
        for (const auto& r : list) {
            if (!r.is_object()) continue;
            renders.push_back(Json{{"label", member_or_null(r, "label")},
                                   {"jobs", member_or_null(r, "jobs")},
                                   {"reused", member_or_null(r, "reused")},
                                   {"failed", member_or_null(r, "failed")},
                                   {"seconds", member_or_null(r, "seconds")},
                                   {"render_fps", member_or_null(r, "render_fps")}});
        }
    out["renders"] = renders;
    Json names = Json::array();
    const Json files = member_or_null(manifest, "rendered_files");
    if (files.is_array())
        for (const auto& f : files) {
            // Checked before the push, so the list holds at most MAX_RENDERED_FILES names, the
            // first ones of the manifest.
            if (names.size() >= MAX_RENDERED_FILES) break;
            // An entry that is not a string is turned into its JSON text rather than dropped. Only
            // the last part of each path is kept.
            const std::string path = f.is_string() ? f.get<std::string>() : base::dump_json(f);
            names.push_back(fs::path(path).filename().string());
        }
    out["rendered_files"] = names;
}

// Shortens a per-clip table to one shared value and the clips that differ. With A and B at 2 and C
// at 3, the common value is 2 and the exceptions are {C: 3}. An empty table, or anything that is
// not an object, gives null and no exceptions.
void add_sync_applied(Json& out, const Json& applied) {
    Json common = nullptr;
    Json exceptions = Json::object();
    if (applied.is_object() && !applied.empty()) {
        // The value most clips share, compared by its JSON with sorted keys; the first met wins ties.
        std::vector<std::pair<std::string, std::size_t>> counts;
        std::map<std::string, std::size_t> index;
        std::vector<Json> values;
        for (auto it = applied.begin(); it != applied.end(); ++it) {
            const std::string key = base::dump_json(base::sort_keys(it.value()), {.sort_keys = true});
            // `index` maps a value's text to its position in `counts` and `values`. The position
            // offered is the current size, so both lists must grow together whenever the key is
            // fresh; otherwise later positions point at the wrong value.
            const auto [found, fresh] = index.try_emplace(key, counts.size());
            if (fresh) {
                counts.emplace_back(key, 0);
                values.push_back(it.value());
            }
            ++counts[found->second].second;
        }
        std::size_t best = 0;
        // The strict comparison keeps the earlier entry on a tie. Starting at 1 with `best` at 0
        // relies on `applied` being non-empty, which the condition above ensures.
        for (std::size_t i = 1; i < counts.size(); ++i)
            if (counts[i].second > counts[best].second) best = i;
        common = values[best];
        // Compares the same sorted text as the counting pass, so two values that differ only in
        // the order of their members are not reported as exceptions.
        for (auto it = applied.begin(); it != applied.end(); ++it)
            if (base::dump_json(base::sort_keys(it.value()), {.sort_keys = true}) != counts[best].first)
                exceptions[it.key()] = it.value();
    }
    out["sync_applied_common"] = common;
    out["sync_applied_exceptions"] = exceptions;
}

// A scratch folder of our own, removed on every way out.
class Scratch {
public:
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / (std::string(SCRATCH_PREFIX) + "XXXXXX")).string();
        // `mkdtemp` overwrites the six X's in place and creates the folder, so `pattern` must be a
        // writable string and holds the real name only after the call. If it fails the constructor
        // throws, the destructor does not run and nothing needs removing.
        if (::mkdtemp(pattern.data()) == nullptr) throw base::Error("no se pudo crear una carpeta temporal");
        path_ = pattern;
    }
    ~Scratch() {
        // The `error_code` overload reports a failed removal instead of throwing it; an exception
        // leaving a destructor would end the program.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    // Not copyable: the first copy destroyed would remove the folder while the other still uses
    // it.
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

}  // namespace

// ---- ToolContext ----

ToolContext::ToolContext(Subject subject, Prober prober)
    : subject_(std::move(subject)), prober_(std::move(prober)), extract_(slate::default_extractor()) {
    if (subject_.work_dir.empty()) subject_.work_dir = "~/QZ_node";
    // Written as `!(fps > 0)` so that NaN is caught too, since every comparison with NaN is false;
    // infinity needs the second test. Either way the day falls back to 24.
    if (!(subject_.fps > 0) || !std::isfinite(subject_.fps)) subject_.fps = 24.0;
}

// Expands "~" on a fresh copy at each call. The subject keeps the folders as they were given,
// which is the form `day_summary` shows.
std::vector<fs::path> ToolContext::day_dirs() const {
    std::vector<fs::path> out;
    for (const auto& folder : subject_.offloads) out.push_back(base::expand_user(folder));
    return out;
}

void ToolContext::set_log_lines(std::function<std::vector<std::string>()> lines) {
    std::lock_guard lock(mutex_);
    log_lines_ = std::move(lines);
}

std::vector<std::string> ToolContext::log_lines() const {
    std::function<std::vector<std::string>()> lines;
    {
        std::lock_guard lock(mutex_);
        lines = log_lines_;
    }
    // Called on a copy, after the lock is released: a slow log source would otherwise hold up
    // everyone who needs `mutex_`, and one that calls back into this context would try to lock it
    // again.
    return lines ? lines() : std::vector<std::string>{};
}

void ToolContext::set_locate(slate::Reader locate) {
    std::lock_guard lock(mutex_);
    locate_ = std::move(locate);
}

// Returns a copy, so a measurement that has taken its reader keeps it even if `set_locate`
// replaces it meanwhile; the change applies from the next call.
slate::Reader ToolContext::locate() const {
    std::lock_guard lock(mutex_);
    return locate_;
}

void ToolContext::set_extractor(slate::Extractor extract) {
    std::lock_guard lock(mutex_);
    extract_ = std::move(extract);
}

slate::Extractor ToolContext::extractor() const {
    std::lock_guard lock(mutex_);
    return extract_;
}

// Probes the day once and shares the result. The first check serves later callers without waiting
// for `probing_`; callers that arrive during the probe queue on it and find the result in the
// second check. If the prober throws, nothing is stored and the next call tries again.
std::shared_ptr<const DayProbe> ToolContext::probe() {
    if (auto done = probed()) return done;
    std::lock_guard probing(probing_);
    if (auto done = probed()) return done;  // made while this caller waited
    if (!prober_) throw base::Error("no hay con qué sondear la jornada");
    const base::LinkConfinement stay(day_dirs());
    auto made = std::make_shared<const DayProbe>(prober_(day_dirs(), subject_.fps));
    // `mutex_` is taken after the prober has returned, so `probed()` and the setters are not
    // blocked while the disks are being read.
    std::lock_guard lock(mutex_);
    probe_ = made;
    return made;
}

// Never starts a probe: null until one has finished.
std::shared_ptr<const DayProbe> ToolContext::probed() const {
    std::lock_guard lock(mutex_);
    return probe_;
}

std::shared_ptr<const Json> ToolContext::snapshot() {
    {
        std::lock_guard lock(mutex_);
        if (snapshot_) return snapshot_;
    }
    // `probe()` locks `probing_` itself, so it must return before this method takes that lock; the
    // other order would lock the same mutex twice on one thread.
    const auto day = probe();
    std::lock_guard probing(probing_);
    {
        std::lock_guard lock(mutex_);
        // Another caller may have built the snapshot while this one waited for `probing_`; without
        // this second look it would be captured again.
        if (snapshot_) return snapshot_;
    }
    // The probed clips and WAVs go in, so the snapshot probes nothing again.
    const base::LinkConfinement stay(day_dirs());
    auto made = std::make_shared<const Json>(corpus::capture(day_dirs(), day->precheck.fps, day->clips, day->wavs));
    std::lock_guard lock(mutex_);
    snapshot_ = made;
    return made;
}

// Keeps one replay, keyed by the picks' JSON with sorted keys, so asking again with unchanged
// picks costs nothing and a changed pick replays. `probing_` is not held here: two threads may
// compute the same replay at once, and the last to finish is the one stored.
Json ToolContext::replayed(const Json& picks) {
    const auto snap = snapshot();
    const std::string key = base::dump_json(picks, {.sort_keys = true});
    {
        std::lock_guard lock(mutex_);
        if (replayed_ && replayed_picks_ == key) return *replayed_;
    }
    auto made = std::make_shared<const Json>(corpus::replay(*snap, picks));
    std::lock_guard lock(mutex_);
    // Key and result change under one lock, so a reader never finds the result of other picks
    // behind a matching key.
    replayed_picks_ = key;
    replayed_ = made;
    return *made;
}

// The folder of this day's run, looked up under "project/day" in the runs of the work folder. It
// is not kept in the context, so a run recorded during the conversation is found on the next call.
// A missing entry, a wrong type or a read error all give nullopt.
std::optional<fs::path> ToolContext::day_dir() const {
    if (subject_.project_id.empty() || subject_.day.empty()) return std::nullopt;
    try {
        const Json runs = local::load_runs(base::expand_user(subject_.work_dir));
        const Json* entry = base::find_member(runs, subject_.project_id + "/" + subject_.day);
        if (entry == nullptr || !entry->is_object()) return std::nullopt;
        const Json* dir = base::find_member(*entry, "day_dir");
        // An empty text must count as none: joined with "out/manifest.json" it would give a path
        // relative to the current directory and read some other folder's files.
        if (dir == nullptr || !dir->is_string() || dir->get_ref<const std::string&>().empty()) return std::nullopt;
        return base::expand_user(dir->get<std::string>());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// ---- helpers ----

namespace detail {

// Frames as HH:MM:SS:FF, counting without dropped frames at the nominal rate. At 24, frame 90061
// is 3752 seconds and 13 frames: 01:02:32:13. Hours do not wrap at 24, and an unusable rate counts
// as 1 so that nothing divides by zero.
std::string tc(std::int64_t frames, double fps) {
    const std::int64_t base = std::max<std::int64_t>(1, nominal(fps));
    const auto floor_div = [](std::int64_t a, std::int64_t b) {
        std::int64_t q = a / b;
        // C++ division rounds towards zero; this takes negative quotients down instead, so the
        // remainder stays from 0 to b − 1. Frame −1 at 24 gives second −1 and frame 23, not frame
        // −1.
        if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
        return q;
    };
    const std::int64_t seconds = floor_div(frames, base);
    const std::int64_t ff = frames - seconds * base;
    const std::int64_t hh = floor_div(seconds, 3600);
    const std::int64_t rest = seconds - hh * 3600;
    return fmt::format("{:02d}:{:02d}:{:02d}:{:02d}", hh, rest / 60, rest % 60, ff);
}

// Tries the whole list for an exact name before accepting a prefix: with "A001C001_x" listed ahead
// of "A001C001", asking for "A001C001" still finds the second. Case matters. The pointer is valid
// as long as the vector is unchanged.
const ClipInfo* find_clip(const std::vector<ClipInfo>& clips, std::string_view name) {
    for (const auto& c : clips)
        if (c.name == name) return &c;
    for (const auto& c : clips)
        if (std::string_view(c.name).starts_with(name)) return &c;
    return nullptr;
}

// Like `find_clip`, exact names come before prefixes, but case is ignored.
const WavInfo* find_wav(const std::vector<WavInfo>& wavs, std::string_view name) {
    const std::string lower = base::ascii_lower(name);
    for (const auto& w : wavs)
        if (base::ascii_lower(w.name) == lower) return &w;
    std::string_view prefix = lower;
    // Without its extension a name also finds files that continue after it: "T01.WAV" becomes
    // "t01", which matches "T01_1.wav" when no exact T01.wav exists.
    if (prefix.ends_with(".wav")) prefix.remove_suffix(4);
    for (const auto& w : wavs)
        if (std::string_view(base::ascii_lower(w.name)).starts_with(prefix)) return &w;
    return nullptr;
}

}  // namespace detail

namespace {

// The kind of a failure as run_tool names it: the exception's class name without namespaces.
std::string error_kind(const std::exception& error) {
    const char* mangled = typeid(error).name();
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled != nullptr ? demangled : mangled;
    // `__cxa_demangle` allocates the text with malloc, so it is released with `free`, after it has
    // been copied into `name`. On failure the pointer is null, which `free` accepts, and the
    // mangled name is used.
    std::free(demangled);
    // Keeps what follows the last "::", so a type printed as qz::base::ValueError is reported as
    // ValueError.
    if (const auto colon = name.rfind("::"); colon != std::string::npos) name = name.substr(colon + 2);
    return name;
}

}  // namespace

// ---- the tools ----

Json day_summary(ToolContext& context, const Json&) {
    const auto probe = context.probe();
    Json out = Json::object();
    out["disks"] = context.subject().offloads;
    out["clips"] = probe->clips.size();
    out["wavs"] = probe->wavs.size();
    out["precheck"] = probe->precheck.as_dict();
    out["precheck_text"] = precheck::describe(probe->precheck);
    std::vector<std::string> reports;
    {
        const base::LinkConfinement stay(context.day_dirs());
        reports = report_files(context.day_dirs());
    }
    // Cut after `report_files` has sorted the list, so the same reports are kept each time as long
    // as the disks do not change.
    if (reports.size() > MAX_REPORTS) reports.resize(MAX_REPORTS);
    out["reports"] = reports;
    if (const auto dir = context.day_dir()) {
        const fs::path path = *dir / reports::DAY_REPORT_FILE;
        std::error_code ec;
        // "last_run" is simply absent when the day has no report yet. One that exists but cannot
        // be read or parsed gives an error inside "last_run", and the rest of the summary still
        // goes out.
        if (fs::is_regular_file(path, ec)) {
            try {
                const DayReport report = DayReport::from_json(base::read_json_file(path));
                out["last_run"] = Json{{"ok", report.ok},
                                       {"started_at", report.started_at},
                                       {"finished_at", report.finished_at ? Json(*report.finished_at) : Json(nullptr)},
                                       {"errors", report.errors},
                                       {"held", report.held ? Json(*report.held) : Json(nullptr)}};
            } catch (const std::exception& e) {
                out["last_run"] = Json{{"error", e.what()}};
            }
        }
    }
    return out;
}

Json clip_detail(ToolContext& context, const Json& input) {
    const auto probe = context.probe();
    Json error;
    const ClipInfo* found = clip_or_error(*probe, input, error);
    if (found == nullptr) return error;
    const ClipInfo& clip = *found;
    const double fps = probe->precheck.fps;
    // WAVs are compared in the day's frames, while the clip's own fields further down use its own
    // rate. A 48 fps clip of 480 frames in a 24 fps day is reported as 480 frames and 10.0
    // seconds, yet its overlaps reach at most 240.
    const Span span = day_span(clip, fps);

    struct Row {
        const WavInfo* wav;
        std::int64_t overlap;
    };
    std::vector<Row> rows;
    for (const auto& w : probe->wavs)
        if (const auto o = overlap(span, w); o > 0) rows.push_back({&w, o});
    // Longest overlap first. The sort is stable, so equal overlaps stay in the probe's order and
    // the WAV chosen below does not vary between calls.
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.overlap > b.overlap; });

    // `shadowed_wavs` gets this one clip but all of the day's WAVs, including those that do not
    // touch it, with both sides in the day's frames.
    sync_fixes::Extents clip_spans, wav_spans;
    clip_spans.set(clip.name, {span.start, span.frames});
    for (const auto& w : probe->wavs) wav_spans.set(w.name, {w.start, w.frames});
    const std::set<std::string> shadowed = render_job::resolve_job::shadowed_wavs(clip_spans, wav_spans);

    Json overlapping = Json::array();
    Json would_sync = nullptr;
    for (const auto& r : rows) {
        const std::string covers = span.frames > 0
                                       ? fmt::format("{}%", static_cast<std::int64_t>(std::nearbyint(
                                                                100.0 * static_cast<double>(r.overlap) / span.frames)))
                                       : "?";
        overlapping.push_back(Json{{"wav", r.wav->name},
                                   {"start_tc", detail::tc(r.wav->start, fps)},
                                   {"frames", r.wav->frames},
                                   {"overlap_frames", r.overlap},
                                   {"covers_clip", covers},
                                   {"starts_after_clip_frames", r.wav->start - span.start},
                                   {"scene", r.wav->scene},
                                   {"take", r.wav->take}});
        // Takes the first row that is not shadowed, which is the longest overlap left. If the WAV
        // with 240 shared frames is shadowed and the next has 200, the second is named; when all
        // are shadowed the answer stays null.
        if (would_sync.is_null() && !shadowed.contains(r.wav->name)) would_sync = r.wav->name;
    }

    Json scene_take = nullptr;
    if (const auto* sources = sources_of(*probe, clip)) scene_take = scene_take::resolve(*sources).as_dict();
    Json pick = nullptr;
    if (const Json picks = saved_picks(context); picks.is_object())
        if (const Json* p = base::find_member(picks, clip.name)) pick = *p;

    const double rate = rate_of(clip, fps);
    Json out = Json::object();
    out["clip"] = clip.name;
    out["camera"] = order::camera_of(clip.path);
    out["start_tc"] = detail::tc(clip.start, rate);
    out["frames"] = clip.frames;
    out["seconds"] = round1(static_cast<double>(clip.frames) / rate);
    out["wavs_overlapping"] = overlapping;
    out["wavs_left_out_of_sync"] = std::vector<std::string>(shadowed.begin(), shadowed.end());
    out["resolve_would_sync_with"] = would_sync;
    out["scene_take"] = scene_take;
    out["operator_pick"] = pick;
    return out;
}

Json wav_levels(ToolContext& context, const Json& input) {
    // Read before the probe, so a malformed number is refused without waiting for the disks.
    const auto step_in = number_input(input, "step_s");
    const auto probe = context.probe();
    Json error;
    const WavInfo* wav = wav_or_error(*probe, input, error);
    if (wav == nullptr) return error;
    // A step outside 1 to 30 seconds is moved to the nearer limit, so 0 becomes 1. The step really
    // used is returned as "step_s".
    const double step = std::clamp(step_in.value_or(DEFAULT_LEVEL_STEP_S), 1.0, 30.0);

    // Streamed: only the segments that make the first MAX_LEVELS levels are read.
    slate::MonoStream stream(wav->path);
    const int rate = stream.rate();
    if (rate <= 0) throw base::Error(fmt::format("el WAV {} no tiene frecuencia de muestreo", wav->name));
    const auto segment = static_cast<std::size_t>(std::max(1.0, std::floor(step * rate)));
    // A tail shorter than a tenth of a second (4800 samples at 48000 Hz) gives no level of its
    // own, as its RMS would say little. For rates under 10 this is 0, which is why the loop also
    // tests for an empty read.
    const auto shortest = static_cast<std::size_t>(rate / 10);
    std::vector<float> samples(segment);
    Json levels = Json::array();
    std::int64_t at = 0;
    while (levels.size() < MAX_LEVELS) {
        const std::size_t got = stream.read(samples.data(), segment);
        if (got == 0 || got < shortest) break;
        double sum = 0.0;
        for (std::size_t i = 0; i < got; ++i) {
            // The sum is kept in double: a segment can hold over a million samples, and a float
            // total would lose the small squares added late.
            const float s = samples[i] * samples[i];
            sum += s;
        }
        const double rms = std::sqrt(sum / static_cast<double>(got));
        // An RMS of 1.0 is 0 dB and 0.1 is −20 dB. Near-zero values get a fixed −120 because
        // log10(0) is minus infinity, which JSON cannot hold.
        const double db = rms > 1e-9 ? 20.0 * std::log10(rms) : -120.0;
        levels.push_back(Json{{"t", round1(static_cast<double>(at) / rate)}, {"db", round1(db)}});
        // Advanced after the row is written, so "t" is the start of its segment. It adds what was
        // read, not the nominal step.
        at += static_cast<std::int64_t>(got);
    }
    Json out = Json::object();
    out["wav"] = wav->name;
    // The length of the whole file, even when the levels stop at MAX_LEVELS, so the reader can
    // tell that they cover only its beginning.
    out["seconds"] = round1(static_cast<double>(stream.frames()) / rate);
    out["step_s"] = step;
    out["levels"] = levels;
    out["reading"] = READING;
    return out;
}

Json find_claps(ToolContext& context, const Json& input) {
    const auto t0_in = number_input(input, "t0");
    const auto t1_in = number_input(input, "t1");
    const auto probe = context.probe();
    Json error;
    const WavInfo* wav = wav_or_error(*probe, input, error);
    if (wav == nullptr) return error;
    const ClipInfo* clip = nullptr;
    // A clip name that matches nothing is not an error: the claps are still listed, "clip" is null
    // and the rows carry no clip frame.
    if (has_input(input, "clip")) clip = detail::find_clip(probe->clips, text_input(input, "clip"));
    const double t0 = std::max(0.0, t0_in.value_or(0.0));
    // A `t1` of 0 counts as missing, so the search runs CLAP_WINDOW_S seconds from `t0`. A
    // negative `t0` becomes 0, and an end at or before the start gives an empty list.
    const double t1 = t1_in && *t1_in != 0.0 ? *t1_in : t0 + CLAP_WINDOW_S;

    // Only the searched stretch is read: from ⌊t0 × rate⌋ (less an onset's reach) to ⌊t1 × rate⌋,
    // stopping at the file's end.
    slate::MonoStream stream(wav->path);
    const int rate = stream.rate();
    Json claps = Json::array();
    if (rate > 0 && t0 < static_cast<double>(stream.frames()) / rate && t1 > t0) {
        // True when `t1` is at or past the end of the file. The end is then the file's own length,
        // so `t1 * rate` is converted to an integer only when it is known to fit.
        const bool to_end = !(t1 < static_cast<double>(stream.frames()) / rate);
        const std::int64_t first = slate::clap_read_start(rate, t0);
        const std::int64_t last =
            to_end ? stream.frames() : std::min(stream.frames(), static_cast<std::int64_t>(t1 * rate));
        std::vector<float> samples(static_cast<std::size_t>(std::max<std::int64_t>(0, last - first)));
        stream.seek(first);
        // The file may give fewer samples than asked for; the buffer is cut to those really read,
        // so the zeros it was filled with are not searched as silence.
        samples.resize(stream.read(samples.data(), samples.size()));
        const auto found = slate::find_claps_in(samples, first, rate, t0,
                                                to_end ? std::nullopt : std::optional<double>(t1), MAX_CLAPS);
        const double fps = probe->precheck.fps;
        for (const auto& c : found) {
            Json row{{"t", round2(c.t)}, {"amp", round2(c.amp)}, {"score", round1(c.score)}};
            // Where the clap falls in the clip if the timecodes are right, in the day's frames. A
            // WAV at 86400, a clip at 86640 and a clap at 12.5 s at 24 fps give 86400 + 300 −
            // 86640 = frame 60. Negative means before the clip starts.
            if (clip != nullptr)
                row["clip_frame_by_tc"] = round1(static_cast<double>(wav->start) + c.t * fps -
                                                 static_cast<double>(day_span(*clip, fps).start));
            claps.push_back(row);
        }
    }
    Json out = Json::object();
    out["wav"] = wav->name;
    out["clip"] = clip ? Json(clip->name) : Json(nullptr);
    out["claps"] = claps;
    return out;
}

Json slate_closing(ToolContext& context, const Json& input) {
    const auto probe = context.probe();
    Json error;
    const ClipInfo* found = clip_or_error(*probe, input, error);
    if (found == nullptr) return error;
    const ClipInfo& clip = *found;
    const double fps = probe->precheck.fps;
    const WavInfo* wav = scene_take::detail::overlapping_wav(clip, probe->wavs, fps);
    if (wav == nullptr) return Json{{"clip", clip.name}, {"wav", nullptr}, {"reliable", false}, {"note", NO_WAV_NOTE}};
    const slate::Reader locate = context.locate();
    // A motion detector alone takes the slate being pulled away for its closing and gives the
    // same false offset on every clip: without the reader nothing is measured.
    if (!locate) return Json{{"clip", clip.name}, {"wav", wav->name}, {"reliable", false}, {"note", NO_READER_NOTE}};

    slate::Measure m;
    {
        // Lives just for this block, so the extracted files are gone before the answer is built,
        // and also when `measure_pair` throws.
        const Scratch scratch;
        m = slate::measure_pair(clip, *wav, fps, 0, slate::COVERED_TOLERANCE_S, locate, context.extractor(),
                                scratch.path());
    }
    const bool measured = m.status == slate::MeasureStatus::measured;
    Json out = Json::object();
    out["clip"] = clip.name;
    out["wav"] = wav->name;
    out["status"] = slate::measure_status_text(m.status);
    out["clap_sounds_at_frame_by_tc"] = m.clap_frame_tc ? Json(round1(*m.clap_frame_tc)) : Json(nullptr);
    out["slate_closes_at_frame"] = m.closed_frame ? Json(*m.closed_frame) : Json(nullptr);
    out["confidence"] = round2(m.confidence);
    // Confidence alone is not enough: the status must also be `measured`, since the other statuses
    // carry a confidence field too.
    out["reliable"] = measured && m.confidence >= 0.5;
    out["slate_reads"] = Json{{"scene", m.scene}, {"take", m.take}, {"mos", m.mos}};
    std::string note = m.note;
    // Both sides are compared in the day's frames. A 48 fps clip at 96000 that closes on its frame
    // 48 closes at 96048, which is 48024 in a 24 fps day; a WAV starting at 48100 cannot hold the
    // clap, and the note says so after any note of the measurement itself.
    if (m.closed_frame && wav->start > day_frame(clip, clip.start + *m.closed_frame, fps)) {
        if (!note.empty()) note += " · ";
        note += LATE_RECORDER_NOTE;
    }
    out["note"] = note;
    // The offset and its explanation are sent only with a finished measurement. A clap at frame
    // 57.0 with the slate closing at 60 gives −3.0: the sound comes three frames before the
    // picture. The rule frames are passed on as `measure_pair` gives them.
    if (measured && m.offset_frames) {
        out["offset_frames_sound_minus_picture"] =
            round1(m.clap_frame_tc.value_or(0.0) - static_cast<double>(m.closed_frame.value_or(0)));
        out["rule_frames_to_add_to_wav_tc"] = *m.offset_frames;
        out["meaning"] = MEANING;
    }
    return out;
}

Json log_tail(ToolContext& context, const Json& input) {
    const auto n_in = number_input(input, "n");
    const std::string contains = has_input(input, "contains") ? text_input(input, "contains") : std::string();
    // 0 counts as missing; the rest is clamped before it becomes a count.
    long long n = DEFAULT_LOG_LINES;
    if (n_in && *n_in != 0.0)
        n = static_cast<long long>(std::clamp(std::trunc(*n_in), 1.0, static_cast<double>(MAX_LOG_LINES)));
    std::vector<std::string> lines = context.log_lines();
    if (!contains.empty()) {
        const std::string needle = base::ascii_lower(contains);
        // Filtered before the cut, so `n` counts matching lines: asking for 20 with a filter gives
        // the last 20 matches, not the matches among the last 20 lines.
        std::erase_if(lines,
                      [&](const std::string& l) { return base::ascii_lower(l).find(needle) == std::string::npos; });
    }
    if (lines.size() > static_cast<std::size_t>(n))
        lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
    return Json{{"lines", lines}};
}

Json delivery_check(ToolContext& context, const Json&) {
    const auto dir = context.day_dir();
    if (!dir) return Json{{"error", "esta jornada no se ha procesado en esta máquina"}};
    Json out = Json::object();
    out["day_dir"] = dir->string();
    // Keeps a file that does not exist apart from one that cannot be read: the first adds nothing
    // to the answer, the second leaves its error under `name`. In both cases the remaining files
    // are still read.
    const auto read = [&](std::string_view relative, const char* name) -> std::optional<Json> {
        const fs::path path = *dir / relative;
        std::error_code ec;
        if (!fs::is_regular_file(path, ec)) return std::nullopt;
        try {
            return base::read_json_file(path);
        } catch (const std::exception& e) {
            out[name] = Json{{"error", e.what()}};
            return std::nullopt;
        }
    };
    if (const auto report = read(reports::DAY_REPORT_FILE, "node_report"))
        add_node_report(out, DayReport::from_json(*report));
    if (const auto manifest = read("out/manifest.json", "manifest")) add_manifest(out, *manifest);
    if (const auto applied = read("out/sync_applied.json", "sync_applied")) add_sync_applied(out, *applied);
    if (const auto picks = read("scene_picks.json", "scene_picks")) out["scene_picks"] = *picks;
    if (const auto offsets = read("sync_offsets.json", "sync_offsets")) out["sync_offsets"] = *offsets;
    return out;
}

Json names_preview(ToolContext& context, const Json&) {
    const Json replayed = context.replayed(saved_picks(context));
    std::vector<Json> rows;
    Json undecided = Json::array();
    for (auto it = replayed.begin(); it != replayed.end(); ++it) {
        Json row{{"clip", it.key()}};
        // A replayed value that is not an object still gives a row with its clip name, so no clip
        // disappears from the list.
        if (it.value().is_object())
            for (auto f = it.value().begin(); f != it.value().end(); ++f) row[f.key()] = f.value();
        if (scene_take::take_status_named(base::member_string(row, "status")) == scene_take::TakeStatus::undecided)
            undecided.push_back(it.key());
        rows.push_back(std::move(row));
    }
    // Missing values sort first.
    const auto key = [](const Json& row, const char* field) {
        const Json v = member_or_null(row, field);
        // The first half of the pair is false for a missing value, and false sorts before true.
        // Values that are not text compare by their JSON text, so 10 comes before 9.
        return std::make_pair(!v.is_null(), v.is_string() ? v.get<std::string>()
                                            : v.is_null() ? ""
                                                          : base::dump_json(v));
    };
    // Camera first, then name. The sort is stable, so clips with equal camera and name keep the
    // order of the replay.
    std::stable_sort(rows.begin(), rows.end(), [&](const Json& a, const Json& b) {
        return std::make_pair(key(a, "camera"), key(a, "name")) < std::make_pair(key(b, "camera"), key(b, "name"));
    });
    return Json{{"names", rows}, {"undecided", undecided}};
}

const std::vector<Tool>& TOOLS() {
    // Built on the first call, which C++ makes safe between threads, and kept until the program
    // ends, so the returned reference stays valid. `run_tool` looks names up here exactly as
    // written, case included.
    static const std::vector<Tool> tools = {
        {"day_summary", day_summary},       {"clip_detail", clip_detail},     {"wav_levels", wav_levels},
        {"find_claps", find_claps},         {"slate_closing", slate_closing}, {"log_tail", log_tail},
        {"delivery_check", delivery_check}, {"names_preview", names_preview},
    };
    return tools;
}

// Turns a tool call into the text the model reads. An unknown name or an exception from the tool
// becomes an "error" member, so the model can try something else and the conversation goes on.
std::string run_tool(ToolContext& context, std::string_view name, const Json& input) {
    Json result;
    try {
        const auto& tools = TOOLS();
        const auto it = std::find_if(tools.begin(), tools.end(), [&](const Tool& t) { return t.name == name; });
        if (it == tools.end()) {
            result = Json{{"error", fmt::format("herramienta desconocida: {}", name)}};
        } else {
            try {
                // Whatever the operator's language, what the model reads is Spanish.
                const i18n::ThreadLanguage spanish("es");
                // Tools may assume that their input is an object; null, a list or plain text
                // becomes an empty one.
                result = it->run(context, input.is_object() ? input : Json::object());
            } catch (const std::exception& e) {
                result = Json{{"error", fmt::format("{}: {}", error_kind(e), e.what())}};
            } catch (...) {
                result = Json{{"error", "Error: fallo inesperado"}};
            }
        }
    } catch (...) {
        // Reached when building the answer itself throws, for example while the text of an earlier
        // exception is being formatted.
        result = Json{{"error", "Error: fallo inesperado"}};
    }
    std::string text = base::dump_json(result);
    // Counted and cut in code points, not bytes, so an accented letter is never split into invalid
    // UTF-8. A cut result is no longer complete JSON, and CUT_MARK comes on top of the limit.
    if (base::code_point_count(text) > MAX_TOOL_CHARS) {
        text = base::cut_code_points(text, MAX_TOOL_CHARS);
        text += CUT_MARK;
    }
    return text;
}

// ---- the conversation ----

namespace {

// The answer's `content` as a list of blocks, each an object with a `type` text, text blocks with
// their `text`; an answer of another shape is refused, never read as an empty one.
Json content_of(const Json& reply, std::string_view route) {
    const auto wrong = [&](const std::string& why) {
        return base::Error(node::i18n::tr("la respuesta del asistente no es válida ({route}): {why}",
                                          "the assistant's answer is not valid ({route}): {why}",
                                          {{"route", route}, {"why", why}}));
    };
    const Json* found = base::find_member(reply, "content");
    // No content at all is a valid reply with no blocks: `ask` then finds no tool request and ends
    // with an empty answer.
    if (found == nullptr || found->is_null()) return Json::array();
    if (!found->is_array()) throw wrong(node::i18n::tr("'content' no es una lista", "'content' is not a list"));
    for (std::size_t i = 0; i < found->size(); ++i) {
        const Json& block = (*found)[i];
        const std::string at = fmt::format("content[{}]", i);
        if (!block.is_object())
            throw wrong(node::i18n::tr("'{at}' no es un objeto", "'{at}' is not an object", {{"at", at}}));
        const Json* type = base::find_member(block, "type");
        if (type == nullptr || !type->is_string())
            throw wrong(node::i18n::tr("'{at}.type' no es un texto", "'{at}.type' is not a text", {{"at", at}}));
        const Json* text = base::find_member(block, "text");
        // Only text blocks need a `text`. Blocks of other types pass through unchanged, because
        // `ask` puts this list into the history it posts again.
        if (*type == "text" && (text == nullptr || !text->is_string()))
            throw wrong(node::i18n::tr("'{at}.text' no es un texto", "'{at}.text' is not a text", {{"at", at}}));
    }
    return *found;
}

std::string text_blocks(const Json& content) {
    std::string out;
    for (const auto& block : content) {
        if (!block.is_object() || block.value("type", Json()) != "text") continue;
        const Json* text = base::find_member(block, "text");
        if (text == nullptr || !text->is_string()) continue;
        // Text blocks may be separated by tool requests, so they are joined with a space to keep
        // their words from running together.
        if (!out.empty()) out += ' ';
        out += text->get<std::string>();
    }
    return base::trim(out);
}

}  // namespace

Answer ask(const Question& q, const std::function<std::shared_ptr<ToolContext>()>& context_of, const ToolCalled& called,
           std::shared_ptr<http::Transport> transport) {
    const std::string question = base::trim(q.question);
    // Checked before `context_of` is called and before anything is sent, so an empty question
    // costs nothing.
    if (question.empty()) throw base::Error("agent_chat needs a question");
    const std::string route = varnex::agent_route(q.project, q.day);

    // A history that is not a list starts a new conversation. Otherwise the question is added to a
    // copy, and the caller gets the extended history back in the answer.
    Json messages = q.messages.is_array() ? q.messages : Json::array();
    messages.push_back(Json{{"role", "user"}, {"content", question}});
    const std::shared_ptr<ToolContext> context = context_of();
    const varnex::Client client(q.server, std::move(transport), q.token);

    Json used = Json::array();
    std::string answer;
    for (int exchange = 0; exchange < MAX_EXCHANGES; ++exchange) {
        // Each exchange posts the whole history, which is why replies and tool results must be
        // added to `messages` before the next round.
        const http::Response response = client.post(
            route, Json{{"messages", messages}, {"lang", q.lang}, {"model", q.model}}, {.timeout = ASSISTANT_TIMEOUT});
        Json reply;
        if (response.status == 200) {
            try {
                reply = base::parse_json(response.body);
            } catch (const std::exception&) {
                // An unreadable body is treated like a failed status: `reply` stays null and is
                // refused below with the status and the start of the body.
                reply = nullptr;
            }
        }
        // A 200 that holds no object fails as any other status does.
        if (!reply.is_object())
            throw base::Error(fmt::format("Varnex ({}): {}", response.status,
                                          base::cut_code_points(base::sanitize_utf8(response.body), REFUSAL_CHARS)));
        const Json content = content_of(reply, route);
        // The assistant's turn goes in before the results, because each result names the id of a
        // request made in that turn.
        messages.push_back(Json{{"role", "assistant"}, {"content", content}});
        // Replaced in each exchange, not added to: the final answer is the text of the last reply,
        // and remarks made along with earlier tool requests remain only in the history.
        answer = text_blocks(content);

        Json results = Json::array();
        for (const auto& block : content) {
            if (!block.is_object() || block.value("type", Json()) != "tool_use") continue;
            const Json* name_value = base::find_member(block, "name");
            const std::string name = name_value == nullptr ? std::string()
                                                           : (name_value->is_string() ? name_value->get<std::string>()
                                                                                      : base::dump_json(*name_value));
            const Json* input_value = base::find_member(block, "input");
            const Json input = input_value != nullptr && input_value->is_object() ? *input_value : Json::object();
            // Told before the tool runs, so the listener can show what is happening while a slow
            // probe or measurement is under way.
            if (called) called(name, input);
            const std::string result = run_tool(*context, name, input);
            used.push_back(Json{{"name", name}, {"input", input}});
            const Json* id = base::find_member(block, "id");
            // Every request gets a result in the order of the blocks, including unknown tools and
            // failures, whose result is the error text. A request without an id is answered with
            // an empty one.
            results.push_back(Json{{"type", "tool_result"}, {"tool_use_id", id ? *id : Json("")}, {"content", result}});
        }
        // A reply that requests no tool is the final one.
        if (results.empty()) break;
        // All results of one reply go back together as a single user message.
        messages.push_back(Json{{"role", "user"}, {"content", results}});
    }
    return {.answer = std::move(answer), .messages = std::move(messages), .tools = std::move(used)};
}

}  // namespace qz::node::agent_tools
