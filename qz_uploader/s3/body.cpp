/*
 * Supplies upload bodies from memory or from a range of a file, together with the CRC-32 that
 * travels with them. A Body only describes its source; each open() makes a fresh reader with its
 * own position, so a body can be read more than once. The checksum, given through with_crc32 or
 * computed and kept by crc32(), is handed to file readers opened afterwards, which compare the
 * bytes they deliver against it. Free functions extend and join checksums and convert them to and
 * from base64.
 */
#include "qz_uploader/s3/body.hpp"

#include "base/error.hpp"
#include "base/file.hpp"

#include <fmt/format.h>
#include <libdeflate.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

namespace qz::s3 {
namespace {

// Reads bytes it does not own, so the string or view behind it must outlive the reader. At the end
// n becomes 0, which tells the caller there is no more.
class MemoryReader final : public Body::Reader {
public:
    explicit MemoryReader(std::string_view data) : data_(data) {}
    std::size_t read(char* out, std::size_t size) override {
        const std::size_t n = std::min(size, data_.size() - pos_);
        std::memcpy(out, data_.data() + pos_, n);
        pos_ += n;
        return n;
    }
    void seek(std::uint64_t offset) override {
        // An offset equal to the size is allowed and makes the next read return 0. Refusing larger
        // ones keeps the subtraction in read from wrapping.
        if (offset > data_.size()) throw base::Error("cannot seek past the end of the body");
        pos_ = static_cast<std::size_t>(offset);
    }

private:
    std::string_view data_;
    std::size_t pos_ = 0;
};

// Reads length bytes of a file from offset; positions in read and seek are relative to that range,
// not to the file. With an expected checksum it also keeps a running CRC of what it delivers.
class FileReader final : public Body::Reader {
public:
    FileReader(const std::filesystem::path& path, std::uint64_t offset, std::uint64_t length,
               std::optional<std::uint32_t> expected)
        : path_(path), start_(offset), length_(length), expected_(expected), fd_(base::open_retry(path, O_RDONLY)) {
        if (!fd_) throw base::Error(fmt::format("cannot open {}: {}", path.string(), std::strerror(errno)));
    }
    std::size_t read(char* out, std::size_t size) override {
        const std::uint64_t left = length_ - pos_;
        if (left == 0) return 0;
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, left));
        const std::size_t n = base::pread_full(fd_.get(), out, want, start_ + pos_, path_);
        // Bytes are still due, so 0 means the file is now shorter than the range: after 60 of 100
        // bytes the message says 40. Returning 0 instead would pass a cut body off as complete.
        if (n == 0)
            throw base::Error(
                fmt::format("{} ended {} bytes early (it changed during the upload)", path_.string(), left));
        // The bytes on their way are those of the checksum they travel with, or none go.
        if (expected_) crc_ = crc32_update(crc_, std::string_view(out, n));
        pos_ += n;
        // The comparison can only be made with the last piece, and it throws before that piece is
        // returned, so the caller never receives a full body whose bytes differ from the checksum.
        // After a seek into the middle the running CRC covers only a part, and whole_ turns the
        // check off.
        if (expected_ && whole_ && pos_ == length_ && crc_ != *expected_)
            throw BodyChanged(
                fmt::format("{} changed since its checksum was taken (it changed during the upload)", path_.string()));
        return n;
    }
    void seek(std::uint64_t offset) override {
        if (offset > length_) throw base::Error("cannot seek past the end of the body");
        pos_ = offset;
        // Read again from the start, the checksum is taken again; from elsewhere it cannot be.
        crc_ = 0;
        whole_ = offset == 0;
    }

private:
    std::filesystem::path path_;
    std::uint64_t start_;
    std::uint64_t length_;
    std::uint64_t pos_ = 0;
    std::optional<std::uint32_t> expected_;
    std::uint32_t crc_ = 0;
    bool whole_ = true;
    base::UniqueFd fd_;
};

}  // namespace

// Start with 0 and pass each result back in with the next piece; the final value equals the CRC of
// all pieces in one go.
std::uint32_t crc32_update(std::uint32_t crc, std::string_view data) {
    return libdeflate_crc32(crc, data.data(), data.size());
}

// Gives the CRC of two adjoining pieces from their own CRCs without reading the bytes again. Order
// matters, and the length is that of the second piece in bytes. The leading "::" selects zlib's
// function; without it this one would call itself.
std::uint32_t crc32_combine(std::uint32_t first, std::uint32_t second, std::uint64_t second_length) {
    return static_cast<std::uint32_t>(::crc32_combine(first, second, static_cast<z_off_t>(second_length)));
}

// Four bytes always encode to six characters and "==", so other lengths are refused before
// decoding.
std::optional<std::uint32_t> crc32_from_base64(std::string_view text) {
    if (text.size() != 8 || !text.ends_with("==")) return std::nullopt;
    unsigned char out[8] = {};
    const int n = EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(text.data()), 8);
    // EVP_DecodeBlock counts the padding as zero bytes: four characters of data give 3 bytes,
    // the next two and their padding one more.
    if (n != 6) return std::nullopt;
    // Encoding the value again refuses spellings the decoder tolerates. "AAAAAA==" is checksum 0;
    // "AAAAAB==" decodes to the same four bytes, since its last four bits are dropped, but does
    // not encode back to itself.
    if (crc32_base64((std::uint32_t(out[0]) << 24) | (std::uint32_t(out[1]) << 16) | (std::uint32_t(out[2]) << 8) |
                     out[3]) != text)
        return std::nullopt;
    return (std::uint32_t(out[0]) << 24) | (std::uint32_t(out[1]) << 16) | (std::uint32_t(out[2]) << 8) | out[3];
}

// The bytes go in big-endian order whatever the machine's own: 0x00000001 becomes 00 00 00 01,
// then "AAAAAQ==".
std::string crc32_base64(std::uint32_t crc) {
    const unsigned char raw[4] = {static_cast<unsigned char>(crc >> 24), static_cast<unsigned char>(crc >> 16),
                                  static_cast<unsigned char>(crc >> 8), static_cast<unsigned char>(crc)};
    // The encoder writes 8 characters and a closing NUL; n leaves the NUL out.
    unsigned char out[16] = {};
    const int n = EVP_EncodeBlock(out, raw, 4);
    return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

Body Body::from_string(std::string bytes) {
    Body body;
    body.size_ = bytes.size();
    body.source_ = std::make_shared<const std::string>(std::move(bytes));
    return body;
}

// Copies nothing: the viewed bytes must stay alive and unchanged while the body or a reader of it
// is in use.
Body Body::from_view(std::string_view bytes) {
    Body body;
    body.size_ = bytes.size();
    body.source_ = bytes;
    return body;
}

Body Body::from_file(std::filesystem::path path, std::uint64_t offset, std::uint64_t length) {
    Body body;
    body.size_ = length;
    body.source_ = FileRange{std::move(path), offset};
    return body;
}

Body Body::from_file(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        throw base::Error(fmt::format("cannot read {}: {}", path.string(), std::strerror(errno)));
    // The size is fixed here. Bytes appended to the file later are not sent, and a file that
    // shrinks makes the reader throw.
    return from_file(path, 0, static_cast<std::uint64_t>(st.st_size));
}

// Takes the value on trust from the caller; a wrong one surfaces for a file body when a reader
// reaches the end.
Body& Body::with_crc32(std::uint32_t crc) {
    crc_ = crc;
    return *this;
}

std::uint32_t Body::crc32() const {
    if (crc_) return *crc_;
    std::uint32_t crc = 0;
    if (const auto* owned = std::get_if<std::shared_ptr<const std::string>>(&source_)) {
        crc = crc32_update(0, **owned);
    } else if (const auto* view = std::get_if<std::string_view>(&source_)) {
        crc = crc32_update(0, *view);
    } else if (std::holds_alternative<FileRange>(source_)) {
        // No checksum is known yet, so this reader compares nothing. Readers opened after the
        // result is kept below do, which catches a file that changes between this pass and the
        // upload.
        auto reader = open();
        std::vector<char> buffer(1 << 20);
        while (const std::size_t n = reader->read(buffer.data(), buffer.size()))
            crc = crc32_update(crc, std::string_view(buffer.data(), n));
    }
    crc_ = crc;
    return crc;
}

std::unique_ptr<Body::Reader> Body::open() const {
    if (const auto* owned = std::get_if<std::shared_ptr<const std::string>>(&source_))
        return std::make_unique<MemoryReader>(**owned);
    if (const auto* view = std::get_if<std::string_view>(&source_)) return std::make_unique<MemoryReader>(*view);
    if (const auto* file = std::get_if<FileRange>(&source_))
        return std::make_unique<FileReader>(file->path, file->offset, size_, crc_);
    // A body without a source reads as empty.
    return std::make_unique<MemoryReader>(std::string_view{});
}

}  // namespace qz::s3
