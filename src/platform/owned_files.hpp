// Descriptors and new files that one save owns. Their destructors release them with plain system
// calls, so no error, interrupt or early return leaves a descriptor open or a half-made file
// behind.
#pragma once

#include <pybind11/pybind11.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace orvo {
namespace py = pybind11;

// A file by device and inode number.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity& other) const {
        return device == other.device && inode == other.inode;
    }
    bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

// What tells a file apart from a later one given its inode number: its birth time and inode
// generation, each where the file system gives it.
struct FileBirth {
    bool has_birth = false;
    std::int64_t birth_sec = 0;
    std::uint32_t birth_nsec = 0;
    bool has_generation = false;
    std::uint32_t generation = 0;
    bool operator==(const FileBirth& other) const {
        return has_birth == other.has_birth && birth_sec == other.birth_sec &&
               birth_nsec == other.birth_nsec && has_generation == other.has_generation &&
               generation == other.generation;
    }
    bool operator!=(const FileBirth& other) const { return !(*this == other); }
};

// The birth of the open file `fd` (not an O_PATH descriptor).
FileBirth birth_of(int fd);

// An open descriptor (the host's int), closed when its owner goes unless closed before.
class OwnedFd {
  public:
    OwnedFd() = default;
    explicit OwnedFd(py::object fd);
    explicit OwnedFd(int number);
    OwnedFd(OwnedFd&& other) noexcept;
    OwnedFd& operator=(OwnedFd&& other) noexcept;
    ~OwnedFd();

    py::handle get() const { return fd_; }
    int number() const { return number_; }
    // Closes the descriptor, once, without the GIL; an error closing (a late write error) raises
    // the host's OSError, an interrupt that came meanwhile its exception. The descriptor is gone
    // either way.
    void close();
    // Hands the descriptor over: the host int is returned, and this owner no longer closes it.
    py::object release();

  private:
    void release_quietly() noexcept;
    py::object fd_;
    int number_ = -1;
};

// A file this save created exclusively (a temporary file, or the table's own name where there are
// no hard links): closed and removed when its owner goes, unless `published()` says its name now
// belongs to the table. The name is removed only while it still names that very file (another
// save may have renamed its own file over it).
class NewFile {
  public:
    explicit NewFile(py::object path);
    NewFile(NewFile&& other) noexcept;
    ~NewFile();

    const py::object& path() const { return path_; }
    const std::string& encoded_path() const { return encoded_; }
    py::handle fd() const { return fd_.get(); }
    FileIdentity identity() const { return {device_, inode_}; }
    // When it was made, as birth_of tells it (known_file.hpp).
    const FileBirth& birth() const { return birth_; }

    // Creates the file, exclusively and without following a link, opened with `access` (O_RDWR,
    // O_WRONLY); raises the host's error, FileExistsError when the name is taken.
    void create(int access, int mode);
    // Writes `data` from the start, syncs and closes the file.
    void fill(const py::bytes& data);
    void published() { owned_ = false; }

  private:
    py::object path_;
    std::string encoded_;
    OwnedFd fd_;
    bool owned_ = false;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    FileBirth birth_;
};

// A new private (0600) or plain (0666, the umask or a default ACL applied by the kernel) file in
// `dir`, created exclusively under the random name ".orvo.<16 hex>.tmp". Made here rather than by
// tempfile.mkstemp, which opens by an absolute path: a process working below a directory it may
// not search saves by relative paths.
NewFile open_temp(py::handle dir, int mode);

// Writes all of `data` to `fd` from its current position; os.write may take less than given. A
// write that takes nothing is an OSError (EIO).
void write_all(py::handle fd, const py::bytes& data);

// The file-system encoding of a host path, as the host's own calls pass it to the system.
std::string encoded_path(py::handle path);

}  // namespace orvo
