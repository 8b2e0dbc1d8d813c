#pragma once
// The sign-in page: the server (production or staging), e-mail, password and "stay signed in",
// then the 6-digit code when the server asks for one. The Session does the work; the page
// collects what the operator types, shows the session's progress and error, and keeps the
// typed texts through both steps (the root keeps the same page while the session is signed
// out or waiting for the code).

#include "qz_uploader_app/ui/services.hpp"
#include "qz_uploader_app/ui/view.hpp"

class QButtonGroup;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QStackedWidget;

namespace qz::app {

class BusyButton;
class Eyebrow;
class Panel;

class SignInPage : public View {
    Q_OBJECT
public:
    explicit SignInPage(Services& services, QWidget* parent = nullptr);

    //! The submit of the credentials step: signs in when the trimmed e-mail and the password
    //! are both present, else does nothing.
    void submit();
    void submitCode();

protected:
    void refresh() override;
    void retranslate() override;
    void showEvent(QShowEvent* event) override;

private:
    QWidget* buildCredentials();
    QWidget* buildCode();
    QWidget* buildServerRow();
    void retranslateCode();

    Services& services_;
    SessionStatus shownStatus_ = SessionStatus::loading;
    bool focused_ = false;
    bool chooserOpen_ = false;

    QLabel* title_;
    QLabel* subtitle_;
    QStackedWidget* steps_;
    // Credentials step.
    Eyebrow* emailLabel_;
    QLineEdit* email_;
    Eyebrow* passwordLabel_;
    QLineEdit* password_;
    QCheckBox* stay_;
    QLabel* stayHint_;
    BusyButton* signIn_;
    // Code step, built on first need.
    QLabel* codeTitle_ = nullptr;
    QLabel* codeLine_ = nullptr;
    Eyebrow* codeLabel_ = nullptr;
    QLineEdit* code_ = nullptr;
    BusyButton* verify_ = nullptr;
    QPushButton* back_ = nullptr;
    // Error box and server row.
    QWidget* errorBox_;
    QLabel* error_;
    QWidget* serverClosed_;
    QLabel* serverLine_;
    QPushButton* change_;
    Panel* serverChooser_;
    Eyebrow* serverLabel_;
    QRadioButton* production_;
    QRadioButton* staging_;
    QPushButton* done_;
};

}  // namespace qz::app
