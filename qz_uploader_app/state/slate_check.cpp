/*
 * Runs the slate check for one set of folders on top of the controller's single shared slate
 * preparation. The folder key decides whether the shared packets belong to this check; open() and
 * settle() start a preparation when they don't. The operator's picks gather here and apply() sends
 * them, keeping the reply for outcome(). Changing a pick drops that reply, so an outcome never
 * outlives the picks it came from.
 */
#include "qz_uploader_app/state/slate_check.hpp"

#include "protocol/agent_protocol.hpp"
#include "qz_uploader_app/core/completion.hpp"
#include "qz_uploader_app/core/json_read.hpp"

#include <QPointer>

#include <algorithm>
#include <exception>

namespace qz::app {

namespace field = protocol::field;

// --- Picks ---------------------------------------------------------------------------------------

namespace slate {

// An entry in `picks` outranks the packet's own expectation. A null entry means the operator
// decided on no frame, so it returns nothing and must not fall through to expectedFrame, which
// stands in only for a usable verify packet without an entry.
std::optional<std::int64_t> pickOf(const SlatePacket& packet, const Picks& picks) {
    if (picks.is_object()) {
        if (auto it = picks.find(packet.clip); it != picks.end()) {
            if (it->is_number()) return it->get<std::int64_t>();
            return std::nullopt;
        }
    }
    if (packet.isVerify() && packet.usable()) return packet.expectedFrame;
    return std::nullopt;
}

// Tests for the key, not its value: a clip picked as null is decided and no longer pending.
bool pending(const SlatePacket& packet, const Picks& picks) {
    return packet.usable() && !packet.isVerify() && packet.kind != "scene" &&
           !(picks.is_object() && picks.contains(packet.clip));
}

int pendingCount(const std::vector<SlatePacket>& packets, const Picks& picks) {
    return static_cast<int>(
        std::count_if(packets.begin(), packets.end(), [&](const SlatePacket& p) { return pending(p, picks); }));
}

}  // namespace slate

// --- The check -----------------------------------------------------------------------------------

SlateCheck::SlateCheck(UploadController& controller, std::vector<std::string> offloads, std::string server,
                       std::optional<std::string> token, std::optional<std::string> project, QObject* parent)
    : Observable(parent),
      controller_(controller),
      offloads_(std::move(offloads)),
      server_(std::move(server)),
      token_(std::move(token)),
      project_(std::move(project)) {}

SlateCheck::~SlateCheck() = default;

std::string SlateCheck::key() const {
    return folderKey(offloads_);
}

// Gives an empty list while a preparation runs or when the shared packets are for other folders.
// The static vector gives the returned reference something lasting to point to.
const std::vector<SlatePacket>& SlateCheck::packets() const {
    static const std::vector<SlatePacket> none;
    if (controller_.slates().slatesPreparing() || controller_.slates().slatesKey() != key()) return none;
    return controller_.slates().slatePackets();
}

// Nothing until apply() has succeeded and no pick has changed since. Rules or picks that
// json::given doesn't find go out as null, so the three keys are present in each outcome.
// syncResult_ can be dereferenced because it is set and reset together with result_.
std::optional<Json> SlateCheck::outcome() const {
    if (!result_) return std::nullopt;
    const Json* rules = json::given(*result_, field::sync_rules);
    const Json* picks = json::given(*result_, field::scene_picks);
    return Json{{field::sync_rules, rules ? *rules : Json(nullptr)},
                {field::scene_picks, picks ? *picks : Json(nullptr)},
                {slate::kMeasured, syncResult_->measuredCount()}};
}

void SlateCheck::open() {
    if (controller_.slates().slatesPreparing()) {
        // Another page's preparation (maybe for other folders) is shown as it goes; these
        // folders' own starts once it ends, unless it was for them.
        waitingForOther_ = true;
    } else if (controller_.slates().slatePackets().empty() || controller_.slates().slatesKey() != key()) {
        prepare();
    }
}

// Does the waiting half of open(): it acts once, after the running preparation ends. True means
// prepare() was called; false means still waiting, nothing awaited, or the finished preparation
// already brought packets for these folders.
bool SlateCheck::settle() {
    if (!waitingForOther_ || controller_.slates().slatesPreparing()) return false;
    waitingForOther_ = false;
    if (controller_.slates().slatesKey() == key() && !controller_.slates().slatePackets().empty()) return false;
    prepare();
    return true;
}

// Without folders nothing starts, and the controller's current slates stay untouched.
void SlateCheck::prepare() {
    if (offloads_.empty()) return;
    controller_.slates().prepareSlates(offloads_, project_, server_, token_);
}

// Frame picks are cleared before the new preparation, since a pick left under a clip's name would
// make pickOf() and pending() treat the new packet as decided.
void SlateCheck::prepareAgain() {
    picks_ = Json::object();
    decided_.clear();
    result_.reset();
    syncResult_.reset();
    prepare();
    notify();
}

// No frame is stored as null, not erased, which is how "decided without a frame" differs from "not
// decided yet".
void SlateCheck::pick(const std::string& clip, std::optional<std::int64_t> frame) {
    picks_[clip] = frame ? Json(*frame) : Json(nullptr);
    decided_.insert(clip);
    result_.reset();
    syncResult_.reset();
    notify();
}

// Unlike pick(), an empty value here erases the entry, leaving the clip with no scene pick at all.
void SlateCheck::setScenePick(const std::string& clip, std::optional<Json> pick) {
    if (pick)
        scenePicks_[clip] = *pick;
    else
        scenePicks_.erase(clip);
    result_.reset();
    syncResult_.reset();
    notify();
}

QCoro::Task<FineStrip> SlateCheck::fineStrip(SlatePacket packet, std::int64_t around) {
    return controller_.slates().fineStrip(std::move(packet), around);
}

// Returns the error text on failure. Nullopt covers success, but also a call made while another is
// computing and a check destroyed during the wait.
QCoro::Task<std::optional<std::string>> SlateCheck::apply() {
    QPointer<SlateCheck> self(this);
    if (computing_) co_return std::nullopt;
    computing_ = true;
    notify();
    Json picks = Json::object();
    for (const SlatePacket& p : packets()) {
        // Scene packets are left out because their choices travel separately in scenePicks_. The
        // other clips each get an entry, null when pickOf() finds no frame.
        if (p.kind == "scene") continue;
        const auto pick = slate::pickOf(p, picks_);
        picks[p.clip] = pick ? Json(*pick) : Json(nullptr);
    }
    std::optional<Json> reply;
    std::exception_ptr failure;
    try {
        auto applying = controller_.slates().applySlates(picks, scenePicks_);
        reply = co_await applying;
    } catch (...) {
        // The exception is kept, not handled here, so that the check for a destroyed object comes
        // before any member is touched.
        failure = std::current_exception();
    }
    // The object may have been deleted while the coroutine was suspended; the guard must stay
    // ahead of the member writes below.
    if (!self) co_return std::nullopt;
    std::optional<std::string> failed;
    if (failure)
        failed = errorText(failure);
    else {
        result_ = reply;
        syncResult_ = SlateResult::fromJson(*reply);
    }
    computing_ = false;
    notify();
    co_return failed;
}

}  // namespace qz::app
