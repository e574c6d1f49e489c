// What a kept artifact's file carries besides its bytes: its content type,
// SHA-256 and wall-clock upload time, as user extended attributes, so that
// a later start can adopt the file as it was. Plain functions; safe for
// concurrent use on different files.
#pragma once

#include <chrono>
#include <string>

#include "internal/digest/sha256.h"
#include "internal/errors/error.h"
#include "service/kept_store.h"

namespace tolvane {

// The attributes' names; their values are the content type verbatim, the
// digest as 64 lower-case hexadecimal digits, and the upload time as
// decimal nanoseconds since the Unix epoch.
inline constexpr const char* ContentTypeAttribute = "user.tolvane.content_type";
inline constexpr const char* Sha256Attribute = "user.tolvane.sha256";
inline constexpr const char* UploadedAttribute = "user.tolvane.uploaded";

struct KeptAttributes {
  std::string contentType;
  digest::Sha256Sum digest{};
  std::chrono::system_clock::time_point uploaded;
};

// Sets all three attributes on the open file fd, named path in errors
// ("setxattr PATH: reason").
Error WriteKeptAttributes(int fd, const std::string& path, const KeptAttributes& attrs);

enum class AttributesRead { Ok, Missing, Invalid };

// Reads the attributes of the file at path (a link is not followed).
// Missing: one of them is absent, or the file system keeps none; Invalid:
// one is malformed. err: reading failed otherwise.
struct KeptAttributesResult {
  KeptAttributes value;
  AttributesRead state = AttributesRead::Ok;
  Error err;
};
KeptAttributesResult ReadKeptAttributes(const std::string& path);

// Whether files in dir can carry user extended attributes: a temporary
// file is made, given one and removed. ErrNoUserAttributes (wrapped, with
// the system's reason) when they cannot; another error when the probe
// itself could not be made.
Error ProbeUserAttributes(const std::string& dir);

}  // namespace tolvane
