#pragma once
// The local-run page: a shoot day processed on this machine, followed through its six phases
// (reading the disk, verifying, rendering, sound and reports, QZ Drive, Vistello) from the
// core's progress events, then its outcome: the deliveries, the errors, the review and, for a
// held delivery, the confirmation that notifies Varnex anyway. The log below is the
// controller's, text only.
//
//   auto* page = new LocalRunPage(services);   // the root builds it while onLocalPage holds

#include "qz_uploader_app/ui/services.hpp"
#include "qz_uploader_app/ui/view.hpp"

#include <QCoroTask>

#include <array>
#include <optional>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace qz::app {

class Eyebrow;
class LogPanel;
class QzSteps;
class StatusChip;

//! The state of one phase row, in this order.
enum class PhaseState { pending, active, done, failed };

//! What the local-run page makes of a run, in the current language.
namespace local_run_text {
//! The phase keys in display order.
inline constexpr std::array<const char*, 6> kPhases = {"link", "verify", "render", "reports", "drive", "vistello"};
//! The row of `key` for the run's phase and end.
PhaseState stateOf(const LocalRunState& run, const std::string& key);
//! "4.5 / 12 GB" by bytes, else "120/480" by count, else "".
QString detail(const LocalRunState& run);
//! Bytes as gigabytes: one decimal below 10^10 bytes, none from there on.
QString gb(std::int64_t bytes);
//! The bar of the current phase: bytes, else count, within 0 … 1; none without either.
std::optional<double> fraction(const LocalRunState& run);
//! The row's label; the render row names the output being rendered.
QString phaseLabel(const LocalRunState& run, const std::string& key);
//! The log as "Copy log" puts it on the clipboard: "HH:mm:ss  ! text" lines.
QString logText(const std::deque<LogLine>& lines);
}  // namespace local_run_text

class LocalRunPage : public View {
    Q_OBJECT
public:
    explicit LocalRunPage(Services& services, QWidget* parent = nullptr);
    ~LocalRunPage() override;

    //! Copies the log and tells how many lines.
    void copyLog();
    //! Asks, then has the controller notify Varnex of the held delivery.
    QCoro::Task<> confirmHeld();

protected:
    void refresh() override;
    void retranslate() override;

private:
    class PhaseRow;
    void refreshOutcome(const LocalRunState& run);

    Services& services_;
    QWidget* empty_;
    QPushButton* emptyBack_;
    QWidget* content_;
    QPushButton* back_;
    QLabel* title_;
    QLabel* user_;
    QPushButton* signOut_;
    QzSteps* steps_;
    QLabel* day_;
    StatusChip* chip_;
    QLabel* paths_;
    std::array<PhaseRow*, 6> rows_{};
    QWidget* outcome_;
    QLabel* result_;
    QLabel* drive_;
    QLabel* vistello_;
    QLabel* errors_;
    QWidget* review_;
    QLabel* reviewHeading_;
    QLabel* heldText_;
    QVBoxLayout* findingsSlot_;
    QWidget* findings_ = nullptr;
    QPushButton* notify_;
    QLabel* notified_;
    QPushButton* another_;
    Eyebrow* logTitle_;
    QPushButton* copy_;
    LogPanel* log_;
    bool confirming_ = false;
};

}  // namespace qz::app
