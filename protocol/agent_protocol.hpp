#pragma once
// The agent protocol's vocabulary: command names, event names, the field names they carry and
// the statuses they report. The core (the agent's commands and the uploader's events) and App
// (its core client, controller and models) read and write the wire through this one header, so
// a renamed field cannot drift between the two sides. Header-only, standard library only: App
// includes it through the qz::protocol target without linking anything of the core.
//
//   agent.add_command(std::string(protocol::cmd::scan), ...);
//   agent.emit(make_event(protocol::event::idle));
//   if (event[protocol::field::event] == protocol::event::card_done) ...

#include <cstddef>
#include <string_view>

namespace qz::protocol {

//! The argument that starts qz-uploader-core as the agent.
inline constexpr std::string_view agent_argument = "agent";

//! The longest line either side takes, in bytes without its end: the core never writes more,
//! and a longer line from either side is dropped as it arrives, never held whole.
inline constexpr std::size_t max_line_bytes = std::size_t{16} << 20;

//! Commands, App to core: {"cmd": name, "id": any, fields...}.
namespace cmd {
inline constexpr std::string_view ping = "ping";
inline constexpr std::string_view start = "start";
inline constexpr std::string_view stop = "stop";
inline constexpr std::string_view scan = "scan";
inline constexpr std::string_view status = "status";
inline constexpr std::string_view close_day = "close_day";
inline constexpr std::string_view set_token = "set_token";
inline constexpr std::string_view set_lang = "set_lang";
inline constexpr std::string_view agent_chat = "agent_chat";
inline constexpr std::string_view agent_warm = "agent_warm";
inline constexpr std::string_view local_run = "local_run";
inline constexpr std::string_view local_probe = "local_probe";
inline constexpr std::string_view local_status = "local_status";
inline constexpr std::string_view local_notify = "local_notify";
inline constexpr std::string_view precheck = "precheck";
inline constexpr std::string_view scene_check = "scene_check";
inline constexpr std::string_view names_preview = "names_preview";
inline constexpr std::string_view review_pre = "review_pre";
inline constexpr std::string_view slates_prepare = "slates_prepare";
inline constexpr std::string_view slates_fine = "slates_fine";
inline constexpr std::string_view slates_apply = "slates_apply";
inline constexpr std::string_view quit = "quit";
}  // namespace cmd

//! Events, core to App: {"event": name, fields...}.
namespace event {
inline constexpr std::string_view ready = "ready";
inline constexpr std::string_view reply = "reply";
inline constexpr std::string_view log = "log";
inline constexpr std::string_view error = "error";
inline constexpr std::string_view watching = "watching";
inline constexpr std::string_view scanned = "scanned";
inline constexpr std::string_view card = "card";
inline constexpr std::string_view file = "file";
inline constexpr std::string_view progress = "progress";
inline constexpr std::string_view card_done = "card_done";
//! What became of a card's final report: {watch, day, card, report_unsent, error, refused?},
//! after the card and after every retry that sent it again.
inline constexpr std::string_view report = "report";
inline constexpr std::string_view materials = "materials";
inline constexpr std::string_view idle = "idle";
inline constexpr std::string_view stopped = "stopped";
inline constexpr std::string_view day_closed = "day_closed";
inline constexpr std::string_view local_started = "local_started";
inline constexpr std::string_view local_progress = "local_progress";
inline constexpr std::string_view local_done = "local_done";
inline constexpr std::string_view agent_tool = "agent_tool";
inline constexpr std::string_view slates_progress = "slates_progress";
inline constexpr std::string_view slates_done = "slates_done";
inline constexpr std::string_view slates_error = "slates_error";
}  // namespace event

//! Field names of commands, replies and events.
namespace field {
// Framing.
inline constexpr std::string_view cmd = "cmd";
inline constexpr std::string_view id = "id";
inline constexpr std::string_view event = "event";
inline constexpr std::string_view ok = "ok";
inline constexpr std::string_view error = "error";
inline constexpr std::string_view message = "message";
inline constexpr std::string_view version = "version";
//! In `log` events: "warning" for a line about something that did not happen as it should;
//! absent for an ordinary line.
inline constexpr std::string_view level = "level";
inline constexpr std::string_view warming = "warming";

// Watches and their commands.
inline constexpr std::string_view watch = "watch";
inline constexpr std::string_view watches = "watches";
inline constexpr std::string_view day = "day";
inline constexpr std::string_view offload = "offload";
inline constexpr std::string_view offloads = "offloads";
inline constexpr std::string_view ticket = "ticket";
inline constexpr std::string_view server = "server";
inline constexpr std::string_view token = "token";
inline constexpr std::string_view project = "project";
inline constexpr std::string_view work = "work";
inline constexpr std::string_view schedule = "schedule";
inline constexpr std::string_view limit = "limit";
inline constexpr std::string_view concurrency = "concurrency";
inline constexpr std::string_view part_size_mib = "part_size_mib";
inline constexpr std::string_view interval = "interval";
inline constexpr std::string_view settle = "settle";
inline constexpr std::string_view state_dir = "state_dir";
inline constexpr std::string_view note = "note";
inline constexpr std::string_view force = "force";
inline constexpr std::string_view lang = "lang";
inline constexpr std::string_view running = "running";

// Scans.
inline constexpr std::string_view root = "root";
inline constexpr std::string_view cards = "cards";
inline constexpr std::string_view cards_bytes = "cards_bytes";
inline constexpr std::string_view total_bytes = "total_bytes";
inline constexpr std::string_view groups = "groups";
inline constexpr std::string_view materials = "materials";
inline constexpr std::string_view materials_bytes = "materials_bytes";
inline constexpr std::string_view summary = "summary";
inline constexpr std::string_view has_sound = "has_sound";
inline constexpr std::string_view name = "name";
inline constexpr std::string_view manifest = "manifest";
inline constexpr std::string_view sound = "sound";
inline constexpr std::string_view kind = "kind";
inline constexpr std::string_view count = "count";

// Cards, files and progress.
inline constexpr std::string_view card = "card";
inline constexpr std::string_view status = "status";
inline constexpr std::string_view files = "files";
inline constexpr std::string_view bytes = "bytes";
//! In `card` events: the number of files on the card that its manifest does not list (never
//! uploaded); absent when there are none.
inline constexpr std::string_view not_in_mhl = "not_in_mhl";
inline constexpr std::string_view path = "path";
inline constexpr std::string_view size = "size";
inline constexpr std::string_view done = "done";
inline constexpr std::string_view total = "total";
inline constexpr std::string_view rate = "rate";
inline constexpr std::string_view problems = "problems";
inline constexpr std::string_view report_path = "report_path";
inline constexpr std::string_view uploaded = "uploaded";
inline constexpr std::string_view skipped = "skipped";
inline constexpr std::string_view failed = "failed";
inline constexpr std::string_view unsent_reports = "unsent_reports";
inline constexpr std::string_view report_unsent = "report_unsent";
//! In `report` events: the HTTP status with which the server refused the post (absent when it
//! took it, or no answer came).
inline constexpr std::string_view refused = "refused";
inline constexpr std::string_view store = "store";
inline constexpr std::string_view post = "post";

// Day close.
inline constexpr std::string_view cards_ok = "cards_ok";
inline constexpr std::string_view cards_total = "cards_total";

// What App reads of card summaries, local runs and slate preparation.
inline constexpr std::string_view mismatched = "mismatched";
inline constexpr std::string_view missing = "missing";
inline constexpr std::string_view phase = "phase";
inline constexpr std::string_view output = "output";
inline constexpr std::string_view bytes_done = "bytes_done";
inline constexpr std::string_view bytes_total = "bytes_total";
inline constexpr std::string_view errors = "errors";
inline constexpr std::string_view held = "held";
inline constexpr std::string_view review = "review";
inline constexpr std::string_view out_dir = "out_dir";
inline constexpr std::string_view fps = "fps";
inline constexpr std::string_view packets = "packets";

// Day checks, local runs, slates and the assistant (App's side of them).
inline constexpr std::string_view undecided = "undecided";
inline constexpr std::string_view names = "names";
inline constexpr std::string_view scene_picks = "scene_picks";
inline constexpr std::string_view sync_rules = "sync_rules";
inline constexpr std::string_view disk_prefix = "disk_prefix";
inline constexpr std::string_view other_volumes = "other_volumes";
inline constexpr std::string_view size_only = "size_only";
inline constexpr std::string_view verify_mode = "verify_mode";
inline constexpr std::string_view resume = "resume";
inline constexpr std::string_view notify = "notify";
inline constexpr std::string_view mode = "mode";
inline constexpr std::string_view app_version = "app_version";
inline constexpr std::string_view runs = "runs";
inline constexpr std::string_view notified = "notified";
inline constexpr std::string_view picks = "picks";
inline constexpr std::string_view clip = "clip";
inline constexpr std::string_view clip_path = "clip_path";
inline constexpr std::string_view around = "around";
inline constexpr std::string_view box = "box";
inline constexpr std::string_view frames = "frames";
inline constexpr std::string_view tiles = "tiles";
inline constexpr std::string_view question = "question";
inline constexpr std::string_view messages = "messages";
inline constexpr std::string_view model = "model";
inline constexpr std::string_view answer = "answer";
inline constexpr std::string_view tools = "tools";
inline constexpr std::string_view input = "input";
inline constexpr std::string_view precheck = "precheck";
inline constexpr std::string_view tolerance_frames = "tolerance_frames";
inline constexpr std::string_view counts = "counts";
inline constexpr std::string_view candidates = "candidates";
inline constexpr std::string_view scene = "scene";
inline constexpr std::string_view take = "take";
inline constexpr std::string_view camera = "camera";
inline constexpr std::string_view sources = "sources";
inline constexpr std::string_view rules = "rules";
inline constexpr std::string_view measures = "measures";
inline constexpr std::string_view offset_frames = "offset_frames";
inline constexpr std::string_view mos = "mos";
inline constexpr std::string_view source = "source";
inline constexpr std::string_view resolve = "resolve";
inline constexpr std::string_view drive = "drive";
inline constexpr std::string_view vistello = "vistello";
inline constexpr std::string_view local = "local";
inline constexpr std::string_view progress = "progress";
inline constexpr std::string_view started_at = "started_at";
inline constexpr std::string_view support_log = "support_log";

// Records of the node's day checks that replies and events carry and App reads: the precheck,
// slate packets and the local runs found on disk.
inline constexpr std::string_view clips = "clips";
inline constexpr std::string_view wavs = "wavs";
inline constexpr std::string_view full = "full";
inline constexpr std::string_view partial = "partial";
inline constexpr std::string_view uncovered = "uncovered";
inline constexpr std::string_view wav_unused = "wav_unused";
inline constexpr std::string_view pairs = "pairs";
inline constexpr std::string_view wav = "wav";
inline constexpr std::string_view how = "how";
inline constexpr std::string_view unpaired_clips = "unpaired_clips";
inline constexpr std::string_view unpaired_wavs = "unpaired_wavs";
inline constexpr std::string_view tc_off_clock = "tc_off_clock";
inline constexpr std::string_view camera_tc_is_clock = "camera_tc_is_clock";
inline constexpr std::string_view needs_slate_measure = "needs_slate_measure";
inline constexpr std::string_view warnings = "warnings";
inline constexpr std::string_view expected_frame = "expected_frame";
inline constexpr std::string_view step = "step";
inline constexpr std::string_view slate_box = "slate_box";
inline constexpr std::string_view other_claps = "other_claps";
inline constexpr std::string_view clap_t = "clap_t";
inline constexpr std::string_view clap_frame_tc = "clap_frame_tc";
inline constexpr std::string_view other_claps_frame_tc = "other_claps_frame_tc";
inline constexpr std::string_view guess = "guess";
inline constexpr std::string_view unfinished = "unfinished";
inline constexpr std::string_view renders = "renders";
inline constexpr std::string_view registered = "registered";
inline constexpr std::string_view delivered = "delivered";
}  // namespace field

//! Levels of `log` events.
namespace log_level {
inline constexpr std::string_view warning = "warning";
}  // namespace log_level

//! Card statuses carried by `card` events, card entries and the materials' `file` events.
namespace card_status {
inline constexpr std::string_view verifying = "verifying";
inline constexpr std::string_view uploading = "uploading";
inline constexpr std::string_view done = "done";
inline constexpr std::string_view incomplete = "incomplete";
}  // namespace card_status

//! File statuses carried by `file` events and the problems of card entries.
namespace file_status {
inline constexpr std::string_view done = "done";
inline constexpr std::string_view failed = "failed";
inline constexpr std::string_view mismatch = "mismatch";
}  // namespace file_status

//! How a clip's scene and take were found: the keys of `scene_check`'s `counts` and the
//! `status` of `names_preview`'s names.
namespace take_status {
inline constexpr std::string_view confirmed = "confirmed";
inline constexpr std::string_view single = "single";
inline constexpr std::string_view slate = "slate";
inline constexpr std::string_view undecided = "undecided";
inline constexpr std::string_view none = "none";
inline constexpr std::string_view by_operator = "operator";
}  // namespace take_status

//! Where a clip's slate measure stands, the `status` of slate packets and of `slates_apply`'s
//! measures.
namespace measure_status {
inline constexpr std::string_view pending = "pending";
inline constexpr std::string_view measured = "measured";
inline constexpr std::string_view no_clap = "no_clap";
inline constexpr std::string_view no_slate = "no_slate";
inline constexpr std::string_view error = "error";
}  // namespace measure_status

//! The summary of a finished local run that `local_done` and the run records carry: one entry
//! per phase that did something, each with the counts below that the phase reported.
namespace local_summary {
inline constexpr std::string_view resolve = "resolve";
inline constexpr std::string_view drive = "drive";
inline constexpr std::string_view vistello = "vistello";
inline constexpr std::string_view camera_report = "camera_report";
inline constexpr std::string_view reports = "reports";
inline constexpr std::string_view sound = "sound";
inline constexpr std::string_view files = "files";
inline constexpr std::string_view bytes = "bytes";
inline constexpr std::string_view assets = "assets";
inline constexpr std::string_view failed = "failed";
inline constexpr std::string_view seconds = "seconds";
inline constexpr std::string_view folder_path = "folder_path";
inline constexpr std::string_view jobs = "jobs";
inline constexpr std::string_view mode = "mode";
}  // namespace local_summary

}  // namespace qz::protocol
