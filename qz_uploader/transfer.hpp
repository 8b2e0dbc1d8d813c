#pragma once
// Card verification and upload: every file of a card is checked against its manifest before
// anything leaves the machine, then uploaded (single or resumable multipart, CRC32 on every
// part) to the shoot day's prefix; loose day materials go up beside the cards.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qz::uploader::transfer {

//! Outcome of one card.
struct CardResult {
    std::string card;
    int verified = 0;                       //!< present files that passed, size-only ones included
    std::vector<std::string> mismatched;    //!< paths whose size or digest differs
    std::vector<std::string> missing;       //!< manifest paths absent on disk
    std::vector<std::string> size_only;     //!< verified paths whose entry has no usable digest
    int uploaded = 0;                       //!< files uploaded by this call
    std::vector<std::string> failed;        //!< paths whose upload failed
    std::int64_t bytes_uploaded = 0;        //!< bytes of the files uploaded by this call
    std::optional<bool> manifest_uploaded;  //!< unset until the manifest step
    double started_at = 0;                  //!< seconds since the epoch, 0 until set
    double finished_at = 0;

    //! Nothing mismatched, missing or failed (the manifest upload does not count).
    bool ok() const { return mismatched.empty() && missing.empty() && failed.empty(); }
};

//! Outcome of one loose-materials upload.
struct MaterialsResult {
    int uploaded = 0;
    int skipped = 0;                  //!< already uploaded at the same size
    std::vector<std::string> failed;  //!< paths
    std::int64_t bytes_uploaded = 0;
    double started_at = 0;
    double finished_at = 0;

    bool ok() const { return failed.empty(); }
};

}  // namespace qz::uploader::transfer
