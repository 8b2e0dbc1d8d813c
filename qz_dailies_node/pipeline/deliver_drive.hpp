#pragma once
// QZ Drive delivery of a day's output folder, the way the web client uploads: the Varnex server
// signs each upload and the bytes go straight to S3 (one signed PUT up to SINGLE_PUT_MAX, else
// a multipart upload whose parts are signed PUTs streamed from their byte ranges). The drive
// tree mirrors the local folders under a root; a file already in its drive folder with the
// same name and size is not sent again, and a changed one replaces its old copy.
//
//   deliver_drive::DriveClient drive(server, token, project_id, {.log = log});
//   auto result = deliver_drive::deliver_to_drive(drive, day / "out" / code,
//                                                 {.root = {"Dailies"}, .on_plan = announce});
//   report["drive"] = result.as_dict();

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

namespace qz::node::deliver_drive {

inline constexpr std::uint64_t SINGLE_PUT_MAX = 67108864;
inline constexpr int PART_RETRIES = 3;
//! The most parts S3 takes for one upload.
inline constexpr std::uint64_t MAX_PARTS = 10000;

using Progress = std::function<void(std::uint64_t bytes)>;

struct DriveResult {
    int files = 0;
    int skipped = 0;
    int replaced = 0;
    std::uint64_t bytes = 0;
    double seconds = 0;
    std::vector<std::string> failed;  //!< drive paths below the root, "/"-separated
    std::string folder_path;          //!< the root's parts joined by "/"
    std::optional<std::string> root_folder_id;
    //! Drive paths below the root of earlier copies deleted because this run failed to render
    //! their file, and "{path}: {exc}" for those that could not be (neither is part of as_dict).
    std::vector<std::string> withdrawn;
    std::vector<std::string> not_withdrawn;
    bool ok() const { return failed.empty(); }
    //! "files", "skipped", "replaced", "bytes", "seconds", "failed", "folder_path",
    //! "root_folder_id" (null when none), in this order.
    base::Json as_dict() const;
};

struct ClientOptions {
    std::shared_ptr<http::Transport> http;  //!< null: the process's shared transport
    base::LogSink log;
};

struct UploadOptions {
    //! Bytes of the file once they are in: a single PUT's size, each part's length.
    Progress progress;
    int concurrency = 4;
};

//! The drive routes of one project, with the bearer token given at construction (a token
//! renewed later is not seen). Every operation throws base::Error with the client's Spanish
//! texts ("{what}: Varnex respondió {status} {detail}", "subir '{name}': S3 respondió {status}",
//! "parte {n} de '{name}' falló: {last}", ...) and http::HttpError when the server cannot be
//! reached. Folders are cached by their chain of names; use it from one thread.
class DriveClient {
public:
    //! Throws base::ValueError when the project id cannot be one segment of a route.
    DriveClient(std::string_view server, std::string token, std::string project_id, ClientOptions options = {});

    //! The nodes of the folder (the top of the drive for none); any JSON but a list counts as
    //! no nodes.
    base::Json list_children(const std::optional<std::string>& parent_id = std::nullopt) const;
    //! Deletes a node; an id that cannot stand in a route is refused ("id no válido: '{id}'").
    void delete_node(const std::string& node_id) const;
    //! Makes the folder or reuses the one of that name the parent holds; its id as text.
    std::string ensure_folder(const std::string& name, const std::optional<std::string>& parent_id) const;
    //! The id of the last folder of the chain (from the top), each made or reused once per
    //! client; none for an empty chain.
    std::optional<std::string> ensure_path(const std::vector<std::string>& parts);
    //! Uploads the file as `name` into the folder and gives the server's answer for the node.
    base::Json upload(const std::filesystem::path& local_path, const std::string& name,
                      const std::optional<std::string>& parent_id, const UploadOptions& options = {}) const;

    const base::LogSink& log() const { return options_.log; }

private:
    base::Json post(const std::string& what, std::string_view route, const base::Json& body) const;
    base::Json upload_single(const std::filesystem::path& path, const std::string& name,
                             const std::optional<std::string>& parent_id, std::uint64_t size, const std::string& type,
                             const UploadOptions& options) const;
    base::Json upload_multipart(const std::filesystem::path& path, const std::string& name,
                                const std::optional<std::string>& parent_id, std::uint64_t size,
                                const std::string& type, const UploadOptions& options) const;

    varnex::Client server_;
    std::string route_;  // "/projects/{project}/drive"
    ClientOptions options_;
    std::map<std::vector<std::string>, std::string> folders_;
};

struct DeliverOptions {
    std::vector<std::string> root{"Dailies"};
    bool skip_existing = true;
    int concurrency = 4;
    Progress progress;
    //! Null: the client's log.
    base::LogSink log;
    //! Folders (absolute) left out with everything below them.
    std::vector<std::filesystem::path> skip_dirs;
    //! Files (absolute) that replace their drive copy even at the same size. Matched by real
    //! path, so a linked work folder still matches.
    std::vector<std::filesystem::path> changed;
    //! Files (absolute, below `out_dir`) this run failed to render: an earlier copy in their
    //! drive folder is deleted unless the file is on disk. Folders are looked up, never made.
    std::vector<std::filesystem::path> withdraw;
    //! Why the file may not be sent as it stands (a render that is not the file measured), or
    //! nullopt when it may; asked of every file the plan would send (first upload or
    //! replacement), before anything is sent or deleted. Null: any file may. A file refused is logged and listed in
    //! `failed`; a copy the drive holds stays.
    std::function<std::optional<std::string>(const std::filesystem::path&)> send_check;
    //! Called once, before any upload, with the bytes that will be uploaded.
    std::function<void(std::uint64_t)> on_plan;
    //! The waits before a file's second and third attempts; null: the system sleeper.
    base::Sleeper* sleeper = nullptr;
    const base::Clock* clock = nullptr;
};

//! Delivers `out_dir` below the root folder: compares every folder first, announces the bytes
//! to send, then uploads the planned files one at a time (each with up to three attempts).
//! Files that fail are listed in `failed`; a drive folder that cannot be made or reused ends the
//! delivery with its error.
DriveResult deliver_to_drive(DriveClient& client, const std::filesystem::path& out_dir,
                             const DeliverOptions& options = {});

}  // namespace qz::node::deliver_drive
