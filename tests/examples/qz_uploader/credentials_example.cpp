// credentials.hpp's usage example as the header shows it: the server's storage credentials renewed as they run out.
#include "qz_uploader/credentials.hpp"

#include <memory>
#include <string>

namespace qz::uploader::examples {

void example(const std::string& server, const std::string& token,
             const std::shared_ptr<CredentialProvider>& provider_ptr, const std::string& renewed) {
#include "qz_uploader/credentials.hpp.example"
}

}  // namespace qz::uploader::examples
