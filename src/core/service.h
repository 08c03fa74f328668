// Start and stop of the client service: configuration, shared state, the
// listeners and the control server.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/control/control.h"
#include "core/control/http_server.h"

namespace zv {

class Service {
 public:
  ~Service();

  control& ctl() { return *ctl_; }
  const std::filesystem::path& rulesDir() const { return rulesDir_; }
  std::string controlAddr() const { return ctl_->config().ControlAddr; }

  // Closes everything the service opened; returns the error of closing the
  // control server. Safe from any thread, including a request of the
  // service itself.
  Result<void> Stop();

  // Blocks until the control server has stopped serving and returns its
  // result (the "server closed" error after Stop).
  Result<void> waitServeResult();

 private:
  friend Result<std::unique_ptr<Service>> Start(const std::string& cfgPath, CaptureFn capture);
  Service() = default;

  asio::io_context ioc_{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread io_thread_;
  std::unique_ptr<control> ctl_;
  std::unique_ptr<HttpServer> srv_;
  std::filesystem::path rulesDir_;

  std::mutex serve_mu_;
  std::condition_variable serve_cv_;
  std::optional<Result<void>> serve_result_;  // the queue of capacity one
  std::once_flag stop_once_;
};

// The process-wide configuration folder: where the configuration file lives.
std::filesystem::path processConfigDir();

// Runs the start-up sequence on the caller's thread; returns once the control
// server is listening and serving has started.
Result<std::unique_ptr<Service>> Start(const std::string& cfgPath, CaptureFn capture);

}  // namespace zv
