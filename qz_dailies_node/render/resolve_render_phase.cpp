#include "qz_dailies_node/render/resolve_render_phase.hpp"

#include "base/error.hpp"
#include "base/file.hpp"
#include "base/numbers.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "qz_dailies_node/render/render_check.hpp"
#include "qz_dailies_node/render/resolve_job_values.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>
#include "base/process.hpp"
#include "qz_dailies_node/analysis/i18n.hpp"

namespace qz::render_job::resolve_job {

namespace fs = std::filesystem;
using namespace resolve;
using namespace detail;

namespace {

std::optional<std::string> member_text(const Json& object, std::string_view key) {
    const Json* value = base::find_member(object, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

//! UTF-16 text (after its mark) as UTF-8; lone surrogates and an odd last byte become U+FFFD.
std::string utf16_to_utf8(std::string_view bytes, bool little) {
    std::string out;
    out.reserve(bytes.size());
    const auto unit = [&](std::size_t i) {
        const auto lo = static_cast<unsigned char>(bytes[i + (little ? 0 : 1)]);
        const auto hi = static_cast<unsigned char>(bytes[i + (little ? 1 : 0)]);
        return static_cast<std::uint32_t>(hi << 8 | lo);
    };
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) {
        const std::uint32_t u = unit(i);
        if (u >= 0xD800 && u < 0xDC00 && i + 3 < bytes.size()) {
            const std::uint32_t v = unit(i + 2);
            if (v >= 0xDC00 && v < 0xE000) {
                base::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
                i += 2;
                continue;
            }
        }
        base::append_utf8(out, (u >= 0xD800 && u < 0xE000) ? 0xFFFD : u);
    }
    if (i < bytes.size()) base::append_utf8(out, 0xFFFD);
    return out;
}

//! Minutes written short: 30, 0.5.
std::string minutes_text(std::chrono::milliseconds limit) {
    return base::format_shortest(static_cast<double>(limit.count()) / 60000.0);
}

//! Source path of a timeline position: the media-pool item's "File Path", else its name, else
//! the timeline item's name.
std::string source_path(TimelineItem& item, MediaPoolItem* mpi) {
    if (mpi) {
        std::string path = mpi->GetClipProperty("File Path");
        if (path.empty()) path = mpi->GetName();
        if (!path.empty()) return path;
    }
    return item.GetName();
}

std::string executive_name(MediaPoolItem& mpi, const std::string& path, const std::string& clip,
                           const fs::path& ocf_dir) {
    const auto card = order::card_of(path, ocf_dir);
    return order::scene_take_file_name(mpi.GetMetadata("Scene"), mpi.GetMetadata("Take"),
                                       order::camera_of(path, card.value_or("")), clip);
}

//! Round half to even to one decimal.
double tenth(double value) {
    return std::nearbyint(value * 10.0) / 10.0;
}

sync_fixes::SyncState state_of(const Json* value) {
    sync_fixes::SyncState state = sync_fixes::ZERO;
    if (!value || !value->is_object()) return state;
    if (const auto offset = base::whole_number(value->value("offset", Json(0)))) state.offset = *offset;
    if (const Json* mute = base::find_member(*value, "mute"); mute && mute->is_boolean())
        state.mute = mute->get<bool>();
    return state;
}

//! Recorded and wanted states compared as the file holds them: offset, mute and the sound
//! files left out.
bool same_state(const Json* recorded, const Json& wanted) {
    const sync_fixes::SyncState a = state_of(recorded);
    const sync_fixes::SyncState b = state_of(&wanted);
    const Json none = Json::array();
    const Json* left_a = recorded && recorded->is_object() ? base::find_member(*recorded, "left_out") : nullptr;
    const Json* left_b = base::find_member(wanted, "left_out");
    return a == b && (left_a ? *left_a : none) == (left_b ? *left_b : none);
}

}  // namespace

std::optional<std::int64_t> frames_from_probe(std::string_view probe_json) {
    return declared_frames(probe_json);
}

std::optional<std::int64_t> rendered_frames(const fs::path& path, const fs::path& ffprobe) {
    std::error_code ec;
    if (ffprobe.empty() || !fs::is_regular_file(path, ec)) return std::nullopt;
    try {
        const auto result =
            base::run_process({ffprobe.string(), "-v", "error", "-select_streams", "v:0", "-show_entries",
                               "stream=nb_frames,duration_ts,time_base,r_frame_rate", "-of", "json", path.string()},
                              {.timeout = std::chrono::seconds(60)});
        if (result.timed_out || result.exit_code != 0) return std::nullopt;
        return frames_from_probe(result.out);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

RenderMeasure measure_render(const fs::path& path, const RenderExpectation& expected, const MediaTools& tools) {
    const FileMeasure m = measure_file(path, expected, tools);
    return {.frames = m.reading.frames(), .error = m.reading.error, .problem = m.problem, .complete = !m.problem};
}

RenderMeasure measure_render(const fs::path& path, std::int64_t frames, const MediaTools& tools) {
    return measure_render(path, RenderExpectation{.frames = frames}, tools);
}

bool output_complete(const fs::path& path, std::int64_t frames, const MediaTools& tools) {
    return frames > 0 && measure_render(path, frames, tools).complete;
}

std::string output_ext(std::string_view format) {
    if (format.empty()) return ".mov";
    return "." + base::ascii_lower(format.substr(0, format.find('_')));
}

std::vector<std::string> remove_orphan_renders(const std::vector<fs::path>& folders, std::string_view ext,
                                               const std::set<std::string>& keep) {
    std::vector<fs::path> order(folders);
    std::sort(order.begin(), order.end());
    order.erase(std::unique(order.begin(), order.end()), order.end());
    const std::string wanted_ext = base::ascii_lower(ext);
    std::vector<std::string> removed;
    for (const auto& folder : order) {
        std::vector<fs::path> files;
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code type_ec;
            if (it->is_regular_file(type_ec)) files.push_back(it->path());
        }
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            const std::string name = file.filename().string();
            if (name.starts_with(".")) continue;
            const auto [stem, extension] = base::split_ext(name);
            if (base::ascii_lower(extension) != wanted_ext || keep.contains(stem)) continue;
            std::error_code rm_ec;
            if (fs::remove(file, rm_ec) && !rm_ec) removed.push_back(stem);
        }
    }
    return removed;
}

std::string output_key(const order::Output& output) {
    return output.label.empty() ? output.codec : output.label;
}

RenderRecords::RenderRecords(fs::path dir, const std::vector<order::Output>& outputs)
    : dir_(std::move(dir)),
      render_meta_(sync_fixes::load_applied(dir_ / RENDER_META_FILE)),
      sync_applied_(sync_fixes::load_applied(dir_ / SYNC_APPLIED_FILE)) {
    for (const auto& output : outputs) {
        const std::string key = output_key(output);
        if (output.audio != "none" &&
            std::find(audio_outputs_.begin(), audio_outputs_.end(), key) == audio_outputs_.end())
            audio_outputs_.push_back(key);
    }
}

const Json* RenderRecords::record(const std::string& output_key, const std::string& clip) const {
    const Json* records = base::find_member(render_meta_, output_key);
    const Json* found = records && records->is_object() ? base::find_member(*records, clip) : nullptr;
    return found && found->is_object() ? found : nullptr;
}

const Json* RenderRecords::rendered_sync(const std::string& output_key, const std::string& clip) const {
    if (const Json* found = record(output_key, clip)) {
        if (const Json* sync = base::find_member(*found, "sync"); sync && sync->is_object()) return sync;
    }
    return base::find_member(sync_applied_, clip);
}

void RenderRecords::keep(const std::string& output_key, const std::string& clip, const Json& record) {
    if (const Json* old = this->record(output_key, clip); old && base::sort_keys(*old) == base::sort_keys(record))
        return;
    Json& records = render_meta_[output_key];
    if (!records.is_object()) records = Json::object();
    records[clip] = record;
    sync_fixes::save_applied(dir_ / RENDER_META_FILE, render_meta_);
    // The clip's state counts as applied once every output with audio holds it.
    const Json* held = nullptr;
    for (const auto& key : audio_outputs_) {
        const Json* sync = this->record(key, clip) ? rendered_sync(key, clip) : nullptr;
        if (!sync || (held && !same_state(sync, *held))) return;
        held = sync;
    }
    if (!held || (sync_applied_.contains(clip) && same_state(&sync_applied_[clip], *held))) return;
    sync_applied_[clip] = Json(*held);
    sync_fixes::save_applied(dir_ / SYNC_APPLIED_FILE, sync_applied_);
}

namespace detail {

std::map<std::string, std::size_t> name_owners(const std::vector<TimelineItemPtr>& items, const fs::path& ocf_dir) {
    std::map<std::string, std::pair<std::size_t, std::int64_t>> best;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (!items[i]) continue;
        const MediaPoolItemPtr mpi = items[i]->GetMediaPoolItem();
        if (!mpi) continue;
        const std::string path = source_path(*items[i], mpi.get());
        const std::string clip = order::clip_key(path);
        const std::string name = executive_name(*mpi, path, clip, ocf_dir);
        if (name == clip) continue;
        std::int64_t frames = 0;
        try {
            frames = items[i]->GetEnd() - items[i]->GetStart();
        } catch (const std::exception&) {
            frames = 0;
        }
        const auto found = best.find(name);
        if (found == best.end() || frames > found->second.second) best[name] = {i, frames};
    }
    std::map<std::string, std::size_t> out;
    for (const auto& [name, owner] : best) out[name] = owner.first;
    return out;
}

Json ale_row(const std::string& clip_name, const order::TextRow& row, const std::string& src_tc, std::int64_t mark_in,
             std::int64_t mark_out, std::int64_t frames, double fps, MediaPoolItem* item,
             const order::DailyOrder& order) {
    const auto field = [&](std::string_view key) {
        const std::string* value = row.find(std::string(key));
        return value ? *value : std::string();
    };
    std::optional<std::int64_t> src;
    if (!src_tc.empty()) {
        try {
            src = order::tc_to_frames(src_tc, fps);
        } catch (const std::exception&) {
            src.reset();
        }
    }
    const std::int64_t start = src ? *src : mark_in;
    const std::int64_t end = src ? *src + frames : mark_out + 1;
    const std::string clip_scene = item ? item->GetMetadata("Scene") : "";
    const std::string clip_take = item ? item->GetMetadata("Take") : "";
    const order::MosSplit take = order::split_mos(clip_take.empty() ? field("Take") : clip_take);
    std::vector<std::string> comments;
    if (!clip_take.empty() && order::split_mos(clip_take).mos) comments.push_back("MOS");
    const std::string notes = field("Notes").empty() ? field("Comments") : field("Notes");
    if (!notes.empty()) comments.push_back(notes);
    const std::string day = field("Shoot Day");
    return {{"Name", clip_name},
            {"Tape", clip_name},
            {"Start", order::frames_to_tc(static_cast<double>(start), fps)},
            {"End", order::frames_to_tc(static_cast<double>(end), fps)},
            {"Duration", order::frames_to_tc(static_cast<double>(frames), fps)},
            {"FPS", base::format_general(fps)},
            {"Scene", clip_scene.empty() ? field("Scene") : clip_scene},
            {"Take", take.take},
            {"Camera", field("Camera")},
            {"Lens", field("Lens")},
            {"Shoot Day", day.empty() ? order.shoot_day : day},
            {"Comments", joined(comments, " · ")}};
}

void csv_to_utf8(const fs::path& path) {
    const std::string bytes = base::read_file(path);
    if (bytes.size() < 2) return;
    const auto b0 = static_cast<unsigned char>(bytes[0]);
    const auto b1 = static_cast<unsigned char>(bytes[1]);
    const bool little = b0 == 0xFF && b1 == 0xFE;
    const bool big = b0 == 0xFE && b1 == 0xFF;
    if (!little && !big) return;
    base::write_file_atomic(path, utf16_to_utf8(std::string_view(bytes).substr(2), little));
}

}  // namespace detail

namespace {

// One output's render; the steps share these.
class OutputRender {
public:
    OutputRender(Job& job, const order::Output& output, Timeline& timeline, double rate, RenderRecords& records,
                 const MediaTools& tools);

    void run();

private:
    // One timeline position on its way to a render.
    struct Clip {
        TimelineItemPtr item;
        MediaPoolItemPtr mpi;
        std::string path, clip, src_tc, file;
        fs::path target, out_file;
        std::int64_t mark_in = 0, mark_out = 0, frames = 0;
        //! The timeline was set to read the clip's source timecode at it.
        bool aligned = false;
        //! What its render must be.
        RenderExpectation expected;
        Json wanted_sync, wanted_record;
        //! The output's record of the clip from earlier runs; null when none.
        Json record;
        bool same_sync = false, same_meta = false, same_settings = false;
    };
    struct Earlier {
        fs::path folder;
        std::string old_name, new_name;
    };

    bool check_names();
    bool configure();
    void prepare();
    bool render_position(std::size_t i);
    std::optional<Clip> place(std::size_t i, TimelineItemPtr item);
    void align_source_tc(Clip& c, std::size_t i);
    void name(Clip& c, std::size_t i);
    void compare_with_earlier(Clip& c);
    Json settings_of(const Clip& c) const;
    void expect(Clip& c) const;
    void note_measured(const Clip& c, const FileMeasure& measure);
    bool reuse(const Clip& c);
    bool held_back(const Clip& c);
    bool set_render_settings(const Clip& c);
    void note_renamed(const Clip& c);
    bool render_clip(const Clip& c);
    bool wait_for(const std::string& job_id, const std::string& clip);
    void remove_failed();
    void tidy_resumed();
    void record();
    Json clip_row(const Clip& c) const;

    Job& job_;
    const order::Output& output_;
    Timeline& timeline_;
    const double rate_;
    RenderRecords& records_;
    const MediaTools& tools_;
    Manifest& manifest_;
    Project& project_;
    const order::DailyOrder& order_;
    const Options defaults_;
    const Options& options_;
    base::Sleeper& sleeper_;
    const std::string label_;
    const std::string code_;
    const std::string folder_label_;
    const std::string key_;
    const bool with_audio_;
    const bool scene_take_;
    const std::string ext_;
    std::error_code ec_;

    base::MonoTime started_{};
    std::set<std::string> unsynced_;
    //! Clips that carry sound after the sync (the audio summary's `synced`).
    std::set<std::string> synced_;
    //! The output was set up by its preset, whose codec the order does not name.
    bool by_preset_ = false;
    std::vector<TimelineItemPtr> items_;
    std::map<std::string, std::size_t> owners_;
    std::set<std::string> used_;
    std::vector<fs::path> folders_;
    std::vector<Earlier> earlier_;
    std::vector<Json> ale_rows_;
    Json failed_ = Json::array();
    // The file each failed clip was to be rendered to, where one was known.
    std::vector<fs::path> failed_outputs_;
    // Set once Resolve did not end a stopped render: nothing more can be rendered here.
    std::optional<std::string> not_stopped_;
    std::int64_t done_ = 0, reused_ = 0, aligned_ = 0;
    std::size_t positions_ = 0;
};

OutputRender::OutputRender(Job& job, const order::Output& output, Timeline& timeline, double rate,
                           RenderRecords& records, const MediaTools& tools)
    : job_(job),
      output_(output),
      timeline_(timeline),
      rate_(rate),
      records_(records),
      tools_(tools),
      manifest_(job.manifest),
      project_(*job.project),
      order_(job.order),
      options_(job.options ? *job.options : defaults_),
      sleeper_(options_.sleeper ? *options_.sleeper : base::system_sleeper()),
      label_(!output.label.empty()    ? output.label
             : !output.preset.empty() ? output.preset
                                      : output.codec),
      code_(order_.project_code.empty() ? order_.project : order_.project_code),
      folder_label_(output.label.empty() ? output.codec : output.label),
      key_(output_key(output)),
      with_audio_(output.audio != "none"),
      scene_take_(output.naming == "scene_take"),
      ext_(output_ext(output.format)) {}

void OutputRender::run() {
    manifest_.start("render:" + label_);
    if (!check_names() || !configure()) {
        manifest_.end({{"ok", false}});
        return;
    }
    started_ = job_.clock->monotonic();
    prepare();
    for (std::size_t i = 0; i < positions_; ++i)
        if (!render_position(i)) break;
    remove_failed();
    if (order_.resume) tidy_resumed();
    record();
}

// Every part of the delivery tree taken from the order must be one folder name, so nothing is
// written or deleted outside the output's root.
bool OutputRender::check_names() {
    std::vector<std::string> bad;
    for (const auto& [what, value] : std::vector<std::pair<std::string, std::string>>{
             {"código", code_}, {"día", order_.shoot_day}, {"etiqueta", folder_label_}}) {
        if (!base::is_safe_segment(value)) bad.push_back(fmt::format("{} {}", what, base::quote_literal(value)));
    }
    if (bad.empty()) return true;
    manifest_.error(
        fmt::format("salida {}: {} no es un nombre de carpeta válido; no se renderiza", label_, joined(bad, ", ")));
    return false;
}

// The output's folder, and Resolve set to its preset, else to its format and codec.
bool OutputRender::configure() {
    fs::create_directories(output_.target_dir);
    bool configured = false;
    if (!output_.preset.empty() && project_.LoadRenderPreset(output_.preset)) configured = by_preset_ = true;
    if (!configured && !output_.format.empty() && !output_.codec.empty()) {
        configured = project_.SetCurrentRenderFormatAndCodec(output_.format, output_.codec);
        if (!configured) {
            manifest_.error(fmt::format(
                "SetCurrentRenderFormatAndCodec({}, {}) devolvió False; revisa los nombres con --list-render-options",
                base::quote_literal(output_.format), base::quote_literal(output_.codec)));
        }
    }
    if (configured) return true;
    if (!output_.preset.empty())
        manifest_.error(fmt::format("render preset no encontrado: {}", base::quote_literal(output_.preset)));
    if (!manifest_.data.contains("render_presets_available"))
        manifest_.data["render_presets_available"] = json_list(project_.GetRenderPresetList());
    return false;
}

// The earlier runs' records of the output, the clips with and without sound, and who owns each name.
void OutputRender::prepare() {
    if (const Json* summary = base::find_member(manifest_.data, "audio_check")) {
        for (auto [key, clips] : {std::pair{"unsynced", &unsynced_}, std::pair{"synced", &synced_}}) {
            const Json* list = base::find_member(*summary, key);
            if (!list || !list->is_array()) continue;
            for (const auto& clip : *list) {
                if (clip.is_string()) clips->insert(clip.get<std::string>());
            }
        }
    }
    items_ = video_track(timeline_);
    if (scene_take_) owners_ = detail::name_owners(items_, order_.ocf_dir);
    positions_ = items_.size();
}

// One position of the timeline; false when the track has no such position any more.
bool OutputRender::render_position(std::size_t i) {
    items_ = video_track(timeline_);
    if (i >= items_.size() || !items_[i]) return false;
    std::optional<Clip> placed = place(i, items_[i]);
    if (!placed) return true;
    Clip& c = *placed;
    align_source_tc(c, i);
    name(c, i);
    compare_with_earlier(c);
    expect(c);
    if (reuse(c) || held_back(c) || !set_render_settings(c)) return true;
    if (order_.resume) note_renamed(c);
    if (render_clip(c)) ale_rows_.push_back(clip_row(c));
    return true;
}

// The clip's folder in the delivery tree; nullopt (recorded) when it would leave the output's root.
std::optional<OutputRender::Clip> OutputRender::place(std::size_t, TimelineItemPtr item) {
    Clip c;
    c.item = std::move(item);
    c.mpi = c.item->GetMediaPoolItem();
    c.path = source_path(*c.item, c.mpi.get());
    c.clip = order::clip_key(c.path);
    const auto card = order::card_of(c.path, order_.ocf_dir);
    c.target = order::clip_output_dir(output_.target_dir, code_, order_.shoot_day, folder_label_,
                                      order::camera_of(c.path, card.value_or("")), card.value_or(""));
    if (!base::is_within(output_.target_dir, c.target)) {
        manifest_.error(fmt::format("render {}: la carpeta {} queda fuera de {}; {} no se renderiza", label_,
                                    c.target.string(), output_.target_dir.string(), c.clip));
        failed_.push_back({{"clip", c.clip}, {"JobStatus", "NotQueued"}});
        return std::nullopt;
    }
    fs::create_directories(c.target);
    folders_.push_back(c.target);
    return c;
}

// The timeline's start set so the clip carries its source timecode, when the order asks.
void OutputRender::align_source_tc(Clip& c, std::size_t i) {
    c.src_tc = c.mpi ? base::trim(c.mpi->GetClipProperty("Start TC")) : "";
    if (!order_.source_timecode || c.src_tc.empty()) return;
    try {
        const std::int64_t start =
            order::tc_to_frames(c.src_tc, rate_) - (c.item->GetStart() - timeline_.GetStartFrame());
        if (start >= 0 && timeline_.SetStartTimecode(order::frames_to_tc(static_cast<double>(start), rate_))) {
            ++aligned_;
            c.aligned = true;
            items_ = video_track(timeline_);
            if (i < items_.size() && items_[i]) c.item = items_[i];
        } else {
            manifest_.error(fmt::format("no se pudo alinear el TC fuente de {} ({})", c.clip, c.src_tc));
        }
    } catch (const std::exception& e) {
        manifest_.error(fmt::format("TC fuente de {}: {}", c.clip, e.what()));
    }
}

// The clip's marks and its file: the executive name for scene/take naming (the clip name
// added when another clip owns that name), else the clip name.
void OutputRender::name(Clip& c, std::size_t i) {
    c.mark_in = c.item->GetStart();
    c.mark_out = c.item->GetEnd() - 1;
    c.frames = c.mark_out - c.mark_in + 1;
    c.file = c.clip;
    if (scene_take_ && c.mpi) {
        const std::string name = executive_name(*c.mpi, c.path, c.clip, order_.ocf_dir);
        if (name != c.clip) {
            const auto owner = owners_.find(name);
            c.file =
                used_.contains(name) || (owner != owners_.end() && owner->second != i) ? name + "_" + c.clip : name;
        }
    }
    if (!base::is_safe_segment(c.file)) c.file = c.clip;
    used_.insert(c.file);
    c.out_file = c.target / (c.file + ext_);
}

// The sync and metadata the clip is to be rendered with, against what its earlier render had.
void OutputRender::compare_with_earlier(Clip& c) {
    c.wanted_sync = (job_.wanted_sync.find(c.clip) ? *job_.wanted_sync.find(c.clip) : sync_fixes::ZERO).to_json();
    if (const auto shadow = job_.shadowed_by_clip.find(c.clip); shadow != job_.shadowed_by_clip.end())
        c.wanted_sync["left_out"] = json_list(shadow->second);
    const std::string scene = c.mpi ? c.mpi->GetMetadata("Scene") : "";
    const std::string take = c.mpi ? c.mpi->GetMetadata("Take") : "";
    c.wanted_record = {{"scene", scene}, {"take", take}, {"file", c.file}};
    if (with_audio_) c.wanted_record["sync"] = c.wanted_sync;
    c.wanted_record["settings"] = settings_of(c);
    const Json* record = records_.record(key_, c.clip);
    c.record = record ? *record : Json();
    // A record from before records held the settings matches none: its render is made again.
    const Json* settings = record ? base::find_member(*record, "settings") : nullptr;
    c.same_settings = settings && base::sort_keys(*settings) == base::sort_keys(c.wanted_record["settings"]);
    c.same_sync =
        !with_audio_ || unsynced_.contains(c.clip) || same_state(records_.rendered_sync(key_, c.clip), c.wanted_sync);
    c.same_meta = record ? (member_text(*record, "scene").value_or("") == scene &&
                            member_text(*record, "take").value_or("") == take)
                         : !job_.camera_filled.contains(c.clip);
}

// What the clip's file is made with besides its sync and metadata: the output's format and
// codec, size, quality and sound, the look applied to the clip, the mask, and the template
// project (its burn-ins and render settings) with the recipe's project settings.
Json OutputRender::settings_of(const Clip& c) const {
    const auto look = job_.looks.find(c.clip);
    const auto look_of = [&](const char* key) {
        return look != job_.looks.end() ? base::member_or_null(look->second, key) : Json(nullptr);
    };
    return {{"preset", output_.preset},
            {"format", output_.format},
            {"codec", output_.codec},
            {"width", output_.width},
            {"height", output_.height},
            {"quality", output_.quality},
            {"audio", output_.audio},
            {"audio_codec", output_.audio_codec},
            {"look_mode", order_.look_mode},
            {"cdl", look_of("cdl")},
            {"lut", look_of("lut")},
            {"mask_ratio", order_.mask_ratio ? Json(*order_.mask_ratio) : Json(nullptr)},
            {"source_timecode", order_.source_timecode},
            {"template", job_.template_digest.empty() ? Json(nullptr) : Json(job_.template_digest)},
            {"project_settings", order_.project_settings}};
}

// What the clip's render must be: its frames exactly, the output's size when it asks one, the
// codec of the output's format and codec (a preset's is not named), the clip's source timecode
// when the timeline was aligned to it, and the clip's sound when the output carries it.
void OutputRender::expect(Clip& c) const {
    c.expected = {.frames = c.frames,
                  .rate = rate_,
                  .width = output_.width > 0 && output_.height > 0 ? output_.width : 0,
                  .height = output_.width > 0 && output_.height > 0 ? output_.height : 0,
                  .codec = by_preset_ ? std::string() : codec_family(output_.codec),
                  .timecode = c.aligned ? c.src_tc : std::string(),
                  .sound = with_audio_ && !job_.guide_only.contains(c.clip) && synced_.contains(c.clip)};
}

// The render measured as expected, with its stamp at the measure: what the deliveries send.
void OutputRender::note_measured(const Clip& c, const FileMeasure& measure) {
    if (!measure.stamp) return;
    manifest_.data[std::string(MEASURED_KEY)][c.out_file.string()] = {{"stamp", base::stamp_json(*measure.stamp)},
                                                                      {"expected", c.expected.to_json()}};
}

// A resumed day keeps a render made with the same sync, metadata and settings once it is
// measured again as what the order asks of it: a file cut, damaged or replaced since its
// render (another clip's, another size, its sound lost) is made again.
bool OutputRender::reuse(const Clip& c) {
    if (!order_.resume || !c.same_sync || !c.same_meta || !c.same_settings) return false;
    const FileMeasure measure = measure_file(c.out_file, c.expected, tools_);
    if (measure.problem) {
        std::error_code ec;
        if (fs::exists(fs::symlink_status(c.out_file, ec)))
            manifest_.log(node::i18n::tr("  {clip}: el render que había {problem}; se renderiza otra vez",
                                         "  {clip}: the earlier render {problem}; rendering it again",
                                         {{"clip", c.clip}, {"problem", *measure.problem}}));
        return false;
    }
    ++reused_;
    manifest_.data["reused_files"].push_back(c.out_file.string());
    note_measured(c, measure);
    records_.keep(key_, c.clip, c.wanted_record);
    ale_rows_.push_back(clip_row(c));
    return true;
}

bool OutputRender::held_back(const Clip& c) {
    if (!not_stopped_) return false;
    // A job queued now would wait behind the render Resolve did not stop. The clip's earlier
    // render is out of date (it was not reusable), so it is not kept either.
    if (order_.resume) fs::remove(c.out_file, ec_);
    failed_.push_back({{"clip", c.clip},
                       {"JobStatus", "NotQueued"},
                       {"Error", fmt::format("Resolve no detuvo el render de {}", *not_stopped_)}});
    failed_outputs_.push_back(c.out_file);
    return true;
}

bool OutputRender::set_render_settings(const Clip& c) {
    Json settings = {{"SelectAllFrames", false},
                     {"MarkIn", c.mark_in},
                     {"MarkOut", c.mark_out},
                     {"TargetDir", c.target.string()},
                     {"CustomName", c.file}};
    if (output_.width > 0 && output_.height > 0) {
        settings["FormatWidth"] = output_.width;
        settings["FormatHeight"] = output_.height;
    }
    if (output_.quality != 0) settings["VideoQuality"] = output_.quality;
    settings["ExportAudio"] = with_audio_ && !job_.guide_only.contains(c.clip);
    if (!output_.audio_codec.empty() && with_audio_) settings["AudioCodec"] = output_.audio_codec;
    if (project_.SetRenderSettings(settings)) return true;
    // A job queued now would carry the previous clip's marks and name: nothing is queued and
    // whatever this clip had on disk stays.
    manifest_.error(fmt::format("SetRenderSettings({}) devolvió False", dict_text(settings)));
    failed_.push_back({{"clip", c.clip}, {"JobStatus", "NotQueued"}});
    return false;
}

// A resumed day renders the clip afresh: its old file goes, and a file of an earlier name is
// noted as renamed.
void OutputRender::note_renamed(const Clip& c) {
    fs::remove(c.out_file, ec_);
    std::vector<std::string> old_names = {c.clip};
    if (c.record.is_object()) {
        if (const auto old_file = member_text(c.record, "file"); old_file && base::is_safe_segment(*old_file))
            old_names.push_back(*old_file);
    }
    for (const auto& old_name : old_names) {
        if (old_name == c.file) continue;
        const bool seen = std::any_of(earlier_.begin(), earlier_.end(), [&](const Earlier& e) {
            return e.folder == c.target && e.old_name == old_name && e.new_name == c.file;
        });
        if (!seen) earlier_.push_back({c.target, old_name, c.file});
    }
}

// Queues, starts and waits for the clip's render and measures what Resolve calls complete: a
// short or unreadable file is rendered once more, and fails the clip when it is short again.
// False when it could not be queued.
bool OutputRender::render_clip(const Clip& c) {
    for (int attempt = 1;; ++attempt) {
        const std::optional<std::string> job_id = project_.AddRenderJob();
        if (!job_id) {
            manifest_.error(fmt::format("AddRenderJob falló para {} ({})", c.clip, label_));
            failed_.push_back({{"clip", c.clip}, {"JobStatus", "NotQueued"}});
            failed_outputs_.push_back(c.out_file);
            return false;
        }
        project_.StartRendering({*job_id});
        const bool stalled = wait_for(*job_id, c.clip);
        const Json status = project_.GetRenderJobStatus(*job_id);
        const std::string job_status = status.is_object() ? member_text(status, "JobStatus").value_or("") : "";
        std::optional<std::string> error;
        if (stalled) {
            error = fmt::format("render detenido {} min sin avance", minutes_text(options_.render_stall));
        } else if (job_status == "Complete") {
            const FileMeasure measure = measure_file(c.out_file, c.expected, tools_);
            if (!measure.problem) {
                note_measured(c, measure);
                break;
            }
            error = fmt::format("{}: el render {}", c.clip, *measure.problem);
            fs::remove(c.out_file, ec_);
            // Without the tools nothing could tell a second render whole either.
            if (attempt == 1 && !tools_.ffprobe.empty() && !tools_.ffmpeg.empty()) {
                manifest_.log(node::i18n::tr("  {error}; se renderiza otra vez", "  {error}; rendering it again",
                                             {{"error", *error}}));
                continue;
            }
        }
        Json entry = {{"clip", c.clip}};
        if (status.is_object()) {
            for (const auto& [key, value] : status.items()) entry[key] = value;
        }
        if (!entry.contains("JobStatus")) entry["JobStatus"] = job_status;
        if (error) entry["Error"] = *error;
        failed_.push_back(entry);
        failed_outputs_.push_back(c.out_file);
        return true;
    }
    ++done_;
    manifest_.data["rendered_files"].push_back(c.out_file.string());
    records_.keep(key_, c.clip, c.wanted_record);
    return true;
}

// Polls the render until it ends; one whose status stays unchanged for render_stall is stopped
// (true). Notes the clip when Resolve does not end the stopped render either.
bool OutputRender::wait_for(const std::string& job_id, const std::string& clip) {
    Json status = project_.GetRenderJobStatus(job_id);
    base::MonoTime changed = job_.clock->monotonic();
    bool stalled = false;
    while (project_.IsRenderingInProgress()) {
        sleeper_.sleep_for(options_.render_poll);
        Json now = project_.GetRenderJobStatus(job_id);
        if (now != status) {
            status = std::move(now);
            changed = job_.clock->monotonic();
        } else if (job_.clock->monotonic() - changed >= options_.render_stall) {
            project_.StopRendering();
            stalled = true;
            break;
        }
    }
    if (stalled) {
        // The next clip is queued only once the stopped render has really ended: queued behind
        // it, it would sit "Ready" and be declared stalled in its turn.
        const base::MonoTime stopped = job_.clock->monotonic();
        bool ended = !project_.IsRenderingInProgress();
        while (!ended && job_.clock->monotonic() - stopped < options_.render_stop_wait) {
            sleeper_.sleep_for(options_.render_poll);
            ended = !project_.IsRenderingInProgress();
        }
        if (!ended) not_stopped_ = clip;
    }
    return stalled;
}

// A render that did not complete leaves no file behind (a partial one would be delivered as the
// clip's daily); the deliveries withdraw earlier copies of these files.
void OutputRender::remove_failed() {
    for (const fs::path& out_file : failed_outputs_) {
        fs::remove(out_file, ec_);
        if (!fs::exists(fs::symlink_status(out_file, ec_))) manifest_.data["failed_files"].push_back(out_file.string());
    }
}

// A resumed day's renamed files and, for scene/take naming, renders no clip owns any more.
void OutputRender::tidy_resumed() {
    for (const auto& e : earlier_) {
        manifest_.data["renamed"].push_back({{"output", label_}, {"old", e.old_name}, {"new", e.new_name}});
        if (!used_.contains(e.old_name)) fs::remove(e.folder / (e.old_name + ext_), ec_);
    }
    if (scene_take_) {
        const auto removed = remove_orphan_renders(folders_, ext_, used_);
        if (!removed.empty()) {
            for (const auto& name : removed) manifest_.data["orphans_removed"].push_back(name);
            manifest_.log(node::i18n::tr("Renders huérfanos borrados ({label}): {names}",
                                         "Orphan renders removed ({label}): {names}",
                                         {{"label", label_}, {"names", joined(removed, ", ")}}));
        }
    }
}

// The output's ALE, its entry in the manifest's renders and the phase's end.
void OutputRender::record() {
    const double seconds = tenth(std::chrono::duration<double>(job_.clock->monotonic() - started_).count());
    Json render_fps = nullptr;
    if (seconds > 0 && job_.frames_total > 0) render_fps = tenth(static_cast<double>(job_.frames_total) / seconds);
    Json ale = nullptr;
    if (!ale_rows_.empty()) {
        std::string day = order_.shoot_day;
        day.erase(std::remove(day.begin(), day.end(), ' '), day.end());
        const fs::path ale_path = output_.target_dir / code_ / order_.shoot_day / base::ascii_upper(folder_label_) /
                                  fmt::format("{}_{}.ale", code_, day);
        ale = order::write_ale(ale_path, ale_rows_, rate_, std::to_string(output_.height > 0 ? output_.height : 1080))
                  .string();
    }
    manifest_.data["renders"].push_back({{"label", output_.label},
                                         {"preset", output_.preset},
                                         {"format", output_.format},
                                         {"codec", output_.codec},
                                         {"target_dir", output_.target_dir.string()},
                                         {"jobs", positions_},
                                         {"reused", reused_},
                                         {"seconds", seconds},
                                         {"render_fps", render_fps},
                                         {"failed", failed_},
                                         {"source_timecode_aligned", aligned_},
                                         {"ale", ale}});
    for (const auto& entry : failed_) manifest_.error(fmt::format("render {}: {}", label_, dict_text(entry)));
    manifest_.end({{"jobs", done_},
                   {"reused", reused_},
                   {"seconds", seconds},
                   {"render_fps", render_fps},
                   {"failed", failed_.size()},
                   {"tc_aligned", aligned_}});
}

Json OutputRender::clip_row(const Clip& c) const {
    static const order::TextRow empty_row;
    const order::TextRow* row = job_.metadata.find(c.clip);
    return detail::ale_row(c.clip, row ? *row : empty_row, c.src_tc, c.mark_in, c.mark_out, c.frames, rate_,
                           c.mpi.get(), order_);
}

}  // namespace

void render_phase(Job& job, const order::Output& output, Timeline& timeline, double rate, RenderRecords& records,
                  const MediaTools& tools) {
    OutputRender(job, output, timeline, rate, records, tools).run();
}

void export_metadata_phase(Job& job) {
    Manifest& manifest = job.manifest;
    const order::DailyOrder& order = job.order;
    manifest.start("export_metadata");
    const std::string name = fmt::format("{}_{}_metadata.csv", order.project, order.shoot_day);
    const fs::path path = order.manifest_path.parent_path() / name;
    bool ok = false;
    if (!base::is_safe_segment(name)) {
        manifest.error(fmt::format("ExportMetadata falló: nombre de archivo no válido {}", base::quote_literal(name)));
    } else {
        try {
            if (!path.parent_path().empty()) fs::create_directories(path.parent_path());
            ok = job.media_pool->ExportMetadata(path.string(), job.video_items);
            if (!ok) manifest.error("ExportMetadata falló: devolvió False");
        } catch (const std::exception& e) {
            manifest.error(fmt::format("ExportMetadata falló: {}", e.what()));
        }
        if (ok) {
            try {
                csv_to_utf8(path);
            } catch (const std::exception& e) {
                manifest.error(fmt::format("ExportMetadata falló: {}", e.what()));
            }
        }
    }
    manifest.end({{"ok", ok}, {"path", ok ? Json(path.string()) : Json(nullptr)}});
}

}  // namespace qz::render_job::resolve_job
