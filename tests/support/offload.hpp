#pragma once
// Day folders as an offload tool leaves them: card folders with an MHL v1 manifest (md5 of
// every clip), loose files, and modification times set in the past so that the settle time of
// a watch has long passed without any test waiting for it. Header only: it needs the ingest
// engine's hashing, which the base tests do not link.

#include "qz_uploader/hashing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qz::test {

//! One file of a card: path relative to the card root and its bytes.
struct Clip {
    std::string rel;
    std::string content;
};

//! Sets the modification time `age` before now.
inline void age_file(const std::filesystem::path& path, std::chrono::seconds age = std::chrono::hours(2)) {
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - age);
}

//! Writes the file (folders made on the way) and ages it.
inline std::filesystem::path write_aged(const std::filesystem::path& path, std::string_view content,
                                        std::chrono::seconds age = std::chrono::hours(2)) {
    std::filesystem::create_directories(path.parent_path());
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        if (!out) throw std::runtime_error("cannot write " + path.string());
    }
    age_file(path, age);
    return path;
}

//! Replaces the file whole and aged: written and aged under a temporary name beside it
//! ("name.tmp"), then renamed over it, so a reader sees the old bytes or the new ones, never a
//! file cut short nor one not aged yet.
inline std::filesystem::path replace_aged(const std::filesystem::path& path, std::string_view content,
                                          std::chrono::seconds age = std::chrono::hours(2)) {
    std::filesystem::path tmp = path;
    tmp += ".tmp";
    write_aged(tmp, content, age);
    std::filesystem::rename(tmp, path);
    return path;
}

//! The MHL v1 document listing the clips with size and md5.
inline std::string mhl_v1(const std::vector<Clip>& clips) {
    std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<hashlist version=\"1.1\">\n";
    for (const auto& clip : clips) {
        auto md5 = uploader::hashing::new_hasher("md5");
        md5->update(clip.content);
        doc += "  <hash>\n    <file>" + clip.rel + "</file>\n    <size>" + std::to_string(clip.content.size()) +
               "</size>\n    <md5>" + md5->hexdigest() + "</md5>\n  </hash>\n";
    }
    return doc + "</hashlist>\n";
}

//! day/card with the clips and "card.mhl" beside them, all aged; gives the card folder.
inline std::filesystem::path make_card(const std::filesystem::path& day, const std::string& card,
                                       const std::vector<Clip>& clips,
                                       std::chrono::seconds age = std::chrono::hours(2)) {
    const auto root = day / card;
    for (const auto& clip : clips) write_aged(root / clip.rel, clip.content, age);
    write_aged(root / (card + ".mhl"), mhl_v1(clips), age);
    return root;
}

//! A card of `count` small clips named "{card}C00n.mov".
inline std::filesystem::path make_small_card(const std::filesystem::path& day, const std::string& card, int count = 2,
                                             std::chrono::seconds age = std::chrono::hours(2)) {
    std::vector<Clip> clips;
    for (int i = 1; i <= count; ++i)
        clips.push_back({card + "C00" + std::to_string(i) + ".mov", card + " clip " + std::to_string(i) + "\n"});
    return make_card(day, card, clips, age);
}

//! The xxh64 digest of the bytes, as MHLs write it.
inline std::string xxh64_of(std::string_view bytes) {
    auto h = uploader::hashing::new_hasher("xxh64");
    h->update(bytes);
    return h->hexdigest();
}

//! One digest element of an ASC MHL <hash>, with its action ("original", "verified", "failed").
inline std::string asc_digest(std::string_view algo, std::string_view digest, std::string_view action = "original") {
    return fmt::format("      <{0} action=\"{1}\" hashdate=\"2026-01-05T10:00:00+01:00\">{2}</{0}>\n", algo, action,
                       digest);
}

//! One <hash> of an ASC MHL generation: the path with its size attribute, then the digest
//! elements as given (asc_digest).
inline std::string asc_hash(std::string_view path, std::string_view size, std::string_view digests) {
    return fmt::format(
        "    <hash>\n      <path size=\"{}\" lastmodificationdate=\"2026-01-05T09:00:00+01:00\">{}</path>\n{}"
        "    </hash>\n",
        size, path, digests);
}

//! A generation's reference to a child history: the generation file's path relative to the
//! card root and, when not empty, the C4 digest of that file.
struct AscReference {
    std::string path;
    std::string c4;
    AscReference(std::string p, std::string digest = {}) : path(std::move(p)), c4(std::move(digest)) {}
    AscReference(const char* p) : path(p) {}
};

//! An ASC MHL generation as the offload tools write it: the <hash> elements, then a reference
//! to each child history's generation file.
inline std::string asc_generation(std::string_view hashes, const std::vector<AscReference>& references = {}) {
    std::string refs;
    for (const auto& ref : references)
        refs += fmt::format("    <hashlistreference>\n      <path>{}</path>\n{}    </hashlistreference>\n", ref.path,
                            ref.c4.empty() ? "" : fmt::format("      <c4>{}</c4>\n", ref.c4));
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<hashlist version=\"2.0\" xmlns=\"urn:ASC:MHL:v2.0\">\n"
           "  <creatorinfo>\n    <creationdate>2026-01-05T10:00:00+01:00</creationdate>\n"
           "    <hostname>dit</hostname>\n    <tool version=\"1.0\">ascmhl.py</tool>\n  </creatorinfo>\n"
           "  <processinfo>\n    <process>in-place</process>\n  </processinfo>\n  <hashes>\n" +
           std::string(hashes) + "  </hashes>\n" +
           (refs.empty() ? "" : "  <references>\n" + refs + "  </references>\n") + "</hashlist>\n";
}

//! Writes generation `n` (from 1) of the card's history: card/ascmhl/000n_{card}_….mhl.
inline std::filesystem::path write_asc_generation(const std::filesystem::path& card, int n, std::string_view doc,
                                                  std::chrono::seconds age = std::chrono::hours(2)) {
    return write_aged(
        card / "ascmhl" / fmt::format("{:04}_{}_2026-01-{:02}_100000Z.mhl", n, card.filename().string(), n + 4), doc,
        age);
}

//! Writes the chain file of the card's history (card/ascmhl/ascmhl_chain.xml), naming each
//! generation of its ascmhl folder, in name order, with the C4 of its file as it is now.
inline std::filesystem::path write_asc_chain(const std::filesystem::path& card,
                                             std::chrono::seconds age = std::chrono::hours(2)) {
    std::vector<std::filesystem::path> generations;
    for (const auto& entry : std::filesystem::directory_iterator(card / "ascmhl"))
        if (entry.path().extension() == ".mhl") generations.push_back(entry.path());
    std::sort(generations.begin(), generations.end());
    std::string doc =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ascmhldirectory xmlns=\"urn:ASC:MHL:DIRECTORY:v2.0\">\n";
    int n = 0;
    for (const auto& g : generations)
        doc += fmt::format("  <hashlist sequencenr=\"{}\">\n    <path>{}</path>\n    <c4>{}</c4>\n  </hashlist>\n", ++n,
                           g.filename().string(), uploader::hashing::c4_of_file(g));
    return write_aged(card / "ascmhl" / "ascmhl_chain.xml", doc + "</ascmhldirectory>\n", age);
}

//! The <hash> elements of the clips with their sizes and xxh64 digests.
inline std::string asc_hashes(const std::vector<Clip>& clips) {
    std::string hashes;
    for (const auto& c : clips)
        hashes += asc_hash(c.rel, std::to_string(c.content.size()), asc_digest("xxh64", xxh64_of(c.content)));
    return hashes;
}

//! An ASC MHL card: the clips and one generation in card/ascmhl listing them with size and
//! xxh64; with `children` (card folders whose histories are written already), the generation
//! references each child history's generation files with their C4, as the offload tools nest
//! histories.
inline std::filesystem::path make_asc_card(const std::filesystem::path& card, const std::vector<Clip>& clips,
                                           std::chrono::seconds age = std::chrono::hours(2),
                                           const std::vector<std::filesystem::path>& children = {}) {
    for (const auto& c : clips) write_aged(card / c.rel, c.content, age);
    std::vector<AscReference> references;
    for (const auto& child : children)
        for (const auto& entry : std::filesystem::directory_iterator(child / "ascmhl"))
            if (entry.path().extension() == ".mhl")
                references.emplace_back(entry.path().lexically_relative(card).generic_string(),
                                        uploader::hashing::c4_of_file(entry.path()));
    std::sort(references.begin(), references.end(),
              [](const AscReference& a, const AscReference& b) { return a.path < b.path; });
    write_asc_generation(card, 1, asc_generation(asc_hashes(clips), references), age);
    return card;
}

//! A shuttle disk as the data manager brings it: <volumes>/<disk>/<day>/ with its cards (names
//! beginning "B" as ASC MHL cards, the others MHL v1), a sound roll "SND01" (MHL v1, one WAV),
//! loose materials (a LUT, a CDL, a camera report PDF), AppleDouble files beside a clip and a
//! LUT, and a stray ".mov" outside any card.
struct ShuttleDisk {
    std::filesystem::path disk;  //!< <volumes>/<disk>
    std::filesystem::path day;   //!< <volumes>/<disk>/<day>
    //! Loose materials, day-relative, as the import takes them (sorted walk order).
    std::vector<std::string> materials;
};

inline ShuttleDisk make_shuttle_disk(const std::filesystem::path& volumes, const std::string& disk,
                                     const std::string& day, const std::vector<std::string>& cards = {"A001", "B001"}) {
    ShuttleDisk out{volumes / disk, volumes / disk / day, {}};
    for (const auto& card : cards) {
        const std::vector<Clip> clips = {{card + "C001.mov", card + " clip 1 of " + disk + "\n"},
                                         {card + "C002.mov", card + " clip 2\n"}};
        if (card.starts_with("B"))
            make_asc_card(out.day / card, {{"Clips/" + clips[0].rel, clips[0].content}, clips[1]});
        else
            make_card(out.day, card, clips);
        write_aged(out.day / card / ("._" + card + "C001.mov"), "apple double");
    }
    make_card(out.day, "SND01", {{"SND01_T01.wav", "RIFF sound roll"}});
    write_aged(out.day / "cdl" / "A001.cdl", "<ColorDecisionList/>\n");
    write_aged(out.day / "luts" / "show.cube", "LUT_3D_SIZE 2\n");
    write_aged(out.day / "luts" / "._show.cube", "apple double");
    write_aged(out.day / "reports" / "camera.pdf", "%PDF-1.4\n");
    write_aged(out.day / "extra" / "stray.mov", "not in any card");
    out.materials = {"cdl/A001.cdl", "luts/show.cube", "reports/camera.pdf"};
    return out;
}

}  // namespace qz::test
