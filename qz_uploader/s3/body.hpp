#pragma once
// Request bodies of the storage calls and their CRC32 checksum. A body is a description of
// where the bytes are, not the bytes: each attempt opens its own reader, so a retry sends the
// same bytes again from the start, and a file range is streamed from disk without being held
// in memory.
//
//   auto part = Body::from_file(path, (n - 1) * part_size, length);  // streamed
//   auto view = Body::from_view(buffer);                             // caller's memory, no copy

#include "base/error.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qz::s3 {

//! CRC32 (the zlib polynomial) of the bytes, continuing from `crc`, at hardware speed.
std::uint32_t crc32_update(std::uint32_t crc, std::string_view data);

//! The CRC32 of two pieces one after the other, from each piece's CRC32 and the second's length.
std::uint32_t crc32_combine(std::uint32_t first, std::uint32_t second, std::uint64_t second_length);

//! The four bytes of S3's base64 form of a CRC32; nullopt for any other text (a composite
//! checksum "...-3", nothing, garbage).
std::optional<std::uint32_t> crc32_from_base64(std::string_view text);

//! The checksum as S3 writes it: base64 of its four bytes, most significant first ("i9aeUg==").
std::string crc32_base64(std::uint32_t crc);

//! A file body whose bytes, read to their end, do not have the CRC32 the body was given: the
//! file changed since the checksum was taken. The request is cut off before its last bytes, so
//! storage never holds them.
class BodyChanged : public base::Error {
public:
    using base::Error::Error;
};

class Body {
public:
    //! Reads one attempt's bytes in order.
    class Reader {
    public:
        virtual ~Reader() = default;
        //! Up to `size` bytes into `out`; 0 at the end. Throws base::Error on read failures.
        virtual std::size_t read(char* out, std::size_t size) = 0;
        //! Moves to `offset` from the body's start. Throws base::Error when it cannot.
        virtual void seek(std::uint64_t offset) = 0;
    };

    //! No bytes.
    Body() = default;
    //! Owns the bytes.
    static Body from_string(std::string bytes);
    //! The caller's bytes, which must stay alive and unchanged until the call returns.
    static Body from_view(std::string_view bytes);
    //! `length` bytes of the file from `offset`. The file is opened by each attempt; a file
    //! that holds fewer bytes fails the attempt with base::Error (and is not retried).
    static Body from_file(std::filesystem::path path, std::uint64_t offset, std::uint64_t length);
    //! The whole file, its size taken now. Throws base::Error when it cannot be read.
    static Body from_file(const std::filesystem::path& path);

    std::uint64_t size() const { return size_; }
    //! Uses a checksum the caller already has, instead of reading the body to compute it. A file
    //! body then checks what it reads against it: a reader that reaches the end of bytes with
    //! another CRC32 throws BodyChanged instead of giving the last of them.
    Body& with_crc32(std::uint32_t crc);
    //! The body's CRC32 (read and computed once for a file, then kept). Throws base::Error.
    std::uint32_t crc32() const;
    //! A reader at the body's start. Throws base::Error when the file cannot be opened.
    std::unique_ptr<Reader> open() const;

private:
    struct FileRange {
        std::filesystem::path path;
        std::uint64_t offset = 0;
    };
    std::variant<std::monostate, std::shared_ptr<const std::string>, std::string_view, FileRange> source_;
    std::uint64_t size_ = 0;
    mutable std::optional<std::uint32_t> crc_;
};

}  // namespace qz::s3
