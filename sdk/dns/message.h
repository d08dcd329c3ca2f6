// DNS messages in the wire format of RFC 1035, with the EDNS(0) OPT record
// of RFC 6891: building the one request shape this system sends, and
// parsing replies from outside.
//
// Pure functions over byte buffers. The parser never reads past the
// message, follows compression pointers only backwards (so a pointer loop is
// impossible) and bounds every name to 255 bytes, so a hostile reply costs
// at most a pass over its own bytes.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>
#include "sdk/base/error.h"
#include "sdk/base/io.h"

namespace dns {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeNS = 2;
inline constexpr uint16_t kTypeCNAME = 5;
inline constexpr uint16_t kTypeTXT = 16;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kTypeOPT = 41;
inline constexpr uint16_t kClassINET = 1;

// A domain name in text form: labels separated by dots, ending in a dot
// ("example.com.", the root is "."). Inside a label, a dot or a backslash is
// written "\." or "\\" and a byte outside the printable ASCII range as
// "\DDD" (decimal), so that the text stands for exactly one wire name.
struct Name {
  std::string Text;
  bool operator==(const Name&) const = default;
};

// Parses text into a name. Fails when the wire form would exceed 255 bytes
// ("name too long"), a label 63 bytes ("segment length too long"), or an
// inner label is empty ("zero length segment"). A missing final dot is an
// error here ("name must end in a dot"); NewQuestion adds it.
base::Result<Name> ParseName(std::string_view text);

// Whether two names are equal ignoring the case of ASCII letters.
bool EqualFoldNames(const Name& a, const Name& b);

struct Question {
  dns::Name Name;
  uint16_t Type = 0;
  uint16_t Class = 0;
};

struct Header {
  uint16_t ID = 0;
  bool Response = false;
  uint8_t OpCode = 0;
  bool Authoritative = false;
  bool Truncated = false;
  bool RecursionDesired = false;
  bool RecursionAvailable = false;
  bool AuthenticData = false;
  bool CheckingDisabled = false;
  uint8_t RCode = 0;  // the 4 bits of the header
};

// A resource record. Data is the record data as it appears on the wire
// (names inside it may use compression relative to the whole message); the
// parser checks that A data is 4 bytes and AAAA data 16.
struct Resource {
  dns::Name Name;
  uint16_t Type = 0;
  uint16_t Class = 0;
  uint32_t TTL = 0;
  std::vector<uint8_t> Data;
};

struct Message {
  dns::Header Header;
  std::vector<Question> Questions;
  std::vector<Resource> Answers;
  std::vector<Resource> Authorities;
  std::vector<Resource> Additionals;
};

// The UDP payload size announced in requests and the UDP buffer size.
inline constexpr size_t maxUDPMessageSize = 1232;

// Appends the request for `q` with `id` to `out`: recursion desired, one
// question, one OPT record announcing maxUDPMessageSize; no compression.
base::Error appendRequest(uint16_t id, const Question& q, std::vector<uint8_t>& out);

// Parses one whole message. Bytes after the last record are ignored.
base::Result<Message> ParseMessage(base::ConstBytes msg);

// Appends a message (used by tests and by scripted servers); names are
// written without compression.
base::Error AppendMessage(const Message& m, std::vector<uint8_t>& out);

// "RCodeNameError" and the like; the decimal number for codes without a name.
std::string RCodeName(uint8_t rcode);

}  // namespace dns
