/*
 * Checks that check_xml_depth accepts 256 nested elements and refuses 257, with documents parsed
 * from memory and a path that serves as the name in the error text.
 */
#include "base/xml.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qz::base::xml_test {
namespace {

// The inner text sits inside all the levels, so an element in it adds one more to the depth.
std::string nested(std::size_t depth, const std::string& inner = "1") {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += "<e>";
    text += inner;
    for (std::size_t i = 0; i < depth; ++i) text += "</e>";
    return text;
}

TEST(XmlDepth, DocumentsDeeperThanTheLimitAreRefusedNamingTheFile) {
    struct Row {
        std::string name;
        std::string xml;
        bool refused;
    };
    // In the sibling row, r, 254 times e and x make exactly 256; the comment, the text and the
    // sibling y add no level.
    const std::vector<Row> rows = {
        {"a CDL",
         "<ColorDecisionList><ColorDecision><ColorCorrection id=\"a\"><SOPNode><Slope>1 1 1</Slope></SOPNode>"
         "</ColorCorrection></ColorDecision></ColorDecisionList>",
         false},
        {"at the limit", nested(256), false},
        {"at the limit with siblings and comments", "<r>" + nested(254, "<!-- c --><x/>text") + "<y/></r>", false},
        {"one past the limit", nested(257), true},
        {"200,000 deep", nested(200000), true},
        {"deep after a shallow sibling", "<r><a/>" + nested(300) + "</r>", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        pugi::xml_document doc;
        // Parsing must succeed even at 200,000 levels: the refusal is the job of the check, not of
        // the parser.
        ASSERT_TRUE(doc.load_buffer(row.xml.data(), row.xml.size()));
        if (row.refused) {
            // Caught by hand because the message is compared too, which EXPECT_THROW does not do.
            try {
                check_xml_depth(doc, "/day/CDL/deep.cdl");
                ADD_FAILURE() << "not refused";
            } catch (const XmlDepthError& e) {
                EXPECT_EQ(std::string(e.what()), "/day/CDL/deep.cdl: invalid XML: nested deeper than 256 elements");
            }
        } else {
            EXPECT_NO_THROW(check_xml_depth(doc, "/day/CDL/a.cdl"));
        }
    }
}

}  // namespace
}  // namespace qz::base::xml_test
