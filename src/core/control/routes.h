// The control API's route table and the handlers owned by the control server.
#pragma once

#include "core/control/control.h"
#include "core/control/http.h"

namespace zv {

// Builds the route table in registration order.
Router buildRoutes(control& c);

HttpHandler statusHandler(control& c);

}  // namespace zv
