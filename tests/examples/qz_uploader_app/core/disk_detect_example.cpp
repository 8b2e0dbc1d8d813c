// disk_detect.hpp's usage example as the header shows it: the shuttle disks scanned and the day suggested.
#include "qz_uploader_app/core/disk_detect.hpp"

#include "qz_uploader_app/state/settings.hpp"

#include <QLineEdit>

#include <map>
#include <string>

namespace qz::app::examples::disk_detect {

QCoro::Task<> example(const Settings& settings, const std::map<std::string, std::string>& statuses,
                      QLineEdit* dayField) {
#include "qz_uploader_app/core/disk_detect.hpp.example"
}

}  // namespace qz::app::examples::disk_detect
