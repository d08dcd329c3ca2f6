/*
 * Stores HTTP/1 header fields compactly and answers case-insensitive lookups. `Add` appends each
 * name and value back to back in `data_`, canonicalizing token names as it goes, and records their
 * offset and lengths in `entries_`. `Del` only drops index entries and counts the bytes it leaves
 * behind in `dead_`. `Compact` rewrites `data_` once those dead bytes are both many and the larger
 * share. Lookups scan `entries_` in order with an ASCII case fold. `HeaderHasToken` looks for a
 * token in comma-separated values.
 */
#include "sdk/internal/http1/http1.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace http1 {

namespace {

bool IsTokenByte(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  // `c != 0` is needed because `strchr` also matches the string's terminating NUL.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

// Only ASCII letters are folded; other bytes must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Example: "x-FOO-bar" becomes "X-Foo-Bar". A letter is upper-cased only right after a '-' or at
// the start, and lower-cased elsewhere.
std::string CanonicalHeaderKey(std::string_view key) {
  for (unsigned char c : key) {
    if (!IsTokenByte(c)) return std::string(key);
  }
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

void Header::Add(std::string_view key, std::string_view value) {
  // Either view may point into data_ itself, which may move as it grows.
  if (key.size() > UINT32_MAX / 2 || value.size() > UINT32_MAX / 2) return;
  const char* d = data_.data();
  // If either view points into `data_`, both are copied first, because appending may reallocate
  // `data_` and leave the views dangling.
  bool inside = (!key.empty() && key.data() >= d && key.data() < d + data_.size()) ||
                (!value.empty() && value.data() >= d && value.data() < d + data_.size());
  if (inside) {
    std::string k(key), v(value);
    Add(k, v);
    return;
  }
  // Offsets and lengths are 32-bit, so a field that would push `data_` past `UINT32_MAX` is not
  // added.
  if (data_.size() + key.size() + value.size() > UINT32_MAX) return;
  Entry e{static_cast<uint32_t>(data_.size()), static_cast<uint32_t>(key.size()),
          static_cast<uint32_t>(value.size())};
  bool token = true;
  for (unsigned char c : key) token = token && IsTokenByte(c);
  data_.append(key);
  if (token) {
    bool upper = true;
    for (size_t i = e.off; i < e.off + e.klen; ++i) {
      char& c = data_[i];
      if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      upper = c == '-';
    }
  }
  data_.append(value);
  entries_.push_back(e);
}

void Header::Set(std::string_view key, std::string_view value) {
  // Copies are taken because `Del` may `Compact` `data_`, which the views could point into.
  std::string k(key), v(value);
  Del(k);
  Add(k, v);
}

void Header::Del(std::string_view key) {
  size_t out = 0;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (EqualFold(At(i).first, key)) {
      dead_ += entries_[i].klen + entries_[i].vlen;
      continue;
    }
    entries_[out++] = entries_[i];
  }
  entries_.resize(out);
  // Compaction needs more than 4096 dead bytes and more than half of `data_`. Example: 10000 bytes
  // with 5000 dead does not compact; 5001 dead does.
  if (dead_ > 4096 && dead_ > data_.size() / 2) Compact();
}

void Header::Compact() {
  std::string d;
  d.reserve(data_.size() - dead_);
  for (Entry& e : entries_) {
    uint32_t off = static_cast<uint32_t>(d.size());
    d.append(data_, e.off, e.klen + e.vlen);
    e.off = off;
  }
  data_.swap(d);
  entries_.shrink_to_fit();
  dead_ = 0;
}

std::string Header::Get(std::string_view key) const {
  for (size_t i = 0; i < entries_.size(); ++i) {
    Field f = At(i);
    if (EqualFold(f.first, key)) return std::string(f.second);
  }
  return "";
}

bool Header::Has(std::string_view key) const {
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (EqualFold(At(i).first, key)) return true;
  }
  return false;
}

std::vector<std::string> Header::Values(std::string_view key) const {
  std::vector<std::string> out;
  for (size_t i = 0; i < entries_.size(); ++i) {
    Field f = At(i);
    if (EqualFold(f.first, key)) out.emplace_back(f.second);
  }
  return out;
}

bool HeaderHasToken(const Header& h, std::string_view key, std::string_view token) {
  for (const std::string& v : h.Values(key)) {
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      // Each element is trimmed of spaces and tabs. For "keep-alive, Upgrade", both "keep-alive"
      // and "Upgrade" match.
      std::string_view part = TrimOWS(rest.substr(0, comma));
      if (EqualFold(part, token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

}  // namespace http1
