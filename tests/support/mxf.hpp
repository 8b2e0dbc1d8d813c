#pragma once
// Minimal MXF header bytes for tests: a header partition pack, a picture descriptor local set
// with the size and UL tags the header reader looks for, and optional ARRI metadata as plain JSON
// in a dark metadata set, the way ALEXA 35 cameras write it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace qz::test {

struct MxfFixture {
    std::optional<std::uint32_t> stored_width;
    std::optional<std::uint32_t> stored_height;
    std::optional<std::uint32_t> display_width;
    std::optional<std::uint32_t> display_height;
    std::string picture_coding_ul;     //!< 16 bytes, or empty for none
    std::string essence_container_ul;  //!< 16 bytes, or empty for none
    std::string arri_json;             //!< text placed in the header as it is, or empty
    std::size_t filler = 0;            //!< zero bytes appended (a fill item) to reach a size
};

//! The ARRIRAW picture essence coding UL and the ARRIRAW frame-wrapped container UL.
std::string arriraw_coding_ul();
std::string arriraw_container_ul();

//! The fixture as MXF bytes, starting with the partition pack key 06 0E 2B 34.
std::string mxf_bytes(const MxfFixture& fixture);

}  // namespace qz::test
