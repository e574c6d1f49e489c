// Serving one representation under the conditional and range rules: 412 and
// 304 answers, a single range as 206 with Content-Range, several as
// multipart/byteranges, 416 for ranges that cannot be met, and the whole
// representation otherwise. The bytes come from a ContentSource, so an
// in-memory file and an open file on disk are answered alike.
// ServeContent runs on the handler's thread; a source is read only through
// SendRange and may be shared by concurrent requests when SendRange is.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/http/response_writer.h"

namespace tolvane::http {

// A representation: its length, its validators, and a way to send any byte
// range of it as body bytes.
class ContentSource {
 public:
  virtual ~ContentSource() = default;

  // The representation's length in bytes.
  virtual int64_t size() const = 0;
  // Its strong entity tag with the quotes ("\"v1\""); empty when it has none.
  virtual std::string_view etag() const { return {}; }
  // Writes length bytes from offset (both inside size()) to w as body bytes.
  virtual SendFileResult SendRange(ResponseWriter& w, int64_t offset, int64_t length) const = 0;
};

// Bytes in memory that outlive the source; sent through Write in pieces.
class MemoryContent : public ContentSource {
 public:
  explicit MemoryContent(std::string_view contents) : contents(contents) {}

  int64_t size() const override { return static_cast<int64_t>(contents.size()); }
  SendFileResult SendRange(ResponseWriter& w, int64_t offset, int64_t length) const override;

 private:
  std::string_view contents;
};

// An open regular file of fileSize bytes, sent zero-copy where the writer
// can (SendFileRange). The descriptor's own offset is never used or moved,
// so one descriptor may serve concurrent requests. The caller keeps fd open
// while the source is used, and closes it.
class FileContent : public ContentSource {
 public:
  FileContent(int fd, int64_t fileSize, std::string etag = {})
      : fd(fd), fileSize(fileSize), strongTag(std::move(etag)) {}

  int64_t size() const override { return fileSize; }
  std::string_view etag() const override { return strongTag; }
  SendFileResult SendRange(ResponseWriter& w, int64_t offset, int64_t length) const override;

 private:
  int fd;
  int64_t fileSize;       // named apart from its accessor size()
  std::string strongTag;  // named apart from its accessor etag()
};

struct ServeResult {
  int status = 0;         // the status chosen: 200, 206, 304, 412 or 416
  int64_t bodyBytes = 0;  // body bytes sent for 200 and 206, multipart framing included; 0 for HEAD
  int64_t contentBytes = 0;  // of those, the representation's own bytes (the ranges', without framing)
  Error err;              // the first failed write; the answer is then cut short
};

// Which answers carry the content's ETag.
enum class ShowETag {
  Always,
  NotModifiedOnly,  // only 304; the other answers are judged by it without showing it
};

// Answers r from content. contentType is set as Content-Type when the
// response has none yet (a type the caller set wins) and is then the
// parts' type of a multipart answer; empty sets none. An etag is sent as
// ETag with the answers show names. The caller sets any other header first.
ServeResult ServeContent(ResponseWriter& w, const Request& r, const ContentSource& content,
                         std::string_view contentType, ShowETag show = ShowETag::Always);

}  // namespace tolvane::http
