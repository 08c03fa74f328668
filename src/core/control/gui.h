// The page handler: the embedded web pages.
#pragma once

#include "core/control/http.h"
#include "runtime/embedded.h"

namespace zv {

struct EmbeddedFolder {
  const EmbeddedFile* files = nullptr;  // null: the folder is unavailable
  std::size_t count = 0;
};

// The pages compiled into the program.
EmbeddedFolder distFiles();

std::string contentTypeFor(std::string_view name);
HttpHandler guiHandler(EmbeddedFolder dist);

}  // namespace zv
