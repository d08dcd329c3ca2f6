/*
 * Tests the shadowsocks stream writer and reader against in-memory connections. Writers send to a
 * recorder with a fixed salt, so their wire bytes are reproducible and can be decrypted back with
 * NewReader, chunk by chunk. Forge builds server streams by hand, so that length fields, tags and
 * cut points can be chosen freely. Reader cases run over several read sizes and through both Read
 * and WriteTo, because where a read ends decides which path a chunk boundary meets. The pool tests
 * compare Outstanding and Idle counts of readBufPool and writeBufPool before and after each step,
 * so a buffer kept past its use shows up as a difference.
 */
#include "sdk/transport/shadowsocks/stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "sdk/base/task.h"
#include "sdk/transport/conntest/fake.h"
#include "sdk/transport/shadowsocks/internal/cipher.h"
#include "sdk/transport/transport.h"

namespace shadowsocks {
namespace {

// Records every Write call as one chunk of wire bytes.
class RecordingWriter final : public base::Writer {
 public:
  // The lock is needed because a Flush on another thread can write while the caller's Write does,
  // as in the last test. With fail set, nothing is recorded and the error is returned with zero
  // bytes.
  base::IoResult Write(base::ConstBytes data) override {
    std::lock_guard<std::mutex> lk(mu);
    if (fail) return {0, fail};
    writes.emplace_back(data.begin(), data.end());
    return {data.size(), base::Error()};
  }
  // Joins the recorded writes in order into the whole wire stream, salt included.
  std::vector<uint8_t> All() {
    std::lock_guard<std::mutex> lk(mu);
    std::vector<uint8_t> all;
    for (auto& w : writes) all.insert(all.end(), w.begin(), w.end());
    return all;
  }
  std::mutex mu;
  std::vector<std::vector<uint8_t>> writes;
  base::Error fail;
};

// Serves fixed bytes, at most `step` per Read.
class BytesReader final : public base::Reader {
 public:
  // step caps each Read, so a reader can be made to see a stream one byte or a few bytes at a
  // time; SIZE_MAX leaves the caller's buffer size as the only limit.
  explicit BytesReader(std::vector<uint8_t> b, size_t step = SIZE_MAX) : b_(std::move(b)), step_(step) {}
  base::IoResult Read(base::Bytes buf) override {
    // Once every byte is served it returns zero bytes with ErrEOF, which the reader takes as a
    // clean end only between chunks.
    if (off_ == b_.size()) return {0, base::ErrEOF};
    size_t n = std::min({buf.size(), b_.size() - off_, step_});
    std::memcpy(buf.data(), b_.data() + off_, n);
    off_ += n;
    return {n, base::Error()};
  }

 private:
  std::vector<uint8_t> b_;
  size_t off_ = 0;
  size_t step_;
};

// Byte i is i*31 + seed modulo 256, so seed 1 gives 1, 32, 63. Different seeds let consecutive
// writes be told apart once they are joined.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + seed);
  return v;
}

// Keys come from one fixed password, so two keys of the same cipher produce the same bytes for the
// same salt, which SameSaltAndKeyGiveTheSameBytes relies on.
EncryptionKeyPtr Key(const char* cipher = "chacha20-ietf-poly1305") { return *NewEncryptionKey(cipher, "test"); }

// A constant salt makes writer output reproducible and lets the tests check the first S bytes on
// the wire.
std::vector<uint8_t> FixedSalt(size_t n) { return std::vector<uint8_t>(n, 0x5A); }

// Plaintext chunks (one per Read) of a recorded stream.
std::vector<std::vector<uint8_t>> Chunks(const std::vector<uint8_t>& wire, EncryptionKeyPtr key) {
  BytesReader wireSrc(wire);
  auto r = NewReader(wireSrc, key);
  std::vector<std::vector<uint8_t>> out;
  // A buffer of payloadSizeMask bytes, the largest payload, is big enough for any chunk. An error
  // other than ErrEOF fails the test but still returns the chunks decrypted before it.
  std::vector<uint8_t> buf(payloadSizeMask);
  for (;;) {
    auto res = r->Read(buf);
    if (res.err) {
      EXPECT_EQ(res.err, base::ErrEOF) << res.err.Message();
      return out;
    }
    out.emplace_back(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(res.n));
  }
}

struct WriterFixture {
  explicit WriterFixture(const char* cipher = "chacha20-ietf-poly1305") : key(Key(cipher)) {
    sink = std::make_shared<RecordingWriter>();
    w = NewWriter(*sink, key);
    // The prefix is as long as the cipher's whole salt, so every salt this writer sends is exactly
    // FixedSalt.
    w->SetSaltGenerator(NewPrefixSaltGenerator(FixedSalt(key->SaltSize())));
  }
  EncryptionKeyPtr key;
  std::shared_ptr<RecordingWriter> sink;
  std::shared_ptr<Writer> w;
};

TEST(ShadowsocksStream, ChunkSizesOnTheWire) {
  struct Step {
    enum Kind { kWrite, kLazy, kFlush } kind;
    size_t n;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<size_t> writeSizes;  // bytes per call to the connection
    std::vector<size_t> chunkSizes;  // plaintext per chunk
  };
  // O is the 2-byte length field with its 16-byte tag plus the 16-byte payload tag. A small write
  // of 107 bytes therefore costs 32 + 107 + 34 = 173 bytes, and the salt goes out only with the
  // first write.
  const size_t S = 32, O = 34;  // salt, per-chunk overhead
  // 70000 bytes are four full chunks of 16383 (65532 bytes) and a tail of 4468. As the expected
  // sizes show, the first chunk leaves alone with the salt, and later chunks are grouped up to
  // four per connection write.
  std::vector<Case> cases = {
      {"one small write", {{Step::kWrite, 107}}, {173}, {107}},
      {"a full chunk", {{Step::kWrite, 16383}}, {S + 16383 + O}, {16383}},
      {"one byte more", {{Step::kWrite, 16384}}, {S + 16383 + O, 1 + O}, {16383, 1}},
      {"lazy then write", {{Step::kLazy, 10}, {Step::kWrite, 20}}, {S + 30 + O}, {30}},
      {"lazy, flush, flush", {{Step::kLazy, 10}, {Step::kFlush, 0}, {Step::kFlush, 0}}, {S + 10 + O}, {10}},
      {"lazy overflow sends the full chunk",
       {{Step::kLazy, 16383 + 5}},
       {S + 16383 + O},
       {16383}},
      {"lazy overflow keeps the rest pending",
       {{Step::kLazy, 16383 + 5}, {Step::kFlush, 0}},
       {S + 16383 + O, 5 + O},
       {16383, 5}},
      {"empty write sends nothing", {{Step::kWrite, 0}}, {}, {}},
      {"full chunks go out four per write",
       {{Step::kWrite, 6 * 16383}},
       {S + 16383 + O, 4 * (16383 + O), 16383 + O},
       {16383, 16383, 16383, 16383, 16383, 16383}},
      {"a short tail in the same write",
       {{Step::kWrite, 70000}},
       {S + 16383 + O, 3 * (16383 + O) + 4468 + O},
       {16383, 16383, 16383, 16383, 4468}},
      {"empty write sends what is queued", {{Step::kLazy, 7}, {Step::kWrite, 0}}, {S + 7 + O}, {7}},
      {"flush after the first write sends nothing",
       {{Step::kLazy, 7}, {Step::kWrite, 3}, {Step::kFlush, 0}, {Step::kWrite, 4}},
       {S + 10 + O, 4 + O},
       {10, 4}},
  };
  for (const auto& c : cases) {
    // A fresh fixture per case, so every case starts with the salt still unsent.
    WriterFixture f;
    std::vector<uint8_t> sent;
    // Seeds differ per step, so a byte from one step landing in another step's place fails the
    // final comparison.
    uint8_t seed = 1;
    for (const Step& s : c.steps) {
      auto data = Pattern(s.n, seed++);
      if (s.kind == Step::kWrite) {
        auto r = f.w->Write(data);
        ASSERT_FALSE(r.err) << c.name << ": " << r.err.Message();
        EXPECT_EQ(r.n, s.n) << c.name;
      } else if (s.kind == Step::kLazy) {
        auto r = f.w->LazyWrite(data);
        ASSERT_FALSE(r.err) << c.name;
        EXPECT_EQ(r.n, s.n) << c.name;
      } else {
        ASSERT_FALSE(f.w->Flush()) << c.name;
      }
      // sent collects every byte handed to the writer; Flush steps add nothing, since their
      // pattern is empty.
      sent.insert(sent.end(), data.begin(), data.end());
    }
    std::vector<size_t> sizes;
    for (auto& w : f.sink->writes) sizes.push_back(w.size());
    EXPECT_EQ(sizes, c.writeSizes) << c.name;
    auto wire = f.sink->All();
    if (!wire.empty()) {
      EXPECT_EQ(std::vector<uint8_t>(wire.begin(), wire.begin() + S), FixedSalt(S)) << c.name;
    }
    auto chunks = Chunks(wire, f.key);
    std::vector<size_t> chunkSizes;
    std::vector<uint8_t> got;
    for (auto& ch : chunks) {
      chunkSizes.push_back(ch.size());
      got.insert(got.end(), ch.begin(), ch.end());
    }
    EXPECT_EQ(chunkSizes, c.chunkSizes) << c.name;
    // Lazily written bytes that were never flushed stay in the writer. In "lazy overflow sends the
    // full chunk", 5 of the 16388 bytes are not on the wire, so only the prefix that was actually
    // sent is compared.
    sent.resize(got.size());  // bytes still pending are not on the wire
    EXPECT_EQ(got, sent) << c.name;
  }
}

TEST(ShadowsocksStream, SameSaltAndKeyGiveTheSameBytes) {
  // Every cipher is deterministic for a fixed salt, and nonces advance per field.
  for (const char* cipher : {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"}) {
    WriterFixture a(cipher), b(cipher);
    auto data = Pattern(40000);
    ASSERT_FALSE(a.w->Write(data).err);
    ASSERT_FALSE(b.w->Write(data).err);
    EXPECT_EQ(a.sink->All(), b.sink->All()) << cipher;
    // 40000 bytes make two full chunks of 16383 and one of 7234. Each chunk costs 34 bytes besides
    // its payload, and the salt is paid once.
    EXPECT_EQ(a.sink->All().size(), a.key->SaltSize() + 40000 + 3 * 34) << cipher;
    // Reading back 1000 bytes at a time makes chunk boundaries fall inside reads.
    BytesReader wireSrc(a.sink->All(), 1000);
    auto r = NewReader(wireSrc, a.key);
    RecordingWriter out;
    auto copied = r->WriteTo(out);
    EXPECT_FALSE(copied.err) << cipher;
    EXPECT_EQ(copied.n, 40000);
    EXPECT_EQ(out.All(), data) << cipher;
  }
}

TEST(ShadowsocksStream, ReadFromSendsOneChunkPerReadAndCarriesTheQueuedBytes) {
  WriterFixture f;
  ASSERT_FALSE(f.w->LazyWrite(Pattern(7, 9)).err);
  BytesReader src(Pattern(1000), 300);
  auto r = f.w->ReadFrom(src);
  ASSERT_FALSE(r.err);
  // The 1000 counted bytes come from the source only. The 7 queued bytes ride in front of the
  // first 300-byte read, giving chunks of 307, 300, 300 and 100, one connection write each.
  EXPECT_EQ(r.n, 1000);  // queued bytes are not counted
  auto chunks = Chunks(f.sink->All(), f.key);
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(chunks[0].size(), 7u + 300u);
  EXPECT_EQ(chunks[1].size(), 300u);
  EXPECT_EQ(chunks[3].size(), 100u);
  EXPECT_EQ(f.sink->writes.size(), 4u);
}

// Builds a server-to-client stream by hand, so that fields can be forged.
struct Forge {
  // Uses the same fixed salt as the writer tests, and the wire starts with it, as the reader
  // expects.
  explicit Forge(EncryptionKeyPtr k) : key(std::move(k)) {
    salt = FixedSalt(key->SaltSize());
    aead = std::move(*key->NewAEAD(salt));
    wire = salt;
  }
  // Seals in place: the buffer grows by the 16-byte tag, and the counter advances after every
  // seal. The length field and payload of each chunk therefore use successive nonces, in the order
  // the reader opens them.
  void Seal(std::vector<uint8_t> plain) {
    size_t n = plain.size();
    plain.resize(n + 16);
    ASSERT_FALSE(aead->Seal(plain.data(), counter, plain.data(), n));
    increment(counter, 12);
    wire.insert(wire.end(), plain.begin(), plain.end());
  }
  // The length field is written big-endian and may differ from the payload size, so tests can set
  // bits the reader must mask off.
  void Chunk(const std::vector<uint8_t>& payload, uint16_t lengthField) {
    Seal({static_cast<uint8_t>(lengthField >> 8), static_cast<uint8_t>(lengthField)});
    Seal(payload);
  }
  void Chunk(const std::vector<uint8_t>& payload) { Chunk(payload, static_cast<uint16_t>(payload.size())); }
  EncryptionKeyPtr key;
  std::vector<uint8_t> salt;
  std::unique_ptr<AEAD> aead;
  uint8_t counter[12] = {};
  std::vector<uint8_t> wire;
};

TEST(ShadowsocksStream, ReaderIgnoresTopBitsAndAcceptsEmptyChunks) {
  Forge f(Key());
  // 0xC005 masked with payloadSizeMask (0x3FFF) is 5, so the reader must take five payload bytes.
  // The empty chunk after it must then read as zero bytes with no error, not as an end.
  f.Chunk(Pattern(5), 0xC005);
  f.Chunk({});
  f.Chunk(Pattern(3, 7));
  BytesReader wireSrc(f.wire);
  auto r = NewReader(wireSrc, f.key);
  std::vector<uint8_t> buf(100);
  auto a = r->Read(buf);
  EXPECT_FALSE(a.err);
  EXPECT_EQ(a.n, 5u);
  auto b = r->Read(buf);
  EXPECT_FALSE(b.err);
  EXPECT_EQ(b.n, 0u);
  auto c = r->Read(buf);
  EXPECT_FALSE(c.err);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 3), Pattern(3, 7));
  EXPECT_EQ(r->Read(buf).err, base::ErrEOF);
}

// Payload sizes of chunks that, with the salt, fill the reader's buffer
// exactly: the first large read then ends right at a chunk boundary (where
// readers that keep a full buffer break).
std::vector<size_t> FillingChunks(size_t saltSize) {
  // room is what the pool buffer holds after the salt; the loop splits it into chunks until it is
  // used up exactly.
  size_t room = readBufPool.len() - saltSize;
  std::vector<size_t> sizes;
  while (room > 0) {  // every chunk takes 34 bytes besides its payload
    size_t n = std::min(payloadSizeMask, room - 34);
    size_t rest = room - 34 - n;
    // A remainder of 1 to 33 bytes could not hold even an empty chunk, so the current chunk gives
    // up the difference. For example, room 16383 + 34 + 20 gives n = 16383 and rest = 20. n then
    // becomes 16369, leaving 34 bytes for an empty last chunk.
    if (rest > 0 && rest < 34) n -= 34 - rest;  // leave room for one more whole chunk
    sizes.push_back(n);
    room -= n + 34;
  }
  return sizes;
}

// A reply as a server sends it (salt, length and payload at once) costs the
// reader one read of the connection, whatever the salt size.
TEST(ShadowsocksStream, ReaderTakesSaltAndFirstChunkInOneRead) {
  class CountingReader final : public base::Reader {
   public:
    explicit CountingReader(std::vector<uint8_t> b) : r_(std::move(b)) {}
    base::IoResult Read(base::Bytes buf) override {
      // Counts calls to the connection; the salt and the whole first chunk must come from a single
      // one.
      ++reads;
      return r_.Read(buf);
    }
    int reads = 0;

   private:
    BytesReader r_;
  };
  for (const char* cipher : {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"}) {
    // Sizes run from one byte to a full chunk, so the first chunk may be far larger than the salt.
    for (size_t n : {size_t{1}, size_t{1400}, payloadSizeMask}) {
      Forge f(Key(cipher));
      f.Chunk(Pattern(n));
      auto src = std::make_shared<CountingReader>(f.wire);
      auto r = NewReader(*src, f.key);
      std::vector<uint8_t> buf(payloadSizeMask);
      auto res = r->Read(buf);
      ASSERT_FALSE(res.err) << cipher << " " << n << ": " << res.err.Message();
      EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(res.n)), Pattern(n));
      EXPECT_EQ(src->reads, 1) << cipher << ", first chunk of " << n;
      EXPECT_EQ(r->Read(buf).err, base::ErrEOF);
    }
  }
}

TEST(ShadowsocksStream, ReaderEndsAndFailures) {
  Forge f(Key());
  f.Chunk(Pattern(20));
  f.Chunk(Pattern(20, 1));
  // Each chunk of 20 bytes takes 18 wire bytes of sealed length and 36 of sealed payload, so the
  // offsets below are built from S, 18 and 36.
  const std::vector<uint8_t> full = f.wire;
  const size_t S = 32;
  // cut keeps the first n wire bytes; flip changes one bit at the given offset and leaves the rest
  // intact.
  auto cut = [&](size_t n) { return std::vector<uint8_t>(full.begin(), full.begin() + static_cast<ptrdiff_t>(n)); };
  auto flip = [&](size_t at) {
    auto v = full;
    v[at] ^= 0x01;
    return v;
  };
  Forge big(Key());
  size_t bigBytes = 0;
  for (size_t n : FillingChunks(S)) {
    big.Chunk(Pattern(n, static_cast<uint8_t>(n)));
    bigBytes += n;
  }
  // The chunks must fill the reader's pool buffer to the byte, or the "where a large read filled
  // the buffer" case would not end a read exactly on a boundary.
  ASSERT_EQ(big.wire.size(), readBufPool.len());
  Forge fullChunk(Key());
  fullChunk.Chunk(Pattern(payloadSizeMask));
  struct Case {
    const char* name;
    std::vector<uint8_t> wire;
    size_t wantBytes;       // plaintext delivered before the end
    std::string wantError;  // "" for a clean end
  };
  // A cut right after the salt or between chunks is a clean end; a cut inside the salt, a length
  // field or a payload is "unexpected EOF". Flipping a salt byte changes the key the reader
  // derives, so the first length field already fails to open.
  std::vector<Case> cases = {
      {"empty stream", {}, 0, ""},
      {"inside the salt", cut(10), 0, "unexpected EOF"},
      {"right after the salt", cut(S), 0, ""},
      {"inside a length field", cut(S + 10), 0, "unexpected EOF"},
      {"inside a payload", cut(S + 18 + 5), 0, "unexpected EOF"},
      {"between chunks", cut(S + 18 + 36), 20, ""},
      {"inside the second length field", cut(S + 18 + 36 + 9), 20, "unexpected EOF"},
      {"after the last chunk", full, 40, ""},
      {"after a full chunk", fullChunk.wire, payloadSizeMask, ""},
      {"where a large read filled the buffer", big.wire, bigBytes, ""},
      {"tampered length", flip(S + 1), 0, "failed to read payload size: failed to decrypt: "},
      {"tampered payload", flip(S + 18 + 3), 0, "failed to decrypt: "},
      {"tampered second tag", flip(full.size() - 1), 20, "failed to decrypt: "},
      {"tampered salt", flip(0), 0, "failed to read payload size: failed to decrypt: "},
  };
  // The read size is a dimension of its own: where reads end decides which
  // path of the reader a boundary meets.
  for (size_t step : {size_t{1}, size_t{7}, size_t{18}, size_t{1000}, size_t{16399}, SIZE_MAX}) {
    for (const auto& c : cases) {
      for (bool viaWriteTo : {false, true}) {
        // Every case meets every read size and both consumers, so each boundary is reached from
        // inside and at the end of a read.
        BytesReader wireSrc(c.wire, step);
        auto r = NewReader(wireSrc, f.key);
        RecordingWriter out;
        base::Error err;
        if (viaWriteTo) {
          err = r->WriteTo(out).err;
        } else {
          std::vector<uint8_t> buf(4096);
          for (;;) {
            auto res = r->Read(buf);
            if (res.err) {
              // ErrEOF from Read is the clean end, so it becomes no error; any other error ends
              // the loop and is kept.
              err = res.err == base::ErrEOF ? base::Error() : res.err;
              break;
            }
            ASSERT_FALSE(out.Write(base::ConstBytes(buf.data(), res.n)).err);
          }
        }
        std::string where = std::string(c.name) + ", reads of " + std::to_string(step) +
                            (viaWriteTo ? ", WriteTo" : ", Read");
        EXPECT_EQ(out.All().size(), c.wantBytes) << where;
        if (c.wantError.empty()) {
          EXPECT_FALSE(err) << where << ": " << err.Message();
        } else {
          // rfind from position 0 returns 0 only when the message starts with wantError, so any
          // detail after the prefix is accepted.
          EXPECT_EQ(err.Message().rfind(c.wantError, 0), 0u) << where << ": " << err.Message();
        }
      }
    }
  }
}

// Chunks that one read brought in leave together; when a later chunk of the
// same read fails to open, the earlier ones must still be written from a
// buffer that no other connection can have borrowed meanwhile.
TEST(ShadowsocksStream, WriteToKeepsTheBufferUntilEarlierChunksAreWritten) {
  Forge f(Key());
  std::vector<uint8_t> good;
  for (size_t n : {100u, 200u, 300u}) {
    auto p = Pattern(n, static_cast<uint8_t>(n));
    f.Chunk(p);
    good.insert(good.end(), p.begin(), p.end());
  }
  // bad marks where the fourth chunk starts. The flipped byte at bad + 18 + 3 lies inside its
  // sealed payload, so its length opens but its payload does not.
  size_t bad = f.wire.size();
  f.Chunk(Pattern(50));
  f.wire[bad + 18 + 3] ^= 0x01;
  // Enough behind it that the reader counts a whole chunk as buffered.
  std::vector<uint8_t> filler(payloadSizeMask + 64, 0xAB);
  // The filler after the damaged chunk is never opened; it only makes the buffered bytes cover a
  // whole chunk.
  f.wire.insert(f.wire.end(), filler.begin(), filler.end());

  // Borrows pool buffers (as other connections would) while it writes, and
  // scribbles over them before copying the parts.
  class Scribbler final : public base::Writer, public base::VectorWriter {
   public:
    base::IoResult Write(base::ConstBytes d) override { return WriteV(std::span<const base::ConstBytes>(&d, 1)); }
    base::IoResult WriteV(std::span<const base::ConstBytes> parts) override {
      // Two buffers are taken from the pool during the write and filled with 0xEE before the parts
      // are copied. If the reader had given its buffer back before writing, the parts could lie in
      // one of these and would come out as 0xEE instead of the good payloads.
      slicepool::LazySlice a(readBufPool), b(readBufPool);
      std::memset(a.Acquire().data(), 0xEE, readBufPool.len());
      std::memset(b.Acquire().data(), 0xEE, readBufPool.len());
      size_t n = 0;
      for (auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
        n += p.size();
      }
      return {n, base::Error()};
    }
    std::vector<uint8_t> out;
  };
  // Reads of 18 bytes bring chunks in piecemeal; an unlimited step lets one read bring in as much
  // as the reader's buffer holds, all four chunks included.
  for (size_t step : {size_t{18}, SIZE_MAX}) {
    Scribbler out;
    BytesReader wireSrc(f.wire, step);
    auto r = NewReader(wireSrc, f.key);
    auto copied = r->WriteTo(out);
    // The error is the fourth payload's decrypt failure, and the 600 good bytes must still arrive
    // intact.
    EXPECT_EQ(copied.err.Message().rfind("failed to decrypt: ", 0), 0u) << copied.err.Message();
    EXPECT_EQ(out.out, good) << "reads of " << step;
  }
}

TEST(ShadowsocksStream, ReaderTakesSeveralChunksPerReadAndHoldsNoBufferWhenIdle) {
  Forge f(Key());
  std::vector<uint8_t> sent;
  // Includes an empty chunk and several full ones, so a single large read holds chunks of every
  // size.
  for (size_t n : {16383u, 1u, 0u, 5000u, 16383u, 16383u, 16383u, 77u}) {
    auto p = Pattern(n, static_cast<uint8_t>(n));
    f.Chunk(p);
    sent.insert(sent.end(), p.begin(), p.end());
  }
  // Everything in one read, then the connection goes quiet.
  class QuietAfter final : public base::Reader {
   public:
    explicit QuietAfter(std::vector<uint8_t> b) : b_(std::move(b)) {}
    base::IoResult Read(base::Bytes buf) override {
      // Ends with a deadline error instead of EOF, like a live connection that has nothing more to
      // send.
      if (off_ == b_.size()) return {0, base::ErrDeadlineExceeded};
      size_t n = std::min(buf.size(), b_.size() - off_);
      std::memcpy(buf.data(), b_.data() + off_, n);
      off_ += n;
      ++reads;
      return {n, base::Error()};
    }
    int reads = 0;

   private:
    std::vector<uint8_t> b_;
    size_t off_ = 0;
  };
  // Byte by byte works the same; it also leaves a buffer idle in the pool,
  // so that the count below does not depend on what ran before.
  BytesReader slowSrc(f.wire, 1);
  auto slow = NewReader(slowSrc, f.key);
  RecordingWriter out2;
  EXPECT_FALSE(slow->WriteTo(out2).err);
  EXPECT_EQ(out2.All(), sent);

  auto src = std::make_shared<QuietAfter>(f.wire);
  auto r = NewReader(*src, f.key);
  // The byte-by-byte run above left at least one idle buffer in the pool, which gives the count a
  // known starting point.
  size_t idle = readBufPool.Idle();
  ASSERT_GE(idle, 1u);
  RecordingWriter out;
  auto copied = r->WriteTo(out);
  EXPECT_TRUE(base::Is(copied.err, base::ErrDeadlineExceeded)) << copied.err.Message();
  EXPECT_EQ(out.All(), sent);
  // Eight chunks must take fewer than ten reads, so the reader has to open every chunk already
  // buffered before it reads again.
  EXPECT_LT(src->reads, 10);  // not two or more reads per chunk
  // The idle count returning to its start shows the reader gave its buffer back before the read
  // that hit the deadline.
  EXPECT_EQ(readBufPool.Idle(), idle);  // given back while waiting
}

TEST(ShadowsocksStream, WriterErrors) {
  {
    WriterFixture f;
    // A 33-byte prefix is longer than this cipher's 32-byte salt, so salt generation fails, and
    // both Write and LazyWrite report the same error.
    f.w->SetSaltGenerator(NewPrefixSaltGenerator(std::vector<uint8_t>(33)));
    auto r = f.w->Write(Pattern(3));
    EXPECT_EQ(r.err.Message(), "failed to generate salt: prefix is too long");
    EXPECT_EQ(f.w->LazyWrite(Pattern(3)).err.Message(), "failed to generate salt: prefix is too long");
  }
  {
    WriterFixture f;
    // Write returns the sink's error wrapped after "failed to read payload", still matched by
    // base::Is. LazyWrite of 16384 bytes overflows one chunk, so it must send, and it returns the
    // error unwrapped.
    f.sink->fail = base::ErrClosed;
    auto r = f.w->Write(Pattern(3));
    EXPECT_EQ(r.err.Message(), "failed to read payload: use of closed network connection");
    EXPECT_TRUE(base::Is(r.err, base::ErrClosed));
    EXPECT_EQ(f.w->LazyWrite(Pattern(16384)).err, base::ErrClosed);  // unwrapped
  }
  {
    WriterFixture f;
    ASSERT_FALSE(f.w->LazyWrite(Pattern(3)).err);
    // The sink fails only after the 3 bytes are queued, so Flush is the call that meets the error.
    f.sink->fail = base::ErrClosed;
    EXPECT_EQ(f.w->Flush(), base::ErrClosed);
  }
  {
    class FailingReader final : public base::Reader {
     public:
      // A source that always times out; ReadFrom wraps its error with the same prefix as Write.
      base::IoResult Read(base::Bytes) override { return {0, base::ErrDeadlineExceeded}; }
    } src;
    WriterFixture f;
    auto r = f.w->ReadFrom(src);
    EXPECT_EQ(r.err.Message(), "failed to read payload: i/o timeout");
  }
}

TEST(ShadowsocksStream, WriterHoldsItsChunkBufferOnlyWhileBytesWait) {
  enum Kind { kWrite, kLazy, kFlush, kFailingWrite };
  struct Step {
    Kind kind;
    size_t n;
    size_t held;  // chunk buffers borrowed afterwards
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"small writes", {{kWrite, 5, 0}, {kWrite, 100, 0}}},
      {"queued until flushed", {{kLazy, 10, 1}, {kFlush, 0, 0}, {kFlush, 0, 0}, {kWrite, 3, 0}}},
      {"queued bytes leave with the first write", {{kLazy, 10, 1}, {kWrite, 20, 0}}},
      {"queued bytes leave with an empty write", {{kLazy, 10, 1}, {kWrite, 0, 0}}},
      {"an overflow keeps the rest queued", {{kLazy, 16383 + 5, 1}, {kFlush, 0, 0}}},
      {"exactly one chunk queued", {{kLazy, 16383, 1}, {kWrite, 1, 0}}},
      {"bulk writes", {{kWrite, 70000, 0}, {kLazy, 1, 1}, {kWrite, 5 * 16383, 0}}},
      {"nothing queued, nothing held", {{kLazy, 0, 0}, {kFlush, 0, 0}}},
      {"a failed write gives it back", {{kLazy, 10, 1}, {kFailingWrite, 20, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counts are taken relative to the pool levels before the case, so buffers held elsewhere do
    // not matter.
    size_t writeBase = writeBufPool.Outstanding(), readBase = readBufPool.Outstanding();
    {
      WriterFixture f;
      int i = 0;
      for (const Step& s : c.steps) {
        auto data = Pattern(s.n);
        // The failing step makes the sink fail before writing, so the write that carries the
        // queued bytes fails, and the buffer must still be returned.
        if (s.kind == kFailingWrite) f.sink->fail = base::ErrClosed;
        if (s.kind == kWrite || s.kind == kFailingWrite) {
          auto r = f.w->Write(data);
          EXPECT_EQ(!!r.err, s.kind == kFailingWrite) << r.err.Message();
        } else if (s.kind == kLazy) {
          EXPECT_FALSE(f.w->LazyWrite(data).err);
        } else {
          EXPECT_FALSE(f.w->Flush());
        }
        // held is 1 only while lazily written bytes wait. In "exactly one chunk queued", 16383
        // bytes stay pending until the next write, since only an overflow makes LazyWrite send.
        EXPECT_EQ(writeBufPool.Outstanding() - writeBase, s.held) << "after step " << i;
        // The writer must never borrow from the read pool.
        EXPECT_EQ(readBufPool.Outstanding(), readBase) << "after step " << i;
        ++i;
      }
    }
    // Destroying the fixture must release anything still held.
    EXPECT_EQ(writeBufPool.Outstanding(), writeBase);
  }
}

TEST(ShadowsocksStream, ReadFromWaitsForAReadableSourceWithoutABuffer) {
  size_t writeBase = writeBufPool.Outstanding(), readBase = readBufPool.Outstanding();
  WriterFixture f;
  conntest::FakeConn src;  // tells when it is readable
  auto head = Pattern(15, 3);
  ASSERT_FALSE(f.w->LazyWrite(head).err);
  base::CopyResult copied;
  base::Task copier;
  // ReadFrom runs on its own task because it blocks waiting for the fake connection to become
  // readable.
  ASSERT_TRUE(copier.Start([&] { copied = f.w->ReadFrom(src); }));

  // Returns once ReadFrom has asked to be told of readability. No read may have happened yet, and
  // the only borrowed buffer is the one holding the queued head.
  src.AwaitNotifyRequest();
  EXPECT_EQ(src.Reads(), 0);
  EXPECT_EQ(writeBufPool.Outstanding() - writeBase, 1u);  // only the queued address
  // Flushing from this thread sends the head, together with the salt, while ReadFrom is still
  // waiting.
  ASSERT_FALSE(f.w->Flush());                             // the dialer's wait ends
  EXPECT_EQ(writeBufPool.Outstanding(), writeBase);
  EXPECT_EQ(f.sink->writes.size(), 1u);

  auto first = Pattern(100, 4);
  src.Push(first);
  // After one read of 100 bytes, the chunk is sent and ReadFrom waits again with nothing borrowed
  // from either pool.
  src.AwaitNotifyRequest();  // read, sent, and waiting again with nothing borrowed
  EXPECT_EQ(src.Reads(), 1);
  EXPECT_EQ(writeBufPool.Outstanding(), writeBase);
  EXPECT_EQ(readBufPool.Outstanding(), readBase);

  // Full reads switch to bulk buffers; a short one gives them back.
  auto big = Pattern(3 * 16383 + 7, 5);
  // 3 * 16383 + 7 bytes fill full reads and then leave a short one, after which both pools must be
  // back where they started.
  src.Push(big);
  src.AwaitNotifyRequest();
  EXPECT_EQ(writeBufPool.Outstanding(), writeBase);
  EXPECT_EQ(readBufPool.Outstanding(), readBase);

  // The fake connection's end of stream finishes ReadFrom without error. copied.n counts only the
  // 100 + 49156 source bytes, not the 15 queued ones.
  src.PushEOF();
  copier.Join();
  ASSERT_FALSE(copied.err) << copied.err.Message();
  EXPECT_EQ(copied.n, static_cast<int64_t>(first.size() + big.size()));
  std::vector<uint8_t> want = head, got;
  want.insert(want.end(), first.begin(), first.end());
  want.insert(want.end(), big.begin(), big.end());
  for (auto& ch : Chunks(f.sink->All(), f.key)) got.insert(got.end(), ch.begin(), ch.end());
  EXPECT_EQ(got, want);
}

// With the queued address still waiting, the first read joins it in one chunk.
TEST(ShadowsocksStream, ReadFromJoinsTheQueuedBytesAfterTheWait) {
  WriterFixture f;
  conntest::FakeConn src;  // tells when it is readable
  ASSERT_FALSE(f.w->LazyWrite(Pattern(7, 1)).err);
  // The data is pushed before ReadFrom starts, so the first read finds the 7 queued bytes still
  // waiting, and the two leave as one chunk of 27.
  src.Push(Pattern(20, 2), true);
  auto r = f.w->ReadFrom(src);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.n, 20);
  auto chunks = Chunks(f.sink->All(), f.key);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].size(), 27u);
}

TEST(ShadowsocksStream, FlushFromAnotherThreadNeverCorruptsTheFirstChunk) {
  // The dialer's timer flushes while the caller's first write is under way.
  for (int round = 0; round < 200; ++round) {
    WriterFixture f;
    auto head = Pattern(15, 3);
    ASSERT_FALSE(f.w->LazyWrite(head).err);
    auto body = Pattern(5000 + round, 4);
    // The flush races the first Write of body. Whichever side wins, the chunks must decrypt to the
    // head followed by the body, with no byte lost or repeated.
    std::thread timer([&] { (void)f.w->Flush(); });
    ASSERT_FALSE(f.w->Write(body).err);
    timer.join();
    std::vector<uint8_t> want = head;
    want.insert(want.end(), body.begin(), body.end());
    std::vector<uint8_t> got;
    for (auto& ch : Chunks(f.sink->All(), f.key)) got.insert(got.end(), ch.begin(), ch.end());
    ASSERT_EQ(got, want) << "round " << round;
  }
}

}  // namespace
}  // namespace shadowsocks
