// macOS: `open` hands a URL to the default browser.
#include "platform/opener.h"

namespace zv::platform {

Task<Result<void>> mac_open_url(Context ctx, std::string url) {
  return start_opener(std::move(ctx), "open", std::move(url));
}

}  // namespace zv::platform
