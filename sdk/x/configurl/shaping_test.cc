// Option syntax of the traffic-shaping types "split", "tlsfrag" and
// "disorder".
#include <gtest/gtest.h>

#include <string>

#include "sdk/transport/tcp.h"
#include "sdk/x/configurl/config.h"

namespace configurl {
namespace {

// One build case: the config text and the exact error message it must give; an empty wantErr means
// the text must build a dialer that is not null.
struct Case {
  std::string text;
  std::string wantErr;  // empty: builds
};

// Each case gets a new provider container, so nothing registered or built by one case carries into
// the next; a failure is checked only by its message text.
void Check(const Case& tc) {
  SCOPED_TRACE(tc.text);
  auto providers = NewDefaultProviders();
  auto d = providers->NewStreamDialer(base::Context::Background(), tc.text);
  if (tc.wantErr.empty()) {
    ASSERT_TRUE(d) << d.error().Message();
    EXPECT_NE(*d, nullptr);
  } else {
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Message(), tc.wantErr);
  }
}

// Prefix of the error for an element with two or more '*'; the element is quoted untrimmed, so
// "split:1, 2*3*4" expects " 2*3*4" with its leading space.
const std::string kSplitFormat =
    "split format must be a comma-separated list of '[$COUNT*]$BYTES' (e.g. '100,5*2'). Got ";

// The type name matches in any case, and signed decimals parse ("+4", "-3"). Zero or negative
// counts and sizes still build. Spaces are trimmed around an element but not around '*', so "2 *
// 3" fails on "2 ". A missing or empty option and a trailing comma fail on an empty number. An
// unknown type to the left fails before split's options are read.
TEST(SplitConfigTest, Options) {
  const Case cases[] = {
      {"split:2", ""},
      {"split:2,5*3", ""},
      {"SPLIT:2,3*5", ""},
      {"split:0", ""},
      {"split:-3", ""},
      {"split:0*5", ""},
      {"split:3*0", ""},
      {"split:+4", ""},
      {"split: 10 , 2*3", ""},
      {"split:", "bytes is not a number: "},
      {"split", "bytes is not a number: "},
      {"split:2 * 3", "count is not a number: 2 "},
      {"split:5*2*3", kSplitFormat + "5*2*3"},
      {"split:1, 2*3*4", kSplitFormat + " 2*3*4"},
      {"split:x*2", "count is not a number: x"},
      {"split:2*y", "bytes is not a number: y"},
      {"split:2,", "bytes is not a number: "},
      {"split:99999999999999999999", "bytes is not a number: 99999999999999999999"},
      {"split:0x10", "bytes is not a number: 0x10"},
      {"nosuch|split:x", "config type 'nosuch' is not registered"},
  };
  for (const Case& tc : cases) Check(tc);
}

// Unlike split, tlsfrag trims nothing: " 1" is rejected with its space quoted, and an empty option
// is rejected too.
TEST(TLSFragConfigTest, Options) {
  const Case cases[] = {
      {"tlsfrag:1", ""},
      {"tlsfrag:-5", ""},
      {"tlsfrag:600", ""},
      {"tlsfrag:x", "invalid tlsfrag option: x. It should be in tlsfrag:<number> format"},
      {"tlsfrag:", "invalid tlsfrag option: . It should be in tlsfrag:<number> format"},
      {"tlsfrag: 1", "invalid tlsfrag option:  1. It should be in tlsfrag:<number> format"},
      {"nosuch|tlsfrag:x", "config type 'nosuch' is not registered"},
  };
  for (const Case& tc : cases) Check(tc);
  // tlsfrag:0 is the dialer below, unwrapped.
  auto providers = NewDefaultProviders();
  // The cast shows that "tlsfrag:0" returns the TCP dialer below it, not a wrapper.
  auto d = providers->NewStreamDialer(base::Context::Background(), "tlsfrag:0");
  ASSERT_TRUE(d);
  EXPECT_NE(std::dynamic_pointer_cast<transport::TCPDialer>(*d), nullptr);
}

// A negative index is refused by disorder::NewStreamDialer's own check, while a value past int64
// fails in parsing with "value out of range" instead of "invalid syntax".
TEST(DisorderConfigTest, Options) {
  const Case cases[] = {
      {"disorder:0", ""},
      {"disorder:2", ""},
      {"split:5|disorder:0", ""},  // builds; every dial fails
      {"disorder:0|split:5", ""},
      {"disorder:-1", "disorder argument must be >= 0, got -1"},
      {"disorder:x", "disoder: could not parse splice position: parsing \"x\": invalid syntax"},
      {"disorder:", "disoder: could not parse splice position: parsing \"\": invalid syntax"},
      {"disorder: 1", "disoder: could not parse splice position: parsing \" 1\": invalid syntax"},
      {"disorder:99999999999999999999",
       "disoder: could not parse splice position: parsing \"99999999999999999999\": value out of range"},
  };
  for (const Case& tc : cases) Check(tc);
}

}  // namespace
}  // namespace configurl
