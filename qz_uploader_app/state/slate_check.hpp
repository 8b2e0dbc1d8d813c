#pragma once
// The slate check of one day's folders while its page is open: the operator's closing frames
// (a frame, or "No slate here"), the clips answered in a strip, the scene picks, and the rules
// the core computed from them. The packets are the controller's (one preparation at a time,
// shared by every slate check) and count here only when they were prepared for these folders.
// The slate check page reads it and sends it what the operator decides; it notifies after every
// change. Every change of a pick, and preparing again, drops the computed rules. Made afresh
// with each page, so the picks live as long as the page.
//
//   SlateCheck check(controller, offloads, server, token, project);
//   connect(&check, &Observable::changed, page, [page] { page->scheduleRefresh(); });
//   check.open();                                  // when the page is first shown
//   check.pick("A001C003", 417);                   // the frame tapped in the strip
//   auto computing = check.apply();                // the failure's text, or none
//
// The texts shown for what is here (statuses, the result's lines) are the page's; the reply is
// read here, once, as it comes.

#include "qz_uploader_app/core/models.hpp"
#include "qz_uploader_app/core/observable.hpp"
#include "qz_uploader_app/state/upload_controller.hpp"

#include <QCoroTask>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qz::app {

namespace slate {

//! The operator's closing frames by clip, in the order given: a null value is "No slate here".
using Picks = Json;

//! The clip's own pick (also a "No slate here"), else a usable verify packet's expected frame.
std::optional<std::int64_t> pickOf(const SlatePacket& packet, const Picks& picks);
//! A usable pair packet that the operator has not answered yet.
bool pending(const SlatePacket& packet, const Picks& picks);
int pendingCount(const std::vector<SlatePacket>& packets, const Picks& picks);
//! The member of outcome() that counts the measured clips.
inline constexpr std::string_view kMeasured = "measured";

}  // namespace slate

class SlateCheck : public Observable {
    Q_OBJECT
public:
    //! For the day's offload folders (main first), with the session's server and token and the
    //! project chosen on the setup page.
    SlateCheck(UploadController& controller, std::vector<std::string> offloads, std::string server,
               std::optional<std::string> token, std::optional<std::string> project, QObject* parent = nullptr);
    ~SlateCheck() override;

    const std::vector<std::string>& offloads() const { return offloads_; }
    const std::string& server() const { return server_; }
    const std::optional<std::string>& token() const { return token_; }
    const std::optional<std::string>& project() const { return project_; }
    //! The folders as the controller's slatesKey names a preparation: joined with "|".
    std::string key() const;
    //! The packets to check: the controller's, only when they are for these folders and no
    //! preparation runs; none otherwise.
    const std::vector<SlatePacket>& packets() const;

    const slate::Picks& picks() const { return picks_; }
    //! The clips the operator closed a strip for, with a frame or "No slate here".
    const std::set<std::string>& decided() const { return decided_; }
    const Json& scenePicks() const { return scenePicks_; }
    //! The reply of the last computation of the rules; none until then and after every change.
    const std::optional<Json>& result() const { return result_; }
    //! The result's measures and rule count, read once as the reply came; none without a result.
    const std::optional<SlateResult>& syncResult() const { return syncResult_; }
    bool computing() const { return computing_; }
    //! {"sync_rules", "scene_picks"} of the result (each null when the result has none) and
    //! "measured", how many clips it measured (none measured is no "in sync"); none without a
    //! result.
    std::optional<Json> outcome() const;

    // --- What the operator decides ------------------------------------------------------------
    //! The page is shown: a preparation under way (maybe for other folders) is waited for;
    //! otherwise these folders are prepared unless the controller holds their packets.
    void open();
    //! After a change of the controller: once the preparation waited for has ended, prepares
    //! these folders unless it was for them. True when it started a preparation.
    bool settle();
    //! Has the core cut the strips again: the frames and the answered clips are forgotten (the
    //! scene picks stay).
    void prepareAgain();
    //! The closing frame of a clip, none for "No slate here"; the clip counts as answered.
    void pick(const std::string& clip, std::optional<std::int64_t> frame);
    //! The scene and take of a clip; none leaves the clip as it is.
    void setScenePick(const std::string& clip, std::optional<Json> pick);
    //! A finer strip of a packet around a frame; the failure passes to the caller.
    QCoro::Task<FineStrip> fineStrip(SlatePacket packet, std::int64_t around);
    //! Has the core turn the picks into rules: every packet but the scene ones sends its pick
    //! (a usable verify clip its expected frame when untouched). Gives the failure's text, none
    //! on success; one computation at a time (a second call gives none at once).
    QCoro::Task<std::optional<std::string>> apply();

private:
    void prepare();

    UploadController& controller_;
    std::vector<std::string> offloads_;
    std::string server_;
    std::optional<std::string> token_;
    std::optional<std::string> project_;

    slate::Picks picks_ = Json::object();
    std::set<std::string> decided_;
    Json scenePicks_ = Json::object();
    std::optional<Json> result_;
    std::optional<SlateResult> syncResult_;
    bool computing_ = false;
    bool waitingForOther_ = false;
};

}  // namespace qz::app
