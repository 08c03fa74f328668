// Feeds arbitrary bytes to the frame decoder and, as the carrier's input, to
// a live session that accepts streams and has one of its own open. Any crash,
// hang or sanitizer report is a finding.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/mux/frame.h"
#include "lib/mux/session.h"

namespace {

using namespace zv;

// Unlike assert, this still fires when NDEBUG is defined; the do/while makes it one statement, so
// it can follow an unbraced if.
#define CHECK(cond)        \
  do {                     \
    if (!(cond)) abort();  \
  } while (0)

// Walks the input frame by frame until the decoder returns anything but ok; in is a by-value view,
// so narrowing it leaves the caller's whole.
void fuzz_decoder(ConstBytes in) {
  while (true) {
    auto d = mux::decode_frame(in);
    if (d.status != mux::DecodeStatus::ok) {
      // An oversized frame is refused, yet its header must still be filled in with the offending
      // length.
      if (d.status == mux::DecodeStatus::oversized) CHECK(d.frame.header.length > mux::kMaxPayload);
      break;
    }
    CHECK(d.consumed == mux::kHeaderSize + d.frame.header.length);
    CHECK(d.consumed <= in.size());
    CHECK(d.frame.payload.size() == d.frame.header.length);
    auto again = mux::encode_header(d.frame.header);
    // Byte equality means decoding may not drop or normalise any bit of a header it accepts.
    CHECK(std::memcmp(again.data(), in.data(), mux::kHeaderSize) == 0);
    // Tried on every payload, whatever the frame's type: only one shorter than 4 bytes may be
    // refused, and bytes after the fourth are ignored.
    if (auto c = mux::decode_credit(d.frame.payload)) {
      auto enc = mux::encode_credit(*c);
      CHECK(std::memcmp(enc.data(), d.frame.payload.data(), 4) == 0);
    } else {
      CHECK(d.frame.payload.size() < 4);
    }
    in = in.subspan(d.consumed);
  }
}

// A carrier that hands out the input in uneven pieces, then end of stream;
// writes succeed and are dropped.
class FeedConn final : public Conn {
 public:
  FeedConn(Executor ex, ConstBytes data) : ex_(std::move(ex)), data_(data) {}
  Executor get_executor() override { return ex_; }
  Task<Result<std::size_t>> read_some(Bytes buf) override {
    if (closed_) co_return fail(Error::of(ErrKind::closed));
    if (pos_ == data_.size()) co_return fail(Error::of(ErrKind::eof));
    std::size_t n = std::min({buf.size(), data_.size() - pos_, step_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    // Sizes run 9, 46, 37, 89, ... and stay within 1 to 97, so a read with room always makes
    // progress.
    step_ = step_ * 5 % 97 + 1;
    co_return n;
  }
  Task<Result<void>> write(std::span<const ConstBytes>) override {
    if (closed_) co_return fail(Error::of(ErrKind::closed));
    co_return Result<void>{};
  }
  Task<Result<void>> close_write() override { co_return Result<void>{}; }
  void close() override { closed_ = true; }
  void set_read_deadline(TimePoint) override {}
  void set_write_deadline(TimePoint) override {}
  std::string local_address() const override { return "127.0.0.1:1"; }
  std::string remote_address() const override { return "127.0.0.1:2"; }

 private:
  Executor ex_;
  ConstBytes data_;
  std::size_t pos_ = 0;
  std::size_t step_ = 9;
  bool closed_ = false;
};

// Owns the stream until the coroutine ends; reads until one fails, then tries a last write whose
// failure is acceptable.
Task<void> drain(std::unique_ptr<mux::Stream> st) {
  std::byte buf[4096];
  while (co_await st->read_some(buf)) {
  }
  (void)co_await st->write(as_bytes("bye"));
}

// Borrows the session, which fuzz_session keeps alive until run() has returned.
Task<void> drive(mux::Session* sess) {
  auto st = co_await sess->open("fuzz.test:1");
  if (st) co_await drain(std::move(*st));
}

void fuzz_session(ConstBytes in) {
  asio::io_context ioc;
  mux::Options opts;
  opts.log = [](const std::string&) {};
  mux::StreamHandler handler = drain;
  auto sess = mux::Session::create(std::make_unique<FeedConn>(ioc.get_executor(), in), handler, opts);
  asio::co_spawn(ioc, drive(sess.get()), asio::detached);
  // Returns once no work is left, so a coroutine that keeps rescheduling itself shows up as a
  // hang.
  ioc.run();
  // The carrier's end of stream must have closed the session and released its streams, accepted or
  // opened.
  CHECK(sess->is_closed());
  CHECK(sess->num_streams() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ConstBytes in(reinterpret_cast<const std::byte*>(data), size);
  fuzz_decoder(in);
  fuzz_session(in);
  return 0;
}
