#pragma once
// UTF-8 decoding and encoding, and conversion to and from UTF-16 (database wire formats).
#include <cstddef>
#include <string>
#include <string_view>

namespace connector {

/// Decodes one UTF-8 sequence at s[i] (i < s.size()); returns its length, or 0 when the bytes
/// there are not valid UTF-8 (overlong forms, surrogates and code points above U+10FFFF are not).
inline std::size_t DecodeUtf8(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  const std::size_t left = s.size() - i;
  auto c = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left < 2 || (c(1) & 0xC0) != 0x80) return 0;
    cp = (char32_t(b0 & 0x1F) << 6) | (c(1) & 0x3F);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3) return 0;
    const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
    if (c(1) < lo || c(1) > hi || (c(2) & 0xC0) != 0x80) return 0;
    cp = (char32_t(b0 & 0x0F) << 12) | (char32_t(c(1) & 0x3F) << 6) | (c(2) & 0x3F);
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4) return 0;
    const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (c(1) < lo || c(1) > hi || (c(2) & 0xC0) != 0x80 || (c(3) & 0xC0) != 0x80) return 0;
    cp = (char32_t(b0 & 0x07) << 18) | (char32_t(c(1) & 0x3F) << 12) | (char32_t(c(2) & 0x3F) << 6) |
         (c(3) & 0x3F);
    return 4;
  }
  return 0;
}

/// Like DecodeUtf8, but bytes that are not valid UTF-8 read as U+FFFD, one byte at a time: the
/// length returned is at least 1.
inline std::size_t DecodeUtf8OrReplacement(std::string_view s, std::size_t i, char32_t& cp) {
  const std::size_t n = DecodeUtf8(s, i, cp);
  if (n != 0) return n;
  cp = 0xFFFD;
  return 1;
}

/// Appends the UTF-8 form of the code point `cp` (at most U+10FFFF).
inline void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

/// UTF-16 code units of `s`; bytes that are not valid UTF-8 become U+FFFD.
inline std::u16string Utf8ToUtf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    i += DecodeUtf8OrReplacement(s, i, cp);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

/// UTF-8 text of `n` UTF-16 code units given by `unit(i)`; a lone surrogate becomes U+FFFD.
template <class UnitAt>
std::string Utf16ToUtf8(std::size_t n, UnitAt unit) {
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    char32_t c = static_cast<char16_t>(unit(i));
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n) {
      const char32_t lo = static_cast<char16_t>(unit(i + 1));
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
        ++i;
      }
    }
    if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
    AppendUtf8(out, c);
  }
  return out;
}

}  // namespace connector
