// Linux desktops: `xdg-open` hands a URL to the default browser.
#include "platform/opener.h"

namespace zv::platform {

Task<Result<void>> xdg_open_url(Context ctx, std::string url) {
  return start_opener(std::move(ctx), "xdg-open", std::move(url));
}

}  // namespace zv::platform
