#pragma once
// The settings of one node run: the day, the server and its token, the bucket, the modes of
// the download, the render and the verification, and the node's version.
//
//   NodeConfig cfg{.project_id = "4f1c-9a2e", .day = "DAY03", .recipe_path = {}, .work_dir = "~/QZ_node",
//                  .server = server};
//   if (auto token = cfg.auth_token()) ...   // the session's current token, else cfg.token
//
// Bearer tokens never reach a log line, an error text or a report.

#include "base/json.hpp"
#include "qz_dailies_node/pipeline/fetch.hpp"
#include "qz_dailies_node/pipeline/session.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz::node::day_run {
class DayRun;
}  // namespace qz::node::day_run

namespace qz::node::settings {

using base::Json;

inline constexpr std::string_view DEFAULT_REGION = "us-east-1";
//! The node package's own version, reported beside the core's.
inline constexpr std::string_view NODE_VERSION = "0.1.0";

//! DEFAULT_BUCKET: the camera-file bucket the build was configured with (the CMake setting
//! QZ_DEFAULT_BUCKET), replaced by the environment variable QZ_DEFAULT_BUCKET when that is set
//! and not empty.
std::string default_bucket();

//! A text that one thread may replace while others read it: every read sees the old or the new
//! value whole. Copies take the value.
class SharedText {
public:
    SharedText(std::optional<std::string> value = std::nullopt) : value_(std::move(value)) {}
    SharedText(const char* value) : value_(std::string(value)) {}
    SharedText(const SharedText& other) : value_(other.get()) {}
    SharedText& operator=(const SharedText& other);
    std::optional<std::string> get() const;
    void set(std::optional<std::string> value);

private:
    mutable std::mutex mutex_;
    std::optional<std::string> value_;
};

//! How the day's camera files come down: through the CDN when the server can sign for it
//! ("auto"), only through it ("cdn"), or straight from the bucket ("s3").
enum class Via { automatic, cdn, s3 };
//! How Resolve renders the day: driven by scripting ("auto"), by the operator from its Scripts
//! menu ("manual"), or not at all, the order only left on disk ("skip").
enum class ResolveMode { automatic, manual, skip };
//! How the cards of a local day are verified: sizes only ("trust"), sizes first and digests in
//! the background ("deferred"), or digests before the render ("full").
enum class VerifyMode { trust, deferred, full };

//! "auto", "cdn", "s3".
std::string_view via_text(Via via);
//! The transport named by the text, in any case; nullopt for other texts.
std::optional<Via> via_named(std::string_view text);
//! "auto", "manual", "skip".
std::string_view resolve_mode_text(ResolveMode mode);
//! nullopt for texts outside the set.
std::optional<ResolveMode> resolve_mode_named(std::string_view text);
//! "trust", "deferred", "full".
std::string_view verify_mode_text(VerifyMode mode);
//! nullopt for texts outside the set.
std::optional<VerifyMode> verify_mode_named(std::string_view text);
//! The mode asked for together with the size-only switch: a text outside the set is "full", and
//! "full" with `size_only` is "trust".
VerifyMode verify_mode_of(std::string_view text, bool size_only);

//! The settings of one run; the first four fields have no default.
struct NodeConfig {
    std::string project_id;
    std::string day;
    //! A local recipe file, used instead of the server's.
    std::optional<std::string> recipe_path;
    //! The node's work folder; a leading "~" is the home folder.
    std::string work_dir;
    std::optional<std::string> server;
    //! Fixed bearer token; the agent replaces it (set) when the app renews its token.
    SharedText token;
    //! Absent: <work>/templates.
    std::optional<std::string> templates_dir;
    bool report_to_varnex = true;
    bool deliver_drive = true;
    std::string drive_root = "Dailies";
    bool deliver_vistello = true;
    Via via = Via::automatic;
    std::shared_ptr<session::NodeSession> session;
    std::optional<std::string> app_version;
    std::string vistello_root = "Dailies";
    std::string bucket = default_bucket();
    std::string region = std::string(DEFAULT_REGION);
    std::optional<std::string> profile;
    std::optional<std::string> project_name;
    ResolveMode resolve_mode = ResolveMode::automatic;
    bool fetch = true;
    bool deliver = true;
    bool force = false;
    bool require_audio = false;
    bool keep_ocf = false;
    VerifyMode verify_mode = VerifyMode::full;
    std::function<void(day_run::DayRun&)> before_finish;
    std::optional<std::vector<fetch::CardCheck>> preverified;
    bool resume = false;
    std::optional<Json> sync_rules;
    std::optional<Json> scene_picks;
    //! Called from several threads at once; must be safe for that.
    std::function<void(const Json&)> on_progress;
    int concurrency = 8;
    int part_size_mib = 64;
    double wait_minutes = 240.0;

    //! The session's current token when there is a session (absent when it holds none), else
    //! `token`; an empty text counts as absent.
    std::optional<std::string> auth_token() const;
    //! Cards are verified by their sizes alone: every mode but "full".
    bool verify_size_only() const { return verify_mode != VerifyMode::full; }
    //! part_size_mib × 1,048,576.
    std::uint64_t part_size() const { return std::uint64_t(part_size_mib) * 1048576u; }
};

//! A folder of the settings (work_dir, templates_dir) as the node uses it: a leading "~" is the
//! home folder, then absolute and normalised. Never throws.
std::filesystem::path absolute_home(const std::string& path);

//! Writes the value to the path through "<name>.tmp" renamed over it: UTF-8, indent 2, non-ASCII
//! as it is. Throws base::Error when it cannot be written.
void put_local_json(const std::filesystem::path& path, const Json& value);

//! A setting that is given and not empty.
bool has_text(const std::optional<std::string>& value);

}  // namespace qz::node::settings
