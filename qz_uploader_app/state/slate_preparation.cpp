/*
 * Holds the state of the slate preparation and sends its requests through the controller's
 * command(). prepareSlates() resets that state and asks the core to begin; progress, the packets
 * and the end arrive afterwards through applyEvent(), which UploadController::handleEvent() calls.
 * applySlates() and fineStrip() build their requests from what the preparation left behind: the
 * packets, the frame rate and the output folder. When the core goes away no closing event can
 * come, so coreStopped() ends the run instead.
 */
#include "qz_uploader_app/state/slate_preparation.hpp"

#include "protocol/agent_protocol.hpp"
#include "qz_uploader_app/core/json_read.hpp"
#include "qz_uploader_app/state/upload_controller.hpp"

#include <QPointer>

// Waits below await tasks held in named variables: g++ 12 destroys a temporary of a co_await
// expression twice (completion.hpp).

namespace qz::app {

namespace cmd = protocol::cmd;
namespace ev = protocol::event;
namespace field = protocol::field;

SlatePreparation::SlatePreparation(UploadController& controller, QObject* parent)
    : Observable(parent), controller_(controller) {}

QCoro::Task<> SlatePreparation::prepareSlates(std::vector<std::string> folders, std::optional<std::string> projectId,
                                              std::string server, std::optional<std::string> token) {
    // This object may be destroyed while the reply is awaited; self is then null, and no member
    // may be touched after the wait until it has been checked.
    QPointer<SlatePreparation> self(this);
    slatesPreparing_ = true;
    slatesDone_ = 0;
    slatesTotal_ = 0;
    slatesError_.reset();
    slatePackets_.clear();
    slatesKey_ = joined(folders, "|");
    notify();
    Json args = Json::object();
    // An empty folder list comes back as a value here, so it ends in the same failure block below
    // as a request the core refused, with slatesPreparing_ cleared and a text to show.
    std::exception_ptr failure = putFoldersOrFailure(args, folders);
    if (!failure) {
        args[field::server] = server;
        if (token) args[field::token] = *token;
        if (projectId) args[field::project] = *projectId;
        auto sending = controller_.command(cmd::slates_prepare, std::move(args), controller_.limits().slatesPrepare);
        auto sent = attempt<Json>(sending);
        const auto reply = co_await sent;
        if (!self) co_return;
        failure = reply.error;
        if (!failure) {
            slatesOutDir_ = json::text(*reply.value, field::out_dir);
            // The reply only confirms the start. slatesPreparing_ stays true until slates_done,
            // slates_error or coreStopped() clears it.
            co_return;
        }
    }
    slatesPreparing_ = false;
    slatesError_ = failureText(failure);
    // A refused start prepared nothing for these folders: a late slates_done of an earlier run
    // must not land as theirs.
    slatesKey_.reset();
    notify();
}

QCoro::Task<Json> SlatePreparation::applySlates(Json picks, Json scenePicks) {
    Json packets = Json::array();
    // The JSON kept from the event goes back, not the parsed fields, so members that SlatePacket
    // does not model are not lost on the way.
    for (const auto& packet : slatePackets_) packets.push_back(packet.raw);
    Json args = Json::object();
    args[field::packets] = std::move(packets);
    args[field::picks] = std::move(picks);
    args[field::scene_picks] = std::move(scenePicks);
    args[field::fps] = slatesFps_;
    auto sending = controller_.command(cmd::slates_apply, std::move(args), controller_.limits().slatesApply);
    const Json reply = co_await sending;
    co_return Json(reply);
}

QCoro::Task<FineStrip> SlatePreparation::fineStrip(SlatePacket packet, std::int64_t around) {
    Json args = Json::object();
    args[field::clip] = packet.clip;
    args[field::clip_path] = packet.clipPath;
    args[field::around] = around;
    args[field::out_dir] = slatesOutDir_.value_or("");
    if (packet.slateBox) {
        // The numbers as the core sent them, so that they travel back unchanged.
        const Json* box = json::given(packet.raw, field::slate_box);
        args[field::box] = box && box->is_array() ? *box : Json(*packet.slateBox);
    }
    auto sending = controller_.command(cmd::slates_fine, std::move(args), controller_.limits().slatesFine);
    const Json reply = co_await sending;
    FineStrip strip;
    for (const auto& frame : json::list(reply, field::frames))
        strip.frames.push_back(json::truncate(frame, "frames[]"));
    strip.tiles = json::texts(reply, field::tiles);
    co_return strip;
}

void SlatePreparation::applyEvent(const std::string& name, const Json& event) {
    if (name == ev::slates_progress) {
        slatesDone_ = json::whole(event, field::done);
        slatesTotal_ = json::whole(event, field::total);
    } else if (name == ev::slates_done) {
        onSlatesDone(event);
    } else if (name == ev::slates_error) {
        slatesPreparing_ = false;
        slatesError_ = json::text(event, field::error, "unknown error");
    }
    notify();
}

void SlatePreparation::coreStopped(const std::string& reason) {
    // A preparation that has already ended keeps its packets and its error text.
    if (!slatesPreparing_) return;
    slatesPreparing_ = false;
    slatesError_ = reason;
    notify();
}

void SlatePreparation::onSlatesDone(const Json& event) {
    slatesPreparing_ = false;
    // The event's folder wins, then the one already known from the start's reply; the empty text
    // is stored only when neither exists.
    if (auto dir = json::textIfGiven(event, field::out_dir))
        slatesOutDir_ = *dir;
    else if (!slatesOutDir_)
        slatesOutDir_ = "";
    slatesFps_ = json::real(event, field::fps, 24.0);
    // Parsed into a local list first: a packet that throws halfway leaves slatePackets_ as it was
    // instead of half filled.
    std::vector<SlatePacket> packets;
    for (const auto& item : json::objects(event, field::packets)) packets.push_back(SlatePacket::fromJson(item));
    slatePackets_ = std::move(packets);
}

}  // namespace qz::app
