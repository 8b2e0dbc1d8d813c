/*
 * Builds the two summaries of a shoot day, one before processing and one at delivery, and turns
 * them and the server's answer into lines for the operator. At delivery, the phase reports and a
 * scan of the rendered videos are merged into one JSON object, which the problem check reads
 * without touching the disk again. Either summary can be posted to the review route, whose reply
 * is checked for shape before it is handed back and formatted. The functions share no changing
 * state, and what passes between them is plain JSON. Members are read through a lookup that yields
 * null for whatever is absent, so reports with gaps still go through.
 */
#include "qz_dailies_node/analysis/review.hpp"

#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "base/walk.hpp"
#include "qz_dailies_node/analysis/i18n.hpp"
#include "qz_dailies_node/analysis/order.hpp"
#include "qz_dailies_node/analysis/scene_take.hpp"
#include "varnex/day_calls.hpp"
#include "varnex/varnex.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <regex>

namespace qz::node::review {

namespace fs = std::filesystem;
using i18n::tr;

namespace {

// How many names a problem line shows.
constexpr std::size_t NAMES_SHOWN = 8;

// Returns a reference, either into `object` or to one shared static null, so lookups can be nested
// without checks: a missing "drive" gives null, and its "failed" gives null again. The object must
// outlive the reference.
const Json& member(const Json& object, std::string_view key) {
    static const Json null_value;
    if (!object.is_object()) return null_value;
    const Json* v = base::find_member(object, key);
    return v ? *v : null_value;
}

// A value from outside shown in a line: text as it is, anything else as its JSON.
std::string as_text(const Json& value) {
    return value.is_string() ? value.get<std::string>() : base::dump_json(value);
}

// Joins at most NAMES_SHOWN entries. The counter is still 0 when the first entry tests it, so no
// comma leads the text; a list of 10 gives the first 8.
std::string first_names(const Json& list) {
    std::string out;
    std::size_t n = 0;
    for (const auto& item : list) {
        if (n == NAMES_SHOWN) break;
        if (n++) out += ", ";
        out += as_text(item);
    }
    return out;
}

// Returns a copy, not a reference, so loops can run directly over the result while the document it
// came from goes on being read.
Json list_or_empty(const Json& value) {
    return value.is_array() ? value : Json::array();
}

// A whole number stored as a float, such as 12.0, does not count. That is why the sums in
// `postflight` stay integers whenever they can.
bool is_count(const Json& v) {
    return v.is_number_integer() || v.is_number_unsigned();
}

// Gives 0 for anything that is not an integer, so test with `is_count` first wherever a real 0
// must be told from a missing value.
std::int64_t count_of(const Json& v) {
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) return static_cast<std::int64_t>(v.get<std::uint64_t>());
    return 0;
}

// Python's `value or 0` for the counts of a phase: numbers as they are, anything else 0.
Json number_or_zero(const Json& v) {
    return v.is_number() ? v : Json(0);
}

std::vector<std::string> sorted_names(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

// Lists only the direct subfolders. The names are copied before the walk's own list is cleared;
// clearing it keeps the walk from descending, where a deeper folder would overwrite `out`.
std::vector<std::string> folders_of(const fs::path& dir) {
    std::vector<std::string> out;
    base::walk(dir, {.follow_links = true, .skip_hidden = true}, [&](base::WalkFolder& f) {
        out = f.folders;
        f.folders.clear();
    });
    return out;
}

// Sorted names, without extension, of the videos anywhere under the folder (hidden names
// skipped). Empty for a missing folder.
std::vector<std::string> videos_in(const fs::path& folder) {
    // Duplicates are kept: the same stem in two subfolders, or as both .mov and .mp4, gives two
    // entries. The render count and the check for repeated executive names both rest on this.
    std::vector<std::string> out;
    base::walk(folder, {.follow_links = true, .skip_hidden = true}, [&](base::WalkFolder& f) {
        for (const auto& name : f.files) {
            const auto [stem, ext] = base::split_ext(name);
            if (std::find(VIDEO_EXTS.begin(), VIDEO_EXTS.end(), base::ascii_lower(ext)) != VIDEO_EXTS.end())
                out.push_back(stem);
        }
    });
    return sorted_names(std::move(out));
}

}  // namespace

Outputs outputs_on_disk(const fs::path& out_dir) {
    Outputs out;
    for (const auto& project : folders_of(out_dir))
        for (const auto& day : folders_of(out_dir / project))
            for (const auto& output : folders_of(out_dir / project / day)) {
                auto videos = videos_in(out_dir / project / day / output);
                // An output folder without videos leaves no trace here; `postflight` puts it back
                // with a count of 0 if the render phase names it.
                if (!videos.empty()) out.set(output, std::move(videos));
            }
    return out;
}

Json postflight(const DeliveredDay& day, const fs::path& out_dir) {
    // Static because the lambda below returns a reference to it, which `resolve`, `vistello` and
    // `drive` hold until the end.
    static const Json empty = Json::object();
    const auto object_or_empty = [](const Json& p) -> const Json& { return p.is_object() ? p : empty; };
    const Json& resolve = object_or_empty(day.resolve);
    Outputs disk;
    try {
        disk = outputs_on_disk(out_dir);
    } catch (const std::exception&) {
        // A tree that cannot be read is treated as an empty one. The renditions named by the
        // render phase then show 0 videos, so the failure surfaces as missing renders and not as
        // an exception.
        disk = {};
    }

    Json outputs = Json::object();
    for (const auto& [name, videos] : disk) outputs[name] = Json{{"count", videos.size()}};
    // A rendition that produced nothing has no folder with videos; it must still be counted,
    // or a delivery without it would pass the counts.
    for (const auto& render : list_or_empty(member(resolve, "renders"))) {
        const Json& label = member(render, "label");
        if (!label.is_string() || label.get<std::string>().empty()) continue;
        // Labels are upper-cased to meet the folder name: a label "proxy" finds an existing PROXY
        // entry and leaves its count alone, and otherwise adds PROXY with 0.
        const std::string folder = base::ascii_upper(label.get<std::string>());
        if (!outputs.contains(folder)) outputs[folder] = Json{{"count", 0}};
    }

    Json executives = Json::array();
    // The first output whose name contains EJECUT, in either case, supplies the names, and the
    // search stops there. If that output came only from a render label, it has no videos on disk
    // and the list stays empty.
    for (const auto& [name, entry] : outputs.items()) {
        if (base::ascii_upper(name).find("EJECUT") == std::string::npos) continue;
        if (const auto* videos = disk.find(name))
            for (const auto& v : *videos) executives.push_back(v);
        break;
    }

    const Json& vistello = object_or_empty(day.vistello);
    const Json& drive = object_or_empty(day.drive);
    const auto or_null = [](const Json& p, std::string_view key) { return member(p, key); };
    Json post = Json::object();
    post["expected_clips"] = member(resolve, "clips");
    post["outputs"] = std::move(outputs);
    post["executive_names"] = std::move(executives);
    const Json assets = number_or_zero(member(vistello, "assets")),
               skipped = number_or_zero(member(vistello, "skipped"));
    // Skipped assets count as present: 10 uploaded and 2 skipped give 12. Two integers are added
    // as integers because `postflight_problems` accepts only an integer here; 12.0 would be
    // reported as a mismatch.
    const Json present = is_count(assets) && is_count(skipped) ? Json(count_of(assets) + count_of(skipped))
                                                               : Json(assets.get<double>() + skipped.get<double>());
    // A phase that was not recorded arrives as an empty object, which makes `enabled` false. The
    // problem check then skips the comparison with the executives, since nothing was meant to be
    // there.
    post["vistello"] = Json{{"present", present},
                            {"uploaded", or_null(vistello, "assets")},
                            {"replaced", or_null(vistello, "replaced")},
                            {"removed", or_null(vistello, "removed")},
                            {"kept", or_null(vistello, "kept")},
                            {"failed", list_or_empty(member(vistello, "failed"))},
                            {"enabled", !vistello.empty()}};
    post["drive"] = Json{{"files", or_null(drive, "files")},
                         {"skipped", or_null(drive, "skipped")},
                         {"failed", list_or_empty(member(drive, "failed"))},
                         {"enabled", !drive.empty()}};
    // From here on the members are context for the second reader; `postflight_problems` looks at
    // none of them.
    post["audio"] = member(resolve, "audio").is_object() ? member(resolve, "audio") : Json::object();
    post["scene_take"] = object_or_empty(day.scene_take);
    post["renamed"] = list_or_empty(member(resolve, "renamed"));
    post["errors"] = day.errors;
    return post;
}

std::vector<std::string> postflight_problems(const Json& post) {
    std::vector<std::string> out;
    const Json& expected = member(post, "expected_clips");
    // Without a positive integer count of clips there is nothing to compare with, so the outputs
    // go unchecked.
    if (is_count(expected) && count_of(expected) > 0)
        for (const auto& [name, entry] : member(post, "outputs").items()) {
            const Json& n = member(entry, "count");
            // The match must be exact, so surplus renders are reported as well as missing ones.
            // With 12 clips, an output holding 11 or 13 videos gives a line, and so does one whose
            // count is no integer.
            if (is_count(n) && count_of(n) == count_of(expected)) continue;
            out.push_back(tr("{output}: {n} de {expected} clips renderizados",
                             "{output}: {n} of {expected} clips rendered",
                             {{"output", name}, {"n", as_text(n)}, {"expected", count_of(expected)}}));
        }

    std::vector<std::string> executives;
    for (const auto& n : list_or_empty(member(post, "executive_names"))) executives.push_back(as_text(n));
    // The map counts each name and also sorts them, so a name found three times is listed once, in
    // alphabetical order.
    std::map<std::string, int> seen;
    for (const auto& n : executives) ++seen[n];
    Json repeated = Json::array();
    for (const auto& [n, times] : seen)
        if (times > 1) repeated.push_back(n);
    if (!repeated.empty())
        out.push_back(tr("Ejecutivos con el mismo nombre: {names}", "Executives with the same name: {names}",
                         {{"names", first_names(repeated)}}));

    const Json& vistello = member(post, "vistello");
    if (member(vistello, "enabled") == true && !executives.empty()) {
        const Json& present = member(vistello, "present");
        // Compares against every executive file, repeated names included. For 12 executives, 9
        // uploaded plus 2 skipped gives "11 of 12".
        if (!(is_count(present) && count_of(present) == static_cast<std::int64_t>(executives.size())))
            out.push_back(tr("Vistello: {present} de {n} ejecutivos", "Vistello: {present} of {n} executives",
                             {{"present", as_text(present)}, {"n", executives.size()}}));
    }
    if (const Json failed = list_or_empty(member(vistello, "failed")); !failed.empty())
        out.push_back(
            tr("Vistello no recibió: {names}", "Vistello did not receive: {names}", {{"names", first_names(failed)}}));
    if (const Json failed = list_or_empty(member(member(post, "drive"), "failed")); !failed.empty())
        out.push_back(
            tr("QZ Drive no recibió: {names}", "QZ Drive did not receive: {names}", {{"names", first_names(failed)}}));
    return out;
}

Json preflight(const Json& precheck, const std::vector<Json>& resolutions, const Json& planned_names, const Json& rules,
               const Json& rule_notes, const Json& volumes, const Json& disk_prefix) {
    // Copies just these members of the precheck, which keeps the summary small. One that is absent
    // is written as null, so the set of keys never varies.
    Json reduced = Json::object();
    for (const char* key : {"clips", "wavs", "full", "partial", "uncovered", "wav_unused", "camera_tc_is_clock",
                            "tc_off_clock", "pairs", "unpaired_clips", "unpaired_wavs"})
        reduced[key] = member(precheck, key);

    Json counts = Json::object();
    Json attention = Json::array();
    for (const auto& r : resolutions) {
        const std::string status = as_text(member(r, "status"));
        // The default of 0 starts a status at its first appearance; two confirmed takes and one
        // other give counts of 2 and 1.
        counts[status] = counts.value(status, 0) + 1;
        const Json& overruled = member(r, "overruled");
        const bool has_overruled = overruled.is_array() && !overruled.empty();
        // A confirmed take still needs attention when it overruled another source. The list stops
        // at 40 entries while the counts go on: 50 unconfirmed takes are counted as 50 but 40 are
        // listed.
        if ((scene_take::take_status_named(status) != scene_take::TakeStatus::confirmed || has_overruled) &&
            attention.size() < 40)
            attention.push_back(r);
    }

    Json out = Json::object();
    out["volumes"] = volumes;
    out["disk_prefix"] = disk_prefix;
    out["precheck"] = std::move(reduced);
    out["scene_take"] = Json{{"counts", std::move(counts)}, {"attention", std::move(attention)}};
    out["planned_executive_names"] = planned_names.is_object() ? planned_names : Json::object();
    out["sync_rules"] = rules.is_array() ? rules : Json::array();
    out["sync_rule_notes"] = rule_notes.is_object() ? rule_notes : Json::object();
    return out;
}

// Tests kinds, not values: an unknown severity or an extra member passes. The first mismatch found
// is returned, and findings are numbered from 1 in its text.
std::optional<std::string> review_shape_problem(const Json& reply) {
    if (!reply.is_object()) return "no es un objeto";
    const auto text_or_absent = [](const Json& value) { return value.is_null() || value.is_string(); };
    if (!text_or_absent(member(reply, "summary"))) return "'summary' no es un texto";
    const Json& blocking = member(reply, "blocking");
    if (!blocking.is_null() && !blocking.is_boolean()) return "'blocking' no es true ni false";
    const Json& findings = member(reply, "findings");
    if (findings.is_null()) return std::nullopt;
    if (!findings.is_array()) return "'findings' no es una lista";
    for (std::size_t i = 0; i < findings.size(); ++i) {
        const Json& f = findings[i];
        if (!f.is_object() || !text_or_absent(member(f, "severity")) || !text_or_absent(member(f, "text")) ||
            !text_or_absent(member(f, "action")))
            return fmt::format("el hallazgo {} no es {{severity, text, action}} de textos", i + 1);
    }
    return std::nullopt;
}

// Separates two outcomes: nullopt means no review was obtained, while an exception means the
// server answered with something unusable. The credentials and the route are settled before the
// client is made, so a bad id costs no call.
std::optional<Json> request_review(std::string_view server, std::string_view token, std::string_view project_id,
                                   std::string_view day, std::string_view stage, const Json& summary,
                                   std::shared_ptr<http::Transport> http) {
    if (server.empty() || token.empty()) return std::nullopt;
    std::string route;
    try {
        route = varnex::review_route(project_id, day);
    } catch (const base::Error&) {
        return std::nullopt;  // no route to ask: no call made
    }
    const varnex::Client client(server, std::move(http), std::string(token));
    const Json body{{"stage", stage}, {"lang", i18n::language()}, {"summary", summary}};
    http::Response response;
    try {
        // Only network failures become nullopt here. Other errors from the call, such as an answer
        // past the size cap, go on to the caller.
        response = client.post(route, body, {.timeout = REVIEW_TIMEOUT});
    } catch (const http::HttpError&) {
        return std::nullopt;  // the server was not reached: no review came
    }
    if (response.status != 200) return std::nullopt;
    // Builds the exception without throwing it, so the parse failure and the shape failure share
    // one wording that names the route.
    const auto refused = [&](std::string_view why) {
        return ReviewError(fmt::format("la respuesta de la revisión no es válida ({}): {}", route, why));
    };
    Json reply;
    try {
        reply = base::parse_json(response.body);
    } catch (const base::Error& e) {
        throw refused(e.what());
    }
    if (const auto problem = review_shape_problem(reply)) throw refused(*problem);
    return reply;
}

// A malformed reply looks the same as no reply at all here; a caller that must tell them apart
// uses `request_review`.
std::optional<Json> ask_review(std::string_view server, std::string_view token, std::string_view project_id,
                               std::string_view day, std::string_view stage, const Json& summary,
                               std::shared_ptr<http::Transport> http) {
    try {
        return request_review(server, token, project_id, day, stage, summary, std::move(http));
    } catch (const std::exception&) {
        // A review that does not come never stops a day by itself.
        return std::nullopt;
    }
}

// Tolerates any JSON, including the null a caller passes when no review came. The `blocking`
// member gives no line, so acting on it is left to the caller.
std::vector<std::string> describe_review(const Json& review) {
    if (!review.is_object() || review.empty()) return {};
    // A reply that says nothing (no summary, no findings) gives no line, not an empty head.
    const Json& summary = member(review, "summary");
    const std::string summary_text = summary.is_null() ? std::string() : as_text(summary);
    std::vector<std::string> out;
    if (!summary_text.empty()) out.push_back(tr("Revisión: {s}", "Review: {s}", {{"s", summary_text}}));
    for (const auto& finding : list_or_empty(member(review, "findings"))) {
        if (!finding.is_object()) continue;
        const Json& severity = member(finding, "severity");
        // A severity other than "block" or "warn", including a missing one, gets the neutral dot.
        const char* mark = severity == "block" ? "✗" : severity == "warn" ? "⚠" : "·";
        const Json& text = member(finding, "text");
        std::string line = fmt::format("  {} {}", mark, text.is_null() ? std::string() : as_text(text));
        const Json& action = member(finding, "action");
        // The arrow is added only when there is an action to show, as in "  ⚠ text → action".
        if (!action.is_null() && !(action.is_string() && action.get<std::string>().empty()))
            line += " → " + as_text(action);
        out.push_back(std::move(line));
    }
    return out;
}

std::string planned_name(std::string_view scene, std::string_view take, bool mos, std::string_view clip) {
    // The mark is attached to the take, so take "3" becomes "3 MOS", while an empty take stays
    // empty and does not turn into a bare mark.
    const std::string take_mos = mos && !take.empty() ? std::string(take) + " MOS" : std::string(take);
    const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    std::string camera = "A";
    // The size test protects the look at the second character. "b_012" gives camera B and
    // "A001C002" gives A, but "CLIP7" falls back to A because a letter follows its first letter.
    if (clip.size() >= 2 && letter(clip[0]) && (clip[1] == '_' || (clip[1] >= '0' && clip[1] <= '9')))
        camera = base::ascii_upper(clip.substr(0, 1));
    return order::scene_take_file_name(scene, take_mos, camera, clip);
}

std::vector<std::string> names_look_wrong(const std::vector<std::string>& names) {
    // Anchored at the start and checking two digits only: "ESC04" and "ESC123" pass, "ESC4_1" is
    // reported. Names that do not begin with upper-case ESC are not judged.
    static const std::regex good(R"(^ESC\d{2})");
    std::vector<std::string> out;
    for (const auto& n : names)
        if (n.starts_with("ESC") && !std::regex_search(n, good)) out.push_back(n);
    return out;
}

}  // namespace qz::node::review
