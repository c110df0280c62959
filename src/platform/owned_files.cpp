/*
 * Owned descriptors and exclusively made files for a save. OwnedFd keeps the host's int together
 * with its number and closes the number with a plain close() on destruction or move-assignment;
 * close() is the variant that reports errors, and release() hands the descriptor to the host.
 * NewFile creates its file through the host's os.open, records device, inode and birth, and on
 * destruction unlinks the name only while lstat still shows that device and inode, unless
 * published() was called. open_temp retries random names, and write_all loops over short writes.
 */
#include "platform/owned_files.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/host.hpp"
#include "platform/os_calls.hpp"

namespace orvo {

OwnedFd::OwnedFd(py::object fd) : fd_(std::move(fd)), number_(fd_.cast<int>()) {}

// Takes ownership of a raw descriptor number from a system call, as PinnedFile does, and wraps it
// in a new host int.
OwnedFd::OwnedFd(int number)
    : fd_(py::reinterpret_steal<py::object>(PyLong_FromLong(number))), number_(number) {
    if (!fd_) {
        ::close(number);  // no destructor runs for an object not made
        throw py::error_already_set();
    }
}

// The moved-from owner is left with -1, so its destructor closes nothing.
OwnedFd::OwnedFd(OwnedFd&& other) noexcept
    : fd_(std::move(other.fd_)), number_(std::exchange(other.number_, -1)) {}

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
        // The descriptor held before is closed first; the self-check keeps a self-move from
        // closing its own descriptor.
        release_quietly();
        fd_ = std::move(other.fd_);
        number_ = std::exchange(other.number_, -1);
    }
    return *this;
}

OwnedFd::~OwnedFd() { release_quietly(); }

// Errors from close are ignored here because this runs in the destructor and in move-assignment,
// which must not throw.
void OwnedFd::release_quietly() noexcept {
    if (number_ >= 0) ::close(number_);
    number_ = -1;
}

void OwnedFd::close() {
    if (number_ < 0) return;
    // Closed by the system call itself, whatever it reports: no host call stands between.
    int number = std::exchange(number_, -1), result, error;
    {
        py::gil_scoped_release unlocked;
        result = ::close(number);
        error = errno;
    }
    if (result == 0) return;
    if (error != EINTR) raise_os_error(error, py::none());
    // An EINTR is not reported as a failure, since the descriptor is already gone; only a signal
    // handler that raises makes this call throw.
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// number_ is cleared before the host int is moved out, so neither the destructor nor close()
// touches the number afterwards.
py::object OwnedFd::release() {
    number_ = -1;
    return std::move(fd_);
}

FileBirth birth_of(int fd) {
    FileBirth birth;
    struct statx status;
    // statx on the descriptor itself (empty path); the mask check matters because a file system
    // may leave the birth time unfilled.
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &status) == 0 &&
        (status.stx_mask & STATX_BTIME) != 0) {
        birth.has_birth = true;
        birth.birth_sec = status.stx_btime.tv_sec;
        birth.birth_nsec = status.stx_btime.tv_nsec;
    }
    long generation = 0;  // the kernel writes an int into it
    if (::ioctl(fd, FS_IOC_GETVERSION, &generation) == 0) {
        birth.has_generation = true;
        // Only the low 32 bits are kept, the size of the int the kernel writes.
        birth.generation = static_cast<std::uint32_t>(generation);
    }
    return birth;
}

NewFile::NewFile(py::object path) : path_(std::move(path)), encoded_(orvo::encoded_path(path_)) {}

NewFile::NewFile(NewFile&& other) noexcept
    : path_(std::move(other.path_)),
      encoded_(std::move(other.encoded_)),
      fd_(std::move(other.fd_)),
      owned_(std::exchange(other.owned_, false)),
      device_(other.device_),
      inode_(other.inode_),
      birth_(other.birth_) {}

NewFile::~NewFile() {
    struct stat status;
    // lstat does not follow a link at the name; if another save renamed its own file over the
    // name, the inode differs and that file is left in place.
    if (owned_ && ::lstat(encoded_.c_str(), &status) == 0 && status.st_dev == device_ &&
        status.st_ino == inode_)
        ::unlink(encoded_.c_str());
}

void NewFile::create(int access, int mode) {
    // O_EXCL with O_NOFOLLOW fails on any existing name, including a symbolic link.
    fd_ = OwnedFd(os_fn("open")(path_, access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    struct stat status;
    if (::fstat(fd_.number(), &status) != 0) {
        int number = errno;
        ::unlink(encoded_.c_str());
        raise_os_error(number, path_);
    }
    device_ = status.st_dev;
    inode_ = status.st_ino;
    birth_ = birth_of(fd_.number());
    // owned_ is set only after device and inode are known, so the destructor compares against the
    // real file.
    owned_ = true;
}

void NewFile::fill(const py::bytes& data) {
    write_all(fd_.get(), data);
    // The data is synced before the close, and close() raises any late write error.
    os_fn("fsync")(fd_.get());
    fd_.close();
}

NewFile open_temp(py::handle dir, int mode) {
    for (int attempt = 1;; ++attempt) {
        py::str name =
            py::str(".orvo.") + py::str(os_fn("urandom")(8).attr("hex")()) + py::str(".tmp");
        py::object path = host_attr("os.path", "join")(dir, name);
        NewFile temp(path);
        try {
            temp.create(O_RDWR, mode);
            return temp;
        } catch (py::error_already_set& e) {
            // On a failed attempt, temp still has owned_ false, so its destructor removes nothing;
            // the 100th collision is raised.
            if (!e.matches(PyExc_FileExistsError) || attempt == 100) throw;
        }
    }
}

void write_all(py::handle fd, const py::bytes& data) {
    py::object rest = data;
    while (py::len(rest) > 0) {
        Py_ssize_t written = os_fn("write")(fd, rest).cast<Py_ssize_t>();
        if (written <= 0) raise_os_error(EIO, "the file took no more data", py::none());
        // Keeps the unwritten tail: with 10 bytes and 4 written, the next round writes bytes 4 to
        // 9.
        rest = rest[py::slice(written, py::len(rest), 1)];
    }
}

std::string encoded_path(py::handle path) {
    return host_attr("os", "fsencode")(path).cast<std::string>();
}

}  // namespace orvo
