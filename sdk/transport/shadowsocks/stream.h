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
#include <span>

#include "sdk/base/io.h"
#include "sdk/transport/shadowsocks/cipher.h"

namespace shadowsocks {

// Encrypts a byte stream into the format above. One thread writes (Write or
// ReadFrom); Flush may be called from any other thread (the dialer's flush task).
// There is no Close: close the underlying connection.
//
// The chunk buffer is borrowed from a pool only while bytes wait in it to be
// sealed and written, so an idle writer holds none. ReadFrom waits for a
// source that is a transport::StreamConn to become readable (NotifyReadable)
// before it borrows the buffer to read into.
class Writer : public base::Writer, public base::ReaderFrom, public base::Flusher {
 public:
  // Replaces the default random salt generator; only before the first write.
  virtual void SetSaltGenerator(SaltGeneratorPtr saltGenerator) = 0;

  // Sends all of `data`, in chunks of at most 16383 bytes; bytes queued by
  // LazyWrite go out in the first chunk. Chunks are sealed straight from
  // `data`, several per write. Connection errors come back as "failed to
  // read payload: %w".
  base::IoResult Write(base::ConstBytes data) override = 0;
  // Queues `data` without sending it, except that every full chunk is sent
  // at once. Returns the count queued (or sent) and the connection's error.
  virtual base::IoResult LazyWrite(base::ConstBytes data) = 0;
  // Sends what LazyWrite queued, if the first write has not done so yet.
  Error Flush() override = 0;
  // Whether bytes queued by LazyWrite still wait for Flush or the first
  // write. Takes no lock: for a timer that only decides whether to start a
  // flush.
  virtual bool FlushPending() const = 0;
  // Cuts the writer off from the layer below, waiting for a Flush under
  // way; every later call fails with base::ErrClosed. For an owner that
  // destroys the layer below while another thread may still call Flush.
  virtual void Detach() = 0;
  // Reads from `src` until its end, sending every read as one chunk (read
  // straight into the chunk buffer). The count is of bytes read from `src`;
  // the end of `src` is success.
  base::CopyResult ReadFrom(base::Reader& src) override = 0;
};

// A writer over `writer`, which receives each chunk (or several) in one
// Write call; borrowed, as every layer below a writer is (base/io.h).
// Nothing is sent or allocated until the first write.
std::shared_ptr<Writer> NewWriter(base::Writer& writer, EncryptionKeyPtr key);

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

// A reader over `reader` (borrowed: it must outlive the reader); nothing is
// read until the first Read or WriteTo.
std::shared_ptr<Reader> NewReader(base::Reader& reader, EncryptionKeyPtr key);

}  // namespace shadowsocks
