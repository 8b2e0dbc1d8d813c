#include "qz_dailies_node/analysis/arri_meta.hpp"

#include "base/csv.hpp"
#include "base/numbers.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/text_decode.hpp"
#include "base/utf8.hpp"

#include <cairo-pdf.h>
#include <cairo.h>
#include <fmt/format.h>
#include <pango/pangocairo.h>

#include <unistd.h>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

namespace qz::node::arri_meta {
namespace {

namespace fs = std::filesystem;
using base::Error;
using base::OrderedMap;
using base::ValueError;

// ---------------------------------------------------------------------------------------------
// Reading the tool's JSON
// ---------------------------------------------------------------------------------------------

// A value's plain text: strings as they are, other values as JSON writes them (800, 5.0, true).
std::string as_text(const Json* value) {
    if (!value || value->is_null()) return "";
    if (value->is_string()) return value->get<std::string>();
    return base::dump_json(*value);
}

bool truthy(const Json* value) {
    if (!value || value->is_null()) return false;
    if (value->is_boolean()) return value->get<bool>();
    if (value->is_number_integer()) return value->get<std::int64_t>() != 0;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>() != 0;
    if (value->is_number_float()) return value->get<double>() != 0.0;
    if (value->is_string()) return !value->get_ref<const std::string&>().empty();
    return !value->empty();
}

// A value that must be a number: a JSON number or a text that reads as one.
double to_number(std::string_view key, const Json& value) {
    if (value.is_number()) return value.get<double>();
    if (value.is_string())
        if (const auto v = base::parse_real(value.get_ref<const std::string&>())) return *v;
    throw ValueError(fmt::format("valor no numérico en {}: {}", key, base::quote_literal(as_text(&value))));
}

const Json* member(const Json* object, std::string_view key) {
    return object ? base::find_member(*object, key) : nullptr;
}

// A member that must be an object; anything else counts as absent.
const Json* object_member(const Json* object, std::string_view key) {
    const Json* v = member(object, key);
    return v && v->is_object() ? v : nullptr;
}

const Json* set_payload(const Json& set) {
    return set.is_object() ? object_member(&set, "metadataSetPayload") : nullptr;
}

// The clip-based sets, then the descriptive ones.
std::vector<const Json*> all_sets(const Json& meta) {
    std::vector<const Json*> out;
    for (const char* list : {"clipBasedMetadataSets", "descriptiveMetadataSets"}) {
        const Json* sets = member(&meta, list);
        if (!sets || !sets->is_array()) continue;
        for (const auto& set : *sets) out.push_back(&set);
    }
    return out;
}

const Json* frames_of(const Json& meta) {
    const Json* frames = member(object_member(&meta, "frameBasedMetadata"), "frames");
    return frames && frames->is_array() ? frames : nullptr;
}

const Json* frame_sets(const Json& frame) {
    return frame.is_object() ? object_member(&frame, "frameBasedMetadataSets") : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Number forms
// ---------------------------------------------------------------------------------------------

std::string focal_text(double micrometres) {
    return base::format_general(micrometres / 1000.0) + " mm";
}
std::string focus_text(double millimetres) {
    if (millimetres <= 0) return "∞";
    return base::format_fixed(millimetres / 1000.0, 2) + " m";
}
std::string iris_text(double value) {
    return "T" + base::format_fixed(value / 1000.0, 1);
}

// HH:MM:SS:FF of a frame count; hours are not wrapped at 24.
std::string timecode_of(std::int64_t frames, double fps) {
    std::int64_t base = std::isfinite(fps) && std::fabs(fps) < 1e9 ? static_cast<std::int64_t>(std::nearbyint(fps)) : 0;
    if (base <= 0) base = 24;
    frames = std::max<std::int64_t>(frames, 0);
    const std::int64_t ff = frames % base;
    const std::int64_t total_s = frames / base;
    return fmt::format("{:02d}:{:02d}:{:02d}:{:02d}", total_s / 3600, total_s / 60 % 60, total_s % 60, ff);
}

// "n/d" as n ÷ d (a plain number as itself); nullopt when unreadable or d is 0.
std::optional<double> ratio_of(const Json* value) {
    if (!value || value->is_null() || value->is_boolean()) return std::nullopt;
    if (value->is_number()) return value->get<double>();
    if (!value->is_string()) return std::nullopt;
    const std::string& text = value->get_ref<const std::string&>();
    const auto slash = text.find('/');
    if (slash == std::string::npos) return base::parse_real(text);
    const auto n = base::parse_real(std::string_view(text).substr(0, slash));
    const auto d = base::parse_real(std::string_view(text).substr(slash + 1));
    if (!n || !d || *d == 0) return std::nullopt;
    return *n / *d;
}

// A plain header value as the flattened fields show it.
std::string real_text(double v) {
    if (std::fabs(v) >= 1e6) return base::format_fixed(v, 0);
    return base::format_general(v, 4);
}

std::string plain_text(const Json& value) {
    if (value.is_null()) return "";
    if (value.is_boolean()) return value.get<bool>() ? "sí" : "no";
    if (value.is_number_float()) return real_text(value.get<double>());
    if (value.is_string()) return value.get<std::string>();
    return base::dump_json(value);
}

// ---------------------------------------------------------------------------------------------
// Flattening
// ---------------------------------------------------------------------------------------------

bool is_plain(const Json& v) {
    return !v.is_object() && !v.is_array();
}

bool skipped_field(const std::string& key) {
    return std::find(SKIP_FIELDS.begin(), SKIP_FIELDS.end(), key) != SKIP_FIELDS.end();
}

// Emits (path, value) for every plain value; a list of plain values becomes one text value.
void flatten_into(const Json& value, const std::string& path,
                  const std::function<void(const std::string&, const Json&)>& emit) {
    if (value.is_object()) {
        for (const auto& [key, child] : value.items()) {
            if (skipped_field(key)) continue;
            flatten_into(child, path.empty() ? key : path + "." + key, emit);
        }
    } else if (value.is_array()) {
        if (!value.empty() && std::all_of(value.begin(), value.end(), is_plain)) {
            std::string joined;
            bool first = true;
            for (const auto& item : value) {
                if (!first) joined += ", ";
                first = false;
                joined += plain_text(item);
            }
            emit(path, Json(joined));
            return;
        }
        std::size_t i = 0;
        for (const auto& item : value) flatten_into(item, path + "[" + std::to_string(++i) + "]", emit);
    } else {
        emit(path, value);
    }
}

std::string set_name_of(const Json& set) {
    return set.is_object() ? as_text(member(&set, "metadataSetName")) : "";
}

// ---------------------------------------------------------------------------------------------
// Running art-cmd
// ---------------------------------------------------------------------------------------------

// One art-cmd at a time in the process: each run reads a whole camera file.
std::mutex& tool_mutex() {
    static std::mutex m;
    return m;
}

bool usable_program(const fs::path& path) {
    std::error_code ec;
    return !path.empty() && fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

std::string error_tail(const base::ProcessResult& r) {
    const std::string err = base::trim(r.err);
    const std::string text = err.empty() ? base::trim(r.out) : err;
    const auto lines = base::split_lines(text);
    std::string out;
    for (std::size_t i = lines.size() > 3 ? lines.size() - 3 : 0; i < lines.size(); ++i) {
        if (!out.empty()) out += " | ";
        out += base::trim(lines[i]);
    }
    return out;
}

Json run_export(const fs::path& tool, const fs::path& clip, const fs::path& output,
                const std::vector<std::string>& extra, std::chrono::seconds timeout) {
    std::vector<std::string> argv = {tool.string(), "export", "--input", clip.string(), "--output", output.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    base::ProcessResult r;
    {
        std::lock_guard lock(tool_mutex());
        try {
            r = base::run_process(argv, {.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout)});
        } catch (const Error& e) {
            throw ExportError(fmt::format("art-cmd export falló: {}", e.what()));
        }
    }
    if (r.timed_out)
        throw ExportTimeout(fmt::format("art-cmd export no respondió en {} s: {}", timeout.count(), clip.string()));
    const int status = r.signal ? -r.signal : r.exit_code;
    std::error_code ec;
    if (status != 0 || !fs::exists(output, ec))
        throw ExportError(fmt::format("art-cmd export falló ({}): {}", status, error_tail(r)));
    Json meta;
    try {
        meta = base::read_json_file(output);
    } catch (const Error& e) {
        throw ExportError(fmt::format("art-cmd export ilegible: {}", e.what()));
    }
    if (!meta.is_object())
        throw ExportError(fmt::format("art-cmd export ilegible: {}: no es un objeto JSON", output.string()));
    return meta;
}

// Removes a sampled export's file however its export ends.
class RemoveOnExit {
public:
    explicit RemoveOnExit(fs::path path) : path_(std::move(path)) {}
    ~RemoveOnExit() {
        std::error_code ec;
        fs::remove(path_, ec);
    }
    RemoveOnExit(const RemoveOnExit&) = delete;
    RemoveOnExit& operator=(const RemoveOnExit&) = delete;

private:
    fs::path path_;
};

Json& object_at(Json& parent, const char* key) {
    Json& child = parent[key];
    if (!child.is_object()) child = Json::object();
    return child;
}

// ---------------------------------------------------------------------------------------------
// Record fields by name
// ---------------------------------------------------------------------------------------------

using Getter = std::function<Json(const ClipMeta&)>;

Json ranges_json(const OrderedMap<std::string>& ranges) {
    if (ranges.empty()) return "";
    Json j = Json::object();
    for (const auto& [k, v] : ranges) j[k] = v;
    return base::dump_json(j);
}

const std::vector<std::pair<std::string, Getter>>& record_fields() {
#define QZ_FIELD(name)                                        \
    {                                                         \
#name, [](const ClipMeta& c) { return Json(c.name); } \
    }
    static const std::vector<std::pair<std::string, Getter>> fields = {
        QZ_FIELD(clip),
        QZ_FIELD(reel),
        QZ_FIELD(camera_index),
        QZ_FIELD(scene),
        QZ_FIELD(take),
        QZ_FIELD(circle),
        QZ_FIELD(shoot_day),
        QZ_FIELD(start_tc),
        QZ_FIELD(frames),
        QZ_FIELD(fps),
        QZ_FIELD(duration),
        QZ_FIELD(created),
        QZ_FIELD(codec),
        QZ_FIELD(resolution),
        QZ_FIELD(camera_model),
        QZ_FIELD(camera_serial),
        QZ_FIELD(camera_software),
        QZ_FIELD(lens),
        QZ_FIELD(lens_serial),
        QZ_FIELD(focal_mm),
        QZ_FIELD(focus_m),
        QZ_FIELD(iris),
        QZ_FIELD(ei),
        QZ_FIELD(shutter),
        QZ_FIELD(nd),
        QZ_FIELD(wb_k),
        QZ_FIELD(tint),
        QZ_FIELD(look),
        QZ_FIELD(look_applied),
        QZ_FIELD(frameline),
        QZ_FIELD(medium),
        QZ_FIELD(medium_serial),
        QZ_FIELD(tilt),
        QZ_FIELD(production),
        QZ_FIELD(director),
        QZ_FIELD(dp),
        {"ranges", [](const ClipMeta& c) { return ranges_json(c.ranges); }},
    };
#undef QZ_FIELD
    return fields;
}

const Getter& getter_of(std::string_view field) {
    static const std::unordered_map<std::string, const Getter*> index = [] {
        std::unordered_map<std::string, const Getter*> m;
        for (const auto& [name, get] : record_fields()) m.emplace(name, &get);
        return m;
    }();
    const auto it = index.find(std::string(field));
    if (it == index.end()) throw base::LookupError(fmt::format("campo desconocido: {}", field));
    return *it->second;
}

// A cell of the CSV or the report.
std::string cell_text(const Json& value) {
    if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return "";
    return base::dump_json(value);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Public: records
// ---------------------------------------------------------------------------------------------

Json ClipMeta::as_dict() const {
    Json out = Json::object();
    for (const auto& [name, get] : record_fields()) out[name] = get(*this);
    for (const auto& [key, value] : fields) out[key] = value;
    return out;
}

std::string field_text(const ClipMeta& clip, std::string_view field) {
    return cell_text(getter_of(field)(clip));
}

// ---------------------------------------------------------------------------------------------
// Public: finding the tool, counting frames, exporting
// ---------------------------------------------------------------------------------------------

std::optional<fs::path> find_art_cmd(const std::optional<fs::path>& work_dir) {
    if (const char* env = std::getenv(ART_ENV)) {
        if (!*env) return std::nullopt;
        const fs::path p = base::expand_user(env);
        if (usable_program(p)) return p;
        return std::nullopt;
    }
    if (work_dir) {
        const fs::path p = base::expand_user(*work_dir) / "tools" / "art-cmd" / "bin" / "art-cmd";
        if (usable_program(p)) return p;
    }
    for (const auto& candidate : ART_CANDIDATES) {
        const fs::path p = base::expand_user(candidate);
        if (usable_program(p)) return p;
    }
    const char* path_env = std::getenv("PATH");
    std::string_view rest = path_env ? path_env : "";
    while (path_env) {
        const auto colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        const fs::path p = fs::path(dir.empty() ? "." : std::string(dir)) / "art-cmd";
        if (usable_program(p)) return fs::absolute(p);
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

bool is_arri_clip(const fs::path& path) {
    const std::string ext = base::ascii_lower(path.extension().string());
    return std::find(ARRI_EXT.begin(), ARRI_EXT.end(), ext) != ARRI_EXT.end();
}

std::optional<std::int64_t> clip_frame_count(const fs::path& clip) {
    const auto prober = base::find_program("ffprobe");
    if (!prober) return std::nullopt;
    // "file:" and an absolute path: a name like "-i" or "concat:a|b" stays a file name.
    const std::string target = "file:" + fs::absolute(clip).lexically_normal().string();
    base::ProcessResult r;
    try {
        r = base::run_process({prober->string(), "-v", "error", "-select_streams", "v:0", "-show_entries",
                               "stream=duration_ts", "-of", "csv=p=0", target},
                              {.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(FRAME_COUNT_TIMEOUT)});
    } catch (const Error&) {
        return std::nullopt;
    }
    if (r.timed_out) return std::nullopt;
    const auto lines = base::split_lines(r.out);
    if (lines.empty()) return std::nullopt;
    // The first CSV field: ffprobe appends empty sections (an MXF's side data) as more fields.
    const std::string_view line = lines.front();
    const auto n = base::parse_int(line.substr(0, line.find(',')));
    if (!n || *n <= 0) return std::nullopt;
    return n;
}

std::vector<std::int64_t> sample_frames(std::int64_t frame_count) {
    std::set<std::int64_t> frames;
    if (frame_count < 1) return {};
    const std::int64_t last = frame_count - 1;
    for (const double p : SAMPLE_POINTS)
        frames.insert(std::min(last, static_cast<std::int64_t>(std::nearbyint(p * static_cast<double>(last)))));
    return {frames.begin(), frames.end()};
}

Json export_clip_metadata(const fs::path& art_cmd, const fs::path& clip, const fs::path& output,
                          std::chrono::seconds timeout) {
    const fs::path tool = fs::absolute(art_cmd).lexically_normal();
    const fs::path input = fs::absolute(clip).lexically_normal();
    const fs::path out = fs::absolute(output).lexically_normal();
    if (out.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(out.parent_path(), ec);
        if (ec) throw Error(fmt::format("no se pudo crear {}: {}", out.parent_path().string(), ec.message()));
    }

    const char* full = std::getenv(ART_FULL_ENV);
    if (full && std::string_view(full) == "1") return run_export(tool, input, out, {}, timeout);

    const auto count = clip_frame_count(input);
    Json meta = run_export(tool, input, out, {"--duration", "1"}, timeout);
    if (!count) return meta;

    Json& frames = object_at(meta, "frameBasedMetadata")["frames"];
    if (!frames.is_array()) frames = Json::array();
    std::string stem = out.string();
    if (stem.size() > 5 && stem.ends_with(".json")) stem.resize(stem.size() - 5);
    // Only frames whose export worked are listed, so the list pairs with the frames held.
    Json read = Json::array({0});
    for (const std::int64_t frame : sample_frames(*count)) {
        if (frame == 0) continue;
        const fs::path sample_path = fmt::format("{}.f{}.json", stem, frame);
        const RemoveOnExit remove(sample_path);
        Json sample;
        try {
            sample =
                run_export(tool, input, sample_path, {"--start", std::to_string(frame), "--duration", "1"}, timeout);
        } catch (const ExportError&) {
            continue;
        }
        if (const Json* more = frames_of(sample))
            for (const auto& f : *more) frames.push_back(f);
        read.push_back(frame);
    }
    if (Json* sets = meta.contains("clipBasedMetadataSets") ? &meta["clipBasedMetadataSets"] : nullptr;
        sets && sets->is_array()) {
        for (auto& set : *sets) {
            if (!set.is_object() || set_name_of(set) != "Clip Info") continue;
            object_at(set, "metadataSetPayload")["clipDuration"] = *count;
        }
    }
    object_at(meta, "arriJsonHeader")["qzSampledFrames"] = std::move(read);
    base::write_file_atomic(out, base::dump_json(meta, {.ensure_ascii = true}));
    return meta;
}

// ---------------------------------------------------------------------------------------------
// Public: summarising and flattening
// ---------------------------------------------------------------------------------------------

ClipMeta summarize(const Json& meta, const std::optional<std::string>& shoot_day) {
    std::map<std::string, const Json*> sets;
    for (const Json* set : all_sets(meta)) {
        const std::string name = set_name_of(*set);
        if (name.empty() || name == "Custom 3D LUT Design Data") continue;
        const Json* payload = set_payload(*set);
        if (!payload) continue;
        sets.emplace(name, payload);  // the first of a name wins
    }
    const auto set = [&](const char* name) -> const Json* {
        const auto it = sets.find(name);
        return it == sets.end() ? nullptr : it->second;
    };
    const Json* frames = frames_of(meta);
    const Json* first = frames && !frames->empty() ? &frames->front() : nullptr;
    const Json* first_sets = first ? frame_sets(*first) : nullptr;
    const auto frame_set = [&](const char* name) { return object_member(first_sets, name); };
    const auto number = [](const Json* payload, const char* key) -> std::optional<double> {
        const Json* v = member(payload, key);
        if (!v) return std::nullopt;
        return to_number(key, *v);
    };

    const Json* slate = set("Slate Info");
    const Json* info = set("Clip Info");
    const Json* camera = set("Camera Device");
    const Json* lens_device = set("Lens Device");
    const Json* color = set("Color");
    const Json* medium = set("Recording Medium");
    const Json* frame_line = set("Frame Line");
    const Json* lens_state = frame_set("Lens State");
    const Json* sensor = frame_set("Sensor State");
    const Json* white = frame_set("White Balance");

    ClipMeta m;
    m.clip = as_text(member(slate, "clipName"));
    if (m.clip.empty()) {
        const std::string file = as_text(member(object_member(&meta, "arriJsonHeader"), "mxfFileName"));
        m.clip = base::split_ext(file).first;
    }
    m.reel = as_text(member(slate, "reelName"));
    m.camera_index = as_text(member(slate, "cameraIndex"));
    while (!m.camera_index.empty() && m.camera_index.back() == '_') m.camera_index.pop_back();
    m.scene = as_text(member(slate, "scene"));
    m.take = as_text(member(slate, "take"));
    m.circle = truthy(member(slate, "circleTake"));
    if (shoot_day && !shoot_day->empty()) {
        m.shoot_day = *shoot_day;
    } else if (truthy(member(slate, "shootingDay"))) {
        m.shoot_day = as_text(member(slate, "shootingDay"));
    }
    m.start_tc = first ? as_text(member(first, "timecode")) : "";

    if (const auto d = number(info, "clipDuration"); d && *d >= 1) {
        if (!std::isfinite(*d) || *d > 9e18)
            throw ValueError(fmt::format("valor no numérico en clipDuration: {}",
                                         base::quote_literal(as_text(member(info, "clipDuration")))));
        m.frames = static_cast<std::int64_t>(std::nearbyint(*d));
    } else {
        m.frames = frames ? static_cast<std::int64_t>(frames->size()) : 0;
    }
    const std::optional<double> rate = ratio_of(member(set("Project Rate"), "timebase"));
    const double fps = rate && std::isfinite(*rate) && *rate > 0 ? *rate : 0.0;
    if (fps > 0) {
        m.fps = base::format_general(fps);
        m.duration = timecode_of(m.frames, fps);
    }
    m.created = as_text(member(info, "clipCreationTime"));
    for (const char* key : {"videoCodec", "arriRawPictureEssenceCoding"}) {
        const std::string v = as_text(member(info, key));
        if (v.empty()) continue;
        if (!m.codec.empty()) m.codec += " · ";
        m.codec += v;
    }
    if (const Json* size = object_member(set("Image Size"), "storedSize"))
        m.resolution = as_text(member(size, "width")) + " × " + as_text(member(size, "height"));
    m.camera_model = as_text(member(camera, "cameraModel"));
    m.camera_serial = as_text(member(camera, "cameraSerialNumber"));
    m.camera_software = as_text(member(camera, "cameraSoftwarePackageName"));
    m.lens = as_text(member(lens_device, "lensModel"));
    m.lens_serial = as_text(member(lens_device, "lensSerialNumber"));
    if (const auto v = number(lens_state, "lensFocalLength")) m.focal_mm = focal_text(*v);
    if (const auto v = number(lens_state, "lensFocusDistanceMetric")) m.focus_m = focus_text(*v);
    if (const auto v = number(lens_state, "lensIris")) m.iris = iris_text(*v);
    if (truthy(member(sensor, "exposureIndex"))) m.ei = as_text(member(sensor, "exposureIndex"));
    if (const Json* exposure = member(sensor, "exposureTime")) {
        const std::optional<double> t =
            exposure->is_string() && exposure->get_ref<const std::string&>().find('/') != std::string::npos
                ? ratio_of(exposure)
                : std::nullopt;
        if (t && fps > 0)
            m.shutter = base::format_general(360.0 * fps * *t) + "°";
        else
            m.shutter = as_text(exposure);
    }
    if (const auto v = number(frame_set("Filter"), "ndFilterDensity")) m.nd = base::format_fixed(*v, 1);
    if (truthy(member(white, "colorTemperature"))) m.wb_k = as_text(member(white, "colorTemperature"));
    if (const auto v = number(white, "whiteBalanceTint")) m.tint = base::format_general(*v);
    m.look = as_text(member(object_member(color, "lookInfo"), "lookFilename"));
    m.look_applied = truthy(member(color, "lookApplied"));
    if (const Json* rects = member(frame_line, "framelineRect"); rects && rects->is_array()) {
        for (const auto& rect : *rects) {
            const std::string name = rect.is_object() ? as_text(member(&rect, "framelineRectName")) : "";
            if (name.empty()) continue;
            if (!m.frameline.empty()) m.frameline += ", ";
            m.frameline += name;
        }
    }
    if (m.frameline.empty()) m.frameline = as_text(member(frame_line, "framelineFilename"));
    m.medium = as_text(member(medium, "mediumType"));
    m.medium_serial = as_text(member(medium, "mediumSerialNumber"));
    if (const auto v = number(object_member(frame_set("Positional"), "orientation"), "tilt"))
        m.tilt = base::format_fixed(*v, 1) + "°";
    m.production = as_text(member(slate, "production"));
    m.director = as_text(member(slate, "director"));
    m.dp = as_text(member(slate, "cinematographer"));

    struct Tracked {
        const char* key;
        const char* label;
        std::string (*format)(double);
    };
    static constexpr Tracked tracked[] = {{"lensFocusDistanceMetric", "focus", focus_text},
                                          {"lensIris", "iris", iris_text},
                                          {"lensFocalLength", "focal", focal_text}};
    for (const auto& t : tracked) {
        std::optional<double> lo, hi;
        if (frames) {
            for (const auto& frame : *frames) {
                const Json* v = member(object_member(frame_sets(frame), "Lens State"), t.key);
                if (!v) continue;
                const double x = to_number(t.key, *v);
                lo = lo ? std::min(*lo, x) : x;
                hi = hi ? std::max(*hi, x) : x;
            }
        }
        if (lo && *hi != *lo) m.ranges.set(t.label, t.format(*lo) + " – " + t.format(*hi));
    }
    m.fields = flatten_fields(meta);
    return m;
}

OrderedMap<std::string> flatten_fields(const Json& meta) {
    OrderedMap<std::string> out;
    std::map<std::string, int> seen;
    for (const Json* set : all_sets(meta)) {
        if (!set->is_object()) continue;
        std::string name = set_name_of(*set);
        if (name.empty()) name = "?";
        if (std::find(SKIP_SETS.begin(), SKIP_SETS.end(), name) != SKIP_SETS.end()) continue;
        const Json* payload = set_payload(*set);
        if (!payload) continue;
        const int n = ++seen[name];
        const std::string label = n > 1 ? fmt::format("{} {}", name, n) : name;
        flatten_into(*payload, "",
                     [&](const std::string& path, const Json& v) { out.set(label + " · " + path, plain_text(v)); });
    }

    const Json* frames = frames_of(meta);
    if (!frames || frames->empty()) return out;
    std::vector<std::string> paths;
    if (const Json* first = frame_sets(frames->front())) {
        flatten_into(*first, "", [&](const std::string& path, const Json& v) {
            if (path == "Checksum Dynamic.checksumValue") return;
            if (!out.contains("Cuadro · " + path)) paths.push_back(path);
            out.set("Cuadro · " + path, plain_text(v));
        });
    }
    // Every frame's numbers by path, for the ranges.
    std::vector<std::unordered_map<std::string, double>> numbers(frames->size());
    for (std::size_t i = 0; i < frames->size(); ++i) {
        if (const Json* sets = frame_sets((*frames)[i]))
            flatten_into(*sets, "", [&](const std::string& path, const Json& v) {
                if (v.is_number()) numbers[i][path] = v.get<double>();
            });
    }
    for (const auto& path : paths) {
        std::optional<double> lo, hi;
        bool every = true;
        for (const auto& frame : numbers) {
            const auto it = frame.find(path);
            if (it == frame.end()) {
                every = false;
                break;
            }
            lo = lo ? std::min(*lo, it->second) : it->second;
            hi = hi ? std::max(*hi, it->second) : it->second;
        }
        if (every && lo && *hi != *lo)
            out.set("Cuadro · " + path + " (rango)", real_text(*lo) + " – " + real_text(*hi));
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Public: the day CSV
// ---------------------------------------------------------------------------------------------

fs::path write_day_csv(const fs::path& path, const std::vector<ClipMeta>& clips) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::vector<std::string> header = CSV_COLUMNS;
    std::set<std::string> known(header.begin(), header.end());
    for (const auto& c : clips)
        for (const auto& [key, value] : c.fields)
            if (known.insert(key).second) header.push_back(key);
    std::string text = base::format_csv_row(header);
    // The cells of as_dict, looked up by column without building it for every clip.
    std::vector<const Getter*> getters;
    for (const auto& column : header) {
        const auto it = std::find_if(record_fields().begin(), record_fields().end(),
                                     [&](const auto& f) { return f.first == column; });
        getters.push_back(it == record_fields().end() ? nullptr : &it->second);
    }
    for (const auto& c : clips) {
        base::CsvRow cells;
        cells.reserve(header.size());
        for (std::size_t i = 0; i < header.size(); ++i) {
            if (getters[i]) {
                cells.push_back(cell_text((*getters[i])(c)));
            } else {
                const std::string* v = c.fields.find(header[i]);
                cells.push_back(v ? *v : std::string());
            }
        }
        text += base::format_csv_row(cells);
    }
    base::write_file_atomic(path, text);
    return path;
}

// ---------------------------------------------------------------------------------------------
// The PDF: cairo's PDF surface, text laid out by Pango (measured, wrapped, glyph fallback)
// ---------------------------------------------------------------------------------------------

namespace {

constexpr double CM = 72.0 / 2.54;
constexpr double PAGE_W = 29.7 * CM;
constexpr double PAGE_H = 21.0 * CM;
constexpr double MARGIN_X = 1.5 * CM;
constexpr double MARGIN_TOP = 1.4 * CM;
constexpr double MARGIN_BOTTOM = 1.6 * CM;
constexpr double CONTENT_W = PAGE_W - 3.0 * CM;
// Liberation has Helvetica's and Courier's metrics; DejaVu where it is missing.
constexpr const char* SANS = "Liberation Sans,DejaVu Sans";
constexpr const char* MONO = "Liberation Mono,DejaVu Sans Mono";

struct Rgb {
    double r, g, b;
};
constexpr Rgb rgb(unsigned v) {
    return {((v >> 16) & 255) / 255.0, ((v >> 8) & 255) / 255.0, (v & 255) / 255.0};
}
constexpr Rgb INK = rgb(0x000000);
constexpr Rgb MUTED = rgb(0x4A5258);
constexpr Rgb HEAD_BG = rgb(0xEEECD9);
constexpr Rgb HEAD_LINE = rgb(0x1A1C1E);
constexpr Rgb RULE = rgb(0xD4CFC0);
constexpr Rgb GROUP_BG = rgb(0xF6F4EA);
constexpr Rgb META_RULE = rgb(0xE4E0D0);

struct Run {
    std::string text;
    bool mono = false;
    bool bold = false;
};
using Cell = std::vector<Run>;

Cell plain_cell(std::string text, bool mono = false, bool bold = false) {
    return {Run{std::move(text), mono, bold}};
}

struct TextStyle {
    double size;
    double leading;
    Rgb color = INK;
};

struct RowStyle {
    std::optional<Rgb> background;
    double rule_width = 0;
    Rgb rule_color = RULE;
    double pad_top = 0;
    double pad_bottom = 0;
};

struct Row {
    std::vector<Cell> cells;
    RowStyle style;
    //! Goes to the next page with the row after it rather than end a page alone (a group row).
    bool keep_with_next = false;
};

struct TableShape {
    std::vector<double> widths;  //!< points
    TextStyle text;
    double pad_x = 3;
};

// Camera text goes to Pango as plain text (never markup); Pango takes valid UTF-8 without NUL.
std::string pango_text(std::string_view text) {
    std::string clean = base::sanitize_utf8(text);
    std::string out;
    out.reserve(clean.size());
    for (const char c : clean) {
        if (c == '\0')
            out += "\xEF\xBF\xBD";
        else
            out += c;
    }
    return out;
}

using LayoutPtr = std::unique_ptr<PangoLayout, void (*)(gpointer)>;

// One cell laid out: its lines, each placed in a slot of the table's leading.
struct Laid {
    LayoutPtr layout{nullptr, g_object_unref};
    std::vector<PangoLayoutLine*> lines;  // owned by the layout
    std::vector<double> baselines;        // within a slot
    std::size_t line_count() const { return lines.empty() ? 1 : lines.size(); }
};
using LaidRef = std::shared_ptr<const Laid>;

cairo_status_t append_bytes(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

class Document {
public:
    Document(const std::string& title, const std::string& author, std::string footer_left)
        : footer_left_(std::move(footer_left)) {
        surface_ = cairo_pdf_surface_create_for_stream(append_bytes, &bytes_, PAGE_W, PAGE_H);
        cairo_pdf_surface_set_metadata(surface_, CAIRO_PDF_METADATA_TITLE, pango_text(title).c_str());
        cairo_pdf_surface_set_metadata(surface_, CAIRO_PDF_METADATA_AUTHOR, pango_text(author).c_str());
        cr_ = cairo_create(surface_);
        fontmap_ = pango_cairo_font_map_new();
        context_ = pango_font_map_create_context(fontmap_);
        cairo_font_options_t* options = cairo_font_options_create();
        cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
        cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
        pango_cairo_context_set_font_options(context_, options);
        cairo_font_options_destroy(options);
        pango_cairo_update_context(cr_, context_);
        begin_page();
    }
    ~Document() {
        if (context_) g_object_unref(context_);
        if (fontmap_) g_object_unref(fontmap_);
        if (cr_) cairo_destroy(cr_);
        if (surface_) cairo_surface_destroy(surface_);
    }
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    //! The finished PDF's bytes.
    std::string finish() {
        cairo_surface_finish(surface_);
        const cairo_status_t status = cairo_surface_status(surface_);
        if (status != CAIRO_STATUS_SUCCESS)
            throw Error(fmt::format("no se pudo generar el PDF: {}", cairo_status_to_string(status)));
        return std::move(bytes_);
    }

    void space(double points) { y_ = std::min(y_ + points, PAGE_H - MARGIN_BOTTOM); }

    void page_break() {
        if (!blank_) new_page();
    }

    //! Starts a new page unless `points` still fit on this one.
    void keep(double points) {
        if (!blank_ && points > room()) new_page();
    }

    void paragraph(const Cell& cell, const TextStyle& style) {
        table({.widths = {CONTENT_W}, .text = style, .pad_x = 0}, nullptr, {Row{{cell}, {}}});
    }

    //! Rows in columns, the header (when given) drawn again on every page the table reaches. A
    //! row that does not fit goes to the next page; one taller than a whole page continues
    //! there line by line.
    void table(const TableShape& shape, const Row* header, const std::vector<Row>& rows) {
        double width = 0;
        for (const double w : shape.widths) width += w;
        std::vector<LaidRef> head;
        double head_h = 0;
        if (header) {
            head = lay_row(shape, *header);
            head_h = height(shape, *header, head);
        }
        const auto draw_header = [&] {
            if (header) draw(shape, width, header->style, head, std::vector<std::size_t>(head.size(), 0), SIZE_MAX);
        };
        double first_h = 0;
        std::vector<LaidRef> first;
        if (!rows.empty()) {
            first = lay_row(shape, rows.front());
            first_h = height(shape, rows.front(), first);
        }
        if (head_h + first_h > room()) page_break();
        draw_header();
        bool fresh = true;
        for (std::size_t r = 0; r < rows.size(); ++r) {
            const Row& row = rows[r];
            std::vector<LaidRef> laid = r == 0 ? std::move(first) : lay_row(shape, row);
            const double h = height(shape, row, laid);
            double need = h;
            if (row.keep_with_next && r + 1 < rows.size()) {
                // The next row goes to a new page when it does not fit under this one; this row goes with it.
                need += height(shape, rows[r + 1], lay_row(shape, rows[r + 1]));
            }
            if (need > room() && !fresh) {
                new_page();
                draw_header();
                fresh = true;
            }
            // A row kept with the next one at the top of a page leaves the page fresh for it, so
            // a next row taller than the page continues from here instead of moving once more.
            fresh = fresh && row.keep_with_next;
            std::vector<std::size_t> next(laid.size(), 0);
            const double pads = row.style.pad_top + row.style.pad_bottom;
            while (true) {
                const double fit = std::floor((room() - pads) / shape.text.leading + 1e-9);
                const std::size_t lines = fit < 1 ? 1 : static_cast<std::size_t>(fit);
                draw(shape, width, row.style, laid, next, lines);
                bool done = true;
                for (std::size_t i = 0; i < laid.size(); ++i) {
                    next[i] = std::min(laid[i]->line_count(), next[i] + lines);
                    done = done && next[i] >= laid[i]->line_count();
                }
                if (done) break;
                new_page();
                draw_header();
            }
        }
    }

    //! Width of a single line of text in the style.
    double text_width(const std::string& text, double size) {
        Laid l = lay(plain_cell(text), {size, size * 1.2}, -1);
        if (!l.layout) return 0;
        PangoRectangle logical;
        pango_layout_get_extents(l.layout.get(), nullptr, &logical);
        return static_cast<double>(logical.width) / PANGO_SCALE;
    }

private:
    double room() const { return PAGE_H - MARGIN_BOTTOM - y_; }

    void new_page() {
        cairo_show_page(cr_);
        begin_page();
    }

    void begin_page() {
        ++page_;
        y_ = MARGIN_TOP;
        blank_ = true;
        const double baseline = PAGE_H - 1.1 * CM;
        const std::string right = fmt::format("Página {}", page_);
        show_line(footer_left_, MARGIN_X, baseline, 7.5, MUTED);
        show_line(right, PAGE_W - MARGIN_X - text_width(right, 7.5), baseline, 7.5, MUTED);
    }

    void show_line(const std::string& text, double x, double baseline, double size, Rgb color) {
        Laid l = lay(plain_cell(text), {size, size * 1.2, color}, -1);
        if (l.lines.empty()) return;
        cairo_move_to(cr_, x, baseline);
        pango_cairo_show_layout_line(cr_, l.lines.front());
    }

    PangoFontDescription* font(double size) {
        PangoFontDescription* desc = pango_font_description_from_string(SANS);
        pango_font_description_set_absolute_size(desc, size * PANGO_SCALE);
        return desc;
    }

    // width < 0: one line, no wrapping.
    Laid lay(const Cell& cell, const TextStyle& style, double width) {
        Laid out;
        std::string text;
        PangoAttrList* attrs = pango_attr_list_new();
        for (const auto& run : cell) {
            const auto start = static_cast<guint>(text.size());
            text += pango_text(run.text);
            const auto end = static_cast<guint>(text.size());
            if (start == end) continue;
            if (run.mono) {
                PangoAttribute* a = pango_attr_family_new(MONO);
                a->start_index = start;
                a->end_index = end;
                pango_attr_list_insert(attrs, a);
            }
            if (run.bold) {
                PangoAttribute* a = pango_attr_weight_new(PANGO_WEIGHT_BOLD);
                a->start_index = start;
                a->end_index = end;
                pango_attr_list_insert(attrs, a);
            }
        }
        // Colour by attribute too, over the whole text: camera text is never parsed as markup.
        const auto channel = [](double v) { return static_cast<guint16>(std::lround(v * 65535.0)); };
        pango_attr_list_insert(
            attrs, pango_attr_foreground_new(channel(style.color.r), channel(style.color.g), channel(style.color.b)));
        if (text.empty()) {
            pango_attr_list_unref(attrs);
            return out;
        }
        out.layout.reset(pango_layout_new(context_));
        PangoLayout* layout = out.layout.get();
        PangoFontDescription* desc = font(style.size);
        pango_layout_set_font_description(layout, desc);
        pango_font_description_free(desc);
        if (width >= 0) {
            pango_layout_set_width(layout, static_cast<int>(std::max(1.0, width) * PANGO_SCALE));
            pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
        }
        pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
        pango_layout_set_attributes(layout, attrs);
        pango_attr_list_unref(attrs);
        for (GSList* l = pango_layout_get_lines_readonly(layout); l; l = l->next) {
            auto* line = static_cast<PangoLayoutLine*>(l->data);
            PangoRectangle logical;
            pango_layout_line_get_extents(line, nullptr, &logical);
            const double ascent = -static_cast<double>(logical.y) / PANGO_SCALE;
            const double h = static_cast<double>(logical.height) / PANGO_SCALE;
            out.lines.push_back(line);
            out.baselines.push_back((style.leading - h) / 2 + ascent);
        }
        return out;
    }

    // Days repeat most values from clip to clip (models, lenses, the same EI), so a text laid out
    // once at a size and width is drawn again from the same layout.
    LaidRef cached(const Cell& cell, const TextStyle& style, double width) {
        static const LaidRef empty = std::make_shared<const Laid>();
        if (cell.empty() || (cell.size() == 1 && cell.front().text.empty())) return empty;
        std::string key = fmt::format("{}|{}|{}|{}|{}|{}", style.size, style.leading, width, style.color.r,
                                      style.color.g, style.color.b);
        for (const auto& run : cell) {
            key += run.mono ? "\x01" : "\x02";
            key += run.bold ? "\x01" : "\x02";
            key += run.text;
            key += '\0';
        }
        if (const auto it = cache_.find(key); it != cache_.end()) return it->second;
        if (cache_.size() >= CACHE_LIMIT) cache_.clear();
        auto laid = std::make_shared<const Laid>(lay(cell, style, width));
        cache_.emplace(std::move(key), laid);
        return laid;
    }

    std::vector<LaidRef> lay_row(const TableShape& shape, const Row& row) {
        std::vector<LaidRef> out;
        out.reserve(shape.widths.size());
        for (std::size_t i = 0; i < shape.widths.size(); ++i) {
            static const Cell empty;
            const Cell& cell = i < row.cells.size() ? row.cells[i] : empty;
            out.push_back(cached(cell, shape.text, shape.widths[i] - 2 * shape.pad_x));
        }
        return out;
    }

    static double height(const TableShape& shape, const Row& row, const std::vector<LaidRef>& laid) {
        std::size_t lines = 1;
        for (const auto& l : laid) lines = std::max(lines, l->line_count());
        return row.style.pad_top + static_cast<double>(lines) * shape.text.leading + row.style.pad_bottom;
    }

    // Draws at most `count` lines of every cell from its line `from[i]`, as one band of the row.
    void draw(const TableShape& shape, double width, const RowStyle& style, const std::vector<LaidRef>& laid,
              const std::vector<std::size_t>& from, std::size_t count) {
        std::size_t band = 1;
        for (std::size_t i = 0; i < laid.size(); ++i) {
            const std::size_t left = laid[i]->line_count() > from[i] ? laid[i]->line_count() - from[i] : 0;
            band = std::max(band, std::min(left, count));
        }
        const double h = style.pad_top + static_cast<double>(band) * shape.text.leading + style.pad_bottom;
        if (style.background) {
            cairo_set_source_rgb(cr_, style.background->r, style.background->g, style.background->b);
            cairo_rectangle(cr_, MARGIN_X, y_, width, h);
            cairo_fill(cr_);
        }
        double x = MARGIN_X;
        for (std::size_t i = 0; i < laid.size(); ++i) {
            const Laid& l = *laid[i];
            for (std::size_t j = from[i]; j < l.lines.size() && j < from[i] + band; ++j) {
                cairo_move_to(
                    cr_, x + shape.pad_x,
                    y_ + style.pad_top + static_cast<double>(j - from[i]) * shape.text.leading + l.baselines[j]);
                pango_cairo_show_layout_line(cr_, l.lines[j]);
            }
            x += shape.widths[i];
        }
        if (style.rule_width > 0) {
            cairo_set_source_rgb(cr_, style.rule_color.r, style.rule_color.g, style.rule_color.b);
            cairo_set_line_width(cr_, style.rule_width);
            cairo_move_to(cr_, MARGIN_X, y_ + h);
            cairo_line_to(cr_, MARGIN_X + width, y_ + h);
            cairo_stroke(cr_);
        }
        y_ += h;
        blank_ = false;
    }

    static constexpr std::size_t CACHE_LIMIT = 4096;

    std::string bytes_;
    std::string footer_left_;
    std::unordered_map<std::string, LaidRef> cache_;
    cairo_surface_t* surface_ = nullptr;
    cairo_t* cr_ = nullptr;
    PangoFontMap* fontmap_ = nullptr;
    PangoContext* context_ = nullptr;
    double y_ = MARGIN_TOP;
    int page_ = 0;
    bool blank_ = true;
};

std::string common_of(const std::vector<const ClipMeta*>& clips, std::string_view field) {
    const Getter& get = getter_of(field);
    std::set<std::string> values;
    for (const ClipMeta* c : clips) {
        std::string v = cell_text(get(*c));
        if (!v.empty()) values.insert(std::move(v));
    }
    std::string out;
    for (const auto& v : values) {
        if (!out.empty()) out += ", ";
        out += v;
    }
    return out;
}

std::string or_dash(const std::string& text) {
    return text.empty() ? "—" : text;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += sep;
        out += item;
    }
    return out;
}

std::string local_minutes(const base::Clock& clock) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(clock.now()).time_since_epoch().count();
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    ::tzset();
    ::localtime_r(&t, &tm);
    char buffer[96];
    const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M %Z", &tm);
    return base::trim(std::string_view(buffer, n));
}

}  // namespace

std::string _common(const std::vector<ClipMeta>& clips, std::string_view field) {
    std::vector<const ClipMeta*> all;
    for (const auto& c : clips) all.push_back(&c);
    return common_of(all, field);
}

fs::path write_day_report_pdf(const fs::path& path, const std::vector<ClipMeta>& records, std::string_view project,
                              std::string_view shoot_day, std::string_view generated_by, int clips_per_table,
                              const base::Clock& clock) {
    if (clips_per_table < 1) throw ValueError(fmt::format("clips_per_table debe ser al menos 1: {}", clips_per_table));
    if (path.has_parent_path()) fs::create_directories(path.parent_path());

    std::vector<const ClipMeta*> clips;
    for (const auto& c : records) clips.push_back(&c);
    std::stable_sort(clips.begin(), clips.end(), [](const ClipMeta* a, const ClipMeta* b) {
        return std::tie(a->camera_index, a->clip) < std::tie(b->camera_index, b->clip);
    });

    // Day values.
    std::int64_t total = 0;
    for (const ClipMeta* c : clips) total += c->frames;
    double rate = 24.0;
    for (const ClipMeta* c : clips) {
        if (c->fps.empty()) continue;
        if (const auto v = base::parse_real(c->fps); v && std::isfinite(*v) && *v > 0) rate = *v;
        break;
    }
    std::set<std::string> camera_set;
    for (const ClipMeta* c : clips)
        if (!c->camera_index.empty()) camera_set.insert(c->camera_index);
    const std::vector<std::string> cameras(camera_set.begin(), camera_set.end());
    const std::string generated = local_minutes(clock);
    const auto common = [&](std::string_view field) { return common_of(clips, field); };

    const std::string project_s(project), day_s(shoot_day), by_s(generated_by);
    Document doc(fmt::format("{} {} · Reporte de cámara", project_s, day_s), by_s,
                 fmt::format("{} · {} · Reporte de cámara · {}", project_s, day_s, by_s));

    const TextStyle title{18, 22};
    const TextStyle subtitle{9.5, 12, MUTED};
    const TextStyle heading{12, 15};
    const TextStyle summary_text{8.5, 10.5};
    const TextStyle table_text{7.6, 9.2};
    const TextStyle meta_text{6.6, 8};
    const auto heading_paragraph = [&](const std::string& text) {
        doc.space(10);
        doc.keep(heading.leading + 4 + 40);
        doc.paragraph(plain_cell(text, false, true), heading);
        doc.space(4);
    };

    doc.paragraph(plain_cell(fmt::format("Reporte de cámara · {} · {}", project_s, day_s)), title);
    doc.space(4);
    const std::string production = common("production");
    std::string sub = production.empty() ? "" : production + " · ";
    sub += fmt::format("{} clip(s) · cámara(s) {} · {} de material a {} fps · generado el {}", clips.size(),
                       cameras.empty() ? "—" : join(cameras, ", "), timecode_of(total, rate),
                       base::format_general(rate), generated);
    std::vector<std::string> credits;
    if (const std::string d = common("director"); !d.empty()) credits.push_back("Dirección: " + d);
    if (const std::string d = common("dp"); !d.empty()) credits.push_back("Fotografía: " + d);
    if (!credits.empty()) sub += "\n" + join(credits, " · ");
    doc.paragraph(plain_cell(sub), subtitle);
    doc.space(8);

    // Summary.
    std::string look = common("look");
    if (look.empty()) {
        look = "sin look";
    } else {
        const bool applied = std::any_of(clips.begin(), clips.end(), [](const ClipMeta* c) { return c->look_applied; });
        look += applied ? " (aplicado)" : " (solo metadata)";
    }
    std::set<std::string> scene_set;
    for (const ClipMeta* c : clips)
        if (!c->scene.empty()) scene_set.insert(c->scene);
    std::vector<std::string> scenes(scene_set.begin(), scene_set.end());
    std::stable_sort(scenes.begin(), scenes.end(), [](const std::string& a, const std::string& b) {
        const auto la = base::code_point_count(a), lb = base::code_point_count(b);
        return la != lb ? la < lb : a < b;
    });
    std::vector<std::string> circled;
    for (const ClipMeta* c : clips)
        if (c->circle) circled.push_back(c->scene + "-" + c->take);
    const std::vector<std::pair<std::string, std::string>> summary = {
        {"Cámara", fmt::format("{} · serie {} · software {}", common("camera_model"), common("camera_serial"),
                               common("camera_software"))},
        {"Formato", fmt::format("{} · {} · {} fps", common("codec"), common("resolution"), common("fps"))},
        {"Lente(s)", or_dash(common("lens"))},
        {"Look en cámara", look},
        {"Líneas de encuadre", or_dash(common("frameline"))},
        {"Medio", fmt::format("{} · {}", common("medium"), common("medium_serial"))},
        {"Escenas", scenes.empty() ? "—" : join(scenes, ", ")},
        {"Circle takes", circled.empty() ? "ninguno" : join(circled, ", ")},
    };
    const RowStyle summary_row{.rule_width = 0.25, .rule_color = RULE, .pad_top = 3, .pad_bottom = 3};
    std::vector<Row> summary_rows;
    for (const auto& [label, value] : summary)
        summary_rows.push_back(Row{{plain_cell(label, false, true), plain_cell(value)}, summary_row});
    doc.table({.widths = {3.2 * CM, 22 * CM}, .text = summary_text}, nullptr, summary_rows);

    // The clip table.
    heading_paragraph("Clips de la jornada");
    double relative = 0;
    for (const auto& c : TABLE_COLUMNS) relative += c.width_cm;
    TableShape clip_table{.text = table_text};
    Row clip_header{
        .style = {
            .background = HEAD_BG, .rule_width = 0.6, .rule_color = HEAD_LINE, .pad_top = 2.5, .pad_bottom = 2.5}};
    for (const auto& c : TABLE_COLUMNS) {
        clip_table.widths.push_back(c.width_cm / relative * CONTENT_W);
        clip_header.cells.push_back(plain_cell(c.heading, false, true));
    }
    const RowStyle clip_row{.rule_width = 0.25, .rule_color = RULE, .pad_top = 2.5, .pad_bottom = 2.5};
    std::vector<Row> clip_rows;
    for (const ClipMeta* c : clips) {
        Row row{.style = clip_row};
        for (const auto& column : TABLE_COLUMNS) {
            if (column.field == "clip") {
                Cell cell = plain_cell(c->clip, true);
                if (c->circle) cell.push_back(Run{" ●"});
                row.cells.push_back(std::move(cell));
            } else {
                row.cells.push_back(plain_cell(field_text(*c, column.field)));
            }
        }
        clip_rows.push_back(std::move(row));
    }
    doc.table(clip_table, &clip_header, clip_rows);
    doc.space(4);
    doc.paragraph(
        plain_cell("● = circle take. Foco, iris y focal son los del primer cuadro; los movimientos dentro del "
                   "clip van en «Cambios»."),
        subtitle);

    // Changes from clip to clip.
    heading_paragraph("Cambios de clip a clip");
    std::vector<Row> changes;
    const RowStyle change_row{.rule_width = 0.25, .rule_color = RULE, .pad_top = 2.5, .pad_bottom = 2.5};
    for (std::size_t i = 0; i < clips.size(); ++i) {
        const ClipMeta& c = *clips[i];
        if (i > 0) {
            std::vector<std::string> diffs;
            for (const auto& t : TRACKED) {
                const std::string before = field_text(*clips[i - 1], t.field);
                const std::string now = field_text(c, t.field);
                if (before != now) diffs.push_back(fmt::format("{} {} → {}", t.label, or_dash(before), or_dash(now)));
            }
            if (!diffs.empty())
                changes.push_back(Row{{plain_cell(c.clip, true), plain_cell(join(diffs, "; "))}, change_row});
        }
        if (!c.ranges.empty()) {
            std::vector<std::string> moves;
            for (const auto& [key, range] : c.ranges) moves.push_back(key + " " + range);
            changes.push_back(
                Row{{plain_cell(c.clip, true), plain_cell("dentro del clip: " + join(moves, "; "))}, change_row});
        }
    }
    if (changes.empty())
        doc.paragraph(plain_cell("Sin cambios de exposición, óptica, look ni encuadre entre clips."), {8.5, 10.5});
    else
        doc.table({.widths = {6.5 * CM, 18.7 * CM}, .text = table_text}, nullptr, changes);

    // Every header field, clips_per_table clips at a time.
    std::vector<std::string> keys;
    {
        std::set<std::string> seen, filled;
        for (const ClipMeta* c : clips)
            for (const auto& [key, value] : c->fields) {
                if (seen.insert(key).second) keys.push_back(key);
                if (!value.empty()) filled.insert(key);
            }
        std::erase_if(keys, [&](const std::string& k) { return !filled.count(k); });
    }
    const std::size_t per = static_cast<std::size_t>(clips_per_table);
    for (std::size_t start = 0; start < clips.size(); start += per) {
        const std::size_t end = std::min(clips.size(), start + per);
        doc.page_break();
        doc.paragraph(plain_cell("Metadata completa por clip", false, true), heading);
        doc.space(4);
        doc.paragraph(plain_cell(fmt::format("Clips {}–{} de {} · todo lo que la cámara escribió en el header (ARRI "
                                             "Reference Tool); los valores por cuadro son los del primer cuadro, con "
                                             "su rango cuando cambian dentro del clip.",
                                             start + 1, end, clips.size())),
                      subtitle);
        doc.space(4);
        TableShape shape{.widths = {6.2 * CM}, .text = meta_text};
        const double column = (CONTENT_W - 6.2 * CM) / static_cast<double>(end - start);
        Row header{
            .style = {
                .background = HEAD_BG, .rule_width = 0.6, .rule_color = HEAD_LINE, .pad_top = 1.2, .pad_bottom = 1.2}};
        header.cells.push_back(plain_cell("Campo", false, true));
        for (std::size_t i = start; i < end; ++i) {
            shape.widths.push_back(column);
            header.cells.push_back(plain_cell(clips[i]->clip, true));
        }
        const RowStyle meta_row{.rule_width = 0.2, .rule_color = META_RULE, .pad_top = 1.2, .pad_bottom = 1.2};
        RowStyle group_row = meta_row;
        group_row.background = GROUP_BG;
        std::vector<Row> rows;
        std::optional<std::string> group;
        for (const auto& key : keys) {
            const auto dot = key.find(" · ");
            const std::string this_group = dot == std::string::npos ? key : key.substr(0, dot);
            const std::string label = dot == std::string::npos ? key : key.substr(dot + std::string_view(" · ").size());
            if (this_group != group) {
                rows.push_back(Row{{plain_cell(this_group, false, true)}, group_row, true});
                group = this_group;
            }
            Row row{{plain_cell(label)}, meta_row};
            for (std::size_t i = start; i < end; ++i) row.cells.push_back(plain_cell(clips[i]->fields.get(key)));
            rows.push_back(std::move(row));
        }
        doc.table(shape, &header, rows);
    }

    base::write_file_atomic(path, doc.finish());
    return path;
}

}  // namespace qz::node::arri_meta
