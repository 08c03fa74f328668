/*
 * Takes a screenshot by running two external programs in turn, one to select and save a region and
 * one to scale it, and returns the scaled file's bytes. capture_with drives the steps: each needs
 * the file the one before it left in a shared temporary folder, and the first failure ends the
 * capture with a message for that step. Both programs run under one deadline, and guard objects
 * release the folder and the file descriptor on every return path.
 */
#include "platform/screen_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "runtime/format.h"

namespace zv::platform {

namespace {

Error capture_error(std::string_view message, const Error& cause) {
  return Error::with_cause(std::string(message), cause);
}

// A fresh folder in the system's temporary directory, private to this user.
Result<std::filesystem::path> make_temp_folder() {
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) return fail(ec);
  std::string tmpl = (base / "support-screenshot-XXXXXX").string();
  // mkdtemp overwrites the six X characters in place, so it needs the string's own writable
  // buffer, and tmpl holds the real path afterwards. The folder is created with mode 0700.
  if (::mkdtemp(tmpl.data()) == nullptr) return fail(std::error_code(errno, std::system_category()));
  return std::filesystem::path(tmpl);
}

// Removes the folder and everything in it when the capture ends, however it
// ends.
struct FolderGuard {
  std::filesystem::path path;
  ~FolderGuard() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path, ec);
  }
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads up to limit bytes from the start of the file; a shorter file is returned whole and is no
// error.
Result<std::string> read_prefix(const std::filesystem::path& p, std::size_t limit) {
  Fd f{::open(p.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return fail(std::error_code(errno, std::system_category()));
  std::string out(limit, '\0');
  std::size_t got = 0;
  while (got < limit) {
    // A read may deliver less than asked for, so the loop continues from got until the limit or
    // the end of the file; one interrupted by a signal is repeated.
    ssize_t n = ::read(f.fd, out.data() + got, limit - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::error_code(errno, std::system_category()));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Cuts off the zero bytes the buffer was filled with beyond what was read.
  out.resize(got);
  return out;
}

// Runs one tool; a non-zero exit status is a failure too.
Task<Result<void>> run_tool(const Context& ctx, CommandSpec spec) {
  // The tool may wait for the user for the whole capture; the context's
  // deadline is what limits it.
  spec.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kCaptureLimit);
  // Copied now because spec is moved into run_command before the error text needs the name.
  std::string program = spec.program;
  auto r = co_await run_command(ctx, std::move(spec));
  if (!r) co_return fail(r.error());
  if (r->exit_code != 0) {
    std::string err = r->err;
    while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
    co_return fail(format("%s: exit status %d: %s", program, r->exit_code, err));
  }
  co_return Result<void>{};
}

}  // namespace

Task<Result<std::string>> capture_with(Context parent, CaptureTools tools) {
  // Selection and scaling share this one deadline, so time spent selecting is taken from the
  // scaling.
  Context ctx = parent.with_timeout(kCaptureLimit);

  auto folder = make_temp_folder();
  if (!folder) co_return fail(capture_error(kCapturePrepareFailed, folder.error()));
  FolderGuard guard{*folder};
  const auto screen = *folder / "screen.jpg";
  const auto preview = *folder / "preview.jpg";

  if (auto r = co_await run_tool(ctx, tools.select(screen)); !r)
    co_return fail(capture_error(kCaptureToolFailed, r.error()));

  std::error_code ec;
  // The tool ended with status 0 but left no file, which is how a cancelled selection shows.
  if (!std::filesystem::exists(screen, ec)) co_return fail(std::string(kCaptureCancelled));

  if (auto r = co_await run_tool(ctx, tools.scale(screen, preview)); !r)
    co_return fail(capture_error(kCaptureScaleFailed, r.error()));

  // The lambda owns a copy of the path, and the read is awaited before guard goes out of scope, so
  // the folder still exists while the blocking pool reads from it.
  auto read = [preview] { return read_prefix(preview, kCaptureReadLimit); };
  auto bytes = co_await run_blocking(std::move(read));
  if (!bytes) co_return fail(capture_error(kCaptureReadFailed, bytes.error()));
  co_return std::move(*bytes);
}

Task<Result<std::string>> captureSupportScreenshot(Context ctx) {
#if defined(__APPLE__)
  return capture_with(std::move(ctx), mac_capture_tools());
#else
  return capture_with(std::move(ctx), linux_capture_tools());
#endif
}

}  // namespace zv::platform
