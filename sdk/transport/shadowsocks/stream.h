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

#include <memory>
#include <mutex>

#include "sdk/base/io.h"
#include "sdk/transport/shadowsocks/cipher.h"

namespace shadowsocks {

// Encrypts a byte stream into the format above. One thread writes (Write or
// ReadFrom); Flush may be called from any other thread (the dialer's flush task).
// There is no Close: close the underlying connection.
class Writer final : public base::Writer, public base::ReaderFrom, public base::Flusher {
 public:
  // Nothing is sent or allocated until the first write. `writer` receives
  // each chunk in one Write call.
  Writer(std::shared_ptr<base::Writer> writer, EncryptionKeyPtr key);
  ~Writer() override;

  // Replaces the default random salt generator; only before the first write.
  void SetSaltGenerator(SaltGeneratorPtr saltGenerator);

  // Sends all of `data`, in chunks of at most 16383 bytes; bytes queued by
  // LazyWrite go out in the first chunk. Connection errors come back as
  // "failed to read payload: %w".
  base::IoResult Write(base::ConstBytes data) override;
  // Queues `data` without sending it, except that every full chunk is sent
  // at once. Returns the count queued (or sent) and the connection's error.
  base::IoResult LazyWrite(base::ConstBytes data);
  // Sends what LazyWrite queued, if the first write has not done so yet.
  Error Flush() override;
  // Cuts the writer off from `writer`, waiting for a Flush under way; every
  // later call fails with base::ErrClosed. For an owner that destroys the
  // underlying writer while another thread may still call Flush.
  void Detach();
  // Reads from `src` until its end, sending every read as one chunk (read
  // straight into the chunk buffer). The count is of bytes read from `src`;
  // the end of `src` is success.
  base::CopyResult ReadFrom(base::Reader& src) override;

 private:
  // Reads from the argument of Write, so that Write needs no allocation.
  class ByteReader final : public base::Reader {
   public:
    void Reset(base::ConstBytes b) { b_ = b; }
    base::IoResult Read(base::Bytes buf) override;

   private:
    base::ConstBytes b_;
  };

  Error init();
  Error flush();  // caller holds mu_ or is the only writer
  // Seals `data` as chunks into `out` and sends them in one write.
  Error sealAndWrite(base::ConstBytes data, base::Bytes out);
  static constexpr size_t kBulkChunks = 4;
  uint8_t* payload() { return buf_.get() + saltSize_ + 2 + 16; }

  std::mutex mu_;
  bool needFlush_ = false;
  std::shared_ptr<base::Writer> writer_;
  EncryptionKeyPtr key_;
  SaltGeneratorPtr saltGenerator_;
  ByteReader byteWrapper_;
  size_t saltSize_;
  size_t pending_ = 0;
  std::unique_ptr<uint8_t[]> buf_;  // salt | length (2+16) | payload (16383+16)
  std::unique_ptr<AEAD> aead_;
  uint8_t counter_[12] = {};
  bool saltSent_ = false;
};

// Decrypts a stream in the format above: Read returns the plaintext of at
// most one chunk per call; WriteTo copies all of it. End of stream between
// chunks is a clean end (base::ErrEOF), inside a chunk base::ErrUnexpectedEOF.
class Reader : public base::Reader, public base::WriterTo {};

// A reader over `reader`; nothing is read until the first Read or WriteTo.
std::shared_ptr<Reader> NewReader(std::shared_ptr<base::Reader> reader, EncryptionKeyPtr key);

}  // namespace shadowsocks
