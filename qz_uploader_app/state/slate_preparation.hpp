#pragma once
// The slate preparation: one at a time, for one set of offload folders, over the controller's
// core client. The core cuts the slate strips of the folders' clips and sends its progress and
// the packets as events; the slate checks read the packets prepared for their folders, send
// them back with the operator's picks and ask for finer strips. It notifies after every change.
//
//   SlatePreparation& slates = controller.slates();
//   connect(&slates, &Observable::changed, page, [page] { page->scheduleRefresh(); });
//   slates.prepareSlates({"/Volumes/A/DAY03"}, project, server, token);

#include "qz_uploader_app/core/models.hpp"
#include "qz_uploader_app/core/observable.hpp"

#include <QCoroTask>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qz::app {

class UploadController;

//! A slate strip around one frame: the frame numbers and the tile files, in the same order.
struct FineStrip {
    std::vector<std::int64_t> frames;
    std::vector<std::string> tiles;
};

class SlatePreparation : public Observable {
    Q_OBJECT
public:
    explicit SlatePreparation(UploadController& controller, QObject* parent = nullptr);

    bool slatesPreparing() const { return slatesPreparing_; }
    std::int64_t slatesDone() const { return slatesDone_; }
    std::int64_t slatesTotal() const { return slatesTotal_; }
    const std::optional<std::string>& slatesError() const { return slatesError_; }
    const std::optional<std::string>& slatesOutDir() const { return slatesOutDir_; }
    double slatesFps() const { return slatesFps_; }
    const std::vector<SlatePacket>& slatePackets() const { return slatePackets_; }
    //! The offload folders joined with "|" that the slate state was prepared for.
    const std::optional<std::string>& slatesKey() const { return slatesKey_; }

    //! Starts the slate preparation of the folders (`slates_prepare`, 60 s); progress and the
    //! packets come as events. A refused start ends in `slatesError`.
    QCoro::Task<> prepareSlates(std::vector<std::string> folders, std::optional<std::string> projectId,
                                std::string server, std::optional<std::string> token);
    //! Sends the packets back with the operator's picks (`slates_apply`, 60 s): the whole reply.
    QCoro::Task<Json> applySlates(Json picks, Json scenePicks);
    //! A finer strip of one packet around a frame (`slates_fine`, 120 s). A frame that is not a
    //! number fails it with a TypeError.
    QCoro::Task<FineStrip> fineStrip(SlatePacket packet, std::int64_t around);

    //! Applies one of the core's slates_* events and notifies; an event with a member of the
    //! wrong kind throws TypeError where it stops, unnotified.
    void applyEvent(const std::string& name, const Json& event);
    //! The core that prepared is gone: a preparation under way ends with `reason`; notifies
    //! only then.
    void coreStopped(const std::string& reason);

private:
    void onSlatesDone(const Json& event);

    UploadController& controller_;
    bool slatesPreparing_ = false;
    std::int64_t slatesDone_ = 0;
    std::int64_t slatesTotal_ = 0;
    std::optional<std::string> slatesError_;
    std::optional<std::string> slatesOutDir_;
    double slatesFps_ = 24.0;
    std::vector<SlatePacket> slatePackets_;
    std::optional<std::string> slatesKey_;
};

}  // namespace qz::app
