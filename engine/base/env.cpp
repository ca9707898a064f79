#include "engine/base/env.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace engine {
namespace {

ResultCode CodeForErrno(int error) {
  switch (error) {
    case ENOENT:
      return kFileNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return kAccessDenied;
    case ENOSPC:
    case EDQUOT:
      return kDiskFull;
    default:
      return kIoError;
  }
}

Status ErrnoStatus(const std::string& path, int error) {
  return Status::Error(CodeForErrno(error), path + ": " + std::strerror(error));
}

class PosixFile final : public File {
 public:
  PosixFile(std::string path, int fd) : File(std::move(path)), fd_(fd) {}
  ~PosixFile() override { ::close(fd_); }

  Status ReadAt(std::uint64_t offset, void* buf, std::size_t n,
                std::size_t* bytes_read) override {
    auto* out = static_cast<unsigned char*>(buf);
    std::size_t done = 0;
    // pread may return fewer bytes than asked before the end of the file.
    while (done < n) {
      ssize_t got = ::pread(fd_, out + done, n - done, static_cast<off_t>(offset + done));
      if (got < 0) {
        if (errno == EINTR) continue;
        *bytes_read = done;
        return ErrnoStatus(Path(), errno);
      }
      if (got == 0) break;
      done += static_cast<std::size_t>(got);
    }
    *bytes_read = done;
    return Status::Ok();
  }

  Status WriteAt(std::uint64_t offset, const void* buf, std::size_t n) override {
    const auto* in = static_cast<const unsigned char*>(buf);
    std::size_t done = 0;
    while (done < n) {
      ssize_t put = ::pwrite(fd_, in + done, n - done, static_cast<off_t>(offset + done));
      if (put < 0) {
        if (errno == EINTR) continue;
        return ErrnoStatus(Path(), errno);
      }
      done += static_cast<std::size_t>(put);
    }
    return Status::Ok();
  }

  Status Sync() override {
    if (::fsync(fd_) != 0) return ErrnoStatus(Path(), errno);
    return Status::Ok();
  }

  Result<std::uint64_t> Size() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return ErrnoStatus(Path(), errno);
    return static_cast<std::uint64_t>(st.st_size);
  }

  Status Truncate(std::uint64_t size) override {
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return ErrnoStatus(Path(), errno);
    return Status::Ok();
  }

  int Descriptor() const { return fd_; }

  Status TryLock(LockMode mode) override {
    int operation = (mode == LockMode::kShared ? LOCK_SH : LOCK_EX) | LOCK_NB;
    while (::flock(fd_, operation) != 0) {
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK) {
        return Status::Error(kTableBusy, Path());
      }
      return ErrnoStatus(Path(), errno);
    }
    return Status::Ok();
  }

 private:
  int fd_;
};

class PosixEnv final : public Env {
 public:
  Result<std::unique_ptr<File>> Open(const std::string& path, OpenMode mode) override {
    int flags = O_CLOEXEC;
    switch (mode) {
      case OpenMode::kRead:
        flags |= O_RDONLY;
        break;
      case OpenMode::kReadWrite:
        flags |= O_RDWR;
        break;
      case OpenMode::kCreateExclusive:
        flags |= O_RDWR | O_CREAT | O_EXCL;
        break;
    }
    int fd;
    do {
      fd = ::open(path.c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return ErrnoStatus(path, errno);
    // A directory opens read-only without complaint; it is no file to read.
    struct stat st;
    int error = 0;
    if (::fstat(fd, &st) != 0) {
      error = errno;
    } else if (S_ISDIR(st.st_mode)) {
      error = EISDIR;
    }
    if (error != 0) {
      ::close(fd);
      return ErrnoStatus(path, error);
    }
    return std::unique_ptr<File>(new PosixFile(path, fd));
  }

  Result<std::unique_ptr<File>> OpenScratch(const std::string& dir,
                                            const std::string& hint) override {
#ifdef O_TMPFILE
    int fd;
    do {
      fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return std::unique_ptr<File>(new PosixFile(JoinPath(dir, hint), fd));
    // File systems without unnamed files take the named way.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT) {
      return ErrnoStatus(dir, errno);
    }
#endif
    return Env::OpenScratch(dir, hint);
  }

  Status Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      int error = errno;
      return Status::Error(CodeForErrno(error),
                           from + " -> " + to + ": " + std::strerror(error));
    }
    return Status::Ok();
  }

  Status Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return ErrnoStatus(path, errno);
    return Status::Ok();
  }

  Status SyncDir(const std::string& dir) override {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return ErrnoStatus(dir, errno);
    Status status;
    if (::fsync(fd) != 0) status = ErrnoStatus(dir, errno);
    ::close(fd);
    return status;
  }

  Result<std::vector<std::string>> ListDir(const std::string& dir) override {
    DIR* handle = ::opendir(dir.c_str());
    if (handle == nullptr) {
      int error = errno;
      if (error == ENOENT || error == ENOTDIR) {
        return Status::Error(kDirectoryNotFound, dir + ": " + std::strerror(error));
      }
      return ErrnoStatus(dir, error);
    }
    std::vector<std::string> names;
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(handle);
      if (entry == nullptr) break;
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(std::move(name));
    }
    int error = errno;
    ::closedir(handle);
    if (error != 0) return ErrnoStatus(dir, error);
    return names;
  }

  FileKind Kind(const std::string& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      return (errno == ENOENT || errno == ENOTDIR) ? FileKind::kMissing : FileKind::kOther;
    }
    if (S_ISREG(st.st_mode)) return FileKind::kRegular;
    if (S_ISDIR(st.st_mode)) return FileKind::kDirectory;
    return FileKind::kOther;
  }

  Result<FileAttributes> Attributes(const std::string& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return ErrnoStatus(path, errno);
    FileAttributes attributes;
    attributes.device = static_cast<std::uint64_t>(st.st_dev);
    attributes.inode = static_cast<std::uint64_t>(st.st_ino);
    attributes.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
    attributes.owner = static_cast<std::uint32_t>(st.st_uid);
    attributes.group = static_cast<std::uint32_t>(st.st_gid);
    return attributes;
  }

  Status SetAttributes(const std::string& path, const FileAttributes& attributes) override {
    // Owner first: chown may clear the set-id bits that chmod then restores.
    if (::chown(path.c_str(), static_cast<uid_t>(attributes.owner),
                static_cast<gid_t>(attributes.group)) != 0 &&
        errno != EPERM) {
      return ErrnoStatus(path, errno);
    }
    if (::chmod(path.c_str(), static_cast<mode_t>(attributes.mode & 07777)) != 0) {
      return ErrnoStatus(path, errno);
    }
    return Status::Ok();
  }

  Status CheckWritable(const std::string& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return ErrnoStatus(path, errno);
    const char* what = S_ISDIR(st.st_mode) ? "the directory" : "the file";
    if ((st.st_mode & 0222) == 0) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      return Status::Error(kAccessDenied,
                           path + ": " + what + " is read-only (mode " + mode + ")");
    }
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
      const int error = errno;
      return Status::Error(CodeForErrno(error), path + ": " + what + " cannot be written (" +
                                                    std::strerror(error) + ")");
    }
    return Status::Ok();
  }

  Result<std::string> RealPath(const std::string& path) override {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return ErrnoStatus(path, errno);
    std::string result = resolved;
    std::free(resolved);
    return result;
  }

  Status CopyFileData(File& from, File& to, std::uint64_t size) override {
    auto* source = dynamic_cast<PosixFile*>(&from);
    auto* target = dynamic_cast<PosixFile*>(&to);
    if (source == nullptr || target == nullptr) return Env::CopyFileData(from, to, size);
    // copy_file_range lets the kernel (or the file system) move the bytes.
    loff_t in_offset = 0;
    loff_t out_offset = 0;
    while (static_cast<std::uint64_t>(in_offset) < size) {
      std::size_t chunk = static_cast<std::size_t>(
          std::min<std::uint64_t>(size - static_cast<std::uint64_t>(in_offset), 1u << 30));
      ssize_t copied = ::copy_file_range(source->Descriptor(), &in_offset,
                                         target->Descriptor(), &out_offset, chunk, 0);
      if (copied < 0) {
        if (errno == EINTR) continue;
        if (in_offset == 0 && (errno == ENOSYS || errno == EXDEV || errno == EINVAL ||
                               errno == EOPNOTSUPP)) {
          return Env::CopyFileData(from, to, size);
        }
        return ErrnoStatus(to.Path(), errno);
      }
      if (copied == 0) {
        return Status::Corrupt(kCorruptFile, from.Path(), static_cast<std::uint64_t>(in_offset),
                               "the file ended before the bytes to copy");
      }
    }
    return Status::Ok();
  }
};

// Drops trailing separators, keeping a lone "/".
std::string TrimTrailingSlashes(const std::string& path) {
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  return path.substr(0, end);
}

}  // namespace

Result<std::unique_ptr<File>> Env::OpenScratch(const std::string& dir, const std::string& hint) {
  const std::string path = JoinPath(dir, hint);
  TS_ASSIGN_OR_RETURN(std::unique_ptr<File> file, Open(path, OpenMode::kCreateExclusive));
  const Status unnamed = Remove(path);
  if (!unnamed.IsOk()) {
    file.reset();
    (void)Remove(path);  // once more, closed; the first failure is the one told
    return unnamed;
  }
  return file;
}

Result<FileAttributes> Env::Attributes(const std::string& path) {
  return Status::Error(kNotSupported, "file attributes: " + path);
}

Status Env::SetAttributes(const std::string& path, const FileAttributes&) {
  return Status::Error(kNotSupported, "file attributes: " + path);
}

Result<std::string> Env::RealPath(const std::string& path) {
  return Status::Error(kNotSupported, "resolving links: " + path);
}

Status Env::CheckWritable(const std::string& path) {
  return Status::Error(kNotSupported, "write permission: " + path);
}

Status Env::CopyFileData(File& from, File& to, std::uint64_t size) {
  constexpr std::size_t kChunk = 1 << 20;
  std::vector<unsigned char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(size, kChunk)));
  std::uint64_t offset = 0;
  while (offset < size) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size - offset, kChunk));
    TS_RETURN_IF_ERROR(ReadExactly(from, offset, buffer.data(), n, "the bytes to copy"));
    TS_RETURN_IF_ERROR(to.WriteAt(offset, buffer.data(), n));
    offset += n;
  }
  return Status::Ok();
}

Env* Env::Default() {
  static PosixEnv* env = new PosixEnv;
  return env;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string DirName(const std::string& path) {
  std::string trimmed = TrimTrailingSlashes(path);
  std::size_t slash = trimmed.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return TrimTrailingSlashes(trimmed.substr(0, slash));
}

std::string BaseName(const std::string& path) {
  std::string trimmed = TrimTrailingSlashes(path);
  if (trimmed == "/") return trimmed;
  std::size_t slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

Status ReadExactly(File& file, std::uint64_t offset, void* buf, std::size_t n,
                   const char* what) {
  std::size_t bytes_read = 0;
  TS_RETURN_IF_ERROR(file.ReadAt(offset, buf, n, &bytes_read));
  if (bytes_read < n) {
    return Status::Corrupt(kCorruptFile, file.Path(), offset,
                           std::string(what) + " is cut short (" + std::to_string(bytes_read) +
                               " of " + std::to_string(n) + " bytes)");
  }
  return Status::Ok();
}

}  // namespace engine
