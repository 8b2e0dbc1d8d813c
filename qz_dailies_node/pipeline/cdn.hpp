#pragma once
// A shoot day's objects through the CDN instead of straight from S3: the Varnex
// server signs one URL per object key, each object comes in ranges of 64 MiB fetched several
// at once, and the download resumes chunk by chunk, even after the machine restarts.
//
//   CdnTransport cdn(server, token, "p1", "DAY03", {.concurrency = 8, .log = log,
//                                                  .token_provider = [&] { return settings.token(); }});
//   fetch::download_day(s3, day, ocf_dir, {.transport = &cdn, .stop = stop});
//
// Beside an object being downloaded lie "<local>.part" (created at full size, each chunk written
// at its offset as it arrives, never held whole in memory) and "<local>.chunks.json" ({"size",
// "chunk", "done"}, rewritten after each chunk once its bytes are synced to disk). Signed URLs and tokens never reach a
// log line or an error text.

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/http/http.hpp"
#include "base/log.hpp"
#include "qz_dailies_node/pipeline/fetch.hpp"
#include "qz_dailies_node/pipeline/settings.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace qz::node::cdn {

//! The default chunk size.
inline constexpr std::uint64_t CHUNK = 67108864;
//! Requests per chunk before it fails.
inline constexpr int ATTEMPTS = 4;
//! Signed URLs this close to their expiry count as stale.
inline constexpr std::int64_t TTL_MARGIN_S = 300;
//! Keys per signing request.
inline constexpr std::size_t SIGN_BATCH = 500;
inline constexpr std::chrono::seconds SIGN_TIMEOUT{120};
inline constexpr std::chrono::seconds RANGE_TIMEOUT{300};

//! The transport's error (Spanish texts).
class CdnError : public base::Error {
public:
    using base::Error::Error;
};

struct SignedUrls {
    std::map<std::string, std::string> urls;
    //! The last non-empty "expires_at" of the answers ("" when none).
    std::string expires_at;
};

//! Signs the keys in batches of SIGN_BATCH (POST {server}/projects/{id}/ingest/download-urls).
//! Throws CdnError "Varnex no firmó las URL ({status}): {detail}" for a refused batch and
//! "Varnex no firmó {n} clave(s): {keys}" when keys stay unsigned (an answer that is not a JSON
//! object signs nothing), http::HttpError when the server cannot be reached, base::Interrupted
//! when stopped. No keys: no request.
SignedUrls signed_urls(std::string_view server, std::string_view token, std::string_view project_id,
                       std::string_view day, const std::vector<std::string>& keys,
                       std::shared_ptr<http::Transport> transport = nullptr, std::stop_token stop = {});

//! Seconds since the epoch of an "expires_at" text ("Z" or an offset; no zone: local time);
//! 0 (unknown) when empty or unreadable.
double expiry_seconds(std::string_view expires_at);

struct CdnOptions {
    std::shared_ptr<http::Transport> transport;  //!< null: the process's shared one
    int concurrency = 8;                         //!< chunks of one object at once (at least 1)
    std::uint64_t chunk = CHUNK;
    fetch::Log log;  //!< null: dropped
    //! Asked before every signing request; a non-empty answer replaces the stored token.
    std::function<std::optional<std::string>()> token_provider;
    const base::Clock* clock = nullptr;  //!< staleness of the URLs; null: the system clock
    base::Sleeper* sleeper = nullptr;    //!< waits between attempts; null: the system sleeper
};

class CdnTransport final : public fetch::DownloadTransport {
public:
    CdnTransport(std::string server, std::string token, std::string project_id, std::string day,
                 CdnOptions options = {});

    //! "cdn".
    std::string name() const override { return "cdn"; }
    //! Signs every file's key, replacing the URL map and the expiry; logs the count. Throws
    //! what signed_urls throws.
    void prepare(const std::vector<fetch::RemoteFile>& files) override;
    //! The URL for the key now: signed again (this key alone) when unknown or stale.
    std::string url_for(const std::string& key, std::stop_token stop = {});
    //! Downloads the object to `local`, resuming from its ".part" and state files. Throws
    //! CdnError for a chunk that failed for good (after the other chunks finished), the first
    //! other error, base::Interrupted when stopped (the resume files stay).
    //! fetch::TransportRefused (at once) for an address the client refuses, and for a chunk
    //! refused (403) again with a URL signed anew.
    void download(const fetch::RemoteFile& file, const std::filesystem::path& local, const fetch::Progress& progress,
                  std::stop_token stop) override;

    std::uint64_t chunk() const { return chunk_; }
    //! Seconds since the epoch of the URLs' expiry (0 unknown).
    double expiry() const;

private:
    std::string current_token();
    SignedUrls sign(const std::vector<std::string>& keys, std::stop_token stop);
    //! Fetches bytes start..end of the key into the ".part" file at their offsets, trying up to
    //! ATTEMPTS times; `whole` when the range is the whole object (a 200 is then accepted).
    void fetch_chunk(const std::string& key, std::uint64_t start, std::uint64_t end, bool whole, int fd,
                     const std::filesystem::path& part, std::stop_token stop);

    std::string server_;
    std::string project_id_;
    std::string day_;
    std::shared_ptr<http::Transport> http_;
    int concurrency_;
    std::uint64_t chunk_;
    fetch::Log log_;
    std::function<std::optional<std::string>()> token_provider_;
    const base::Clock* clock_;
    base::Sleeper* sleeper_;

    mutable std::mutex mutex_;  // token_, urls_, expiry_
    std::string token_;
    std::map<std::string, std::string> urls_;
    double expiry_ = 0;
};

//! The download transport of cfg's day: through the CDN, the server signing (server and token
//! set, `via` other than "s3"), or null for direct S3 reads. The transport reads cfg.auth_token()
//! at each signing request, so `cfg` must outlive it. Throws base::Error "--via cdn necesita
//! --server y --token (Varnex firma las URL)".
std::unique_ptr<fetch::DownloadTransport> make_transport(const settings::NodeConfig& cfg,
                                                         std::shared_ptr<http::Transport> transport = nullptr,
                                                         const base::LogSink& log = {});

}  // namespace qz::node::cdn
