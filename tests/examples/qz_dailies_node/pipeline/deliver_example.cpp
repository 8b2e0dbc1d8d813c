// deliver.hpp's usage example as the header shows it: the renders and the day report delivered to the bucket.
#include "qz_dailies_node/pipeline/deliver.hpp"
#include "qz_dailies_node/pipeline/fetch.hpp"

#include <filesystem>
#include <string>

namespace qz::node::deliver::examples {

void example(s3::Client& client, const std::string& bucket, const std::string& project, const std::string& day,
             const std::filesystem::path& day_folder, const fetch::Progress& meter, const base::LogSink& log,
             const base::Json& report) {
#include "qz_dailies_node/pipeline/deliver.hpp.example"
}

}  // namespace qz::node::deliver::examples
