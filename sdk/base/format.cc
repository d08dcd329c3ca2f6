/*
 * Implements the printf-style formatter and Go-style quoting. FormatImpl walks the format once and
 * takes arguments strictly in order, one per verb other than %%; arguments left over when the
 * format ends are ignored. Sprintf keeps only the text, while ErrorfList also collects each
 * non-null %w error and turns them into the causes of the error it returns.
 */
#include "sdk/base/format.h"

#include <cstdio>

namespace base {

namespace {

// Decodes one UTF-8 code point at s[i]; returns its length, or 0 when invalid.
size_t DecodeRune(std::string_view s, size_t i, uint32_t* cp) {
  // Precondition: i < s.size(). The high bits of the lead byte give the sequence length; a stray
  // continuation byte (10xxxxxx) or a 5-byte lead falls to the invalid branch.
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    *cp = b;
    return 1;
  }
  size_t len;
  uint32_t v;
  uint32_t min;
  if ((b & 0xE0) == 0xC0) {
    len = 2, v = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, v = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, v = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the string counts as invalid, so only its lead byte gets
  // escaped.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    v = (v << 6) | (c & 0x3F);
  }
  // `min` rejects overlong forms: C0 80 decodes to 0, below 0x80, so it is invalid. Surrogates and
  // values past U+10FFFF are rejected too.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return len;
}

void AppendHex(std::string& out, uint64_t v, bool upper) {
  char buf[32];
  // 32 bytes hold the 16 hex digits of any 64-bit value.
  std::snprintf(buf, sizeof buf, upper ? "%llX" : "%llx", static_cast<unsigned long long>(v));
  out += buf;
}

void AppendDefault(std::string& out, const FmtArg::Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          out += std::to_string(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          char buf[64];
          std::snprintf(buf, sizeof buf, "%g", x);
          out += buf;
        } else if constexpr (std::is_same_v<T, std::string>) {
          out += x;
        } else {
          out += x.Message();
        }
      },
      v);
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = DecodeRune(s, i, &cp);
    // An invalid byte is escaped alone and decoding resumes at the next byte, so "\xC3A" becomes
    // \xc3 followed by A.
    if (n == 0) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", cp);
          out += buf;
        } else if ((cp >= 0x80 && cp < 0xA0) || cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u%04x", cp);
          out += buf;
        } else {
          // Printable code points are copied as their original UTF-8 bytes.
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

namespace {

std::string FormatImpl(std::string_view fmt, std::initializer_list<FmtArg> args, std::vector<Error>* wrapped) {
  std::string out;
  auto it = args.begin();
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    // A '%' at the very end of the format is copied literally.
    if (c != '%' || i + 1 >= fmt.size()) {
      out += c;
      continue;
    }
    ++i;
    bool sharp = false;
    // '#' counts as a flag only if a verb follows it; a format ending in "%#" makes '#' the verb.
    if (fmt[i] == '#' && i + 1 < fmt.size()) {
      sharp = true;
      ++i;
    }
    char verb = fmt[i];
    // %% consumes no argument.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (it == args.end()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg::Value& v = (it++)->value();
    switch (verb) {
      case 'w':
        if (const Error* e = std::get_if<Error>(&v)) {
          out += e->Message();
          // A null error prints "<nil>" and is not kept as a cause.
          if (wrapped && *e) wrapped->push_back(*e);
        } else {
          AppendDefault(out, v);
        }
        break;
      case 'q':
        if (const std::string* s = std::get_if<std::string>(&v)) {
          out += Quote(*s);
        } else if (const Error* e = std::get_if<Error>(&v)) {
          out += Quote(e->Message());
        } else {
          AppendDefault(out, v);
        }
        break;
      case 'x':
      case 'X':
        if (const int64_t* n = std::get_if<int64_t>(&v)) {
          // Takes the magnitude without overflowing: for INT64_MIN, -(n+1) is INT64_MAX and adding
          // 1 gives 2^63. With %#x, -255 prints as "-0xff", with the sign before the prefix.
          uint64_t m = *n < 0 ? static_cast<uint64_t>(-(*n + 1)) + 1 : static_cast<uint64_t>(*n);
          if (*n < 0) out += '-';
          if (sharp) out += "0x";
          AppendHex(out, m, verb == 'X');
        } else if (const uint64_t* u = std::get_if<uint64_t>(&v)) {
          if (sharp) out += "0x";
          AppendHex(out, *u, verb == 'X');
        } else if (const std::string* s = std::get_if<std::string>(&v)) {
          if (sharp) out += "0x";
          // Each byte becomes two hex digits, so "AB" prints as "4142".
          for (unsigned char b : *s) {
            char buf[4];
            std::snprintf(buf, sizeof buf, verb == 'X' ? "%02X" : "%02x", b);
            out += buf;
          }
        } else {
          AppendDefault(out, v);
        }
        break;
      default:  // v, d, s and anything else print the default form
        AppendDefault(out, v);
    }
  }
  return out;
}

}  // namespace

std::string Sprintf(std::string_view fmt, std::initializer_list<FmtArg> args) {
  return FormatImpl(fmt, args, nullptr);
}

Error ErrorfList(std::string_view fmt, std::initializer_list<FmtArg> args) {
  std::vector<Error> wrapped;
  std::string text = FormatImpl(fmt, args, &wrapped);
  // With no non-null %w argument, the result is a plain leaf error that has no causes.
  if (wrapped.empty()) return New(std::move(text));
  return WithCauses(std::move(text), std::move(wrapped));
}

}  // namespace base
