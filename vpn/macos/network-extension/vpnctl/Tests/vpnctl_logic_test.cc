// The tool's pure rules: argument lookup, the watch interval, the answer's
// JSON form, error texts and reading the traffic counters.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vpnctl.h"

namespace halvik::vpnctl {
namespace {

using Args = std::vector<std::string>;

// Checks the command-line tool's pure helpers against tables of cases: option lookup,
// watch-interval parsing, JSON encoding of a response, error description, status names, decoding
// of the counters reply and UTF-8 checking. The table-driven tests loop over every case and attach
// the failing input to each mismatch, so one run reports all broken cases. No platform session is
// needed; the status test casts raw integers to platform::VpnStatus so it can reach values outside
// the named ones.
TEST(Option, FirstOccurrenceAndItsSuccessorWhateverItIs) {
  struct Case {
    Args args;
    std::string name;
    std::optional<std::string> want;
  };
  // Matching is exact and case-sensitive, and the scan starts at the first element, so the command
  // word is a candidate too. The word right after the first match is returned even when it is
  // itself an option, and nullopt when the first match is the last word.
  const Case cases[] = {
      {{"start", "--access-key", "ss://k"}, "--access-key", "ss://k"},
      {{"start", "--access-key"}, "--access-key", std::nullopt},
      {{"start", "--access-key", ""}, "--access-key", ""},
      {{"start", "--access-key", "--id"}, "--access-key", "--id"},
      {{"start", "--access-key", "--id"}, "--id", std::nullopt},
      {{"start", "--id", "a", "--id", "b"}, "--id", "a"},
      // The last occurrence has no successor; no later one is looked for.
      {{"start", "--id", "a", "--id"}, "--id", "a"},
      {{"start", "--x", "--id"}, "--id", std::nullopt},
      {{"--id", "first"}, "--id", "first"},  // the command word counts too
      {{"start"}, "--id", std::nullopt},
      {{"start", "--ID", "a"}, "--id", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(option(c.name, c.args), c.want) << c.name << " in " << testing::PrintToString(c.args);
  }
}

TEST(WatchInterval, DecimalIntegersOnlyElseDefault) {
  struct Case {
    std::optional<std::string> value;
    std::int64_t want;
  };
  // Only a whole decimal integer with at most one leading sign that fits in int64 is taken.
  // Anything else yields the default 1000: surrounding spaces, hex, fractions, doubled signs, a
  // bare sign or one past INT64_MAX. Zero and negatives pass through unchanged, so "-5" gives -5
  // and "007" gives 7.
  const Case cases[] = {
      {std::nullopt, 1000},
      {"", 1000},
      {"abc", 1000},
      {"1.5", 1000},
      {"12345678901234567890", 1000},  // twenty digits: does not fit
      {"+250", 250},
      {"250", 250},
      {"-5", -5},
      {"0", 0},
      {"+-5", 1000},
      {"-+5", 1000},
      {"+", 1000},
      {"-", 1000},
      {" 250", 1000},
      {"250 ", 1000},
      {"0x10", 1000},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 1000},
      {"007", 7},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(watchIntervalFrom(c.value), c.want) << testing::PrintToString(c.value);
  }
}

TEST(EncodeResponse, SortedKeysAbsentFieldsLeftOut) {
  // Keys come out in byte order: bytesIn, bytesOut, error, ok, status. Optional fields that are
  // left unset are omitted entirely.
  EXPECT_EQ(encodeResponse({.ok = false, .error = "missing --access-key"}),
            R"({"error":"missing --access-key","ok":false})");
  EXPECT_EQ(encodeResponse({.ok = true, .status = "connected"}), R"({"ok":true,"status":"connected"})");
  // UINT64_MAX is written in full as 18446744073709551615, so counters are printed as unsigned
  // 64-bit integers with no sign or float rounding.
  EXPECT_EQ(encodeResponse({.ok = true, .bytesIn = 0, .bytesOut = UINT64_MAX}),
            R"({"bytesIn":0,"bytesOut":18446744073709551615,"ok":true})");
  // An empty error string is still written, because it is a set value rather than an absent one.
  EXPECT_EQ(encodeResponse({.ok = true, .status = "s", .error = "", .bytesIn = 1, .bytesOut = 2}),
            R"({"bytesIn":1,"bytesOut":2,"error":"","ok":true,"status":"s"})");
  // Non-ASCII text is written as it is; quotes and control characters escaped.
  EXPECT_EQ(encodeResponse({.ok = false, .error = "岚桥 \"x\"\n"}), "{\"error\":\"岚桥 \\\"x\\\"\\n\",\"ok\":false}");
  // Text that is not UTF-8 cannot be encoded, so nothing is written.
  EXPECT_EQ(encodeResponse({.ok = false, .error = "unknown command: \xff"}), std::nullopt);
}

TEST(Describe, DescriptionDomainAndCode) {
  EXPECT_EQ(describe({"HalvikVpnCtl", 1, "VPN connection is not a NETunnelProviderSession"}),
            "VPN connection is not a NETunnelProviderSession (HalvikVpnCtl 1)");
  // An empty description keeps the leading space before the parenthesised domain and code.
  EXPECT_EQ(describe({"NEVPNErrorDomain", -7, ""}), " (NEVPNErrorDomain -7)");
}

TEST(StatusText, KnownValuesAndUnknown) {
  // Only 0 to 5 have names; any other value, whether 6, negative or INT64_MAX, gives "unknown".
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "invalid"},       {1, "disconnected"}, {2, "connecting"}, {3, "connected"},       {4, "reasserting"},
      {5, "disconnecting"}, {6, "unknown"},      {-1, "unknown"},   {INT64_MAX, "unknown"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(statusText(static_cast<platform::VpnStatus>(value)), text) << value;
  }
}

TEST(ReadCounters, UnusableRepliesCountAsZero) {
  auto bytes = [](std::string text) { return platform::Bytes(text.begin(), text.end()); };
  struct Case {
    std::optional<platform::Bytes> reply;
    std::uint64_t in;
    std::uint64_t out;
  };
  // Anything that is not a JSON object gives zero for both counters. Inside an object each key is
  // read on its own, so a bad bytesOut leaves a good bytesIn intact. Numbers become uint64: 2.9
  // truncates to 2, -1 wraps to UINT64_MAX, 1e30 gives UINT64_MAX, -2.5 gives the wrap of -2, and
  // -1e30 gives the bits of INT64_MIN.
  const Case cases[] = {
      {std::nullopt, 0, 0},
      {bytes(""), 0, 0},
      {bytes("{}"), 0, 0},
      {bytes("not json"), 0, 0},
      {bytes("[1,2]"), 0, 0},
      {bytes("42"), 0, 0},
      {bytes(R"({"bytesIn":1024,"bytesOut":2048})"), 1024, 2048},
      {bytes(R"({"bytesIn":5,"bytesOut":"7"})"), 5, 0},
      {bytes(R"({"bytesIn":null,"bytesOut":{"n":1},"other":3})"), 0, 0},
      {bytes(R"({"BytesIn":5,"bytesout":6})"), 0, 0},
      {bytes(R"({"bytesIn":true,"bytesOut":[1]})"), 0, 0},
      {bytes(R"({"bytesIn":18446744073709551615,"bytesOut":2.9})"), UINT64_MAX, 2},
      {bytes(R"({"bytesIn":-1,"bytesOut":1e30})"), UINT64_MAX, UINT64_MAX},
      {bytes(R"({"bytesIn":-2.5,"bytesOut":-1e30})"), static_cast<std::uint64_t>(-2),
       static_cast<std::uint64_t>(INT64_MIN)},
      {bytes("{\"bytesIn\":\"\xff\"}"), 0, 0},
      {platform::Bytes{0xff, 0xfe}, 0, 0},
  };
  for (const auto& c : cases) {
    const auto got = readCounters(c.reply);
    // The raw reply goes into failure messages, and a missing reply is labelled "<missing>".
    const std::string shown = c.reply ? std::string(c.reply->begin(), c.reply->end()) : "<missing>";
    EXPECT_EQ(got.bytesIn, c.in) << shown;
    EXPECT_EQ(got.bytesOut, c.out) << shown;
  }
}

TEST(Utf8, AcceptsWellFormedRejectsTheRest) {
  EXPECT_TRUE(isValidUtf8(""));
  EXPECT_TRUE(isValidUtf8("plain"));
  EXPECT_TRUE(isValidUtf8("请在“系统设置 → 隐私与安全”"));
  // The explicit length keeps the embedded NUL, which the plain literal constructor would stop at.
  // An embedded NUL counts as valid UTF-8.
  EXPECT_TRUE(isValidUtf8(std::string("a\0b", 3)));
  EXPECT_TRUE(isValidUtf8("\xf4\x8f\xbf\xbf"));  // U+10FFFF
  EXPECT_FALSE(isValidUtf8("\xff"));
  EXPECT_FALSE(isValidUtf8("\xc0\xaf"));          // overlong "/"
  EXPECT_FALSE(isValidUtf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(isValidUtf8("\xf4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(isValidUtf8("\xe5\xb2"));          // cut short
}

}  // namespace
}  // namespace halvik::vpnctl
