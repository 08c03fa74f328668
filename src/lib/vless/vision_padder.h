// The sending half of vision: frames each write of the inner stream into
// padding blocks while the inner TLS handshake is in flight, and decides
// when padding ends. Padding ends with the first write that is made of
// whole application-data records of a TLS inner stream (the handshake is
// over), or, for a stream that never showed a TLS 1.2+ ServerHello, once the
// sniffer is down to its last packet. Later writes pass through as they are.
//
// The connection keeps one TlsSniffer for both directions and one padder
// for its sending side; on the receiving side it runs a VisionUnpadder and
// shows the sniffer each piece of content.
#pragma once

#include <functional>

#include "lib/vless/tls_sniff.h"
#include "lib/vless/vision.h"

namespace zv::vless {

class VisionPadder {
 public:
  // A uniformly random 32-bit value per call.
  using Random = std::function<std::uint32_t()>;

  // allow_direct: whether this side can switch to the raw connection under
  // the outer TLS; without it padding ends with command 1 even when the
  // inner TLS would allow direct mode.
  VisionPadder(const UserId& id, bool allow_direct, Random random, PaddingSeed seed = {});

  struct Output {
    Bytes data;                     // to send through the outer TLS
    bool switch_to_direct = false;  // later writes go to the raw connection
  };
  // One write of the inner stream. An empty write while padding sends a
  // block with no content: the request header then does not travel alone.
  Result<Output> write(ByteView data, TlsSniffer& sniffer);

  bool padding() const { return padding_; }

 private:
  Result<void> block(Bytes& out, VisionCommand command, ByteView content, bool long_padding);

  UserId id_;
  bool id_sent_ = false;
  bool allow_direct_;
  Random random_;
  PaddingSeed seed_;
  bool padding_ = true;
};

}  // namespace zv::vless
