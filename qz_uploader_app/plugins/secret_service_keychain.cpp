/*
 * Turns each keychain call into one QtKeychain job and waits for it in a coroutine. read, write
 * and remove set up a job and pass it to run, which starts it and resumes once the finished signal
 * has completed the Completion. Each then judges the returned code itself, because a missing item
 * is a failure for write but not for read or remove.
 */
#include "qz_uploader_app/plugins/secret_service_keychain.hpp"

#include "qz_uploader_app/core/completion.hpp"

#include <qt6keychain/keychain.h>

namespace qz::app {
namespace {

// Runs the job to its end; the job deletes itself afterwards.
QCoro::Task<QKeychain::Error> run(QKeychain::Job* job, QString* errorText) {
    Completion<int> finished;
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    // Text and code are copied inside the signal, because the job may be deleted by the time the
    // wait resumes. Connecting before start keeps an early finish from being missed.
    QObject::connect(job, &QKeychain::Job::finished, job, [finished, job, errorText]() mutable {
        *errorText = job->errorString();
        finished.complete(static_cast<int>(job->error()));
    });
    job->start();
    const int error = co_await finished;
    co_return static_cast<QKeychain::Error>(error);
}

// Gives, for example, "keychain read of qz_access_token failed: " and the job's error text.
KeychainError failure(const char* what, const std::string& key, const QString& errorText) {
    return KeychainError(std::string("keychain ") + what + " of " + key + " failed: " + errorText.toStdString());
}

}  // namespace

SecretServiceKeychain::SecretServiceKeychain(std::string service) : service_(std::move(service)) {}

QCoro::Task<std::optional<std::string>> SecretServiceKeychain::read(std::string key) {
    auto* job = new QKeychain::ReadPasswordJob(QString::fromStdString(service_));
    job->setKey(QString::fromStdString(key));
    std::string value;
    // The job is gone once it has finished: take the secret inside its finished signal.
    QObject::connect(job, &QKeychain::Job::finished, job, [job, &value] { value = job->textData().toStdString(); });
    QString errorText;
    // run connects its own slot after the one above, and slots run in connection order, so `value`
    // is filled before the wait ends.
    auto running = run(job, &errorText);
    const QKeychain::Error error = co_await running;
    if (error == QKeychain::EntryNotFound) co_return std::nullopt;
    if (error != QKeychain::NoError) throw failure("read", key, errorText);
    co_return std::optional<std::string>(value);
}

QCoro::Task<> SecretServiceKeychain::write(std::string key, std::string value) {
    auto* job = new QKeychain::WritePasswordJob(QString::fromStdString(service_));
    job->setKey(QString::fromStdString(key));
    job->setTextData(QString::fromStdString(value));
    QString errorText;
    auto running = run(job, &errorText);
    const QKeychain::Error error = co_await running;
    if (error != QKeychain::NoError) throw failure("write", key, errorText);
}

QCoro::Task<> SecretServiceKeychain::remove(std::string key) {
    auto* job = new QKeychain::DeletePasswordJob(QString::fromStdString(service_));
    job->setKey(QString::fromStdString(key));
    QString errorText;
    auto running = run(job, &errorText);
    const QKeychain::Error error = co_await running;
    // A missing item counts as done, so a removal can be repeated.
    if (error != QKeychain::NoError && error != QKeychain::EntryNotFound) throw failure("delete", key, errorText);
}

}  // namespace qz::app
