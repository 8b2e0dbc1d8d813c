// deliver_vistello.hpp's usage example as the header shows it: a day's review renders delivered to Vistello.
#include "qz_dailies_node/pipeline/deliver_vistello.hpp"

#include <filesystem>
#include <string>

namespace qz::node::deliver_vistello::examples {

void example(const std::string& server, const std::string& token, const std::string& project_id,
             const std::filesystem::path& review_dir, const base::LogSink& log, base::Json& report) {
#include "qz_dailies_node/pipeline/deliver_vistello.hpp.example"
}

}  // namespace qz::node::deliver_vistello::examples
