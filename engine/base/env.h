// All file-system access of the engine goes through Env, so that tests can
// wrap it and fail the Nth write, sync or rename (see FaultInjectionEnv).
//
// Env::Default() is the POSIX implementation. Failures map onto result
// codes: ENOENT -> kFileNotFound, EACCES/EPERM/EROFS -> kAccessDenied,
// ENOSPC/EDQUOT -> kDiskFull, anything else -> kIoError; the detail names
// the path and the system's message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/status.h"

namespace engine {

enum class OpenMode {
  kRead,             // existing file, read only
  kReadWrite,        // existing file, read and write
  kCreateExclusive,  // new file, read and write; fails if the path exists
};

enum class LockMode { kShared, kExclusive };

enum class FileKind { kMissing, kRegular, kDirectory, kOther };

// What stat(2) says of a path.
struct FileAttributes {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t mode = 0;  // permission bits (07777)
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
};

class File {
 public:
  virtual ~File() = default;

  // Reads up to n bytes at offset into buf; *bytes_read < n only at end of file.
  virtual Status ReadAt(std::uint64_t offset, void* buf, std::size_t n,
                        std::size_t* bytes_read) = 0;
  // Writes all n bytes at offset.
  virtual Status WriteAt(std::uint64_t offset, const void* buf, std::size_t n) = 0;
  virtual Status Sync() = 0;
  virtual Result<std::uint64_t> Size() = 0;
  virtual Status Truncate(std::uint64_t size) = 0;

  // Takes an advisory whole-file lock (flock) without waiting. The lock is
  // held until the file is closed. Another holder gives kTableBusy.
  virtual Status TryLock(LockMode mode) = 0;

  const std::string& Path() const { return path_; }

 protected:
  explicit File(std::string path) : path_(std::move(path)) {}

 private:
  std::string path_;
};

class Env {
 public:
  virtual ~Env() = default;

  // The process-wide POSIX environment. Never null; never deleted.
  static Env* Default();

  virtual Result<std::unique_ptr<File>> Open(const std::string& path, OpenMode mode) = 0;
  // Atomically replaces `to` with `from` (rename(2)).
  virtual Status Rename(const std::string& from, const std::string& to) = 0;
  virtual Status Remove(const std::string& path) = 0;
  // Makes the directory's entries (renames, creations) durable.
  virtual Status SyncDir(const std::string& dir) = 0;
  // The names (not paths) of the directory's entries, without "." and "..",
  // in no particular order. A missing directory gives kDirectoryNotFound.
  virtual Result<std::vector<std::string>> ListDir(const std::string& dir) = 0;
  // What is at the path, following symbolic links.
  virtual FileKind Kind(const std::string& path) = 0;

  // The attributes of the path, following symbolic links. The default
  // answers kNotSupported.
  virtual Result<FileAttributes> Attributes(const std::string& path);
  // Gives the file at `path` the permission bits of `attributes`, then its
  // owner and group where the process may (a refusal there is no error).
  // The default answers kNotSupported.
  virtual Status SetAttributes(const std::string& path, const FileAttributes& attributes);
  // The absolute path with every symbolic link resolved. The default
  // answers kNotSupported.
  virtual Result<std::string> RealPath(const std::string& path);
  // Ok when this process may change the file at `path` (for a directory:
  // create, rename and remove its entries), following symbolic links.
  // A path whose permission bits let no one write is read-only even for a
  // process that could write past them: kAccessDenied, as when the system
  // refuses. The default answers kNotSupported.
  virtual Status CheckWritable(const std::string& path);
  // Copies the first `size` bytes of `from` to the start of `to`. The
  // default reads and writes through the File interface in 1 MB chunks; a
  // short source is kCorruptFile.
  virtual Status CopyFileData(File& from, File& to, std::uint64_t size);
  // A new file in `dir`, read and write, that has no name: it goes with
  // the last handle, whatever happens to the process. The default creates
  // it under `hint` (a hidden name of the caller's) and removes the name at
  // once; the POSIX Env makes it unnamed from the start (O_TMPFILE) where
  // the file system can.
  virtual Result<std::unique_ptr<File>> OpenScratch(const std::string& dir,
                                                    const std::string& hint);
};

// Path helpers. The separator is '/'.
std::string JoinPath(const std::string& dir, const std::string& name);
std::string DirName(const std::string& path);
std::string BaseName(const std::string& path);

// Reads exactly n bytes at offset; a short read is kCorruptFile naming the
// file, the offset and `what`.
Status ReadExactly(File& file, std::uint64_t offset, void* buf, std::size_t n,
                   const char* what);

}  // namespace engine
