// Control routes of the direct node: the public-IP check through the node.
#pragma once

#include "core/control/control.h"
#include "core/control/http.h"

namespace zv {

HttpHandler testIPHandler(control& c);

// Registers /v1/test_ip.
void addNodeRoutes(Router& r, control& c);

}  // namespace zv
