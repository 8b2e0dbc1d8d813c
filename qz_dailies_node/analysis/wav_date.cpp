/*
 * Checks sound files by their paths, headers and lengths, without decoding samples. One part
 * compares the recording date in a WAV's bext chunk with the nearest dated name on its path, and
 * other_day_wavs collects the files recorded earlier. The other part walks the RIFF or RF64 chunks
 * as far as `data` and sets the promised sizes against the real length, for header_matches_length
 * and holds_sound. Both of these accept a non-empty file that is not WAVE, so a false answer is
 * not a general format check.
 */
#include "qz_dailies_node/analysis/wav_date.hpp"

#include "base/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <exception>
#include <fstream>

namespace qz::node::wav_date {
namespace {

namespace fs = std::filesystem;

// Takes any char value, negative ones included, and does not depend on the locale, unlike
// std::isdigit.
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// "20250314_..." -> "2025-03-14".
std::optional<std::string> dated_name(const std::string& name) {
    // Eight digits and the separator make nine characters, so a bare "20250314" does not count.
    // The digits are not checked against the calendar.
    if (name.size() < 9) return std::nullopt;
    for (int i = 0; i < 8; ++i)
        if (!is_digit(name[i])) return std::nullopt;
    if (name[8] != '_' && name[8] != '-') return std::nullopt;
    return name.substr(0, 4) + "-" + name.substr(4, 2) + "-" + name.substr(6, 2);
}

std::uint32_t le32(const char* p) {
    // Plain char may be signed, and a byte from 0x80 up would then spread its sign over the higher
    // bits. The bytes 10 01 00 00 (hex) give 16 + 256 = 272 on any host.
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
           static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

std::uint64_t le64(const char* p) {
    return static_cast<std::uint64_t>(le32(p)) | static_cast<std::uint64_t>(le32(p + 4)) << 32;
}

// The OriginationDate field as ASCII (other bytes dropped), read as YYYY?MM?DD.
std::optional<std::string> parse_origination_date(const std::string& raw) {
    std::string text;
    for (const char c : raw)
        if (static_cast<unsigned char>(c) < 0x80) text.push_back(c);
    // Dropped bytes move the later ones forward, so the length is tested on what remains, before
    // the fixed positions below are read.
    if (text.size() < 10) return std::nullopt;
    const auto separator = [](char c) { return c == '-' || c == ':' || c == '/' || c == '.' || c == '_'; };
    for (const int i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (!is_digit(text[i])) return std::nullopt;
    if (!separator(text[4]) || !separator(text[7])) return std::nullopt;
    const std::string year = text.substr(0, 4), month = text.substr(5, 2), day = text.substr(8, 2);
    // A reset recorder clock: keep such sound in the day rather than drop it as another day's.
    if (month == "00" || day == "00" || std::stoi(year) < EARLIEST_YEAR) return std::nullopt;
    // The separators become dashes whatever the recorder wrote: 2025:03:14 gives 2025-03-14, the
    // form dated_name returns, so the two compare as text.
    return year + "-" + month + "-" + day;
}

}  // namespace

// Climbs from the path's own last name to the root, and the nearest dated name wins:
// /a/20250310_x/20250314_y/t.wav gives 2025-03-14. A dated file name therefore comes before its
// folders.
std::optional<std::string> day_date_of(const fs::path& path) {
    std::error_code ec;
    // Links are resolved first, so the date comes from the real location. If that fails, the path
    // is only tidied as text.
    fs::path real = fs::weakly_canonical(fs::absolute(path, ec), ec);
    if (ec) real = fs::absolute(path, ec).lexically_normal();
    for (fs::path p = real;; p = p.parent_path()) {
        if (auto date = dated_name(p.filename().string())) return date;
        if (!p.has_relative_path() || p == p.parent_path()) break;
    }
    return std::nullopt;
}

std::optional<std::string> bext_date(const fs::path& path) {
    // Opening a FIFO or a device named *.wav would wait for a writer that never comes.
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::array<char, 12> head{};
    if (!in.read(head.data(), head.size())) return std::nullopt;
    const std::string riff(head.data(), 4), wave(head.data() + 8, 4);
    if ((riff != "RIFF" && riff != "RF64") || wave != "WAVE") return std::nullopt;
    // The limit ends the walk through a damaged file made of countless tiny chunks.
    for (int i = 0; i < MAX_CHUNKS; ++i) {
        std::array<char, 8> chunk{};
        if (!in.read(chunk.data(), chunk.size())) return std::nullopt;
        const std::string id(chunk.data(), 4);
        const std::uint32_t size = le32(chunk.data() + 4);
        if (id == "bext") {
            // The date is the ten bytes from offset 320, after text fields of 256, 32 and 32
            // bytes, so 330 bytes suffice however large the chunk claims to be.
            std::string data(std::min<std::uint32_t>(size, 330), '\0');
            in.read(data.data(), static_cast<std::streamsize>(data.size()));
            // A file that ends early leaves fewer bytes. The size test then keeps substr within
            // range, and a partial date fails the ten-character check.
            data.resize(static_cast<std::size_t>(in.gcount()));
            return data.size() > 320 ? parse_origination_date(data.substr(320, 10)) : std::nullopt;
        }
        if (id == "data") return std::nullopt;
        // Chunks are padded to an even length: a size of 5 skips 6 bytes.
        in.seekg(static_cast<std::streamoff>(size) + (size % 2), std::ios::cur);
        if (!in) return std::nullopt;
    }
    return std::nullopt;
}

namespace {

// A WAVE file's chunks as its header lays them out, against the file's length.
struct Layout {
    // Counts the bytes after the first eight of the file; an RF64 file's ds64 chunk replaces it
    // with the 64-bit value.
    std::uint64_t riff_size = 0;
    //! A RIFF or data size a recorder has not written yet (0xFFFFFFFF outside RF64).
    bool unwritten = false;
    //! A chunk the header promises cannot be read.
    bool cut = false;
    //! The data chunk's size and where it ends, when one was found.
    std::optional<std::uint64_t> data_size;
    // Meaningful only when data_size is set.
    std::uint64_t data_end = 0;
};

// The layout of a RIFF or RF64 WAVE file; nullopt for anything else, and for what cannot be read
// or is no regular file (opened without waiting: a FIFO under a sound name is not waited for).
// `length` is set for every regular file, WAVE or not.
std::optional<Layout> wave_layout(const fs::path& path, std::uint64_t& length) {
    length = 0;
    base::UniqueFd fd(base::open_retry(path, O_RDONLY | O_NONBLOCK));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    length = static_cast<std::uint64_t>(st.st_size);
    const auto read_at = [&](char* buffer, std::size_t size, std::uint64_t offset) {
        try {
            // A read error and a short read both come out as false, so the walk treats them alike.
            return base::pread_full(fd.get(), buffer, size, offset, path) == size;
        } catch (const std::exception&) {
            return false;
        }
    };
    std::array<char, 12> head{};
    if (!read_at(head.data(), head.size(), 0)) return std::nullopt;
    const std::string riff(head.data(), 4), wave(head.data() + 8, 4);
    if ((riff != "RIFF" && riff != "RF64") || wave != "WAVE") return std::nullopt;
    Layout out;
    const bool rf64 = riff == "RF64";
    constexpr std::uint32_t unwritten = 0xFFFFFFFF;
    out.riff_size = le32(head.data() + 4);
    if (!rf64 && out.riff_size == unwritten) {
        out.unwritten = true;
        return out;
    }
    // Stays 0 unless a ds64 chunk comes before `data`.
    std::uint64_t data64 = 0;
    std::uint64_t offset = head.size();
    for (int i = 0; i < MAX_CHUNKS; ++i) {
        std::array<char, 8> chunk{};
        if (!read_at(chunk.data(), chunk.size(), offset)) {
            out.cut = true;
            return out;
        }
        const std::string id(chunk.data(), 4);
        const std::uint64_t size = le32(chunk.data() + 4);
        if (rf64 && id == "ds64") {
            // ds64 opens with two 64-bit numbers, the RIFF size and then the data size.
            std::array<char, 16> sizes{};
            if (!read_at(sizes.data(), sizes.size(), offset + 8)) {
                out.cut = true;
                return out;
            }
            out.riff_size = le64(sizes.data());
            data64 = le64(sizes.data() + 8);
        }
        if (id == "data") {
            if (!rf64 && size == unwritten) {
                out.unwritten = true;
                return out;
            }
            // In RF64 the all-ones value points to the ds64 size; any other 32-bit size is taken
            // as it stands.
            out.data_size = rf64 && size == unwritten ? data64 : size;
            out.data_end = offset + 8 + *out.data_size;
            return out;
        }
        // A chunk at 12 with size 5 puts the next one at 12 + 8 + 5 + 1 = 26.
        offset += 8 + size + (size % 2);
    }
    // The chunk limit was reached without `data`: nothing is marked cut, and header_matches_length
    // goes by the RIFF size alone.
    return out;
}

}  // namespace

bool header_matches_length(const fs::path& path) {
    std::uint64_t length = 0;
    const auto layout = wave_layout(path, length);
    if (!layout) return true;
    if (layout->unwritten || layout->cut) return false;
    if (layout->data_size && layout->data_end > length) return false;
    // The RIFF size leaves out its own eight-byte header: 1000 fits a file of 1008 bytes, or 1009
    // with one extra byte. Any other length, longer or shorter, gives false.
    const std::uint64_t expected = layout->riff_size + 8;
    return length == expected || length == expected + 1;
}

bool holds_sound(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return true;
    std::uint64_t length = 0;
    const auto layout = wave_layout(path, length);
    // An empty file has no layout, so only its length can tell.
    if (length == 0) return false;
    // A size not yet written leaves data_size unset, so a recording in progress still counts as
    // holding sound.
    return !(layout && layout->data_size && *layout->data_size == 0);
}

std::string empty_text(const fs::path& path) {
    return path.string() + ": el audio está vacío (sin muestras)";
}

std::string incomplete_text(const fs::path& path) {
    return path.string() + ": el audio está incompleto o cambiando";
}

std::optional<std::pair<std::uint64_t, std::int64_t>> write_stamp(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    // Size and modification time in nanoseconds: 2 s and 5 ns give 2000000005. A change in either
    // shows that the file was touched between two calls.
    return std::pair{static_cast<std::uint64_t>(st.st_size),
                     static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

base::OrderedMap<std::string> other_day_wavs(const std::vector<fs::path>& paths) {
    base::OrderedMap<std::string> out;
    for (const auto& path : paths) {
        const auto day = day_date_of(path);
        // Without a dated name there is nothing to compare with, so the file is not opened.
        if (!day) continue;
        const auto recorded = bext_date(path);
        // Zero-padded year-month-day texts sort by date. Sound from 2025-03-13 in a 2025-03-14
        // folder is listed; the same day, a later one or no date is not.
        if (recorded && *recorded < *day) out.set(path.string(), *recorded);
    }
    return out;
}

}  // namespace qz::node::wav_date
