/*
 * Assembles the file's header and chunks as little-endian bytes in strings, works out the sizes
 * from them and only then touches the disk. The put_ helpers append to the string they are given,
 * so the order of the calls is the order of the fields in the file. write_wav needs the chunks on
 * both sides of the data before it can fill in the size at the very start. The disk steps depend
 * on their order: write the head, grow the file over the data, append what follows at the new end.
 */
#include "tests/support/wav.hpp"

#include <cmath>
#include <fstream>
#include <stdexcept>

namespace qz::test {
namespace {

void put_u16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
}

void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void put_u64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A text cut or padded with NUL bytes to exactly `width` bytes.
void put_fixed(std::string& out, const std::string& text, std::size_t width) {
    // A text that fills its width gets no closing NUL: a date of 10 characters takes up its whole
    // field.
    std::string field = text.substr(0, width);
    field.resize(width, '\0');
    out += field;
}

// id, 32-bit size, payload and the pad byte of an odd size.
std::string chunk(const std::string& id, const std::string& payload) {
    std::string out = id.substr(0, 4);
    out.resize(4, ' ');
    // The size leaves out the pad byte: a payload of 5 bytes is stored with size 5 but takes 8 + 5
    // + 1 = 14 bytes.
    put_u32(out, static_cast<std::uint32_t>(payload.size()));
    out += payload;
    if (payload.size() % 2) out.push_back('\0');
    return out;
}

std::string bext_payload(const Bext& b) {
    std::string out;
    put_fixed(out, b.description, 256);
    put_fixed(out, b.originator, 32);
    put_fixed(out, b.originator_reference, 32);
    put_fixed(out, b.origination_date, 10);
    put_fixed(out, b.origination_time, 8);
    // Low word first, the same bytes put_u64 would give. 10:00:00 at 48 kHz is 1,728,000,000
    // samples and leaves the high word 0.
    put_u32(out, static_cast<std::uint32_t>(b.time_reference & 0xffffffffu));
    put_u32(out, static_cast<std::uint32_t>(b.time_reference >> 32));
    put_u16(out, 1);        // version
    out.append(64, '\0');   // UMID
    out.append(10, '\0');   // loudness values
    out.append(180, '\0');  // reserved
    out += b.coding_history;
    return out;
}

}  // namespace

std::string ixml_text(const std::string& scene, const std::string& take) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<BWFXML><IXML_VERSION>1.61</IXML_VERSION><SCENE>" + scene +
           "</SCENE><TAKE>" + take + "</TAKE><TAPE>DAY</TAPE></BWFXML>\n";
}

std::string bext_description(const std::string& scene, const std::string& take) {
    return "sSCENE=" + scene + "\r\nsTAKE=" + take + "\r\nsTAPE=DAY\r\n";
}

std::filesystem::path write_wav(const std::filesystem::path& path, const WavFixture& f) {
    const std::uint16_t block_align = static_cast<std::uint16_t>(f.channels * (f.bits / 8));
    // Rounded to whole frames; a sample rate of 0 gives an empty data chunk.
    const auto sample_frames = static_cast<std::uint64_t>(std::llround(f.seconds * f.sample_rate));
    const std::uint64_t data_size = sample_frames * block_align;

    std::string fmt;
    put_u16(fmt, 1);  // PCM
    put_u16(fmt, f.channels);
    put_u32(fmt, f.sample_rate);
    put_u32(fmt, f.sample_rate * block_align);
    put_u16(fmt, block_align);
    put_u16(fmt, f.bits);

    std::string meta;
    for (const auto& [id, payload] : f.extra_chunks) meta += chunk(id, payload);
    if (f.bext) meta += chunk("bext", bext_payload(*f.bext));
    if (!f.ixml.empty()) meta += chunk("iXML", f.ixml);

    std::string before = chunk("fmt ", fmt);
    // The extra chunks move behind the data together with bext and iXML.
    if (!f.bext_after_data) before += meta;
    const std::string after = f.bext_after_data ? meta : std::string();
    const std::uint64_t data_chunk = 8 + data_size + (data_size % 2);
    const std::uint64_t ds64_chunk = f.rf64 ? 8 + 28 : 0;
    // The 4 is "WAVE"; the first 8 bytes are not counted. A default fixture gives 4 + 24 + 96008 =
    // 96036, in a file of 96044 bytes.
    const std::uint64_t riff_size = 4 + ds64_chunk + before.size() + data_chunk + after.size();

    std::string head = f.rf64 ? "RF64" : "RIFF";
    // In RF64 the 32-bit sizes hold only this marker, and readers take the real ones from ds64,
    // which has to come first after "WAVE".
    put_u32(head, f.rf64 ? 0xffffffffu : static_cast<std::uint32_t>(riff_size));
    head += "WAVE";
    if (f.rf64) {
        std::string ds64;
        put_u64(ds64, riff_size);
        put_u64(ds64, data_size);
        put_u64(ds64, sample_frames);
        put_u32(ds64, 0);  // no table
        head += chunk("ds64", ds64);
    }
    head += before;
    head += "data";
    put_u32(head, f.rf64 ? 0xffffffffu : static_cast<std::uint32_t>(data_size));

    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    {
        // Truncating matters: bytes of an older file at this path would otherwise show up as sound
        // once the file is grown.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(head.data(), static_cast<std::streamsize>(head.size()));
        if (!out) throw std::runtime_error("cannot write " + path.string());
    }
    // The silence: a hole, so hour-long takes cost no disk space.
    std::filesystem::resize_file(path, head.size() + data_size + (data_size % 2));
    if (!after.empty()) {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out.write(after.data(), static_cast<std::streamsize>(after.size()));
        if (!out) throw std::runtime_error("cannot write " + path.string());
    }
    return path;
}

}  // namespace qz::test
