#pragma once
// The assistant's chat about one shoot day: the dialog warms the assistant up for the day as
// it opens, shows the conversation the upload controller keeps (it outlives the dialog), lets
// the operator pick the fast or the deep model, clear the conversation and ask. While a
// question runs, the model, the clear button, the field and "Send" are disabled and a last row
// says which of the day's files the assistant is reading. Its answers are a remote model's
// words and show as plain, selectable text.
//
//   co_await showAgentPanel(services, "DAY03", spec.offloadPaths(), projectId);

#include "qz_uploader_app/core/completion.hpp"
#include "qz_uploader_app/ui/services.hpp"
#include "qz_uploader_app/ui/window.hpp"

#include <string>
#include <vector>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace qz::app {

class BusyButton;
class Coalescer;

class AgentDialog : public Dialog {
    Q_OBJECT
public:
    //! Warms the assistant for the day at once (not awaited; a failure is silent).
    AgentDialog(Services& services, std::string projectId, std::string day, std::vector<std::string> offloadPaths,
                QWidget* parent = nullptr);

    //! Asks the field's text, trimmed; a blank question sends nothing and keeps the field.
    void send();
    //! The text of the busy row: "reading: {trail}" once a tool was reported, else "thinking…".
    static QString busyText(const std::string& trail);
    //! "read: {tools}" above an answer that used tools; empty without tools.
    static QString toolsLine(const std::vector<std::string>& tools);

protected:
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refresh();
    void retranslate();
    void rebuildBubbles();
    void fitInput();
    void scrollToEnd();

    Services& services_;
    std::string projectId_;
    std::string day_;
    std::vector<std::string> offloadPaths_;
    Coalescer* coalescer_;
    std::size_t shownMessages_ = 0;
    QLabel* title_;
    QPushButton* fast_;
    QPushButton* deep_;
    QToolButton* clear_;
    QToolButton* close_;
    QLabel* intro_;
    QLabel* empty_;
    QScrollArea* scroll_;
    QVBoxLayout* bubbles_;
    QWidget* busyRow_;
    BusyButton* spinner_;
    QLabel* busyLabel_;
    QPlainTextEdit* input_;
    QPushButton* sendButton_;
};

//! Opens the assistant's dialog over the page (a click outside closes it) until it is closed.
QCoro::Task<> showAgentPanel(Services& services, std::string day, std::vector<std::string> offloadPaths,
                             std::string projectId);

}  // namespace qz::app
