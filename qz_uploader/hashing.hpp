#pragma once
// File digests computed in one read pass, and the comparison of a computed digest with the one
// a media hash list states, tolerating the spellings offload tools write.
//
//   auto d = file_hashes("/media/A001/clip.mxf", {"xxh64", "md5"},
//                        [&](std::uint64_t n) { done += n; });
//   if (!hashes_match("xxh64", entry_digest, d.at("xxh64"))) return;
//
// A digest is the lower-case hex of the digest's bytes in their standard order; the xxHash
// digests are in their canonical big-endian form (what xxhsum prints).

#include "base/error.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz::uploader::hashing {

//! The read block of one-pass hashing (8 MiB); the node's disk import copies with it too.
inline constexpr std::size_t CHUNK_SIZE = 8388608;

//! The six canonical algorithm names.
inline constexpr std::array<std::string_view, 6> ALGORITHMS = {"xxh64", "xxh3", "xxh128", "md5", "sha1", "sha256"};

//! Other spellings (trimmed, lower-case) and the canonical name each stands for.
extern const std::map<std::string, std::string, std::less<>> ALIASES;

//! The canonical name: trimmed, lower-cased and looked up in ALIASES. Never throws.
std::string canonical(std::string_view algo);

//! True when the canonical name is one of ALGORITHMS.
bool supported(std::string_view algo);

//! An incremental digest: feed bytes, read the digest whenever needed.
class Hasher {
public:
    virtual ~Hasher() = default;
    //! The canonical algorithm name.
    virtual std::string_view name() const = 0;
    //! Feeds the next bytes.
    virtual void update(const void* data, std::size_t size) = 0;
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
    //! Lower-case hex digest of everything fed so far; feeding may go on afterwards.
    virtual std::string hexdigest() const = 0;
};

//! A fresh hasher for an algorithm name or alias. Throws base::ValueError
//! "unsupported hash algorithm: {algo}" (the name as given).
std::unique_ptr<Hasher> new_hasher(std::string_view algo);

//! Receives the length of each block once every requested digest has taken it.
using Progress = std::function<void(std::uint64_t bytes)>;

//! Digests of the file for each requested algorithm, keyed by canonical name (duplicates and
//! aliases collapse). The file is read once, in CHUNK_SIZE blocks. The xxHash digests (and the
//! CRC32 of file_digests) are computed on the caller's thread from the file mapped one block at a
//! time, where the page cache holds it; a file of less than one block is read and hashed there in
//! 1 MiB slices. With md5, sha1 or sha256 among them the next block is read while the
//! current one is hashed, each algorithm on a thread of its own, with at most three blocks in
//! memory. A file a FUSE daemon serves (an exFAT disk) is read on the caller's thread in one
//! stream of base::FUSE_READ reads, reported per read. Each thread keeps its blocks for its next
//! file. `progress` is called on the caller's thread, in file order, after each block. A file cut
//! short under the read (a mapped one raises SIGBUS, which this module catches for its own
//! windows) ends its pass with the digests of the bytes it still has, never a crash.
//! After the pass the file is held against what it was when opened (FileDigests::changed): a
//! file cut, grown or written to meanwhile, or whose name another file took, is not the file
//! that was read, whatever its digests say.
//! With no names the file is still read to its end and the result is empty.
//! Throws base::ValueError "unsupported hash algorithm: {names}" before opening the file,
//! base::Error "cannot read {path}: {reason}" on file errors, and FileChanged for a file that
//! changed while it was read; an exception thrown by `progress` stops the pass and propagates.
std::map<std::string, std::string> file_hashes(const std::filesystem::path& path, const std::vector<std::string>& algos,
                                               const Progress& progress = {});

//! A file that was not the same file from its opening to the end of its pass:
//! "{path} changed while it was read: {what}", `what` one of "{n} bytes instead of {size}" (cut
//! or grown: its size now and when opened), "{n} bytes read of {size}", "it was written to" (its
//! modification time moved), "another file took its name" (renamed or copied over: the bytes
//! read are no longer the ones its name gives) and "its name is gone ({reason})".
class FileChanged : public base::Error {
public:
    using base::Error::Error;
};

//! A file's digests and its CRC32 (zlib's polynomial, the checksum storage checks on every
//! upload), all from one read.
struct FileDigests {
    std::map<std::string, std::string> hashes;
    std::uint32_t crc32 = 0;
    //! Set when the file changed while it was read (the text FileChanged carries): the digests
    //! are then of bytes that no longer stand for the file, and nothing may be judged by them.
    std::optional<std::string> changed;
};

//! file_hashes, with the CRC32 of the same bytes computed in the same read on a hasher of its
//! own. A file that changed while it was read is not thrown: it comes back with `changed` set,
//! which the caller must read. Throws what file_hashes throws otherwise.
FileDigests file_digests(const std::filesystem::path& path, const std::vector<std::string>& algos,
                         const Progress& progress = {});

//! The hex text of the same bytes in reverse order ("0011aabb" gives "bbaa1100"), lower case.
//! Throws base::ValueError unless the text is an even number of hex digits.
std::string xxh64_byteswap(std::string_view hex);

//! True when the expected digest (from a manifest) agrees with the computed one: equal after
//! trimming and lower-casing; for xxh64 only, also when the expected text is the byte-reversed
//! digest or the digest's value written in decimal. Never throws.
bool hashes_match(std::string_view algo, std::string_view expected, std::string_view computed);

//! The C4 ID of the bytes (SMPTE ST 2114, what ASC MHL histories name their files by): "c4"
//! followed by the SHA-512 digest read as a big-endian number, in base 58 with the C4 alphabet,
//! left-padded with "1" (the alphabet's zero) to 88 characters. Never throws.
std::string c4_id(std::string_view bytes);

//! The C4 ID of a file's bytes, read in pieces through base's regular-file reader (links
//! followed, at most base::MAX_READ_SIZE bytes). Throws what that reader throws.
std::string c4_of_file(const std::filesystem::path& path);

}  // namespace qz::uploader::hashing
