// The main of every test program. A program holds the tests of all the files of its folder;
// --source_file=<name> runs only the tests written in the file of that name, as a program of
// that file alone would (with --gtest_filter too: those of them the filter takes). A name that
// no test was written in fails the run rather than passing on nothing.
//
//   base_tests --source_file=parallel_test.cpp
//   app_ui_tests --source_file=setup_page_test.cpp --gtest_filter=SetupPage.*Smallest*

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kSourceFlag = "--source_file=";

// Whether `text` matches the pattern with Google Test's wildcards ('*' any run, '?' one
// character).
bool matches_pattern(std::string_view pattern, std::string_view text) {
    std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool matches_any(std::string_view patterns, std::string_view name) {
    while (true) {
        const auto colon = patterns.find(':');
        if (matches_pattern(patterns.substr(0, colon), name)) return true;
        if (colon == std::string_view::npos) return false;
        patterns.remove_prefix(colon + 1);
    }
}

// Whether Google Test's filter (positive patterns, then '-' and the negative ones) takes `name`.
bool filter_takes(std::string_view filter, std::string_view name) {
    const auto dash = filter.find('-');
    const std::string_view positive = filter.substr(0, dash);
    if (!positive.empty() && !matches_any(positive, name)) return false;
    return dash == std::string_view::npos || !matches_any(filter.substr(dash + 1), name);
}

bool written_in(const char* file, std::string_view name) {
    const std::string_view path = file ? file : "";
    return path == name ||
           (path.size() > name.size() && path.ends_with(name) && path[path.size() - name.size() - 1] == '/');
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleMock(&argc, argv);
    std::optional<std::string> source;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with(kSourceFlag)) source = arg.substr(kSourceFlag.size());
    }
    if (source) {
        const std::string given = GTEST_FLAG_GET(filter);
        std::string filter;
        bool written = false;
        const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
        for (int i = 0; i < unit.total_test_suite_count(); ++i) {
            const testing::TestSuite& suite = *unit.GetTestSuite(i);
            for (int j = 0; j < suite.total_test_count(); ++j) {
                const testing::TestInfo& test = *suite.GetTestInfo(j);
                const std::string name = std::string(suite.name()) + "." + test.name();
                if (!written_in(test.file(), *source)) continue;
                written = true;
                if (!filter_takes(given, name)) continue;
                if (!filter.empty()) filter += ':';
                filter += name;
            }
        }
        if (!written) {
            std::fprintf(stderr, "%s: no test of this program is written in %s\n", argv[0], source->c_str());
            return 1;
        }
        // No test of the file that the filter takes: none runs.
        GTEST_FLAG_SET(filter, filter.empty() ? "-*" : filter);
    }
    return RUN_ALL_TESTS();
}
