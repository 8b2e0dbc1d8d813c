// scan_precheck_panels.hpp's usage example as the header shows it: the scan's and the pre-check's panels, each set
// with what the page holds.
#include "qz_uploader_app/ui/scan_precheck_panels.hpp"

namespace qz::app::examples::scan_precheck_panels {

//! Where the example stands: in the setup page, which rescans.
struct Page {
    void rescan() {}
    void example(const DayScan& dayScan, bool rescanning, const PrecheckActions& actions, const DayPrecheck& result,
                 int rules) {
#include "qz_uploader_app/ui/scan_precheck_panels.hpp.example"
    }
};

}  // namespace qz::app::examples::scan_precheck_panels
