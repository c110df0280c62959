/*
 * Opens, locks and re-checks a file this process knows, so that a change lands only on the file it
 * last read or wrote. FileChange::begin pins the name without following links and, for a link, its
 * target too, then opens the target for writing and takes its exclusive flock out of the wait
 * budget. Under the lock it checks the link count, the birth, the name's entry and target, and the
 * whole text, and the resulting FileChange keeps the pinned entry and the open descriptor.
 */
#include "platform/known_file.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/host.hpp"
#include "platform/os_calls.hpp"

namespace orvo {

namespace {

// Whether the name `path` (encoded) is the entry `entry` and, through links, the file `file`.
bool names(const std::string& path, FileIdentity entry, FileIdentity file) {
    struct stat status;
    // lstat looks at the name's own entry, so a link is compared as the link itself.
    if (::lstat(path.c_str(), &status) != 0 || FileIdentity{status.st_dev, status.st_ino} != entry)
        return false;
    if (entry == file) return true;
    return ::stat(path.c_str(), &status) == 0 && FileIdentity{status.st_dev, status.st_ino} == file;
}

}  // namespace

std::string read_all(int fd, py::handle path) {
    std::string text;
    int error = 0;
    {
        py::gil_scoped_release unlocked;
        char buffer[8192];
        // pread from an explicit offset starting at zero reads the whole file whatever the
        // descriptor's position; EINTR retries at the same offset.
        for (off_t at = 0;;) {
            ssize_t got = ::pread(fd, buffer, sizeof buffer, at);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                error = errno;
                break;
            }
            if (got == 0) break;
            text.append(buffer, std::size_t(got));
            at += got;
        }
    }
    if (error != 0) raise_os_error(error, path);
    return text;
}

std::optional<FileChange> FileChange::begin(const KnownFile& known, const WaitBudget& budget) {
    std::optional<PinnedFile> entry = PinnedFile::pin(known.path, false), target;
    if (!entry || S_ISLNK(entry->status().st_mode) != known.link) return std::nullopt;
    if (known.link) target = PinnedFile::pin(known.path, true);
    const PinnedFile* file = known.link ? (target ? &*target : nullptr) : &*entry;
    if (!file || !file->is_regular() || file->identity() != known.identity) return std::nullopt;
    std::optional<OwnedFd> fd = file->open(O_RDWR, known.path, budget);
    if (!fd) return std::nullopt;
    lock_bounded(fd->get(), LOCK_EX, known.path, budget);
    // Under the lock: no other change of this package can come between these checks and what
    // the caller does next.
    struct stat status;
    if (::fstat(fd->number(), &status) != 0) raise_os_error(errno, known.path);
    // No links left means the file was removed; another birth means its inode number now belongs
    // to a different file.
    if (status.st_nlink == 0 || birth_of(fd->number()) != known.birth ||
        !names(encoded_path(known.path), entry->identity(), known.identity) ||
        read_all(fd->number(), known.path) != known.text)
        return std::nullopt;
    return FileChange(std::move(*entry), std::move(*fd), known.identity);
}

bool FileChange::named_by(py::handle path) const {
    return names(encoded_path(path), entry_.identity(), file_);
}

void FileChange::unlock() const {
    if (::flock(fd_.number(), LOCK_UN) != 0) raise_os_error(errno, py::none());
}

}  // namespace orvo
