#pragma once
// The pages whose screens come later (setup, dashboard, local run): the top bar with the
// wordmark and the language menu, the page's title and, for the setup and local-run pages,
// their step of the day.

#include "qz_uploader_app/ui/services.hpp"
#include "qz_uploader_app/ui/view.hpp"

class QLabel;

namespace qz::app {

class QzSteps;

class PlaceholderPage : public View {
    Q_OBJECT
public:
    enum Kind { Setup, Dashboard, LocalRun };
    PlaceholderPage(Services& services, Kind kind, QWidget* parent = nullptr);

protected:
    void retranslate() override;

private:
    Kind kind_;
    QLabel* title_;
    QLabel* line_;
    QzSteps* steps_ = nullptr;
};

}  // namespace qz::app
