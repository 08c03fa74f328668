/*
 * Directs each call to whichever far side is set, the stream first. With neither set, Write fails
 * as closed, while Close and relay do nothing.
 */
#include "core/proxy/upstream.h"

#include "core/proxy/relay.h"

namespace zv {

Task<Result<void>> upstream::Write(ConstBytes b) {
  if (stream) co_return co_await stream->write(b);
  if (conn) co_return co_await conn->write(b);
  co_return fail(Error::of(ErrKind::closed));
}

void upstream::Close() {
  if (stream)
    stream->close();
  else if (conn)
    conn->close();
}

Task<void> upstream::relay(Conn& client, stats& st) {
  if (stream)
    co_await relayAndCount(*stream, client, st);
  else if (conn)
    co_await relayConnCount(*conn, client, st);
}

}  // namespace zv
