// The "split" stream-dialer type: `split:2,3*5` cuts the first 2 bytes of
// every connection into one write, the next 15 into three writes of 5, and
// passes the rest unchanged. An element `A*B` is A segments of B bytes.
#include <string>
#include <string_view>
#include <vector>

#include "sdk/base/format.h"
#include "sdk/transport/split/split.h"
#include "sdk/x/configurl/config.h"
#include "sdk/x/configurl/types.h"

namespace configurl {

namespace {

// Accepts exactly what ParseDecimalInt accepts; by the tests, "+4" and "-3" pass, while "0x10" and
// values past int64 fail.
bool parseSplitInt(std::string_view s, int64_t& out) { return ParseDecimalInt(s, out) == std::errc(); }

// Strips the six ASCII whitespace characters from both ends; an empty or all-space input gives an
// empty view, which later fails as a number.
std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// Cuts at every comma, trailing ones included, trims each element, then cuts it at every '*'. One
// piece gives Count 1, two pieces give Count then Bytes, and more pieces are a format error. For
// example, "2,3*5" becomes {1,2},{3,5}. No range is checked, so zero or negative values enter the
// plan as parsed.
base::Result<std::vector<split::RepeatedSplit>> parseSplitPlan(std::string_view opaque) {
  std::vector<split::RepeatedSplit> plan;
  size_t start = 0;
  for (;;) {
    size_t comma = opaque.find(',', start);
    std::string_view element = opaque.substr(start, comma == std::string_view::npos ? opaque.npos : comma - start);
    std::string_view trimmed = trimSpace(element);
    std::vector<std::string_view> pieces;
    // Always pushes at least one piece, so an empty element yields one empty piece and fails as
    // "bytes is not a number: ".
    for (size_t p = 0;;) {
      size_t star = trimmed.find('*', p);
      pieces.push_back(trimmed.substr(p, star == std::string_view::npos ? trimmed.npos : star - p));
      if (star == std::string_view::npos) break;
      p = star + 1;
    }
    split::RepeatedSplit entry;
    if (pieces.size() == 1) {
      entry.Count = 1;
      if (!parseSplitInt(pieces[0], entry.Bytes)) {
        return base::Fail(base::Errorf("bytes is not a number: %v", pieces[0]));
      }
    } else if (pieces.size() == 2) {
      if (!parseSplitInt(pieces[0], entry.Count)) {
        return base::Fail(base::Errorf("count is not a number: %v", pieces[0]));
      }
      if (!parseSplitInt(pieces[1], entry.Bytes)) {
        return base::Fail(base::Errorf("bytes is not a number: %v", pieces[1]));
      }
    } else {
      // Quotes the element untrimmed, as cut at the commas.
      return base::Fail(base::Errorf(
          "split format must be a comma-separated list of '[$COUNT*]$BYTES' (e.g. '100,5*2'). Got %v", element));
    }
    plan.push_back(entry);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return plan;
}

}  // namespace

void RegisterSplit(ProviderContainer& c) {
  c.StreamDialers.RegisterType(
      "split", [&c](const base::Context& ctx, const ConfigPtr& config) -> base::Result<transport::StreamDialerPtr> {
        // The base is built before the options are parsed, so an error from the left wins over a
        // bad split option.
        auto inner = c.StreamDialers.NewInstance(ctx, config->BaseConfig);
        if (!inner) return base::Fail(inner.error());
        auto plan = parseSplitPlan(config->URL.Opaque);
        if (!plan) return base::Fail(plan.error());
        // Each connection is cut by the whole plan from its own first byte.
        return split::NewStreamDialer(std::move(*inner), split::RepeatedSplitPlan(std::move(*plan)));
      });
}

}  // namespace configurl
