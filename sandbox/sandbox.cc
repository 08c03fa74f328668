#include "sandbox/sandbox.h"

#include "runtime/format.h"

namespace zv::sandbox {

namespace {

std::string listen_addr(int base, int index) {
  return "127.0.0.1:" + std::to_string(base == 0 ? 0 : base + index);
}

Result<std::unique_ptr<TcpListener>> open_listener(Executor ex, int base, int index, std::string_view what) {
  auto ln = TcpListener::listen(std::move(ex), listen_addr(base, index));
  if (!ln) return fail(Error::wrap(what, ln.error()));
  return ln;
}

}  // namespace

Sandbox::Sandbox(Options opts) : opts_(std::move(opts)), broker_(opts_.broker) {}

Sandbox::~Sandbox() { close(); }

void Sandbox::close() {
  if (broker_srv_) broker_srv_->close();
  if (mirror_srv_) mirror_srv_->close();
  if (control_srv_) control_srv_->close();
  if (backend_srv_) backend_srv_->close();
  if (bridge_) bridge_->close();
  if (target_) target_->close();
}

Result<std::unique_ptr<Sandbox>> Sandbox::start(Executor ex, Executor target_ex, Options opts) {
  std::unique_ptr<Sandbox> sb(new Sandbox(std::move(opts)));
  const int base = sb->opts_.base_port;

  auto mirror = Mirror::load({.data_dir = sb->opts_.china_data_dir});
  if (!mirror) return fail(mirror.error());
  sb->mirror_ = std::move(*mirror);

  auto broker_ln = open_listener(ex, base, 0, "broker");
  if (!broker_ln) return fail(broker_ln.error());
  auto bridge_ln = open_listener(ex, base, 1, "bridge");
  if (!bridge_ln) return fail(bridge_ln.error());
  auto target_ln = open_listener(target_ex, base, 2, "target");
  if (!target_ln) return fail(target_ln.error());
  auto mirror_ln = open_listener(ex, base, 3, "mirror");
  if (!mirror_ln) return fail(mirror_ln.error());
  auto control_ln = open_listener(ex, base, 4, "control");
  if (!control_ln) return fail(control_ln.error());
  auto backend_ln = open_listener(ex, base, 5, "backend");
  if (!backend_ln) return fail(backend_ln.error());

  auto& e = sb->endpoints_;
  e["broker"] = "http://" + (*broker_ln)->address();
  e["bridge"] = (*bridge_ln)->address();
  e["exit_host"] = sb->opts_.exit_host;
  e["target"] = "http://" + (*target_ln)->address();
  e["target_name"] = std::string(kTargetName);
  const std::string mirror_url = "http://" + (*mirror_ln)->address();
  e["mirror_domains"] = mirror_url + std::string(kMirrorDomainsPath);
  e["mirror_ips"] = mirror_url + std::string(kMirrorIPsPath);
  e["control"] = "http://" + (*control_ln)->address();
  e["api"] = "http://" + (*backend_ln)->address() + "/api";

  protocol::RouteResponse route;
  route.Exit.Hostname = sb->opts_.exit_host;
  route.Exit.Addrs = {"127.0.0.1"};
  route.Bridges.push_back({.Name = "sandbox-bridge-1", .Addr = (*bridge_ln)->address(), .Notes = "zv-sandbox"});
  sb->broker_.set_route(route);

  sb->exit_ = std::make_unique<Exit>(Exit::Options{.hosts = {{std::string(kTargetName), "127.0.0.1"}}, .log = sb->opts_.log});
  Exit* exit = sb->exit_.get();
  Broker* broker = &sb->broker_;
  sb->bridge_ = std::make_unique<Bridge>(
      ex, Bridge::Options{
              .exit_host = sb->opts_.exit_host,
              .check_token = [broker](const protocol::Token& t) { return broker->check_token(t); },
              .sink = [exit](ConnPtr c) { return exit->serve(std::move(c)); },
              .log = sb->opts_.log,
          });
  sb->target_ = std::make_unique<Target>(target_ex);
  sb->broker_srv_ = std::make_unique<HttpServer>(ex, sb->broker_.handler(), HttpServer::Options{});
  sb->mirror_srv_ = std::make_unique<HttpServer>(ex, sb->mirror_->handler(), HttpServer::Options{});
  sb->control_srv_ = std::make_unique<HttpServer>(ex, sb->control_.handler(), HttpServer::Options{});
  sb->backend_ = std::make_unique<Backend>();
  sb->backend_srv_ = std::make_unique<HttpServer>(ex, sb->backend_->handler(), HttpServer::Options{});

  auto& ctl = sb->control_;
  Mirror* m = sb->mirror_.get();
  Bridge* bridge = sb->bridge_.get();
  Target* target = sb->target_.get();
  ctl.add_stats("broker", [broker] {
    return nlohmann::ordered_json{{"registrations", broker->registrations()},
                                  {"authentications", broker->authentications()}};
  });
  ctl.add_stats("bridge", [bridge] { return bridge->stats(); });
  ctl.add_stats("exit", [exit] { return exit->stats(); });
  ctl.add_stats("target", [target] { return target->stats(); });
  ctl.add_stats("mirror", [m] { return m->stats(); });
  ctl.add_switch("mirror_truncated", {"the mirror serves its lists cut to a few lines",
                                      [m] { return m->truncated(); }, [m](bool on) { m->set_truncated(on); }});
  ctl.add_switch("mirror_down", {"the mirror answers 503 to every list request", [m] { return m->down(); },
                                 [m](bool on) { m->set_down(on); }});

  asio::co_spawn(ex, sb->broker_srv_->serve(std::move(*broker_ln)), asio::detached);
  asio::co_spawn(ex, sb->bridge_->serve(std::move(*bridge_ln)), asio::detached);
  asio::co_spawn(target_ex, sb->target_->serve(std::move(*target_ln)), asio::detached);
  asio::co_spawn(ex, sb->mirror_srv_->serve(std::move(*mirror_ln)), asio::detached);
  asio::co_spawn(ex, sb->control_srv_->serve(std::move(*control_ln)), asio::detached);
  asio::co_spawn(ex, sb->backend_srv_->serve(std::move(*backend_ln)), asio::detached);
  return sb;
}

nlohmann::ordered_json Sandbox::endpoints() const { return endpoints_; }

}  // namespace zv::sandbox
