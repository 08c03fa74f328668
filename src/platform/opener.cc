#include "platform/opener.h"

#include "runtime/command.h"

namespace zv::platform {

Task<Result<void>> start_opener(Context ctx, std::string program, std::string url) {
  CommandSpec spec;
  spec.program = std::move(program);
  spec.args = {std::move(url)};
  // The opener may stay around as long as the browser it started: nobody
  // reads its output and nobody waits for it.
  spec.capture = false;
  spec.wait = false;
  auto r = co_await run_command(ctx, std::move(spec));
  if (!r) co_return fail(r.error());
  co_return Result<void>{};
}

Task<Result<void>> open_url(Context ctx, std::string url) {
#if defined(__APPLE__)
  return mac_open_url(std::move(ctx), std::move(url));
#else
  return xdg_open_url(std::move(ctx), std::move(url));
#endif
}

}  // namespace zv::platform
