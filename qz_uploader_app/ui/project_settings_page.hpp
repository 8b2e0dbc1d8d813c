#pragma once
// The project settings page, pushed over the setup page: local mode, the verification of
// local runs and the taxi-disk name, then the upload speed, the parallel uploads and the
// schedule. Controls show Settings as it is; each saves only on the operator's own change
// (activated, toggled by a click, textEdited), so a refresh after Settings notifies stores
// nothing. The two text fields keep what was typed; the disk name is stored trimmed.
//
//   co_await services.pages->push(new ProjectSettingsPage(services));

#include "qz_uploader_app/ui/services.hpp"
#include "qz_uploader_app/ui/view.hpp"

#include <functional>
#include <optional>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace qz::app {

class ProjectSettingsPage : public View {
    Q_OBJECT
public:
    explicit ProjectSettingsPage(Services& services, QWidget* parent = nullptr);

    //! Saves the speed limit, the trimmed schedule and the count together; a value not given
    //! is the stored one.
    void saveBandwidth(std::optional<int> concurrency, std::optional<int> limitMbps);
    void save(const std::function<void()>& change);

    static constexpr int kLimits[] = {0, 50, 100, 200, 500};
    static constexpr int kCounts[] = {4, 8, 16};

protected:
    void refresh() override;
    void retranslate() override;

private:
    Services& services_;
    QPushButton* back_;
    QLabel* project_;
    QLabel* title_;
    QLabel* line_;
    QLabel* localLabel_;
    QCheckBox* local_;
    QWidget* localRule_;
    QWidget* verifyRow_;
    QLabel* verifyLabel_;
    QComboBox* verify_;
    QWidget* verifyRule_;
    QWidget* prefixRow_;
    QLabel* prefixLabel_;
    QLineEdit* prefix_;
    QLabel* speedLabel_;
    QComboBox* speed_;
    QLabel* countLabel_;
    QComboBox* count_;
    QLabel* scheduleLabel_;
    QLineEdit* schedule_;
};

}  // namespace qz::app
