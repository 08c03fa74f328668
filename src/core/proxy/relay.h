// Copying and counting the bytes of one proxied connection in both
// directions.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "core/proxy/stats.h"
#include "runtime/conn.h"

namespace zv {

inline constexpr std::size_t kRelayBufferSize = 32768;

// Copies src to dst with one 32 KiB buffer until src ends or fails or a
// write fails. Each read is added to counter before it is written, so the
// bytes of a read that ends the copy with an error are still delivered. The
// end of src's stream is success; otherwise the error that ended the copy.
Task<Result<void>> ioCopyCount(Conn& dst, Conn& src, std::atomic<std::int64_t>& counter);

// How long the second direction of a relay may go on once the first ended.
inline constexpr std::chrono::seconds kHalfCloseGrace{120};

// Relays an upstream connection and a client: up counts client -> upstream,
// down the other way. A direction that reaches the end of its source passes
// it on as a half-close and the other direction gets at most
// kHalfCloseGrace more; a direction that fails closes both at once. A TCP
// side is read and written on its socket directly, with a buffer that grows
// to 256 KiB on bulk transfers.
Task<void> relayConnCount(Conn& upstream, Conn& client, stats& st);

// Relays a relay stream and a client. Each direction's end is passed on as a
// half-close (to the client only when it is a TCP connection); after the
// first direction ends the second gets at most 120 seconds, after which both
// sides are closed. The caller closes both afterwards.
Task<void> relayAndCount(Conn& stream, Conn& client, stats& st);

// How relayConnCount moves bytes between two TCP sockets: through a kernel
// pipe with splice(2) (Linux only; the default there, being faster) or
// through a user-space buffer (elsewhere). Switchable so the benchmark and the
// tests cover both in one run.
enum class DirectCopy { buffer, splice };
void setDirectCopy(DirectCopy mode);
DirectCopy directCopy();

}  // namespace zv
