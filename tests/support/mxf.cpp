/*
 * Builds the leading bytes of an MXF file in memory, so that a test can vary the picture metadata
 * without a real clip. Small helpers turn numbers into big-endian strings, klv wraps a value in
 * its 16-byte key and length, and mxf_bytes joins the packets: partition pack, RGBA descriptor,
 * then the optional dark and fill ones. No essence, primer or footer is written.
 */
#include "tests/support/mxf.hpp"

namespace qz::test {
namespace {

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    // Appending one char at a time keeps zero bytes, which a C string would end at.
    for (const int v : values) out += static_cast<char>(v);
    return out;
}

std::string u16(std::uint32_t v) {
    return bytes({static_cast<int>((v >> 8) & 0xFF), static_cast<int>(v & 0xFF)});
}

std::string u32(std::uint32_t v) {
    return u16(v >> 16) + u16(v & 0xFFFF);
}

std::string u64(std::uint64_t v) {
    return u32(static_cast<std::uint32_t>(v >> 32)) + u32(static_cast<std::uint32_t>(v));
}

// A four-byte BER length (0x83 and three bytes).
std::string ber(std::size_t n) {
    // Only the low 24 bits of n are kept, so a value must stay under 16 MiB. A length of 300 gives
    // 83 00 01 2C.
    return bytes(
        {0x83, static_cast<int>((n >> 16) & 0xFF), static_cast<int>((n >> 8) & 0xFF), static_cast<int>(n & 0xFF)});
}

std::string klv(const std::string& key, const std::string& value) {
    return key + ber(value.size()) + value;
}

const std::string kPartitionKey =
    bytes({0x06, 0x0E, 0x2B, 0x34, 0x02, 0x05, 0x01, 0x01, 0x0D, 0x01, 0x02, 0x01, 0x01, 0x02, 0x04, 0x00});
const std::string kOp1a =
    bytes({0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x01, 0x0D, 0x01, 0x02, 0x01, 0x01, 0x01, 0x09, 0x00});
const std::string kRgbaDescriptorKey =
    bytes({0x06, 0x0E, 0x2B, 0x34, 0x02, 0x53, 0x01, 0x01, 0x0D, 0x01, 0x01, 0x01, 0x01, 0x01, 0x29, 0x00});
const std::string kDarkKey =
    bytes({0x06, 0x0E, 0x2B, 0x34, 0x01, 0x01, 0x01, 0x0C, 0x0E, 0x09, 0x06, 0x07, 0x01, 0x01, 0x01, 0x01});
const std::string kFillKey =
    bytes({0x06, 0x0E, 0x2B, 0x34, 0x01, 0x01, 0x01, 0x02, 0x03, 0x01, 0x02, 0x10, 0x01, 0x00, 0x00, 0x00});

}  // namespace

std::string arriraw_coding_ul() {
    return bytes({0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x0C, 0x0E, 0x06, 0x04, 0x01, 0x01, 0x01, 0x01, 0x01});
}

std::string arriraw_container_ul() {
    return bytes({0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x0C, 0x0D, 0x01, 0x03, 0x01, 0x02, 0x1D, 0x01, 0x01});
}

std::string mxf_bytes(const MxfFixture& f) {
    // Header partition pack: version 1.3, KAG 1, offsets, byte counts, SIDs, OP1a, one container.
    std::string pack =
        u16(1) + u16(3) + u32(1) + u64(0) + u64(0) + u64(0) + u64(0) + u64(0) + u32(0) + u64(0) + u32(1) + kOp1a;
    const std::string container = f.essence_container_ul.empty() ? arriraw_container_ul() : f.essence_container_ul;
    // A batch of one item: the count, the item size, then the label. The size is fixed at 16 and
    // not measured, so a label given in the fixture must be exactly 16 bytes.
    pack += u32(1) + u32(16) + container;

    std::string descriptor;
    // Each descriptor item is a two-byte tag, a two-byte length and the value.
    descriptor += u16(0x3C0A) + u16(16) + std::string(16, '\x11');  // instance UID
    // An unset field leaves its tag out altogether, while a set zero is still written. A width of
    // 1920 gives 32 03 00 04 00 00 07 80.
    if (f.stored_width) descriptor += u16(0x3203) + u16(4) + u32(*f.stored_width);
    if (f.stored_height) descriptor += u16(0x3202) + u16(4) + u32(*f.stored_height);
    if (f.display_width) descriptor += u16(0x3209) + u16(4) + u32(*f.display_width);
    if (f.display_height) descriptor += u16(0x3208) + u16(4) + u32(*f.display_height);
    if (!f.picture_coding_ul.empty()) descriptor += u16(0x3201) + u16(16) + f.picture_coding_ul;
    // Written only when the fixture names a container; the default label appears in the partition
    // pack alone.
    if (!f.essence_container_ul.empty()) descriptor += u16(0x3004) + u16(16) + f.essence_container_ul;

    std::string out = klv(kPartitionKey, pack) + klv(kRgbaDescriptorKey, descriptor);
    if (!f.arri_json.empty()) out += klv(kDarkKey, f.arri_json);
    // Adds filler + 20 bytes to the output, counting the key and length.
    if (f.filler > 0) out += klv(kFillKey, std::string(f.filler, '\0'));
    return out;
}

}  // namespace qz::test
