// A scripted relay broker and bridge on loopback for tests of the relay
// client and the connection control.
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/control/http_server.h"
#include "lib/mux/session.h"
#include "lib/obfs/link.h"
#include "lib/protocol/records.h"
#include "runtime/tasks.h"
#include "runtime/tcp.h"

namespace zv::testing {

using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;

inline std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A broker whose answers the test sets: counts every method it is asked.
struct ScriptedBroker {
  std::mutex mu;
  std::map<std::string, int> calls;
  std::vector<protocol::BridgeDescriptor> bridges;
  std::string exitHost = "exit-1.test";
  std::int64_t tokenLife = 3600;
  std::atomic<bool> hang{false};
  // How long an authenticate call takes, and the error it answers with
  // (none when empty).
  Duration authDelay{};
  std::string authError;
  // Errors for the next get_nodes calls, in order.
  std::vector<std::string> nodeErrors;
  std::unique_ptr<HttpServer> srv;
  std::string url;

  int count(const std::string& m) {
    std::lock_guard lock(mu);
    return calls[m];
  }

  void start(Executor ex) {
    srv = std::make_unique<HttpServer>(ex, [this](const HttpRequest& r, HttpResponse& w) -> Task<void> {
      if (r.method == "GET" && r.path == "/v1/info") {
        {
          std::lock_guard lock(mu);
          ++calls["info"];
        }
        w.text(200, "ok");
        co_return;
      }
      if (hang) {
        // A broker that takes the request and never answers in time.
        co_await sleep_for(std::chrono::seconds(2));
        co_return;
      }
      auto in = ojson::parse(r.body);
      std::string method = in["method"];
      ojson out = {{"id", in["id"]}, {"result", nullptr}, {"error", nullptr}};
      if (method == "v1.authenticate" && authDelay > Duration::zero()) co_await sleep_for(authDelay);
      std::lock_guard lock(mu);
      ++calls[method];
      if (method == "v1.authenticate" && !authError.empty()) {
        out["error"] = authError;
      } else if (method == "v1.authenticate") {
        protocol::AuthResponse a;
        a.Token.UID = in["params"]["uid"];
        a.Token.Exp = unixNow() + tokenLife;
        out["result"] = ojson::parse(*protocol::encode(a));
      } else if (method == "v1.get_routes") {
        protocol::RouteResponse rr;
        rr.Exit.Hostname = exitHost;
        rr.Bridges = bridges;
        out["result"] = ojson::parse(*protocol::encode(rr));
      } else if (method == "v1.get_nodes") {
        if (!nodeErrors.empty()) {
          out["error"] = nodeErrors.front();
          nodeErrors.erase(nodeErrors.begin());
        } else {
          protocol::GetNodesResponse nr;
          nr.Nodes.resize(2);
          nr.Nodes[0].ID = "relay-1";
          nr.Nodes[1].ID = "relay-2";
          out["result"] = ojson::parse(*protocol::encode(nr));
        }
      }
      w.body = out.dump();
      w.set_header("Content-Type", "application/json");
    }, HttpServer::Options{});
    auto ln = TcpListener::listen(ex, "127.0.0.1:0");
    url = "http://" + (*ln)->address();
    asio::co_spawn(ex, srv->serve(std::move(*ln)), asio::detached);
  }
};

// A carrier whose reads can be stopped: the bridge's session then takes in
// nothing more, as when the path dies or the bridge hangs.
class FreezableConn final : public Conn {
 public:
  explicit FreezableConn(ConnPtr c) : c_(std::move(c)) {}
  void freeze() { frozen_ = true; }

  Executor get_executor() override { return c_->get_executor(); }
  Task<Result<std::size_t>> read_some(Bytes buf) override {
    if (frozen_) {
      co_await closed_.wait();
      co_return fail(Error::of(ErrKind::closed));
    }
    co_return co_await c_->read_some(buf);
  }
  using Conn::write;
  Task<Result<void>> write(std::span<const ConstBytes> bufs) override { return c_->write(bufs); }
  Task<Result<void>> close_write() override { return c_->close_write(); }
  void close() override {
    closed_.set();
    c_->close();
  }
  void set_read_deadline(TimePoint t) override { c_->set_read_deadline(t); }
  void set_write_deadline(TimePoint t) override { c_->set_write_deadline(t); }
  std::string local_address() const override { return c_->local_address(); }
  std::string remote_address() const override { return c_->remote_address(); }

 private:
  ConnPtr c_;
  std::atomic<bool> frozen_{false};
  Event closed_;
};

// A bridge and exit in one: each stream names the exit, then a destination
// line; the answer byte is scripted, an accepted stream echoes.
struct ScriptedBridge {
  enum class Answer { accept, refuse, silent };
  std::atomic<Answer> answer{Answer::accept};
  std::mutex mu;
  std::vector<std::string> targets, destinations;
  std::vector<std::shared_ptr<mux::Session>> sessions;
  std::vector<FreezableConn*> carriers;  // owned by the sessions
  // Small receive buffers on accepted connections, so a client's upload
  // soon exceeds what the path holds.
  std::atomic<bool> smallBuffers{false};
  mux::Options sessionOpts;  // of the sessions accepted from now on
  std::shared_ptr<TcpListener> ln;
  std::unique_ptr<TaskGroup> tasks;

  void start(Executor ex) {
    tasks = std::make_unique<TaskGroup>(ex);
    ln = std::move(*TcpListener::listen(ex, "127.0.0.1:0"));
    tasks->spawn([this](Context ctx) -> Task<void> {
      for (;;) {
        auto c = co_await ln->accept();
        if (!c) co_return;
        if (smallBuffers) (*c)->socket().set_option(asio::socket_base::receive_buffer_size(16384));
        auto link = co_await obfs::Accept(ctx, ConnPtr(std::move(*c)), 5s);
        if (!link) continue;
        auto handler = [this](std::unique_ptr<mux::Stream> s) -> Task<void> { return serveStream(std::move(s)); };
        auto carrier = std::make_unique<FreezableConn>(ConnPtr(std::move(*link)));
        FreezableConn* raw = carrier.get();
        std::shared_ptr<mux::Session> sess = mux::Session::create(std::move(carrier), handler, sessionOpts);
        std::lock_guard lock(mu);
        sessions.push_back(std::move(sess));
        carriers.push_back(raw);
      }
    });
  }

  Task<void> serveStream(std::unique_ptr<mux::Stream> s) {
    std::string line;
    std::byte b[1];
    for (;;) {
      auto n = co_await s->read_some(b);
      if (!n || *n == 0) co_return;
      if (b[0] == std::byte{'\n'}) break;
      line.push_back(static_cast<char>(b[0]));
    }
    {
      std::lock_guard lock(mu);
      targets.push_back(s->target());
      destinations.push_back(line);
    }
    auto a = answer.load();
    if (a == Answer::silent) {
      co_await sleep_for(1s);  // past the scaled handshake limit
      co_return;
    }
    std::byte status{a == Answer::accept ? std::uint8_t{0} : std::uint8_t{1}};
    if (!co_await s->write(std::span<const std::byte>(&status, 1))) co_return;
    if (a != Answer::accept) co_return;
    std::array<std::byte, 4096> buf;
    for (;;) {
      auto n = co_await s->read_some(buf);
      if (!n || *n == 0) break;
      if (!co_await s->write(std::span<const std::byte>(buf.data(), *n))) break;
    }
    (void)co_await s->close_write();
  }

  void breakSessions() {
    std::lock_guard lock(mu);
    for (auto& s : sessions) s->close();
    sessions.clear();
    carriers.clear();
  }

  // The bridge stops reading every session it has now; later ones work.
  void freezeSessions() {
    std::lock_guard lock(mu);
    for (auto* c : carriers) c->freeze();
    carriers.clear();
  }

  void stop() {
    ln->close();
    breakSessions();
    tasks->stop();
  }
};

}  // namespace zv::testing
