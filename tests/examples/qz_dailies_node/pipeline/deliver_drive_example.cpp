// deliver_drive.hpp's usage example as the header shows it: a day's renders delivered to QZ Drive.
#include "qz_dailies_node/pipeline/deliver_drive.hpp"

#include <filesystem>
#include <functional>
#include <string>

namespace qz::node::deliver_drive::examples {

void example(const std::string& server, const std::string& token, const std::string& project_id,
             const std::filesystem::path& day, const std::string& code, const base::LogSink& log,
             const std::function<void(const base::Json&)>& announce, base::Json& report) {
#include "qz_dailies_node/pipeline/deliver_drive.hpp.example"
}

}  // namespace qz::node::deliver_drive::examples
