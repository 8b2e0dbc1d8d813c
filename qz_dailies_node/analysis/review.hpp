#pragma once
// A day looked at from above, before processing and at delivery. First deterministic counts:
// every output has one render per clip, Vistello holds one asset per executive, nothing failed
// to upload. Then a second reader on the server, given a text summary of the day (names,
// counts, rules; never a frame), answers with findings; a blocking answer holds the delivery.
//
//   const Json post = postflight({.resolve = resolve, .errors = errors}, day / "out");
//   for (const auto& problem : postflight_problems(post)) hold(problem);
//   const auto reply = ask_review(server, token, "p1", "DAY03", "post", post);
//   for (const auto& line : describe_review(reply.value_or(Json()))) log(line);

#include "base/http/http.hpp"
#include "base/json.hpp"
#include "base/ordered_map.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz::node::review {

using base::Json;

//! Extensions (compared lower-case) of rendered videos.
inline const std::vector<std::string> VIDEO_EXTS = {".mov", ".mp4", ".mxf"};

//! Limit of the call to the second reader.
inline constexpr std::chrono::seconds REVIEW_TIMEOUT{90};

//! Output folder name to the sorted names (without extension) of its videos.
using Outputs = base::OrderedMap<std::vector<std::string>>;

//! The outputs of the delivery tree <out>/<project>/<day>/<output>/, in sorted order; an output
//! without videos is left out, and a later project or day replaces an earlier output of the
//! same name. Empty for a missing folder.
Outputs outputs_on_disk(const std::filesystem::path& out_dir);

//! What the delivery summary reads of a day's report: the phases of the render, Vistello, QZ
//! Drive and scene and take (each an object; one not recorded, or of another kind, is {}) and
//! the day's errors.
struct DeliveredDay {
    Json resolve = Json::object();
    Json vistello = Json::object();
    Json drive = Json::object();
    Json scene_take = Json::object();
    std::vector<std::string> errors;
};

//! The delivery summary of a day and its delivery tree (stage "post"). A rendition the render
//! phase names without any video on disk counts as an output with 0 videos. Never throws.
Json postflight(const DeliveredDay& day, const std::filesystem::path& out_dir);

//! What keeps the delivery from being complete, in the current language; empty when complete.
std::vector<std::string> postflight_problems(const Json& post);

//! The processing summary (stage "pre"). `resolutions` are scene and take decisions in their
//! dictionary form.
Json preflight(const Json& precheck, const std::vector<Json>& resolutions, const Json& planned_names, const Json& rules,
               const Json& rule_notes, const Json& volumes, const Json& disk_prefix);

//! An answer of the second reader that is no review: not JSON, past the answer cap, or not of
//! the reply's shape. The message names the route.
class ReviewError : public base::Error {
public:
    using base::Error::Error;
};

//! Why the reply is not of a review's shape ({summary text, findings [{severity, text, action}
//! texts], blocking boolean}, each member may be absent or null), or nullopt.
std::optional<std::string> review_shape_problem(const Json& reply);

//! The second reader's reply (a JSON object as the server sent it), or nullopt when none came:
//! without a server or token, for a project or day that cannot be a route segment (no call
//! made), the server not reached, a status other than 200. Throws ReviewError "la respuesta de
//! la revisión no es válida ({route}): {why}" for a 200 whose body is not JSON or not of the
//! reply's shape, base::Error "{route}: answer larger than 8 MiB".
std::optional<Json> request_review(std::string_view server, std::string_view token, std::string_view project_id,
                                   std::string_view day, std::string_view stage, const Json& summary,
                                   std::shared_ptr<http::Transport> http = nullptr);

//! request_review with every failure giving nullopt (a review that does not come never stops a
//! day by itself). Never throws.
std::optional<Json> ask_review(std::string_view server, std::string_view token, std::string_view project_id,
                               std::string_view day, std::string_view stage, const Json& summary,
                               std::shared_ptr<http::Transport> http = nullptr);

//! The operator lines of a reply: "Review: …" when it has a summary and one line per finding.
//! None for null or a reply that says nothing (no summary, no findings).
std::vector<std::string> describe_review(const Json& review);

//! The executive name a clip will get; the camera letter comes from the clip name alone (its
//! first letter when "_" or a digit follows, else "A"), never from folders.
std::string planned_name(std::string_view scene, std::string_view take, bool mos, std::string_view clip);

//! The names, in order, that begin with "ESC" but not with "ESC" and two digits.
std::vector<std::string> names_look_wrong(const std::vector<std::string>& names);

}  // namespace qz::node::review
