/*
 * Works out the scene and take of each clip of a day by comparing what the WAV metadata, the
 * camera report, the script report and the slate say. The load functions turn report files into
 * rows keyed by clip prefix; gather_sources then collects up to three records per clip, leaving
 * the slate for the caller to fill. Next, resolve weighs those records against each other after
 * bringing them to a common key, and apply_pick can replace the outcome with an operator's choice.
 * The finished resolutions go to describe for readable messages and to write_verified_csv for the
 * report on disk. Data passes through arguments and return values, so the caller is responsible
 * for running these steps in that order.
 */
#include "qz_dailies_node/analysis/scene_take.hpp"

#include "base/csv.hpp"
#include "base/error.hpp"
#include "base/process.hpp"
#include "base/text_decode.hpp"
#include "base/utf8.hpp"
#include "base/walk.hpp"
#include "qz_dailies_node/analysis/i18n.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <regex>
#include <set>

namespace qz::node::scene_take {

namespace fs = std::filesystem;
using i18n::tr;

namespace {

// Compares against the ASCII range directly, so neither the locale nor the signedness of char
// affects the result.
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Upper-cased, trimmed, split at every scene separator, empty parts dropped.
std::vector<std::string> scene_parts(std::string_view scene) {
    // Begins with one empty part so that back() is valid from the first character on; "12/3 b"
    // ends as "12", "3", "B".
    std::vector<std::string> parts(1);
    for (const char c : base::ascii_upper(base::trim(scene))) {
        if (c == '/' || c == '_' || c == ',' || c == '+' || c == '&' || c == '-' || is_blank(c))
            parts.emplace_back();
        else
            parts.back() += c;
    }
    // Neighbouring separators, as in "12 - 3", open parts that stay empty; left in, they would put
    // doubled dashes into the joined scene.
    std::erase_if(parts, [](const std::string& p) { return p.empty(); });
    return parts;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

// An empty text is refused explicitly, because all_of alone would answer true for it.
bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), is_digit);
}

// Report walks: links followed (each folder once, so a loop ends), sorted, hidden names left out.
template <typename Fn>
void each_report_file(const std::vector<fs::path>& day_dirs, Fn&& fn) {
    for (const auto& root : day_dirs)
        base::walk(root, {.follow_links = true, .skip_hidden = true}, [&](base::WalkFolder& f) {
            for (const auto& name : f.files) fn(f.path / name, name);
        });
}

void merge_rows(RowMap& into, const RowMap& rows) {
    for (const auto& [prefix, row] : rows) into.set(prefix, row);
}

std::string row_text(const TextRow& row, std::string_view key) {
    return row.get(key);
}

// Records that name the same scene and take. Once merge_groups is done, the front member is one
// whose own key equals the group's key, and resolve takes the scene text from it.
struct Group {
    Key key;
    std::vector<SceneTake> members;
};

// Groups the records in two passes: first by equal key, then by folding in groups whose scene is a
// shorter or longer form of the same one. A WAV saying "12" and a camera report saying "12-A",
// both take 3, become one group with key "12-A" and two members, which resolve counts as two
// sources agreeing.
std::vector<Group> merge_groups(const std::vector<SceneTake>& listed) {
    std::vector<Group> groups;
    for (const auto& s : listed) {
        const Key k = s.key();
        auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.key == k; });
        if (it == groups.end()) it = groups.insert(groups.end(), Group{k, {}});
        it->members.push_back(s);
    }
    // A group folded into an earlier one is marked, so that it neither opens a group of its own
    // nor is counted twice.
    std::vector<bool> absorbed(groups.size(), false);
    std::vector<Group> out;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        if (absorbed[i]) continue;
        std::vector<std::size_t> parts{i};
        for (std::size_t j = i + 1; j < groups.size(); ++j) {
            if (absorbed[j] || !detail::compatible(groups[i].key, groups[j].key)) continue;
            absorbed[j] = true;
            parts.push_back(j);
        }
        // The longest scene names the merged group, as it carries the most detail; on equal length
        // the earlier one stays.
        std::size_t best = parts.front();
        for (const auto p : parts)
            if (groups[p].key.first.size() > groups[best].key.first.size()) best = p;
        Group merged{groups[best].key, {}};
        for (const auto p : parts)
            merged.members.insert(merged.members.end(), groups[p].members.begin(), groups[p].members.end());
        // Brings the members that spell out the winning key to the front, since callers use
        // front() as the chosen record. The partition is stable, so the source order within both
        // halves is kept.
        std::stable_partition(merged.members.begin(), merged.members.end(),
                              [&](const SceneTake& m) { return m.key() == merged.key; });
        out.push_back(std::move(merged));
    }
    return out;
}

std::vector<std::string> sources_of(const std::vector<SceneTake>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.source);
    return out;
}

// Builds a settled result: scene and take come from the chosen record alone, while the agreeing
// records add their source names and their MOS marks.
Resolution decided(const std::string& clip, const SceneTake& chosen, TakeStatus status,
                   const std::vector<SceneTake>& agree, bool false_start) {
    Resolution r{.clip = clip};
    r.scene = clean_scene(chosen.scene);
    r.take = norm_take(chosen.take);
    r.status = status;
    // One agreeing source with the MOS mark is enough, as the others may simply not have noted it.
    r.mos = chosen.mos || std::any_of(agree.begin(), agree.end(), [](const SceneTake& s) { return s.mos; });
    r.false_start = false_start;
    r.agree = sources_of(agree);
    return r;
}

// Takes the list by value, so the addition lands in a copy and the caller's group stays as it was.
std::vector<SceneTake> with(std::vector<SceneTake> list, const std::optional<SceneTake>& extra) {
    if (extra) list.push_back(*extra);
    return list;
}

// The day's frames of a clip counted at its own rate (see the pre-check's rule): a timecode
// names the same moment at every rate, so other nominal rates scale by the ratio.
std::int64_t in_day_frames(std::int64_t frames, double clip_fps, double day_fps) {
    // Rounding to the nominal rate makes 23.976 and 24 equal, so such frames pass unchanged. 2400
    // frames of a 48 fps clip become 1200 on a 24 fps day. A clip without a positive rate is taken
    // to run at the day's rate.
    const double own = std::nearbyint(clip_fps > 0 ? clip_fps : day_fps), day = std::nearbyint(day_fps);
    // Written as a negated comparison so that a NaN rate also ends here, before the division.
    if (!(own > 0) || !(day > 0) || own == day) return frames;
    return static_cast<std::int64_t>(std::nearbyint(static_cast<double>(frames) * day / own));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------------------------

Key SceneTake::key() const {
    // The form in which sources are compared: spelling, separators and leading zeros of the scene
    // no longer matter, whereas the scene and take fields keep their text.
    return {norm_scene(scene), norm_take(take)};
}

bool SceneTake::empty() const {
    return scene.empty() && take.empty();
}

Json SceneTake::to_dict() const {
    return Json{{"scene", scene}, {"take", take},    {"mos", mos}, {"false_start", false_start},
                {"fps", fps},     {"source", source}};
}

// The order is fixed as WAV, camera, script, and it matters: where records tie, the first one
// listed supplies the scene text. The slate is left out because resolve uses it as a referee and
// not as one of the votes.
std::vector<SceneTake> ClipSources::listed() const {
    std::vector<SceneTake> out;
    for (const auto* s : {&ixml, &camera, &script})
        if (*s && !(*s)->empty()) out.push_back(**s);
    return out;
}

Json Resolution::as_dict() const {
    Json cands = Json::array();
    for (const auto& c : candidates) cands.push_back(c.to_dict());
    return Json{{"clip", clip},
                {"scene", scene},
                {"take", take},
                {"mos", mos},
                {"false_start", false_start},
                {"status", take_status_text(status)},
                {"agree", agree},
                {"candidates", std::move(cands)},
                {"overruled", overruled}};
}

// ---------------------------------------------------------------------------------------------
// Normalisers
// ---------------------------------------------------------------------------------------------

std::string norm_scene(std::string_view scene) {
    // The scene in comparable form: upper case, dashes between parts and no leading zeros, so
    // "010/05a" and "10-5A" both give "10-5A".
    auto parts = scene_parts(scene);
    for (auto& p : parts) {
        const auto nz = p.find_first_not_of('0');
        // A part made of zeros alone becomes "0"; trimmed to nothing it would leave a stray dash
        // in the key.
        p = nz == std::string::npos ? "0" : p.substr(nz);
    }
    return join(parts, "-");
}

// The scene in the form that is shown and written. Unlike norm_scene it keeps zeros and pads
// single-digit parts to two, except the last part: "3/5a" gives "03-5A", "1/2/3" gives "01-02-3",
// and a lone "7" stays "7".
std::string clean_scene(std::string_view scene) {
    auto parts = scene_parts(scene);
    if (parts.size() >= 2)
        for (std::size_t i = 0; i + 1 < parts.size(); ++i)
            if (all_digits(parts[i]) && parts[i].size() < 2) parts[i] = "0" + parts[i];
    return join(parts, "-");
}

// Keeps the first run of digits and drops the rest, so "T12 B3" hands "12" to normalize_take. A
// take without digits gives an empty string.
std::string norm_take(std::string_view take) {
    const auto first = std::find_if(take.begin(), take.end(), is_digit);
    if (first == take.end()) return {};
    const auto last = std::find_if_not(first, take.end(), is_digit);
    return order::normalize_take(std::string(first, last));
}

// ---------------------------------------------------------------------------------------------
// Script and camera reports
// ---------------------------------------------------------------------------------------------

std::vector<std::string> script_report_lines(const fs::path& pdf) {
    // A missing tool, a time-out, a failing exit code or an exception each end in an empty list,
    // so an unreadable report adds no rows and does not stop the loading of the others.
    try {
        // A set PDF is outside input: a parser that crashes or hangs on it must not take the
        // process serving every watched day with it, so it is read in a child with a limit.
        const auto tool = base::find_program("pdftotext");
        if (!tool) return {};
        std::error_code ec;
        // A FIFO or a device named like a script would hold the reader until its time limit.
        if (!fs::is_regular_file(pdf, ec)) return {};
        // The absolute path starts with a slash on POSIX systems, so a file name that begins with
        // a dash is not taken for an option of the tool.
        const fs::path absolute = fs::absolute(pdf, ec);
        if (ec) return {};
        // The -layout option keeps the words of a table row on one line, which take_words depends
        // on. The final "-" sends the text to standard output, where it is collected in r.out.
        const auto r = base::run_process({tool->string(), "-layout", "-enc", "UTF-8", absolute.string(), "-"},
                                         {.timeout = PDF_TEXT_TIMEOUT});
        if (r.timed_out || r.exit_code != 0) return {};
        std::vector<std::string> out;
        // Malformed bytes are replaced instead of raising an error, so one bad character does not
        // cost the whole report.
        for (auto& line : base::split_lines(base::decode_utf8(r.out, base::DecodeErrors::replace))) {
            std::erase(line, '\f');  // page breaks
            if (!base::trim(line).empty()) out.push_back(std::move(line));
        }
        return out;
    } catch (const std::exception&) {
        return {};
    }
}

namespace {

// The line readers below are written out rather than regular expressions: the library's
// matcher recurses once per character, and a report whose text holds one word of some 200,000
// characters overflowed the stack. Each is one pass over the line.

bool is_word(char c) {
    return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// Moves past blanks when `blanks` is true and past a word when it is false. It returns the line's
// size at the end, so callers must check before they index.
std::size_t skip(std::string_view line, std::size_t at, bool blanks) {
    while (at < line.size() && is_blank(line[at]) == blanks) ++at;
    return at;
}

// A take line starts "scene take roll " (roll: a letter and 2 to 4 digits), the first three
// words of the line.
struct TakeWords {
    // These are views into the line that was read, so they must not outlive it; parse_script_lines
    // copies them into strings.
    std::string_view scene, take, roll;
};
// Reads three words and accepts the line only if the third has the shape of a roll. "12/3 4 A001
// MOS" gives scene "12/3", take "4" and roll "A001"; with "AB01" as the third word the line is no
// take line.
std::optional<TakeWords> take_words(std::string_view line) {
    TakeWords w;
    std::size_t at = skip(line, 0, true);
    std::string_view* words[] = {&w.scene, &w.take, &w.roll};
    for (auto* word : words) {
        const std::size_t end = skip(line, at, false);
        // No word begins here, which happens for an empty or blank line.
        if (end == at) return std::nullopt;
        *word = line.substr(at, end - at);
        at = end;
        if (at == line.size()) return std::nullopt;  // each word is followed by a blank
        at = skip(line, at, true);
    }
    const std::string_view roll = w.roll;
    // Indexing roll[0] is valid because the loop above has refused empty words.
    const bool letter = (roll[0] >= 'A' && roll[0] <= 'Z') || (roll[0] >= 'a' && roll[0] <= 'z');
    if (!letter || roll.size() < 3 || roll.size() > 5 || !all_digits(roll.substr(1))) return std::nullopt;
    return w;
}

// Where `word` stands in `line` as a whole word (letters, digits and "_" on neither side).
std::size_t find_word(std::string_view line, std::string_view word) {
    // A hit inside a longer word does not end the search: in "VAMOS MOS" the first MOS is passed
    // over and the second is returned.
    for (std::size_t at = line.find(word); at != std::string_view::npos; at = line.find(word, at + 1)) {
        const std::size_t end = at + word.size();
        if ((at == 0 || !is_word(line[at - 1])) && (end == line.size() || !is_word(line[end]))) return at;
    }
    return std::string_view::npos;
}

// The digits of the first "24 FPS" (any case, blanks between or none); empty when none.
std::string fps_of(std::string_view line) {
    std::size_t at = 0;
    while (at < line.size()) {
        if (!is_digit(line[at])) {
            ++at;
            continue;
        }
        const std::size_t start = at;
        while (at < line.size() && is_digit(line[at])) ++at;
        // Only a run of digits directly before the unit counts. In "3 24 fps" the 3 is followed by
        // "24 ", so the scan goes on from there and returns "24".
        const std::size_t unit = skip(line, at, true);
        // The length test must come first, as a line may end before three more characters.
        if (unit + 3 <= line.size() && base::ascii_upper(line.substr(unit, 3)) == "FPS")
            return std::string(line.substr(start, at - start));
    }
    return {};
}

// Where the first clip word ("C" and three digits, alone) stands; npos when none.
std::size_t clip_word_at(std::string_view line) {
    for (std::size_t at = line.find('C'); at != std::string_view::npos; at = line.find('C', at + 1)) {
        const std::size_t end = at + 4;
        // The length test keeps the digit check inside the line. A "C" after a letter, digit or
        // underscore is refused, so "A001C012" does not count as a clip word.
        if (end > line.size() || (at > 0 && is_word(line[at - 1])) || !all_digits(line.substr(at + 1, 3))) continue;
        if (end == line.size() || !is_word(line[end])) return at;
    }
    return std::string_view::npos;
}

}  // namespace

// Pairs each take line with the NOTAS line after it, since the first holds scene, take and roll
// and the second names the clip. "12/3 4 A001 MOS 24 FPS" followed by "NOTAS C012 buena" gives a
// row with scene "12-3", the take from "4", MOS "1", FPS "24" and notes "buena", stored under the
// prefixes for roll A001 and clip C012.
RowMap parse_script_lines(const std::vector<std::string>& lines) {
    // A take line waiting for its notes. The marks are held as "1" or empty because the rows store
    // text and readers test them for emptiness.
    struct Pending {
        std::string scene, take, roll, mos, fps, false_start;
    };
    std::optional<Pending> pending;
    RowMap out;
    for (const auto& line : lines) {
        const std::string upper = base::ascii_upper(base::trim(line));
        // Headings are recognised first, so that their words can never be taken for scene, take
        // and roll.
        const bool heading = upper.starts_with("ESCENA") || upper.starts_with("NOTAS") || upper.starts_with("VFX");
        const auto words = heading ? std::nullopt : take_words(line);
        if (words) {
            const std::string scene(words->scene);
            // A sentence can have a roll as its third word too; without a digit in the first word
            // it is no scene, and the take already waiting stays open.
            if (std::none_of(scene.begin(), scene.end(), is_digit)) continue;
            Pending p;
            p.scene = scene;
            std::replace(p.scene.begin(), p.scene.end(), '/', '-');
            p.take = std::string(words->take);
            p.roll = std::string(words->roll);
            const std::string line_upper = base::ascii_upper(line);
            p.mos = find_word(line_upper, "MOS") != std::string_view::npos ? "1" : "";
            p.fps = fps_of(line);
            // Unlike MOS, this is matched anywhere in the line and not as a whole word.
            p.false_start = line_upper.find("FALSO") != std::string::npos ? "1" : "";
            // Replaces a take that is still waiting; without a NOTAS line of its own, that earlier
            // take gives no row.
            pending = std::move(p);
            continue;
        }
        if (pending && upper.starts_with("NOTAS")) {
            if (const std::size_t at = clip_word_at(line); at != std::string_view::npos) {
                const std::string clip = line.substr(at, 4);
                TextRow row;
                row.set("Scene", pending->scene);
                row.set("Take", norm_take(pending->take));
                row.set("MOS", pending->mos);
                row.set("FPS", pending->fps);
                row.set("FalseStart", pending->false_start);
                row.set("Notes", base::trim(std::string_view(line).substr(at + clip.size())));
                // The same row is stored under each prefix that the roll and clip can form, so the
                // later lookup by clip name can match whichever one applies.
                for (const auto& prefix : order::camera_clip_prefixes(pending->roll, clip)) out.set(prefix, row);
            }
            // Closed even when the notes name no clip, so that a later NOTAS line cannot be
            // attached to this take.
            pending.reset();
        }
    }
    return out;
}

RowMap parse_script_report(const fs::path& pdf) {
    return parse_script_lines(script_report_lines(pdf));
}

RowMap load_camera_rows(const std::vector<fs::path>& day_dirs) {
    RowMap out;
    each_report_file(day_dirs, [&](const fs::path& path, const std::string& name) {
        // The extension is compared in any case, but the suffix of verified reports exactly as
        // spelled; files with that suffix are not read as camera reports.
        if (!base::ascii_lower(name).ends_with(".csv") || name.ends_with(VERIFIED_CSV_SUFFIX)) return;
        merge_rows(out, order::parse_camera_report(path));
    });
    return out;
}

RowMap load_script_rows(const std::vector<fs::path>& day_dirs) {
    RowMap out;
    each_report_file(day_dirs, [&](const fs::path& path, const std::string& name) {
        const std::string lower = base::ascii_lower(name);
        // A PDF counts as a script report when "script" stands anywhere in its name, in any case;
        // other PDFs are never handed to the parser.
        if (!lower.ends_with(".pdf") || lower.find("script") == std::string::npos) return;
        merge_rows(out, parse_script_report(path));
    });
    return out;
}

// ---------------------------------------------------------------------------------------------
// Sources
// ---------------------------------------------------------------------------------------------

namespace detail {

// Finds the recording that shares the most time with the clip. For a clip at 100 to 150, a WAV at
// 80 to 110 shares 10 frames and one at 110 to 200 shares 40, so the second wins. The result
// points into `wavs` and is null when nothing overlaps.
const WavInfo* overlapping_wav(const ClipInfo& clip, const std::vector<WavInfo>& wavs, double fps) {
    const std::int64_t start = in_day_frames(clip.start, clip.fps, fps);
    // A negative length counts as zero, so the end never falls before the start.
    const std::int64_t end = start + std::max<std::int64_t>(0, in_day_frames(clip.frames, clip.fps, fps));
    const WavInfo* best = nullptr;
    std::int64_t best_overlap = 0;
    for (const auto& w : wavs) {
        const std::int64_t overlap =
            std::min(end, w.start + std::max<std::int64_t>(0, w.frames)) - std::max(start, w.start);
        // The strict comparison starts from zero: recordings that merely touch the clip are not
        // taken, and on a tie the earlier one in the list stays.
        if (overlap > best_overlap) {
            best_overlap = overlap;
            best = &w;
        }
    }
    return best;
}

}  // namespace detail

// Looks for each clip's WAV in three steps, from firm to loose: the pairs of the pre-check, its
// partial matches, then the greatest overlap in time. Camera and script rows are looked up by clip
// name. A source with nothing to say is left unset, so it has no vote in resolve.
std::vector<ClipSources> gather_sources(const std::vector<ClipInfo>& clips, const std::vector<WavInfo>& wavs,
                                        const precheck::Precheck& precheck, const RowMap& camera_rows,
                                        const RowMap& script_rows) {
    // Returns a pointer into `wavs`, or null for a name that is not listed; in that case the
    // searches below simply go on.
    const auto wav_named = [&](std::string_view name) -> const WavInfo* {
        for (const auto& w : wavs)
            if (w.name == name) return &w;
        return nullptr;
    };
    std::vector<ClipSources> out;
    for (const auto& clip : clips) {
        ClipSources s{.clip = clip.name};

        const WavInfo* wav = nullptr;
        for (const auto& pair : precheck.pairs)
            if (pair.clip == clip.name && (wav = wav_named(pair.wav))) break;
        if (!wav)
            for (const auto& entry : precheck.partial) {
                // Partial entries are loose JSON, so their shape is tested before use and entries
                // of another shape are passed over.
                if (!entry.is_object()) continue;
                const Json* c = base::find_member(entry, "clip");
                const Json* a = base::find_member(entry, "audio");
                if (c && a && c->is_string() && a->is_string() && c->get<std::string>() == clip.name &&
                    (wav = wav_named(a->get<std::string>())))
                    break;
            }
        if (!wav) wav = detail::overlapping_wav(clip, wavs, precheck.fps);
        if (wav && (!wav->scene.empty() || !wav->take.empty())) {
            // MOS has to be split off first, because norm_take keeps nothing but digits and the
            // mark would be lost.
            const auto split = order::split_mos(wav->take);
            s.ixml = SceneTake{.scene = wav->scene, .take = norm_take(split.take), .mos = split.mos, .source = "ixml"};
        }

        if (const auto row = order::camera_report_row(camera_rows, clip.name);
            row && (!row_text(*row, "Scene").empty() || !row_text(*row, "Take").empty()))
            s.camera = SceneTake{.scene = row_text(*row, "Scene"),
                                 .take = norm_take(row_text(*row, "Take")),
                                 .mos = !row_text(*row, "MOS").empty(),
                                 .false_start = !row_text(*row, "FalseStart").empty(),
                                 .source = "camera"};

        if (const auto row = order::camera_report_row(script_rows, clip.name);
            row && (!row_text(*row, "Scene").empty() || !row_text(*row, "Take").empty() ||
                    !row_text(*row, "FalseStart").empty()))
            s.script = SceneTake{.scene = row_text(*row, "Scene"),
                                 .take = norm_take(row_text(*row, "Take")),
                                 .mos = !row_text(*row, "MOS").empty(),
                                 .false_start = !row_text(*row, "FalseStart").empty(),
                                 .fps = row_text(*row, "FPS"),
                                 .source = "script"};
        out.push_back(std::move(s));
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Resolution
// ---------------------------------------------------------------------------------------------

namespace detail {

// True when the takes are equal and one scene continues the other at a dash. "12" fits "12-A", but
// not "12A" or "120". Equal scenes give false, as callers handle equal keys themselves, and so
// does an empty scene.
bool compatible(const Key& a, const Key& b) {
    if (a.second != b.second || a.first.empty() || b.first.empty()) return false;
    const std::string& shorter = a.first.size() <= b.first.size() ? a.first : b.first;
    const std::string& longer = a.first.size() <= b.first.size() ? b.first : a.first;
    // The length test comes first and makes the index valid; the dash test keeps scene "1" from
    // matching "12".
    return longer.size() > shorter.size() && longer.starts_with(shorter) && longer[shorter.size()] == '-';
}

}  // namespace detail

// Tries the rules from strongest to weakest: an undisputed false start, a single group, several
// groups judged by slate or majority, and finally the slate alone. Each rule returns at once, so
// their order is part of the result.
Resolution resolve(const ClipSources& sources) {
    const std::vector<SceneTake> listed = sources.listed();
    std::optional<SceneTake> slate;
    if (sources.slate && !sources.slate->empty()) slate = sources.slate;
    const std::vector<Group> groups = merge_groups(listed);

    if (slate)
        for (const auto& g : groups) {
            const Key sk = slate->key();
            // A slate that gives the same scene in a shorter or longer form takes over the group's
            // scene, so that the key comparisons below see agreement. A slate "12" take 3 beside a
            // group "12-A" take 3 becomes "12-A".
            if (g.key != sk && detail::compatible(g.key, sk))
                slate = SceneTake{
                    .scene = g.members.front().scene, .take = slate->take, .mos = slate->mos, .source = "slate"};
        }

    const bool false_start =
        std::any_of(listed.begin(), listed.end(), [](const SceneTake& s) { return s.false_start; });
    if (false_start) {
        const SceneTake& first =
            *std::find_if(listed.begin(), listed.end(), [](const SceneTake& s) { return s.false_start; });
        const std::string scene = norm_scene(first.scene);
        // The scenes must match or be missing, while the takes are not compared, since sources may
        // number a false start differently. If another scene is named, the normal rules below
        // decide and only the mark is carried along.
        if (std::all_of(listed.begin(), listed.end(),
                        [&](const SceneTake& s) { return s.scene.empty() || norm_scene(s.scene) == scene; }))
            return decided(sources.clip, first, listed.size() > 1 ? TakeStatus::confirmed : TakeStatus::single, listed,
                           true);
    }

    // Scene and take stay empty here, so nothing disputed passes as a result; the competing
    // records travel as candidates.
    const auto undecided = [&](std::vector<SceneTake> candidates) {
        Resolution r{.clip = sources.clip, .false_start = false_start, .status = TakeStatus::undecided};
        r.candidates = std::move(candidates);
        return r;
    };

    if (groups.size() == 1) {
        const Group& g = groups.front();
        // A slate without a scene cannot contradict the group, so it is not treated as a
        // dissenting voice.
        const bool slate_differs = slate && !slate->scene.empty() && slate->key() != g.key;
        if (slate_differs) {
            // Two agreeing sources outweigh the slate, whereas a single one against it is left
            // undecided with both as candidates.
            if (g.members.size() >= 2)
                return decided(sources.clip, g.members.front(), TakeStatus::confirmed, g.members, false_start);
            return undecided({g.members.front(), *slate});
        }
        const bool slate_agrees = slate && slate->key() == g.key;
        // The slate counts as a second source, so one report plus a matching slate is already
        // confirmed.
        if (g.members.size() >= 2 || slate_agrees)
            return decided(sources.clip, g.members.front(), TakeStatus::confirmed,
                           slate_agrees ? with(g.members, slate) : g.members, false_start);
        return decided(sources.clip, g.members.front(), TakeStatus::single, g.members, false_start);
    }

    if (groups.size() >= 2) {
        // With the sources split, a slate that matches one of the groups settles it, even against
        // a larger group.
        if (slate)
            for (const auto& g : groups)
                if (g.key == slate->key())
                    return decided(sources.clip, g.members.front(), TakeStatus::slate, with(g.members, slate),
                                   false_start);
        std::vector<const Group*> ranked;
        for (const auto& g : groups) ranked.push_back(&g);
        std::stable_sort(ranked.begin(), ranked.end(),
                         [](const Group* a, const Group* b) { return a->members.size() > b->members.size(); });
        // A majority needs at least two members and more than the runner-up. If WAV and script say
        // take 4 and the camera says take 5, take 4 is confirmed and the camera is listed as
        // overruled; one against one stays open.
        if (ranked[0]->members.size() >= 2 && ranked[1]->members.size() < ranked[0]->members.size()) {
            Resolution r = decided(sources.clip, ranked[0]->members.front(), TakeStatus::confirmed, ranked[0]->members,
                                   false_start);
            for (std::size_t i = 1; i < ranked.size(); ++i)
                for (const auto& m : ranked[i]->members) r.overruled.push_back(m.source);
            return r;
        }
        return undecided(with(listed, slate));
    }

    // Reached when no report or WAV gave anything, so the slate stands alone.
    if (slate) return decided(sources.clip, *slate, TakeStatus::slate, {*slate}, false_start);
    return Resolution{.clip = sources.clip, .false_start = false_start};
}

// Puts an operator's choice over the computed result. A pick that is no object or lacks a
// non-empty scene text changes nothing; otherwise scene, take, marks, status and agreeing sources
// are all replaced.
Resolution& apply_pick(Resolution& r, const Json& pick) {
    if (!pick.is_object()) return r;
    const Json* scene = base::find_member(pick, "scene");
    if (!scene || !scene->is_string() || scene->get<std::string>().empty()) return r;
    std::string take;
    // The take may come as text or as a number; a JSON 5 is dumped to "5" and then treated alike.
    if (const Json* t = base::find_member(pick, "take"))
        take = base::trim(t->is_string() ? t->get<std::string>() : base::dump_json(*t));
    bool mos = false;
    if (const Json* m = base::find_member(pick, "mos"))
        mos = m->is_boolean() ? m->get<bool>() : m->is_number() ? m->get<double>() != 0 : false;
    const std::string upper = base::ascii_upper(take);
    r.scene = clean_scene(scene->get<std::string>());
    // Either word in the take field marks a false start, and the take is then left empty.
    r.false_start = upper == "FALSO" || upper == "FALSE";
    r.take = r.false_start ? std::string() : norm_take(take);
    r.mos = mos;
    r.status = TakeStatus::by_operator;
    r.agree = {"operator"};
    return r;
}

// Returns by value, so a temporary passed in does not leave the caller with a dangling reference.
// The call above it picks the lvalue overload because a named parameter is an lvalue.
Resolution apply_pick(Resolution&& r, const Json& pick) {
    apply_pick(r, pick);
    return std::move(r);
}

// Gives one summary line with the counts, then a line for each clip worth a look: undecided,
// decided against a source, or resolved by the slate. An undecided clip lists its options in the
// form "ixml: 12-3 T4, camera: 12-3 T5".
std::vector<std::string> describe(const std::vector<Resolution>& resolutions) {
    const auto count = [&](TakeStatus status) {
        return std::count_if(resolutions.begin(), resolutions.end(),
                             [&](const Resolution& r) { return r.status == status; });
    };
    std::vector<std::string> out{
        tr("Escena y toma: {confirmed} confirmadas por dos o más fuentes · {single} con una sola fuente · {slate} "
           "resueltas por la pizarra · {undecided} por decidir · {none} sin dato",
           "Scene and take: {confirmed} confirmed by two or more sources · {single} from a single source · {slate} "
           "resolved by the slate · {undecided} to decide · {none} with no data",
           {{"confirmed", count(TakeStatus::confirmed)},
            {"single", count(TakeStatus::single)},
            {"slate", count(TakeStatus::slate)},
            {"undecided", count(TakeStatus::undecided)},
            {"none", count(TakeStatus::none)}})};
    for (const auto& r : resolutions) {
        if (r.status == TakeStatus::undecided) {
            std::vector<std::string> opts;
            for (const auto& c : r.candidates) opts.push_back(fmt::format("{}: {} T{}", c.source, c.scene, c.take));
            out.push_back(tr("  por decidir: {clip} ({opts})", "  to decide: {clip} ({opts})",
                             {{"clip", r.clip}, {"opts", join(opts, ", ")}}));
        } else if (!r.overruled.empty()) {
            out.push_back(tr("  {clip} → {scene} T{take} por {agree}; {lost} decía otra cosa",
                             "  {clip} → {scene} T{take} by {agree}; {lost} said otherwise",
                             {{"clip", r.clip},
                              {"scene", r.scene},
                              {"take", r.take},
                              {"agree", join(r.agree, " + ")},
                              {"lost", join(r.overruled, " + ")}}));
        } else if (r.status == TakeStatus::slate) {
            out.push_back(tr("  pizarra: {clip} → {scene} T{take}", "  slate: {clip} → {scene} T{take}",
                             {{"clip", r.clip}, {"scene", r.scene}, {"take", r.take}}) +
                          (r.mos ? " MOS" : ""));
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// The verified camera report
// ---------------------------------------------------------------------------------------------

std::size_t write_verified_csv(const fs::path& path, const std::vector<Resolution>& resolutions,
                               const std::vector<ClipInfo>& clips) {
    // Captures camera letter, roll and clip number. The pattern is tied to the start only, so text
    // after the clip number is allowed. It is static to avoid building it again on each call.
    static const std::regex name_re(R"(^([A-Za-z])_?(\d{3,4})C(\d{3}))");
    static const std::set<TakeStatus> written{TakeStatus::confirmed, TakeStatus::slate, TakeStatus::single,
                                              TakeStatus::by_operator};
    std::set<std::string> clip_names;
    for (const auto& c : clips) clip_names.insert(c.name);

    std::vector<base::CsvRow> rows{{"Scene", "Roll", "Take", "Clip", "Verified", "Notes"}};
    for (const auto& r : resolutions) {
        std::smatch m;
        // A row needs a settled status, a scene, a clip from the given list and a name that yields
        // roll and clip number; whatever fails one of these is left out.
        if (!written.contains(r.status) || r.scene.empty() || !clip_names.contains(r.clip) ||
            !std::regex_search(r.clip, m, name_re))
            continue;
        // Padding to three digits evens out the roll: "A_0012C003" gives "A012", while a roll of
        // 1234 keeps its four digits.
        const std::string roll = fmt::format("{}{:03d}", m[1].str(), std::stoi(m[2].str()));
        std::string take = r.take;
        if (r.false_start && take.empty())
            take = "FALSO";
        else if (r.mos)
            take += " MOS";
        // A single source is written but not marked as verified, except for a false start.
        const bool verified = !(r.status == TakeStatus::single && !r.false_start);
        // The clip number passes through an integer to lose its zeros, so "003" is written as "3".
        rows.push_back({r.scene, roll, take, std::to_string(std::stoi(m[3].str())), verified ? "1" : "",
                        "fuente: " + join(r.agree, ",")});
    }
    const std::size_t count = rows.size() - 1;
    // With no row to write, an existing file is removed so that old results do not linger. A file
    // that was never there is no error for fs::remove.
    if (count == 0) {
        std::error_code ec;
        fs::remove(path, ec);
        if (ec) throw base::Error(fmt::format("cannot remove {}: {}", path.string(), ec.message()));
        return 0;
    }
    std::error_code ec;
    // A bare file name has no parent folder to create. For a folder that already exists
    // create_directories reports no error, so the check below catches real failures.
    if (!path.parent_path().empty()) fs::create_directories(path.parent_path(), ec);
    if (ec) throw base::Error(fmt::format("cannot create {}: {}", path.parent_path().string(), ec.message()));
    base::write_file_atomic(path, base::format_csv(rows));
    return count;
}

}  // namespace qz::node::scene_take
