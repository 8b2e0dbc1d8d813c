/*
 * Processes a shooting day straight from the disks that hold its cards, linking the cards into the
 * work folder instead of copying them. run_local drives it: it normalises the disks, opens an
 * entry in the registry of runs, links cards and copies loose materials, and, when there is a
 * session, verifies, registers and closes the day before run_day does the processing. The map from
 * card name to source disk, built while linking, then decides which cards are read in parallel and
 * where their history is looked up. State that outlives a run is kept in JSON files: the registry,
 * the registration record that a resumed run may reuse, and the scene picks. Linking must come
 * before verification, because verification reads the cards through the links.
 */
#include "qz_dailies_node/pipeline/local.hpp"

#include "base/error.hpp"
#include "base/file.hpp"
#include "base/host.hpp"
#include "base/iso_time.hpp"
#include "base/numbers.hpp"
#include "base/parallel.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"
#include "base/volume.hpp"
#include "base/walk.hpp"
#include "qz_dailies_node/analysis/i18n.hpp"
#include "qz_dailies_node/pipeline/day_calls.hpp"
#include "qz_dailies_node/pipeline/importer.hpp"
#include "qz_uploader/mhl.hpp"
#include "qz_uploader/scan.hpp"
#include "varnex/day_calls.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace qz::node::local {

using settings::verify_mode_named;
using settings::verify_mode_text;
using settings::VerifyMode;

using reports::LocalResult;

namespace fs = std::filesystem;

using day_pipeline::DayRunArgs;
using day_pipeline::run_day;
using day_run::DayRun;
using day_run::load_recipe;
using settings::absolute_home;
using settings::NODE_VERSION;
using settings::NodeConfig;
using settings::put_local_json;

namespace {

// Gives the same string for spellings such as "/w/./a" and "/w/a", which matters because that
// string is the key of lock_for. The work is on the text of the path, so links are not resolved.
// If the current folder cannot be found, the path with the home expanded is used as it is.
fs::path absolute_home(const fs::path& path) {
    std::error_code ec;
    const fs::path expanded = base::expand_user(path);
    const fs::path abs = fs::absolute(expanded, ec);
    return (ec ? expanded : abs).lexically_normal();
}

// The lock of one file's read, merge and write, for the life of the process.
std::mutex& lock_for(const fs::path& path) {
    // guard covers the lookup in the map and nothing else; it is released on return, so holding
    // the lock of one file does not keep callers out of another.
    static std::mutex guard;
    static std::map<std::string, std::unique_ptr<std::mutex>> locks;
    std::lock_guard lock(guard);
    auto& slot = locks[path.string()];
    // Made on first use and not erased afterwards, so the returned reference stays valid once
    // guard is released.
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

// What a stored file holds.
struct Stored {
    // Stays an empty object when the file is missing or broken, so a caller may look for members
    // in it before it checks broken.
    Json value = Json::object();
    //! The file exists but is not a JSON object that could be read.
    bool broken = false;
    //! Why, naming the file.
    std::string why;
};

// Tells three cases apart without throwing for unreadable content: no file gives an empty object
// and broken false, a JSON object gives its value, and the rest gives an empty object with broken
// true and the reason in why.
Stored read_object(const fs::path& path) {
    Stored out;
    std::error_code ec;
    // The status is that of the entry itself, so a link that leads nowhere counts as existing and
    // ends up broken when the read fails, not as a file that was not written yet.
    if (!fs::exists(fs::symlink_status(path, ec))) return out;
    try {
        Json parsed = base::read_json_file(path);
        if (parsed.is_object()) {
            out.value = std::move(parsed);
            return out;
        }
        out.why = path.string() + ": no es un objeto JSON";
    } catch (const std::exception& e) {
        out.why = e.what();
    }
    out.broken = true;
    return out;
}

// Why an entry of the registry is not of the shape the local mode writes, or nullopt.
std::optional<std::string> entry_problem(const Json& entry) {
    // An absent or null member passes each test below, since a run still open has null in
    // finished_at and ok. A member of the wrong type is what makes the entry invalid, and the
    // first one found is the one reported.
    if (!entry.is_object()) return "no es un objeto";
    const auto is = [&](std::string_view key, auto&& test) {
        const auto it = entry.find(key);
        return it == entry.end() || it->is_null() || test(*it);
    };
    const auto text = [](const Json& v) { return v.is_string(); };
    const auto flag = [](const Json& v) { return v.is_boolean(); };
    for (const std::string_view key : {"day", "project_name", "started_at", "finished_at"})
        if (!is(key, text)) return fmt::format("'{}' no es un texto", key);
    for (const std::string_view key : {"ok", "delivered", "resume"})
        if (!is(key, flag)) return fmt::format("'{}' no es true, false ni null", key);
    const auto path_text = [](const Json& v) {
        return v.is_string() && !base::path_text_problem(v.get<std::string>());
    };
    if (!is("day_dir", path_text)) return "'day_dir' no es una ruta";
    // An empty list passes, as all_of holds for no elements; one item that is not a usable path
    // fails the whole list.
    if (!is("offloads", [&](const Json& v) { return v.is_array() && std::all_of(v.begin(), v.end(), path_text); }))
        return "'offloads' no es una lista de rutas";
    return std::nullopt;
}

// Sets a broken file aside before it is replaced.
void set_aside(const fs::path& path) {
    // The suffix is appended to the full name, extension included. An earlier file set aside under
    // that name is replaced by the rename, so one broken copy is kept. A failed rename throws,
    // which stops the caller before it writes over the content.
    fs::path broken = path;
    broken += BROKEN_SUFFIX;
    std::error_code ec;
    fs::rename(path, broken, ec);
    if (ec) throw base::Error(fmt::format("no se pudo apartar {}: {}", path.string(), ec.message()));
}

void ensure_folder(const fs::path& folder) {
    std::error_code ec;
    // A folder that already exists is not an error here, so callers may ask for it before each
    // write.
    fs::create_directories(folder, ec);
    if (ec) throw base::Error(fmt::format("no se pudo crear {}: {}", folder.string(), ec.message()));
}

// Keeps the members whose value is an object and drops the others. A value that is no object, null
// included, gives an empty object, which is how saved_scene_picks can pass null for "no picks".
Json object_entries(const Json& value) {
    Json out = Json::object();
    if (!value.is_object()) return out;
    for (auto it = value.begin(); it != value.end(); ++it)
        if (it.value().is_object()) out[it.key()] = it.value();
    return out;
}

using base::member_or_null;

}  // namespace

fs::path runs_path(const fs::path& work_dir) {
    return absolute_home(work_dir) / RUNS_FILE;
}

// A registry that cannot be read looks the same as an empty one here. probe_runs reads the file
// itself because it has to tell the two apart.
Json load_runs(const fs::path& work_dir) {
    return read_object(runs_path(work_dir)).value;
}

// Merges fields into the entry of key, member by member. run_local relies on this: it writes the
// full entry at the start and, at the end, little more than finished_at and ok, and the other
// members stay as they were. A null in fields is stored as null, so it clears an earlier value.
void record_run(const fs::path& work_dir, const std::string& key, const Json& fields) {
    if (!fields.is_object()) throw base::Error("record_run: los campos no son un objeto");
    const fs::path path = runs_path(work_dir);
    // Held from the read to the write; otherwise two threads recording different runs could both
    // read the old file, and the later write would lose the earlier one's entry.
    std::lock_guard lock(lock_for(path));
    Stored stored = read_object(path);
    Json& entry = stored.value[key];
    // A new key starts as null and an entry of another type is dropped; both become an empty
    // object before the fields are added.
    if (!entry.is_object()) entry = Json::object();
    for (auto it = fields.begin(); it != fields.end(); ++it) entry[it.key()] = it.value();
    ensure_folder(path.parent_path());
    // A broken registry was read as empty, so the write below starts a new one with just this
    // entry. Moving the old file away first is what keeps its content.
    if (stored.broken) set_aside(path);
    base::write_json_atomic(path, stored.value, {.indent = 2});
}

// Counts by extension without regard to case, in subfolders and among hidden files too: "a.MOV",
// "b.mp4" and "c.wav" give 2.
int renders_in(const fs::path& out_dir) {
    int count = 0;
    for (const fs::path& file : base::walk_files(out_dir, {.skip_hidden = false})) {
        const std::string ext = base::ascii_lower(file.extension().string());
        if (ext == ".mxf" || ext == ".mov" || ext == ".mp4") ++count;
    }
    return count;
}

// Turns the registry into a list of run summaries, for one project or, with an empty project id,
// for the whole file. A single invalid entry among those selected makes the call throw instead of
// returning a shorter list.
Json probe_runs(const fs::path& work_dir, const std::string& project_id) {
    const fs::path path = runs_path(work_dir);
    // What App offers to resume rests on this file: one it cannot read is said, never taken for
    // a machine without runs.
    const Stored stored = read_object(path);
    if (stored.broken) throw base::Error(fmt::format("registro de ejecuciones ilegible: {}", stored.why));
    const Json& runs = stored.value;
    // The slash closes the project id, so "p1" selects "p1/d3" but not "p10/d3".
    const std::string prefix = project_id.empty() ? "" : project_id + "/";
    Json out = Json::array();
    for (auto it = runs.begin(); it != runs.end(); ++it) {
        const std::string& key = it.key();
        if (!prefix.empty() && key.rfind(prefix, 0) != 0) continue;
        // Comes after the prefix test, so a bad entry of another project does not stop this
        // project's list.
        if (const auto problem = entry_problem(it.value()))
            throw base::Error(fmt::format("{}: la ejecución {} no es válida: {}", path.string(),
                                          base::quote_literal(base::shown_cut(key, 100)), *problem));
        const Json& entry = it.value();
        // The key splits at its first slash: "p1/d3" gives project "p1" and day "d3". Without a
        // slash the whole key is taken as the project and the day from the key is empty.
        const auto slash = key.find('/');
        const Json* day = base::find_member(entry, "day");
        const Json* offloads = base::find_member(entry, "offloads");
        const Json finished = member_or_null(entry, "finished_at");
        const Json ok = member_or_null(entry, "ok");
        const Json* delivered = base::find_member(entry, "delivered");
        const Json* day_dir = base::find_member(entry, "day_dir");
        int renders = 0;
        bool registered = false;
        // Without a day folder in the entry there is nothing to look at on disk, and the run is
        // shown with 0 renders and not registered.
        if (day_dir && day_dir->is_string() && !day_dir->get<std::string>().empty()) {
            const fs::path dir = day_dir->get<std::string>();
            renders = renders_in(dir / "out");
            std::error_code ec;
            registered = fs::exists(dir / "registered.json", ec);
        }
        Json probe = Json::object();
        probe["key"] = key;
        probe["project_id"] = key.substr(0, slash);
        // The stored day wins; the part of the key after the slash is used when the entry has no
        // such member.
        probe["day"] = day ? *day : Json(slash == std::string::npos ? "" : key.substr(slash + 1));
        probe["offloads"] = offloads && offloads->is_array() ? *offloads : Json::array();
        probe["started_at"] = member_or_null(entry, "started_at");
        probe["finished_at"] = finished;
        probe["ok"] = ok;
        // With finished_at null the run is still open or its process ended before closing it; with
        // ok false it was closed after a failure or a stop. A finished_at with ok true gives
        // false.
        probe["unfinished"] = finished.is_null() || ok == Json(false);
        // entry_problem has already refused other types, so this is the stored boolean, or false
        // when the member is null or absent.
        probe["delivered"] =
            delivered && delivered->is_boolean() ? delivered->get<bool>() : delivered && !delivered->is_null();
        probe["renders"] = renders;
        probe["registered"] = registered;
        out.push_back(std::move(probe));
    }
    return out;
}

// Finds the day's folder through the registry and reads its picks. Whatever is missing or
// unreadable on the way gives an empty object, so the caller cannot tell "no picks" from "could
// not be read".
Json saved_scene_picks(const fs::path& work_dir, const std::string& project_id, const std::string& day) {
    if (project_id.empty() || day.empty()) return Json::object();
    const Json runs = load_runs(work_dir);
    const Json* entry = base::find_member(runs, project_id + "/" + day);
    if (!entry || !entry->is_object()) return Json::object();
    const Json* day_dir = base::find_member(*entry, "day_dir");
    // load_runs does not check entries as probe_runs does, so the folder is checked here before it
    // is used as a path.
    if (!day_dir || !day_dir->is_string() || day_dir->get<std::string>().empty() ||
        base::path_text_problem(day_dir->get<std::string>()))
        return Json::object();
    try {
        // Null picks make the merge a plain read: with nothing fresh, it returns what is saved
        // without writing.
        return merge_scene_picks(day_dir->get<std::string>(), nullptr);
    } catch (const std::exception&) {
        return Json::object();
    }
}

// Lays the new picks over the saved ones and returns the result. The merge is one level deep: a
// fresh object replaces the saved object of the same key whole, and keys not named in picks are
// kept.
Json merge_scene_picks(const fs::path& day_dir, const Json& picks) {
    const fs::path path = absolute_home(day_dir) / PICKS_FILE;
    std::lock_guard lock(lock_for(path));
    const Stored stored = read_object(path);
    // Saved members that are not objects are left out of the result, and so disappear from the
    // file at the next write.
    const Json saved = object_entries(stored.value);
    const Json fresh = object_entries(picks);
    Json merged = saved;
    for (auto it = fresh.begin(); it != fresh.end(); ++it) merged[it.key()] = it.value();
    // The file keeps its keys sorted, so member order says nothing about a change.
    if (!fresh.empty() && base::sort_keys(merged) != base::sort_keys(saved)) {
        ensure_folder(path.parent_path());
        if (stored.broken) set_aside(path);
        base::write_json_atomic(path, merged, {.indent = 2, .sort_keys = true});
    }
    return merged;
}

}  // namespace qz::node::local

// --- Linking, verifying and registering ---------------------------------------------------------

namespace qz::node::local {

namespace {

namespace mhl = uploader::mhl;
using fetch::CardCheck;
using i18n::tr;

void say(const base::LogSink& log, std::string_view line) {
    if (log) log(line);
}

Json strings(const std::vector<std::string>& list) {
    return Json(list);
}

// A path ending in a slash has an empty filename, so its parent is taken: "OCF/A001/" and
// "OCF/A001" both give "A001". The result has to equal the name the card was linked under, as that
// is the key of the sources map.
std::string card_of(const fs::path& dir) {
    fs::path normal = dir.lexically_normal();
    if (!normal.has_filename()) normal = normal.parent_path();
    return normal.filename().string();
}

// Card folders grouped by the disk their name was linked from, in first-seen order.
std::vector<std::pair<std::string, std::vector<fs::path>>> group_by_disk(
    const std::vector<fs::path>& dirs, const std::map<std::string, std::string>& sources) {
    // With A and C from disk d1 and B from d2, the dirs A, B, C give d1 with A and C, then d2 with
    // B. Cards without a known source share one group under the empty string. A group is made
    // together with its first card, so none is empty.
    std::vector<std::pair<std::string, std::vector<fs::path>>> groups;
    for (const auto& dir : dirs) {
        const auto it = sources.find(card_of(dir));
        const std::string disk = it == sources.end() ? std::string() : it->second;
        auto g = std::ranges::find(groups, disk, &std::pair<std::string, std::vector<fs::path>>::first);
        if (g == groups.end()) {
            groups.push_back({disk, {}});
            // push_back may move the vector's storage and leave g dangling, so the iterator is
            // taken again.
            g = std::prev(groups.end());
        }
        g->second.push_back(dir);
    }
    return groups;
}

// The folder a linked card's history is judged in: the disk it was linked from, where its child
// histories lie beside it; else the folder holding what the link leads to.
fs::path disk_day_of(const fs::path& dir, const std::map<std::string, std::string>& sources) {
    const auto it = sources.find(card_of(dir));
    return it == sources.end() ? fs::path() : fs::path(it->second);
}

// Without a note the body is an empty object; the note member is left out, not sent as null.
Json close_body(const std::optional<std::string>& note) {
    return note ? Json{{"note", *note}} : Json::object();
}

// A status that is not a string is given as its JSON text, so {"status": 3} yields "3". A body
// that does not parse, or has no status, yields an empty string and still leaves the day closed in
// close_for.
std::string answer_status(const std::string& body) {
    try {
        const Json answer = base::parse_json(body);
        const Json* status = answer.is_object() ? base::find_member(answer, "status") : nullptr;
        if (status) return status->is_string() ? status->get<std::string>() : base::dump_json(*status);
    } catch (const base::Error&) {
    }
    return {};
}

}  // namespace

// Changes the caller's config, and run_local does not put these three flags back. It has to come
// first there, so that each later step sees them.
void make_local_day(NodeConfig& cfg) {
    cfg.fetch = false;
    cfg.deliver = false;
    cfg.keep_ocf = true;
}

// Throws when Resolve is wanted and known not to be running. The check is left out when the caller
// does not ask for it or the run skips Resolve.
void check_start(settings::ResolveMode resolve_mode, const StartChecks& checks) {
    if (!checks.resolve_open || resolve_mode == settings::ResolveMode::skip) return;
    bool open = true;
    try {
        // With -x the whole process name must match, so a helper whose name merely contains
        // "Resolve" does not count as the application.
        const auto r = base::run_process({"pgrep", "-x", "Resolve"}, {.timeout = RESOLVE_CHECK_TIMEOUT});
        // 1 is pgrep's "no such process"; a time-out or any other outcome never blocks a run.
        open = r.timed_out || r.exit_code != 1;
    } catch (const std::exception&) {
        // If pgrep cannot be run at all, nothing is known, and the run is let through as with a
        // time-out.
        open = true;
    }
    if (!open)
        throw base::Error(i18n::tr("DaVinci Resolve no está abierto. Ábrelo y vuelve a procesar.",
                                   "DaVinci Resolve is not open. Open it and process again."));
}

// Gives absolute, normalised disks without repeats, in the order received. The order matters: when
// two disks hold a card of the same name, link_day links the one from the earlier disk.
std::vector<fs::path> disk_list(const std::vector<fs::path>& offload) {
    std::vector<fs::path> out;
    for (const auto& disk : offload) {
        fs::path abs = absolute_home(disk);
        // Normalising keeps a trailing slash, so "/mnt/a/" is cut to "/mnt/a"; otherwise the two
        // spellings would count as two disks and each card would look like its own duplicate. The
        // root itself has no name to cut to and is left alone.
        if (!abs.has_filename() && abs.has_parent_path() && abs != abs.root_path()) abs = abs.parent_path();
        if (std::ranges::find(out, abs) == out.end()) out.push_back(abs);
    }
    return out;
}

// The problems are not part of this object; run_local logs them and, unless forced, returns them
// as the errors that ended the run.
Json LinkResult::as_dict() const {
    Json src = Json::object();
    for (const auto& card : cards)
        if (auto it = sources.find(card); it != sources.end()) src[card] = it->second;
    return Json{{"cards", strings(cards)}, {"materials", strings(materials)},
                {"offload", offload},      {"offloads", strings(offloads)},
                {"sources", src},          {"duplicates", strings(duplicates)}};
}

// Works in two passes, cards first and loose materials second. Faults that leave no sound way to
// link, such as a name repeated on one disk or a real folder in the way of a link, throw at once.
// Those that cost part of the day are gathered in problems, so the user sees them together and the
// caller decides whether to go on.
LinkResult link_day(const std::vector<fs::path>& offload, const fs::path& ocf_dir, const base::LogSink& log,
                    std::stop_token stop) {
    const auto disks = disk_list(offload);
    LinkResult out;
    for (const auto& d : disks) out.offloads.push_back(d.string());
    // The first disk stands for the day where a single source is wanted; register_day falls back
    // to it for a card missing from the sources map.
    if (!out.offloads.empty()) out.offload = out.offloads.front();
    ensure_folder(ocf_dir);

    // The manifest of each linked card by name, kept to compare later cards of that name with it
    // and to name its folder in messages.
    std::map<std::string, mhl::MHLManifest> linked_card;
    // Linked names by base::name_key: a card whose name is another's but for case or
    // normalisation would be one link on a case-insensitive work disk, and is kept out on all.
    std::map<std::string, std::string> folded;
    for (const auto& disk : disks) {
        base::throw_if_stopped(stop);
        auto cards = mhl::discover_cards(disk);
        // Makes the order of links and messages follow the card names and not the order of
        // discovery.
        std::ranges::stable_sort(cards, {}, &mhl::MHLManifest::card_name);
        // A card folder or a folder of sound that is a link is not followed: the run must not
        // pass for complete without it.
        std::vector<fs::path> roots;
        for (const auto& card : cards) roots.push_back(card.root);
        for (auto& text : importer::passed_links(disk, roots)) out.problems.push_back(std::move(text));
        std::set<std::string> on_this_disk;
        for (const auto& card : cards) {
            const std::string name = card.card_name();
            if (auto refused = importer::card_name_problem(name)) throw base::Error(*refused);
            // Two cards of one name on the same disk cannot be a card and its backup copy, so
            // there is no telling which one is meant and the run stops. On different disks the
            // name goes through the duplicate branch below.
            if (on_this_disk.contains(name))
                throw base::Error(fmt::format("tarjeta {}: repetida en {} y {}", name,
                                              linked_card.at(name).root.string(), card.root.string()));
            on_this_disk.insert(name);
            // With A001 on both disks, the link leads to the first one, the second is noted in
            // duplicates, and sources keeps the first disk.
            if (out.sources.contains(name)) {
                out.duplicates.push_back(name);
                say(log, tr("  tarjeta {card} repetida en {root}; se usa la de {used}",
                            "  card {card} repeated in {root}; using the one from {used}",
                            {{"card", name}, {"root", disk.string()}, {"used", out.sources[name]}}));
                // The backup copy of the card is passed over; another card of its name is a
                // problem of the day, never mixed into the first nor left out unsaid.
                const mhl::MHLManifest& first = linked_card.at(name);
                if (!uploader::verdict::same_card(card, first))
                    out.problems.push_back(importer::twin_text(name, card.root, first.root));
                continue;
            }
            if (const auto it = folded.find(base::name_key(name)); it != folded.end() && it->second != name) {
                out.problems.push_back(importer::case_twin_text(name, card.root, linked_card.at(it->second).root));
                continue;
            }
            // Paths of the card that are one file on a case-insensitive volume.
            std::vector<std::string> rels;
            for (const auto& entry : card.entries) rels.push_back(entry.rel_path);
            // A pair of twins is noted as a problem of the day, but the card is still linked, so a
            // forced run can use it.
            for (const auto& [index, other] : base::case_twins(rels))
                out.problems.push_back(fmt::format("{}: {}", base::printable((card.root / rels[index]).string()),
                                                   importer::case_twin_entry(rels[other])));
            const fs::path link = ocf_dir / name;
            std::error_code ec;
            // Looks at the entry itself, so a link left by an earlier run is recognised even when
            // the disk it led to is unplugged.
            const auto st = fs::symlink_status(link, ec);
            if (fs::is_symlink(st)) {
                // Takes away the link and not the card behind it. It is made anew each time, so a
                // run from another disk does not go on reading the old one.
                fs::remove(link, ec);
                if (ec) throw base::Error(fmt::format("no se pudo quitar {}: {}", link.string(), ec.message()));
            } else if (fs::exists(st)) {
                // A real folder or file under this name may be the sole copy of something, so it
                // is left as it is and the user has to decide.
                throw base::Error(
                    fmt::format("OCF/{} ya existe y no es un enlace: muévelo o usa otra carpeta de trabajo", name));
            }
            fs::create_directory_symlink(card.root, link, ec);
            if (ec) throw base::Error(fmt::format("no se pudo enlazar {}: {}", link.string(), ec.message()));
            out.cards.push_back(name);
            out.sources[name] = disk.string();
            // What of the card lies beyond its manifest and the import would not copy (a name it
            // cannot carry, a link out of the card) is no part of the day here either.
            for (auto& text : importer::card_extras(card).problems) out.problems.push_back(std::move(text));
            // Reached just by cards that were really linked, so linked_card, folded and
            // out.sources hold the same names and the lookups with at above find their entry.
            linked_card.emplace(name, card);
            folded.emplace(base::name_key(name), name);
        }
    }

    const fs::path materials = ocf_dir / std::string(importer::MATERIALS_DIR);
    // Materials of the disks that a case-insensitive work disk would store as one copy: a later
    // one is not copied over the earlier (the same path spelled the same way still replaces it).
    base::NameTwins material_twins;
    std::vector<std::string> material_rels;
    for (const auto& disk : disks) {
        // A disk pulled after its cards were linked, or a folder of it that cannot be listed, may
        // take the day's sound with it: the run must not pass for complete without it.
        struct stat st {};
        // stat follows links, so a disk given as a link to a folder is accepted. A path that
        // exists but is no folder is reported as ENOTDIR, in the same words as a failed stat.
        if (const int err = ::stat(disk.c_str(), &st) != 0 ? errno : (S_ISDIR(st.st_mode) ? 0 : ENOTDIR); err != 0) {
            out.problems.push_back(importer::unreadable_text(disk, std::strerror(err)));
            continue;
        }
        const auto scan = uploader::scan::scan_day(disk);
        for (const auto& u : scan.unreadable) {
            // The scan words it "cannot read {path}: {reason}".
            const std::string head = "cannot read " + u.folder.string() + ": ";
            // unreadable_text is already given the folder, so the scan's prefix is cut to avoid
            // naming it twice: "cannot read /mnt/a/SND: Permission denied" leaves "Permission
            // denied".
            out.problems.push_back(importer::unreadable_text(
                u.folder, u.message.starts_with(head) ? u.message.substr(head.size()) : u.message));
        }
        for (const auto& rel : scan.materials()) {
            base::throw_if_stopped(stop);
            const fs::path src = disk / rel;
            std::error_code ec;
            if (!fs::is_regular_file(fs::symlink_status(src, ec))) continue;  // links are not copied
            if (const auto fault = base::name_fault(rel)) {
                out.problems.push_back(importer::name_text(src, *fault));
                continue;
            }
            // Must grow by one with each call of add below, because the index that add returns is
            // looked up in this list.
            material_rels.push_back(rel);
            if (const auto other = material_twins.add(rel)) {
                out.problems.push_back(fmt::format("{}: {}", base::printable(src.string()),
                                                   importer::case_twin_entry(material_rels[*other])));
                continue;
            }
            // Opened just to learn whether it can be read, before any folder is made for it; the
            // descriptor closes with the if. O_NOFOLLOW refuses a link that took the file's place
            // since the check above. errno has to be read before another call can change it.
            if (const base::UniqueFd readable(base::open_retry(src, O_RDONLY | O_NOFOLLOW)); !readable) {
                out.problems.push_back(importer::unreadable_text(src, std::strerror(errno)));
                continue;
            }
            ensure_folder(materials);
            const auto dest = base::contained_path(materials, rel);
            if (!dest) continue;
            ensure_folder(dest->parent_path());
            // Asked once the parent folder exists, in addition to the check of the path above, so
            // that the copy is made inside the materials folder.
            if (!base::is_within(materials, dest->parent_path())) continue;
            if (auto problem = importer::copy_material(src, *dest, stop)) {
                out.problems.push_back(std::move(*problem));
                continue;
            }
            // The same relative path found on two disks is listed once, though it is copied from
            // each.
            if (std::ranges::find(out.materials, rel) == out.materials.end()) out.materials.push_back(rel);
        }
    }
    // Stays empty for a single disk, so the summary mentions disks just when there are several.
    const std::string many =
        disks.size() > 1 ? tr(" de {n} discos", " from {n} disks", {{"n", disks.size()}}) : std::string();
    say(log, tr("  {cards} tarjeta(s) enlazadas{disks}, {mats} material(es) copiados",
                "  {cards} card(s) linked{disks}, {mats} material(s) copied",
                {{"cards", out.cards.size()}, {"disks", many}, {"mats", out.materials.size()}}));
    return out;
}

// --- Verification -------------------------------------------------------------------------------

std::map<fs::path, CardCheck> verify_cards_by_disk(const std::vector<fs::path>& dirs,
                                                   const std::map<std::string, std::string>& sources,
                                                   const VerifyByDiskOptions& options) {
    // Keyed by the folder exactly as it came in dirs, which is how register_day looks the checks
    // up again. Cards of one disk are read one after the other, so a disk does not have to serve
    // two cards at once, while different disks run in parallel.
    std::map<fs::path, CardCheck> out;
    std::mutex mutex;  // out, the log, the progress hook
    const auto log = [&](const std::string& line) {
        std::lock_guard lock(mutex);
        say(options.log, line);
    };
    // Both this and log take the mutex, which is not recursive, so neither may be called with it
    // held. That is why verify_group locks it by itself just at the end, to store the result.
    const fetch::Progress progress = [&](std::uint64_t n) {
        if (!options.progress) return;
        std::lock_guard lock(mutex);
        options.progress(n);
    };
    if (options.size_only)
        log(tr("  verificación por tamaños (se confía en el hash del DATA)",
               "  verification by sizes (the DATA hash is trusted)"));
    const auto verify_group = [&](const std::vector<fs::path>& group) {
        for (const auto& dir : group) {
            // Looked at before each card; verify_card is given the same token, so a stop can also
            // reach it inside a long card.
            base::throw_if_stopped(options.stop);
            CardCheck check = fetch::verify_card(dir, std::nullopt,
                                                 {.progress = progress,
                                                  .size_only = options.size_only,
                                                  .within = disk_day_of(dir, sources),
                                                  .stop = options.stop});
            // One file checked by size is enough for the whole card to be shown as checked by
            // sizes, so the log does not claim more than was hashed.
            const bool by_size = options.size_only || !check.size_only.empty();
            log(fmt::format("{}{}",
                            tr("  {card}: {ok}/{total} por {how}", "  {card}: {ok}/{total} by {how}",
                               {{"card", check.card},
                                {"ok", check.verified},
                                {"total", check.files},
                                {"how", by_size ? tr("tamaños", "sizes") : tr("hash", "hash")}}),
                            check.ok() ? "" : " ✗"));
            // A warning and not a failure. The count covers all the files but at most three are
            // named: with 5 gone, n is 5 and names lists the first 3.
            if (!check.missing_sidecars.empty()) {
                std::vector<std::string> names;
                for (std::size_t i = 0; i < check.missing_sidecars.size() && i < 3; ++i)
                    names.push_back(fs::path(check.missing_sidecars[i]).filename().string());
                log(
                    tr("  ⚠ {card}: el MHL lista {n} archivo(s) que no son media y ya no están en la tarjeta "
                       "({names}); se "
                       "sigue",
                       "  ⚠ {card}: the MHL lists {n} non-media file(s) that are no longer on the card ({names}); "
                       "continuing",
                       {{"card", check.card},
                        {"n", check.missing_sidecars.size()},
                        {"names", fmt::format("{}", fmt::join(names, ", "))}}));
            }
            std::lock_guard lock(mutex);
            out[dir] = std::move(check);
        }
    };
    const auto groups = group_by_disk(dirs, sources);
    // With no cards or a single disk the work stays on the calling thread, no worker is started
    // and an error reaches the caller directly.
    if (groups.size() <= 1) {
        for (const auto& [disk, group] : groups) verify_group(group);
        return out;
    }
    log(tr("  verificando {cards} tarjetas en {disks} discos a la vez",
           "  verifying {cards} cards on {disks} disks at once", {{"cards", dirs.size()}, {"disks", groups.size()}}));
    // One worker per disk; a disk that fails does not stop the others.
    base::parallel_for(groups.size(), groups.size(), [&](std::size_t i) { verify_group(groups[i].second); },
                       {.on_error = base::OnError::go_on, .thread_name = "qz-verify"});
    return out;
}

// --- Reports and registration ---------------------------------------------------------------------

Json disk_report_from_check(const CardCheck& check, std::string_view project_id, std::string_view day,
                            std::string_view source_dir) {
    const std::string now = base::now_iso_utc(base::system_clock(), base::IsoPrecision::Second);
    Json files = Json::array();
    std::uint64_t bytes = 0;
    for (const auto& d : check.details) {
        const std::string status = d.value("status", "");
        const Json size = member_or_null(d, "size");
        // A detail without an unsigned size adds nothing, so the total covers the files whose size
        // is known.
        if (size.is_number_unsigned()) bytes += size.get<std::uint64_t>();
        const auto result = fetch::verify_result_named(status);
        // A digest is reported just for files that were really hashed. A file compared by size
        // gets null in both hash fields, even if its detail carries a hash.
        const bool by_digest = result != fetch::VerifyResult::size_only && d.contains("hash");
        // A match by size counts as verified too; the status member beside it tells which of the
        // two it was.
        const bool verified = result == fetch::VerifyResult::verified || result == fetch::VerifyResult::size_only;
        files.push_back(Json{{"path", member_or_null(d, "path")},
                             {"size", size},
                             {"hash_algo", by_digest ? member_or_null(d, "hash_algo") : Json(nullptr)},
                             {"hash_mhl", nullptr},
                             {"hash_computed", by_digest ? member_or_null(d, "hash") : Json(nullptr)},
                             {"verified_local", verified},
                             {"status", status},
                             {"error", member_or_null(d, "error")}});
    }
    // Nothing is uploaded in this mode, so the uploaded counts repeat the verified count and the
    // byte total, as the form has those members.
    return Json{{"schema", importer::REPORT_SCHEMA},
                {"uploader_version", fmt::format("qz-dailies-node {}", NODE_VERSION)},
                {"host", base::host_name()},
                {"card", check.card},
                {"source", "disk"},
                {"source_dir", source_dir},
                {"manifest", {{"format", check.manifest_source}, {"source", ""}}},
                {"prefix", fetch::day_prefix(project_id, day)},
                {"started_at", now},
                {"finished_at", now},
                {"summary",
                 {{"files_in_mhl", check.files},
                  {"bytes_in_mhl", bytes},
                  {"verified", check.verified},
                  {"uploaded", check.verified},
                  {"bytes_uploaded", bytes},
                  {"missing", check.missing},
                  {"mismatched", check.mismatched},
                  {"size_only", check.size_only},
                  {"failed", check.failed},
                  {"manifest_uploaded", true},
                  {"ok", check.ok()}}},
                {"files", files}};
}

// A resumed registration leaves out cards and registered, because nothing was checked or sent;
// run_local adds the cards from the stored record. The status appears just when the day is closed.
Json Registration::as_dict() const {
    Json out = Json::object();
    if (!resumed) {
        Json cards = Json::array();
        for (const auto& c : checks) cards.push_back(c.as_dict());
        out["cards"] = cards;
        out["registered"] = registered;
    }
    out["closed"] = closed;
    if (closed && status) out["status"] = *status;
    out["errors"] = errors;
    if (resumed) out["resumed"] = true;
    return out;
}

namespace {

// Both a server and a token are needed. Without them run_local skips verification and registration
// and goes from linking to processing.
bool has_session(const NodeConfig& cfg) {
    return cfg.server && !cfg.server->empty() && cfg.auth_token().has_value();
}

// The day's close: 200 takes the answered status, 409 (already registered) counts as queued.
void close_for(NodeConfig& cfg, Registration& reg, const std::optional<std::string>& note,
               const std::shared_ptr<http::Transport>& transport, const base::LogSink& log, bool reopening) {
    // With reporting off no call is made, and the day is treated as closed and queued so that the
    // rest of the run takes the usual path.
    if (!cfg.report_to_varnex) {
        reg.closed = true;
        reg.status = "queued";
        return;
    }
    const varnex::Endpoint to = day_calls::endpoint(cfg, transport);
    const auto r = day_calls::answered(
        reopening ? varnex::reopen_day(to, cfg.project_id, cfg.day, close_body(note), importer::POST_TIMEOUT)
                  : varnex::close_day(to, cfg.project_id, cfg.day, close_body(note), importer::POST_TIMEOUT));
    if (r.accepted()) {
        reg.closed = true;
        // The answer to a reopening is not read; an accepted one counts as queued.
        reg.status = reopening ? "queued" : answer_status(r.body);
    } else if (r.already_registered()) {
        reg.closed = true;
        reg.status = "queued";
        if (!reopening)
            say(log, tr("  la jornada {day} ya estaba registrada en Varnex; se reprocesa",
                        "  day {day} was already registered in Varnex; reprocessing", {{"day", cfg.day}}));
    } else {
        // Leaves closed false and puts the refusal in errors, which ends the run in run_local
        // unless it is forced.
        reg.errors.push_back(
            fmt::format("Varnex no {} la jornada ({}): {}", reopening ? "reabrió" : "cerró", r.status, r.detail));
    }
}

}  // namespace

// Verifies all the cards first, then registers them one by one, and closes the day just when no
// card had an error.
Registration register_day(NodeConfig& cfg, const fs::path& ocf_dir, const std::string& offload,
                          const RegisterOptions& options) {
    Registration reg;
    const auto dirs = fetch::card_dirs(ocf_dir);
    auto checks = verify_cards_by_disk(
        dirs, options.sources,
        {.size_only = cfg.verify_size_only(), .log = options.log, .progress = options.progress, .stop = options.stop});
    // An unsafe project id stops the registration before any card is sent.
    varnex::reports_route(cfg.project_id);
    for (const auto& dir : dirs) {
        const CardCheck& check = checks.at(dir);
        reg.checks.push_back(check);
        // A bad card is not sent, but the loop goes on, so errors ends up naming each card with a
        // problem and not just the first.
        if (!check.ok()) {
            reg.errors.push_back(fmt::format("tarjeta {}: {}", check.card, fetch::check_problems(check)));
            continue;
        }
        if (!cfg.report_to_varnex) {
            reg.registered.push_back(check.card);
            continue;
        }
        const auto src = options.sources.find(check.card);
        // The disk this card was linked from; with several disks it may differ from offload, which
        // serves when the card has no entry.
        const std::string source_dir = src == options.sources.end() ? offload : src->second;
        const auto r = day_calls::answered(varnex::register_card(
            day_calls::endpoint(cfg, options.transport), cfg.project_id,
            disk_report_from_check(check, cfg.project_id, cfg.day, source_dir), importer::POST_TIMEOUT));
        if (r.accepted())
            reg.registered.push_back(check.card);
        else
            reg.errors.push_back(fmt::format("Varnex no registró {} ({}): {}", check.card, r.status, r.detail));
    }
    // Cards accepted before the error stay listed in registered, and the day is left open.
    if (!reg.errors.empty()) return reg;
    close_for(cfg, reg, options.note, options.transport, options.log, false);
    return reg;
}

// For a day registered by an earlier run: neither reads nor sends cards. The caller fills in the
// checks from the stored record.
Registration reopen_day(NodeConfig& cfg, const std::optional<std::string>& note,
                        std::shared_ptr<http::Transport> transport, const base::LogSink& log) {
    Registration reg;
    reg.resumed = true;
    close_for(cfg, reg, note, transport, log, true);
    return reg;
}

// --- registered.json ------------------------------------------------------------------------------

void write_registered(const fs::path& day_dir, const std::vector<std::string>& offloads,
                      const std::vector<CardCheck>& checks, VerifyMode verify_mode, bool deferred_ok,
                      const base::Clock* clock) {
    Json cards = Json::array();
    for (const auto& c : checks) cards.push_back(c.as_dict());
    ensure_folder(day_dir);
    put_local_json(day_dir / std::string(REGISTERED_FILE),
                   Json{{"at", base::now_iso_utc(clock ? *clock : base::system_clock(), base::IsoPrecision::Second)},
                        {"offloads", offloads},
                        {"cards", cards},
                        {"verify_mode", verify_mode_text(verify_mode)},
                        {"deferred_ok", deferred_ok}});
}

// Returns the record just when it was made from the same disks. Missing, broken or empty files and
// malformed lists all give nullopt, which makes run_local verify and register again.
std::optional<Json> read_registered(const fs::path& day_dir, const std::vector<std::string>& offloads) {
    const Stored stored = read_object(day_dir / std::string(REGISTERED_FILE));
    if (stored.broken || stored.value.empty()) return std::nullopt;
    const Json* listed = base::find_member(stored.value, "offloads");
    if (!listed || !listed->is_array()) return std::nullopt;
    std::vector<std::string> theirs, ours(offloads);
    for (const auto& d : *listed) {
        if (!d.is_string()) return std::nullopt;
        theirs.push_back(d.get<std::string>());
    }
    // Sorted on both sides, so the order of the disks does not matter: d1, d2 matches d2, d1. One
    // disk more or less is a different day's input and does not match.
    std::ranges::sort(theirs);
    std::ranges::sort(ours);
    if (theirs != ours) return std::nullopt;
    return stored.value;
}

// Decides how much of an earlier registration still holds for the mode asked now. For example, a
// record made in deferred mode with deferred_ok still false gives no reuse under full, and reuse
// plus a new background pass under deferred. Under the remaining mode any record is enough.
ResumePlan resume_plan(const std::optional<Json>& registered, VerifyMode verify_mode) {
    if (!registered || !registered->is_object()) return {};
    const Json* mode = base::find_member(*registered, "verify_mode");
    const Json* ok = base::find_member(*registered, "deferred_ok");
    // True when the contents were hashed, either before registering in full mode or afterwards by
    // a deferred pass that ended well.
    const bool digests =
        (mode && mode->is_string() && verify_mode_named(mode->get<std::string>()) == VerifyMode::full) ||
        (ok && ok->is_boolean() && ok->get<bool>());
    if (verify_mode == VerifyMode::full) return {.reuse = digests};
    if (verify_mode == VerifyMode::deferred) return {.reuse = true, .deferred_again = !digests};
    return {.reuse = true};
}

// --- Background verification ----------------------------------------------------------------------

bool throttle_this_thread_io() {
    // ioprio_set(IOPRIO_WHO_PROCESS, 0: the calling thread, IOPRIO_CLASS_IDLE << 13).
    constexpr int who_process = 1;
    constexpr int class_idle = 3;
    // 3 << 13 is 24576: the class sits above the low 13 bits, which hold the level, here 0. False
    // means the kernel refused; the deferred threads ignore that and read at normal priority.
    return ::syscall(SYS_ioprio_set, who_process, 0, class_idle << 13) == 0;
}

// Starts no thread; start does. The clock runs from here, so the seconds given by apply include
// any wait before and between the two.
DeferredVerifier::DeferredVerifier(std::vector<fs::path> dirs, std::map<std::string, std::string> sources,
                                   base::LogSink log, DeferredOptions options)
    : dirs_(std::move(dirs)),
      sources_(std::move(sources)),
      log_(std::move(log)),
      options_(std::move(options)),
      started_(std::chrono::steady_clock::now()) {}

// The threads use this object's members, so they have to be joined before those are destroyed.
DeferredVerifier::~DeferredVerifier() {
    stop();
}

void DeferredVerifier::stop() {
    // All are asked to stop before the first join, so they wind down at the same time and not one
    // after the other. Threads already joined are passed over, so stop can follow apply or be
    // called twice.
    for (auto& t : threads_) t.request_stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
}

void DeferredVerifier::start() {
    auto groups = group_by_disk(dirs_, sources_);
    // Dereferencing is valid because group_by_disk makes no empty group.
    const auto smallest = [](const std::vector<fs::path>& g) { return *std::ranges::min_element(g); };
    // Disks are started in descending order of their smallest card path: with A001 and A003 on d1
    // and B001 on d2, d2 goes first.
    std::ranges::stable_sort(groups,
                             [&](const auto& a, const auto& b) { return smallest(a.second) > smallest(b.second); });
    {
        std::lock_guard lock(mutex_);
        say(log_, tr("  verificación diferida en segundo plano: {cards} tarjetas, {disks} disco(s)",
                     "  deferred verification in the background: {cards} cards, {disks} disk(s)",
                     {{"cards", dirs_.size()}, {"disks", groups.size()}}));
    }
    for (auto& [disk, group] : groups) {
        // Counted before the thread exists, so apply cannot see 0 while a thread has yet to begin.
        ++running_;
        threads_.emplace_back([this, group = std::move(group)](std::stop_token stop) {
            // Linux allows 15 characters and a terminator in a thread name; this one has exactly
            // 15, and a longer name would be refused.
            pthread_setname_np(pthread_self(), "qz-verify-defer");
            if (options_.throttle)
                options_.throttle();
            else
                throttle_this_thread_io();
            // Called from each disk's thread without the mutex, so the hook given in the options
            // has to bear calls from several threads at once.
            const fetch::Progress progress = [this](std::uint64_t n) {
                if (options_.progress) options_.progress(n);
            };
            // Declared outside the try so that the handler knows where the work stopped. In a
            // group of 3 failing at index 1, the result of card 0 is kept and cards 1 and 2 are
            // marked as failed.
            std::size_t i = 0;
            try {
                for (; i < group.size(); ++i) {
                    base::throw_if_stopped(stop);
                    CardCheck check = fetch::verify_card(
                        group[i], std::nullopt,
                        {.progress = progress, .within = disk_day_of(group[i], sources_), .stop = stop});
                    std::lock_guard lock(mutex_);
                    results_[group[i]] = std::move(check);
                }
            } catch (const std::exception& e) {
                // This card and the ones the thread did not reach fail with the reason.
                std::lock_guard lock(mutex_);
                for (; i < group.size(); ++i) {
                    CardCheck failed;
                    failed.card = card_of(group[i]);
                    failed.error = e.what();
                    results_[group[i]] = std::move(failed);
                }
            }
            --running_;
        });
    }
}

// Waits for the threads, then writes the outcome into the run: one error for each bad card and a
// verify_deferred phase with all of them. run_local installs it as before_finish, so the result
// gets in while the run's report is still open.
bool DeferredVerifier::apply(DayRun& run) {
    if (running_.load() > 0)
        say(log_, tr("  esperando la verificación diferida…", "  waiting for the deferred verification…"));
    // The counter above just decides whether the wait is announced. It is the join that makes it
    // correct to read results_ below without the mutex.
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    Json cards = Json::array();
    int good = 0, bad = 0;
    for (const auto& dir : dirs_) {
        CardCheck check;
        if (auto it = results_.find(dir); it != results_.end()) {
            check = it->second;
        } else {
            check.card = card_of(dir);
            // A card without a result counts as failed, so an unfinished check cannot pass for a
            // good one.
            check.error = "verificación diferida sin terminar";
        }
        cards.push_back(check.as_dict());
        if (check.ok()) {
            ++good;
        } else {
            ++bad;
            run.error("verificación diferida: " +
                      fetch::counted_problems(check.card, check.mismatched.size(), check.missing.size(), check.failed,
                                              check.details, check.error, check.incomplete.size()));
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    run.phase("verify_deferred", Json{{"cards", cards}, {"ok", bad == 0}, {"seconds", base::round1(seconds)}});
    say(log_, tr("  verificación diferida: ", "  deferred verification: ") +
                  (bad == 0 ? tr("{n} tarjetas OK", "{n} cards OK", {{"n", good}})
                            : tr("{n} tarjeta(s) con problemas", "{n} card(s) with problems", {{"n", bad}})));
    // One bad card leaves deferred_ok as it was, and a later run in full mode will verify again.
    // When all are good, resume_plan accepts the record as if its contents had been hashed at the
    // start.
    if (bad == 0) {
        const fs::path file = run.day_dir / std::string(REGISTERED_FILE);
        Stored stored = read_object(file);
        // Updates a record that exists and can be read, keeping its other members; it does not
        // create one, since a file with just deferred_ok would have no disks to match.
        if (!stored.broken && !stored.value.empty()) {
            stored.value["deferred_ok"] = true;
            put_local_json(file, stored.value);
        }
    }
    return bad == 0;
}

// --- The local run ---------------------------------------------------------------------------------

namespace {

using base::round1;

void notify(const NodeConfig& cfg, std::string_view phase) {
    if (cfg.on_progress) cfg.on_progress(Json{{"phase", phase}});
}

// The run's before_finish points into run_local's frame: it is put back as it was on every way
// Why the cards cannot be linked into `ocf_dir`'s volume (exFAT and FAT keep no links), asked of
// the volume itself with a link made and taken away again in the nearest folder of the way that
// stands; nullopt when they can.
std::optional<std::string> links_refused(const fs::path& ocf_dir) {
    std::error_code ec;
    // The OCF folder need not exist yet. If /w stands but /w/p/d/OCF does not, the link is tried
    // in /w, on the volume where the missing folders would be made.
    fs::path at = ocf_dir;
    while (!fs::is_directory(at, ec) && at.has_relative_path()) at = at.parent_path();
    // The process id keeps two runs checking the same folder at once from meeting on one name.
    const fs::path probe = at / fmt::format(".qz-link-check-{}", ::getpid());
    if (::symlink(".", probe.c_str()) == 0) {
        (void)::unlink(probe.c_str());
        return std::nullopt;
    }
    // Saved at once, because the calls that build the message may change errno.
    const int err = errno;
    if (err == EEXIST) return std::nullopt;  // a check of an earlier run left it: links were made
    return fmt::format(
        "no se pueden hacer enlaces en {} ({}: {}): el modo local enlaza las tarjetas en OCF/; usa una carpeta de "
        "trabajo en un disco que los admita",
        at.string(), base::volume_kind(at).name, std::strerror(err));
}

// out, so the config never keeps a hook into a verifier that is gone.
struct RestoreHook {
    NodeConfig& cfg;
    std::function<void(DayRun&)> saved;
    // Runs on returns and exceptions alike. It holds a reference to the config, which therefore
    // has to outlive it.
    ~RestoreHook() { cfg.before_finish = std::move(saved); }
};

}  // namespace

// Refusals and failed steps come back in ended_errors, while a stop or an unexpected failure is
// thrown. Whatever is refused before record_run leaves no trace in the registry; after it, the
// early returns close the entry first.
LocalResult run_local(NodeConfig& cfg, const std::vector<fs::path>& offload, const std::optional<std::string>& note,
                      const DayRunArgs& args) {
    make_local_day(cfg);
    const base::Clock& clock = args.clock ? *args.clock : base::system_clock();
    const base::MonoTime started = clock.monotonic();
    const auto seconds = [&] { return round1(std::chrono::duration<double>(clock.monotonic() - started).count()); };
    const base::LogSink log = args.log ? args.log : base::null_sink();

    auto [recipe, recipe_error] = load_recipe(cfg, args.transport);
    if (recipe_error) return LocalResult{.ended_errors = {"receta: " + *recipe_error}};

    const auto disks = disk_list(offload);
    for (const auto& disk : disks)
        if (auto inside = importer::work_inside_day(cfg.work_dir, disk)) return LocalResult{.ended_errors = {*inside}};
    // Said before the day folder, its lock or the registry of runs is made (names that are no
    // folder of the work folder are refused by the run record below).
    const std::string project_folder = day_run::run_project_name(cfg, recipe);
    if (base::is_safe_segment(cfg.day) && base::is_safe_segment(project_folder))
        if (auto refused = links_refused(settings::absolute_home(cfg.work_dir) / project_folder / cfg.day / "OCF"))
            return LocalResult{.ended_errors = {*refused}};

    // Used here just for the day folder, the OCF folder and the project name; it is not the record
    // handed to run_day, which gets the config.
    const DayRun run(cfg, recipe, &clock);
    ensure_folder(run.day_dir);
    notify(cfg, "link");
    std::vector<std::string> disk_names;
    for (const auto& d : disks) disk_names.push_back(d.string());
    const std::string joined = fmt::format("{}", fmt::join(disk_names, " + "));

    const std::string key = cfg.project_id + "/" + cfg.day;
    // The nulls overwrite the result of an earlier run of this day, so if the process dies from
    // here on, probe_runs shows the day as unfinished.
    record_run(cfg.work_dir, key,
               Json{{"day", cfg.day},
                    {"day_dir", run.day_dir.string()},
                    {"offloads", disk_names},
                    {"project_name", run.project_name},
                    {"started_at", base::now_iso_utc(clock, base::IsoPrecision::Second)},
                    {"finished_at", nullptr},
                    {"ok", nullptr},
                    {"resume", cfg.resume}});
    const auto close_entry = [&](bool ok, bool delivered) {
        Json fields{{"finished_at", base::now_iso_utc(clock, base::IsoPrecision::Second)}, {"ok", ok}};
        // Written just when true; after a failed run the member keeps whatever the entry held
        // before.
        if (delivered) fields["delivered"] = true;
        record_run(cfg.work_dir, key, fields);
    };
    say(log, tr("Jornada {day} de {name} ← {src}", "Day {day} of {name} ← {src}",
                {{"day", cfg.day}, {"name", run.project_name}, {"src", joined}}));

    // Declared before deferred, so it is destroyed after it: the threads are joined first, and
    // then the caller's hook is put back.
    RestoreHook restore{cfg, cfg.before_finish};
    // Results left in the config by an earlier run belong to other cards. They are set again below
    // just when this run has a session.
    cfg.preverified.reset();
    // Declared before anything that may throw past it: its threads are stopped and joined on
    // every way out, before the disks they read may be unplugged.
    std::unique_ptr<DeferredVerifier> deferred;
    LinkResult linked;
    Json registered_dict = Json::object();
    try {
        linked = link_day(disks, run.ocf_dir, log, args.stop);
        // Without a single card there is nothing to process, so this ends the run even with force.
        if (linked.cards.empty()) {
            close_entry(false, false);
            return LocalResult{.ended_errors = {fmt::format("no hay tarjetas con MHL debajo de {}", joined)}};
        }
        // What of the disks could not be read stops the run before anything is registered or
        // closed, as a failed registration does; with force it is said and the run goes on.
        for (const auto& p : linked.problems) say(log, "  ✗ " + p);
        if (!linked.problems.empty() && !cfg.force) {
            close_entry(false, false);
            return LocalResult{.ended_errors = linked.problems, .seconds = seconds()};
        }

        if (has_session(cfg)) {
            notify(cfg, "verify");
            // Compared with the normalised disks from link_day, which are the ones
            // write_registered stored, and not with the paths as the caller typed them.
            const std::optional<Json> previous =
                cfg.resume ? read_registered(run.day_dir, linked.offloads) : std::nullopt;
            const ResumePlan plan = resume_plan(previous, cfg.verify_mode);
            Registration reg;
            if (plan.reuse) {
                // previous has a value here, because resume_plan allows reuse just for a record
                // that is an object.
                const Json* at = base::find_member(*previous, "at");
                say(log, tr("  reanudando: tarjetas verificadas y registradas el {at}",
                            "  resuming: cards verified and registered on {at}",
                            {{"at", at && at->is_string() ? at->get<std::string>() : std::string("?")}}));
                reg = reopen_day(cfg, note, args.transport, log);
                const Json* cards = base::find_member(*previous, "cards");
                Json listed = cards && cards->is_array() ? *cards : Json::array();
                // Items that are not objects cannot become a check and are passed over, though the
                // list itself is shown whole in the result.
                for (const auto& c : listed)
                    if (c.is_object()) reg.checks.push_back(CardCheck::from_dict(c));
                registered_dict = reg.as_dict();
                registered_dict["cards"] = listed;
            } else {
                base::throw_if_stopped(args.stop);
                reg = register_day(cfg, run.ocf_dir, linked.offload,
                                   {.note = note,
                                    .transport = args.transport,
                                    .log = log,
                                    .sources = linked.sources,
                                    .progress = args.progress,
                                    .stop = args.stop});
                // A day that was not closed leaves no new record, so the next resume does not rest
                // on a registration that failed halfway.
                if (reg.closed && reg.errors.empty())
                    write_registered(run.day_dir, linked.offloads, reg.checks, cfg.verify_mode, false, &clock);
                registered_dict = reg.as_dict();
            }
            for (const auto& e : reg.errors) say(log, "  ✗ " + e);
            // Handed over even when some cards failed, which matters for a forced run; it has to
            // happen before run_day is called with the config.
            cfg.preverified = reg.checks;
            // Starts for a day just registered in deferred mode, and for a reused one whose
            // contents were not hashed yet. A reused record with deferred_ok true needs no second
            // pass.
            if (cfg.verify_mode == VerifyMode::deferred && reg.errors.empty() && (!plan.reuse || plan.deferred_again)) {
                deferred = std::make_unique<DeferredVerifier>(fetch::card_dirs(run.ocf_dir), linked.sources, log);
                deferred->start();
                // The hook holds a plain pointer: deferred keeps ownership and stays alive until
                // run_local ends, after run_day has returned.
                cfg.before_finish = [verifier = deferred.get()](DayRun& r) { verifier->apply(r); };
            }
            if (!reg.errors.empty() && !cfg.force) {
                close_entry(false, false);
                return LocalResult{.ended_errors = reg.errors, .registered = registered_dict, .seconds = seconds()};
            }
        }
    } catch (const base::Interrupted&) {
        // A stop closes the entry; any other failure of linking or registering leaves it open.
        close_entry(false, false);
        throw;
    }

    LocalResult result;
    try {
        result.report = run_day(cfg, args);
    } catch (...) {
        // Stopped here and not left to the destructor, so the reading threads are done before the
        // registry says that the run has ended.
        if (deferred) deferred->stop();
        close_entry(false, false);
        throw;
    }
    // After a normal run apply has joined the threads and this does nothing; it covers a run_day
    // that returned without calling before_finish.
    if (deferred) deferred->stop();
    result.local = Json{{"linked", linked.as_dict()}, {"registered", registered_dict}, {"seconds", seconds()}};
    const bool good = result.report->ok;
    // The run's own result serves for both flags, so delivered is recorded just for a run that
    // ended well.
    close_entry(good, good);
    return result;
}

}  // namespace qz::node::local
