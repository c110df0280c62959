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

// The flags argument of the flags ioctls is an int, whatever their request numbers say.
py::bytes flag_buffer(std::uint32_t flags) {
    char buffer[sizeof flags];
    std::memcpy(buffer, &flags, sizeof flags);
    return py::bytes(buffer, sizeof flags);
}

// The inode flags of `fd`; none where the file system keeps none.
std::optional<std::uint32_t> inode_flags(py::handle fd) {
    py::bytes answer;
    try {
        answer = host_attr("fcntl", "ioctl")(fd, FS_IOC_GETFLAGS, flag_buffer(0));
    } catch (py::error_already_set& e) {
        if (is_error(e, {ENOTTY, ENOTSUP, EOPNOTSUPP, EINVAL, ENOSYS})) return std::nullopt;
        throw;
    }
    std::string bytes = answer;
    std::uint32_t flags = 0;
    std::memcpy(&flags, bytes.data(), std::min(bytes.size(), sizeof flags));
    return flags;
}

// Gives `fd` the carried flags of `old`, those a new file inherits from its directory included.
bool carry_flags(py::handle fd, py::handle old) {
    std::optional<std::uint32_t> wanted = inode_flags(old);
    if (!wanted) return true;  // a file system without flags
    std::optional<std::uint32_t> now = inode_flags(fd);
    if (!now) return (*wanted & carried_flags) == 0;
    if ((*now & carried_flags) == (*wanted & carried_flags)) return true;
    std::uint32_t flags = (*now & ~carried_flags) | (*wanted & carried_flags);
    host_attr("fcntl", "ioctl")(fd, FS_IOC_SETFLAGS, flag_buffer(flags));
    now = inode_flags(fd);
    return now && (*now & carried_flags) == (*wanted & carried_flags);
}

long mode_of(py::handle status) { return status.attr("st_mode").cast<long>() & 07777; }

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
        if (!carry_flags(fd, old)) return false;
        long mode = mode_of(status);
        os_fn("fchmod")(fd, mode);
        // A set-group-id bit is dropped silently for a group this process is not in.
        return mode_of(os_fn("fstat")(fd)) == mode;
    } catch (py::error_already_set& e) {
        if (error_number(e) != 0) return false;
        throw;
    }
}

}  // namespace orvo
