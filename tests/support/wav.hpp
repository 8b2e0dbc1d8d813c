#pragma once
// Broadcast WAV files for tests, written byte by byte: a RIFF or RF64 header, a fmt chunk, an
// optional bext chunk (description, origination date, time reference), an optional iXML chunk
// and a data chunk of silence. Long recordings cost nothing on disk: the silence is a hole made
// by growing the file, so only the header is ever written.
//
//   write_wav(dir / "T001.WAV", {.bext = Bext{.description = "sSCENE=12A\r\nsTAKE=3\r\n",
//                                             .origination_date = "2025-03-14",
//                                             .time_reference = 48000ull * 3600 * 10},
//                                .ixml = ixml_text("12A", "3"),
//                                .seconds = 30});

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qz::test {

//! The fields of a bext chunk (EBU Tech 3285) the readers look at; texts are cut or padded with
//! NUL bytes to their fixed widths.
struct Bext {
    std::string description;  //!< 256 bytes: recorders put their sSCENE=/sTAKE= lines here
    std::string originator = "qz-test";
    std::string originator_reference;
    std::string origination_date;      //!< 10 bytes, "YYYY-MM-DD" or whatever the recorder wrote
    std::string origination_time;      //!< 8 bytes, "HH:MM:SS"
    std::uint64_t time_reference = 0;  //!< samples since midnight
    std::string coding_history;
};

struct WavFixture {
    bool rf64 = false;  //!< "RF64" with a ds64 chunk instead of "RIFF"
    std::optional<Bext> bext;
    std::string ixml;                   //!< iXML chunk text; empty for none
    double seconds = 1.0;               //!< length of the silence
    std::uint32_t sample_rate = 48000;  //!< written into the fmt chunk as it is (0 included)
    std::uint16_t channels = 1;
    std::uint16_t bits = 16;
    bool bext_after_data = false;  //!< put bext (and iXML) after the data chunk
    //! Chunks (id, payload) placed before bext, e.g. a "JUNK" chunk of odd size.
    std::vector<std::pair<std::string, std::string>> extra_chunks;
};

//! An iXML document with the scene and take in <SCENE> and <TAKE>, as sound recorders write it.
std::string ixml_text(const std::string& scene, const std::string& take);

//! The description lines recorders write into bext ("sSCENE=<scene>\r\nsTAKE=<take>\r\n").
std::string bext_description(const std::string& scene, const std::string& take);

//! Writes the WAV (creating its folder) and returns its path.
std::filesystem::path write_wav(const std::filesystem::path& path, const WavFixture& fixture);

}  // namespace qz::test
