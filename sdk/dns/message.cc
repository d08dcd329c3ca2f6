// Wire format (RFC 1035 section 4, all numbers big-endian):
//
//   header    ID(2) FLAGS(2) QDCOUNT(2) ANCOUNT(2) NSCOUNT(2) ARCOUNT(2)
//             FLAGS = QR(1) OPCODE(4) AA(1) TC(1) RD(1) RA(1) Z(1) AD(1) CD(1) RCODE(4)
//   question  NAME TYPE(2) CLASS(2)
//   record    NAME TYPE(2) CLASS(2) TTL(4) RDLENGTH(2) RDATA(RDLENGTH)
//   name      labels LEN(1) BYTES(LEN), LEN <= 63, ended by a zero byte or by a
//             compression pointer 11xxxxxx xxxxxxxx (offset from the message start)
//
// The OPT record (RFC 6891) is a record with the root name, TYPE 41 and the
// UDP payload size in CLASS.
#include "sdk/dns/message.h"

#include <cstring>

namespace dns {
namespace {

// The limit covers the whole wire form of a name, length bytes and final zero byte included, and
// both toWire and readName check against it.
constexpr size_t kMaxNameWire = 255;
constexpr size_t kMaxLabel = 63;
// Six 16-bit fields, so ParseMessage rejects anything shorter and starts reading questions at this
// offset.
constexpr size_t kHeaderLen = 12;

// Writes the high byte first; for example 1232 = 0x04D0 becomes 0x04, 0xD0.
void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v));
}

// Does no bounds check of its own: every caller first makes sure the bytes at off and off + 1
// exist.
uint16_t get16(base::ConstBytes b, size_t off) { return static_cast<uint16_t>(b[off] << 8 | b[off + 1]); }

uint32_t get32(base::ConstBytes b, size_t off) {
  return static_cast<uint32_t>(get16(b, off)) << 16 | get16(b, off + 2);
}

// Folds only A to Z; every other byte, including those above 0x7F, is returned unchanged.
uint8_t lowerASCII(uint8_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c - 'A' + 'a') : c; }

// The wire form (labels and the final zero byte) of a name in text form.
base::Result<std::vector<uint8_t>> toWire(std::string_view text) {
  std::vector<uint8_t> wire;
  // The root is the one name whose wire form is a lone zero byte. The loop below would reject it,
  // because the dot would close an empty label.
  if (text == ".") {
    wire.push_back(0);
    return wire;
  }
  if (text.empty()) return base::Fail(base::New("name must end in a dot"));
  std::vector<uint8_t> label;
  bool ended = false;  // the last character was an unescaped dot
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Cleared for every character, so only the last character decides whether the name ended with
    // a dot; an escaped dot "\." does not count.
    ended = false;
    if (c == '.') {
      // Catches "a..b." and a leading dot such as ".a.", since the root alone was handled above.
      if (label.empty()) return base::Fail(base::New("zero length segment"));
      if (label.size() > kMaxLabel) return base::Fail(base::New("segment length too long"));
      wire.push_back(static_cast<uint8_t>(label.size()));
      wire.insert(wire.end(), label.begin(), label.end());
      label.clear();
      ended = true;
      // The + 1 reserves room for the zero byte that still has to follow, so labels plus
      // terminator never exceed 255.
      if (wire.size() + 1 > kMaxNameWire) return base::Fail(base::New("name too long"));
      continue;
    }
    // "\DDD" takes exactly three decimal digits worth at most 255, so "\032" gives byte 32 and
    // "\256" fails. Any other escaped character is taken literally.
    if (c == '\\') {
      if (i + 1 >= text.size()) return base::Fail(base::New("bad escape in name"));
      char n = text[i + 1];
      if (n >= '0' && n <= '9') {
        if (i + 3 >= text.size()) return base::Fail(base::New("bad escape in name"));
        int v = 0;
        for (size_t k = 1; k <= 3; ++k) {
          char d = text[i + k];
          if (d < '0' || d > '9') return base::Fail(base::New("bad escape in name"));
          v = v * 10 + (d - '0');
        }
        if (v > 255) return base::Fail(base::New("bad escape in name"));
        label.push_back(static_cast<uint8_t>(v));
        // Together with the loop's ++i this steps over the backslash and all three digits.
        i += 3;
      } else {
        label.push_back(static_cast<uint8_t>(n));
        i += 1;
      }
    } else {
      label.push_back(static_cast<uint8_t>(c));
    }
    // Checked after each byte, so an overlong label fails at its 64th byte rather than at the next
    // dot.
    if (label.size() > kMaxLabel) return base::Fail(base::New("segment length too long"));
  }
  // A name without its final dot, such as "a.b", ends here with the label "b" never written.
  if (!ended) return base::Fail(base::New("name must end in a dot"));
  wire.push_back(0);
  return wire;
}

// Inverts toWire's escaping. A dot or backslash gets a backslash in front, and a byte outside 0x21
// to 0x7E, space included, becomes three decimal digits, so 0x07 turns into "\007" and a space
// into "\032". The text then parses back to the same bytes.
void appendLabelText(std::string& text, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    uint8_t c = p[i];
    if (c == '.' || c == '\\') {
      text += '\\';
      text += static_cast<char>(c);
    } else if (c < 0x21 || c > 0x7e) {
      char buf[5];
      buf[0] = '\\';
      buf[1] = static_cast<char>('0' + c / 100);
      buf[2] = static_cast<char>('0' + c / 10 % 10);
      buf[3] = static_cast<char>('0' + c % 10);
      buf[4] = 0;
      text += buf;
    } else {
      text += static_cast<char>(c);
    }
  }
}

// Reads the name at `off`, leaving `off` just past it (past the first
// pointer when the name is compressed). A pointer must lead strictly before
// the start of the labels that contain it, so every jump goes backwards and
// the walk ends within one pass over the message.
base::Result<Name> readName(base::ConstBytes msg, size_t& off) {
  std::string text;
  // Counts the wire bytes of labels across every jump, so a chain of legal pointers still cannot
  // build a name longer than 255 bytes.
  size_t wireLen = 0;
  size_t pos = off;
  // Start of the labels now being read. A pointer must point below it, and a self pointer at
  // offset 12 to offset 12 fails because 12 >= 12.
  size_t runStart = off;
  bool jumped = false;
  for (;;) {
    if (pos >= msg.size()) return base::Fail(base::New("insufficient data for name"));
    uint8_t c = msg[pos];
    // The top two bits choose the kind: 00 is a label and 11 a pointer; 01 and 10 are rejected.
    switch (c & 0xC0) {
      case 0x00: {
        if (c == 0) {
          // After a jump, off already points past the first pointer and must stay there.
          if (!jumped) off = pos + 1;
          if (text.empty()) text = ".";
          return Name{std::move(text)};
        }
        if (pos + 1 + c > msg.size()) return base::Fail(base::New("insufficient data for name"));
        wireLen += 1 + c;
        if (wireLen + 1 > kMaxNameWire) return base::Fail(base::New("name too long"));
        appendLabelText(text, msg.data() + pos + 1, c);
        text += '.';
        pos += 1 + c;
        break;
      }
      case 0xC0: {
        if (pos + 1 >= msg.size()) return base::Fail(base::New("insufficient data for name"));
        // The 14-bit offset is the low six bits of the first byte and all of the second, so 0xC0
        // 0x10 means offset 16.
        size_t ptr = static_cast<size_t>(c & 0x3F) << 8 | msg[pos + 1];
        if (ptr >= runStart) return base::Fail(base::New("invalid compression pointer"));
        if (!jumped) {
          off = pos + 2;
          jumped = true;
        }
        // The next pointer must now land below this target, so each jump lands strictly lower than
        // the one before.
        runStart = ptr;
        pos = ptr;
        break;
      }
      default:
        return base::Fail(base::New("invalid label type"));
    }
  }
}

base::Error readResources(base::ConstBytes msg, size_t& off, uint16_t count, std::vector<Resource>& out) {
  for (uint16_t i = 0; i < count; ++i) {
    auto name = readName(msg, off);
    if (!name) return name.error();
    // Ten fixed bytes follow the name: TYPE, CLASS, TTL and RDLENGTH. The subtraction cannot wrap,
    // because readName leaves off at most at the end of msg.
    if (msg.size() - off < 10) return base::New("insufficient data for resource header");
    Resource r;
    r.Name = std::move(*name);
    r.Type = get16(msg, off);
    r.Class = get16(msg, off + 2);
    r.TTL = get32(msg, off + 4);
    size_t len = get16(msg, off + 8);
    off += 10;
    if (msg.size() - off < len) return base::New("insufficient data for resource body");
    // Only A and AAAA data is checked for length; the data of every other type is copied without a
    // look inside.
    if (r.Type == kTypeA && len != 4) return base::New("invalid A record length");
    if (r.Type == kTypeAAAA && len != 16) return base::New("invalid AAAA record length");
    r.Data.assign(msg.begin() + static_cast<ptrdiff_t>(off), msg.begin() + static_cast<ptrdiff_t>(off + len));
    off += len;
    out.push_back(std::move(r));
  }
  // A null error means success.
  return nullptr;
}

void appendHeader(const Header& h, uint16_t qd, uint16_t an, uint16_t ns, uint16_t ar, std::vector<uint8_t>& out) {
  // For example Response, RecursionDesired and RecursionAvailable give 0x8180. OpCode and RCode
  // are masked to 4 bits, and the Z bit 0x0040 is always written as zero.
  uint16_t flags = static_cast<uint16_t>((h.Response ? 0x8000 : 0) | (h.OpCode & 0xF) << 11 |
                                         (h.Authoritative ? 0x0400 : 0) | (h.Truncated ? 0x0200 : 0) |
                                         (h.RecursionDesired ? 0x0100 : 0) | (h.RecursionAvailable ? 0x0080 : 0) |
                                         (h.AuthenticData ? 0x0020 : 0) | (h.CheckingDisabled ? 0x0010 : 0) |
                                         (h.RCode & 0xF));
  // The four counts come from the caller; nothing here checks them against what follows.
  put16(out, h.ID);
  put16(out, flags);
  put16(out, qd);
  put16(out, an);
  put16(out, ns);
  put16(out, ar);
}

base::Error appendQuestion(const Question& q, std::vector<uint8_t>& out) {
  auto wire = toWire(q.Name.Text);
  if (!wire) return wire.error();
  out.insert(out.end(), wire->begin(), wire->end());
  put16(out, q.Type);
  put16(out, q.Class);
  return nullptr;
}

}  // namespace

// toWire runs only to validate. The text is stored unchanged, letter case and escape spelling
// included.
base::Result<Name> ParseName(std::string_view text) {
  auto wire = toWire(text);
  if (!wire) return base::Fail(wire.error());
  return Name{std::string(text)};
}

// Compares wire forms, so "\065" and "a" count as equal. Length bytes are at most 63, below 'A',
// so folding leaves them alone. A name that fails to parse is unequal to everything, itself
// included.
bool EqualFoldNames(const Name& a, const Name& b) {
  auto wa = toWire(a.Text);
  auto wb = toWire(b.Text);
  if (!wa || !wb) return false;
  if (wa->size() != wb->size()) return false;
  for (size_t i = 0; i < wa->size(); ++i) {
    if (lowerASCII((*wa)[i]) != lowerASCII((*wb)[i])) return false;
  }
  return true;
}

base::Error appendRequest(uint16_t id, const Question& q, std::vector<uint8_t>& out) {
  // On failure the buffer is cut back to this size, which removes the header already written and
  // keeps any bytes the caller had in it.
  size_t start = out.size();
  Header h;
  h.ID = id;
  h.RecursionDesired = true;
  // One question plus one additional record, the OPT written below.
  appendHeader(h, 1, 0, 0, 1, out);
  if (base::Error err = appendQuestion(q, out)) {
    out.resize(start);
    return err;
  }
  // OPT: root owner, type 41, class = UDP payload size, TTL 0 (extended
  // code 0, version 0, DO clear), no options.
  out.push_back(0);
  put16(out, kTypeOPT);
  put16(out, static_cast<uint16_t>(maxUDPMessageSize));
  put32(out, 0);
  put16(out, 0);
  return nullptr;
}

base::Error AppendMessage(const Message& m, std::vector<uint8_t>& out) {
  // Counts saturate at 0xFFFF for the header.
  auto count = [](size_t n) { return static_cast<uint16_t>(n > 0xFFFF ? 0xFFFF : n); };
  appendHeader(m.Header, count(m.Questions.size()), count(m.Answers.size()), count(m.Authorities.size()),
               count(m.Additionals.size()), out);
  for (const Question& q : m.Questions) {
    // On failure here or below, the bytes appended so far stay in out; there is no rollback as in
    // appendRequest.
    if (base::Error err = appendQuestion(q, out)) return err;
  }
  for (const auto* section : {&m.Answers, &m.Authorities, &m.Additionals}) {
    for (const Resource& r : *section) {
      auto wire = toWire(r.Name.Text);
      if (!wire) return wire.error();
      // RDLENGTH has 16 bits. The check comes before anything of this record is appended.
      if (r.Data.size() > 0xFFFF) return base::New("resource data too long");
      out.insert(out.end(), wire->begin(), wire->end());
      put16(out, r.Type);
      put16(out, r.Class);
      put32(out, r.TTL);
      put16(out, static_cast<uint16_t>(r.Data.size()));
      out.insert(out.end(), r.Data.begin(), r.Data.end());
    }
  }
  return nullptr;
}

base::Result<Message> ParseMessage(base::ConstBytes msg) {
  if (msg.size() < kHeaderLen) return base::Fail(base::New("insufficient data for header"));
  Message m;
  // The flag decoding mirrors appendHeader bit for bit.
  uint16_t flags = get16(msg, 2);
  m.Header.ID = get16(msg, 0);
  m.Header.Response = flags & 0x8000;
  m.Header.OpCode = static_cast<uint8_t>(flags >> 11 & 0xF);
  m.Header.Authoritative = flags & 0x0400;
  m.Header.Truncated = flags & 0x0200;
  m.Header.RecursionDesired = flags & 0x0100;
  m.Header.RecursionAvailable = flags & 0x0080;
  m.Header.AuthenticData = flags & 0x0020;
  m.Header.CheckingDisabled = flags & 0x0010;
  m.Header.RCode = static_cast<uint8_t>(flags & 0xF);
  uint16_t qd = get16(msg, 4), an = get16(msg, 6), ns = get16(msg, 8), ar = get16(msg, 10);
  size_t off = kHeaderLen;
  // Every entry takes at least 5 bytes, so counts beyond what the message
  // can hold fail as soon as the bytes run out; nothing is sized by them.
  for (uint16_t i = 0; i < qd; ++i) {
    auto name = readName(msg, off);
    if (!name) return base::Fail(name.error());
    // TYPE and CLASS must follow the name.
    if (msg.size() - off < 4) return base::Fail(base::New("insufficient data for question"));
    m.Questions.push_back(Question{std::move(*name), get16(msg, off), get16(msg, off + 2)});
    off += 4;
  }
  // The sections share off, so they must be read in wire order: answers, then authorities, then
  // additionals.
  if (base::Error err = readResources(msg, off, an, m.Answers)) return base::Fail(err);
  if (base::Error err = readResources(msg, off, ns, m.Authorities)) return base::Fail(err);
  if (base::Error err = readResources(msg, off, ar, m.Additionals)) return base::Fail(err);
  return m;
}

// Codes 0 to 5 have names. Any other code, for example 9, becomes its decimal text "9".
std::string RCodeName(uint8_t rcode) {
  switch (rcode) {
    case 0: return "RCodeSuccess";
    case 1: return "RCodeFormatError";
    case 2: return "RCodeServerFailure";
    case 3: return "RCodeNameError";
    case 4: return "RCodeNotImplemented";
    case 5: return "RCodeRefused";
    default: return std::to_string(rcode);
  }
}

}  // namespace dns
