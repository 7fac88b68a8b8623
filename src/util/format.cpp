/*
 * Expands a printf-style format with Go's verbs into text, writing mistakes into the output
 * instead of failing. FormatArgs walks the format once, fills a Spec for each placeholder and
 * takes the operands in order; One chooses the conversion from the operand's kind and the verb,
 * and Pad then brings the text to the width. Render runs One with a default Spec, which gives the
 * %v text used in error notes and for spare operands. Zero filling happens inside Integer and
 * Float, where the sign is known, so Pad adds only spaces.
 */
#include "util/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "util/encoding.h"

namespace syncagent::util {
namespace {

struct Spec {
  bool minus = false, plus = false, space = false, zero = false, sharp = false;
  // -1 means not given. A precision of 0 is a real one: %.0f prints no decimals, while plain %f
  // falls back to 6.
  int width = -1;
  int precision = -1;
  char verb = 'v';
};

// Go's %v of a float64: the shortest digits that round-trip, in plain notation when the decimal
// exponent is in [-4, 21), otherwise as d.ddde+XX.
std::string ShortestFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Without a precision argument to_chars gives the fewest digits that read back as the same
  // value, one of them before the point, so the exponent tells where the point goes in the bare
  // digits.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  size_t e = sci.find('e');
  std::string mant = sci.substr(0, e);
  int exp = std::stoi(sci.substr(e + 1));
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  std::string out;
  // 1234.5 arrives as 1.2345e+03: digits 12345 and exp 3 put the point after four digits. 0.05 has
  // exp -2 and gets one zero after "0."; 100 has the single digit 1 and is filled with two zeros;
  // 1e21 keeps its exponent.
  if (exp < -4 || exp >= 21) {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    out += eb;
  } else if (exp < 0) {
    out = "0." + std::string(-exp - 1, '0') + digits;
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    out = digits + std::string(exp + 1 - digits.size(), '0');
  } else {
    out = digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
  }
  return neg ? "-" + out : out;
}

// Bytes from 0x80 up pass unchanged, which keeps UTF-8 text readable; control bytes without a
// short escape become \x and two hex digits.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char b[8];
          std::snprintf(b, sizeof b, "\\x%02x", c);
          out += b;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// %d given the text hi yields "%!d(string=hi)". Render asks for %v, so One must accept 'v' for
// every kind, or the two would call each other without end.
std::string BadVerb(const Spec& sp, const FmtArg& a) {
  return std::string("%!") + sp.verb + "(" + a.type + "=" + fmt_detail::Render(a) + ")";
}

std::string Integer(const Spec& sp, const FmtArg& a) {
  bool neg = a.kind == FmtArg::Kind::kInt && a.i < 0;
  // Negating after the cast to unsigned also works for the smallest int64_t, whose magnitude,
  // 9223372036854775808, has no signed form.
  uint64_t mag = a.kind == FmtArg::Kind::kInt ? (neg ? 0 - static_cast<uint64_t>(a.i)
                                                     : static_cast<uint64_t>(a.i))
                                              : a.u;
  char buf[80];
  switch (sp.verb) {
    case 'x': std::snprintf(buf, sizeof buf, "%llx", (unsigned long long)mag); break;
    case 'X': std::snprintf(buf, sizeof buf, "%llX", (unsigned long long)mag); break;
    case 'o': std::snprintf(buf, sizeof buf, "%llo", (unsigned long long)mag); break;
    case 'b': {
      std::string bits;
      // The loop tests at its end so that zero still gives one digit; 64 bits at most fit the
      // buffer.
      do {
        bits.insert(bits.begin(), char('0' + (mag & 1)));
        mag >>= 1;
      } while (mag);
      std::snprintf(buf, sizeof buf, "%s", bits.c_str());
      break;
    }
    // Encodes the number as UTF-8 and returns at once, so sign, precision and prefix do not apply:
    // 0xE9 becomes the bytes 0xC3 0xA9.
    case 'c': {
      std::string out;
      uint32_t cp = static_cast<uint32_t>(mag);
      if (cp < 0x80) {
        out += char(cp);
      } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
      } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
      } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
      }
      return out;
    }
    default: std::snprintf(buf, sizeof buf, "%llu", (unsigned long long)mag); break;
  }
  std::string digits = buf;
  if (sp.precision >= 0 && static_cast<int>(digits.size()) < sp.precision)
    digits.insert(0, sp.precision - digits.size(), '0');
  std::string prefix = neg ? "-" : sp.plus ? "+" : sp.space ? " " : "";
  if (sp.sharp && (sp.verb == 'x' || sp.verb == 'X')) prefix += sp.verb == 'x' ? "0x" : "0X";
  // The zeros go between prefix and digits: %06d of -42 gives -00042. A precision or the "-" flag
  // turns this filling off.
  if (sp.zero && !sp.minus && sp.precision < 0 && sp.width > 0) {
    int pad = sp.width - static_cast<int>(prefix.size() + digits.size());
    if (pad > 0) digits.insert(0, pad, '0');
  }
  return prefix + digits;
}

std::string Float(const Spec& sp, double d) {
  if (sp.verb == 'v' && sp.precision < 0) {
    std::string s = ShortestFloat(d);
    if (sp.plus && d >= 0) s = "+" + s;
    return s;
  }
  char verb = sp.verb == 'v' ? 'g' : sp.verb;
  std::string f = "%";
  if (sp.plus) f += '+';
  if (sp.space) f += ' ';
  if (sp.sharp) f += '#';
  // The width reaches snprintf only for zero filling, which must come after the sign: %08.2f of
  // -3.14159 gives -0003.14. Otherwise Pad handles the width.
  if (sp.zero && !sp.minus && sp.width > 0) f += "0" + std::to_string(sp.width);
  f += "." + std::to_string(sp.precision < 0 ? 6 : sp.precision);
  f += verb;
  char buf[512];
  std::snprintf(buf, sizeof buf, f.c_str(), d);
  return buf;
}

std::string One(const Spec& sp, const FmtArg& a) {
  using K = FmtArg::Kind;
  switch (a.kind) {
    case K::kNil:
      return sp.verb == 'v' || sp.verb == 's' ? "<nil>" : BadVerb(sp, a);
    case K::kBool:
      if (sp.verb == 'v' || sp.verb == 't') return a.i ? "true" : "false";
      return BadVerb(sp, a);
    case K::kInt:
    case K::kUint:
      switch (sp.verb) {
        case 'v': case 'd': case 'x': case 'X': case 'o': case 'b': case 'c':
          return Integer(sp, a);
        case 'f': case 'F': case 'e': case 'g': {
          // The float verbs accept integers too; beyond 2^53 the value may be rounded to the
          // nearest double.
          double d = a.kind == K::kInt ? static_cast<double>(a.i) : static_cast<double>(a.u);
          return Float(sp, d);
        }
        case 'q': return Quote(Integer(Spec{.verb = 'c'}, a));
        default: return BadVerb(sp, a);
      }
    case K::kDouble:
      switch (sp.verb) {
        case 'v': case 'f': case 'F': case 'e': case 'E': case 'g': case 'G':
          return Float(sp, a.d);
        default: return BadVerb(sp, a);
      }
    // The verb is not looked at: a pointer prints as its hexadecimal address under each one.
    case K::kPointer: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "0x%llx", (unsigned long long)a.u);
      return buf;
    }
    case K::kString:
    case K::kObject: {
      std::string s = (sp.verb == 'v' && sp.plus && !a.plus.empty()) ? a.plus : a.s;
      switch (sp.verb) {
        case 'v': case 's':
          // Cutting comes before padding: %5.2s of hello becomes "he", then three spaces in front
          // from Pad.
          if (sp.precision >= 0 && static_cast<int>(s.size()) > sp.precision)
            s.resize(sp.precision);
          return s;
        case 'q': return Quote(s);
        case 'x': return HexEncode(s, false);
        case 'X': return HexEncode(s, true);
        default: return BadVerb(sp, a);
      }
    }
  }
  return BadVerb(sp, a);
}

// UTF-8 continuation bytes (10xxxxxx) are not counted, so a two-byte letter takes one column. An
// absent width is -1 and returns the text as it is.
std::string Pad(const Spec& sp, std::string s) {
  // Width counts characters (UTF-8 code points), as Go does.
  int len = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++len;
  if (sp.width <= len) return s;
  std::string pad(sp.width - len, ' ');
  return sp.minus ? s + pad : pad + s;
}

}  // namespace

namespace fmt_detail {
std::string Render(const FmtArg& a) { return One(Spec{}, a); }
}  // namespace fmt_detail

std::string FormatArgs(std::string_view format, const std::vector<FmtArg>& args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  // Index of the next unused operand, shared by "*" and the verbs: %*d takes the width first, then
  // the number.
  size_t next = 0;
  size_t i = 0;
  const size_t n = format.size();
  while (i < n) {
    char c = format[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    ++i;
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    for (; i < n; ++i) {
      char f = format[i];
      if (f == '-') sp.minus = true;
      else if (f == '+') sp.plus = true;
      else if (f == ' ') sp.space = true;
      else if (f == '0') sp.zero = true;
      else if (f == '#') sp.sharp = true;
      else break;
    }
    // Reads a width or precision at i. A "*" uses up an operand only if that is a signed integer;
    // otherwise the target keeps its value and the verb gets the operand. With no digits the
    // target becomes -1.
    auto number = [&](int& target) {
      if (i < n && format[i] == '*') {
        ++i;
        if (next < args.size() && args[next].kind == FmtArg::Kind::kInt) {
          target = static_cast<int>(args[next++].i);
        }
        return;
      }
      int v = -1;
      while (i < n && format[i] >= '0' && format[i] <= '9') {
        v = (v < 0 ? 0 : v * 10) + (format[i] - '0');
        ++i;
      }
      target = v;
    };
    number(sp.width);
    if (i < n && format[i] == '.') {
      ++i;
      number(sp.precision);
      // A point without digits means precision 0, as in "%.f".
      if (sp.precision < 0) sp.precision = 0;
    }
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = format[i++];
    if (sp.verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += std::string("%!") + sp.verb + "(MISSING)";
      continue;
    }
    out += Pad(sp, One(sp, args[next++]));
  }
  // Also reached after a NOVERB break, so operands left over by a format that ends too early are
  // still reported.
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += std::string(args[k].type) + "=" + fmt_detail::Render(args[k]);
    }
    out += ")";
  }
  return out;
}

}  // namespace syncagent::util
