#pragma once
// The machine as records that say where they were made carry it: its network host name, and
// the stable identifier that stays when that name changes (a Mac renames itself "…-2" when the
// network has a twin).

#include <optional>
#include <string>

namespace qz::base {

//! The host name the system reports (gethostname), "" when it cannot be read. Never throws.
std::string host_name();

//! This machine's stable identifier: /etc/machine-id (else /var/lib/dbus/machine-id) on Linux,
//! the platform UUID on macOS, trimmed; "" when none can be read. Never throws.
std::string machine_id();

//! While it lives, host_name() and machine_id() give these instead of the machine's own (each
//! one that is set): how tests play a renamed machine, or another one, without touching this
//! one. Process-wide; guards nest, the innermost holding.
class HostIdentityOverride {
public:
    HostIdentityOverride(std::optional<std::string> host, std::optional<std::string> machine);
    ~HostIdentityOverride();
    HostIdentityOverride(const HostIdentityOverride&) = delete;
    HostIdentityOverride& operator=(const HostIdentityOverride&) = delete;

private:
    std::optional<std::string> host_;
    std::optional<std::string> machine_;
    const HostIdentityOverride* previous_;
    friend std::string host_name();
    friend std::string machine_id();
};

}  // namespace qz::base
