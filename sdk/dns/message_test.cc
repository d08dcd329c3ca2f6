/*
 * Checks the wire code against byte strings built by hand: the exact bytes of a request, round
 * trips through AppendMessage and ParseMessage, compression pointers, and a table of malformed
 * replies with the error text each must give. Replies are put together with ReplyHeader and
 * Append, so every offset in the cases counts from the start of the message, and the header fills
 * bytes 0 to 11. The truncation test cuts a valid reply at every length. The name tests pin down
 * escaping, case folding and the 63 and 255 byte limits.
 */
#include "sdk/dns/message.h"

#include <gtest/gtest.h>

#include "sdk/dns/dns.h"

namespace dns {
namespace {

// Each int is cut to its low 8 bits, so character literals and values such as 0xC0 both fit.
std::vector<uint8_t> Bytes(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int b : v) out.push_back(static_cast<uint8_t>(b));
  return out;
}

void Append(std::vector<uint8_t>& out, const std::vector<uint8_t>& more) { out.insert(out.end(), more.begin(), more.end()); }

// A reply header: id 0x1234, QR+RD+RA, with the given counts.
std::vector<uint8_t> ReplyHeader(int qd, int an, int ns = 0, int ar = 0) {
  // 0x81 sets QR and RD, 0x80 sets RA. Each count fills only the low byte, so the cases use counts
  // up to 255.
  return Bytes({0x12, 0x34, 0x81, 0x80, 0, qd, 0, an, 0, ns, 0, ar});
}

TEST(MessageTest, RequestBytesAreExact) {
  auto q = NewQuestion("example.com", kTypeAAAA);
  ASSERT_TRUE(q.has_value());
  std::vector<uint8_t> out = {0xAA, 0xBB};  // bytes already in the buffer stay
  ASSERT_FALSE(appendRequest(0x1234, *q, out));
  // 0x04, 0xD0 is 1232 big-endian, the payload size written as the OPT class.
  std::vector<uint8_t> want = Bytes({0xAA, 0xBB,
                                     // header: id, RD only, 1 question, 1 additional
                                     0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 1,
                                     // question
                                     7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0, 0, 28, 0, 1,
                                     // OPT: root, type 41, class 1232, ttl 0, no data
                                     0, 0, 41, 0x04, 0xD0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(out, want);
}

TEST(MessageTest, RoundTripKeepsEverySection) {
  Message m;
  m.Header.ID = 7;
  m.Header.Response = true;
  m.Header.Truncated = true;
  m.Header.RCode = 3;
  m.Header.OpCode = 2;
  m.Header.AuthenticData = true;
  m.Questions.push_back({Name{"a.test."}, kTypeA, kClassINET});
  // CNAME data is raw wire bytes for "b."; the parser copies it without expanding it.
  m.Answers.push_back({Name{"a.test."}, kTypeCNAME, kClassINET, 300, Bytes({1, 'b', 0})});
  m.Answers.push_back({Name{"b."}, kTypeA, kClassINET, 5, Bytes({127, 0, 0, 1})});
  m.Authorities.push_back({Name{"."}, kTypeNS, kClassINET, 1, Bytes({0})});
  // The OPT goes through as an ordinary record, so its class 1232 has to come back unchanged.
  m.Additionals.push_back({Name{"."}, kTypeOPT, 1232, 0, {}});
  std::vector<uint8_t> wire;
  ASSERT_FALSE(AppendMessage(m, wire));
  auto got = ParseMessage(wire);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Header.ID, 7);
  EXPECT_TRUE(got->Header.Response);
  EXPECT_TRUE(got->Header.Truncated);
  EXPECT_TRUE(got->Header.AuthenticData);
  // Never set above, so this catches a flag bit leaking into the wrong position.
  EXPECT_FALSE(got->Header.RecursionDesired);
  EXPECT_EQ(got->Header.RCode, 3);
  EXPECT_EQ(got->Header.OpCode, 2);
  ASSERT_EQ(got->Questions.size(), 1u);
  EXPECT_EQ(got->Questions[0].Name.Text, "a.test.");
  ASSERT_EQ(got->Answers.size(), 2u);
  EXPECT_EQ(got->Answers[0].TTL, 300u);
  EXPECT_EQ(got->Answers[1].Name.Text, "b.");
  EXPECT_EQ(got->Answers[1].Data, Bytes({127, 0, 0, 1}));
  ASSERT_EQ(got->Authorities.size(), 1u);
  EXPECT_EQ(got->Authorities[0].Name.Text, ".");
  ASSERT_EQ(got->Additionals.size(), 1u);
  EXPECT_EQ(got->Additionals[0].Class, 1232);
}

TEST(MessageTest, CompressedNamesAreFollowedBackwards) {
  // The question name starts at offset 12, and its "example" label at 16 (12 + 1 + 3).
  std::vector<uint8_t> m = ReplyHeader(1, 2);
  // question at offset 12: www.example.com.
  Append(m, Bytes({3, 'w', 'w', 'w', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0, 0, 1, 0, 1}));
  // answer 1: pointer to the question name
  Append(m, Bytes({0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 0, 0, 1}));
  // answer 2: "mail" + pointer to "example.com" at offset 16
  Append(m, Bytes({4, 'm', 'a', 'i', 'l', 0xC0, 16, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 0, 0, 2}));
  auto got = ParseMessage(m);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->Answers.size(), 2u);
  EXPECT_EQ(got->Answers[0].Name.Text, "www.example.com.");
  EXPECT_EQ(got->Answers[1].Name.Text, "mail.example.com.");
  EXPECT_EQ(got->Answers[1].Data, Bytes({10, 0, 0, 2}));
}

TEST(MessageTest, HostileMessagesFailCleanly) {
  // A 7-byte question for "a." that fills offsets 12 to 18, so an answer after it starts at 19.
  auto question = Bytes({1, 'a', 0, 0, 1, 0, 1});
  struct Case {
    const char* name;
    std::vector<uint8_t> msg;
    const char* want;
  };
  std::vector<Case> cases;
  {
    auto m = ReplyHeader(1, 0);
    Append(m, Bytes({0xC0, 12, 0, 1, 0, 1}));  // points at itself
    cases.push_back({"self pointer", m, "invalid compression pointer"});
  }
  {
    auto m = ReplyHeader(1, 1);
    Append(m, question);
    // answer name: a label, then a pointer back to that label: a loop.
    Append(m, Bytes({1, 'b', 0xC0, 19, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 1, 2, 3, 4}));
    cases.push_back({"two-step loop", m, "invalid compression pointer"});
  }
  {
    auto m = ReplyHeader(2, 0);
    // Offset 14 lies past the pointer at 12, at or above the run start, so it is rejected before
    // anything there is read.
    Append(m, Bytes({0xC0, 14}));  // points forward, past itself
    Append(m, question);
    cases.push_back({"forward pointer", m, "invalid compression pointer"});
  }
  {
    auto m = ReplyHeader(1, 0);
    // 0x40 has top bits 01, a kind the parser does not accept.
    Append(m, Bytes({0x40, 1, 0, 0, 1, 0, 1}));
    cases.push_back({"extended label type", m, "invalid label type"});
  }
  {
    // Each name repeats the previous one with 60 more bytes in front:
    // every step is legal, but the fifth name exceeds 255 bytes.
    auto m = ReplyHeader(5, 0);
    // Offset of the previous name; its high bits go into the low six bits of the pointer's first
    // byte.
    size_t prev = 0;
    for (int i = 0; i < 5; ++i) {
      size_t here = m.size();
      m.push_back(60);
      m.insert(m.end(), 60, 'x');
      if (i == 0) {
        m.push_back(0);
      } else {
        m.push_back(static_cast<uint8_t>(0xC0 | prev >> 8));
        m.push_back(static_cast<uint8_t>(prev));
      }
      Append(m, Bytes({0, 1, 0, 1}));
      prev = here;
    }
    // The fourth name reaches 4 * 61 + 1 = 245 bytes, which is still legal; the fifth would need 5
    // * 61 + 1 = 306.
    cases.push_back({"name over 255 bytes through pointers", m, "name too long"});
  }
  {
    auto m = ReplyHeader(1, 1);
    Append(m, question);
    // Root owner, type A, class 1, TTL 0, then RDLENGTH 5 with five bytes.
    Append(m, Bytes({0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 5, 1, 2, 3, 4, 5}));
    cases.push_back({"A record of 5 bytes", m, "invalid A record length"});
  }
  {
    auto m = ReplyHeader(1, 1);
    Append(m, question);
    Append(m, Bytes({0, 0, 28, 0, 1, 0, 0, 0, 0, 0, 4, 1, 2, 3, 4}));
    cases.push_back({"AAAA record of 4 bytes", m, "invalid AAAA record length"});
  }
  {
    auto m = ReplyHeader(1, 1);
    Append(m, question);
    // Type 16 (TXT) announces 0xFFFF bytes of data but only one follows.
    Append(m, Bytes({0, 0, 16, 0, 1, 0, 0, 0, 0, 0xFF, 0xFF, 1}));
    cases.push_back({"record length past the end", m, "insufficient data for resource body"});
  }
  {
    auto m = ReplyHeader(0xFF, 0);  // 255 questions announced, one present
    Append(m, question);
    // The second question begins exactly at the end of the data, so its first byte is already
    // missing.
    cases.push_back({"counts beyond the data", m, "insufficient data for name"});
  }
  cases.push_back({"short header", Bytes({0x12, 0x34, 0x81}), "insufficient data for header"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseMessage(c.msg);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

// The answer ends the message, so every length short of the full one cuts some field. Success only
// at full length shows that nothing is read past the end.
TEST(MessageTest, EveryTruncationOfAValidReplyFails) {
  Message m;
  m.Header.Response = true;
  m.Questions.push_back({Name{"a.test."}, kTypeA, kClassINET});
  m.Answers.push_back({Name{"a.test."}, kTypeA, kClassINET, 300, Bytes({127, 0, 0, 1})});
  std::vector<uint8_t> wire;
  ASSERT_FALSE(AppendMessage(m, wire));
  for (size_t n = 0; n < wire.size(); ++n) {
    // A copy of exactly n bytes, so that a read past it is caught by ASan.
    std::vector<uint8_t> cut(wire.begin(), wire.begin() + static_cast<ptrdiff_t>(n));
    EXPECT_FALSE(ParseMessage(cut).has_value()) << n;
  }
  EXPECT_TRUE(ParseMessage(wire).has_value());
}

TEST(MessageTest, NameTextEscapesOddBytes) {
  std::vector<uint8_t> m = ReplyHeader(1, 0);
  // One label "a.\" plus 0x07 (4 bytes), then "b C" (3 bytes).
  Append(m, Bytes({4, 'a', '.', '\\', 0x07, 3, 'b', ' ', 'C', 0, 0, 1, 0, 1}));
  auto got = ParseMessage(m);
  ASSERT_TRUE(got.has_value());
  const Name& n = got->Questions[0].Name;
  // The dot and backslash are escaped, 0x07 is written "\007" and the space "\032".
  EXPECT_EQ(n.Text, "a\\.\\\\\\007.b\\032C.");
  // The text stands for the same wire name again.
  std::vector<uint8_t> wire;
  Message back;
  back.Questions.push_back(got->Questions[0]);
  ASSERT_FALSE(AppendMessage(back, wire));
  // Compared from offset 12, past the header, since only the question is copied into back.
  EXPECT_EQ(std::vector<uint8_t>(wire.begin() + 12, wire.end()), std::vector<uint8_t>(m.begin() + 12, m.end()));
  // Only letter case differs here; the escaped bytes match exactly.
  EXPECT_TRUE(EqualFoldNames(n, Name{"A\\.\\\\\\007.B\\032c."}));
  // "a." closes a one-byte label, which gives a different wire layout from a label that holds a
  // dot.
  EXPECT_FALSE(EqualFoldNames(n, Name{"a.\\\\\\007.b\\032C."}));  // the dot inside a label matters
}

TEST(MessageTest, NameLimits) {
  std::string label63(63, 'x');
  EXPECT_TRUE(ParseName(label63 + ".").has_value());
  EXPECT_EQ(ParseName(label63 + "x.").error().Message(), "segment length too long");
  EXPECT_EQ(ParseName("a..b.").error().Message(), "zero length segment");
  std::string long253;  // 4 labels: 63*3+61 = 250 bytes of labels, wire 255
  for (int i = 0; i < 3; ++i) long253 += label63 + ".";
  EXPECT_TRUE(ParseName(long253 + std::string(61, 'y') + ".").has_value());
  // One more label byte makes the wire form 256 bytes.
  EXPECT_EQ(ParseName(long253 + std::string(62, 'y') + ".").error().Message(), "name too long");
  EXPECT_EQ(RCodeName(3), "RCodeNameError");
  EXPECT_EQ(RCodeName(9), "9");
}

}  // namespace
}  // namespace dns
