// Content sniffing: one row per signature family, the text/binary split,
// and the 512-byte window.
#include "internal/fileserver/sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvane::fileserver {
namespace {

using namespace std::string_literals;

struct SniffCase {
  const char* label;
  std::string data;
  const char* want;
};

class SniffTest : public ::testing::TestWithParam<SniffCase> {};

TEST_P(SniffTest, Detects) {
  SCOPED_TRACE(GetParam().label);
  EXPECT_EQ(DetectContentType(GetParam().data), GetParam().want);
}

constexpr const char* html = "text/html; charset=utf-8";
constexpr const char* text = "text/plain; charset=utf-8";
constexpr const char* binary = "application/octet-stream";

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, SniffTest, ::testing::Values(
    SniffCase{"empty", "", text},
    SniffCase{"doctype", "<!DOCTYPE HTML>\n<html>", html},
    SniffCase{"doctype lower case", "<!doctype html><p>", html},
    SniffCase{"leading whitespace", " \t\r\n\x0c<html>", html},
    SniffCase{"tag then space", "<HeAd lang=en>", html},
    SniffCase{"script", "<script>x()</script>", html},
    SniffCase{"one-letter tags", "<a href=x>", html},
    SniffCase{"bold", "<b>x</b>", html},
    SniffCase{"paragraph", "<p>", html},
    SniffCase{"comment", "<!-- x -->", html},
    SniffCase{"tag without terminator", "<html", text},
    SniffCase{"longer tag name", "<bodyx>", text},
    SniffCase{"prefix of a longer tag", "<brx>", text},
    SniffCase{"tag after text", "x<html>", text},
    SniffCase{"xml", "\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
    SniffCase{"xml case matters", "<?XML ", text},
    SniffCase{"pdf", "%PDF-1.7\n", "application/pdf"},
    SniffCase{"postscript", "%!PS-Adobe-3.0", "application/postscript"},
    SniffCase{"utf-16be bom", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
    SniffCase{"utf-16le bom", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
    SniffCase{"utf-8 bom", "\xEF\xBB\xBFhello", "text/plain; charset=utf-8"},
    SniffCase{"icon", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
    SniffCase{"cursor", "\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
    SniffCase{"bmp", "BM\x3e\x00\x00\x00"s, "image/bmp"},
    SniffCase{"gif87a", "GIF87a\x01\x00"s, "image/gif"},
    SniffCase{"gif89a", "GIF89a\x01\x00"s, "image/gif"},
    SniffCase{"webp", "RIFF\x24\x00\x00\x00WEBPVP8 "s, "image/webp"},
    SniffCase{"png", "\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR"s, "image/png"},
    SniffCase{"jpeg", "\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg"},
    SniffCase{"aiff", "FORM\x00\x00\x10\x00" "AIFFCOMM"s, "audio/aiff"},
    SniffCase{"mp3 with id3", "ID3\x04\x00\x00"s, "audio/mpeg"},
    SniffCase{"ogg", "OggS\x00\x02"s, "application/ogg"},
    SniffCase{"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
    SniffCase{"avi", "RIFF\x00\x10\x00\x00" "AVI LIST"s, "video/avi"},
    SniffCase{"wave", "RIFF\x24\x08\x00\x00WAVEfmt "s, "audio/wave"},
    SniffCase{"riff of another kind", "RIFF\x24\x08\x00\x00XXXX\x01"s, binary},
    SniffCase{"mp4 major brand", "\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00isommp42"s, "video/mp4"},
    SniffCase{"mp4 compatible brand", "\x00\x00\x00\x18" "ftypisom\x00\x00\x02\x00" "avc1mp41"s, "video/mp4"},
    SniffCase{"ftyp without mp4", "\x00\x00\x00\x14" "ftypqt  \x00\x00\x00\x00qt  "s, binary},
    SniffCase{"ftyp box longer than data", "\x00\x00\x00\xF0" "ftypmp42\x00\x00\x00\x00"s, binary},
    SniffCase{"webm", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01"s, "video/webm"},
    SniffCase{"eot", std::string(34, '\x01') + "LP\x00\x00"s, "application/vnd.ms-fontobject"},
    SniffCase{"ttf", "\x00\x01\x00\x00\x00\x0e"s, "font/ttf"},
    SniffCase{"otf", "OTTO\x00\x0b"s, "font/otf"},
    SniffCase{"ttc", "ttcf\x00\x01\x00\x00"s, "font/collection"},
    SniffCase{"woff", "wOFF\x00\x01\x00\x00"s, "font/woff"},
    SniffCase{"woff2", "wOF2\x00\x01\x00\x00"s, "font/woff2"},
    SniffCase{"gzip", "\x1F\x8B\x08\x00\x00\x00"s, "application/x-gzip"},
    SniffCase{"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
    SniffCase{"rar 4", "Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
    SniffCase{"rar 5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
    SniffCase{"wasm", "\x00" "asm\x01\x00\x00\x00"s, "application/wasm"},
    SniffCase{"json source map", R"({"version":3,"sources":["a.js"],"mappings":"AAAA"})", text},
    SniffCase{"plain text with controls allowed", "a\tb\nc\rd\x0c" "e\x1b[0m"s, text},
    SniffCase{"utf-8 text", "gr\xC3\xBC\xC3\x9F", text},
    SniffCase{"nul byte", "abc\x00"s, binary},
    SniffCase{"vertical tab", "abc\x0b"s, binary},
    SniffCase{"byte 0x1f", "abc\x1f"s, binary},
    SniffCase{"binary past the window", std::string(512, 'a') + "\x00"s, text},
    SniffCase{"binary at the window's end", std::string(511, 'a') + "\x00"s, binary}));
// clang-format on

}  // namespace
}  // namespace tolvane::fileserver
