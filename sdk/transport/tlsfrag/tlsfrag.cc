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

base::Result<RecordSplit> splitRecord(const tlsHandshakeRecordHeader& hdr, const RecordLenFragFunc& frag) {
  if (base::Error e = hdr.Validate()) return base::Fail(e);
  int64_t l = hdr.PayloadLen();
  int64_t s = frag(l);
  if (s <= 0 || s >= l) return base::Fail(base::New("invalid split position"));
  return RecordSplit{static_cast<size_t>(s) + recordHeaderLen, static_cast<size_t>(l - s) + recordHeaderLen};
}

namespace {

using base::ConstBytes;
using base::IoResult;

// Holds the first record's header and knows what of the first record has
// gone out. Its states, in order:
//   collecting the header      !done_, hdrLen_ < 5
//   writing the first record   !done_, r1Written_ < r1Size_ (header bytes first)
//   flushing a pending header  done_, hdrOff_ < hdrLen_ (the second record's
//                              header, or the incoming one when the stream
//                              is not cut)
//   pass-through               done_, nothing pending
// Write and the bulk-copy readers move it along with collected() and sent().
class recordLenFragWriter : public Writer {
 public:
  recordLenFragWriter(base::Writer& base, RecordLenFragFunc frag)
      : base_(base), vw_(dynamic_cast<base::VectorWriter*>(&base)), frag_(std::move(frag)) {}

  IoResult Write(ConstBytes p) override {
    size_t n = 0;
    if (collecting()) {
      size_t take = std::min(p.size(), headerRoom().size());
      std::memcpy(headerRoom().data(), p.data(), take);
      collected(take);
      n = take;
      p = p.subspan(take);
      if (collecting()) return {n, nullptr};
    }
    // The first record, then the pending header: each goes out with the
    // front of p in one write (a header with its payload, at most 16384
    // bytes after the first record).
    while (!done_ || pending()) {
      bool first = !done_;
      ConstBytes h = held();
      ConstBytes front = p.first(std::min(p.size(), first ? room() : maxRecordPayloadLen - h.size()));
      IoResult w = writeBoth(h, front);
      size_t hdrWritten = std::min(w.n, h.size());
      size_t payload = w.n - hdrWritten;
      sent(hdrWritten, payload);
      n += payload;
      p = p.subspan(payload);
      if (w.err) return {n, w.err};
      if (w.n != h.size() + front.size()) return {n, base::ErrShortWrite};
      if (first ? !done_ : p.empty()) return {n, nullptr};
    }
    IoResult w = base_.Write(p);
    return {n + w.n, w.err};
  }

  base::Error Flush() override {
    // A stream that ended before a whole header arrived is not TLS: what
    // came goes out unchanged.
    if (collecting()) done_ = true;
    if (!pending()) return nullptr;
    ConstBytes h = held();
    IoResult w = base_.Write(h);
    sent(w.n, 0);
    if (!w.err && w.n != h.size()) return base::ErrShortWrite;
    return w.err;
  }

  bool done() const { return done_; }
  bool collecting() const { return !done_ && hdrLen_ < recordHeaderLen; }
  bool pending() const { return done_ && hdrOff_ < hdrLen_; }
  // Where the rest of the incoming header goes while collecting.
  base::Bytes headerRoom() { return base::Bytes(hdr_.data() + hdrLen_, recordHeaderLen - hdrLen_); }
  // `k` more header bytes are in; with all 5, the cut is decided.
  void collected(size_t k) {
    hdrLen_ += k;
    if (hdrLen_ == recordHeaderLen) updateSplitRecordLens();
  }
  // The header bytes that go out next: the rest of the first record's
  // header, or the pending header.
  ConstBytes held() const {
    if (!done_) return r1Written_ < recordHeaderLen ? ConstBytes(hdr_).subspan(r1Written_) : ConstBytes();
    return ConstBytes(hdr_.data() + hdrOff_, hdrLen_ - hdrOff_);
  }
  // Payload bytes that may follow held() before the first record is complete.
  size_t room() const { return r1Size_ - r1Written_ - held().size(); }
  // `hdrBytes` of held() and then `payload` bytes have gone out.
  void sent(size_t hdrBytes, size_t payload) {
    if (done_) {
      hdrOff_ += hdrBytes;
      return;
    }
    r1Written_ += hdrBytes + payload;
    if (r1Written_ == r1Size_) {
      // The header buffer becomes the second record's header, pending.
      tlsHdr().SetPayloadLen(static_cast<int>(r2Size_ - recordHeaderLen));
      hdrOff_ = 0;
      done_ = true;
    }
  }

 private:
  tlsHandshakeRecordHeader tlsHdr() { return tlsHandshakeRecordHeader(std::span<uint8_t, recordHeaderLen>(hdr_)); }

  void updateSplitRecordLens() {
    auto split = splitRecord(tlsHdr(), frag_);
    if (!split) {
      done_ = true;  // not cut: the incoming header is now pending, untouched
      return;
    }
    r1Size_ = split->r1Size;
    r2Size_ = split->r2Size;
    tlsHdr().SetPayloadLen(static_cast<int>(r1Size_ - recordHeaderLen));
  }

  // Two pieces in one write: a gather write where the sink has one (a TCP
  // connection), else one buffer of both.
  IoResult writeBoth(ConstBytes p1, ConstBytes p2) {
    if (p2.empty()) return base_.Write(p1);
    if (p1.empty()) return base_.Write(p2);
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

// Copies the held header bytes into the front of `buf`; how many.
size_t takeHeld(recordLenFragWriter& w, base::Bytes buf) {
  ConstBytes h = w.held();
  size_t k = std::min(h.size(), buf.size());
  if (k > 0) std::memcpy(buf.data(), h.data(), k);
  w.sent(k, 0);
  return k;
}

// Feeds the inner bulk copy the first record: its rewritten header, then its
// payload read from the source. Ends once the first record is out (or the
// stream is not to be cut).
class fixedLenFirstRecordReader final : public base::Reader {
 public:
  fixedLenFirstRecordReader(recordLenFragWriter& w, base::Reader& src, bool& srcEnded)
      : w_(w), src_(src), srcEnded_(srcEnded) {}

  IoResult Read(base::Bytes buf) override {
    if (w_.done() || srcEnded_) return {0, base::ErrEOF};
    while (w_.collecting()) {
      IoResult r = src_.Read(w_.headerRoom());
      w_.collected(r.n);
      rReadLen += static_cast<int64_t>(r.n);
      if (r.err == base::ErrEOF) srcEnded_ = true;
      // A partial header stays held. A failing source's error is the copy's
      // error; its clean end is not.
      if (r.err && (w_.collecting() || r.err != base::ErrEOF)) return {0, r.err};
    }
    if (w_.done()) return {0, base::ErrEOF};
    size_t copied = takeHeld(w_, buf);
    buf = buf.subspan(copied);
    if (buf.empty()) return {copied, nullptr};
    if (srcEnded_) return {copied, base::ErrEOF};
    IoResult r = src_.Read(buf.first(std::min(buf.size(), w_.room())));
    rReadLen += static_cast<int64_t>(r.n);
    w_.sent(0, r.n);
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
    if (!w_.done()) return {0, base::ErrEOF};
    size_t copied = takeHeld(w_, buf);
    if (w_.pending()) return {copied, nullptr};
    buf = buf.subspan(copied);
    if (copied > 0 && buf.empty()) return {copied, nullptr};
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
class ConcatReader final : public base::Reader {
 public:
  ConcatReader(base::Reader& a, base::Reader& b) : a_(a), b_(b) {}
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
    if (done() && !pending()) return baseRF_.ReadFrom(src);
    bool srcEnded = false;
    fixedLenFirstRecordReader first(*this, src, srcEnded);
    fixedLenRemainingRecordReader rest(*this, src, srcEnded);
    ConcatReader both(first, rest);
    base::CopyResult c = baseRF_.ReadFrom(both);
    return {first.rReadLen + rest.rReadLen, c.err};
  }

 private:
  base::ReaderFrom& baseRF_;
};

// The connection: writes go through the fragmenting writer, which is
// flushed before the stream is half-closed or closed.
class FragConn final : public transport::StreamConnWrapper, public base::ReaderFrom, public base::WriterTo {
 public:
  explicit FragConn(transport::StreamConnPtr inner) : StreamConnWrapper(std::move(inner)) {}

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
  std::shared_ptr<tlsfrag::Writer> w_;  // borrows the inner connection
};

}  // namespace

base::Result<std::shared_ptr<Writer>> NewRecordLenFuncWriter(base::Writer& base, RecordLenFragFunc frag) {
  if (!frag) return base::Fail(base::New("fixed length frag callback function must not be nil"));
  if (auto* rf = dynamic_cast<base::ReaderFrom*>(&base)) {
    return std::shared_ptr<Writer>(std::make_shared<fixedLenReaderFrom>(base, *rf, std::move(frag)));
  }
  return std::shared_ptr<Writer>(std::make_shared<recordLenFragWriter>(base, std::move(frag)));
}

base::Result<transport::StreamConnPtr> WrapConnFixedLen(transport::StreamConnPtr base, int64_t splitLen) {
  RecordLenFragFunc frag;
  if (splitLen > 0) {
    frag = [splitLen](int64_t) { return splitLen; };
  } else {
    frag = [splitLen](int64_t payloadLen) { return payloadLen + splitLen; };
  }
  if (!base) return base::Fail(base::New("base writer must not be nil"));
  auto conn = std::make_unique<FragConn>(std::move(base));
  auto w = NewRecordLenFuncWriter(conn->Inner(), std::move(frag));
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
