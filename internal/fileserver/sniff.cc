// The signature table of the "unknown MIME type" sniffing algorithm, with
// the pattern kinds it needs (masked bytes, HTML tags, MP4 boxes).
// Constant data and pure functions; safe for concurrent use.
#include "internal/fileserver/sniff.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tolvane::fileserver {

namespace {

bool isWhitespace(unsigned char b) {
  return b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20;
}

std::string_view skipWhitespace(std::string_view data) {
  size_t i = 0;
  while (i < data.size() && isWhitespace(static_cast<unsigned char>(data[i]))) ++i;
  return data.substr(i);
}

bool isBinaryByte(unsigned char b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

// pattern compared under mask; an empty mask means every byte counts.
struct maskedSignature {
  std::string_view pattern;
  std::string_view mask;
  bool skipSpace;
  const char* type;

  bool Match(std::string_view data) const {
    if (skipSpace) data = skipWhitespace(data);
    if (data.size() < pattern.size()) return false;
    for (size_t i = 0; i < pattern.size(); ++i) {
      unsigned char m = mask.empty() ? 0xFF : static_cast<unsigned char>(mask[i]);
      if ((static_cast<unsigned char>(data[i]) & m) != static_cast<unsigned char>(pattern[i])) {
        return false;
      }
    }
    return true;
  }
};

// An HTML tag: ASCII letters in any case after leading whitespace, then a
// tag-terminating byte (space or ">").
struct HtmlSignature {
  std::string_view tag;  // upper case

  bool Match(std::string_view data) const {
    data = skipWhitespace(data);
    if (data.size() < tag.size() + 1) return false;
    for (size_t i = 0; i < tag.size(); ++i) {
      unsigned char b = static_cast<unsigned char>(data[i]);
      if (b >= 'a' && b <= 'z') b = static_cast<unsigned char>(b - 'a' + 'A');
      if (b != static_cast<unsigned char>(tag[i])) return false;
    }
    char terminator = data[tag.size()];
    return terminator == ' ' || terminator == '>';
  }
};

constexpr HtmlSignature htmlSignatures[] = {
    {"<!DOCTYPE HTML"}, {"<HTML"}, {"<HEAD"}, {"<SCRIPT"}, {"<IFRAME"}, {"<H1"},
    {"<DIV"},           {"<FONT"}, {"<TABLE"}, {"<A"},     {"<STYLE"},  {"<TITLE"},
    {"<B"},             {"<BODY"}, {"<BR"},    {"<P"},     {"<!--"},
};

using namespace std::string_view_literals;

constexpr std::string_view riffMask = "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv;

// In the order the algorithm tries them, after the HTML tags: scriptable
// types, text with a byte order mark, images, audio and video, fonts,
// archives. MP4 sits between audio and fonts; see matchMP4.
constexpr maskedSignature leadingSignatures[] = {
    {"<?xml"sv, ""sv, true, "text/xml; charset=utf-8"},
    {"%PDF-"sv, ""sv, false, "application/pdf"},
    {"%!PS-Adobe-"sv, ""sv, false, "application/postscript"},
    {"\xFE\xFF"sv, ""sv, false, "text/plain; charset=utf-16be"},
    {"\xFF\xFE"sv, ""sv, false, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF"sv, ""sv, false, "text/plain; charset=utf-8"},

    {"\x00\x00\x01\x00"sv, ""sv, false, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, ""sv, false, "image/x-icon"},
    {"BM"sv, ""sv, false, "image/bmp"},
    {"GIF87a"sv, ""sv, false, "image/gif"},
    {"GIF89a"sv, ""sv, false, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     false, "image/webp"},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, ""sv, false, "image/png"},
    {"\xFF\xD8\xFF"sv, ""sv, false, "image/jpeg"},

    {"FORM\x00\x00\x00\x00" "AIFF"sv, riffMask, false, "audio/aiff"},
    {"ID3"sv, ""sv, false, "audio/mpeg"},
    {"OggS\x00"sv, ""sv, false, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, ""sv, false, "audio/midi"},
    {"RIFF\x00\x00\x00\x00" "AVI "sv, riffMask, false, "video/avi"},
    {"RIFF\x00\x00\x00\x00" "WAVE"sv, riffMask, false, "audio/wave"},
};

constexpr maskedSignature trailingSignatures[] = {
    {"\x1A\x45\xDF\xA3"sv, ""sv, false, "video/webm"},

    // Embedded OpenType: 34 bytes of anything, then "LP".
    {"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     false, "application/vnd.ms-fontobject"},
    {"\x00\x01\x00\x00"sv, ""sv, false, "font/ttf"},
    {"OTTO"sv, ""sv, false, "font/otf"},
    {"ttcf"sv, ""sv, false, "font/collection"},
    {"wOFF"sv, ""sv, false, "font/woff"},
    {"wOF2"sv, ""sv, false, "font/woff2"},

    {"\x1F\x8B\x08"sv, ""sv, false, "application/x-gzip"},
    {"PK\x03\x04"sv, ""sv, false, "application/zip"},
    {"Rar!\x1A\x07"sv, ""sv, false, "application/x-rar-compressed"},
    {"\x00" "asm"sv, ""sv, false, "application/wasm"},
};

template <size_t N>
constexpr bool masksFit(const maskedSignature (&sigs)[N]) {
  for (const auto& sig : sigs) {
    if (!sig.mask.empty() && sig.mask.size() != sig.pattern.size()) return false;
  }
  return true;
}
static_assert(masksFit(leadingSignatures) && masksFit(trailingSignatures));
static_assert(trailingSignatures[1].pattern.size() == 36);

uint32_t bigEndian32(std::string_view b) {
  return (uint32_t{static_cast<unsigned char>(b[0])} << 24) |
         (uint32_t{static_cast<unsigned char>(b[1])} << 16) |
         (uint32_t{static_cast<unsigned char>(b[2])} << 8) | uint32_t{static_cast<unsigned char>(b[3])};
}

// An ISO base media file whose "ftyp" box names an "mp4" brand, as its
// major brand or one of its compatible brands.
bool matchMP4(std::string_view data) {
  if (data.size() < 12) return false;
  uint32_t boxSize = bigEndian32(data);
  if (boxSize > data.size() || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  if (data.substr(8, 3) == "mp4") return true;
  // Bytes 12..15 are the minor version; compatible brands follow.
  for (size_t at = 16; at < boxSize; at += 4) {
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  data = data.substr(0, std::min(data.size(), SniffLength));

  for (const auto& sig : htmlSignatures) {
    if (sig.Match(data)) return "text/html; charset=utf-8";
  }
  for (const auto& sig : leadingSignatures) {
    if (sig.Match(data)) return sig.type;
  }
  if (matchMP4(data)) return "video/mp4";
  for (const auto& sig : trailingSignatures) {
    if (sig.Match(data)) return sig.type;
  }
  bool binary = std::any_of(data.begin(), data.end(),
                            [](char c) { return isBinaryByte(static_cast<unsigned char>(c)); });
  return binary ? "application/octet-stream" : "text/plain; charset=utf-8";
}

}  // namespace tolvane::fileserver
