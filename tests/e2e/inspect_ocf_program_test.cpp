// The built qz-inspect-ocf program: exit statuses, what it prints and the detail file.
#include "base/json.hpp"
#include "base/process.hpp"
#include "tests/support/support.hpp"

#include <gtest/gtest.h>

namespace qz::inspect_ocf_program_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Locates the built program below the test binary directory; run() puts it first in the argument
// vector, waits for it and hands back exit status and both output streams. Each test fills its own
// temporary folders, so the files listed and counted are just those it wrote. The expected Spanish
// text is compared byte for byte, so a change of wording in the program has to be made here too.
fs::path program() {
    return test::binary_dir() / "qz_dailies_node" / "qz-inspect-ocf";
}

base::ProcessResult run(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {program().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return base::run_process(argv, {.timeout = 120s});
}

TEST(InspectOcfProgram, ExitStatuses) {
    ASSERT_TRUE(fs::exists(program())) << program();
    test::TempDir dir;
    // This folder is not empty: the row that expects "No hay archivos de video" runs on it, so an
    // .R3D file must not count as video here.
    test::write_file(dir / "red/A001_C001_0101AB_001.R3D", "x");
    test::write_file(dir / "card/A.mov", "apch");
    struct Row {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string err_has;
    };
    const std::vector<Row> rows = {
        {"no arguments", {}, 2, "falta target"},
        {"unknown option", {"--nope", (dir / "card").string()}, 2, "nope"},
        {"no video files", {(dir / "red").string()}, 1, "No hay archivos de video en " + (dir / "red").string()},
        {"one file", {(dir / "card").string()}, 0, ""},
        {"help", {"--help"}, 0, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto r = run(row.args);
        EXPECT_EQ(r.exit_code, row.status);
        EXPECT_NE(r.err.find(row.err_has), std::string::npos) << r.err;
    }
    // The help's frame speaks the language of its texts.
    const auto help = run({"--help"});
    EXPECT_NE(help.out.find("Uso: qz-inspect-ocf [OPCIONES] target"), std::string::npos) << help.out;
    for (const char* word : {"Usage", "OPTIONS", "Positionals", "REQUIRED", "Print this"})
        EXPECT_EQ(help.out.find(word), std::string::npos) << word << " in\n" << help.out;
}

TEST(InspectOcfProgram, SummaryAndDetailFile) {
    test::TempDir dir;
    test::write_file(dir / "card/A.mov", "apch");
    // A name that starts with "._" still counts as a file of the card. Its JSON text is expected
    // back as the scene, both in the summary line and under mxf_header.
    test::write_file(dir / "card/._A.mxf", std::string("\x06\x0E\x2B\x34", 4) + R"({"scene": "12A"})");
    const auto json = dir / "detalle.json";
    const auto r = run({(dir / "card").string(), "--json", json.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("Archivos: 2 · Total: 0.0 GB\n")) << r.out;
    EXPECT_NE(r.out.find("- A.mov: ProRes"), std::string::npos);
    EXPECT_NE(r.out.find("    ? · reel ? · escena 12A toma ? · lente ? · frameline ?\n"), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with("\nDetalle en " + json.string() + "\n"));
    const base::Json detail = base::read_json_file(json);
    ASSERT_EQ(detail.size(), 2u);
    // The dot sorts before the letter A, so ._A.mxf comes first and A.mov second.
    EXPECT_EQ(detail[0]["file"], (dir / "card/._A.mxf").string());
    EXPECT_EQ(detail[0]["mxf_header"]["arri"]["scene"], "12A");
    EXPECT_EQ(detail[1]["kind"], "ProRes");
}

}  // namespace
}  // namespace qz::inspect_ocf_program_test
