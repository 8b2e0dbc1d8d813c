#include "base/host.hpp"

#include "base/file.hpp"
#include "base/utf8.hpp"

#include <unistd.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <vector>

#ifdef __APPLE__
#include <uuid/uuid.h>
#endif

namespace qz::base {

namespace {

std::mutex override_mutex;
const HostIdentityOverride* current_override = nullptr;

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

std::string system_machine_id() {
#ifdef __APPLE__
    uuid_t uuid{};
    const timespec wait{1, 0};
    if (gethostuuid(uuid, &wait) != 0) return {};
    uuid_string_t text{};
    uuid_unparse_lower(uuid, text);
    return text;
#else
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        try {
            std::string id = trim(read_regular_file(path, {.max_size = 4096}));
            if (!id.empty() && is_valid_utf8(id)) return id;
        } catch (const std::exception&) {
            // the next place, or none
        }
    }
    return {};
#endif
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

std::string machine_id() {
    {
        std::lock_guard lock(override_mutex);
        for (auto* o = current_override; o; o = o->previous_)
            if (o->machine_) return *o->machine_;
    }
    static const std::string id = system_machine_id();
    return id;
}

}  // namespace qz::base
