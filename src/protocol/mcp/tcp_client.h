// The MCP/1 tunnel client: one HTTP/2 CONNECT request per tunnelled TCP
// connection, sent to the endpoint with a bearer grant and a protocol
// version. Version "2" pads both directions (padding.h); an endpoint that
// rejects it is asked with version "1" from then on.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "protocol/mcp/client_config.h"
#include "protocol/mcp/connect.h"
#include "protocol/mcp/h2_session.h"
#include "protocol/mcp/padding.h"
#include "protocol/mcp/transport.h"
#include "runtime/context.h"

namespace zv::mcp {

// Gives the grant for the next CONNECT (empty: no Authorization header).
using GrantFn = std::function<Task<Result<std::string>>(const Context&)>;

// Limits of the CONNECT exchange.
inline constexpr Duration kTLSHandshakeTimeout = std::chrono::seconds(8);
inline constexpr Duration kResponseHeaderTimeout = std::chrono::seconds(12);
inline constexpr Duration kIdleConnTimeout = std::chrono::seconds(30);
inline constexpr std::size_t kMaxResponseHeaderBytes = 16384;

// One tunnel: the response body as `read`, the request body as `write`,
// and `cancel` (resetting the request).
class TCPStream {
 public:
  TCPStream(std::shared_ptr<h2Stream> h2, bool padded);
  ~TCPStream();

  // Tunnel bytes from the endpoint; an ErrKind::eof error at their end.
  Task<Result<std::size_t>> Read(Bytes buf);
  // Tunnel bytes to the endpoint.
  Task<Result<void>> Write(ConstBytes data);
  // Ends the upload; the download goes on.
  Task<Result<void>> CloseWrite();
  // Cancels the request and closes both directions.
  Result<void> Close();

  bool padded() const { return read_pad_.has_value(); }

 private:
  std::shared_ptr<h2Stream> h2_;        // read and write both go through it
  std::optional<padReader> read_pad_;   // version "2": unpads `read`
  std::optional<padWriter> write_pad_;  // version "2": pads `write`
  std::shared_ptr<h2Stream> cancel_;    // the same stream, reset by Close
};

class TCPClient {
 public:
  // Use NewMemberTCPClient.
  TCPClient(Endpoint endpoint, std::unique_ptr<h2Transport> transport, GrantFn grant);
  ~TCPClient();

  // A connection to destination (host:port) through the endpoint: the near
  // end of an in-memory pair whose far end two tasks copy to and from the
  // tunnel. Closing it cancels the tunnel.
  Task<Result<ConnPtr>> DialTCP(Context ctx, std::string destination);
  // The tunnel itself, after the version negotiation.
  Task<Result<std::unique_ptr<TCPStream>>> OpenTCP(Context ctx, std::string destination);
  void CloseIdleConnections();

  // What the client knows of the endpoint's versions (0 unknown, 1 version
  // "2" accepted, 2 only version "1").
  std::uint32_t padded() const { return padded_.value(); }
  // Connections to the endpoint open now and dialled so far.
  std::size_t connections() const { return transport_->connections(); }
  std::size_t dialled() const { return transport_->dialled(); }

 private:
  // One CONNECT with the given version; *status is the HTTP status of a
  // rejection, 0 when there was no answer.
  Task<Result<std::unique_ptr<TCPStream>>> open(Context ctx, std::string destination,
                                                std::string_view version, const std::string& grant,
                                                int* status);

  Endpoint endpoint_;
  std::unique_ptr<h2Transport> transport_;
  GrantFn grant_;
  versionState padded_;
};

// A client for a member route: endpoint URL, TLS settings, grant provider
// and dial operation (empty: plain TCP). Without a grant provider: "MCP/1
// member mode requires a grant provider"; then the checks of
// checkClientSettings.
Result<std::unique_ptr<TCPClient>> NewMemberTCPClient(std::string_view endpoint, const TLSOptions* tls,
                                                      GrantFn grant, DialFn dial);

}  // namespace zv::mcp
