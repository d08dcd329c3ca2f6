// HTTP/1.1 messages for the clients in the library: header fields, request
// heads, and a response reader that hands over the bytes after the head
// (a CONNECT tunnel, a WebSocket stream). The parser behind it is kept out
// of this header: it is slow to compile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/base/error.h"
#include "sdk/base/io.h"

namespace http1 {

// "content-type" -> "Content-Type". Keys with bytes that cannot be in a
// field name are returned unchanged.
std::string CanonicalHeaderKey(std::string_view key);

// Header fields in arrival order. Keys are stored in canonical form and
// matched without regard to case; a key may carry several values. Names and
// values live back to back in one string with a small index beside it, so
// that a head of many tiny fields costs little more than its own size.
class Header {
 public:
  // A field as views into the header: valid until the header next changes.
  using Field = std::pair<std::string_view, std::string_view>;

  class Iterator {
   public:
    using value_type = Field;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    Field operator*() const { return h_->At(i_); }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++i_;
      return old;
    }
    bool operator==(const Iterator& o) const { return i_ == o.i_; }

   private:
    friend class Header;
    Iterator(const Header* h, size_t i) : h_(h), i_(i) {}
    const Header* h_ = nullptr;
    size_t i_ = 0;
  };

  class Range {
   public:
    Iterator begin() const { return Iterator(h_, 0); }
    Iterator end() const { return Iterator(h_, h_->entries_.size()); }
    size_t size() const { return h_->entries_.size(); }
    bool empty() const { return h_->entries_.empty(); }

   private:
    friend class Header;
    explicit Range(const Header* h) : h_(h) {}
    const Header* h_;
  };

  Header() = default;
  // {{"Proxy-Authorization", {"Basic ..."}}, ...}: every value of every key,
  // in order.
  Header(std::initializer_list<std::pair<std::string_view, std::vector<std::string>>> fields) {
    for (const auto& [key, values] : fields) {
      for (const auto& v : values) Add(key, v);
    }
  }

  void Add(std::string_view key, std::string_view value);
  // Replaces every value of `key` with `value`.
  void Set(std::string_view key, std::string_view value);
  void Del(std::string_view key);
  // The first value, or empty.
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  std::vector<std::string> Values(std::string_view key) const;
  Range Fields() const { return Range(this); }
  size_t Len() const { return entries_.size(); }
  bool Empty() const { return entries_.empty(); }
  // Bytes held for names and values, and for the index.
  size_t MemoryBytes() const { return data_.capacity() + entries_.capacity() * sizeof(Entry); }

 private:
  struct Entry {
    uint32_t off;   // of the name in data_; the value follows it
    uint32_t klen;
    uint32_t vlen;
  };
  Field At(size_t i) const {
    const Entry& e = entries_[i];
    std::string_view d(data_);
    return {d.substr(e.off, e.klen), d.substr(e.off + e.klen, e.vlen)};
  }
  void Compact();

  std::string data_;
  std::vector<Entry> entries_;
  size_t dead_ = 0;  // bytes of data_ that deleted fields left behind
};

// Whether any comma-separated element of `key`'s values equals `token`
// (case-insensitively), as for "Connection: keep-alive, Upgrade".
bool HeaderHasToken(const Header& h, std::string_view key, std::string_view token);

struct RequestHead {
  std::string Method;  // "GET", "CONNECT", ...
  std::string Target;  // request target: "/path?q", "host:port" for CONNECT
  std::string Host;    // the Host field, written first; empty: none
  Header Headers;      // written in order after Host
};

// The request line and fields, ending with the blank line. Fails on bytes
// that would split a line or a field (CR, LF, NUL; blanks in the method or
// target; bytes outside a token in a field name).
base::Result<std::string> FormatRequestHead(const RequestHead& req);
// Formats the head and writes it, with `body` after it, in one write.
base::Error WriteRequest(base::Writer& w, const RequestHead& req, base::ConstBytes body = {});

struct ResponseHead {
  int StatusCode = 0;
  std::string Reason;
  int ProtoMinor = 1;  // HTTP/1.x
  Header Headers;
  int64_t ContentLength = -1;  // -1: not given
  bool Chunked = false;
};

inline constexpr size_t kDefaultHeadLimit = 64 * 1024;
// A chunk's size line with its extensions, and the trailer after the last
// chunk, may each take at most this many bytes; more fails the body.
inline constexpr size_t kMaxChunkHeaderBytes = 64 * 1024;

// Reads one response from `r` (which must outlive it). After ReadHead, Read
// returns first the bytes that arrived behind the head, then reads `r`: a
// tunnel or upgraded stream continues there. Informational (1xx) responses
// other than 101 are skipped; the head limit bounds them and the final head
// together.
class ResponseReader : public base::Reader {
 public:
  explicit ResponseReader(base::Reader& r);
  ~ResponseReader() override;

  // Fails with a clear message on a malformed or over-long head, and with
  // the reader's own error (ErrUnexpectedEOF for an end inside the head).
  base::Result<ResponseHead> ReadHead(size_t limit = kDefaultHeadLimit);
  // The body of a response to a request other than HEAD or CONNECT: by
  // Content-Length, chunked, or up to the end of the stream; at most
  // `limit` bytes (more is an error, never an allocation of the claimed
  // size).
  base::Result<std::string> ReadBody(const ResponseHead& head, size_t limit);

  base::IoResult Read(base::Bytes buf) override;
  // Bytes received behind the head and not yet read.
  size_t Buffered() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http1
