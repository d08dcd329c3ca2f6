// The Shadowsocks AEAD stream format, one direction:
//
//   +--------+------------------+---------------------+------------------+-----
//   |  salt  | encrypted length | encrypted payload   | encrypted length | ...
//   |   S    |     2 + 16       |      L + 16         |     2 + 16       |
//   +--------+------------------+---------------------+------------------+-----
//
// S is the cipher's salt size (16, 24 or 32). L, the payload length, is a
// big-endian 16-bit number of which only the low 14 bits count (at most
// 16383). Every field is sealed with the direction's subkey and the next
// nonce of a 12-byte little-endian counter that starts at zero: lengths use
// the even values, payloads the odd ones. No additional data.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <span>

#include "sdk/base/internal/park.h"
#include "sdk/base/io.h"
#include "sdk/base/task.h"
#include "sdk/internal/slicepool/slicepool.h"
#include "sdk/transport/shadowsocks/cipher.h"

namespace transport {
class StreamConn;
}

namespace shadowsocks {

// Encrypts a byte stream into the format above. One thread writes (Write or
// ReadFrom); Flush may be called from any other thread (the dialer's flush task).
// There is no Close: close the underlying connection.
//
// The chunk buffer is borrowed from a pool only while bytes wait in it to be
// sealed and written, so an idle writer holds none. ReadFrom waits for a
// source that is a transport::StreamConn to become readable (NotifyReadable)
// before it borrows the buffer to read into.
class Writer final : public base::Writer, public base::ReaderFrom, public base::Flusher {
 public:
  // Nothing is sent or allocated until the first write. `writer` receives
  // each chunk in one Write call.
  Writer(std::shared_ptr<base::Writer> writer, EncryptionKeyPtr key);
  ~Writer() override;

  // Replaces the default random salt generator; only before the first write.
  void SetSaltGenerator(SaltGeneratorPtr saltGenerator);

  // Sends all of `data`, in chunks of at most 16383 bytes; bytes queued by
  // LazyWrite go out in the first chunk. Chunks are sealed straight from
  // `data`, several per write. Connection errors come back as "failed to
  // read payload: %w".
  base::IoResult Write(base::ConstBytes data) override;
  // Queues `data` without sending it, except that every full chunk is sent
  // at once. Returns the count queued (or sent) and the connection's error.
  base::IoResult LazyWrite(base::ConstBytes data);
  // Sends what LazyWrite queued, if the first write has not done so yet.
  Error Flush() override;
  // Whether bytes queued by LazyWrite still wait for Flush or the first
  // write. Takes no lock: for a timer that only decides whether to start a
  // flush.
  bool FlushPending() const { return queued_.load(std::memory_order_acquire); }
  // Cuts the writer off from `writer`, waiting for a Flush under way; every
  // later call fails with base::ErrClosed. For an owner that destroys the
  // underlying writer while another thread may still call Flush.
  void Detach();
  // Reads from `src` until its end, sending every read as one chunk (read
  // straight into the chunk buffer). The count is of bytes read from `src`;
  // the end of `src` is success.
  base::CopyResult ReadFrom(base::Reader& src) override;

 private:
  // Where ReadFrom waits for its source to become readable. The readiness
  // callback runs on a loop thread and only signals: a plain lock held for
  // a few instructions, and an unpark.
  struct Readiness {
    std::mutex mu;
    bool ready = false;
    bool waiting = false;
    base::internal::Parker waiter;
  };

  Error init();
  Error flush();  // caller holds mu_ or is the only writer
  // Seals `data` as chunks into `out` and sends them in one write.
  Error sealAndWrite(base::ConstBytes data, base::Bytes out);
  // Borrows the chunk buffer if not held (caller holds mu_ or is the only writer).
  void acquire();
  // Gives the chunk buffer back when no bytes wait in it and no read fills it.
  void releaseIfIdle();
  // Asks `src` to tell when it is readable. False when it is already, or
  // cannot tell; true: call awaitReadable, after giving back what need not
  // be held while waiting.
  bool armReadable(transport::StreamConn& src);
  void awaitReadable();
  static constexpr size_t kBulkChunks = 4;
  uint8_t* payload() { return buf_ + saltSize_ + 2 + 16; }

  base::Mutex mu_;
  bool needFlush_ = false;
  bool reading_ = false;  // the first step of ReadFrom reads into buf_ outside mu_
  std::atomic<bool> queued_{false};  // needFlush_ with bytes pending
  std::shared_ptr<base::Writer> writer_;
  EncryptionKeyPtr key_;
  SaltGeneratorPtr saltGenerator_;
  size_t saltSize_;
  size_t pending_ = 0;
  slicepool::LazySlice chunk_;  // salt | length (2+16) | payload (16383+16), while borrowed
  uint8_t* buf_ = nullptr;      // chunk_'s buffer, or null
  std::unique_ptr<AEAD> aead_;
  uint8_t counter_[12] = {};
  uint8_t salt_[32];
  bool saltSent_ = false;
  std::unique_ptr<Readiness> ready_;
};

// Decrypts a stream in the format above: Read returns the plaintext of at
// most one chunk per call; WriteTo copies all of it. End of stream between
// chunks is a clean end (base::ErrEOF), inside a chunk base::ErrUnexpectedEOF.
class Reader : public base::Reader, public base::WriterTo {
 public:
  // Whether a Read would return without reading from the source: plaintext
  // of the current chunk, or a whole sealed chunk (or a length field that
  // fails to open), is held already. Called by the reading thread.
  virtual bool Buffered() = 0;
  // Gives back a buffer that holds no unread bytes, before a wait for the
  // source. Called by the reading thread.
  virtual void ReleaseIfDrained() = 0;
  // Points `parts` at the plaintext held (reading the next chunk only if
  // none is), one piece per chunk, without copying: the views stay valid
  // until the next call of any read method. Returns the pieces filled and
  // their bytes; an error met after some pieces waits for the next call.
  struct Lent {
    size_t parts = 0;
    size_t n = 0;
    Error err;
  };
  virtual Lent Lend(std::span<base::ConstBytes> parts) = 0;
};

// A reader over `reader`; nothing is read until the first Read or WriteTo.
std::shared_ptr<Reader> NewReader(std::shared_ptr<base::Reader> reader, EncryptionKeyPtr key);

}  // namespace shadowsocks
