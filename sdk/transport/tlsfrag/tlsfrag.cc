#include "sdk/transport/tlsfrag/tlsfrag.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <vector>

#include "sdk/base/task.h"
#include "sdk/transport/tlsfrag/record.h"
#include "sdk/transport/wrapper.h"

namespace tlsfrag {

base::Error tlsHandshakeRecordHeader::Validate() const {
  if (Type() != recordTypeHandshake) return base::New("record type must be handshake");
  switch (LegacyVersion()) {
    case versionTLS10:
    case versionTLS11:
    case versionTLS12:
    case versionTLS13:
      break;
    default:
      return base::New("invalid TLS version");
  }
  if (PayloadLen() < 1 || PayloadLen() > maxRecordPayloadLen) return base::New("record length out of range");
  return nullptr;
}

namespace {

using base::ConstBytes;
using base::IoResult;

// The writer's states, in order:
//   collecting the header     !done_, hdrLen_ < 5
//   writing the first record  !done_, r1Written_ < r1Size_ (header bytes first)
//   flushing a pending header  done_, hdrOff_ < hdrLen_ (the second record's
//                              header, or the incoming one when the stream
//                              is not cut)
//   pass-through               done_, nothing pending
class recordLenFragWriter : public Writer {
 public:
  recordLenFragWriter(base::Writer& base, RecordLenFragFunc frag)
      : base_(base), vw_(dynamic_cast<base::VectorWriter*>(&base)), frag_(std::move(frag)) {}

  IoResult Write(ConstBytes p) override {
    size_t n = 0;
    if (!done_ && hdrLen_ < recordHeaderLen) {
      size_t take = std::min(p.size(), recordHeaderLen - hdrLen_);
      std::memcpy(hdr_.data() + hdrLen_, p.data(), take);
      hdrLen_ += take;
      n += take;
      p = p.subspan(take);
      if (hdrLen_ < recordHeaderLen) return {n, nullptr};
      startFirstRecord();
    }
    if (!done_ && r1Written_ < r1Size_) {
      IoResult w;
      size_t payload = 0;
      if (r1Written_ < recordHeaderLen) {
        ConstBytes h = pendingFirstHeader();
        w = writeBothN(h, p, r1Size_ - r1Written_);
        payload = w.n > h.size() ? w.n - h.size() : 0;
      } else {
        w = writeN(p, r1Size_ - r1Written_);
        payload = w.n;
      }
      r1Written_ += w.n;
      n += payload;
      if (r1Written_ < r1Size_) return {n, w.err};
      finishFirstRecord();
      if (w.err) return {n, w.err};
      p = p.subspan(payload);
    }
    if (pending()) {
      ConstBytes h = pendingHeader();
      IoResult w = writeBothN(h, p, maxRecordPayloadLen);
      size_t hdrWritten = std::min(w.n, h.size());
      hdrOff_ += hdrWritten;
      size_t payload = w.n - hdrWritten;
      n += payload;
      p = p.subspan(payload);
      if (w.err || p.empty()) return {n, w.err};
    }
    IoResult w = base_.Write(p);
    return {n + w.n, w.err};
  }

  base::Error Flush() override {
    // A stream that ended before a whole header arrived is not TLS: what
    // came goes out unchanged.
    if (!done_ && hdrLen_ < recordHeaderLen) done_ = true;
    if (!pending()) return nullptr;
    ConstBytes h = pendingHeader();
    IoResult w = base_.Write(h);
    hdrOff_ += w.n;
    if (!w.err && w.n != h.size()) return base::ErrShortWrite;
    return w.err;
  }

 protected:
  friend class fixedLenFirstRecordReader;
  friend class fixedLenRemainingRecordReader;

  tlsHandshakeRecordHeader header() { return tlsHandshakeRecordHeader(std::span<uint8_t, recordHeaderLen>(hdr_)); }

  // With the 5 header bytes complete: decides how the first record is cut,
  // or that the stream passes unchanged.
  void startFirstRecord() {
    if (header().Validate() || !updateSplitRecordLens()) {
      done_ = true;  // the incoming header is now pending, untouched
      return;
    }
    header().SetPayloadLen(static_cast<int>(r1Size_ - recordHeaderLen));
  }

  bool updateSplitRecordLens() {
    int64_t l = header().PayloadLen();
    int64_t s = frag_(l);
    if (s <= 0 || s >= l) return false;
    r1Size_ = static_cast<size_t>(s) + recordHeaderLen;
    r2Size_ = static_cast<size_t>(l - s) + recordHeaderLen;
    return true;
  }

  // The first record is out: the header buffer becomes the second record's
  // header, pending.
  void finishFirstRecord() {
    header().SetPayloadLen(static_cast<int>(r2Size_ - recordHeaderLen));
    hdrOff_ = 0;
    done_ = true;
  }

  ConstBytes pendingFirstHeader() const {
    return ConstBytes(hdr_.data() + r1Written_, recordHeaderLen - r1Written_);
  }
  bool pending() const { return done_ && hdrOff_ < hdrLen_; }
  ConstBytes pendingHeader() const { return ConstBytes(hdr_.data() + hdrOff_, hdrLen_ - hdrOff_); }

  // At most `limit` bytes of p.
  IoResult writeN(ConstBytes p, size_t limit) {
    if (limit == 0) return {0, nullptr};
    return base_.Write(p.first(std::min(limit, p.size())));
  }

  // p1 and as much of p2 as fits in `limit` bytes in all, in one write.
  IoResult writeBothN(ConstBytes p1, ConstBytes p2, size_t limit) {
    if (p1.size() >= limit) return writeN(p1, limit);
    return writeBoth(p1, p2.first(std::min(p2.size(), limit - p1.size())));
  }

  // Two pieces in one write: a gather write where the sink has one (a TCP
  // connection), else one buffer of both.
  IoResult writeBoth(ConstBytes p1, ConstBytes p2) {
    if (p2.empty()) return base_.Write(p1);
    if (vw_) {
      const ConstBytes parts[] = {p1, p2};
      return vw_->WriteV(parts);
    }
    std::vector<uint8_t> buf(p1.size() + p2.size());
    std::memcpy(buf.data(), p1.data(), p1.size());
    std::memcpy(buf.data() + p1.size(), p2.data(), p2.size());
    return base_.Write(buf);
  }

  base::Writer& base_;
  base::VectorWriter* const vw_;
  const RecordLenFragFunc frag_;
  bool done_ = false;
  std::array<uint8_t, recordHeaderLen> hdr_{};
  size_t hdrLen_ = 0;  // bytes collected (or held) in hdr_
  size_t hdrOff_ = 0;  // once done_: bytes of hdr_ already written
  size_t r1Size_ = 0, r1Written_ = 0, r2Size_ = 0;
};

// Feeds the inner bulk copy the first record: its rewritten header, then its
// payload read from the source. Ends once the first record is out (or the
// stream is not to be cut).
class fixedLenFirstRecordReader final : public base::Reader {
 public:
  fixedLenFirstRecordReader(recordLenFragWriter& w, base::Reader& src, bool& srcEnded)
      : w_(w), src_(src), srcEnded_(srcEnded) {}

  IoResult Read(base::Bytes buf) override {
    if (w_.done_ || srcEnded_) return {0, base::ErrEOF};
    if (w_.hdrLen_ < recordHeaderLen) {
      while (w_.hdrLen_ < recordHeaderLen) {
        IoResult r = src_.Read(base::Bytes(w_.hdr_.data() + w_.hdrLen_, recordHeaderLen - w_.hdrLen_));
        w_.hdrLen_ += r.n;
        rReadLen += static_cast<int64_t>(r.n);
        if (r.err) {
          if (w_.hdrLen_ == recordHeaderLen && r.err == base::ErrEOF) {
            srcEnded_ = true;
            break;
          }
          // The partial header stays held. A failing source's error is the
          // copy's error; only its clean end is.
          if (r.err == base::ErrEOF) srcEnded_ = true;
          return {0, r.err};
        }
      }
      w_.startFirstRecord();
      if (w_.done_) return {0, base::ErrEOF};
    }
    size_t copied = 0;
    if (w_.r1Written_ < recordHeaderLen) {
      ConstBytes h = w_.pendingFirstHeader();
      size_t k = std::min(h.size(), buf.size());
      std::memcpy(buf.data(), h.data(), k);
      w_.r1Written_ += k;
      copied = k;
      buf = buf.subspan(k);
      if (buf.empty()) return {copied, nullptr};
    }
    if (srcEnded_) return {copied, base::ErrEOF};
    size_t limit = std::min(buf.size(), w_.r1Size_ - w_.r1Written_);
    IoResult r = src_.Read(buf.first(limit));
    rReadLen += static_cast<int64_t>(r.n);
    w_.r1Written_ += r.n;
    if (w_.r1Written_ == w_.r1Size_) w_.finishFirstRecord();
    if (r.err == base::ErrEOF) srcEnded_ = true;
    return {copied + r.n, r.err};
  }

  int64_t rReadLen = 0;

 private:
  recordLenFragWriter& w_;
  base::Reader& src_;
  bool& srcEnded_;
};

// Feeds the inner bulk copy the pending header, then the rest of the source.
class fixedLenRemainingRecordReader final : public base::Reader {
 public:
  fixedLenRemainingRecordReader(recordLenFragWriter& w, base::Reader& src, bool& srcEnded)
      : w_(w), src_(src), srcEnded_(srcEnded) {}

  IoResult Read(base::Bytes buf) override {
    if (!w_.done_) return {0, base::ErrEOF};
    size_t copied = 0;
    if (w_.pending()) {
      ConstBytes h = w_.pendingHeader();
      size_t k = std::min(h.size(), buf.size());
      std::memcpy(buf.data(), h.data(), k);
      w_.hdrOff_ += k;
      copied = k;
      if (w_.pending()) return {copied, nullptr};
      buf = buf.subspan(k);
      if (buf.empty()) return {copied, nullptr};
    }
    if (srcEnded_) return {copied, base::ErrEOF};
    IoResult r = src_.Read(buf);
    rReadLen += static_cast<int64_t>(r.n);
    if (r.err == base::ErrEOF) srcEnded_ = true;
    return {copied + r.n, r.err};
  }

  int64_t rReadLen = 0;

 private:
  recordLenFragWriter& w_;
  base::Reader& src_;
  bool& srcEnded_;
};

// The first reader until it ends, then the second.
class concatReader final : public base::Reader {
 public:
  concatReader(base::Reader& a, base::Reader& b) : a_(a), b_(b) {}
  IoResult Read(base::Bytes buf) override {
    if (!aEnded_) {
      IoResult r = a_.Read(buf);
      if (r.err != base::ErrEOF) return r;
      aEnded_ = true;
      if (r.n > 0) return {r.n, nullptr};
    }
    return b_.Read(buf);
  }

 private:
  base::Reader& a_;
  base::Reader& b_;
  bool aEnded_ = false;
};

class fixedLenReaderFrom final : public recordLenFragWriter, public base::ReaderFrom {
 public:
  fixedLenReaderFrom(base::Writer& base, base::ReaderFrom& baseRF, RecordLenFragFunc frag)
      : recordLenFragWriter(base, std::move(frag)), baseRF_(baseRF) {}

  base::CopyResult ReadFrom(base::Reader& src) override {
    if (done_ && !pending()) return baseRF_.ReadFrom(src);
    bool srcEnded = false;
    fixedLenFirstRecordReader first(*this, src, srcEnded);
    fixedLenRemainingRecordReader rest(*this, src, srcEnded);
    concatReader both(first, rest);
    base::CopyResult c = baseRF_.ReadFrom(both);
    return {first.rReadLen + rest.rReadLen, c.err};
  }

 private:
  base::ReaderFrom& baseRF_;
};

// The connection: writes go through the fragmenting writer, which is
// flushed before the stream is half-closed or closed.
class fragConn final : public transport::StreamConnWrapper, public base::ReaderFrom, public base::WriterTo {
 public:
  explicit fragConn(transport::StreamConnPtr inner) : StreamConnWrapper(std::move(inner)) {}

  void SetWriter(std::shared_ptr<tlsfrag::Writer> w) { w_ = std::move(w); }

  IoResult Write(ConstBytes data) override {
    std::lock_guard<base::Mutex> lk(mu_);
    return w_->Write(data);
  }
  base::CopyResult ReadFrom(base::Reader& src) override {
    std::lock_guard<base::Mutex> lk(mu_);
    if (auto* rf = dynamic_cast<base::ReaderFrom*>(w_.get())) return rf->ReadFrom(src);
    return base::CopyFromWriterTo(*w_, src);
  }
  base::CopyResult WriteTo(base::Writer& dst) override { return base::Copy(dst, Inner()); }

  base::Error CloseWrite() override {
    base::Error flushed = flush();
    base::Error err = Inner().CloseWrite();
    return flushed ? flushed : err;
  }
  base::Error Close() override {
    // Held bytes that cannot go out are data lost: the caller hears of it.
    base::Error flushed = flush();
    base::Error err = Inner().Close();
    return flushed ? flushed : err;
  }

 private:
  // A write running on another thread holds the lock; a close from here
  // must not wait for it (it interrupts it), and that write has already
  // taken the held bytes out of the header anyway.
  base::Error flush() {
    std::unique_lock<base::Mutex> lk(mu_, std::try_to_lock);
    if (!lk.owns_lock()) return nullptr;
    return w_->Flush();
  }

  base::Mutex mu_;
  std::shared_ptr<tlsfrag::Writer> w_;
};

}  // namespace

base::Result<std::shared_ptr<Writer>> NewRecordLenFuncWriter(base::Writer* base, RecordLenFragFunc frag) {
  if (!base) return base::Fail(base::New("base writer must not be nil"));
  if (!frag) return base::Fail(base::New("fixed length frag callback function must not be nil"));
  if (auto* rf = dynamic_cast<base::ReaderFrom*>(base)) {
    return std::shared_ptr<Writer>(std::make_shared<fixedLenReaderFrom>(*base, *rf, std::move(frag)));
  }
  return std::shared_ptr<Writer>(std::make_shared<recordLenFragWriter>(*base, std::move(frag)));
}

base::Result<transport::StreamConnPtr> WrapConnFixedLen(transport::StreamConnPtr base, int64_t splitLen) {
  RecordLenFragFunc frag;
  if (splitLen > 0) {
    frag = [splitLen](int64_t) { return splitLen; };
  } else {
    frag = [splitLen](int64_t payloadLen) { return payloadLen + splitLen; };
  }
  if (!base) return base::Fail(base::New("base writer must not be nil"));
  auto conn = std::make_unique<fragConn>(std::move(base));
  auto w = NewRecordLenFuncWriter(&conn->Inner(), std::move(frag));
  if (!w) {
    (void)conn->Inner().Close();
    return base::Fail(w.error());
  }
  conn->SetWriter(std::move(*w));
  return transport::StreamConnPtr(std::move(conn));
}

base::Result<transport::StreamDialerPtr> NewFixedLenStreamDialer(transport::StreamDialerPtr base, int64_t splitLen) {
  if (!base) return base::Fail(base::New("base dialer must not be nil"));
  if (splitLen == 0) return base;
  return std::make_shared<transport::FuncStreamDialer>(
      [base, splitLen](const base::Context& ctx, std::string_view raddr) -> base::Result<transport::StreamConnPtr> {
        auto conn = base->DialStream(ctx, raddr);
        if (!conn) return conn;
        return WrapConnFixedLen(std::move(*conn), splitLen);
      });
}

}  // namespace tlsfrag
