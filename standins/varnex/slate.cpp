// The slate reader: a multipart form with a contact sheet, answered from a truth the test sets
// instead of a model looking at the picture.

#include "standins/varnex/server.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace qz::standin::varnex {

namespace {

// Answers slate-read requests with canned results: the form is validated, the project's stored
// truth is looked up, and the reply is built from that truth and the requested frame range. The
// image bytes are checked only for a JPEG opening and never influence the reading. A truth has to
// be set for the project before a request arrives, or the route answers 404. The setter and the
// route share the truth map under one mutex.
std::optional<long long> whole(const std::string& text) {
    // Twelve characters at most keeps the value far inside long long, so the conversion at the end
    // cannot throw out of range.
    if (text.empty() || text.size() > 12) return std::nullopt;
    std::size_t i = text[0] == '-' ? 1 : 0;
    // A lone "-" has no digits and would make stoll throw.
    if (i == text.size()) return std::nullopt;
    for (; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
    return std::stoll(text);
}

}  // namespace

void Server::install_slate_routes() {
    add_route("POST", "/projects/{id}/nimbara/slate-read", [this](const Call& call) {
        // Matching only the prefix lets the boundary parameter follow the media type.
        if (call.request.header("Content-Type").value_or("").rfind("multipart/form-data", 0) != 0)
            return Reply::detail(400, "bad form: not multipart/form-data");
        // When a name is repeated the first part wins; the pointer refers into the request's own
        // form, so nothing is copied.
        const auto get = [&](const std::string& name) -> const Recorded::FormPart* {
            for (const auto& p : call.request.form)
                if (p.name == name) return &p;
            return nullptr;
        };
        const auto* file = get("file");
        const auto* first_part = get("first_frame");
        const auto* count_part = get("count");
        const auto* mode_part = get("mode");
        if (!file || file->filename.empty()) return Reply::detail(400, "bad form: file");
        const auto first = first_part ? whole(first_part->content) : std::nullopt;
        const auto count = count_part ? whole(count_part->content) : std::nullopt;
        if (!first || *first < 0) return Reply::detail(400, "bad form: first_frame");
        if (!count || *count < 1) return Reply::detail(400, "bad form: count");
        const std::string mode = mode_part ? mode_part->content : "closing";
        if (mode != "locate" && mode != "closing") return Reply::detail(400, "bad form: mode");
        if (file->content_type != "image/jpeg" || file->content.size() < 4 ||
            static_cast<unsigned char>(file->content[0]) != 0xFF ||
            static_cast<unsigned char>(file->content[1]) != 0xD8)
            return Reply::detail(415, "file is not a JPEG");

        SlateTruth truth;
        {
            // The truth is copied out under the lock, so the reply is built without holding it.
            std::lock_guard lock(mutex_);
            const auto it = slate_truths_.find(call.param("id"));
            if (it == slate_truths_.end()) return Reply::detail(404, "no slate reader");
            truth = it->second;
        }
        base::Json out = base::Json::object();
        // Locate mode reports the box and the written fields but judges no frames, so confidence
        // here depends on having a box rather than a closing frame.
        if (mode == "locate") {
            out["closed_frame"] = nullptr;
            out["confidence"] = truth.box ? truth.confidence : 0.0;
            out["scene"] = truth.scene;
            out["take"] = truth.take;
            out["roll"] = truth.roll;
            out["mos"] = truth.mos;
            out["fps_written"] = truth.fps_written;
            out["note"] = truth.note;
            out["slate_box"] = truth.box ? base::Json(*truth.box) : base::Json(nullptr);
            out["states"] = nullptr;
            return Reply::json(200, out);
        }
        base::Json states = base::Json::array();
        for (long long f = *first; f < *first + *count; ++f) {
            std::string sticks = "open";
            if (truth.closed_frame) {
                // With closed_frame 10 and moving_frames 2, frame 7 is open, 8 and 9 are moving,
                // and 10 onwards is closed. Without a closed_frame, every frame stays open.
                if (f >= *truth.closed_frame)
                    sticks = "closed";
                else if (f >= *truth.closed_frame - truth.moving_frames)
                    sticks = "moving";
            }
            states.push_back({{"frame", f}, {"sticks", sticks}});
        }
        // The range is half-open: first 5 and count 5 cover frames 5 to 9, so a closing at 10
        // gives null and confidence 0. A closing at 3 also gives null, though every listed state
        // is then "closed".
        const bool inside =
            truth.closed_frame && *truth.closed_frame >= *first && *truth.closed_frame < *first + *count;
        out["closed_frame"] = inside ? base::Json(*truth.closed_frame) : base::Json(nullptr);
        out["confidence"] = inside ? truth.confidence : 0.0;
        out["scene"] = truth.scene;
        out["take"] = truth.take;
        out["roll"] = truth.roll;
        out["mos"] = truth.mos;
        out["fps_written"] = truth.fps_written;
        out["note"] = truth.note;
        out["slate_box"] = truth.box ? base::Json(*truth.box) : base::Json(nullptr);
        out["states"] = std::move(states);
        return Reply::json(200, out);
    });
}

// Setting a project's truth again replaces the earlier one whole.
void Server::set_slate_truth(std::string project, SlateTruth truth) {
    std::lock_guard lock(mutex_);
    slate_truths_[std::move(project)] = std::move(truth);
}

}  // namespace qz::standin::varnex
