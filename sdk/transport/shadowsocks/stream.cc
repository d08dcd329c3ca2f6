#include "sdk/transport/shadowsocks/stream.h"

#include <algorithm>
#include <cstring>

#include "sdk/base/format.h"
#include "sdk/transport/shadowsocks/internal/cipher.h"

namespace shadowsocks {

// ---- Writer ----

base::IoResult Writer::ByteReader::Read(base::Bytes buf) {
  if (b_.empty()) return {0, base::ErrEOF};
  size_t n = std::min(buf.size(), b_.size());
  std::memcpy(buf.data(), b_.data(), n);
  b_ = b_.subspan(n);
  return {n, Error()};
}

Writer::Writer(std::shared_ptr<base::Writer> writer, EncryptionKeyPtr key)
    : writer_(std::move(writer)),
      key_(std::move(key)),
      saltGenerator_(RandomSaltGenerator),
      saltSize_(key_->SaltSize()) {}

Writer::~Writer() = default;

void Writer::SetSaltGenerator(SaltGeneratorPtr saltGenerator) { saltGenerator_ = std::move(saltGenerator); }

Error Writer::init() {
  if (aead_) return Error();
  if (!buf_) buf_ = std::make_unique<uint8_t[]>(saltSize_ + 2 + 16 + payloadSizeMask + 16);
  base::Bytes salt(buf_.get(), saltSize_);
  if (Error e = saltGenerator_->GetSalt(salt)) return base::Errorf("failed to generate salt: %w", e);
  auto aead = key_->NewAEAD(salt);
  if (!aead) return base::Errorf("failed to create AEAD: %w", aead.error());
  aead_ = std::move(*aead);
  saltGenerator_.reset();
  return Error();
}

Error Writer::flush() {
  if (pending_ == 0) return Error();
  uint8_t* sizeField = buf_.get() + saltSize_;
  uint8_t* start = saltSent_ ? sizeField : buf_.get();
  size_t n = pending_;
  pending_ = 0;
  sizeField[0] = static_cast<uint8_t>(n >> 8);
  sizeField[1] = static_cast<uint8_t>(n);
  if (Error e = aead_->Seal(sizeField, counter_, sizeField, 2)) return e;
  increment(counter_, sizeof counter_);
  if (Error e = aead_->Seal(payload(), counter_, payload(), n)) return e;
  increment(counter_, sizeof counter_);
  size_t total = static_cast<size_t>(payload() + n + 16 - start);
  saltSent_ = true;
  if (!writer_) return base::ErrClosed;
  base::IoResult r = writer_->Write(base::ConstBytes(start, total));
  if (r.err) return r.err;
  if (r.n != total) return base::ErrShortWrite;
  return Error();
}

Error Writer::sealAndWrite(base::ConstBytes data, base::Bytes out) {
  uint8_t* o = out.data();
  for (size_t off = 0; off < data.size();) {
    size_t n = std::min(payloadSizeMask, data.size() - off);
    o[0] = static_cast<uint8_t>(n >> 8);
    o[1] = static_cast<uint8_t>(n);
    if (Error e = aead_->Seal(o, counter_, o, 2)) return e;
    increment(counter_, sizeof counter_);
    if (Error e = aead_->Seal(o + 2 + 16, counter_, data.data() + off, n)) return e;
    increment(counter_, sizeof counter_);
    o += 2 + 16 + n + 16;
    off += n;
  }
  size_t total = static_cast<size_t>(o - out.data());
  if (total == 0) return Error();
  if (!writer_) return base::ErrClosed;
  base::IoResult r = writer_->Write(base::ConstBytes(out.data(), total));
  if (r.err) return r.err;
  if (r.n != total) return base::ErrShortWrite;
  return Error();
}

base::IoResult Writer::LazyWrite(base::ConstBytes data) {
  if (Error e = init()) return {0, e};
  std::lock_guard<std::mutex> lk(mu_);
  size_t done = 0;
  for (;;) {
    size_t n = std::min(payloadSizeMask - pending_, data.size() - done);
    if (n > 0) std::memcpy(payload() + pending_, data.data() + done, n);
    pending_ += n;
    done += n;
    if (done == data.size()) {
      needFlush_ = true;
      return {done, Error()};
    }
    if (Error e = flush()) return {done, e};
  }
}

Error Writer::Flush() {
  std::lock_guard<std::mutex> lk(mu_);
  if (!needFlush_) return Error();
  return flush();
}

void Writer::Detach() {
  std::lock_guard<std::mutex> lk(mu_);
  writer_.reset();
}

base::CopyResult Writer::ReadFrom(base::Reader& src) {
  if (Error e = init()) return {0, e};
  int64_t total = 0;
  Error err;
  {
    std::unique_lock<std::mutex> lk(mu_);
    if (needFlush_) {
      // Read outside the lock (a read may block for long), into room that a
      // concurrent flush of the pending bytes, which grow by their tag when
      // sealed, cannot reach.
      size_t queued = pending_;
      size_t room = payloadSizeMask - queued;
      lk.unlock();
      base::IoResult r;
      if (room > 0) r = src.Read(base::Bytes(payload() + queued + 16, room));
      lk.lock();
      if (r.n > 0) std::memmove(payload() + pending_, payload() + queued + 16, r.n);
      pending_ += r.n;
      total += static_cast<int64_t>(r.n);
      Error ferr = flush();
      needFlush_ = false;
      err = ferr ? ferr : r.err;
    }
  }
  // While reads keep filling whole chunks, read several chunks at once and
  // send them sealed in one write; after a short read, go back to reading
  // into buf_, so that a quiet source is waited on without pooled buffers.
  slicepool::LazySlice inSlice(readBufPool), outSlice(readBufPool);
  base::Bytes in, out;
  while (!err) {
    base::IoResult r;
    Error werr;
    if (!in.empty()) {
      r = src.Read(in);
      werr = sealAndWrite(base::ConstBytes(in.data(), r.n), out);
      if (r.n < in.size()) {
        inSlice.Release();
        outSlice.Release();
        in = out = {};
      }
    } else {
      r = src.Read(base::Bytes(payload(), payloadSizeMask));
      pending_ = r.n;
      werr = flush();
      if (r.n == payloadSizeMask && saltSent_) {
        in = inSlice.Acquire().first(kBulkChunks * payloadSizeMask);
        out = outSlice.Acquire();
      }
    }
    total += static_cast<int64_t>(r.n);
    err = werr ? werr : r.err;
  }
  if (err == base::ErrEOF) return {total, Error()};
  return {total, base::Errorf("failed to read payload: %w", err)};
}

base::IoResult Writer::Write(base::ConstBytes data) {
  byteWrapper_.Reset(data);
  base::CopyResult r = ReadFrom(byteWrapper_);
  byteWrapper_.Reset({});
  return {static_cast<size_t>(r.n), r.err};
}

// ---- Reader ----

namespace {

class GenericChunkReader {
 public:
  virtual ~GenericChunkReader() = default;
  // The plaintext of the next chunk, valid until the next call.
  virtual Result<base::ConstBytes> ReadChunk() = 0;
  // Whether a whole chunk is already buffered, so that ReadChunk would
  // return it without reading and without moving earlier plaintexts.
  virtual bool ChunkBuffered() const { return false; }
  // While held, earlier plaintexts stay valid across further ReadChunk calls
  // even when one of them fails: a failure gives the buffer back only at
  // Unhold, after the caller has written them out.
  virtual void Hold() {}
  virtual void Unhold() {}
};

// Reads with large reads: one read takes whatever the connection has (often
// several chunks), and chunks are then opened in place in that buffer. The
// buffer is borrowed only while unread bytes are in it, so an idle stream,
// which waits for the next length field, holds none.
class ChunkReader final : public GenericChunkReader {
 public:
  ChunkReader(std::shared_ptr<base::Reader> reader, EncryptionKeyPtr key)
      : reader_(std::move(reader)), key_(std::move(key)), payload_(readBufPool) {}

  bool ChunkBuffered() const override {
    if (!payload_.Held() || end_ - start_ < sizeof payloadSizeBuf_) return false;
    // The length field is still sealed; a chunk counts as buffered only when
    // its largest possible size is, which keeps this check free of crypto.
    return end_ - start_ >= sizeof payloadSizeBuf_ + payloadSizeMask + key_->TagSize();
  }

  Result<base::ConstBytes> ReadChunk() override {
    if (Error e = init()) return base::Fail(e);
    // A drained buffer goes back to the pool unless the last read filled it:
    // then more is surely waiting and the next read should be a large one.
    if (payload_.Held() && start_ == end_ && !lastReadFilled_ && !held_) release();

    // The length field: from the buffer when bytes are waiting there,
    // otherwise read on its own so that waiting needs no buffer.
    uint8_t* sizeField;
    Error e;
    if (payload_.Held()) {
      e = fill(sizeof payloadSizeBuf_);
      // The end right at a chunk boundary is the clean end, even when the
      // last read filled the buffer and so kept it; only part of a field
      // makes it a truncation.
      if (e == base::ErrEOF && end_ > start_) e = base::ErrUnexpectedEOF;
      sizeField = buf_.data() + start_;
    } else {
      e = base::ReadFull(*reader_, base::Bytes(payloadSizeBuf_, sizeof payloadSizeBuf_));
      sizeField = payloadSizeBuf_;
    }
    if (!e) e = open(sizeField, sizeof payloadSizeBuf_);
    if (e) {
      if (e == base::ErrEOF || e == base::ErrUnexpectedEOF) return base::Fail(e);
      return base::Fail(base::Errorf("failed to read payload size: %w", e));
    }
    if (payload_.Held()) start_ += sizeof payloadSizeBuf_;
    size_t size = (static_cast<size_t>(sizeField[0]) << 8 | sizeField[1]) & payloadSizeMask;

    size_t sealed = size + key_->TagSize();
    if (!payload_.Held()) {
      buf_ = payload_.Acquire();
      start_ = end_ = 0;
    }
    e = fill(sealed);
    if (!e) e = open(buf_.data() + start_, sealed);
    if (e) {
      if (held_) {
        releaseAtUnhold_ = true;
      } else {
        release();
      }
      if (e == base::ErrEOF) return base::Fail(base::ErrUnexpectedEOF);
      return base::Fail(e);
    }
    base::ConstBytes chunk(buf_.data() + start_, size);
    start_ += sealed;  // the plaintext stays in place until the next call
    return chunk;
  }

 private:
  Error init() {
    if (aead_) return Error();
    uint8_t salt[32];
    base::Bytes s(salt, key_->SaltSize());
    if (Error e = base::ReadFull(*reader_, s)) {
      if (e == base::ErrEOF || e == base::ErrUnexpectedEOF) return e;
      return base::Errorf("failed to read salt: %w", e);
    }
    auto aead = key_->NewAEAD(s);
    if (!aead) return base::Errorf("failed to create AEAD: %w", aead.error());
    aead_ = std::move(*aead);
    return Error();
  }

  // Opens one sealed message in place; the nonce advances either way.
  Error open(uint8_t* msg, size_t n) {
    Error e = aead_->Open(msg, counter_, msg, n);
    increment(counter_, sizeof counter_);
    if (e) return base::Errorf("failed to decrypt: %w", e);
    return Error();
  }

  // Makes at least `need` unread bytes available at buf_[start_], reading
  // as much as the connection offers. ErrEOF when it ends first.
  Error fill(size_t need) {
    if (end_ - start_ >= need) return Error();
    if (buf_.size() - start_ < need || buf_.size() - end_ < payloadSizeMask + maxTagSize) {
      // Keep the message contiguous and every read large.
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    for (;;) {
      base::IoResult r = reader_->Read(buf_.subspan(end_));
      end_ += r.n;
      lastReadFilled_ = end_ == buf_.size();
      // With enough bytes an error can wait: the next read reports it again.
      if (end_ - start_ >= need) return Error();
      if (r.err) return r.err;
    }
  }

  void Hold() override { held_ = true; }
  void Unhold() override {
    held_ = false;
    if (releaseAtUnhold_) release();
  }

  void release() {
    releaseAtUnhold_ = false;
    payload_.Release();
    buf_ = {};
    start_ = end_ = 0;
    lastReadFilled_ = false;
  }

  std::shared_ptr<base::Reader> reader_;
  EncryptionKeyPtr key_;
  std::unique_ptr<AEAD> aead_;
  uint8_t counter_[12] = {};
  uint8_t payloadSizeBuf_[2 + 16];
  slicepool::LazySlice payload_;
  base::Bytes buf_;               // the borrowed buffer, when held
  size_t start_ = 0, end_ = 0;    // its unread bytes
  bool lastReadFilled_ = false;
  bool held_ = false;            // Hold: earlier plaintexts still in use
  bool releaseAtUnhold_ = false;  // a chunk failed while held
};

class ReadConverter final : public Reader {
 public:
  explicit ReadConverter(std::unique_ptr<GenericChunkReader> cr) : cr_(std::move(cr)) {}

  base::IoResult Read(base::Bytes b) override {
    if (leftover_.empty()) {
      auto chunk = cr_->ReadChunk();
      if (!chunk) return {0, chunk.error()};
      leftover_ = *chunk;
    }
    size_t n = std::min(b.size(), leftover_.size());
    if (n > 0) std::memcpy(b.data(), leftover_.data(), n);
    leftover_ = leftover_.subspan(n);
    return {n, Error()};
  }

  base::CopyResult WriteTo(base::Writer& w) override {
    // Chunks that one large read brought in leave in one vectored write.
    auto* vw = dynamic_cast<base::VectorWriter*>(&w);
    constexpr size_t kMaxParts = 8;
    base::ConstBytes parts[kMaxParts];
    int64_t total = 0;
    for (;;) {
      size_t n = 0;
      Error readErr;
      if (!leftover_.empty()) {
        parts[n++] = leftover_;
        leftover_ = {};
      }
      while (n < kMaxParts && (n == 0 || (vw && cr_->ChunkBuffered()))) {
        // The parts point into the reader's buffer: it must stay ours until
        // they are written, even when a later chunk fails to open.
        if (n > 0) cr_->Hold();
        auto chunk = cr_->ReadChunk();
        if (!chunk) {
          readErr = chunk.error();
          break;
        }
        if (!chunk->empty()) parts[n++] = *chunk;
      }
      if (n > 0) {
        size_t want = 0;
        for (size_t i = 0; i < n; ++i) want += parts[i].size();
        base::IoResult r;
        if (n == 1 || !vw) {
          for (size_t i = 0; i < n && !r.err; ++i) {
            base::IoResult one = w.Write(parts[i]);
            r.n += one.n;
            r.err = one.err;
            if (!r.err && one.n != parts[i].size()) r.err = base::ErrShortWrite;
          }
        } else {
          r = vw->WriteV(std::span<const base::ConstBytes>(parts, n));
        }
        total += static_cast<int64_t>(r.n);
        if (!r.err && r.n != want) r.err = base::ErrShortWrite;
        if (r.err) {
          cr_->Unhold();
          return {total, r.err};
        }
      }
      cr_->Unhold();
      if (readErr) {
        if (readErr == base::ErrEOF) return {total, Error()};
        return {total, readErr};
      }
    }
  }

 private:
  std::unique_ptr<GenericChunkReader> cr_;
  base::ConstBytes leftover_;
};

}  // namespace

std::shared_ptr<Reader> NewReader(std::shared_ptr<base::Reader> reader, EncryptionKeyPtr key) {
  return std::make_shared<ReadConverter>(std::make_unique<ChunkReader>(std::move(reader), std::move(key)));
}

}  // namespace shadowsocks
