// varnex_api.hpp's usage example as the header shows it: the server's project list.
#include "qz_uploader_app/core/varnex_api.hpp"

#include <memory>
#include <string>

namespace qz::app::examples::varnex_api {

QCoro::Task<> example(const std::string& token) {
#include "qz_uploader_app/core/varnex_api.hpp.example"
}

}  // namespace qz::app::examples::varnex_api
