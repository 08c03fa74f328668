/*
 * Replaces a file as a whole: the data goes into a temporary file in the target's own folder, is
 * flushed, and is then renamed over the target. A failure before or at the rename leaves the old
 * file untouched and removes the temporary one.
 */
#include "runtime/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "runtime/format.h"

namespace zv {

namespace fs = std::filesystem;

Result<void> write_file_atomic(const fs::path& path, std::string_view data, int mode) {
  fs::path dir = path.parent_path();
  // A bare name such as "a.txt" has no parent path. The temporary file must share the target's
  // filesystem, or rename() would fail.
  if (dir.empty()) dir = ".";
  std::string tmpl = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return fail(format("write %s: %s", path.string(), std::strerror(errno)));
  auto cleanup = [&](const char* what) {
    // close() and unlink() may overwrite errno, so it is saved before they run.
    int e = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    return fail(format("write %s: %s: %s", path.string(), what, std::strerror(e)));
  };
  // mkstemp() creates the file with mode 0600; fchmod() sets the wanted bits without the umask
  // reducing them.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return cleanup("chmod");
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return cleanup("write");
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return cleanup("sync");
  if (::close(fd) != 0) {
    ::unlink(tmpl.c_str());
    return fail(format("write %s: close: %s", path.string(), std::strerror(errno)));
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return fail(format("write %s: rename: %s", path.string(), std::strerror(e)));
  }
  // The rename itself survives a crash only once the folder is synced.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace zv
