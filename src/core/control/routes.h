// The control API's route table and the handlers owned by the control server.
#pragma once

#include "core/control/control.h"
#include "core/control/http.h"

namespace zv {

// Builds the route table in registration order.
Router buildRoutes(control& c);

HttpHandler statusHandler(control& c);
HttpHandler connectHandler(control& c);
HttpHandler disconnectHandler(control& c);
HttpHandler quitHandler(control& c);
HttpHandler authHandler(control& c);
HttpHandler setModeHandler(control& c);
HttpHandler elevateHandler(control& c);
HttpHandler rulesUpdateHandler(control& c);

}  // namespace zv
