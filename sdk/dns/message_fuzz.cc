// Parses arbitrary bytes as a DNS reply. Every name that parses must have a
// text form that stands for a valid wire name again, and a parsed message
// must encode again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "sdk/dns/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto msg = dns::ParseMessage(base::ConstBytes(data, size));
  if (!msg) return 0;
  for (const auto& q : msg->Questions) {
    if (!dns::ParseName(q.Name.Text)) abort();
  }
  std::vector<uint8_t> out;
  if (dns::AppendMessage(*msg, out)) abort();
  auto again = dns::ParseMessage(out);
  if (!again || again->Answers.size() != msg->Answers.size()) abort();
  return 0;
}
