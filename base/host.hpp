#pragma once
// The machine as records that say where they were made carry it: its network host name, and
// the stable identifier that stays when that name changes (a Mac renames itself "…-2" when the
// network has a twin).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz::base {

//! The host name the system reports (gethostname), "" when it cannot be read. Never throws.
std::string host_name();

//! This machine's stable identifier: /etc/machine-id (else /var/lib/dbus/machine-id) on Linux,
//! the platform UUID on macOS, trimmed. A machine where neither holds one (many container and
//! minimal images) makes one once and keeps it: 32 random hex digits in MADE_MACHINE_ID of this
//! user's private state folder (base::private_state_dir), never on a file system other machines
//! mount (base::on_network_volume), so no two machines share it. "" when none can be read or
//! made. Never throws.
std::string machine_id();

//! The file of the private state folder that keeps the identifier a machine without one made.
inline constexpr std::string_view MADE_MACHINE_ID = "machine-id";

//! While it lives, machine_id() looks for the system's identifier in `files` (in order) instead
//! of the machine's own places, and nothing of it is kept between calls: how tests play a machine
//! without an identifier without touching this one. Process-wide; guards nest.
class MachineIdSources {
public:
    explicit MachineIdSources(std::vector<std::filesystem::path> files);
    ~MachineIdSources();
    MachineIdSources(const MachineIdSources&) = delete;
    MachineIdSources& operator=(const MachineIdSources&) = delete;

private:
    std::vector<std::filesystem::path> files_;
    const MachineIdSources* previous_;
    friend std::string machine_id();
};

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
