/*
 * Looks over the day folders and answers with JSON, before any processing. Most checks follow one
 * path: offloads become checked folders, common_day_steps probes them, scene_take resolves each
 * clip's sources, and the operator's picks are laid over the result. Slate preparation is the
 * exception: it replies at once, works on its own thread and reports through events, ending with
 * one done or error event. preparing_ and slate_client_ are shared between that thread and the
 * command side under mutex_, and a second preparation is refused while one is under way. Helpers
 * for mounted volumes let the review mention copies of the day on other disks.
 */
#include "qz_core/agent_checks.hpp"

#include "base/error.hpp"
#include "base/paths.hpp"
#include "protocol/agent_protocol.hpp"
#include "qz_dailies_node/analysis/corpus.hpp"
#include "qz_dailies_node/analysis/review.hpp"
#include "qz_dailies_node/pipeline/local.hpp"
#include "varnex/varnex.hpp"

#include <fmt/format.h>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <system_error>

namespace qz::agent {
namespace fs = std::filesystem;
using namespace qz::node;
namespace field = protocol::field;
namespace take_status = protocol::take_status;

// The statuses that `scene_check` counts are the protocol's words for them.
static_assert(scene_take::take_status_text(scene_take::TakeStatus::confirmed) == take_status::confirmed);
static_assert(scene_take::take_status_text(scene_take::TakeStatus::single) == take_status::single);
static_assert(scene_take::take_status_text(scene_take::TakeStatus::undecided) == take_status::undecided);
static_assert(scene_take::take_status_text(scene_take::TakeStatus::none) == take_status::none);
using day_checks::common_day_steps;
using day_checks::day_folders;

namespace {

// Absolute and lexically normal, without the trailing "/" that makes an empty file name.
fs::path normalised(const fs::path& path) {
    // "~" is expanded first, because absolute() would take it for an ordinary folder name and put
    // the current directory in front of it.
    fs::path out = fs::absolute(base::expand_user(path)).lexically_normal();
    // "/media/ana/DAY05/" has an empty file name, and its parent path is the same folder without
    // the slash. The bare root "/" has no relative part and is left as it is.
    if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
    return out;
}

}  // namespace

// ---- volumes ----

std::vector<fs::path> volumes_roots() {
    // A configured root replaces the list entirely; the platform's usual places are then not
    // looked at.
    if (const char* configured = std::getenv("QZ_VOLUMES_ROOT"); configured != nullptr && *configured != '\0')
        return {normalised(configured)};
    std::vector<fs::path> roots;
#ifdef __APPLE__
    roots.emplace_back("/Volumes");
#endif
    const char* user = std::getenv("USER");
    // The name becomes one component of a path below, so a value that is not a plain segment is
    // refused. Only the roots found so far are returned in that case.
    if (user == nullptr || *user == '\0' || !base::is_safe_segment(user)) return roots;
    for (const char* top : {"/media", "/run/media"}) {
        std::error_code ec;
        const fs::path root = fs::path(top) / user;
        // The error_code form makes a missing or unreadable root count as absent instead of
        // throwing.
        if (fs::is_directory(root, ec)) roots.push_back(root);
    }
    return roots;
}

// Works on the text of the paths alone, so the path need not exist. The first root that contains
// it decides.
std::optional<std::string> volume_of(const fs::path& path, const std::vector<fs::path>& roots) {
    const fs::path absolute = normalised(path);
    for (const auto& root : roots) {
        const fs::path rel = absolute.lexically_relative(normalised(root));
        // With root /media/ana, the path /media/ana/DISK_A/DAY05 gives "DISK_A/DAY05", whose first
        // component is the volume. A leading ".." means the path lies outside the root, "." means
        // it is the root itself, and an empty result means the two cannot be related.
        if (rel.empty() || *rel.begin() == ".." || *rel.begin() == ".") continue;
        return rel.begin()->string();
    }
    return std::nullopt;
}

std::vector<std::string> other_volumes_with(const std::string& day_name, const std::vector<std::string>& day_volumes,
                                            const std::vector<fs::path>& roots) {
    // The set sorts the names and keeps one entry for a volume name that appears under two roots.
    std::set<std::string> found;
    // Joining an empty name to a volume gives the volume's own folder, so without this check each
    // volume would seem to hold the day.
    if (day_name.empty()) return {};
    for (const auto& root : roots) {
        std::error_code ec;
        fs::directory_iterator it(root, ec), end;
        // Both opening and advancing report through `ec`. A root that cannot be listed, or fails
        // midway, ends its own loop, and the next root is still tried.
        for (; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.starts_with(".")) continue;
            if (std::find(day_volumes.begin(), day_volumes.end(), name) != day_volumes.end()) continue;
            // A separate error code keeps one unreadable volume from setting `ec` and ending the
            // scan of the others.
            std::error_code inner;
            if (fs::is_directory(it->path() / day_name, inner)) found.insert(name);
        }
    }
    return {found.begin(), found.end()};
}

// With saved picks for A and B, and sent picks for B and C where C is null, the result holds the
// saved A and the sent B, and no C. A sent pick replaces the saved one whole; their fields are not
// merged.
Json day_picks(const fs::path& work, const std::string& project, const std::string& day, const Json& sent) {
    Json picks = Json::object();
    try {
        if (!project.empty() && !day.empty()) {
            const Json saved = local::saved_scene_picks(work, project, day);
            if (saved.is_object()) picks = saved;
        }
    } catch (const std::exception&) {
        // A failure while reading leaves no saved picks at all, and the sent ones still apply.
        picks = Json::object();
    }
    if (sent.is_object())
        for (const auto& [clip, pick] : sent.items())
            if (pick.is_object()) picks[clip] = pick;
    return picks;
}

// ---- the commands ----

namespace {

// Returns a reference into `picks`, or to a static null for a clip without a pick, so there is no
// copy and no dangling temporary. The reference is good only while `picks` lives.
const Json& pick_of(const Json& picks, const std::string& clip) {
    static const Json none;
    const auto it = picks.find(clip);
    return it == picks.end() ? none : *it;
}

std::vector<Json> candidates_of(const scene_take::Resolution& resolution) {
    std::vector<Json> out;
    for (const auto& c : resolution.candidates) out.push_back(c.to_dict());
    return out;
}

}  // namespace

DayChecks::DayChecks(Agent& agent, ChecksOptions options) : agent_(agent), options_(std::move(options)) {}

DayChecks::~DayChecks() {
    // The preparation thread uses this object up to its last event, so it has to end before the
    // members are destroyed.
    if (slates_thread_.joinable()) slates_thread_.join();
}

void DayChecks::install() {
    // One lambda binds each command name to its member function. The handlers keep `this`, so the
    // object must stay alive as long as the agent may call them.
    const auto add = [this](std::string_view name, Json (DayChecks::*method)(const Command&)) {
        agent_.add_command(std::string(name), [this, method](const Command& c) { return (this->*method)(c); });
    };
    add(protocol::cmd::precheck, &DayChecks::precheck);
    add(protocol::cmd::scene_check, &DayChecks::scene_check);
    add(protocol::cmd::names_preview, &DayChecks::names_preview);
    add(protocol::cmd::review_pre, &DayChecks::review_pre);
    add(protocol::cmd::slates_prepare, &DayChecks::slates_prepare);
    add(protocol::cmd::slates_fine, &DayChecks::slates_fine);
    add(protocol::cmd::slates_apply, &DayChecks::slates_apply);
}

namespace {
// The ranges of the frame counts a command takes: a tolerance of more than about an hour at 24
// fps pairs anything with anything; no clip runs to a frame past 100 million (48 days at 24 fps).
constexpr long long MAX_TOLERANCE_FRAMES = 100000;
constexpr long long MAX_FRAME = 100'000'000;
}  // namespace

// Needs only discovery and the pre-check itself, so it skips common_day_steps and gathers no scene
// or take sources. The reply carries the result both as data and as a description. The tolerance
// is 10 frames when the command gives none.
Json DayChecks::precheck(const Command& cmd) {
    day_checks::DayMaterial day = day_checks::discover(day_folders(cmd.required_offloads("precheck needs 'offload'")));
    day_checks::precheck_day(day, cmd.fps(),
                             {.tolerance_frames = static_cast<double>(
                                  cmd.integer_between(field::tolerance_frames, 10, 0, MAX_TOLERANCE_FRAMES)),
                              .ffprobe = options_.ffprobe});
    return Json{{field::precheck, day.precheck.as_dict()}, {field::summary, precheck::describe(day.precheck)}};
}

// Resolves each clip from its sources, applies the operator's pick, and only then reads the
// status, so the counts and the undecided list reflect the picks.
Json DayChecks::scene_check(const Command& cmd) {
    const auto dirs = day_folders(cmd.required_offloads("scene_check needs 'offload'"));
    const DayMaterial day = common_day_steps(dirs, cmd.fps(), {.ffprobe = options_.ffprobe});
    const Json picks = day_picks(cmd.work_dir(), cmd.text(field::project), cmd.text(field::day),
                                 cmd.object_or_empty(field::scene_picks));
    Json undecided = Json::array();
    // Each status starts at zero so that App finds all four keys. Three clips, two confirmed and
    // one undecided, give confirmed 2, single 0, undecided 1, none 0.
    Json counts{
        {take_status::confirmed, 0}, {take_status::single, 0}, {take_status::undecided, 0}, {take_status::none, 0}};
    for (const auto& sources : day.sources) {
        scene_take::Resolution r = scene_take::resolve(sources);
        scene_take::apply_pick(r, pick_of(picks, sources.clip));
        const std::string status(scene_take::take_status_text(r.status));
        counts[status] = counts.value(status, 0) + 1;
        if (r.status == scene_take::TakeStatus::undecided)
            undecided.push_back(Json{{field::clip, r.clip}, {field::candidates, candidates_of(r)}});
    }
    return Json{{field::undecided, std::move(undecided)}, {field::counts, std::move(counts)}};
}

Json DayChecks::names_preview(const Command& cmd) {
    const auto dirs = day_folders(cmd.required_offloads("names_preview needs 'offload'"));
    const Json picks = day_picks(cmd.work_dir(), cmd.text(field::project), cmd.text(field::day),
                                 cmd.object_or_empty(field::scene_picks));
    // The names come from a snapshot of the folders replayed with the picks, and not from the
    // resolve and apply_pick steps that scene_check uses.
    const Json snapshot = corpus::capture(dirs, cmd.fps());
    const Json replayed = corpus::replay(snapshot, picks);
    std::vector<Json> rows;
    for (const auto& [clip, fields] : replayed.items()) {
        Json row{{field::clip, clip}};
        // A field the replay did not give becomes null, so all rows have the same keys.
        for (const std::string_view key :
             {field::scene, field::take, field::status, field::camera, field::sources, field::name})
            row[key] = fields.contains(key) ? fields[key] : Json(nullptr);
        rows.push_back(std::move(row));
    }
    // Anything but a string sorts as "", so clips without a camera come first, and within a camera
    // those without a name.
    const auto text = [](const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); };
    // Orders by camera, then by name. The stable sort keeps rows that are equal in both in the
    // order of the replay.
    std::stable_sort(rows.begin(), rows.end(), [&](const Json& a, const Json& b) {
        return std::pair(text(a[field::camera]), text(a[field::name])) <
               std::pair(text(b[field::camera]), text(b[field::name]));
    });
    return Json{{field::names, rows}};
}

// Builds the summary for the server from four sources: the pre-check, the resolved takes with
// their planned names, the sync rules App sent, and the volumes the day lies on. The reply holds
// the server's review and the other volumes found.
Json DayChecks::review_pre(const Command& cmd) {
    const auto dirs = day_folders(cmd.required_offloads("review_pre needs 'offload'"));
    const ServerFields s = cmd.server_fields();
    const DayMaterial day = common_day_steps(dirs, cmd.fps(), {.ffprobe = options_.ffprobe});
    const Json picks = day_picks(cmd.work_dir(), s.project, s.day, cmd.object_or_empty(field::scene_picks));

    std::vector<Json> resolutions;
    Json planned = Json::object();
    std::vector<std::string> planned_list;
    for (const auto& sources : day.sources) {
        scene_take::Resolution r = scene_take::resolve(sources);
        scene_take::apply_pick(r, pick_of(picks, sources.clip));
        resolutions.push_back(r.as_dict());
        // A clip without a scene gets no planned name, but its resolution has already been added,
        // so the reviewer still sees it.
        if (r.scene.empty()) continue;
        // Only a false start without a take is named "FALSO"; a false start with take "3" keeps
        // "3".
        const std::string take = r.false_start && r.take.empty() ? "FALSO" : r.take;
        std::string name = review::planned_name(r.scene, take, r.mos, r.clip);
        planned[r.clip] = name;
        planned_list.push_back(std::move(name));
    }

    const std::optional<Json> sync_rules = cmd.object(field::sync_rules);
    // Without sync rules in the command, the summary gets an empty list and an empty object, not
    // null.
    Json rules = Json::array();
    Json notes = Json::object();
    if (sync_rules) {
        if (const Json* given = base::find_member(*sync_rules, field::rules); given != nullptr && given->is_array())
            rules = *given;
        if (const Json* measures = base::find_member(*sync_rules, field::measures);
            measures != nullptr && measures->is_array())
            for (const auto& m : *measures) {
                if (!m.is_object()) continue;
                const Json* clip = base::find_member(m, field::clip);
                const Json* note = base::find_member(m, field::note);
                // A note counts only with a clip name to file it under and some content. Malformed
                // entries are passed over without failing the command, and a later note for the
                // same clip replaces the earlier one.
                if (clip == nullptr || !clip->is_string() || note == nullptr || note->is_null()) continue;
                if (note->is_string() && note->get_ref<const std::string&>().empty()) continue;
                notes[clip->get<std::string>()] = *note;
            }
    }

    const auto roots = options_.volumes_roots.value_or(volumes_roots());
    // Several day folders may lie on one disk; the set lists that volume once. Folders outside all
    // the roots add nothing.
    std::set<std::string> volume_set;
    for (const auto& dir : day.day_dirs)
        if (const auto v = volume_of(dir, roots)) volume_set.insert(*v);
    const std::vector<std::string> volumes(volume_set.begin(), volume_set.end());
    // Only the first folder's name is searched for. If the day is DISK_A/DAY05 and DISK_B also
    // holds a DAY05 folder, the result is DISK_B.
    const std::vector<std::string> others =
        other_volumes_with(day.day_dirs.front().filename().string(), volumes, roots);

    Json summary = review::preflight(day.precheck.as_dict(), resolutions, planned, rules, notes, Json(volumes),
                                     cmd.text(field::disk_prefix));
    summary["other_volumes_with_this_day"] = others;
    summary["names_off_pattern"] = review::names_look_wrong(planned_list);
    // A review the server sent but that is no review fails the command, so App never shows one
    // it cannot read as a day without findings.
    const auto answer = review::request_review(s.server, s.token, s.project, s.day, "pre", summary, options_.transport);
    // When request_review returns nothing, the review is null and the command still succeeds, with
    // the other volumes listed.
    return Json{{field::review, answer ? *answer : Json(nullptr)}, {field::other_volumes, others}};
}

// The flag is cleared on the preparation thread and read from the command side, hence the lock.
bool DayChecks::preparing() const {
    std::lock_guard lock(mutex_);
    return preparing_;
}

void DayChecks::set_token(const std::string& token) {
    std::lock_guard lock(mutex_);
    // The client exists only during a preparation that was given server, token and project; at
    // other times the call does nothing. The slate reader was made from this same client.
    if (slate_client_) slate_client_->set_token(token);
}

// Starts the strips and replies with the folder they will go to, without waiting for them. The
// outcome arrives later as slates_done or slates_error.
Json DayChecks::slates_prepare(const Command& cmd) {
    const auto offloads = cmd.required_offloads("slates_prepare needs 'offload'");
    if (preparing()) throw base::Error("slates are already being prepared");
    // The last preparation has sent its last event; its thread is only ending.
    if (slates_thread_.joinable()) slates_thread_.join();
    // Normalising first makes "/media/ana/DISK_A/DAY05/" yield "DAY05" and not an empty name. Only
    // the first offload names the folder, here slates/DAY05 under the work folder; an offload of
    // "/" has no name and falls back to "day".
    std::string name = normalised(offloads.front()).filename().string();
    if (name.empty()) name = "day";
    const fs::path out_dir = cmd.work_dir() / "slates" / name;
    const double fps = cmd.fps();
    const ServerFields s = cmd.server_fields();
    node::slate::Reader reader;
    std::shared_ptr<varnex::Client> client;
    // The reader stays empty unless server, token and project are all given. The client is kept
    // apart from the reader so that set_token can reach it later.
    if (!s.server.empty() && !s.token.empty() && !s.project.empty()) {
        client = std::make_shared<varnex::Client>(s.server, options_.transport, s.token);
        reader = node::slate::varnex_reader(client, s.project);
    }
    {
        std::lock_guard lock(mutex_);
        // Set before the thread starts. If it were set afterwards, a quick preparation could clear
        // the flag first, and it would then stay true and block later commands.
        preparing_ = true;
        slate_client_ = client;
    }
    // Everything from the command is captured by value, because the thread goes on after this call
    // has returned.
    slates_thread_ = std::jthread([this, offloads, out_dir, fps, reader] {
        ::pthread_setname_np(::pthread_self(), SLATES_THREAD_NAME);
        prepare(offloads, out_dir, fps, reader);
    });
    return Json{{field::out_dir, out_dir.string()}};
}

// The state is cleared before the event goes out, so App can answer slates_done with a new
// slates_prepare and be accepted. The event is sent outside the lock, because a listener that
// called preparing() on this thread would otherwise block on the mutex already held.
void DayChecks::finish_preparing(const Json& event) {
    {
        std::lock_guard lock(mutex_);
        preparing_ = false;
        slate_client_.reset();
    }
    agent_.emit(event);
}

// Body of the preparation thread. Whatever happens in the main steps, it ends in a single call to
// finish_preparing, with either the packets or an error.
void DayChecks::prepare(std::vector<std::string> offloads, fs::path out_dir, double fps, node::slate::Reader reader) {
    const base::LogSink log = agent_.log_sink(std::string(SLATES_TAG));
    Json done;
    try {
        // Gathering is switched off here and done in the inner try below, so that an unreadable
        // report costs only the undecided list and not the strips.
        DayMaterial day = common_day_steps(day_folders(offloads), fps, {.ffprobe = options_.ffprobe, .gather = false});
        std::vector<std::pair<precheck::ClipInfo, std::vector<Json>>> undecided;
        try {
            day.sources = day_checks::gather_day_sources(day);
            // Sources are in clip order, so index i pairs a clip with its own sources. The double
            // bound keeps the loop inside the shorter list.
            for (std::size_t i = 0; i < day.sources.size() && i < day.clips.size(); ++i) {
                const scene_take::Resolution r = scene_take::resolve(day.sources[i]);
                if (r.status == scene_take::TakeStatus::undecided)
                    undecided.emplace_back(day.clips[i], candidates_of(r));
            }
        } catch (const std::exception& e) {
            // A failure may come after some clips were already added; the partial list is dropped
            // so that prepare_day gets a complete list or none.
            undecided.clear();
            log(fmt::format("escena/toma: el cruce de fuentes falló ({})", e.what()));
        }
        const auto progress = [this](int i, int n) {
            agent_.emit(make_event(protocol::event::slates_progress, {{field::done, i}, {field::total, n}}));
        };
        const auto packets = node::slate::prepare_day(
            day.precheck, day.clips, day.wavs, out_dir,
            options_.extract ? options_.extract : node::slate::default_extractor(), reader, log, progress, undecided);
        Json list = Json::array();
        for (const auto& p : packets) list.push_back(p.as_dict());
        done = make_event(
            protocol::event::slates_done,
            {{field::out_dir, out_dir.string()}, {field::fps, day.precheck.fps}, {field::packets, std::move(list)}});
    } catch (const std::exception& e) {
        done = make_event(protocol::event::slates_error, {{field::error, e.what()}});
    } catch (...) {
        // Catches what does not derive from std::exception, which would otherwise leave the
        // thread's function and end the process.
        done = make_event(protocol::event::slates_error, {{field::error, "unexpected failure"}});
    }
    finish_preparing(done);
}

Json DayChecks::slates_fine(const Command& cmd) {
    const std::string clip = cmd.required_text(field::clip, "slates_fine needs 'clip'");
    const std::string clip_path = cmd.required_path(field::clip_path, "slates_fine needs 'clip_path'");
    // This call is there to insist that the field is present; the next one reads it and checks the
    // range 0 to MAX_FRAME. Its fallback of 0 would otherwise hide a missing frame number.
    cmd.required_integer(field::around, "slates_fine needs 'around'");
    const long long around = cmd.integer_between(field::around, 0, 0, MAX_FRAME);
    const std::string out_dir = cmd.required_path(field::out_dir, "slates_fine needs 'out_dir'");
    std::optional<node::slate::Box> box;
    // The box is optional; without one, fine_strip gets an empty optional.
    if (const auto numbers = cmd.numbers(field::box)) box = node::slate::box_from(Json(*numbers));
    // The clip is not probed here. Only its name and path come from the command; start, frames and
    // rate are fixed fillers for the structure.
    const precheck::ClipInfo info{.name = clip, .path = clip_path, .start = 0, .frames = 0, .fps = 24.0};
    // Runs on the calling thread, so the reply waits for the frames. FINE_TIMEOUT applies to the
    // default extractor only; one given in the options is used as it is.
    auto [frames, tiles] = node::slate::fine_strip(
        info, around, base::expand_user(out_dir), box,
        options_.extract ? options_.extract : node::slate::default_extractor(node::slate::FINE_TIMEOUT));
    return Json{{field::frames, frames}, {field::tiles, tiles}};
}

// Rebuilds the packets from the JSON that App sends, in place of any state kept from the
// preparation, so it works without a slates_prepare in this process.
Json DayChecks::slates_apply(const Command& cmd) {
    std::vector<node::slate::SlatePacket> packets;
    for (const auto& p : cmd.objects(field::packets)) packets.push_back(node::slate::SlatePacket::from_dict(p));
    const Json picks = cmd.object_or_empty(field::picks);
    Json scene_picks = Json::object();
    const Json sent_picks = cmd.object_or_empty(field::scene_picks);
    // Entries that are not objects are dropped, as in day_picks, but the picks saved by earlier
    // runs are not consulted here.
    for (const auto& [clip, pick] : sent_picks.items())
        if (pick.is_object()) scene_picks[clip] = pick;
    Json result = node::slate::apply_picks(packets, picks, cmd.fps(), scene_picks);
    // Wraps the rules in an object of their own, the shape in which review_pre takes its sync
    // rules. Without rules in the result, the list is empty and the key is still there.
    result[field::sync_rules] =
        Json{{field::rules, result.contains(field::rules) ? result[field::rules] : Json::array()}};
    return result;
}

}  // namespace qz::agent
