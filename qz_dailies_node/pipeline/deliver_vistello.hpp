#pragma once
// Vistello delivery of a day's review clips: one flat folder per shoot day, every clip an asset
// uploaded by one PUT straight to S3 (a URL the server signs over the "Content-Type" header
// alone) and confirmed, after which the server transcodes it. A clip already there with the
// same name and size is not sent again; a re-rendered clip replaces its old asset and a renamed
// clip's asset is retired, but an asset that carries review notes is never deleted.
//
//   deliver_vistello::VistelloClient vistello(server, token, project_id, {.log = log});
//   auto result = deliver_vistello::deliver_to_vistello(vistello, review_dir,
//                                                       {.root = {"Dailies", "DAY 01"}});
//   report["vistello"] = result.as_dict();

#include "base/clock.hpp"
#include "base/http/http.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "varnex/varnex.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz::node::deliver_vistello {

//! The only kinds delivered, by lower-cased extension.
inline const std::map<std::string, std::string, std::less<>> MIME_BY_EXT{{".mov", "video/quicktime"},
                                                                         {".mp4", "video/mp4"}};
inline constexpr std::uint64_t SINGLE_PUT_MAX = 5368709120;

using Progress = std::function<void(std::uint64_t bytes)>;

struct VistelloResult {
    int assets = 0;
    int skipped = 0;
    int replaced = 0;
    int removed = 0;
    std::vector<std::string> kept;
    std::uint64_t bytes = 0;
    double seconds = 0;
    std::vector<std::string> failed;    //!< clip file names
    std::vector<std::string> warnings;  //!< "{file name}: {message}"
    std::string folder_path;            //!< the root's parts joined by " / "
    std::optional<std::string> folder_id;
    //! Names of earlier assets retired because this run failed to render their clip (not part
    //! of as_dict).
    std::vector<std::string> withdrawn;
    bool ok() const { return failed.empty(); }
    //! "assets", "skipped", "replaced", "removed", "kept", "bytes", "seconds", "failed",
    //! "warnings", "folder_path", "folder_id" (null when none), in this order.
    base::Json as_dict() const;
};

struct ClientOptions {
    std::shared_ptr<http::Transport> http;  //!< null: the process's shared transport
    base::LogSink log;
};

//! The Vistello routes of one project, with the bearer token given at construction. Every
//! operation throws base::Error with the client's Spanish texts ("{what}: Varnex respondió
//! {status} {detail}", "subir '{name}': S3 respondió {status}", ...) and http::HttpError when
//! the server cannot be reached. Use it from one thread.
class VistelloClient {
public:
    //! Throws base::ValueError when the project id cannot be one segment of a route.
    VistelloClient(std::string_view server, std::string token, std::string project_id, ClientOptions options = {});

    //! The folder list, read on first use (or when `refresh`), then kept with the folders made.
    const base::Json& folders(bool refresh = false);
    //! The id of the last folder of the chain, each found by name and parent or made; none for
    //! an empty chain.
    std::optional<std::string> ensure_path(const std::vector<std::string>& parts);
    //! The assets of the folder (the top for none); any JSON but a list counts as none.
    base::Json assets_in(const std::optional<std::string>& folder_id) const;
    //! 0 when the asset has no review notes, else a positive number (at most one is asked for).
    int comment_count(const std::string& asset_id) const;
    void delete_asset(const std::string& asset_id) const;
    //! Creates the asset, uploads and confirms the clip; the confirm answer with "asset_id".
    base::Json upload(const std::filesystem::path& local_path, const std::string& name,
                      const std::optional<std::string>& folder_id, const Progress& progress = {}) const;

    const base::LogSink& log() const { return options_.log; }

private:
    base::Json post(const std::string& what, std::string_view route, const base::Json& body) const;

    varnex::Client server_;
    std::string route_;  // "/projects/{project}/vistello"
    ClientOptions options_;
    std::optional<base::Json> folders_;
};

struct DeliverOptions {
    //! Folder names from the top (required: the day's folder is the last).
    std::vector<std::string> root;
    bool skip_existing = true;
    Progress progress;
    base::LogSink log;  //!< null: the client's log
    //! Re-rendered clips (absolute), matched by real path.
    std::vector<std::filesystem::path> changed;
    //! Names (without extension) of clips that were renamed.
    std::vector<std::string> stale;
    //! Clips (absolute, below `review_dir`) this run failed to render: the assets of their name
    //! are retired (never one with review notes) unless the clip is on disk.
    std::vector<std::filesystem::path> withdraw;
    //! Why the clip may not be sent as it stands (a render that is not the file measured), or
    //! nullopt when it may; asked of every clip the plan would send (new or replacing its
    //! asset), before anything is sent. Null: any clip may. A clip refused is logged and listed in `failed`; its assets
    //! stay.
    std::function<std::optional<std::string>(const std::filesystem::path&)> send_check;
    std::function<void(std::uint64_t)> on_plan;
    const base::Clock* clock = nullptr;
};

//! Delivers every .mp4 and .mov below `review_dir` into the one day folder. Clips that fail are
//! listed in `failed`; a day folder that cannot be found or made ends it with its error.
VistelloResult deliver_to_vistello(VistelloClient& client, const std::filesystem::path& review_dir,
                                   const DeliverOptions& options);

}  // namespace qz::node::deliver_vistello
