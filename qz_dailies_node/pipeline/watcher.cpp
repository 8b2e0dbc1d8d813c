#include "qz_dailies_node/pipeline/watcher.hpp"

#include "base/error.hpp"
#include "base/numbers.hpp"
#include "base/utf8.hpp"
#include "qz_dailies_node/analysis/i18n.hpp"
#include "qz_dailies_node/pipeline/day_run.hpp"
#include "qz_dailies_node/pipeline/status.hpp"
#include "qz_dailies_node/pipeline/unfinished.hpp"
#include "qz_uploader/watch.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>

namespace qz::node::watcher {

using reports::DayReport;

using i18n::tr;

using day_pipeline::DayRunArgs;
using day_pipeline::DayRunner;
using settings::has_text;
using settings::NodeConfig;
using status::next_queued;
using status::QueuedDay;

WatchResult watch_days(NodeConfig& cfg, const DayRunner& run_day, const WatchOptions& options) {
    if (!has_text(cfg.server) || !cfg.auth_token()) throw base::Error("el vigilante necesita --server y --token");
    const auto say = [&](const std::string& line) {
        if (options.log) options.log(line);
    };
    base::Sleeper& sleeper = options.sleeper ? *options.sleeper : base::system_sleeper();
    // The waits every watch keeps: a shorter one would ask the queue without pause.
    const double seconds =
        uploader::watch::poll_interval(options.interval).value_or(uploader::watch::MIN_INTERVAL_SECONDS);
    const auto interval = uploader::watch::wait_of(seconds);
    say(tr("Vigilando jornadas de {project} en {server} cada {s} s.",
           "Watching for shoot days of {project} on {server} every {s} s.",
           {{"project", cfg.project_id},
            {"server", base::hide_user_info(*cfg.server)},
            {"s", base::format_general(seconds, 3)}}));
    const bool fetch_default = cfg.fetch;
    bool idle = false;
    std::optional<std::string> last_run;
    WatchResult result;
    std::vector<DayReport>& reports = result.reports;

    // True when the watcher is to end before its next query or run.
    const auto ending = [&] {
        if (options.stop_token.stop_requested()) {
            result.end = WatchEnd::stopped;
            return true;
        }
        if (options.stop && options.stop()) return true;
        if (cfg.session && cfg.session->dead()) {
            std::string reason = cfg.session->dead_reason();
            if (reason.empty()) reason = "sesión de Varnex caída";
            say(tr("El vigilante se detiene: {reason}", "The watcher is stopping: {reason}", {{"reason", reason}}));
            result.end = WatchEnd::session_dead;
            return true;
        }
        return false;
    };
    // A wait cut short by the stop token.
    const auto wait = [&] {
        if (sleeper.sleep_for(interval, options.stop_token)) return true;
        result.end = WatchEnd::stopped;
        return false;
    };

    // One day through run_day, recorded as begun while it runs: a node killed meanwhile (or
    // stopped) takes it up again at its next start. A day held by another process is left to it:
    // said, and false given back.
    const bool resume_default = cfg.resume;
    const auto run_one = [&](const std::string& day, bool fetch, bool resuming) {
        cfg.day = day;
        cfg.fetch = fetch;
        cfg.resume = resuming || resume_default;
        bool noted = false;
        try {
            noted = unfinished::note_begun(cfg);
        } catch (const std::exception& e) {
            say(tr("No se pudo anotar la jornada como empezada: {exc}", "Could not record the day as begun: {exc}",
                   {{"exc", e.what()}}));
        }
        try {
            reports.push_back(run_day(cfg, DayRunArgs{.s3 = options.s3,
                                                      .runner = options.runner,
                                                      .log = options.log,
                                                      .progress = options.progress,
                                                      .transport = options.transport,
                                                      .stop = options.stop_token}));
        } catch (const base::Interrupted&) {
            cfg.resume = resume_default;
            throw;
        } catch (const day_run::DayBusy& e) {
            cfg.resume = resume_default;
            if (noted) unfinished::forget(cfg);
            if (resuming) {
                say("  " + std::string(e.what()));
                return false;
            }
            // Another process writes the day (a run or an import by hand): nothing of it was
            // touched here, and an unattended node must not stop for what another does.
            say(tr("La jornada {day} la está procesando el proceso {pid}; se retoma más tarde",
                   "Shoot day {day} is being processed by process {pid}; taken again later",
                   {{"day", day}, {"pid", e.holder()}}));
            return false;
        } catch (...) {
            // The server was told the day failed.
            cfg.resume = resume_default;
            unfinished::forget(cfg);
            throw;
        }
        cfg.resume = resume_default;
        unfinished::forget(cfg);
        idle = false;
        // The server is told the day failed; whoever watches the node is told why (a recipe the
        // node cannot use stops the day before anything else is said).
        if (const DayReport& report = reports.back(); !report.ok) {
            say(tr("Jornada {day} con problemas:", "Shoot day {day} has problems:", {{"day", day}}));
            for (const std::string& e : report.errors) say("  - " + e);
        }
        last_run = day;
        return true;
    };

    // The days this node began and never ended come before the queue, which hands a day out once.
    bool took_up = false;
    for (const unfinished::BegunDay& left : unfinished::left_unfinished(cfg.work_dir, cfg.project_id)) {
        if (ending()) return result;
        say(tr("Jornada sin terminar de una corrida anterior: {day}; se retoma",
               "Shoot day left unfinished by an earlier run: {day}; resuming it", {{"day", left.day}}) +
            (left.fetch ? std::string() : tr(" (origen: disco)", " (source: disk)")));
        run_one(left.day, left.fetch && fetch_default, true);
        took_up = true;
    }

    // The day just run, offered again, waits one interval and is then run without asking again.
    std::optional<QueuedDay> held;
    // Days another process was writing when the queue gave them: the queue goes on without them,
    // and each is taken again, in turn, once it has nothing else.
    std::deque<QueuedDay> busy;
    bool waited = false;
    while (!(took_up && options.once) && !ending()) {
        std::optional<QueuedDay> queued = std::exchange(held, std::nullopt);
        if (!queued && std::exchange(waited, false) && !busy.empty()) {
            queued = std::move(busy.front());
            busy.pop_front();
        }
        if (!queued) {
            bool asked = true;
            try {
                queued = next_queued(cfg, options.transport);
            } catch (const std::exception& e) {
                say(tr("No se pudo consultar la cola: {exc}", "Could not query the queue: {exc}", {{"exc", e.what()}}));
                asked = false;
            }
            if (!queued) {
                // A single query that failed was said as such: it found no empty queue. A watch
                // that goes on waits, and says so once.
                if (!idle && (asked || !options.once)) {
                    say(tr("Sin jornadas en cola. Esperando.", "No shoot days in the queue. Waiting."));
                    idle = true;
                }
                if (options.once) {
                    if (!asked) result.end = WatchEnd::queue_unreachable;
                    break;
                }
                if (!wait()) break;
                waited = true;
                continue;
            }
            std::erase_if(busy, [&](const QueuedDay& d) { return d.day == queued->day; });
            // Its status not accepted, or not reported at all: rendering it back to back would
            // never end, so it waits its turn like an empty queue.
            if (last_run && *last_run == queued->day) {
                held = std::move(queued);
                if (!wait()) break;
                continue;
            }
        }
        const bool from_disk = queued->source == "disk";
        say(tr("Jornada en cola: {day}", "Queued shoot day: {day}", {{"day", queued->day}}) +
            (from_disk ? tr(" (origen: disco)", " (source: disk)") : std::string()));
        if (!run_one(queued->day, from_disk ? false : fetch_default, false)) {
            busy.push_back(std::move(*queued));
            continue;
        }
        if (options.once) break;
    }
    // A session that died during the last pass ends the watch as surely as one found dead.
    if (result.end == WatchEnd::done && cfg.session && cfg.session->dead()) result.end = WatchEnd::session_dead;
    return result;
}

}  // namespace qz::node::watcher
