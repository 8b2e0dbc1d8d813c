#pragma once
// The keychain store on this platform: QtKeychain on the Secret Service (GNOME Keyring,
// KWallet's service), one item per key under one service name. There is no plain-text
// fallback: without a Secret Service every job fails, and so does each call here.
//
//   SecretServiceKeychain keychain;      // service "QZ Ferrix"
//   co_await keychain.write("qz_access_token", token);

#include "qz_uploader_app/core/app_error.hpp"
#include "qz_uploader_app/core/platform.hpp"

#include <stdexcept>
#include <string>

namespace qz::app {

//! A failure of the platform's secret store; its text names the key, never a secret.
class KeychainError : public AppError {
public:
    using AppError::AppError;
};

class SecretServiceKeychain : public KeychainStore {
public:
    explicit SecretServiceKeychain(std::string service = "QZ Ferrix");

    //! nullopt when there is no item for the key; KeychainError when the store fails.
    QCoro::Task<std::optional<std::string>> read(std::string key) override;
    QCoro::Task<> write(std::string key, std::string value) override;
    //! Removing a key that has no item succeeds.
    QCoro::Task<> remove(std::string key) override;
    const std::string& service() const { return service_; }

private:
    std::string service_;
};

}  // namespace qz::app
