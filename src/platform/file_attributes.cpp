#include "platform/file_attributes.hpp"

#include <linux/fs.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include "platform/host.hpp"
#include "platform/os_calls.hpp"

namespace orvo {

namespace {

// Names of the extended attributes of the open file `fd`; none where the file system has none.
py::list xattr_names(py::handle fd) {
    try {
        return os_fn("listxattr")(fd);
    } catch (py::error_already_set& e) {
        if (is_error(e, {ENOTSUP, EOPNOTSUPP})) return py::list();
        throw;
    }
}

const char* const access_acl = "system.posix_acl_access";

// The inode flags a file's owner sets (chattr) and a new file would not have by itself.
// Immutable and append-only are left out: a file with them does not open for writing.
constexpr std::uint32_t carried_flags =
    FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL | FS_NOATIME_FL |
    FS_NOCOMP_FL | FS_JOURNAL_DATA_FL | FS_NOTAIL_FL | FS_NOCOW_FL | FS_DAX_FL | FS_PROJINHERIT_FL;

// The structure an ioctl of the file `fd` fills in (`request`), as bytes; none where the file
// system does not know that request.
template <class Answer>
std::optional<Answer> ioctl_get(py::handle fd, unsigned long request) {
    Answer answer{};
    py::bytes filled;
    try {
        filled = host_attr("fcntl", "ioctl")(
            fd, request, py::bytes(reinterpret_cast<const char*>(&answer), sizeof answer));
    } catch (py::error_already_set& e) {
        if (is_error(e, {ENOTTY, ENOTSUP, EOPNOTSUPP, EINVAL, ENOSYS})) return std::nullopt;
        throw;
    }
    std::string bytes = filled;
    std::memcpy(&answer, bytes.data(), std::min(bytes.size(), sizeof answer));
    return answer;
}

template <class Value>
void ioctl_set(py::handle fd, unsigned long request, const Value& value) {
    host_attr("fcntl", "ioctl")(fd, request,
                                py::bytes(reinterpret_cast<const char*>(&value), sizeof value));
}

// Makes a value of the new file `fd` (read by `get`, written by `set`) what it is for `old`:
// false when it cannot. A file system that does not know the value has nothing to carry.
template <class Set>
bool carry(py::handle fd, py::handle old, std::optional<std::uint32_t> (*get)(py::handle),
           Set set) {
    std::optional<std::uint32_t> wanted = get(old);
    if (!wanted) return true;
    std::optional<std::uint32_t> now = get(fd);
    if (!now) return *wanted == 0;
    if (*now == *wanted) return true;
    set(fd, *wanted);
    now = get(fd);
    return now && *now == *wanted;
}

// The carried inode flags of `fd` (the flags argument is an int, whatever the request says).
std::optional<std::uint32_t> carried_flags_of(py::handle fd) {
    auto flags = ioctl_get<std::uint32_t>(fd, FS_IOC_GETFLAGS);
    if (flags) *flags &= carried_flags;
    return flags;
}

// Gives `fd` the carried flags of `old`, those a new file inherits from its directory included.
bool carry_flags(py::handle fd, py::handle old) {
    return carry(fd, old, carried_flags_of, [](py::handle file, std::uint32_t to) {
        auto flags = ioctl_get<std::uint32_t>(file, FS_IOC_GETFLAGS);
        ioctl_set(file, FS_IOC_SETFLAGS, (flags.value_or(0) & ~carried_flags) | to);
    });
}

// The project (of project quotas) of `fd`.
std::optional<std::uint32_t> project_of(py::handle fd) {
    auto attributes = ioctl_get<fsxattr>(fd, FS_IOC_FSGETXATTR);
    if (!attributes) return std::nullopt;
    return attributes->fsx_projid;
}

bool carry_project(py::handle fd, py::handle old) {
    return carry(fd, old, project_of, [](py::handle file, std::uint32_t to) {
        auto attributes = ioctl_get<fsxattr>(file, FS_IOC_FSGETXATTR);
        if (!attributes) return;
        attributes->fsx_projid = to;
        ioctl_set(file, FS_IOC_FSSETXATTR, *attributes);
    });
}

long permission_bits(py::handle status) { return status.attr("st_mode").cast<long>() & 07777; }

}  // namespace

bool carry_attributes(py::handle fd, py::handle old, py::handle status) {
    try {
        // The owner first: a change of owner clears set-id bits that the mode gives later.
        py::object uid = status.attr("st_uid"), gid = status.attr("st_gid");
        py::object now = os_fn("fstat")(fd);
        if (uid.not_equal(py::object(now.attr("st_uid"))) ||
            gid.not_equal(py::object(now.attr("st_gid"))))
            os_fn("fchown")(fd, uid, gid);
        py::list names = xattr_names(old);
        for (py::handle name : names) os_fn("setxattr")(fd, name, os_fn("getxattr")(old, name));
        // An access ACL inherited from the directory would grant what the old file did not.
        if (!names.contains(access_acl) && xattr_names(fd).contains(access_acl))
            os_fn("removexattr")(fd, access_acl);
        if (!carry_flags(fd, old) || !carry_project(fd, old)) return false;
        long mode = permission_bits(status);
        os_fn("fchmod")(fd, mode);
        // A set-group-id bit is dropped silently for a group this process is not in.
        return permission_bits(os_fn("fstat")(fd)) == mode;
    } catch (py::error_already_set& e) {
        if (error_number(e) != 0) return false;
        throw;
    }
}

}  // namespace orvo
