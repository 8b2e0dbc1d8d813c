/*
 * Reduces a shoot day to one JSON object and later works out every clip's scene, take and name
 * from that object alone. Capturing walks the day folders, probes clips and sounds, and stores
 * paths relative to their day folder; replaying rebuilds the records, runs the pre-check's
 * analysis on them and layers camera reports, script lines and picks on top. The order of the
 * layers decides the result, since a later report row replaces an earlier one. The names come last
 * because a clash can only be settled once every clip's wanted name is known. Helpers that read a
 * snapshot throw on the first malformed value, with its place in the message.
 */
#include "qz_dailies_node/analysis/corpus.hpp"

#include "base/error.hpp"
#include "base/paths.hpp"
#include "base/text_decode.hpp"
#include "base/utf8.hpp"
#include "base/walk.hpp"
#include "qz_dailies_node/analysis/order.hpp"
#include "qz_dailies_node/analysis/scene_take.hpp"

#include <fmt/format.h>

#include <stdlib.h>

#include <algorithm>
#include <map>

namespace qz::node::corpus {

namespace fs = std::filesystem;
using base::Error;
using base::ValueError;
using order::RowMap;

namespace {

bool in(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// A folder of our own under the system's temporary folder, removed with its content on every
// path out of the call that made it.
class PrivateDir {
public:
    // mkdtemp replaces the six X in the string's own buffer, so pattern holds the real folder name
    // only after the call succeeds; path_ is set from it then and not before.
    PrivateDir() {
        std::string pattern = (fs::temp_directory_path() / "qz-replay-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw Error("no se pudo crear una carpeta temporal");
        path_ = pattern;
    }
    // The error_code overload keeps a failed removal from throwing out of a destructor, which
    // would end the program if it happened while another exception was unwinding.
    ~PrivateDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    // A copy would remove the same folder a second time, possibly while the other object still
    // uses it.
    PrivateDir(const PrivateDir&) = delete;
    PrivateDir& operator=(const PrivateDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The day folders' files as the capture reads them: links followed (each folder once), hidden
// folders and files left out, sorted.
template <typename Fn>
void each_folder(const std::vector<fs::path>& day_dirs, Fn&& fn) {
    for (const auto& root : day_dirs)
        base::walk(root, {.follow_links = true, .skip_hidden = true}, [&](base::WalkFolder& f) { fn(f); });
}

// With the error_code overload a path that vanished or cannot be queried counts as not regular,
// instead of ending the whole walk with an exception.
bool regular_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// Takes the record by value, so the caller's record is untouched while the absolute path from
// to_dict gives way to the relative one.
Json with_path(Json record, const std::string& rel) {
    record["path"] = rel;
    return record;
}

// ---- Reading a snapshot back ---------------------------------------------------------------

[[noreturn]] void invalid(const std::string& what) {
    throw ValueError("instantánea inválida: " + what);
}

std::string text_field(const Json& v, const std::string& where) {
    if (!v.is_string()) invalid(where + " no es un texto");
    return v.get<std::string>();
}

std::int64_t int_field(const Json& v, const std::string& where) {
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(v.get<std::uint64_t>());
    invalid(where + " no es un entero");
}

double number_field(const Json& v, const std::string& where) {
    if (!v.is_number()) invalid(where + " no es un número");
    return v.get<double>();
}

// Returns a reference into the snapshot, or to a static empty array when an optional list is
// absent. The static is what keeps that second reference valid after the return; the snapshot
// itself must outlive the first.
const Json& records_of(const Json& snapshot, const char* key, bool required) {
    static const Json empty = Json::array();
    const Json* list = base::find_member(snapshot, key);
    if (!list) {
        if (required) invalid(fmt::format("falta '{}'", key));
        return empty;
    }
    if (!list->is_array()) invalid(fmt::format("'{}' no es una lista", key));
    return *list;
}

// Calls fn for the fields that are present, so a field missing from the record raises no error and
// leaves the struct's default in place. Only a key outside the given list is refused, and the
// place passed on reads like "clips[2].fps".
template <typename Fn>
void each_field(const Json& record, const std::string& where, const std::vector<std::string>& fields, Fn&& fn) {
    if (!record.is_object()) invalid(where + " no es un objeto");
    for (const auto& [key, value] : record.items()) {
        if (!in(fields, key)) invalid(fmt::format("{} tiene un campo ajeno {}", where, base::quote_literal(key)));
        fn(key, value, where + "." + key);
    }
}

// The record's path under a root that need not exist: only its folder names matter (camera
// folders). A path that would climb out keeps only its base name.
std::string rebuilt(const std::string& rel) {
    // "A001/c.mov" becomes "/snapshot/A001/c.mov". "../x/c.mov" normalises to "/x/c.mov", which no
    // longer starts with the root, so mismatch stops before root.end() and the result is
    // "/snapshot/c.mov". relative_path() drops a leading "/" first, because joining an absolute
    // path would replace the root altogether.
    const fs::path root = "/snapshot";
    const fs::path joined = (root / fs::path(rel).relative_path()).lexically_normal();
    const auto [end, _] = std::mismatch(root.begin(), root.end(), joined.begin(), joined.end());
    if (end != root.end()) return (root / fs::path(rel).filename()).string();
    return joined.string();
}

ClipInfo clip_of(const Json& record, const std::string& where) {
    ClipInfo c;
    each_field(record, where, {"name", "path", "start", "frames", "fps", "clock"},
               [&](const std::string& key, const Json& v, const std::string& at) {
                   if (key == "name") c.name = text_field(v, at);
                   if (key == "path") c.path = rebuilt(text_field(v, at));
                   if (key == "start") c.start = int_field(v, at);
                   if (key == "frames") c.frames = int_field(v, at);
                   if (key == "fps") c.fps = number_field(v, at);
                   // Null is a legal value here and means no clock, unlike in the other fields,
                   // where it fails the type check.
                   if (key == "clock") c.clock = v.is_null() ? std::nullopt : std::optional(int_field(v, at));
               });
    return c;
}

WavInfo wav_of(const Json& record, const std::string& where) {
    WavInfo w;
    each_field(record, where, {"name", "path", "start", "frames", "scene", "take"},
               [&](const std::string& key, const Json& v, const std::string& at) {
                   if (key == "name") w.name = text_field(v, at);
                   if (key == "path") w.path = rebuilt(text_field(v, at));
                   if (key == "start") w.start = int_field(v, at);
                   if (key == "frames") w.frames = int_field(v, at);
                   if (key == "scene") w.scene = text_field(v, at);
                   if (key == "take") w.take = text_field(v, at);
               });
    return w;
}

// Members of an object member by sorted name; a missing or null member has none.
std::vector<std::pair<std::string, const Json*>> sorted_members(const Json& snapshot, const char* key) {
    std::vector<std::pair<std::string, const Json*>> out;
    const Json* object = base::find_member(snapshot, key);
    if (!object) return out;
    if (!object->is_object()) invalid(fmt::format("'{}' no es un objeto", key));
    for (const auto& [k, v] : object->items()) out.emplace_back(k, &v);
    // Sorting makes the result independent of the key order in the JSON: reports are applied by
    // path, so which one wins for a shared prefix is the same on each replay.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

// Rows already present under the same prefix are replaced, so callers must apply reports from the
// weakest to the strongest.
void replace_rows(RowMap& into, const RowMap& rows) {
    for (const auto& [prefix, row] : rows) into.set(prefix, row);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

namespace detail {

// Both sides are resolved through links before they are compared, so a file reached by a linked
// folder still matches its root. weakly_canonical accepts paths that do not exist; if it fails,
// the plain absolute form is used.
std::string rel(const fs::path& path, const std::vector<fs::path>& roots) {
    const auto real = [](const fs::path& p) {
        std::error_code ec;
        fs::path r = fs::weakly_canonical(fs::absolute(p, ec), ec);
        return ec ? fs::absolute(p, ec).lexically_normal() : r;
    };
    const fs::path file = real(path);
    for (const auto& root : roots) {
        const fs::path rel = file.lexically_relative(real(root));
        // For /m/A/DAY/c.mov the root /m/B/DAY gives "../../A/DAY/c.mov", whose first part is
        // "..", so the next root is tried; /m/A/DAY gives "c.mov". "." would mean the path is the
        // root itself, which names no file.
        if (!rel.empty() && rel != "." && *rel.begin() != "..") return rel.generic_string();
    }
    return path.filename().string();
}

}  // namespace detail

namespace {

// Scene and take of the sound file with the largest positive overlap with the clip (the first
// on ties); empty when none overlaps.
std::pair<std::string, std::string> wav_scene_take(const ClipInfo& clip, const std::vector<WavInfo>& wavs, double fps) {
    if (const WavInfo* w = scene_take::detail::overlapping_wav(clip, wavs, fps)) return {w->scene, w->take};
    return {};
}

}  // namespace

// Probes first and reads reports afterwards, then assembles the object. Lists passed in by the
// caller are taken as they are and not probed; the sounds in the skipped folders are probed in
// either case.
Json capture(const std::vector<fs::path>& day_dirs, double fps, const std::optional<std::vector<ClipInfo>>& given_clips,
             const std::optional<std::vector<WavInfo>>& given_wavs, const LeftOut& left_out) {
    if (day_dirs.empty()) throw Error("se necesita al menos una carpeta del día");
    for (const auto& d : day_dirs) {
        // A mistyped folder would otherwise walk as an empty day and write an empty snapshot.
        std::error_code ec;
        if (!fs::is_directory(d, ec)) throw Error("no es una carpeta: " + d.string());
    }

    const precheck::DayMedia media = precheck::discover_media(day_dirs);
    std::vector<fs::path> skipped;
    // Sounds in folders named in AUDIO_SKIP_DIRS are kept in a list of their own: replay uses them
    // to look up a clip's scene and take, but does not hand them to the pre-check's analysis.
    each_folder(day_dirs, [&](base::WalkFolder& f) {
        if (!in(precheck::AUDIO_SKIP_DIRS, base::ascii_lower(f.path.filename().string()))) return;
        for (const auto& name : f.files)
            if (base::ascii_lower(base::split_ext(name).second) == ".wav" && regular_file(f.path / name))
                skipped.push_back(f.path / name);
    });

    // One pass over the pre-check's workers fills its kept answers; the probes below then start
    // no ffprobe of their own.
    std::vector<fs::path> to_probe_video = given_clips ? std::vector<fs::path>{} : media.video;
    // A list the caller supplied leaves its vector empty, so those files are not probed again.
    // With both lists given and no skipped sounds, the pre-check run is left out entirely.
    std::vector<fs::path> to_probe_audio = given_wavs ? std::vector<fs::path>{} : media.audio;
    to_probe_audio.insert(to_probe_audio.end(), skipped.begin(), skipped.end());
    if (!to_probe_video.empty() || !to_probe_audio.empty()) precheck::run_precheck(to_probe_video, to_probe_audio, fps);

    std::vector<ClipInfo> clips;
    if (given_clips)
        clips = *given_clips;
    else
        for (const auto& v : media.video) clips.push_back(precheck::probe_clip(v, fps));
    // The first clip's own rate wins over the requested one: asked for 24 with a first clip at 25,
    // sounds are probed at 25 and the snapshot stores 25. Without clips, or with a first rate of
    // 0, the requested rate stays.
    const double rate = !clips.empty() && clips.front().fps != 0 ? clips.front().fps : fps;
    std::vector<WavInfo> wavs;
    if (given_wavs)
        wavs = *given_wavs;
    else
        for (const auto& a : media.audio) {
            // A file the prober cannot read (a cut header, no sound in it) is no sound file of
            // the day, as in the pre-check: never a record of no length.
            if (auto wav = precheck::probe_sound(a, rate))
                wavs.push_back(std::move(*wav));
            else if (left_out)
                left_out(a);
        }

    Json camera_csv = Json::object();
    Json script_lines = Json::object();
    each_folder(day_dirs, [&](base::WalkFolder& f) {
        for (const auto& name : f.files) {
            const fs::path path = f.path / name;
            const std::string lower = base::ascii_lower(name);
            // The verified CSV is left out because replay writes its own from the picks it is
            // given; a captured one would come back as an ordinary camera report and mix old
            // decisions into the new run.
            if (lower.ends_with(".csv") && !name.ends_with(scene_take::VERIFIED_CSV_SUFFIX)) {
                // Parsed here only to see whether it yields rows. The text is what gets stored, so
                // replay runs the parser again and picks up changes to it.
                if (order::parse_camera_report(path).empty()) continue;
                try {
                    // The key is the relative path, so a report lying at the same place on two
                    // disks takes one entry, holding the text read last.
                    camera_csv[detail::rel(path, day_dirs)] =
                        base::read_text_file(path, base::DecodeErrors::ignore, true);
                } catch (const std::exception&) {
                    // unreadable now: left out, as a CSV without rows is
                }
            } else if (lower.ends_with(".pdf") && lower.find("script") != std::string::npos) {
                // Stores the extracted lines and not the PDF, so replay needs only the line
                // parser. Only PDFs with "script" in their name, in any letter case, are
                // considered.
                script_lines[detail::rel(path, day_dirs)] = scene_take::script_report_lines(path);
            }
        }
    });

    Json skipped_records = Json::array();
    for (const auto& s : skipped) {
        if (auto wav = precheck::probe_sound(s, rate))
            skipped_records.push_back(with_path(wav->to_dict(), detail::rel(s, day_dirs)));
        else if (left_out)
            left_out(s);
    }
    Json clip_records = Json::array();
    for (const auto& c : clips) clip_records.push_back(with_path(c.to_dict(), detail::rel(c.path, day_dirs)));
    Json wav_records = Json::array();
    for (const auto& w : wavs) wav_records.push_back(with_path(w.to_dict(), detail::rel(w.path, day_dirs)));

    // A trailing "/" would make filename() empty, so it is removed first; the size check keeps a
    // bare "/" from becoming an empty string.
    std::string first = day_dirs.front().string();
    while (first.size() > 1 && first.ends_with('/')) first.pop_back();
    std::string day = fs::path(first).filename().string();
    if (day.empty() || day == "." || day == "..") {
        // "." or "../" name the folder by where they are: its own name is the day's.
        std::error_code ec;
        // For "." inside /m/DAY03 the normal form is "/m/DAY03/", whose filename is empty, so the
        // name comes from its parent path: "DAY03". At the file system root both names are empty
        // and the path as given is used.
        const std::string named = fs::absolute(first, ec).lexically_normal().parent_path().filename().string();
        const std::string own = fs::absolute(first, ec).lexically_normal().filename().string();
        day = !own.empty() ? own : !named.empty() ? named : first;
    }

    Json out = Json::object();
    out["wavs_skipped"] = std::move(skipped_records);
    out["version"] = SNAPSHOT_VERSION;
    out["day"] = day;
    out["fps"] = rate;
    out["clips"] = std::move(clip_records);
    out["wavs"] = std::move(wav_records);
    out["camera_csv"] = std::move(camera_csv);
    out["script_lines"] = std::move(script_lines);
    return out;
}

// Rebuilds the records, analyses them, gathers the report rows, resolves each clip with its pick
// and derives the scene and take. Nothing is returned on a malformed snapshot: the first bad value
// throws, and the temporary folder goes with it if it was already made.
Json replay(const Json& snapshot, const Json& scene_picks) {
    if (!snapshot.is_object()) invalid("no es un objeto");
    // A missing rate and a rate of 0 both fall back to 24; a rate that is not a number throws.
    double fps = 24.0;
    if (const Json* f = base::find_member(snapshot, "fps")) fps = number_field(*f, "fps");
    if (fps == 0) fps = 24.0;

    std::vector<ClipInfo> clips;
    const Json& clip_records = records_of(snapshot, "clips", true);
    for (std::size_t i = 0; i < clip_records.size(); ++i)
        clips.push_back(clip_of(clip_records[i], fmt::format("clips[{}]", i)));
    std::vector<WavInfo> wavs;
    const Json& wav_records = records_of(snapshot, "wavs", true);
    for (std::size_t i = 0; i < wav_records.size(); ++i)
        wavs.push_back(wav_of(wav_records[i], fmt::format("wavs[{}]", i)));
    // The day's sounds go before the skipped ones. The overlap lookup keeps the first on ties, so
    // a skipped sound wins only with a strictly larger overlap.
    std::vector<WavInfo> all_wavs = wavs;
    const Json& skipped_records = records_of(snapshot, "wavs_skipped", false);
    for (std::size_t i = 0; i < skipped_records.size(); ++i)
        all_wavs.push_back(wav_of(skipped_records[i], fmt::format("wavs_skipped[{}]", i)));

    const precheck::Precheck analysis = precheck::analyze(clips, wavs, fps);

    // The camera-report parser reads files, so the stored texts are written out again. The folder
    // must live until the verified CSV below has been parsed as well.
    PrivateDir tmp;
    RowMap camera_rows;
    std::size_t index = 0;
    for (const auto& [rel, text] : sorted_members(snapshot, "camera_csv")) {
        const std::string content = text_field(*text, "camera_csv[" + base::quote_literal(rel) + "]");
        std::string base_name = fs::path(rel).filename().string();
        // The key comes from the snapshot and need not be a usable file name, so an unsafe or
        // overlong one is swapped for a fixed name before it becomes part of a path.
        if (!base::is_safe_segment(base_name) || base_name.size() > 200) base_name = "camera.csv";
        // The running number keeps reports with equal base names apart: two "report.csv" from
        // different folders become "000_report.csv" and "001_report.csv".
        const fs::path file = tmp.path() / fmt::format("{:03d}_{}", index++, base_name);
        base::write_file_atomic(file, content);
        replace_rows(camera_rows, order::parse_camera_report(file));
    }
    RowMap script_rows;
    for (const auto& [rel, lines] : sorted_members(snapshot, "script_lines")) {
        const std::string where = "script_lines[" + base::quote_literal(rel) + "]";
        if (!lines->is_array()) invalid(where + " no es una lista");
        std::vector<std::string> texts;
        for (const auto& line : *lines) texts.push_back(text_field(line, where));
        replace_rows(script_rows, scene_take::parse_script_lines(texts));
    }

    std::vector<scene_take::Resolution> resolutions;
    for (const auto& s : scene_take::gather_sources(clips, wavs, analysis, camera_rows, script_rows)) {
        scene_take::Resolution r = scene_take::resolve(s);
        // Picks that are not an object, or that lack this clip, reach apply_pick as a null value.
        const Json* pick = scene_picks.is_object() ? base::find_member(scene_picks, s.clip) : nullptr;
        resolutions.push_back(scene_take::apply_pick(std::move(r), pick ? *pick : Json()));
    }

    // Written from the resolutions with the picks applied and read after all captured reports, so
    // its rows replace theirs. When no row was written there is nothing to parse.
    const fs::path verified = tmp.path() / ("zzz" + std::string(scene_take::VERIFIED_CSV_SUFFIX));
    if (scene_take::write_verified_csv(verified, resolutions, clips) > 0)
        replace_rows(camera_rows, order::parse_camera_report(verified));

    std::vector<NameEntry> entries;
    Json out = Json::object();
    // The index pairs each resolution with clips[i], which holds only while gather_sources returns
    // one entry per clip in clip order.
    for (std::size_t i = 0; i < resolutions.size(); ++i) {
        const auto& r = resolutions[i];
        const ClipInfo& clip = clips[i];
        const std::string camera = order::camera_of(clip.path);
        // The sound's scene and take are the starting point; the camera row below confirms,
        // replaces or completes them.
        auto [scene, take] = wav_scene_take(clip, all_wavs, fps);
        const auto row = order::camera_report_row(camera_rows, clip.name);
        // A row counts as verified only with a scene in it. Its scene then overrides the sound's,
        // while an empty take in the row leaves the sound's take standing.
        const bool row_verified = row && !row->get("Verified").empty() && !row->get("Scene").empty();
        if (row_verified) {
            scene = row->get("Scene");
            if (!row->get("Take").empty()) take = row->get("Take");
        } else if (row && order::scene_is_incomplete(scene, row->get("Scene"))) {
            scene = row->get("Scene");
        }
        // An unverified row only fills gaps. With scene "12" and no take from the sound, and a row
        // of scene "14", take "3", the result is "12" and "3", unless the sound's scene was judged
        // incomplete above and already replaced.
        if (row && !row_verified) {
            if (scene.empty()) scene = row->get("Scene");
            if (take.empty()) take = row->get("Take");
        }
        // The MOS mark is taken off before the take is normalised and travels as a flag, which a
        // non-empty MOS column also sets; executive_names puts it back in the name.
        const auto split = order::split_mos(take);
        take = split.take.empty() ? split.take : order::normalize_take(split.take);
        const bool mos = split.mos || (row && !row->get("MOS").empty());
        entries.push_back(NameEntry{
            .clip = clip.name, .scene = scene, .take = take, .mos = mos, .camera = camera, .frames = clip.frames});
        // Status and sources come from the resolution, scene and take from the steps above, so the
        // two can disagree. Clips with the same name share one entry, the later one's.
        out[clip.name] = Json{{"scene", scene},
                              {"take", take},
                              {"status", scene_take::take_status_text(r.status)},
                              {"camera", camera},
                              {"sources", r.agree}};
    }
    for (const auto& [clip, name] : executive_names(entries)) out[clip]["name"] = name;
    return out;
}

// Works in three passes: each entry's wanted name, then the owner of each name, then the suffixes.
// If A (100 frames) and B (250 frames) both want "X", A claims it first, B takes it over, and the
// result is "X_A" and "X".
base::OrderedMap<std::string> executive_names(const std::vector<NameEntry>& entries) {
    std::vector<std::string> wanted;
    for (const auto& e : entries) {
        std::string take = e.take.empty() && e.false_start ? "FALSO" : e.take;
        // MOS is added only to an existing take that does not already contain it, so a false start
        // without sound becomes "FALSO MOS" and an empty take stays empty.
        if (!take.empty() && e.mos && take.find("MOS") == std::string::npos) take += " MOS";
        wanted.push_back(order::scene_take_file_name(e.scene, take, e.camera, e.clip));
    }
    std::map<std::string, std::size_t> owner;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // An entry whose wanted name is its own clip name claims nothing and is never given a
        // suffix.
        if (wanted[i] == entries[i].clip) continue;
        const auto [it, added] = owner.emplace(wanted[i], i);
        // The strict comparison leaves the name with the earlier entry when lengths are equal.
        if (!added && entries[i].frames > entries[it->second].frames) it->second = i;
    }
    base::OrderedMap<std::string> out;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // The first test must come first: entries keeping their clip name may have no owner
        // recorded, and at() would throw for them. Owners are compared by clip name, not by index,
        // so repeated entries of one clip do not push each other aside.
        const bool taken = wanted[i] != entries[i].clip && entries[owner.at(wanted[i])].clip != entries[i].clip;
        out.set(entries[i].clip, taken ? wanted[i] + "_" + entries[i].clip : wanted[i]);
    }
    return out;
}

}  // namespace qz::node::corpus
