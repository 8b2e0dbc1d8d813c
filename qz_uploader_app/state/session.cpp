/*
 * Signs a user in to a Varnex server, keeps the access token renewed and recovers when the server
 * refuses it. init, signIn and submitCode lead to signedIn, which stores the token, marks the
 * session signed in and starts the renewal timer. Refusals, whether from the client, the timer or
 * the core, meet in endOnce, which runs ended and then one try of reconnect with the stored
 * password. Calls go through api_, which init or setServer must create before a sign-in. Each
 * coroutine that uses members after waiting holds a weak_ptr to alive_ and stops once the session
 * is destroyed.
 */
#include "qz_uploader_app/state/session.hpp"

#include "qz_uploader_app/core/completion.hpp"

#include <QDebug>
#include <QTimer>

#ifndef QZ_VARNEX_PRODUCTION_URL
// Used when the build defines no address of its own; a non-empty environment variable read in
// productionServer wins over either.
#define QZ_VARNEX_PRODUCTION_URL "https://api.varnex.example.com"
#endif
#ifndef QZ_VARNEX_STAGING_URL
#define QZ_VARNEX_STAGING_URL "https://staging.varnex.example.com"
#endif

namespace qz::app {
namespace {

// The first two keys name entries in the preferences, the other three entries in the keychain.
// Changing one orphans what earlier runs stored under it.
constexpr const char* kServerKey = "qz_server";
constexpr const char* kEmailKey = "qz_email";
constexpr const char* kAccessToken = "qz_access_token";
constexpr const char* kPassword = "qz_password";
constexpr const char* kTrustedDevice = "qz_trusted_device_token";

constexpr const char* kKickedOutEn =
    "Your Varnex account signed in somewhere else, so this session was closed (Varnex keeps one session per account).";
constexpr const char* kKickedOutEs =
    "Tu cuenta de Varnex inició sesión en otro lugar, así que esta sesión se cerró (Varnex mantiene una sesión por "
    "cuenta).";
constexpr const char* kEndedEn = "The Varnex session ended.";
constexpr const char* kEndedEs = "La sesión de Varnex terminó.";
// This text and the sign-in-again ones start with a blank because sessionMessage appends them to a
// full sentence.
constexpr const char* kReconnectingEn = " Reconnecting…";
constexpr const char* kReconnectingEs = " Reconectando…";
constexpr const char* kSignInAgainEn = " Sign in again; uploads in progress keep going.";
constexpr const char* kSignInAgainEs = " Inicia sesión de nuevo; las subidas en curso continúan.";
constexpr const char* kSignInAgainIdleEn = " Sign in again.";
constexpr const char* kSignInAgainIdleEs = " Inicia sesión de nuevo.";

std::string trimmed(const std::string& text) {
    const auto blank = " \t\n\r\f\v";
    // Once a non-blank character is found, find_last_not_of must succeed too. For " a b\n" first
    // is 1 and the last is 3, so 3 characters from index 1 give "a b"; the inner blank stays.
    const auto first = text.find_first_not_of(blank);
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(blank) - first + 1);
}

std::string environmentOr(const char* name, const char* fallback) {
    // A variable set to the empty string counts as unset, so the fallback applies.
    const QString value = qEnvironmentVariable(name);
    return value.isEmpty() ? std::string(fallback) : value.toStdString();
}

// The ApiException inside `error`, if it is one.
const ApiException* apiError(const std::exception_ptr& error, std::optional<ApiException>& holder) {
    try {
        // The type of an exception_ptr can only be learned by rethrowing it. It must not be null,
        // which holds for the callers here: they pass the error of a failed call.
        std::rethrow_exception(error);
    } catch (const ApiException& e) {
        // The copy lives in the caller's holder, so the returned pointer stays valid after this
        // catch block, for as long as the holder does.
        holder.emplace(e);
        return &*holder;
    } catch (...) {
    }
    return nullptr;
}

// The detail a failure message shows: the server's detail, else its status.
std::string shownDetail(const ApiException& e) {
    // A 503 without a detail is shown as "503", so the sentence built around it never ends in
    // nothing.
    return e.detail().empty() ? std::to_string(e.status()) : e.detail();
}

}  // namespace

// The detail is used only by the kinds whose text ends in a colon, and uploading only by the two
// that ask for a new sign-in. For example, endedSignInAgain with uploading true and es false gives
// "The Varnex session ended. Sign in again; uploads in progress keep going."
std::string sessionMessage(SessionErrorKind kind, const std::string& detail, bool es, bool uploading) {
    const char* signInAgain =
        uploading ? (es ? kSignInAgainEs : kSignInAgainEn) : (es ? kSignInAgainIdleEs : kSignInAgainIdleEn);
    switch (kind) {
        case SessionErrorKind::noSession:
            return es ? "Varnex no devolvió una sesión." : "Varnex did not return a session.";
        case SessionErrorKind::wrongCredentials:
            return es ? "Correo electrónico o contraseña incorrectos." : "Wrong e-mail or password.";
        case SessionErrorKind::signInFailed: return (es ? "No se pudo iniciar sesión: " : "Sign in failed: ") + detail;
        case SessionErrorKind::wrongCode:
            return es ? "El código no es válido. Revisa el correo que te envió Varnex."
                      : "That code is not valid. Check the e-mail Varnex sent you.";
        case SessionErrorKind::verifyFailed: return (es ? "La verificación falló: " : "Verification failed: ") + detail;
        case SessionErrorKind::unreachable:
            return (es ? "No se pudo conectar con Varnex: " : "Varnex could not be reached: ") + detail;
        case SessionErrorKind::endedReconnecting:
            // One operand has to be a std::string, since two character pointers cannot be joined
            // with +.
            return std::string(es ? kEndedEs : kEndedEn) + (es ? kReconnectingEs : kReconnectingEn);
        case SessionErrorKind::endedSignInAgain: return std::string(es ? kEndedEs : kEndedEn) + signInAgain;
        case SessionErrorKind::kickedOutReconnecting:
            return std::string(es ? kKickedOutEs : kKickedOutEn) + (es ? kReconnectingEs : kReconnectingEn);
        case SessionErrorKind::kickedOutSignInAgain: return std::string(es ? kKickedOutEs : kKickedOutEn) + signInAgain;
    }
    // Reached only for a value outside the enumerators. Leaving out a default case lets the
    // compiler warn when a new kind has no text.
    return detail;
}

std::string Session::productionServer() {
    return withoutTrailingSlashes(environmentOr("QZ_VARNEX_URL", QZ_VARNEX_PRODUCTION_URL));
}

std::string Session::stagingServer() {
    return withoutTrailingSlashes(environmentOr("QZ_VARNEX_STAGING_URL", QZ_VARNEX_STAGING_URL));
}

bool Session::kickedOut(const std::string& detail) {
    // The code is searched for anywhere in the detail, so text around it does not matter.
    return detail.find("session_expired_concurrent_login") != std::string::npos;
}

Session::Session(PreferencesStore& preferences, KeychainStore& keychain, Options options, QObject* parent)
    : Observable(parent), preferences_(preferences), keychain_(keychain), options_(std::move(options)) {
    // Empty hooks get working defaults here, so the rest of the class calls them without checking.
    // No client is made yet: server_ holds the production address until init reads the stored one.
    if (!options_.apiFactory)
        options_.apiFactory = [](const std::string& address) { return std::make_shared<VarnexApi>(address); };
    if (!options_.clock) options_.clock = [] { return std::chrono::steady_clock::now(); };
    if (!options_.debug) options_.debug = [](const std::string& line) { qDebug().noquote() << line.c_str(); };
    server_ = productionServer();
}

Session::~Session() {
    // Steps cut short by closing the client must not come back to a session being destroyed.
    alive_.reset();
    dispose();
}

std::optional<std::string> Session::token() const {
    // There is no client before init or setServer, and a client without a session has no token;
    // both give nullopt.
    return api_ ? api_->accessToken : std::nullopt;
}

bool Session::refreshing() const {
    return refreshTimer_ && refreshTimer_->isActive();
}

void Session::dispose() {
    stopRefresh();
    if (api_) api_->close();
}

// --- The keychain, whose failures never stop a flow -----------------------------------------

QCoro::Task<std::optional<std::string>> Session::readSecret(std::string key) {
    auto reading = keychain_.read(key);
    const auto outcome = co_await attempt<std::optional<std::string>>(reading);
    // A keychain that fails reads like a missing entry: callers then go on as if nothing had been
    // stored.
    if (!outcome) co_return std::nullopt;
    co_return std::optional<std::string>(*outcome.value);
}

QCoro::Task<> Session::writeSecret(std::string key, std::string value) {
    const std::weak_ptr<int> alive = alive_;
    // The key is passed without being moved because the log line below still needs it.
    auto writing = keychain_.write(key, std::move(value));
    const auto outcome = co_await attempt<void>(writing);
    // options_ belongs to the session, so the log hook may be used only while the session still
    // exists.
    if (!outcome && !alive.expired()) options_.debug("keychain write failed for " + key + ": " + outcome.message());
}

QCoro::Task<> Session::deleteSecret(std::string key) {
    auto removing = keychain_.remove(key);
    const auto outcome = co_await attempt<void>(removing);
    (void)outcome;
}

// --- Messages ---------------------------------------------------------------------------------

void Session::fail(SessionErrorKind kind, std::string detail) {
    // The text is built before detail is moved into its field. message_ is in English; errorKind_
    // and detail_ are kept beside it so that sessionMessage can word the same failure in Spanish.
    message_ = sessionMessage(kind, detail, false);
    errorKind_ = kind;
    detail_ = std::move(detail);
}

void Session::failWith(const std::exception_ptr& error, SessionErrorKind refused, SessionErrorKind failed) {
    std::optional<ApiException> holder;
    if (const auto* e = apiError(error, holder)) {
        // The server turned down what the user typed, so the refused kind needs no detail. Another
        // status, such as 500, gives the failed kind with the server's detail; an error that is no
        // ApiException means unreachable.
        if (e->status() == 400 || e->status() == 401)
            fail(refused);
        else
            fail(failed, shownDetail(*e));
        return;
    }
    fail(SessionErrorKind::unreachable, errorText(error));
}

void Session::clearMessage() {
    message_.reset();
    errorKind_.reset();
    detail_.clear();
}

// Sets errorKind_ and detail_ itself but only returns the text, so the caller must assign the
// result to message_ to keep the three in step.
std::string Session::endedMessage(const std::string& detail, bool signInAgain) {
    const bool kicked = kickedOut(detail);
    errorKind_ = kicked
                     ? (signInAgain ? SessionErrorKind::kickedOutSignInAgain : SessionErrorKind::kickedOutReconnecting)
                     : (signInAgain ? SessionErrorKind::endedSignInAgain : SessionErrorKind::endedReconnecting);
    detail_.clear();
    return sessionMessage(*errorKind_, "", false);
}

void Session::storeEmail() {
    // An exception leaving here would end signIn before it clears busy_. A failed store is
    // therefore only logged.
    try {
        preferences_.setString(kEmailKey, email_);
    } catch (const std::exception& e) {
        options_.debug(std::string("the e-mail could not be stored: ") + e.what());
    }
}

// --- Renewal ------------------------------------------------------------------------------------

void Session::startRefresh() {
    // Stopping the former timer first keeps a second sign-in from leaving two timers renewing side
    // by side.
    stopRefresh();
    refreshTimer_ = new QTimer(this);
    refreshTimer_->setInterval(options_.refreshEvery);
    connect(refreshTimer_, &QTimer::timeout, this, [this] { refreshNow(); });
    refreshTimer_->start();
}

void Session::stopRefresh() {
    if (!refreshTimer_) return;
    refreshTimer_->stop();
    // The timer stays alive until control returns to the event loop, so it can be stopped from
    // within its own timeout handler.
    refreshTimer_->deleteLater();
    refreshTimer_ = nullptr;
}

QCoro::Task<> Session::refreshNow() {
    if (status_ != SessionStatus::signedIn) co_return;
    const std::weak_ptr<int> alive = alive_;
    const auto api = api_;
    // The local shared_ptr keeps this client alive through the wait even if setServer replaces
    // api_ meanwhile. The other coroutines hold theirs for the same reason.
    auto renewing = api->refresh();
    const auto outcome = co_await attempt<std::string>(renewing);
    if (alive.expired()) co_return;
    if (outcome) {
        api_->accessToken = *outcome.value;
        auto storing = writeSecret(kAccessToken, *outcome.value);
        co_await storing;
        if (alive.expired()) co_return;
        notify();
        co_return;
    }
    std::optional<ApiException> holder;
    // Only a 401 ends the session. After a timeout or a 500 the token stays in use and the timer's
    // next tick asks again.
    if (const auto* e = apiError(outcome.error, holder); e && e->status() == 401) sessionRefused(e->detail());
}

// Returns true when the error was a refusal of the session, even if the session is already ending,
// so the caller knows it has been dealt with here.
bool Session::handleAuthError(std::exception_ptr error) {
    const auto refusal = sessionRefusal(error);
    if (!refusal) return false;
    endOnce(*refusal);
    return true;
}

void Session::sessionRefused(const std::string& detail) {
    // Signing in, the start-up check and signing out read their own answers.
    if (status_ != SessionStatus::signedIn) return;
    endOnce(detail);
}

void Session::coreRefused(const std::string& detail) {
    // One check at a time is enough: while confirming_ is set, further refusals from the core are
    // dropped, and the running check answers for them.
    if (status_ != SessionStatus::signedIn || ending_ || confirming_) return;
    confirmRefusal(detail);  // not awaited: the caller goes on at once
}

// The detail is taken by value because coreRefused does not wait: a reference could dangle once
// this coroutine is suspended.
QCoro::Task<> Session::confirmRefusal(std::string detail) {
    const std::weak_ptr<int> alive = alive_;
    confirming_ = true;
    const auto api = api_;
    // The session's token of now, asked of the server: a refusal of it ends the session
    // through the client's own 401 (onSessionRefused).
    auto asking = api->me();
    const auto outcome = co_await attempt<std::string>(asking);
    if (alive.expired()) co_return;
    // Cleared before the returns below, so that whatever the outcome, a later refusal can be
    // checked again.
    confirming_ = false;
    // The session may have ended or been signed out during the wait; the answer then concerns
    // nobody.
    if (status_ != SessionStatus::signedIn) co_return;
    if (outcome) {
        // The refused call carried a token this session has replaced: handing the core the
        // token of now has it post what was refused again.
        notify();
        co_return;
    }
    std::optional<ApiException> holder;
    if (const auto* e = apiError(outcome.error, holder); e && e->status() == 401) co_return;
    // No answer to check with: the core's refusal is the last word the server gave.
    sessionRefused(detail);
}

void Session::endOnce(const std::string& detail) {
    // Several calls can fail on the same dead token. The first sets ending_ before ended starts,
    // and the others return here, so the keychain and the reconnect are not run once for each.
    if (ending_) return;
    ending_ = true;
    ended(detail);  // not awaited: the caller goes on at once
}

void Session::makeApi() {
    api_ = options_.apiFactory(server_);
    // Running coroutines share ownership of the client, so it can outlive the session. The
    // callback therefore checks alive before it uses this.
    const std::weak_ptr<int> alive = alive_;
    api_->onSessionRefused = [this, alive](const std::string& detail) {
        if (!alive.expired()) sessionRefused(detail);
    };
}

QCoro::Task<> Session::ended(std::string detail) {
    const std::weak_ptr<int> alive = alive_;
    stopRefresh();
    // The token goes before the wait on the keychain, so token() stops handing out a refused one
    // at once.
    api_->accessToken.reset();
    auto removing = deleteSecret(kAccessToken);
    co_await removing;
    if (alive.expired()) co_return;
    // From here sessionRefused and coreRefused are held off by the status instead of ending_. The
    // flag must be down before reconnect, or the session it opens could never be ended.
    status_ = SessionStatus::signedOut;
    ending_ = false;
    message_ = endedMessage(detail, false);
    notify();
    auto trying = reconnect();
    const bool back = co_await trying;
    // A successful reconnect has already cleared the message. Otherwise "Reconnecting…" gives way
    // to the request to sign in again.
    if (alive.expired() || back) co_return;
    message_ = endedMessage(detail, true);
    notify();
}

QCoro::Task<bool> Session::reconnect() {
    const std::weak_ptr<int> alive = alive_;
    auto reading = readSecret(kPassword);
    const auto password = co_await reading;
    if (alive.expired()) co_return false;
    // Without a remembered password and an e-mail there is nothing to sign in with. This returns
    // before lastReconnect_ is set, so it does not use up the gap.
    if (!password || password->empty() || email_.empty()) co_return false;
    const auto now = options_.clock();
    // Varnex keeps one session per account, so two running copies would otherwise keep throwing
    // each other out. With a gap of 60 s, a try at 0 s blocks one at 59 s but not one at 60 s. The
    // time is noted before the login, so failed tries count as well.
    if (lastReconnect_ && now - *lastReconnect_ < options_.reconnectGap) co_return false;
    lastReconnect_ = now;
    notify();

    auto readingDevice = readSecret(kTrustedDevice);
    const auto trusted = co_await readingDevice;
    if (alive.expired()) co_return false;
    const auto api = api_;
    auto signingIn = api->login(email_, *password, trusted);
    const auto outcome = co_await attempt<LoginResult>(signingIn);
    if (alive.expired()) co_return false;
    // A login that asks for a code brings no token and counts as a failure here: the user has to
    // sign in by hand.
    if (!outcome || !outcome.value->accessToken) {
        notify();
        co_return false;
    }
    auto entering = signedIn(*outcome.value->accessToken);
    co_await entering;
    if (alive.expired()) co_return false;
    clearMessage();
    notify();
    co_return true;
}

// --- Sign-in ------------------------------------------------------------------------------------

QCoro::Task<> Session::signedIn(std::string token) {
    const std::weak_ptr<int> alive = alive_;
    // The token must be set before me() is called, as that request is made in its name.
    api_->accessToken = token;
    auto storing = writeSecret(kAccessToken, token);
    co_await storing;
    if (alive.expired()) co_return;
    const auto api = api_;
    auto asking = api->me();
    const auto name = co_await attempt<std::string>(asking);
    if (alive.expired()) co_return;
    // A failed name request does not undo the sign-in; the e-mail is shown instead.
    displayName_ = name ? *name.value : email_;
    // Set last: until then sessionRefused ignores refusals, so one arriving during the steps above
    // does not start an ending.
    status_ = SessionStatus::signedIn;
    startRefresh();
}

QCoro::Task<> Session::init() {
    const std::weak_ptr<int> alive = alive_;
    server_ = withoutTrailingSlashes(trimmed(preferences_.getString(kServerKey).value_or(productionServer())));
    email_ = preferences_.getString(kEmailKey).value_or("");
    // The client has to exist before the token is read, because the token is put into it and
    // checked with me().
    makeApi();
    auto reading = readSecret(kAccessToken);
    const auto token = co_await reading;
    if (alive.expired()) co_return;
    if (!token || token->empty()) {
        status_ = SessionStatus::signedOut;
        notify();
        co_return;
    }
    api_->accessToken = *token;
    const auto api = api_;
    auto asking = api->me();
    const auto outcome = co_await attempt<std::string>(asking);
    if (alive.expired()) co_return;
    std::optional<ApiException> holder;
    // Null both after a success and for an error that is not the server's answer; the branches
    // below tell the two apart by outcome.
    const ApiException* refused = outcome ? nullptr : apiError(outcome.error, holder);
    if (outcome) {
        displayName_ = *outcome.value;
        status_ = SessionStatus::signedIn;
        startRefresh();
    } else if (refused && refused->status() == 401) {
        const std::string detail = refused->detail();
        // The stored token is dead and is removed before the password is tried, so a failed
        // reconnect does not leave it for the next start.
        auto removing = deleteSecret(kAccessToken);
        co_await removing;
        if (alive.expired()) co_return;
        api_->accessToken.reset();
        status_ = SessionStatus::signedOut;
        auto trying = reconnect();
        const bool back = co_await trying;
        if (alive.expired()) co_return;
        if (!back) message_ = endedMessage(detail, true);
    } else if (refused) {
        // The keychain keeps the token: the server may take it again later.
        api_->accessToken.reset();
        status_ = SessionStatus::signedOut;
    } else {
        status_ = SessionStatus::signedOut;
        message_ = kStartUnreachable;
        // This message has no kind, so what an earlier failure left is cleared. The token stays in
        // the keychain, and the next init can try it again.
        errorKind_.reset();
        detail_.clear();
    }
    notify();
}

QCoro::Task<> Session::signIn(std::string email, std::string password, bool remember) {
    const std::weak_ptr<int> alive = alive_;
    email_ = trimmed(email);
    clearMessage();
    busy_ = true;
    notify();
    auto reading = readSecret(kTrustedDevice);
    const auto trusted = co_await reading;
    if (alive.expired()) co_return;
    const auto api = api_;
    auto signingIn = api->login(email_, password, trusted);
    const auto outcome = co_await attempt<LoginResult>(signingIn);
    if (alive.expired()) co_return;
    if (outcome) {
        // The server accepted the e-mail and password, even if a code is still to come, so both
        // are settled now and submitCode need not know the password.
        storeEmail();
        if (remember) {
            auto storing = writeSecret(kPassword, password);
            co_await storing;
        } else {
            // Removes a password remembered earlier; otherwise reconnect would go on using it
            // against the user's choice.
            auto removing = deleteSecret(kPassword);
            co_await removing;
        }
        if (alive.expired()) co_return;
        if (outcome.value->needs2fa) {
            // busy_ is still cleared below, and submitCode continues from here with the same
            // email_.
            status_ = SessionStatus::needsCode;
        } else if (!outcome.value->accessToken) {
            fail(SessionErrorKind::noSession);
        } else {
            auto entering = signedIn(*outcome.value->accessToken);
            co_await entering;
            if (alive.expired()) co_return;
        }
    } else {
        failWith(outcome.error, SessionErrorKind::wrongCredentials, SessionErrorKind::signInFailed);
    }
    busy_ = false;
    notify();
}

QCoro::Task<> Session::submitCode(std::string code) {
    const std::weak_ptr<int> alive = alive_;
    clearMessage();
    busy_ = true;
    notify();
    const auto api = api_;
    auto verifying = api->verify2fa(email_, trimmed(code));
    const auto outcome = co_await attempt<LoginResult>(verifying);
    if (alive.expired()) co_return;
    if (outcome) {
        if (outcome.value->trustedDeviceToken) {
            // signIn and reconnect send this token with their next login.
            auto storing = writeSecret(kTrustedDevice, *outcome.value->trustedDeviceToken);
            co_await storing;
            if (alive.expired()) co_return;
        }
        if (!outcome.value->accessToken) {
            fail(SessionErrorKind::noSession);
        } else {
            auto entering = signedIn(*outcome.value->accessToken);
            co_await entering;
            if (alive.expired()) co_return;
        }
    } else {
        // The status is left as it was, so after a wrong code the user can enter another without
        // signing in again.
        failWith(outcome.error, SessionErrorKind::wrongCode, SessionErrorKind::verifyFailed);
    }
    busy_ = false;
    notify();
}

void Session::backToSignIn() {
    status_ = SessionStatus::signedOut;
    clearMessage();
    notify();
}

void Session::setServer(const std::string& address) {
    server_ = withoutTrailingSlashes(trimmed(address));
    // A call of the old client may still be running; it ends on its own.
    makeApi();
    preferences_.setString(kServerKey, server_);
    notify();
}

QCoro::Task<> Session::signOut() {
    const std::weak_ptr<int> alive = alive_;
    stopRefresh();
    // A session the server has already dropped answers the logout with 401: no end to tell of.
    ending_ = true;
    const auto api = api_;
    auto leaving = api->logout();
    co_await leaving;
    if (alive.expired()) co_return;
    api_->accessToken.reset();
    auto removingToken = deleteSecret(kAccessToken);
    co_await removingToken;
    // Without the password reconnect has nothing to use, so signing out lasts. The trusted-device
    // token is kept and goes with the next login.
    auto removingPassword = deleteSecret(kPassword);
    co_await removingPassword;
    if (alive.expired()) co_return;
    status_ = SessionStatus::signedOut;
    ending_ = false;
    displayName_.clear();
    clearMessage();
    notify();
}

}  // namespace qz::app
