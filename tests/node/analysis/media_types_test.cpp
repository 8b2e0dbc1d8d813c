/*
 * Checks that content_type picks a MIME type from a file name's extension, compared without regard
 * to case. An unlisted extension, no extension, or a name that is only a dot and a word, such as
 * .json, gives application/octet-stream.
 */
#include "qz_dailies_node/analysis/media_types.hpp"

#include <gtest/gtest.h>

namespace qz::node::media_types {
namespace {

TEST(MediaTypes, ByTheLowerCasedExtension) {
    struct Row {
        std::string name, type;
    };
    const std::vector<Row> rows = {
        {"A001C001.mov", "video/quicktime"},
        {"review/A001.MP4", "video/mp4"},
        {"day.ale", "application/octet-stream"},
        {"report.pdf", "application/pdf"},
        {"sheet.JPG", "image/jpeg"},
        {"A001.mxf", "application/mxf"},
        {"no_extension", "application/octet-stream"},
        {".json", "application/octet-stream"},
        {"node_report.json", "application/json"},
        {"sound.wav", "audio/x-wav"},
    };
    for (const auto& row : rows) EXPECT_EQ(content_type(row.name), row.type) << row.name;
}

}  // namespace
}  // namespace qz::node::media_types
