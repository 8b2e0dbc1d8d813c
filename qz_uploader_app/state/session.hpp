#pragma once
// The operator's Varnex sign-in: e-mail and password, the code the server mails when it wants
// one, a trusted-device token that spares the code later, renewal of the access token on a
// period, and one attempt to sign in again with a remembered password when the server ends
// the session. Secrets live in the keychain store, the server and e-mail in the preferences.
//
//   Session session(preferences, keychain);
//   session.init();                                      // not awaited
//   connect(&session, &Observable::changed, [&] { if (session.status() == SessionStatus::signedIn)
//                                                     controller.setToken(*session.token()); });
//   auto step = session.signIn("dit@example.com", password, true);
//
// Nothing here fails outward: sign-in and code failures end in message(), errorKind() and
// detail(); keychain failures count as no value (a failed write writes a debug line naming the
// key). Everything runs on the GUI thread.

#include "qz_uploader_app/core/observable.hpp"
#include "qz_uploader_app/core/platform.hpp"
#include "qz_uploader_app/core/varnex_api.hpp"

#include <QCoroTask>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QTimer;

namespace qz::app {

enum class SessionStatus { loading, signedOut, needsCode, signedIn };

enum class SessionErrorKind {
    noSession,
    wrongCredentials,
    wrongCode,
    unreachable,
    signInFailed,
    verifyFailed,
    endedReconnecting,
    endedSignInAgain,
    kickedOutReconnecting,
    kickedOutSignInAgain,
};

//! The sign-in page's text of a failure in English or Spanish ("Sign in failed: {detail}").
//! Without `uploading` (no watch runs), an ended session's "sign in again" says nothing of
//! uploads going on.
std::string sessionMessage(SessionErrorKind kind, const std::string& detail, bool spanish, bool uploading = true);

//! The message of a start-up check that reached no server (it has no kind and no translation).
inline constexpr const char* kStartUnreachable = "Varnex could not be reached. Check the connection and sign in again.";

class Session : public Observable {
    Q_OBJECT
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    struct Options {
        //! Makes the client of an address; empty: a VarnexApi with its defaults.
        std::function<std::shared_ptr<VarnexApi>(const std::string&)> apiFactory;
        std::chrono::milliseconds refreshEvery{std::chrono::minutes(30)};
        //! Reconnects closer together than this are not tried (counted on a monotonic clock).
        std::chrono::milliseconds reconnectGap{std::chrono::minutes(2)};
        //! Empty: the steady clock.
        Clock clock;
        //! Debug lines (a failed keychain write); empty: qDebug.
        std::function<void(const std::string&)> debug;
    };

    //! QZ_VARNEX_URL, else the build's production address.
    static std::string productionServer();
    //! QZ_VARNEX_STAGING_URL, else the build's staging address.
    static std::string stagingServer();
    //! True when the text names a sign-in of the same account elsewhere.
    static bool kickedOut(const std::string& detail);

    Session(PreferencesStore& preferences, KeychainStore& keychain, Options options, QObject* parent = nullptr);
    Session(PreferencesStore& preferences, KeychainStore& keychain) : Session(preferences, keychain, Options{}) {}
    ~Session() override;

    SessionStatus status() const { return status_; }
    const std::string& server() const { return server_; }
    const std::string& email() const { return email_; }
    const std::string& displayName() const { return displayName_; }
    //! English text for the sign-in page; the page shows an error box only while it is set.
    const std::optional<std::string>& message() const { return message_; }
    const std::optional<SessionErrorKind>& errorKind() const { return errorKind_; }
    const std::string& detail() const { return detail_; }
    bool busy() const { return busy_; }
    //! The client of the chosen server; set by init and setServer.
    const std::shared_ptr<VarnexApi>& api() const { return api_; }
    std::optional<std::string> token() const;
    bool refreshing() const;

    //! The start-up check: the stored server, e-mail and token, then `me`.
    QCoro::Task<> init();
    QCoro::Task<> signIn(std::string email, std::string password, bool remember);
    QCoro::Task<> submitCode(std::string code);
    //! Leaves the code step.
    void backToSignIn();
    //! Trims the address and drops its trailing "/"; a new client without a token.
    void setServer(const std::string& address);
    //! Ends the session here; the e-mail, the server and the trusted-device token stay.
    QCoro::Task<> signOut();
    //! One renewal try (the refresh timer's tick).
    QCoro::Task<> refreshNow();
    //! True when `error` means the session is over (sessionRefusal); then the end and a
    //! reconnect start, unless an end is already under way.
    bool handleAuthError(std::exception_ptr error);
    //! The server no longer takes the session (a 401 to a call made with its token: this
    //! client's, the upload core's, the renewal's): while signed in, the session ends as
    //! handleAuthError ends it, once however many calls were refused together. Does nothing
    //! while signing in, at the start-up check or signing out, which read their own answers.
    void sessionRefused(const std::string& detail);
    //! The upload core's call was refused with 401, made with whichever token the core held
    //! then: the session's token of now is checked with `me`. Refused too, the session ends
    //! (as sessionRefused); taken, the session stays and listeners are notified, so App's
    //! entry hands the token to the core again and the core sends the refused call again
    //! (the request of a token a sign-out and a new sign-in replaced); without an answer,
    //! the core's refusal ends the session. One check at a time, only while signed in.
    void coreRefused(const std::string& detail);
    //! Stops the timer and closes the client.
    void dispose();

private:
    QCoro::Task<std::optional<std::string>> readSecret(std::string key);
    QCoro::Task<> writeSecret(std::string key, std::string value);
    QCoro::Task<> deleteSecret(std::string key);
    QCoro::Task<> signedIn(std::string token);
    QCoro::Task<bool> reconnect();
    QCoro::Task<> ended(std::string detail);
    QCoro::Task<> confirmRefusal(std::string detail);
    std::string endedMessage(const std::string& detail, bool signInAgain);
    void fail(SessionErrorKind kind, std::string detail = "");
    //! Makes the client of the chosen server, its refusals told to sessionRefused.
    void makeApi();
    void endOnce(const std::string& detail);
    //! A refusal for 400 and 401, another failure for other statuses, else no answer.
    void failWith(const std::exception_ptr& error, SessionErrorKind refused, SessionErrorKind failed);
    void clearMessage();
    void startRefresh();
    void stopRefresh();
    void storeEmail();

    PreferencesStore& preferences_;
    KeychainStore& keychain_;
    Options options_;
    SessionStatus status_ = SessionStatus::loading;
    std::string server_;
    std::string email_;
    std::string displayName_;
    std::optional<std::string> message_;
    std::optional<SessionErrorKind> errorKind_;
    std::string detail_;
    bool busy_ = false;
    //! The session is being ended here (a refusal's end, a sign-out): later refusals change nothing.
    bool ending_ = false;
    //! A refusal the core met is being checked against the token of now (coreRefused).
    bool confirming_ = false;
    std::shared_ptr<VarnexApi> api_;
    QTimer* refreshTimer_ = nullptr;
    std::optional<std::chrono::steady_clock::time_point> lastReconnect_;
    // Expires with the session: a step resumed after a wait stops when it is gone.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace qz::app
