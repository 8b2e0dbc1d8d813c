// agent_panel.hpp's usage example as the header shows it: the assistant's panel over a day's offloads.
#include "qz_uploader_app/ui/agent_panel.hpp"

#include "qz_uploader_app/ui/services.hpp"

#include <string>

namespace qz::app::examples::agent_panel {

QCoro::Task<> example(Services& services, const ShootDaySpec& spec, const std::string& projectId) {
#include "qz_uploader_app/ui/agent_panel.hpp.example"
}

}  // namespace qz::app::examples::agent_panel
