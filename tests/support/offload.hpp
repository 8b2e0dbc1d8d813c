#pragma once
// Day folders as an offload tool leaves them: card folders with an MHL v1 manifest (md5 of
// every clip), loose files, and modification times set in the past so that the settle time of
// a watch has long passed without any test waiting for it. Header only: it needs the ingest
// engine's hashing, which the base tests do not link.

#include "qz_uploader/hashing.hpp"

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

}  // namespace qz::test
