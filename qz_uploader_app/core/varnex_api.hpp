#pragma once
// App's client of the Varnex server: sign-in, renewal and sign-out for the Session, and the
// project list, the recipe check and the day list for the setup page. JSON both ways, one
// time limit over each whole exchange, https with certificate checks (plain http only to a
// loopback address).
//
//   auto api = std::make_shared<VarnexApi>("https://api.varnex.example.com/");
//   api->accessToken = token;
//   auto listing = api->projects();
//   const std::vector<Project> projects = co_await listing;
//
// Failures: a status outside 2xx is an ApiException (status and the server's detail); no
// answer in time, no connection, a refused address, a redirect to another server ("Varnex
// redirected to another server: {host}": the token goes nowhere but to the server asked) or a
// certificate that does not verify is an UnreachableError; an answer of the wrong shape (nested
// deeper than json::MAX_JSON_DEPTH included) is a TypeError, unreadable JSON in a 2xx answer
// the parser's own error. Held by shared_ptr: a call keeps its client alive, so the Session
// may replace the client while a call of the old one is still running.

#include "qz_uploader_app/core/app_error.hpp"
#include "qz_uploader_app/core/json_read.hpp"
#include "qz_uploader_app/core/models.hpp"

#include <QCoroTask>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

class QNetworkAccessManager;
class QNetworkReply;

namespace qz::app {

//! The server answered with a status outside 2xx. Its text is `detail`, or "Varnex answered
//! {status}" when the detail is empty.
class ApiException : public AppError {
public:
    ApiException(int status, std::string detail);
    int status() const { return status_; }
    const std::string& detail() const { return detail_; }

private:
    int status_;
    std::string detail_;
};

//! No answer: a time-out, a connection or TLS failure, or an address this client refuses.
class UnreachableError : public AppError {
public:
    using AppError::AppError;
};

//! The detail when `error` says the server no longer takes the session: an ApiException with
//! status 401 (its detail), or a failure whose text holds "(401)" or "session_expired" (the
//! whole text: the core's refusals read so); nullopt for any other failure.
std::optional<std::string> sessionRefusal(const std::exception_ptr& error);

//! "QZ Ferrix (Linux)", the name this machine signs in with.
std::string deviceName();

//! The address without its trailing "/" characters.
std::string withoutTrailingSlashes(std::string address);

//! nullopt for an https address and for plain http to a loopback host; for any other the
//! refusal "only https addresses are used: {address}" (secrets never travel in the clear).
std::optional<std::string> refusedAddress(const std::string& address);
//! The refusal of an address: "only https addresses are used: {address}".
std::string addressRefusal(const std::string& address);

class VarnexApi : public std::enable_shared_from_this<VarnexApi> {
public:
    struct Options {
        std::chrono::milliseconds timeout{30'000};  //!< the whole exchange of one call
    };

    explicit VarnexApi(std::string baseUrl, Options options);
    explicit VarnexApi(std::string baseUrl) : VarnexApi(std::move(baseUrl), Options{}) {}
    ~VarnexApi();
    VarnexApi(const VarnexApi&) = delete;
    VarnexApi& operator=(const VarnexApi&) = delete;

    const std::string baseUrl;
    const std::string deviceName;
    //! The bearer token of authenticated calls; set and cleared by the Session.
    std::optional<std::string> accessToken;
    //! Runs with the server's detail when an authenticated call made with the token of now
    //! answers 401, before the call fails: the Session sets it, so any refusal of its token ends
    //! it, whoever made the call.
    std::function<void(const std::string& detail)> onSessionRefused;

    //! POST /auth/login without a bearer; the body names `trusted_device_token` only when one is given.
    QCoro::Task<LoginResult> login(std::string email, std::string password,
                                   std::optional<std::string> trustedDeviceToken);
    //! POST /auth/verify-2fa without a bearer.
    QCoro::Task<LoginResult> verify2fa(std::string email, std::string code);
    //! The renewed token; ApiException(500, "refresh returned no token") when the answer has none.
    QCoro::Task<std::string> refresh();
    //! The signed-in user's name ("first last"), else the e-mail.
    QCoro::Task<std::string> me();
    //! Never fails.
    QCoro::Task<> logout();
    //! Every project, 200 a page, sorted by name ignoring case.
    QCoro::Task<std::vector<Project>> projects();
    //! False when the server refuses (any ApiException).
    QCoro::Task<bool> hasRecipe(std::string projectId);
    //! The recipe's units; empty when the server refuses.
    QCoro::Task<std::vector<std::string>> projectUnits(std::string projectId);
    QCoro::Task<std::vector<ShootDay>> days(std::string projectId);
    //! Cuts running calls short (they fail as unreachable) and refuses later ones.
    void close();

    //! One exchange: the decoded 2xx answer (null for an empty body) or the failure above. A 401
    //! to a token that `accessToken` has replaced meanwhile is sent again once with the new one
    //! (`retried`); only a refusal of the token of now reaches onSessionRefused.
    QCoro::Task<Json> send(std::string method, std::string path, std::optional<Json> body,
                           std::vector<std::pair<std::string, std::string>> query, bool authenticated,
                           bool retried = false);

private:
    //! The recipe answer; nullopt when the server refuses.
    QCoro::Task<std::optional<Json>> recipeIfGranted(std::string projectId);

    Options options_;
    std::unique_ptr<QNetworkAccessManager> network_;
    bool closed_ = false;
};

}  // namespace qz::app
