// Binding a direct socket to the physical network interface while global
// mode runs, so its traffic does not loop back into the TUN device.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <functional>

#include "runtime/error.h"
#include "runtime/tcp.h"

namespace zv {

// Called for every direct socket that is bound to the global-mode local
// address, after bind and before connect. Global mode installs the real
// binding (IP_BOUND_IF / IPV6_BOUND_IF on macOS); until it does, nothing
// happens.
using InterfaceBinder = std::function<Result<void>(tcp::socket&, const asio::ip::address& local)>;
void setPhysicalInterfaceBinder(InterfaceBinder fn);
Result<void> bindToPhysicalInterface(tcp::socket& sock, const asio::ip::address& local);

}  // namespace zv
