#include "base/host.hpp"

#include "base/file.hpp"
#include "base/file_lock.hpp"
#include "base/utf8.hpp"
#include "base/volume.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

#ifdef __APPLE__
#include <uuid/uuid.h>
#endif

namespace qz::base {

namespace {

std::mutex override_mutex;
const HostIdentityOverride* current_override = nullptr;
const MachineIdSources* current_sources = nullptr;

std::string system_host_name() {
#ifdef HOST_NAME_MAX
    std::vector<char> buffer(HOST_NAME_MAX + 2, '\0');
#else
    std::vector<char> buffer(257, '\0');
#endif
    if (gethostname(buffer.data(), buffer.size() - 1) != 0) return {};
    // Truncated names need not be terminated.
    buffer.back() = '\0';
    return std::string(buffer.data(), std::strlen(buffer.data()));
}

// The identifier the system keeps in one of `files`, trimmed; "" when none holds one.
std::string listed_machine_id(const std::vector<std::filesystem::path>& files) {
    for (const auto& path : files) {
        try {
            std::string id = trim(read_regular_file(path, {.max_size = 4096}));
            if (!id.empty() && is_valid_utf8(id)) return id;
        } catch (const std::exception&) {
            // the next place, or none
        }
    }
    return {};
}

std::string system_machine_id() {
#ifdef __APPLE__
    uuid_t uuid{};
    const timespec wait{1, 0};
    if (gethostuuid(uuid, &wait) != 0) return {};
    uuid_string_t text{};
    uuid_unparse_lower(uuid, text);
    return text;
#else
    return listed_machine_id({"/etc/machine-id", "/var/lib/dbus/machine-id"});
#endif
}

bool made_id_shape(std::string_view id) {
    return id.size() == 32 &&
           std::ranges::all_of(id, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The identifier this machine made for itself, made now when there is none: written under a
// name of its own, then linked into place, so two processes making it at once agree on the
// first one. "" when the state folder cannot hold it.
std::string made_machine_id() {
    try {
        const std::filesystem::path dir = private_state_dir();
        if (on_network_volume(dir)) return {};
        const std::filesystem::path path = dir / std::string(MADE_MACHINE_ID);
        for (int attempt = 0; attempt < 3; ++attempt) {
            try {
                const std::string id = trim(read_regular_file(path, {.max_size = 4096, .follow_links = false}));
                if (made_id_shape(id)) return id;
                // Not an identifier this system wrote: nothing can rest on it, a new one is made.
                std::filesystem::remove(path);
            } catch (const std::exception&) {
                std::error_code ec;
                if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
                    std::filesystem::remove(path, ec);
                    if (ec) return {};
                }
            }
            std::random_device random;
            std::string id;
            for (int i = 0; i < 4; ++i) id += fmt::format("{:08x}", std::uint32_t(random()));
            const std::filesystem::path mine = fmt::format("{}.{}.tmp", path.string(), ::getpid());
            write_file_atomic(mine, id + "\n", {.mode = 0600, .private_file = true});
            const int linked = ::link(mine.c_str(), path.c_str());
            const int err = errno;
            std::error_code ec;
            std::filesystem::remove(mine, ec);
            if (linked == 0) return id;
            if (err != EEXIST) return {};
        }
    } catch (const std::exception&) {
    }
    return {};
}
}  // namespace

HostIdentityOverride::HostIdentityOverride(std::optional<std::string> host, std::optional<std::string> machine)
    : host_(std::move(host)), machine_(std::move(machine)) {
    std::lock_guard lock(override_mutex);
    previous_ = current_override;
    current_override = this;
}

HostIdentityOverride::~HostIdentityOverride() {
    std::lock_guard lock(override_mutex);
    current_override = previous_;
}

std::string host_name() {
    {
        std::lock_guard lock(override_mutex);
        for (auto* o = current_override; o; o = o->previous_)
            if (o->host_) return *o->host_;
    }
    return system_host_name();
}

MachineIdSources::MachineIdSources(std::vector<std::filesystem::path> files) : files_(std::move(files)) {
    std::lock_guard lock(override_mutex);
    previous_ = current_sources;
    current_sources = this;
}

MachineIdSources::~MachineIdSources() {
    std::lock_guard lock(override_mutex);
    current_sources = previous_;
}

std::string machine_id() {
    std::optional<std::vector<std::filesystem::path>> sources;
    {
        std::lock_guard lock(override_mutex);
        for (auto* o = current_override; o; o = o->previous_)
            if (o->machine_) return *o->machine_;
        if (current_sources) sources = current_sources->files_;
    }
    if (sources) {
        std::string id = listed_machine_id(*sources);
        return id.empty() ? made_machine_id() : id;
    }
    // Kept once found: the identifier does not change while the process runs.
    static std::mutex found_mutex;
    static std::string found;
    std::lock_guard lock(found_mutex);
    if (found.empty()) found = system_machine_id();
    if (found.empty()) found = made_machine_id();
    return found;
}

}  // namespace qz::base
