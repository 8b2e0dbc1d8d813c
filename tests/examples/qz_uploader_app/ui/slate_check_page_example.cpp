// slate_check_page.hpp's usage example as the header shows it: the slate check opened and its sync corrections kept.
#include "qz_uploader_app/ui/slate_check_page.hpp"

#include "qz_uploader_app/ui/services.hpp"

#include <string>
#include <vector>

namespace qz::app::examples::slate_check_page {

QCoro::Task<> example(Services& services, const std::vector<std::string>& offloads, const std::string& server,
                      const std::string& token, const std::string& project, Json& rules) {
#include "qz_uploader_app/ui/slate_check_page.hpp.example"
}

}  // namespace qz::app::examples::slate_check_page
