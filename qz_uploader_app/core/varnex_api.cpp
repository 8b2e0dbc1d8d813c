/*
 * Sends the app's calls to Varnex as coroutines and turns the JSON answers into projects, days,
 * tokens and texts. Every public call goes through send, which checks the address, adds the
 * session's token, follows redirects under its own rules, limits the time and turns failures into
 * exceptions. The calls on top of it pick a path, check the answer's shape and read its members.
 * The token is shared state: send reads accessToken when a call starts and again after a 401,
 * while login, verify2fa and refresh return a new token without storing it. After close, send
 * refuses every further call.
 */
#include "qz_uploader_app/core/varnex_api.hpp"

#include "qz_uploader_app/core/completion.hpp"

#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringDecoder>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>

namespace qz::app {
namespace {

// Also the end test of the listing: a page with fewer entries is the last. With the page limit
// below, a listing stops at 100 * 200 = 20000 projects without an error.
constexpr int kPageSize = 200;
// A server that ignores `offset` would otherwise be asked for ever.
constexpr int kMaxPages = 100;
// Applies to error bodies that are not JSON, such as a proxy's HTML page; a JSON `detail` is kept
// whole.
constexpr std::size_t kDetailCharacters = 200;

// Whole seconds read as seconds: 30000 gives "30 s", 1500 gives "1500 ms".
std::string describe(std::chrono::milliseconds span) {
    if (span.count() % 1000 == 0) return std::to_string(span.count() / 1000) + " s";
    return std::to_string(span.count()) + " ms";
}

bool loopbackHost(const QString& host) {
    if (host.compare("localhost", Qt::CaseInsensitive) == 0) return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

// The body as UTF-8 by the answer's character set: the declared one, else UTF-8 for JSON and
// Latin-1 for anything else.
std::string decodeBody(const QByteArray& bytes, const QString& contentType) {
    const auto parts = contentType.split(';');
    const QString mediaType = parts.value(0).trimmed().toLower();
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QString part = parts[i].trimmed();
        if (!part.startsWith("charset=", Qt::CaseInsensitive)) continue;
        // 8 is the length of "charset=". The value may be quoted, so both charset=utf-8 and
        // charset="utf-8" give utf-8.
        QString name = part.mid(8).trimmed();
        if (name.size() >= 2 && name.startsWith('"') && name.endsWith('"')) name = name.mid(1, name.size() - 2);
        QStringDecoder decoder(name.toLatin1().constData());
        // A character set Qt does not know is passed over, and the defaults below decide.
        if (decoder.isValid()) {
            const QString text = decoder.decode(bytes);
            return text.toStdString();
        }
    }
    if (mediaType == "application/json" || mediaType.endsWith("+json")) return QString::fromUtf8(bytes).toStdString();
    return QString::fromLatin1(bytes).toStdString();
}

Json parseAnswer(const std::string& text) {
    return json::parse(text);
}

// Scheme, host and port: what a request's headers are meant for.
bool sameOrigin(const QUrl& a, const QUrl& b) {
    const QString scheme = a.scheme().toLower();
    // One default port serves both sides because the schemes must be equal anyway; an https
    // address without a port thus matches the same host with :443.
    const int defaultPort = scheme == "https" ? 443 : 80;
    return scheme == b.scheme().toLower() && a.host().compare(b.host(), Qt::CaseInsensitive) == 0 &&
           a.port(defaultPort) == b.port(defaultPort);
}

// The text for a failed call: the start of a body that is not JSON, the `detail` of a JSON object
// (as it stands if text, else through textOf), or empty. Empty makes ApiException fall back to
// naming the status.
std::string errorDetail(const std::string& text) {
    Json value;
    try {
        value = parseAnswer(text);
    } catch (const std::exception&) {
        return json::firstCharacters(text, kDetailCharacters);
    }
    if (!value.is_object()) return "";
    const Json* detail = json::given(value, "detail");
    if (!detail) return "";
    return detail->is_string() ? detail->get<std::string>() : json::textOf(*detail);
}

const Json& requireObject(const Json& answer, const char* call) {
    if (!answer.is_object()) throw TypeError(std::string("the answer to ") + call + " is not an object");
    return answer;
}

// A token member: text or none; an empty text is none.
std::optional<std::string> tokenOf(const Json& answer, std::string_view key) {
    // A value of another type, such as a number, counts as no token too.
    const Json* value = json::given(answer, key);
    if (!value || !value->is_string() || value->get_ref<const std::string&>().empty()) return std::nullopt;
    return value->get<std::string>();
}

std::string trimmed(const std::string& text) {
    return QString::fromStdString(text).trimmed().toStdString();
}

// Keeps an id within one path segment: "a/b" becomes "a%2Fb" and cannot reach another path.
std::string segment(const std::string& value) {
    return QUrl::toPercentEncoding(QString::fromStdString(value)).toStdString();
}

// What the reply's handlers tell the waiting send. It is held by shared_ptr, because the handlers
// and the coroutine may end in either order. `timedOut` and `refused` are set before the abort
// that finishes the reply, so they are settled when the wait ends.
struct Exchange {
    Completion<int> finished;
    bool timedOut = false;
    std::optional<std::string> refused;
};

}  // namespace

ApiException::ApiException(int status, std::string detail)
    : AppError(detail.empty() ? "Varnex answered " + std::to_string(status) : detail),
      status_(status),
      detail_(std::move(detail)) {}

// Tells whether an error means the session is over, and with which text. A 401 ApiException gives
// its detail, which may be empty, so test the optional and not the text. Any other standard
// exception counts if its message contains "(401)" or "session_expired".
std::optional<std::string> sessionRefusal(const std::exception_ptr& error) {
    if (!error) return std::nullopt;
    std::string text;
    try {
        std::rethrow_exception(error);
    } catch (const ApiException& e) {
        if (e.status() == 401) return e.detail();
        text = e.what();
    } catch (const std::exception& e) {
        text = e.what();
    } catch (...) {
        return std::nullopt;
    }
    if (text.find("(401)") != std::string::npos || text.find("session_expired") != std::string::npos) return text;
    return std::nullopt;
}

std::string deviceName() {
    return "QZ Ferrix (Linux)";
}

// Paths here begin with '/', so a slash kept at the end would be doubled when the two are joined.
std::string withoutTrailingSlashes(std::string address) {
    while (!address.empty() && address.back() == '/') address.pop_back();
    return address;
}

// A value means refused, nullopt means the address may be used. https needs a host; plain http
// passes for this machine alone, since tokens and passwords would otherwise travel unencrypted.
std::optional<std::string> refusedAddress(const std::string& address) {
    const QUrl url(QString::fromStdString(address));
    const QString scheme = url.scheme().toLower();
    if (scheme == "https" && !url.host().isEmpty()) return std::nullopt;
    if (scheme == "http" && loopbackHost(url.host())) return std::nullopt;
    return addressRefusal(address);
}

std::string addressRefusal(const std::string& address) {
    return "only https addresses are used: " + address;
}

VarnexApi::VarnexApi(std::string address, Options options)
    : baseUrl(withoutTrailingSlashes(std::move(address))),
      deviceName(qz::app::deviceName()),
      options_(options),
      network_(std::make_unique<QNetworkAccessManager>()) {
    // Redirects are checked one by one against the address rule below.
    network_->setRedirectPolicy(QNetworkRequest::UserVerifiedRedirectPolicy);
}

VarnexApi::~VarnexApi() {
    close();
    // The last reference may go inside a reply's own signal: the manager and its replies go
    // once that has returned.
    if (network_) network_.release()->deleteLater();
}

void VarnexApi::close() {
    // Set before the aborts, so that a call started while they run is already refused.
    closed_ = true;
    if (!network_) return;
    // The manager is the parent of the replies it creates, so this reaches every exchange still
    // running. Each abort finishes its reply, which ends the wait in send.
    for (auto* reply : network_->findChildren<QNetworkReply*>())
        if (reply->isRunning()) reply->abort();
}

// The arguments are taken by value because the coroutine outlives the caller's expression. Throws
// UnreachableError when there is no usable answer and ApiException for a status outside 200 to
// 299; an answer that does not parse throws out of parseAnswer.
QCoro::Task<Json> VarnexApi::send(std::string method, std::string path, std::optional<Json> body,
                                  std::vector<std::pair<std::string, std::string>> query, bool authenticated,
                                  bool retried) {
    // A call keeps its client alive when the Session drops it meanwhile.
    const auto keep = weak_from_this().lock();
    const std::string address = baseUrl + path;
    if (closed_) throw UnreachableError("the connection to Varnex is closed");
    if (refusedAddress(address)) throw UnreachableError(addressRefusal(baseUrl));
    QUrl url(QString::fromStdString(address));
    if (!query.empty()) {
        QUrlQuery items;
        for (const auto& [name, value] : query)
            items.addQueryItem(QString::fromStdString(name), QString::fromStdString(value));
        url.setQuery(items);
    }

    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    request.setRawHeader("Accept", "application/json");
    // The token this call carries: a refusal of it ends the session only while it is the session's.
    const std::optional<std::string> sentWith = authenticated ? accessToken : std::nullopt;
    if (sentWith) request.setRawHeader("Authorization", ("Bearer " + *sentWith).c_str());
    // The limit below covers the whole exchange; this one would only count silence.
    request.setTransferTimeout(0);

    QNetworkReply* reply = nullptr;
    if (method == "GET") {
        reply = network_->get(request);
    } else {
        // A call without a body sends "{}". Bytes that are not valid UTF-8 are replaced, where
        // dump would otherwise throw.
        const std::string bytes = (body ? *body : Json::object()).dump(-1, ' ', false, Json::error_handler_t::replace);
        reply =
            network_->sendCustomRequest(request, QByteArray::fromStdString(method), QByteArray::fromStdString(bytes));
    }
    const auto exchange = std::make_shared<Exchange>();
    const bool wasHttps = url.scheme().compare("https", Qt::CaseInsensitive) == 0;
    // `url` stays the address the call was made to, so in a chain of redirects each hop is
    // measured against the first address and not the previous hop.
    QObject::connect(reply, &QNetworkReply::redirected, reply, [reply, exchange, wasHttps, url](const QUrl& to) {
        const std::string target = to.toString().toStdString();
        auto refused = refusedAddress(target);
        // http to this machine passes the address rule, but a call that began on https must not
        // drop to it.
        if (!refused && wasHttps && to.scheme().compare("https", Qt::CaseInsensitive) != 0)
            refused = addressRefusal(target);
        // Qt sends the request's headers, the bearer token among them, on to the new address:
        // only the server the call was made to may have them.
        if (!refused && !sameOrigin(url, to))
            refused = "Varnex redirected to another server: " + to.host().toStdString();
        if (refused) {
            exchange->refused = std::move(refused);
            reply->abort();
            return;
        }
        // Under the user-verified policy Qt waits for this signal before it follows the redirect.
        emit reply->redirectAllowed();
    });
    // A child of the reply, so it goes with it.
    auto* limit = new QTimer(reply);
    limit->setSingleShot(true);
    QObject::connect(limit, &QTimer::timeout, reply, [reply, exchange] {
        exchange->timedOut = true;
        reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, exchange, limit] {
        limit->stop();
        exchange->finished.complete(0);
        reply->deleteLater();
    });
    limit->start(options_.timeout);
    co_await exchange->finished;

    // Both cases end in an abort, so they are looked at before the reply's own status and error,
    // which would hide the real reason.
    if (exchange->refused) throw UnreachableError(*exchange->refused);
    if (exchange->timedOut) throw UnreachableError("Varnex did not answer within " + describe(options_.timeout));
    // The reply is already due for deletion, so status, header and body must be read before the
    // next co_await.
    const QVariant statusCode = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // No status means no HTTP answer came, for instance a failed connection or TLS handshake. A
    // 404 has a status and becomes an ApiException below.
    if (!statusCode.isValid()) throw UnreachableError(reply->errorString().toStdString());
    const int status = statusCode.toInt();
    const std::string text = decodeBody(reply->readAll(), reply->header(QNetworkRequest::ContentTypeHeader).toString());
    if (status < 200 || status > 299) {
        ApiException failure(status, errorDetail(text));
        // A 401 to login or verify2fa concerns what was typed, not the session, so it goes
        // straight to the caller.
        if (status == 401 && authenticated) {
            // Made with a token the session has since replaced (a sign-out and a new sign-in
            // while it ran): that token's refusal is this call's alone; it goes again, once,
            // with the session's token of now.
            if (accessToken && sentWith != accessToken && !retried) {
                auto again = send(std::move(method), std::move(path), std::move(body), std::move(query), true, true);
                co_return co_await again;
            }
            // Sent with token A while the session now holds B: not reported. After a sign-out the
            // session's token is empty, so a late refusal of A is not reported either. The
            // callback is copied first, so it may replace the member while it runs.
            if (sentWith == accessToken)
                if (const auto refused = onSessionRefused) refused(failure.detail());
        }
        throw failure;
    }
    // An empty body gives a null Json: requireObject rejects it, while projects and days read it
    // as an empty list.
    if (text.empty()) co_return Json();
    co_return parseAnswer(text);
}

// Either needsCode, after which verify2fa takes the same email with the code, or a result whose
// token may be missing; the caller has to check for it.
QCoro::Task<LoginResult> VarnexApi::login(std::string email, std::string password,
                                          std::optional<std::string> trustedDeviceToken) {
    const auto keep = weak_from_this().lock();
    Json body = Json::object();
    body["email"] = email;
    body["password"] = password;
    if (trustedDeviceToken) body["trusted_device_token"] = *trustedDeviceToken;
    body["device_name"] = deviceName;
    auto call = send("POST", "/auth/login", std::move(body), {}, false);
    const Json answer = co_await call;
    requireObject(answer, "login");
    if (json::text(answer, "action") == "2fa_required") co_return LoginResult::needsCode();
    co_return LoginResult{tokenOf(answer, "access_token"), false, std::nullopt};
}

QCoro::Task<LoginResult> VarnexApi::verify2fa(std::string email, std::string code) {
    const auto keep = weak_from_this().lock();
    Json body = Json::object();
    body["email"] = email;
    body["code"] = code;
    body["device_name"] = deviceName;
    auto call = send("POST", "/auth/verify-2fa", std::move(body), {}, false);
    const Json answer = co_await call;
    requireObject(answer, "verify-2fa");
    co_return LoginResult{tokenOf(answer, "access_token"), false, tokenOf(answer, "trusted_device_token")};
}

QCoro::Task<std::string> VarnexApi::refresh() {
    const auto keep = weak_from_this().lock();
    auto call = send("POST", "/auth/refresh", Json::object(), {}, true);
    const Json answer = co_await call;
    requireObject(answer, "refresh");
    const auto token = tokenOf(answer, "access_token");
    // The HTTP call itself succeeded; the 500 is set here so that callers meet a missing token as
    // a server failure.
    if (!token) throw ApiException(500, "refresh returned no token");
    co_return std::string(*token);
}

QCoro::Task<std::string> VarnexApi::me() {
    const auto keep = weak_from_this().lock();
    auto call = send("GET", "/auth/me", std::nullopt, {}, true);
    const Json answer = co_await call;
    requireObject(answer, "me");
    // The trim covers a missing half: an empty first name and "Doe" give "Doe", and two empty
    // names leave nothing, so the email stands in.
    const std::string name = trimmed(json::text(answer, "first_name") + " " + json::text(answer, "last_name"));
    if (!name.empty()) co_return std::string(name);
    co_return json::text(answer, "email");
}

QCoro::Task<> VarnexApi::logout() {
    const auto keep = weak_from_this().lock();
    auto call = send("POST", "/auth/logout", Json::object(), {}, true);
    // The outcome is dropped, so a failed sign-out does not reach the caller. A 401 can still call
    // onSessionRefused from within send, and accessToken is left as it is.
    const auto outcome = co_await attempt<Json>(call);
    (void)outcome;
}

QCoro::Task<std::vector<Project>> VarnexApi::projects() {
    const auto keep = weak_from_this().lock();
    std::vector<Project> all;
    std::size_t offset = 0;
    for (int page = 0; page < kMaxPages; ++page) {
        auto call = send("GET", "/projects", std::nullopt,
                         {{"limit", std::to_string(kPageSize)}, {"offset", std::to_string(offset)}}, true);
        const Json answer = co_await call;
        std::size_t count = 0;
        if (answer.is_array()) {
            for (const auto& item : answer) {
                if (!item.is_object()) throw TypeError("a project is not an object");
                all.push_back(Project::fromJson(item));
            }
            count = answer.size();
        }
        // 450 projects take pages of 200, 200 and 50. Exactly 400 take a third, empty page. An
        // answer that is not an array counts as 0 and ends the listing with what was collected.
        if (count < static_cast<std::size_t>(kPageSize)) break;
        offset += count;
    }
    // Names are lowercased once, not in every comparison, and paired with their index. The stable
    // sort leaves equal names in the server's order, and each index occurs once, so each project
    // is moved from once.
    std::vector<std::pair<QString, std::size_t>> keys;
    for (std::size_t i = 0; i < all.size(); ++i) keys.emplace_back(QString::fromStdString(all[i].name).toLower(), i);
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Project> sorted;
    sorted.reserve(all.size());
    for (const auto& [name, index] : keys) sorted.push_back(std::move(all[index]));
    co_return sorted;
}

// Turns any ApiException into nullopt, a 401 included, though send may already have reported that
// one to the session. Other errors, such as an unreachable server, are rethrown, so being offline
// is not mistaken for having no recipe.
QCoro::Task<std::optional<Json>> VarnexApi::recipeIfGranted(std::string projectId) {
    const auto keep = weak_from_this().lock();
    auto call = send("GET", "/projects/" + segment(projectId) + "/nimbara/recipe", std::nullopt, {}, true);
    const auto outcome = co_await attempt<Json>(call);
    if (outcome) co_return std::optional<Json>(*outcome.value);
    try {
        std::rethrow_exception(outcome.error);
    } catch (const ApiException&) {
        // No recipe, no rights or a server error: a project without a recipe.
        co_return std::nullopt;
    }
}

// True only for a boolean `exists` that is true; a text or a number does not count. No `keep` is
// needed, as the client is not touched after recipeIfGranted has started, and that call holds its
// own.
QCoro::Task<bool> VarnexApi::hasRecipe(std::string projectId) {
    auto call = recipeIfGranted(std::move(projectId));
    const auto recipe = co_await call;
    const Json* exists = recipe ? json::member(*recipe, "exists") : nullptr;
    co_return exists && exists->is_boolean() && exists->get<bool>();
}

// Empty both when there is no recipe and when its `units` is not an array; callers cannot tell
// these apart.
QCoro::Task<std::vector<std::string>> VarnexApi::projectUnits(std::string projectId) {
    auto call = recipeIfGranted(std::move(projectId));
    const auto recipe = co_await call;
    const Json* units = recipe ? json::member(*recipe, "units") : nullptr;
    std::vector<std::string> out;
    if (!units || !units->is_array()) co_return out;
    for (const auto& unit : *units) out.push_back(json::textOf(unit));
    co_return out;
}

// Unlike the recipe calls, an ApiException reaches the caller here. The days stay in the server's
// order, and one entry that is not an object fails the whole call.
QCoro::Task<std::vector<ShootDay>> VarnexApi::days(std::string projectId) {
    const auto keep = weak_from_this().lock();
    auto call = send("GET", "/projects/" + segment(projectId) + "/nimbara/days", std::nullopt, {}, true);
    const Json answer = co_await call;
    std::vector<ShootDay> out;
    if (!answer.is_array()) co_return out;
    for (const auto& item : answer) {
        if (!item.is_object()) throw TypeError("a day is not an object");
        out.push_back(ShootDay::fromJson(item));
    }
    co_return out;
}

}  // namespace qz::app
