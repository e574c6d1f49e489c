// ServeContent: preconditions first, then the Range header against the
// representation's size, the head with the length of exactly what follows,
// and the body range by range.
#include "internal/http/content.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "internal/http/conditional.h"
#include "internal/http/multipart.h"
#include "internal/http/plain_error.h"
#include "internal/http/range.h"

namespace tolvane::http {

namespace {

// Large bodies go out in pieces so that no writer has to take them whole.
constexpr size_t writeChunk = 64 * 1024;

SendFileResult writeAll(ResponseWriter& w, std::string_view data) {
  SendFileResult sent;
  while (!data.empty()) {
    std::string_view piece = data.substr(0, std::min(data.size(), writeChunk));
    WriteResult wrote = w.Write(piece);
    sent.value += static_cast<int64_t>(wrote.value);
    if (wrote.err) {
      sent.err = wrote.err;
      return sent;
    }
    data.remove_prefix(piece.size());
  }
  return sent;
}

}  // namespace

SendFileResult MemoryContent::SendRange(ResponseWriter& w, int64_t offset, int64_t length) const {
  return writeAll(w, contents.substr(static_cast<size_t>(offset), static_cast<size_t>(length)));
}

SendFileResult FileContent::SendRange(ResponseWriter& w, int64_t offset, int64_t length) const {
  return w.SendFileRange(fd, offset, length);
}

ServeResult ServeContent(ResponseWriter& w, const Request& r, const ContentSource& content,
                         std::string_view contentType, ShowETag show) {
  ServeResult result;
  const std::string_view etag = content.etag();
  if (!etag.empty() && show == ShowETag::Always) w.header().Set("ETag", std::string(etag));

  switch (CheckPreconditions(r, etag)) {
    case Precondition::PreconditionFailed:
      w.WriteHeader(412);
      result.status = 412;
      return result;
    case Precondition::NotModified:
      if (!etag.empty()) w.header().Set("ETag", std::string(etag));
      w.header().Del("Content-Type");
      w.header().Del("Content-Length");
      w.WriteHeader(304);
      result.status = 304;
      return result;
    case Precondition::Proceed:
      break;
  }

  if (!contentType.empty() && !w.header().Has("Content-Type")) {
    w.header().Set("Content-Type", std::string(contentType));
  }
  std::string partType = w.header().Get("Content-Type");

  const int64_t size = content.size();
  RangeResult parsed;
  if (RangeAllowed(r, etag)) parsed = ParseRange(r.header.Get("Range"), size);
  if (parsed.err) {
    if (parsed.err == ErrNoOverlap) w.header().Set("Content-Range", "bytes */" + std::to_string(size));
    PlainError(w, parsed.err.Text(), 416);
    result.status = 416;
    return result;
  }
  // Asking for more bytes than the representation holds, or for more than
  // MaxRanges ranges (ParseRange then gives none), is a confused or hostile
  // client; the whole of it is cheaper for both sides.
  if (SumRangesSize(parsed.ranges) > size) parsed.ranges.clear();

  int status = 200;
  int64_t length = size;
  std::optional<MultipartLayout> multipart;  // for more than one range
  if (parsed.ranges.size() == 1) {
    status = 206;
    length = parsed.ranges[0].length;
    w.header().Set("Content-Range", parsed.ranges[0].ContentRange(size));
  } else if (parsed.ranges.size() > 1) {
    status = 206;
    multipart.emplace(RandomBoundary(), partType, size);
    length = multipart->BodySize(parsed.ranges);
    w.header().Set("Content-Type", multipart->ContentType());
  }
  w.header().Set("Accept-Ranges", "bytes");
  w.header().Set("Content-Length", std::to_string(length));
  w.WriteHeader(status);
  result.status = status;
  if (r.method == "HEAD") return result;

  // Adds what one step sent; false once the client has gone away.
  auto step = [&result](SendFileResult sent) {
    result.bodyBytes += sent.value;
    result.err = sent.err;
    return !sent.err;
  };
  // A step that sends the representation's own bytes.
  auto send = [&](int64_t offset, int64_t length) {
    SendFileResult sent = content.SendRange(w, offset, length);
    result.contentBytes += sent.value;
    return step(sent);
  };
  if (parsed.ranges.size() == 1) {
    send(parsed.ranges[0].start, parsed.ranges[0].length);
  } else if (parsed.ranges.size() > 1) {
    for (size_t i = 0; i < parsed.ranges.size(); ++i) {
      const ByteRange& range = parsed.ranges[i];
      if (!step(writeAll(w, multipart->PartHead(range, i == 0))) ||
          !send(range.start, range.length)) {
        return result;
      }
    }
    step(writeAll(w, multipart->Tail()));
  } else {
    send(0, size);
  }
  return result;
}

}  // namespace tolvane::http
