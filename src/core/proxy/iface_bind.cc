/*
 * Keeps one process-wide hook under a mutex; binding a socket copies the hook out and runs it
 * unlocked, and an empty hook counts as success.
 */
#include "core/proxy/iface_bind.h"

#include <mutex>

namespace zv {

namespace {
std::mutex g_mu;
InterfaceBinder g_binder;
}  // namespace

void setPhysicalInterfaceBinder(InterfaceBinder fn) {
  std::lock_guard lock(g_mu);
  g_binder = std::move(fn);
}

Result<void> bindToPhysicalInterface(tcp::socket& sock, const asio::ip::address& local) {
  InterfaceBinder fn;
  {
    std::lock_guard lock(g_mu);
    fn = g_binder;
  }
  if (!fn) return {};
  return fn(sock, local);
}

}  // namespace zv
