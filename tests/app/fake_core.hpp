#pragma once
// The fake core (tests/support/fake_core) as App's tests drive it: a script written to a
// temporary folder, the record of the commands it read, and QZ_UPLOADER_CORE pointing at it,
// so the client finds it the way App finds a core.

#include "qz_uploader_app/core/agent_client.hpp"
#include "tests/app/app_test.hpp"

#include <QTemporaryDir>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace qz::app::test {

//! Waits short enough that tests take milliseconds.
inline AgentTimeouts quick() {
    using namespace std::chrono_literals;
    return {.ready = 3000ms, .call = 3000ms, .quit = 300ms, .exit = 300ms};
}

//! The fake core with a script, reached through QZ_UPLOADER_CORE as App would.
class FakeCore {
public:
    explicit FakeCore(const Json& script = Json::object()) {
        app();
        {
            std::ofstream out(path("script.json"));
            out << script.dump();
        }
        qputenv("FAKE_CORE_SCRIPT", QByteArray::fromStdString(path("script.json")));
        qputenv("FAKE_CORE_RECORD", QByteArray::fromStdString(path("record.txt")));
        qputenv("QZ_UPLOADER_CORE", QByteArray::fromStdString(builtProgram("qz-fake-core").string()));
    }
    ~FakeCore() {
        qunsetenv("FAKE_CORE_SCRIPT");
        qunsetenv("FAKE_CORE_RECORD");
        qunsetenv("QZ_UPLOADER_CORE");
    }
    std::string path(const std::string& name) const {
        return dir_.filePath(QString::fromStdString(name)).toStdString();
    }
    //! The lines the fake recorded so far.
    std::vector<std::string> recorded() const {
        std::ifstream in(path("record.txt"));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    bool waitRecorded(const std::string& line) const {
        return spinUntil([&] {
            const auto all = recorded();
            return std::find(all.begin(), all.end(), line) != all.end();
        });
    }

private:
    QTemporaryDir dir_;
};

}  // namespace qz::app::test
