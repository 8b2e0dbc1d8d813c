/*
 * Gets a clip's metadata through the external art-cmd program and turns its JSON into one ClipMeta
 * record per clip and one CSV per day. export_clip_metadata runs the tool and returns the JSON,
 * summarize picks named values out of it and calls flatten_fields for the long list of the rest,
 * and write_day_csv lays the records out as rows. Lookups pass null along, so an absent set or
 * member ends as an empty text, while a present value that must be a number and is not throws
 * ValueError. Runs of art-cmd share one mutex; the remaining shared state is lookup tables built
 * once.
 */
#include "qz_dailies_node/analysis/arri_meta.hpp"

#include "base/csv.hpp"
#include "base/numbers.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/text_decode.hpp"
#include "base/utf8.hpp"

#include <fmt/format.h>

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
    // A null pointer and a JSON null both give an empty text, so the result of a failed lookup can
    // be passed straight in.
    if (!value || value->is_null()) return "";
    if (value->is_string()) return value->get<std::string>();
    return base::dump_json(*value);
}

using base::truthy;

// A value that must be a number: a JSON number or a text that reads as one.
double to_number(std::string_view key, const Json& value) {
    // 800 and "800" both give 800. A boolean is neither a number nor a text here, so it throws
    // just as an unreadable text does.
    if (value.is_number()) return value.get<double>();
    if (value.is_string())
        if (const auto v = base::parse_real(value.get_ref<const std::string&>())) return *v;
    throw ValueError(fmt::format("valor no numérico en {}: {}", key, base::quote_literal(as_text(&value))));
}

// Null in gives null out, which lets lookups be chained: a missing set gives a missing member, and
// as_text then makes an empty text of it.
const Json* member(const Json* object, std::string_view key) {
    return object ? base::find_member(*object, key) : nullptr;
}

// A member that must be an object; anything else counts as absent.
const Json* object_member(const Json* object, std::string_view key) {
    const Json* v = member(object, key);
    return v && v->is_object() ? v : nullptr;
}

// Gives a pointer into `set`, or null when the set is not an object or its payload is not one;
// summarize and flatten_fields skip such sets.
const Json* set_payload(const Json& set) {
    return set.is_object() ? object_member(&set, "metadataSetPayload") : nullptr;
}

// The clip-based sets, then the descriptive ones.
std::vector<const Json*> all_sets(const Json& meta) {
    // The pointers refer into `meta` and hold only while it lives unchanged. The entries are not
    // checked to be objects; set_name_of and set_payload do that.
    std::vector<const Json*> out;
    for (const char* list : {"clipBasedMetadataSets", "descriptiveMetadataSets"}) {
        const Json* sets = member(&meta, list);
        if (!sets || !sets->is_array()) continue;
        for (const auto& set : *sets) out.push_back(&set);
    }
    return out;
}

// Null when there is no frame list; an empty list is returned as it is, so callers that need a
// first frame test for emptiness themselves.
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
    // 35000 gives "35 mm".
    return base::format_general(micrometres / 1000.0) + " mm";
}
std::string focus_text(double millimetres) {
    // Zero and below are shown as infinity; otherwise 2350 gives "2.35 m".
    if (millimetres <= 0) return "∞";
    return base::format_fixed(millimetres / 1000.0, 2) + " m";
}
std::string iris_text(double value) {
    // 2800 gives "T2.8".
    return "T" + base::format_fixed(value / 1000.0, 1);
}

// "n/d" as n ÷ d (a plain number as itself); nullopt when unreadable or d is 0.
std::optional<double> ratio_of(const Json* value) {
    if (!value || value->is_null() || value->is_boolean()) return std::nullopt;
    if (value->is_number()) return value->get<double>();
    if (!value->is_string()) return std::nullopt;
    const std::string& text = value->get_ref<const std::string&>();
    const auto slash = text.find('/');
    // Without a slash the text is read as one number: "25" gives 25, while "24000/1001" goes on to
    // the division and gives about 23.976.
    if (slash == std::string::npos) return base::parse_real(text);
    const auto n = base::parse_real(std::string_view(text).substr(0, slash));
    const auto d = base::parse_real(std::string_view(text).substr(slash + 1));
    // Both sides must read as numbers. The zero test keeps an infinity out of the rate and shutter
    // sums that use this result.
    if (!n || !d || *d == 0) return std::nullopt;
    return *n / *d;
}

// A plain header value as the flattened fields show it.
std::string real_text(double v) {
    // From a million up, of either sign, the value is written whole: 1234567.8 gives "1234568".
    if (std::fabs(v) >= 1e6) return base::format_fixed(v, 0);
    return base::format_general(v, 4);
}

// Differs from as_text in two cases: booleans become Spanish words and floats are shortened by
// real_text. Integers keep all their digits.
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

// Compares the bare key, not the path, so a listed name is dropped at whatever depth it appears,
// together with everything below it.
bool skipped_field(const std::string& key) {
    return std::find(SKIP_FIELDS.begin(), SKIP_FIELDS.end(), key) != SKIP_FIELDS.end();
}

// Emits (path, value) for every plain value; a list of plain values becomes one text value.
void flatten_into(const Json& value, const std::string& path,
                  const std::function<void(const std::string&, const Json&)>& emit) {
    if (value.is_object()) {
        for (const auto& [key, child] : value.items()) {
            if (skipped_field(key)) continue;
            // Object keys join with a dot, and the first one has none before it: {"a": {"b": 1}}
            // emits the path "a.b".
            flatten_into(child, path.empty() ? key : path + "." + key, emit);
        }
    } else if (value.is_array()) {
        // all_of is true for an empty list, so without the emptiness test such a list would emit
        // an empty text. As written it emits nothing.
        if (!value.empty() && std::all_of(value.begin(), value.end(), is_plain)) {
            std::string joined;
            bool first = true;
            for (const auto& item : value) {
                if (!first) joined += ", ";
                first = false;
                joined += plain_text(item);
            }
            // The list leaves here as text, even when its items are numbers, so flatten_fields
            // finds no number at this path and makes no range for it.
            emit(path, Json(joined));
            return;
        }
        // Lists that hold objects or lists are numbered from 1: the first item of "rects"
        // continues as "rects[1]".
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
    // The error_code form makes an unreadable path count as unusable instead of throwing. The file
    // type is tested as well because a directory can also carry the execute bit.
    return !path.empty() && fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// Takes the error stream and falls back to the output stream when the first is blank, so a tool
// that reports on either one still leaves a reason in the exception.
std::string error_tail(const base::ProcessResult& r) {
    const std::string err = base::trim(r.err);
    const std::string text = err.empty() ? base::trim(r.out) : err;
    const auto lines = base::split_lines(text);
    std::string out;
    // Keeps the last three lines: with five lines it starts at index 2. The size is compared first
    // because subtracting 3 from a smaller unsigned size would wrap around.
    for (std::size_t i = lines.size() > 3 ? lines.size() - 3 : 0; i < lines.size(); ++i) {
        if (!out.empty()) out += " | ";
        out += base::trim(lines[i]);
    }
    return out;
}

// Runs one export and returns the parsed file. A run that cannot start, fails, leaves no file or
// leaves unreadable JSON becomes ExportError, and one that runs out of time becomes ExportTimeout.
Json run_export(const fs::path& tool, const fs::path& clip, const fs::path& output,
                const std::vector<std::string>& extra, std::chrono::seconds timeout) {
    std::vector<std::string> argv = {tool.string(), "export", "--input", clip.string(), "--output", output.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    base::ProcessResult r;
    {
        // The lock covers the run alone; the output is checked and parsed after it is released, so
        // another thread's export can start meanwhile. The wait for the lock does not count
        // towards the timeout.
        std::lock_guard lock(tool_mutex());
        try {
            r = base::run_process(argv, {.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout)});
        } catch (const Error& e) {
            throw ExportError(fmt::format("art-cmd export falló: {}", e.what()));
        }
    }
    // Tested before the status, so that running out of time gets its own exception type and not
    // the general failure below.
    if (r.timed_out)
        throw ExportTimeout(fmt::format("art-cmd export no respondió en {} s: {}", timeout.count(), clip.string()));
    // A process ended by a signal shows as a negative number: signal 9 gives -9, which cannot be
    // mistaken for an exit code.
    const int status = r.signal ? -r.signal : r.exit_code;
    std::error_code ec;
    // An exit code of 0 is not enough: a run that wrote no file is a failure too.
    if (status != 0 || !fs::exists(output, ec))
        throw ExportError(fmt::format("art-cmd export falló ({}): {}", status, error_tail(r)));
    Json meta;
    try {
        meta = base::read_json_file(output);
    } catch (const Error& e) {
        throw ExportError(fmt::format("art-cmd export ilegible: {}", e.what()));
    }
    // export_clip_metadata writes into the result by key, which needs an object at the top.
    if (!meta.is_object())
        throw ExportError(fmt::format("art-cmd export ilegible: {}: no es un objeto JSON", output.string()));
    return meta;
}

// Removes a sampled export's file however its export ends.
class RemoveOnExit {
public:
    explicit RemoveOnExit(fs::path path) : path_(std::move(path)) {}
    ~RemoveOnExit() {
        // With the error_code form the destructor cannot throw while an export's exception is
        // unwinding, and a file that was not written is no error.
        std::error_code ec;
        fs::remove(path_, ec);
    }
    // A copy would remove the same file a second time, when a later sample might own the name.
    RemoveOnExit(const RemoveOnExit&) = delete;
    RemoveOnExit& operator=(const RemoveOnExit&) = delete;

private:
    fs::path path_;
};

// Gives the child under `key` for writing. A missing child, or one that is not an object, is
// replaced by an empty object, so whatever other value stood there is lost.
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
    // No ranges give an empty text and not "{}", which leaves the cell blank. Otherwise the whole
    // map travels as JSON text inside one cell.
    if (ranges.empty()) return "";
    Json j = Json::object();
    for (const auto& [k, v] : ranges) j[k] = v;
    return base::dump_json(j);
}

// Ties the names used in dictionaries, reports and CSV headers to the members of ClipMeta. The
// order here is the order of as_dict, and a member that is not listed reaches neither as_dict nor
// field_text.
const std::vector<std::pair<std::string, Getter>>& record_fields() {
// Makes the column name from the member's own name, so renaming a member also renames its column.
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

// The index holds pointers into the static table of record_fields, which stay valid because that
// table is not changed once built. An unknown name throws LookupError.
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
    // The record's booleans, such as `circle`, are written True and False, unlike the sí and no
    // that plain_text gives the flattened fields.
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
    // The flattened fields follow the record's own. The names that flatten_fields makes contain "
    // · ", so they do not overwrite a record field.
    for (const auto& [key, value] : fields) out[key] = value;
    return out;
}

std::string field_text(const ClipMeta& clip, std::string_view field) {
    return cell_text(getter_of(field)(clip));
}

std::string timecode_of(std::int64_t frames, double fps) {
    // The rate is rounded to a whole number of frames per second, so 23.976 counts as 24. The
    // range test comes before the cast because casting a NaN or a huge double to an integer is
    // undefined.
    std::int64_t base = std::isfinite(fps) && std::fabs(fps) < 1e9 ? static_cast<std::int64_t>(std::nearbyint(fps)) : 0;
    // Covers an unknown rate and one that rounds to 0; both would otherwise divide by zero below.
    if (base <= 0) base = 24;
    frames = std::max<std::int64_t>(frames, 0);
    // 1000 frames at 23.976 give base 24, then 41 whole seconds and 16 frames over: "00:00:41:16".
    // Frame numbers are not dropped for fractional rates, and the hours do not wrap at 24.
    const std::int64_t ff = frames % base;
    const std::int64_t total_s = frames / base;
    return fmt::format("{:02d}:{:02d}:{:02d}:{:02d}", total_s / 3600, total_s / 60 % 60, total_s % 60, ff);
}

// ---------------------------------------------------------------------------------------------
// Public: finding the tool, counting frames, exporting
// ---------------------------------------------------------------------------------------------

std::optional<fs::path> find_art_cmd(const std::optional<fs::path>& work_dir) {
    // Once the variable is set it decides alone: an empty value turns the tool off, and a path
    // that cannot be run gives nothing instead of trying the places below.
    if (const char* env = std::getenv(ART_ENV)) {
        if (!*env) return std::nullopt;
        const fs::path p = base::expand_user(env);
        if (usable_program(p)) return p;
        return std::nullopt;
    }
    // From here the order is the working directory's own copy, the fixed candidates, then PATH;
    // the first that can be run wins.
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
    // An unset PATH skips the loop, while an empty one passes through it once. An empty entry
    // means the current directory, as in a shell.
    while (path_env) {
        const auto colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        const fs::path p = fs::path(dir.empty() ? "." : std::string(dir)) / "art-cmd";
        // Made absolute so that a hit through a relative entry still names the same file if the
        // current directory changes later.
        if (usable_program(p)) return fs::absolute(p);
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

bool is_arri_clip(const fs::path& path) {
    // The extension is compared in lower case and with its dot, so entries of ARRI_EXT must be
    // written that way to match.
    const std::string ext = base::ascii_lower(path.extension().string());
    return std::find(ARRI_EXT.begin(), ARRI_EXT.end(), ext) != ARRI_EXT.end();
}

// Asks ffprobe for the length of the first video stream without decoding it. duration_ts counts
// units of the stream's time base, which are frames when that unit is one frame. Whatever goes
// wrong gives nullopt, and the export then keeps to a single frame.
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
    // "240,," gives 240, since the text is cut at the first comma; with no comma the whole line is
    // read. A text such as "N/A" is no number and gives nullopt.
    const auto n = base::parse_int(line.substr(0, line.find(',')));
    if (!n || *n <= 0) return std::nullopt;
    return n;
}

// Turns the fractions of SAMPLE_POINTS into frame numbers from 0 to the last frame. The set sorts
// them and merges repeats, so a one-frame clip gives just {0}.
std::vector<std::int64_t> sample_frames(std::int64_t frame_count) {
    std::set<std::int64_t> frames;
    if (frame_count < 1) return {};
    const std::int64_t last = frame_count - 1;
    // In a clip of 100 frames the last is 99, so a point of 0.5 gives 49.5, which rounds to the
    // even 50 in the default rounding mode. The cap keeps rounding or a point above 1 from passing
    // the last frame.
    for (const double p : SAMPLE_POINTS)
        frames.insert(std::min(last, static_cast<std::int64_t>(std::nearbyint(p * static_cast<double>(last)))));
    return {frames.begin(), frames.end()};
}

// Exports frame 0 with the clip's sets, then adds single frames spread over the clip, so that
// ranges can be found without exporting each frame. The merged JSON replaces the file at `output`
// and is also returned.
Json export_clip_metadata(const fs::path& art_cmd, const fs::path& clip, const fs::path& output,
                          std::chrono::seconds timeout) {
    // Absolute paths begin with a slash, so a clip whose name starts with a dash cannot be taken
    // for an option of the tool.
    const fs::path tool = fs::absolute(art_cmd).lexically_normal();
    const fs::path input = fs::absolute(clip).lexically_normal();
    const fs::path out = fs::absolute(output).lexically_normal();
    if (out.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(out.parent_path(), ec);
        if (ec) throw Error(fmt::format("no se pudo crear {}: {}", out.parent_path().string(), ec.message()));
    }

    // The value "1" exports the whole clip in one run; the file then stays as the tool wrote it,
    // without qzSampledFrames.
    const char* full = std::getenv(ART_FULL_ENV);
    if (full && std::string_view(full) == "1") return run_export(tool, input, out, {}, timeout);

    const auto count = clip_frame_count(input);
    Json meta = run_export(tool, input, out, {"--duration", "1"}, timeout);
    // Without a length there is nothing to spread samples over, so the result holds the first
    // frame alone and its file is left as written.
    if (!count) return meta;

    // This refers into `meta`, so the frames appended in the loop land in the result directly.
    Json& frames = object_at(meta, "frameBasedMetadata")["frames"];
    if (!frames.is_array()) frames = Json::array();
    std::string stem = out.string();
    // "/d/A001.json" becomes "/d/A001", and its sample at frame 120 goes to "/d/A001.f120.json",
    // beside the final file.
    if (stem.size() > 5 && stem.ends_with(".json")) stem.resize(stem.size() - 5);
    // Only frames whose export worked are listed, so the list pairs with the frames held.
    Json read = Json::array({0});
    for (const std::int64_t frame : sample_frames(*count)) {
        // Frame 0 came with the first export, and `read` already lists it.
        if (frame == 0) continue;
        const fs::path sample_path = fmt::format("{}.f{}.json", stem, frame);
        // Declared before the export runs, so the sample's file goes away on the `continue` after
        // a failure as well as at the end of the turn.
        const RemoveOnExit remove(sample_path);
        Json sample;
        try {
            sample =
                run_export(tool, input, sample_path, {"--start", std::to_string(frame), "--duration", "1"}, timeout);
        } catch (const ExportError&) {
            // A sample that fails costs its own frame and not the export; the ranges are then
            // drawn from the frames that were read.
            continue;
        }
        if (const Json* more = frames_of(sample))
            for (const auto& f : *more) frames.push_back(f);
        read.push_back(frame);
    }
    // contains() is asked first because indexing a missing key on a writable object would add it
    // as null to the file.
    if (Json* sets = meta.contains("clipBasedMetadataSets") ? &meta["clipBasedMetadataSets"] : nullptr;
        sets && sets->is_array()) {
        for (auto& set : *sets) {
            if (!set.is_object() || set_name_of(set) != "Clip Info") continue;
            // summarize takes the clip's length from clipDuration. With the counted length written
            // here, it reports the whole clip and not the few frames held.
            object_at(set, "metadataSetPayload")["clipDuration"] = *count;
        }
    }
    object_at(meta, "arriJsonHeader")["qzSampledFrames"] = std::move(read);
    // Written after the samples are merged, over the file of the first run; the atomic write keeps
    // a reader from seeing half of it.
    base::write_file_atomic(out, base::dump_json(meta, {.ensure_ascii = true}));
    return meta;
}

// ---------------------------------------------------------------------------------------------
// Public: summarising and flattening
// ---------------------------------------------------------------------------------------------

ClipMeta summarize(const Json& meta, const std::optional<std::string>& shoot_day) {
    // Builds the record from one export's JSON. Sets are looked up by name, per-frame values come
    // from the first frame held, and the ranges from the frames held together. The pointers taken
    // here refer into `meta` and are not kept in the result.
    std::map<std::string, const Json*> sets;
    for (const Json* set : all_sets(meta)) {
        const std::string name = set_name_of(*set);
        if (name.empty() || name == "Custom 3D LUT Design Data") continue;
        const Json* payload = set_payload(*set);
        // A set without a payload does not claim its name, so a later set of the same name can
        // still fill it.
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
    // Reads from the first frame; with no frames, first_sets is null and these fields stay empty.
    const auto frame_set = [&](const char* name) { return object_member(first_sets, name); };
    const auto number = [](const Json* payload, const char* key) -> std::optional<double> {
        const Json* v = member(payload, key);
        // Absence gives nullopt and leaves the field blank, but a value that is present and not
        // numeric makes summarize throw.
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
    // Without a clip name the slate's place is taken by the file name in the header, less its
    // extension: "A001C002.mxf" gives "A001C002".
    if (m.clip.empty()) {
        const std::string file = as_text(member(object_member(&meta, "arriJsonHeader"), "mxfFileName"));
        m.clip = base::split_ext(file).first;
    }
    m.reel = as_text(member(slate, "reelName"));
    // Trailing underscores are padding to this record: "A_" becomes "A".
    m.camera_index = as_text(member(slate, "cameraIndex"));
    while (!m.camera_index.empty() && m.camera_index.back() == '_') m.camera_index.pop_back();
    m.scene = as_text(member(slate, "scene"));
    m.take = as_text(member(slate, "take"));
    m.circle = truthy(member(slate, "circleTake"));
    // The caller's day wins over the one in the slate; an empty text counts as no day given.
    if (shoot_day && !shoot_day->empty()) {
        m.shoot_day = *shoot_day;
    } else if (truthy(member(slate, "shootingDay"))) {
        m.shoot_day = as_text(member(slate, "shootingDay"));
    }
    m.start_tc = first ? as_text(member(first, "timecode")) : "";

    // A length under 1, or a NaN, which fails the comparison, falls back to the number of frames
    // held.
    if (const auto d = number(info, "clipDuration"); d && *d >= 1) {
        // The cast below is undefined for values outside 64 bits, whose limit is about 9.22e18, so
        // infinities and larger numbers are refused first.
        if (!std::isfinite(*d) || *d > 9e18)
            throw ValueError(fmt::format("valor no numérico en clipDuration: {}",
                                         base::quote_literal(as_text(member(info, "clipDuration")))));
        m.frames = static_cast<std::int64_t>(std::nearbyint(*d));
    } else {
        m.frames = frames ? static_cast<std::int64_t>(frames->size()) : 0;
    }
    const std::optional<double> rate = ratio_of(member(set("Project Rate"), "timebase"));
    // 0 stands for an unknown rate. It leaves `fps` and `duration` blank, and the shutter is then
    // not converted to an angle.
    const double fps = rate && std::isfinite(*rate) && *rate > 0 ? *rate : 0.0;
    if (fps > 0) {
        m.fps = base::format_general(fps);
        m.duration = timecode_of(m.frames, fps);
    }
    m.created = as_text(member(info, "clipCreationTime"));
    // Both members may be present, and they are then joined with " · " in this order.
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
    // Fields guarded by truthy stay blank for an empty value, while those read through number()
    // below, such as the tint, do show a 0.
    if (truthy(member(sensor, "exposureIndex"))) m.ei = as_text(member(sensor, "exposureIndex"));
    if (const Json* exposure = member(sensor, "exposureTime")) {
        // Only a text with a slash is taken as a time in seconds; another form is shown as it
        // came, without guessing its unit.
        const std::optional<double> t =
            exposure->is_string() && exposure->get_ref<const std::string&>().find('/') != std::string::npos
                ? ratio_of(exposure)
                : std::nullopt;
        // The angle is the share of the frame's time that the exposure takes: "1/48" at 24 frames
        // per second gives 360 × 24 ÷ 48 = 180°.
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
    // The names of the rectangles are joined in file order, and unnamed ones are passed over. The
    // file's own name serves when none of them has a name.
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

    // Lens values whose spread over the clip is reported: the JSON member, its label in `ranges`
    // and the function that formats it.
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
        // Looks at the frames held, so after a sampled export a change that falls between two
        // samples does not show.
        if (frames) {
            for (const auto& frame : *frames) {
                const Json* v = member(object_member(frame_sets(frame), "Lens State"), t.key);
                if (!v) continue;
                const double x = to_number(t.key, *v);
                lo = lo ? std::min(*lo, x) : x;
                hi = hi ? std::max(*hi, x) : x;
            }
        }
        // `lo` and `hi` are set together, so testing one is enough. Focus values 2350 and 4100
        // give "2.35 m – 4.10 m"; a constant value adds no entry.
        if (lo && *hi != *lo) m.ranges.set(t.label, t.format(*lo) + " – " + t.format(*hi));
    }
    m.fields = flatten_fields(meta);
    return m;
}

// Lists the remaining metadata as label and text, in document order: first the clip's sets, then
// the first frame's values under "Cuadro", then the ranges of those that vary between frames.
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
        // Counts sets that have a payload. Unlike summarize, repeats are kept: the second set
        // named "Lens Device" gets the label "Lens Device 2".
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
            // Tested before the value is stored, so a path that turns up twice is listed once and
            // gets one range.
            if (!out.contains("Cuadro · " + path)) paths.push_back(path);
            out.set("Cuadro · " + path, plain_text(v));
        });
    }
    // Every frame's numbers by path, for the ranges.
    std::vector<std::unordered_map<std::string, double>> numbers(frames->size());
    // Slot i belongs to frame i. A frame without sets keeps an empty map, which rules out a range
    // for the paths below.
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
            // A range needs a number at this path in each frame held; one gap drops it. Paths with
            // text values end here as well, since `numbers` holds no texts.
            if (it == frame.end()) {
                every = false;
                break;
            }
            lo = lo ? std::min(*lo, it->second) : it->second;
            hi = hi ? std::max(*hi, it->second) : it->second;
        }
        // With a single frame both ends are equal, so no range appears.
        if (every && lo && *hi != *lo)
            out.set("Cuadro · " + path + " (rango)", real_text(*lo) + " – " + real_text(*hi));
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Public: the day CSV
// ---------------------------------------------------------------------------------------------

fs::path write_day_csv(const fs::path& path, const std::vector<ClipMeta>& clips) {
    // A bare file name has no parent, and there is then no directory to make. A failure here
    // throws before anything is written.
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::vector<std::string> header = CSV_COLUMNS;
    // The fixed columns come first, then flattened names in the order they are first met: clips
    // with fields a, b and then b, c add the columns a, b, c. The set keeps a name from becoming
    // two columns.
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
        // Null marks a column that is not a record field. The search does not throw as getter_of
        // would, since flattened names are expected here.
        getters.push_back(it == record_fields().end() ? nullptr : &it->second);
    }
    for (const auto& c : clips) {
        base::CsvRow cells;
        cells.reserve(header.size());
        // Cells follow the header's order, so the rows have the same width; a clip that lacks a
        // flattened field gets an empty cell there.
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
    // The table is built in memory and written in one step. With no clips the file still gets its
    // header row.
    base::write_file_atomic(path, text);
    return path;
}

}  // namespace qz::node::arri_meta
