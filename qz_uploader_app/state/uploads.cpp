/*
 * Keeps the state of the watched days and their cards, and turns the core's events and replies
 * into it, together with a bounded log. Commands such as startWatch, stopWatch and closeDay go to
 * the core through the controller; after each wait they look the watch up again by its day, since
 * it may have been removed meanwhile. Events enter at handleEvent, which has applyEvent change the
 * state, then keeps the timer running while a card is active, then notifies once. The status reply
 * read by refreshStatus writes into the same card and materials state. Rates and stalls are worked
 * out in age, reached both from progress events and from the timer.
 */
#include "qz_uploader_app/state/uploads.hpp"

#include "protocol/agent_protocol.hpp"
#include "qz_uploader_app/core/completion.hpp"
#include "qz_uploader_app/core/json_read.hpp"
#include "qz_uploader_app/l10n/app_localizations.hpp"
#include "qz_uploader_app/state/upload_controller.hpp"

#include <QPointer>
#include <QTimer>

#include <algorithm>

// Waits below await tasks held in named variables: g++ 12 destroys a temporary of a co_await
// expression twice (completion.hpp). Failures come back as values through attempt().

namespace qz::app {

namespace cmd = protocol::cmd;
namespace ev = protocol::event;
namespace field = protocol::field;

namespace {

//! A text of the watches' lines in the app's language `lang`.
QString text(const std::string& lang, const char* source) {
    return translated("qz::app::Uploads", source, lang);
}

//! The form of a text for exactly one, else the one for every other count with `n` as its %1.
QString counted(const std::string& lang, std::int64_t n, const char* one, const char* many) {
    // QString::arg fills the lowest-numbered marker left, so after this call a caller's next arg
    // fills %2 in the plural form but %1 in the singular form, which took no count. Zero takes the
    // plural form.
    return n == 1 ? text(lang, one) : text(lang, many).arg(n);
}

std::string exitedText(const std::string& lang) {
    return text(lang, "The upload core stopped unexpectedly. Resume to relaunch it.").toStdString();
}

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

}  // namespace

// --- WatchState ----------------------------------------------------------------------------------

CardState& WatchState::card(const std::string& name) {
    // Finds the card or adds it, so the first event that mentions a card creates it and the list
    // keeps the order of first mention. index_ holds positions rather than pointers: with two
    // cards present, the new one is entered as 2 before it is appended, so the emplace must come
    // first.
    const auto it = index_.find(name);
    if (it != index_.end()) return cards_[it->second];
    index_.emplace(name, cards_.size());
    CardState& made = cards_.emplace_back();
    made.card = name;
    return made;
}

std::int64_t WatchState::bytes() const {
    std::int64_t sum = 0;
    for (const auto& c : cards_) sum += c.bytes;
    return sum;
}

int WatchState::cardsDone() const {
    return static_cast<int>(
        std::count_if(cards_.begin(), cards_.end(), [](const CardState& c) { return c.status == CardStatus::done; }));
}

int WatchState::cardsActive() const {
    return static_cast<int>(std::count_if(cards_.begin(), cards_.end(), [](const CardState& c) { return c.active(); }));
}

// Counts by status alone: a card whose report is still pending, or which has stalled, is not
// counted unless its status is incomplete or error.
int WatchState::cardsWithProblems() const {
    return static_cast<int>(std::count_if(cards_.begin(), cards_.end(), [](const CardState& c) {
        return c.status == CardStatus::incomplete || c.status == CardStatus::error;
    }));
}

// --- Watches and uploads ------------------------------------------------------------------------

Uploads::Uploads(UploadController& controller, QObject* parent) : Observable(parent), controller_(controller) {}

std::vector<const WatchState*> Uploads::watches() const {
    std::vector<const WatchState*> out;
    for (const auto& w : watches_) out.push_back(w.get());
    return out;
}

const WatchState* Uploads::watch(const std::string& day) const {
    for (const auto& w : watches_)
        if (w->day == day) return w.get();
    return nullptr;
}

WatchState* Uploads::findWatch(const std::string& day) {
    for (const auto& w : watches_)
        if (w->day == day) return w.get();
    return nullptr;
}

// A watch that does not run counts as idle, so this is also true with no watches at all. Check
// anyRunning as well where "nothing left to send" must differ from "nothing watched".
bool Uploads::allIdle() const {
    return std::all_of(watches_.begin(), watches_.end(), [](const auto& w) { return w->idle || !w->running; });
}

bool Uploads::anyRunning() const {
    return std::any_of(watches_.begin(), watches_.end(), [](const auto& w) { return w->running; });
}

// The day prefix is left out only when the single watch is that very day; with two watches, or one
// of another day, it is written. Past kLogLimit the oldest lines go, while logCount_ keeps
// growing, so it can tell of a new line when the log's size no longer changes. Does not notify;
// callers do that once their own changes are complete.
void Uploads::addLog(std::string text, std::optional<std::string> day, bool error) {
    std::string prefix;
    // With no watch at all a day still gets its prefix: there is no day the log belongs to.
    if (day && !(watches_.size() <= 1 && !watches_.empty() && watches_.front()->day == *day))
        prefix = "[" + dayLabel(*day) + "] ";
    log_.push_back({controller_.now(), prefix + std::move(text), error});
    ++logCount_;
    while (log_.size() > kLogLimit) log_.pop_front();
}

// Resolves an event to its watch: by its watch member, else its day, else the only watch there is.
// The fallback also takes an event that names an unknown day, so with a single watch left nothing
// comes back null; with none, or with two or more and no match, the result is null and callers
// must handle it.
WatchState* Uploads::watchFor(const Json& event) {
    const Json* named = json::given(event, field::watch);
    if (!named) named = json::given(event, field::day);
    if (named)
        if (WatchState* w = findWatch(json::textOf(*named))) return w;
    return watches_.size() == 1 ? watches_.front().get() : nullptr;
}

QCoro::Task<> Uploads::startWatch(ShootDaySpec spec, std::string server, std::string token, std::string projectId,
                                  int concurrency, std::optional<std::string> limit, std::string schedule) {
    QPointer<Uploads> self(this);
    // Copied out first, because spec is moved into a newly made watch below and both values are
    // needed after that.
    const std::string day = spec.day;
    const std::string offload = spec.offload;
    startBegan();
    WatchState* w = findWatch(day);
    if (!w) w = watches_.emplace_back(std::make_unique<WatchState>(std::move(spec))).get();
    w->closeResult.reset();
    // From here on namesRemovedDay no longer reports this day's events as belonging to a removed
    // watch.
    removedDays_.erase(day);

    std::exception_ptr failure;
    // The watch is already listed while the core starts, so a failed start leaves it there, with
    // its error in the log and in fatal_.
    auto ensuring = controller_.ensureAgent();
    auto ensured = attempt<std::shared_ptr<AgentClient>>(ensuring);
    auto agent = co_await ensured;
    if (!self) co_return;
    failure = agent.error;
    if (!failure) {
        Json args = Json::object();
        args[field::watch] = day;
        args[field::offload] = offload;
        args[field::server] = server;
        args[field::token] = token;
        args[field::project] = projectId;
        args[field::day] = day;
        args[field::concurrency] = concurrency;
        // The schedule wins: a limit is sent only when the schedule is empty, and with neither
        // given the command carries no such member.
        if (!schedule.empty())
            args[field::schedule] = schedule;
        else if (limit)
            args[field::limit] = *limit;
        args[field::interval] = 15;
        args[field::settle] = 60;
        auto starting = (*agent.value)->call(std::string(cmd::start), std::move(args), controller_.limits().start);
        auto started = attempt<Json>(starting);
        const auto reply = co_await started;
        if (!self) co_return;
        failure = reply.error;
    }
    std::optional<std::string> message;
    if (failure) {
        message = failureText(failure, "Could not start: ");
    } else {
        // Looked up again instead of using w: stopWatch may have removed the day during the waits,
        // which would leave w dangling.
        if (WatchState* started = findWatch(day)) {
            started->running = true;
            started->idle = false;
        }
        onDashboard_ = true;
        addLog(text(controller_.language(), "Watching %1.").arg(qs(offload)).toStdString(), day);
        // Deliberately not awaited. A QCoro task runs at once up to its first wait, so startEnded
        // below clears the busy state without waiting for the status reply.
        refreshStatus();
    }
    startEnded(message, day);
}

// Clears only a failure that came from a start. The message of a core that exited has
// fatalOfStart_ false and stays until the next start begins.
void Uploads::forgetStartFailure() {
    if (!fatal_ || !fatalOfStart_) return;
    fatal_.reset();
    notify();
}

// Each start begins with a clean slate: an earlier failure of either kind is cleared here, before
// any wait, and busy_ stays set until startEnded.
void Uploads::startBegan() {
    fatal_.reset();
    busy_ = true;
    notify();
}

// Must be reached on each path of a start while this object lives, or busy_ would stay set. A
// failure is kept twice: in fatal_, which can be dismissed, and as an error line in the log.
void Uploads::startEnded(const std::optional<std::string>& failure, const std::string& day) {
    if (failure) {
        fatal_ = *failure;
        fatalOfStart_ = true;
        addLog(*failure, day, true);
    }
    busy_ = false;
    notify();
}

// Uses only a live client, so asking for the status never starts a core. A failed call or an
// unreadable reply is dropped without a log line.
QCoro::Task<> Uploads::refreshStatus() {
    const auto agent = controller_.liveAgent();
    if (!agent) co_return;
    QPointer<Uploads> self(this);
    auto asking = agent->call(std::string(cmd::status), Json::object(), controller_.limits().status);
    auto asked = attempt<Json>(asking);
    const auto reply = co_await asked;
    if (!self || reply.error) co_return;
    try {
        applyStatus(*reply.value);
    } catch (...) {
        // The status only fills in what the events bring anyway.
    }
}

// Merges a status reply into the known watches: a member that is absent leaves the present value
// alone, and entries of days not watched are skipped. Cards and materials are read in two passes,
// each notifying on its own.
void Uploads::applyStatus(const Json& reply) {
    const Json* cards = json::member(reply, field::cards);
    if (cards && cards->is_array()) {
        for (const auto& entry : *cards) {
            if (!entry.is_object()) continue;
            const std::string day =
                json::textIfGiven(entry, field::watch).value_or(json::textIfGiven(entry, field::day).value_or(""));
            WatchState* w = findWatch(day);
            if (!w) continue;
            CardState& card = w->card(textForm(entry, field::card));
            if (auto v = json::wholeIfGiven(entry, field::files)) card.files = *v;
            if (auto v = json::wholeIfGiven(entry, field::done)) card.filesDone = *v;
            if (auto v = json::wholeIfGiven(entry, field::bytes)) card.bytes = *v;
            const std::string status = textForm(entry, field::status);
            if (status == protocol::card_status::done) {
                card.status = CardStatus::done;
                // The entry gives no phase progress here, so both figures are set to 1 and a share
                // computed from them comes out as 1/1, complete.
                card.doneBytes = card.totalBytes = 1;
            } else if (status == protocol::card_status::incomplete) {
                card.status = CardStatus::incomplete;
            }
            if (const Json* unsent = json::given(entry, field::report_unsent); unsent && unsent->is_boolean())
                card.reportPending = unsent->get<bool>();
            const Json* problems = json::member(entry, field::problems);
            if (problems && problems->is_array()) {
                // The reply's list replaces the old one, so an empty array clears it, while an
                // entry without the array keeps what was there.
                card.problems.clear();
                for (const auto& p : *problems)
                    if (p.is_object()) card.problems.push_back({textForm(p, field::path), textForm(p, field::status)});
            }
        }
        notify();
    }
    const Json* watches = json::member(reply, field::watches);
    if (watches && watches->is_array()) {
        for (const auto& entry : *watches) {
            if (!entry.is_object()) continue;
            WatchState* w = findWatch(json::text(entry, field::id));
            const Json* materials = json::member(entry, field::materials);
            if (!w || !materials || !materials->is_object()) continue;
            if (!w->materialsState) w->materialsState.emplace();
            if (auto v = json::textIfGiven(*materials, field::status))
                w->materialsState->status = materialsStatusFrom(*v);
            if (auto v = json::wholeIfGiven(*materials, field::files)) w->materialsState->files = *v;
            if (auto v = json::wholeIfGiven(*materials, field::done)) w->materialsState->done = *v;
        }
        notify();
    }
}

// The core is asked only when one is alive and the watch runs; otherwise just the local state
// changes. day is taken by value, so it outlives both the wait and the removal of the watch whose
// day it names.
QCoro::Task<> Uploads::stopWatch(std::string day, bool remove) {
    QPointer<Uploads> self(this);
    const WatchState* w = findWatch(day);
    const auto agent = controller_.liveAgent();
    if (agent && w && w->running) {
        Json args = Json::object();
        args[field::watch] = day;
        auto stopping = agent->call(std::string(cmd::stop), std::move(args), controller_.limits().stop);
        auto stopped = attempt<Json>(stopping);
        const auto reply = co_await stopped;
        if (!self) co_return;
        // A failed stop is only logged: the watch is still marked as not running below, and
        // removed if that was asked for.
        if (reply.error) {
            const std::string message = reply.message();
            addLog(text(controller_.language(), "Stop failed: %1").arg(qs(message)).toStdString(), day, true);
        }
    }
    if (WatchState* stopped = findWatch(day)) {
        stopped->running = false;
        stopped->idle = false;
        addLog(text(controller_.language(), "Stopped watching.").toStdString(), day);
        if (remove) {
            // The core finishes a card it is uploading and reports it late; with one watch left,
            // such an event would be filed under the other day.
            std::erase_if(watches_, [&](const auto& each) { return each->day == day; });
            // Remembered until the day is started again, so that namesRemovedDay can recognise
            // late events. After the erase above, stopped no longer points to a watch and must not
            // be used.
            removedDays_.insert(day);
        }
    }
    notify();
}

QCoro::Task<> Uploads::pauseAll() {
    QPointer<Uploads> self(this);
    // The days are copied first because watches_ can change during each wait. The stops run one
    // after another, so with the default 15 s limit three watches whose stops go unanswered take
    // up to 45 s.
    std::vector<std::string> days;
    for (const auto& w : watches_) days.push_back(w->day);
    for (const auto& day : days) {
        auto stopping = stopWatch(day);
        co_await stopping;
        if (!self) co_return;
    }
}

void Uploads::leaveDashboard() {
    onDashboard_ = false;
    notify();
}

void Uploads::showDashboard() {
    onDashboard_ = true;
    notify();
}

// Sends the close and returns its result, or throws the failure after logging it. The day stays in
// closingDays_ across the waits; while this object lives, success and failure both pass the erase
// near the end, which is why failures are carried in a variable rather than thrown where they
// occur.
QCoro::Task<DayCloseResult> Uploads::closeDay(std::string day, bool force, std::optional<std::string> note,
                                              std::string projectId, std::string server, std::string token) {
    QPointer<Uploads> self(this);
    closingDays_.insert(day);
    notify();
    auto ensuring = controller_.ensureAgent();
    auto ensured = attempt<std::shared_ptr<AgentClient>>(ensuring);
    const auto agent = co_await ensured;
    std::exception_ptr failure = agent.error;
    std::optional<DayCloseResult> result;
    if (self && !failure) {
        Json args = Json::object();
        args[field::watch] = day;
        // A missing note goes out as an explicit null, so the member is present either way.
        args[field::note] = note ? Json(*note) : Json();
        args[field::force] = force;
        args[field::server] = server;
        args[field::token] = token;
        args[field::project] = projectId;
        args[field::day] = day;
        auto closing =
            (*agent.value)->call(std::string(cmd::close_day), std::move(args), controller_.limits().closeDay);
        auto closed = attempt<Json>(closing);
        const auto reply = co_await closed;
        failure = reply.error;
        if (self && !failure) {
            try {
                // A reply that cannot be read is turned into a failure like any other, so it too
                // is logged and clears the closing mark before being thrown.
                result = DayCloseResult::fromJson(*reply.value, day);
            } catch (...) {
                failure = std::current_exception();
            }
        }
    }
    if (!self)
        std::rethrow_exception(failure ? failure
                                       : std::make_exception_ptr(AgentException("The upload core is not running.")));
    if (result) {
        // The watch may be gone by now; the result is still logged and returned to the caller.
        if (WatchState* w = findWatch(day)) w->closeResult = *result;
        // Seven verified cards out of eight read "7/8". The two numbers go into the text as one
        // argument, so the translations have a single marker.
        const std::string counts = std::to_string(result->cardsOk) + "/" + std::to_string(result->cardsTotal);
        if (result->queued())
            addLog(text(controller_.language(), "Closed: %1 cards verified, dailies queued.")
                       .arg(qs(counts))
                       .toStdString(),
                   day);
        else
            addLog(
                text(controller_.language(), "Closed but blocked: %1 cards verified.").arg(qs(counts)).toStdString() +
                    (result->error ? " " + *result->error : ""),
                day, true);
    }
    if (failure) {
        // Beside the page's notice, so the failure stays on record after the notice is gone.
        const std::string message = failureText(failure);
        addLog(text(controller_.language(), "Could not close the day: %1").arg(qs(message)).toStdString(), day, true);
    }
    closingDays_.erase(day);
    notify();
    if (failure) std::rethrow_exception(failure);
    // Safe to dereference: with this object alive and no failure, the agent was obtained, the call
    // answered and the reply parsed, and that last step set result.
    co_return *result;
}

// True only for the event kinds listed here, and only when the event itself names a removed day.
// An event that names no day gives false, since nothing ties it to a removed watch.
bool Uploads::namesRemovedDay(const std::string& name, const Json& event) const {
    static const std::set<std::string_view> watchEvents = {ev::log,   ev::watching, ev::scanned,   ev::card,
                                                           ev::file,  ev::progress, ev::card_done, ev::materials,
                                                           ev::error, ev::stopped};
    if (removedDays_.empty() || !watchEvents.count(name)) return false;
    const Json* named = json::given(event, field::watch);
    if (!named) named = json::given(event, field::day);
    return named && removedDays_.count(json::textOf(*named));
}

// The core's log lines that App says in its own words: the one beside `scanned` without sound.
const std::set<std::string, std::less<>> Uploads::kCoreLinesSaidByApp = {
    "No sound found in the day folder: the executive dailies would be silent",
};

// Changes state and log only, leaving the notification to handleEvent. w is null when the event
// cannot be tied to a watch; events about a card or materials are then ignored, while log, scanned
// and error lines are still written. A core line is suppressed only if it equals an entry of
// kCoreLinesSaidByApp to the letter.
void Uploads::applyEvent(const std::string& name, const Json& event) {
    WatchState* w = watchFor(event);

    if (name == ev::log) {
        // A warning App words itself (from the event it comes with) is shown once, in App's
        // language: the core's own line for it is not repeated beside it.
        if (const Json* m = json::given(event, field::message);
            m && m->is_string() && kCoreLinesSaidByApp.count(m->get<std::string>()))
            return;
        // The watch's day comes first, then the day the event gives, then none. A line for an
        // unwatched day thus still carries its day prefix when several days are watched.
        std::optional<std::string> day;
        if (w)
            day = w->day;
        else if (const Json* d = json::given(event, field::day)) {
            if (!d->is_string()) throw TypeError("type error: \"day\" must be text");
            day = d->get<std::string>();
        }
        const Json* err = json::member(event, "stderr");
        // A warning of the core (a report not taken, a folder not read) shows as an error line.
        const Json* level = json::given(event, field::level);
        const bool warning = level && level->is_string() && level->get<std::string>() == protocol::log_level::warning;
        addLog(textForm(event, field::message), day, (err && err->is_boolean() && err->get<bool>()) || warning);
    } else if (name == ev::watching) {
        if (!w) return;
        // The event alone is enough to mark the watch as running, whether or not startWatch has
        // seen its reply yet.
        w->running = true;
        w->idle = false;
    } else if (name == ev::scanned) {
        onScanned(event, w);
    } else if (name == ev::card) {
        if (w) onCard(event, *w);
    } else if (name == ev::file) {
        if (!w) return;
        const std::string cardName = textForm(event, field::card);
        CardState& card = w->card(cardName);
        // Counted one event at a time; onCard sets it back to zero when a new verifying pass
        // begins, and a status reply overwrites it with the core's own count.
        if (textForm(event, field::status) == protocol::file_status::done) ++card.filesDone;
        if (json::given(event, field::error))
            addLog(cardName + "/" + textForm(event, field::path) + ": " + textForm(event, field::error), w->day, true);
    } else if (name == ev::progress) {
        if (!w) return;
        CardState& card = w->card(textForm(event, field::card));
        if (auto v = json::wholeIfGiven(event, field::done)) card.doneBytes = *v;
        if (auto v = json::wholeIfGiven(event, field::total)) card.totalBytes = *v;
        if (auto v = json::realIfGiven(event, field::rate)) card.rate = *v;
        // The core's figure holds until App has counted a window of the phase itself.
        const double now = controller_.steadySeconds();
        if (card.recent.started())
            card.recent.note(now, card.doneBytes);
        else
            card.recent.restart(now, card.doneBytes);
        age(card, w->day, now);
    } else if (name == ev::card_done) {
        if (w) onCardDone(event, *w);
    } else if (name == ev::report) {
        if (w) onReport(event, *w);
    } else if (name == ev::materials) {
        if (w) onMaterials(event, *w);
    } else if (name == ev::idle) {
        // Applied to every running watch, whatever day the event may name. A watch leaves idle
        // again on a watching event or a new start.
        for (auto& each : watches_)
            if (each->running) each->idle = true;
    } else if (name == ev::stopped) {
        // Uses findWatch on the name, not w: the single-watch fallback of watchFor would otherwise
        // let the stop of an unknown day mark the remaining watch as stopped.
        const Json* watchId = json::given(event, field::watch);
        if (!watchId) {
            for (auto& each : watches_) each->running = false;
        } else if (WatchState* stopped = findWatch(json::textOf(*watchId))) {
            stopped->running = false;
        }
    } else if (name == ev::error) {
        // Only an error that names a card, and for which a watch was found, changes a card's
        // status; any other error is just logged.
        if (w && json::given(event, field::card)) {
            CardState& card = w->card(textForm(event, field::card));
            card.status = CardStatus::error;
            card.error = textForm(event, field::message);
        }
        addLog(textForm(event, field::message), w ? std::optional(w->day) : std::nullopt, true);
    } else if (name == kCoreExited) {
        // What the dead core was verifying or sending has stopped with it.
        for (auto& each : watches_) {
            each->running = false;
            for (const CardState& c : each->cards())
                if (c.active()) {
                    // The name comes from the list being walked, so card() finds the entry and
                    // never appends, which keeps the loop over cards() valid.
                    CardState& card = each->card(c.card);
                    card.stopped = true;
                    card.rate = 0.0;
                }
        }
        // An earlier failure is kept, and its text is what gets logged below. During a start,
        // startBegan has cleared fatal_, so the exit text is set here and startEnded replaces it
        // if the start then fails.
        if (!fatal_) {
            fatal_ = exitedText(controller_.language());
            fatalOfStart_ = false;
        }
        addLog(*fatal_, std::nullopt, true);
    }
}

// Writes the result of a scan as one sentence. With 3 cards and 2 loose files it reads "Found 3
// cards (size) and 2 loose files (sound, LUT, CDL, metadata)."; with no loose files the second
// part is left out. w may be null, and the line then belongs to no day.
void Uploads::onScanned(const Json& event, WatchState* w) {
    const auto cards = json::whole(event, field::cards);
    const auto bytes = json::whole(event, field::cards_bytes);
    const auto materials = json::whole(event, field::materials);
    const std::optional<std::string> day = w ? std::optional(w->day) : std::nullopt;
    const std::string& l = controller_.language();
    // The Spanish verb agrees with the count: "Se encontró 1 tarjeta", "Se encontraron 3 tarjetas".
    QString line = counted(l, cards, "Found 1 card (%1)", "Found %1 cards (%2)").arg(qs(formatBytes(bytes)));
    // The two-argument arg replaces both markers in one pass, so a percent sign inside the first
    // text cannot be taken for a marker.
    if (materials >= 1)
        line = text(l, "%1 and %2 (sound, LUT, CDL, metadata)")
                   .arg(line, counted(l, materials, "1 loose file", "%1 loose files"));
    addLog(line.toStdString() + ".", day);
    // This error line stands in for the core's own warning about missing sound, which applyEvent
    // drops.
    if (!json::flag(event, field::has_sound))
        addLog(text(l,
                    "No sound in the folder: the executive dailies would be silent. Add the sound roll to the day "
                    "folder and it uploads on its own.")
                   .toStdString(),
               day, true);
}

// Moves a card through its phases. Verifying starts a pass afresh, with counts, error, pending
// report and stall reset; uploading keeps doneBytes and only restarts the rate window; done and
// incomplete set the status alone. An unknown status leaves the status as it is, though files and
// bytes are still taken.
void Uploads::onCard(const Json& event, WatchState& w) {
    CardState& card = w.card(textForm(event, field::card));
    if (auto v = json::wholeIfGiven(event, field::files)) card.files = *v;
    if (auto v = json::wholeIfGiven(event, field::bytes)) card.bytes = *v;
    const std::string status = textForm(event, field::status);
    if (status == protocol::card_status::verifying) {
        card.status = CardStatus::verifying;
        card.doneBytes = 0;
        card.filesDone = 0;
        card.error.reset();
        // A new pass over the card: its report comes anew at its end.
        card.reportPending = false;
        card.stopped = false;
        card.recent.restart(controller_.steadySeconds(), 0);
        card.stalledFor = 0;
    } else if (status == protocol::card_status::uploading) {
        card.status = CardStatus::uploading;
        card.stopped = false;
        // Hashing is over: from here the count's growth is the sending's.
        card.recent.restart(controller_.steadySeconds(), card.doneBytes);
        card.stalledFor = 0;
    } else if (status == protocol::card_status::done) {
        card.status = CardStatus::done;
    } else if (status == protocol::card_status::incomplete) {
        card.status = CardStatus::incomplete;
    }
}

// Settles a card at the end of its pass: the ok flag decides the status, and the byte count is set
// to the total so the progress reads complete even when files failed. The log line follows the
// same flag.
void Uploads::onCardDone(const Json& event, WatchState& w) {
    const std::string cardName = textForm(event, field::card);
    CardState& card = w.card(cardName);
    const bool ok = json::flag(event, field::ok);
    card.status = ok ? CardStatus::done : CardStatus::incomplete;
    card.doneBytes = card.totalBytes;
    const Json* summary = json::member(event, field::summary);
    if (summary && summary->is_object()) {
        if (auto v = json::wholeIfGiven(*summary, field::uploaded)) card.uploaded = *v;
        std::vector<CardProblem> problems;
        // Flattens three lists into one, with the list's name as each entry's status: one
        // mismatched path and two failed ones give three problems, in that order. A kind that is
        // absent or not an array is skipped.
        for (const std::string_view kind : {field::mismatched, field::missing, field::failed}) {
            const Json* list = json::member(*summary, kind);
            if (!list || !list->is_array()) continue;
            for (const auto& path : *list) problems.push_back({json::textOf(path), std::string(kind)});
        }
        if (!problems.empty()) card.problems = std::move(problems);
    }
    if (ok)
        addLog(text(controller_.language(), "Card %1 uploaded and verified.").arg(qs(cardName)).toStdString(), w.day);
    else
        addLog(text(controller_.language(), "Card %1 finished with problems. See the report.")
                   .arg(qs(cardName))
                   .toStdString(),
               w.day, true);
}

// Records whether the card's report is still to be sent. Only a refusal with status 401 is
// signalled on the controller; any other refusal shows only through reportPending.
void Uploads::onReport(const Json& event, WatchState& w) {
    CardState& card = w.card(textForm(event, field::card));
    card.reportPending = json::flag(event, field::report_unsent);
    // A refused session is the Session's to end; the core posts the report again once App has
    // handed it the token of a new sign-in.
    if (const auto status = json::wholeIfGiven(event, field::refused); status && *status == 401)
        emit controller_.sessionRefused(json::textIfGiven(event, field::error).value_or("session_expired"));
}

// Follows the day's loose files. Before the end of a pass only status and files are taken; done or
// incomplete also brings the counts, the failed list and one log line, whose wording depends on
// whether any path failed, not on the status.
void Uploads::onMaterials(const Json& event, WatchState& w) {
    if (!w.materialsState) w.materialsState.emplace();
    MaterialsState& m = *w.materialsState;
    if (auto v = json::textIfGiven(event, field::status)) m.status = materialsStatusFrom(*v);
    if (auto v = json::wholeIfGiven(event, field::files)) m.files = *v;
    if (m.status != MaterialsStatus::done && m.status != MaterialsStatus::incomplete) return;
    if (auto v = json::wholeIfGiven(event, field::uploaded)) m.uploaded = *v;
    m.failed.clear();
    const Json* failed = json::member(event, field::failed);
    if (failed && failed->is_array())
        for (const auto& path : *failed) m.failed.push_back(json::textOf(path));
    // Adds up over passes: a pass that sends 5 files and fails 2, then a retry that sends those 2,
    // gives 5 and then 7. failed was cleared above, so it holds the last pass only.
    m.done += m.uploaded;
    const auto failedCount = static_cast<std::int64_t>(m.failed.size());
    if (m.failed.empty())
        addLog(
            counted(controller_.language(), m.uploaded, "Day materials uploaded: 1 file (sound, LUT, CDL, metadata).",
                    "Day materials uploaded: %1 files (sound, LUT, CDL, metadata).")
                .toStdString(),
            w.day);
    else
        addLog(counted(controller_.language(), failedCount, "Day materials: 1 file failed, retried on the next pass.",
                       "Day materials: %1 files failed, retried on the next pass.")
                   .toStdString(),
               w.day, true);
}

// Brings a card's rate and stall up to the time now, and returns whether either changed, so that
// tick notifies only for visible changes. An inactive card, or one whose window has not started,
// just loses its stall.
bool Uploads::age(CardState& card, const std::string& day, double now) {
    const double rateBefore = card.rate;
    const int stalledBefore = card.stalledFor;
    if (!card.active() || !card.recent.started()) {
        card.stalledFor = 0;
        return stalledBefore != 0;
    }
    if (const auto recent = card.recent.rate(now)) card.rate = *recent;
    // The idle time is rounded down to whole steps: two and a half times kStallStep shows as two
    // steps, and less than one step as 0. The figure therefore changes once per step rather than
    // on every tick.
    const double still = card.recent.still(now);
    card.stalledFor =
        still >= CardState::kStallStep ? static_cast<int>(still / CardState::kStallStep) * CardState::kStallStep : 0;
    if (card.stalledFor > 0) card.rate = 0.0;
    // Logged only on the move from 0 to a stall, so a long stall gives one line; another comes
    // only after stalledFor has gone back to 0.
    if (stalledBefore == 0 && card.stalledFor > 0) {
        const std::string seconds = std::to_string(card.stalledFor);
        addLog(text(controller_.language(), "Card %1: no progress for %2 s.")
                   .arg(qs(card.card), qs(seconds))
                   .toStdString(),
               day, true);
    }
    return card.rate != rateBefore || card.stalledFor != stalledBefore;
}

// Covers the time between events: a card that has stopped receiving progress would otherwise never
// be seen to stall, since age would not be called for it.
void Uploads::tick() {
    const double now = controller_.steadySeconds();
    bool changed = false;
    bool active = false;
    for (auto& w : watches_)
        for (const CardState& c : w->cards()) {
            if (!c.active()) continue;
            active = true;
            // age must stand on the left: with changed first, the short circuit would skip the
            // remaining cards after the first change.
            changed = age(w->card(c.card), w->day, now) || changed;
        }
    // Stops once no card is active; the next event that leaves one active starts the timer again
    // through keepTicking.
    if (!active && ticker_) ticker_->stop();
    if (changed) notify();
}

// Makes the timer on first need, with this object as parent so that it is destroyed along with it.
void Uploads::keepTicking() {
    bool active = false;
    for (const auto& w : watches_)
        for (const CardState& c : w->cards()) active = active || c.active();
    if (!active) return;
    if (!ticker_) {
        ticker_ = new QTimer(this);
        ticker_->setInterval(kTickEvery);
        connect(ticker_, &QTimer::timeout, this, &Uploads::tick);
    }
    // A running timer is left alone: calling start again would restart its interval, and events
    // arriving faster than kTickEvery would keep putting the tick off.
    if (!ticker_->isActive()) ticker_->start();
}

// The order matters: the timer decision needs the cards as the event left them, and observers are
// told last, when state, log and timer agree.
void Uploads::handleEvent(const std::string& name, const Json& event) {
    applyEvent(name, event);
    keepTicking();
    notify();
}

}  // namespace qz::app
