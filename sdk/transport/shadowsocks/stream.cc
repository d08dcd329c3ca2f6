#include "sdk/transport/shadowsocks/stream.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "sdk/base/format.h"
#include "sdk/base/internal/park.h"
#include "sdk/base/task.h"
#include "sdk/internal/slicepool/slicepool.h"
#include "sdk/transport/shadowsocks/internal/cipher.h"
#include "sdk/transport/transport.h"

namespace shadowsocks {

// ---- Writer ----

namespace {

class ChunkWriter final : public Writer {
 public:
  ChunkWriter(base::Writer& writer, EncryptionKeyPtr key)
      : writer_(&writer),
        key_(std::move(key)),
        saltGenerator_(RandomSaltGenerator),
        saltSize_(key_->SaltSize()),
        chunk_(writeBufPool) {}

  void SetSaltGenerator(SaltGeneratorPtr saltGenerator) override { saltGenerator_ = std::move(saltGenerator); }
  base::IoResult Write(base::ConstBytes data) override;
  base::IoResult LazyWrite(base::ConstBytes data) override;
  Error Flush() override;
  bool FlushPending() const override { return queued_.load(std::memory_order_acquire); }
  void Detach() override;
  base::CopyResult ReadFrom(base::Reader& src) override;

 private:
  // Where ReadFrom waits for its source to become readable. The readiness
  // callback runs on a loop thread and only signals: a plain lock held for
  // a few instructions, and an unpark.
  struct Readiness {
    base::ShortMutex mu;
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
  base::Writer* writer_;  // null once detached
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

}  // namespace

std::shared_ptr<Writer> NewWriter(base::Writer& writer, EncryptionKeyPtr key) {
  return std::make_shared<ChunkWriter>(writer, std::move(key));
}

Error ChunkWriter::init() {
  if (aead_) return Error();
  base::Bytes salt(salt_, saltSize_);
  if (Error e = saltGenerator_->GetSalt(salt)) return base::Errorf("failed to generate salt: %w", e);
  auto aead = key_->NewAEAD(salt);
  if (!aead) return base::Errorf("failed to create AEAD: %w", aead.error());
  aead_ = std::move(*aead);
  saltGenerator_.reset();
  return Error();
}

void ChunkWriter::acquire() {
  if (!buf_) buf_ = chunk_.Acquire().data();
}

void ChunkWriter::releaseIfIdle() {
  if (pending_ != 0 || reading_ || !buf_) return;
  chunk_.Release();
  buf_ = nullptr;
}

Error ChunkWriter::flush() {
  if (pending_ == 0) return Error();
  uint8_t* sizeField = buf_ + saltSize_;
  uint8_t* start = sizeField;
  if (!saltSent_) {
    // The salt lives outside the borrowed buffer until it goes out.
    std::memcpy(buf_, salt_, saltSize_);
    start = buf_;
  }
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

Error ChunkWriter::sealAndWrite(base::ConstBytes data, base::Bytes out) {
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

base::IoResult ChunkWriter::LazyWrite(base::ConstBytes data) {
  if (Error e = init()) return {0, e};
  base::Lock lk(mu_);
  size_t done = 0;
  for (;;) {
    size_t n = std::min(payloadSizeMask - pending_, data.size() - done);
    if (n > 0) {
      acquire();
      std::memcpy(payload() + pending_, data.data() + done, n);
    }
    pending_ += n;
    done += n;
    if (done == data.size()) {
      needFlush_ = true;
      queued_.store(pending_ > 0, std::memory_order_release);
      return {done, Error()};
    }
    if (Error e = flush()) {
      releaseIfIdle();
      return {done, e};
    }
  }
}

Error ChunkWriter::Flush() {
  base::Lock lk(mu_);
  if (!needFlush_) return Error();
  Error e = flush();
  queued_.store(false, std::memory_order_release);
  releaseIfIdle();
  return e;
}

void ChunkWriter::Detach() {
  base::Lock lk(mu_);
  writer_ = nullptr;
}

bool ChunkWriter::armReadable(transport::StreamConn& src) {
  if (!ready_) ready_ = std::make_unique<Readiness>();
  Readiness* rd = ready_.get();
  {
    std::lock_guard<base::ShortMutex> lk(rd->mu);
    rd->ready = false;
  }
  bool armed = src.NotifyReadable([rd] {
    std::lock_guard<base::ShortMutex> lk(rd->mu);
    rd->ready = true;
    // Under the lock: the waiter cannot return (and rearm) before this.
    if (rd->waiting) rd->waiter.Unpark();
  });
  // Not armed: the source cannot tell now (a TCP connection with a read
  // deadline, say), so the read waits as usual.
  if (!armed) return false;
  std::lock_guard<base::ShortMutex> lk(rd->mu);
  return !rd->ready;
}

void ChunkWriter::awaitReadable() {
  Readiness* rd = ready_.get();
  base::ShortLock lk(rd->mu);
  rd->waiter = base::internal::Self();
  while (!rd->ready) {
    rd->waiting = true;
    lk.unlock();
    base::internal::Park();
    lk.lock();
  }
  rd->waiting = false;
}

base::CopyResult ChunkWriter::ReadFrom(base::Reader& src) {
  if (Error e = init()) return {0, e};
  auto* conn = dynamic_cast<transport::StreamConn*>(&src);
  int64_t total = 0;
  Error err;
  // Waited for the source since the last read: the next read will not block.
  bool waited = false;
  if (conn) {
    if (armReadable(*conn)) awaitReadable();
    waited = true;
  }
  {
    base::Lock lk(mu_);
    if (needFlush_) {
      // The first step: what LazyWrite queued leaves together with the first
      // read. Nothing to join when the flush task has sent it already.
      if (pending_ > 0) {
        // Read outside the lock (a read may block for long), into room that
        // a concurrent flush of the pending bytes, which grow by their tag
        // when sealed, cannot reach; reading_ keeps the buffer borrowed.
        size_t queued = pending_;
        size_t room = payloadSizeMask - queued;
        reading_ = true;
        lk.unlock();
        base::IoResult r;
        if (room > 0) r = src.Read(base::Bytes(payload() + queued + 16, room));
        lk.lock();
        reading_ = false;
        waited = false;
        if (r.n > 0) std::memmove(payload() + pending_, payload() + queued + 16, r.n);
        pending_ += r.n;
        total += static_cast<int64_t>(r.n);
        Error ferr = flush();
        err = ferr ? ferr : r.err;
      }
      needFlush_ = false;
      queued_.store(false, std::memory_order_release);
      releaseIfIdle();
    }
  }
  // From here on Flush sends nothing, so buf_ is this thread's alone.
  // While reads keep filling whole chunks, read several chunks at once and
  // send them sealed in one write; after a short read the source is likely
  // drained: give every buffer back and wait for it without one.
  slicepool::LazySlice inSlice(readBufPool), outSlice(readBufPool);
  base::Bytes in, out;
  bool bulk = false;
  while (!err) {
    if (conn && !waited && armReadable(*conn)) {
      bulk = false;
      inSlice.Release();
      outSlice.Release();
      in = out = {};
      awaitReadable();
    }
    waited = false;
    base::IoResult r;
    Error werr;
    if (bulk) {
      if (in.empty()) {
        in = inSlice.Acquire().first(kBulkChunks * payloadSizeMask);
        out = outSlice.Acquire();
      }
      r = src.Read(in);
      werr = sealAndWrite(base::ConstBytes(in.data(), r.n), out);
      if (r.n < in.size()) {
        bulk = false;
        inSlice.Release();
        outSlice.Release();
        in = out = {};
      }
    } else {
      acquire();
      r = src.Read(base::Bytes(payload(), payloadSizeMask));
      pending_ = r.n;
      werr = flush();
      releaseIfIdle();
      bulk = r.n == payloadSizeMask && saltSent_;
    }
    total += static_cast<int64_t>(r.n);
    err = werr ? werr : r.err;
  }
  if (err == base::ErrEOF) return {total, Error()};
  return {total, base::Errorf("failed to read payload: %w", err)};
}

// Chunks as ReadFrom would cut them from `data` (queued bytes and the front
// of `data` first, then 16383 bytes each), but sealed straight from `data`:
// no copy, and several chunks in one write.
base::IoResult ChunkWriter::Write(base::ConstBytes data) {
  if (Error e = init()) return {0, e};
  size_t done = 0;
  Error err;
  {
    base::Lock lk(mu_);
    if (needFlush_) {
      if (pending_ > 0) {
        done = std::min(payloadSizeMask - pending_, data.size());
        if (done > 0) std::memcpy(payload() + pending_, data.data(), done);
        pending_ += done;
        err = flush();
      }
      needFlush_ = false;
      queued_.store(false, std::memory_order_release);
      releaseIfIdle();
    }
  }
  // From here on Flush sends nothing, so buf_ is this thread's alone.
  slicepool::LazySlice bulk(readBufPool);
  base::Bytes out;
  while (!err && done < data.size()) {
    base::ConstBytes rest = data.subspan(done);
    if (!saltSent_) {
      // The first chunk carries the salt, which waits in buf_.
      size_t n = std::min(payloadSizeMask, rest.size());
      acquire();
      std::memcpy(payload(), rest.data(), n);
      pending_ = n;
      err = flush();
      releaseIfIdle();
      done += n;
    } else if (rest.size() <= payloadSizeMask) {
      acquire();
      err = sealAndWrite(rest, base::Bytes(buf_ + saltSize_, 2 + 16 + payloadSizeMask + 16));
      releaseIfIdle();
      done += rest.size();
    } else {
      base::ConstBytes part = rest.first(std::min(rest.size(), kBulkChunks * payloadSizeMask));
      if (out.empty()) out = bulk.Acquire();
      err = sealAndWrite(part, out);
      done += part.size();
    }
  }
  if (err) return {done, base::Errorf("failed to read payload: %w", err)};
  return {done, Error()};
}

// ---- Reader ----

namespace {

class genericChunkReader {
 public:
  virtual ~genericChunkReader() = default;
  // The plaintext of the next chunk, valid until the next call.
  virtual Result<base::ConstBytes> ReadChunk() = 0;
  // Whether a whole chunk is already buffered, so that ReadChunk would
  // return it without reading and without moving earlier plaintexts.
  virtual bool ChunkBuffered() { return false; }
  // Gives back a buffer that holds no unread bytes; the plaintexts of
  // earlier chunks must no longer be in use.
  virtual void ReleaseIfDrained() {}
  // While held, earlier plaintexts stay valid across further ReadChunk calls
  // even when one of them fails: a failure gives the buffer back only at
  // Unhold, after the caller has written them out.
  virtual void Hold() {}
  virtual void Unhold() {}
  // The caller has seen the source readable (a relay's lend): the next
  // length field is read together with what follows it, in one large read.
  virtual void ExpectData(bool) {}
};

// Reads with large reads: one read takes whatever the connection has (often
// several chunks), and chunks are then opened in place in that buffer. The
// buffer is borrowed only while unread bytes are in it, so an idle stream,
// which waits for the next length field, holds none.
class chunkReader final : public genericChunkReader {
 public:
  chunkReader(base::Reader& reader, EncryptionKeyPtr key)
      : reader_(&reader), key_(std::move(key)), payload_(readBufPool) {}

  bool ChunkBuffered() override {
    if (sizeErr_) return true;  // the next ReadChunk fails without reading
    if (!aead_ || !payload_.Held()) return false;
    size_t avail = end_ - start_;
    if (!sizeKnown_) {
      // Opening the length field ahead costs nothing extra: ReadChunk then
      // takes the size from here instead of opening it itself.
      if (avail < sizeof payloadSizeBuf_) return false;
      uint8_t* field = buf_.data() + start_;
      start_ += sizeof payloadSizeBuf_;
      avail -= sizeof payloadSizeBuf_;
      if (Error e = open(field, sizeof payloadSizeBuf_)) {
        sizeErr_ = e;
        return true;
      }
      knownSize_ = (static_cast<size_t>(field[0]) << 8 | field[1]) & payloadSizeMask;
      sizeKnown_ = true;
    }
    return avail >= knownSize_ + key_->TagSize();
  }

  void ReleaseIfDrained() override {
    if (payload_.Held() && start_ == end_ && !held_) release();
  }

  Result<base::ConstBytes> ReadChunk() override {
    if (Error e = init()) return base::Fail(e);
    if (sizeErr_) return base::Fail(base::Errorf("failed to read payload size: %w", sizeErr_));
    // A drained buffer goes back to the pool unless the last read filled it:
    // then more is surely waiting and the next read should be a large one.
    if (payload_.Held() && start_ == end_ && !lastReadFilled_ && !held_) release();

    size_t size = 0;
    if (sizeKnown_) {
      size = knownSize_;
      sizeKnown_ = false;
    } else if (Error e = readSize(&size)) {
      return base::Fail(e);
    }

    size_t sealed = size + key_->TagSize();
    if (!payload_.Held()) {
      buf_ = payload_.Acquire();
      start_ = end_ = 0;
    }
    Error e = fill(sealed);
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
  // Reads and opens the next length field.
  Error readSize(size_t* size) {
    // From the buffer when bytes are waiting there or are expected now,
    // otherwise read on its own so that waiting needs no buffer.
    uint8_t* sizeField;
    Error e;
    if (!payload_.Held() && expectData_) {
      buf_ = payload_.Acquire();
      start_ = end_ = 0;
    }
    if (payload_.Held()) {
      e = fill(sizeof payloadSizeBuf_);
      if (e && end_ == start_ && !held_) release();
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
      if (e == base::ErrEOF || e == base::ErrUnexpectedEOF) return e;
      return base::Errorf("failed to read payload size: %w", e);
    }
    if (payload_.Held()) start_ += sizeof payloadSizeBuf_;
    *size = (static_cast<size_t>(sizeField[0]) << 8 | sizeField[1]) & payloadSizeMask;
    return Error();
  }

  Error init() {
    if (aead_) return Error();
    // One large read takes the salt together with whatever follows it (the
    // first length field and payload, as a server sends them at once), so a
    // reply costs one system call rather than three. The first read only
    // comes once the server has spoken (a relay waits for readiness first),
    // so the buffer is not held across an idle wait.
    size_t saltSize = key_->SaltSize();
    if (!payload_.Held()) {
      buf_ = payload_.Acquire();
      start_ = end_ = 0;
    }
    Error e = fill(saltSize);
    if (e) {
      bool part = end_ > start_;
      release();
      if (e == base::ErrEOF) return part ? base::ErrUnexpectedEOF : base::ErrEOF;
      if (e == base::ErrUnexpectedEOF) return e;
      return base::Errorf("failed to read salt: %w", e);
    }
    auto aead = key_->NewAEAD(base::ConstBytes(buf_.data() + start_, saltSize));
    start_ += saltSize;
    if (!aead) {
      release();
      return base::Errorf("failed to create AEAD: %w", aead.error());
    }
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

  void ExpectData(bool yes) override { expectData_ = yes; }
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

  base::Reader* const reader_;
  EncryptionKeyPtr key_;
  std::unique_ptr<AEAD> aead_;
  uint8_t counter_[12] = {};
  uint8_t payloadSizeBuf_[2 + 16];
  slicepool::LazySlice payload_;
  base::Bytes buf_;               // the borrowed buffer, when held
  size_t start_ = 0, end_ = 0;    // its unread bytes
  bool lastReadFilled_ = false;
  bool held_ = false;            // Hold: earlier plaintexts still in use
  bool expectData_ = false;      // ExpectData
  bool releaseAtUnhold_ = false;  // a chunk failed while held
  // The next chunk's length field, opened ahead by ChunkBuffered: its size,
  // or its failure (which stays: the stream cannot go on after it).
  bool sizeKnown_ = false;
  size_t knownSize_ = 0;
  Error sizeErr_;
};

class readConverter final : public Reader {
 public:
  readConverter(base::Reader& reader, EncryptionKeyPtr key) : chunks_(reader, std::move(key)) {}

  bool Buffered() override { return !leftover_.empty() || lendErr_ || cr_->ChunkBuffered(); }
  void ReleaseIfDrained() override {
    cr_->Unhold();  // the caller is done with lent views before it waits
    if (leftover_.empty() && !lendErr_) cr_->ReleaseIfDrained();
  }

  Lent Lend(std::span<base::ConstBytes> parts) override { return lend(parts, true); }

  // `ready`: the caller has seen the source readable (see ReadLender).
  Lent lend(std::span<base::ConstBytes> parts, bool ready) {
    // The views of the previous call are no longer in use.
    cr_->Unhold();
    if (lendErr_) return {0, 0, lendErr_};
    Lent out;
    if (!leftover_.empty() && !parts.empty()) {
      parts[out.parts++] = leftover_;
      out.n += leftover_.size();
      leftover_ = {};
    }
    cr_->ExpectData(ready);
    struct Expected {
      genericChunkReader* cr;
      ~Expected() { cr->ExpectData(false); }
    } expected{cr_};
    while (out.parts < parts.size() && (out.parts == 0 || cr_->ChunkBuffered())) {
      // Later chunks must not give back the buffer the earlier views point
      // into, even when one fails: held until the next call.
      if (out.parts > 0) cr_->Hold();
      auto chunk = cr_->ReadChunk();
      if (!chunk) {
        if (out.parts == 0) return {0, 0, chunk.error()};
        lendErr_ = chunk.error();
        break;
      }
      if (chunk->empty()) {
        if (out.parts == 0) return out;  // an empty chunk: a read of 0 bytes
        continue;
      }
      parts[out.parts++] = *chunk;
      out.n += chunk->size();
    }
    return out;
  }

  base::IoResult Read(base::Bytes b) override {
    cr_->Unhold();
    if (lendErr_) return {0, lendErr_};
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
    // Chunks that one large read brought in leave in one vectored write;
    // without one, a chunk per write.
    auto* vw = dynamic_cast<base::VectorWriter*>(&w);
    constexpr size_t kMaxParts = 8;
    base::ConstBytes parts[kMaxParts];
    int64_t total = 0;
    for (;;) {
      // A bulk copy waits in its reads: the length field that starts a
      // wait is read on its own, so that waiting holds no buffer.
      Lent l = lend(std::span<base::ConstBytes>(parts, vw ? kMaxParts : 1), false);
      if (l.parts > 0) {
        base::IoResult r =
            l.parts == 1 ? w.Write(parts[0]) : vw->WriteV(std::span<const base::ConstBytes>(parts, l.parts));
        total += static_cast<int64_t>(r.n);
        if (!r.err && r.n != l.n) r.err = base::ErrShortWrite;
        if (r.err) {
          cr_->Unhold();
          return {total, r.err};
        }
      }
      if (l.err) {
        cr_->Unhold();
        if (l.err == base::ErrEOF) return {total, Error()};
        return {total, l.err};
      }
    }
  }

 private:
  chunkReader chunks_;  // held here rather than apart: one allocation less per connection
  genericChunkReader* const cr_ = &chunks_;
  base::ConstBytes leftover_;
  Error lendErr_;  // met by Lend after some pieces; the stream cannot go on
};

}  // namespace

std::shared_ptr<Reader> NewReader(base::Reader& reader, EncryptionKeyPtr key) {
  return std::make_shared<readConverter>(reader, std::move(key));
}

}  // namespace shadowsocks
