// secret_service_keychain.hpp's usage example as the header shows it: a secret kept in the Secret Service.
#include "qz_uploader_app/plugins/secret_service_keychain.hpp"

#include <string>

namespace qz::app::examples::secret_service_keychain {

QCoro::Task<> example(const std::string& token) {
#include "qz_uploader_app/plugins/secret_service_keychain.hpp.example"
}

}  // namespace qz::app::examples::secret_service_keychain
