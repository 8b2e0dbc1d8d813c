// The archive folder's name checks.

#include "qz_dailies_node/pipeline/ocf_download.hpp"

#include "base/error.hpp"

#include <gtest/gtest.h>

namespace qz::node::ocf {
namespace {

// Pins the folder ocf_dest builds from a root, a code and a day, and the exact error text when
// either name cannot be a single folder.
TEST(OcfDest, LabelsTheDayAndRefusesUnsafeNames) {
    EXPECT_EQ(ocf_dest("/arch", "QZ", "DAY01"), std::filesystem::path("/arch/QZ/DAY 01/OCF"));
    EXPECT_EQ(ocf_dest("/arch", "QZ", "DAY12-U2"), std::filesystem::path("/arch/QZ/DAY 12 - U2/OCF"));
    // A day without the DAY-and-number shape keeps its name as it is, with no spaces put in.
    EXPECT_EQ(ocf_dest("/arch", "QZ", "Extra"), std::filesystem::path("/arch/QZ/Extra/OCF"));
    struct Row {
        std::string code, day, error;
    };
    // Each row has one bad name, so the quoted text shows which argument was refused; the newline
    // must come back escaped, as \n.
    for (const Row& row : std::vector<Row>{{"..", "DAY01", "nombre de carpeta no válido: '..'"},
                                           {"a/b", "DAY01", "nombre de carpeta no válido: 'a/b'"},
                                           {"", "DAY01", "nombre de carpeta no válido: ''"},
                                           {"QZ", "../DAY01", "nombre de carpeta no válido: '../DAY01'"},
                                           {"QZ", "DAY\n1", "nombre de carpeta no válido: 'DAY\\n1'"}}) {
        SCOPED_TRACE(row.code + "|" + row.day);
        try {
            ocf_dest("/arch", row.code, row.day);
            // Reached only if nothing was thrown; without it an accepted bad name would pass
            // unnoticed.
            ADD_FAILURE();
        } catch (const base::Error& e) {
            EXPECT_EQ(std::string(e.what()), row.error);
        }
    }
}

}  // namespace
}  // namespace qz::node::ocf
