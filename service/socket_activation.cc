// Socket activation: sorting the passed sockets into the two listeners.
#include "service/socket_activation.h"

#include <utility>

namespace tolvane {

namespace {

// The result is not activated and holds no files, only the refusal under LISTEN_FDS.
ActivatedListeners refused(const std::string& why) {
  ActivatedListeners r;
  r.failure = {"LISTEN_FDS", NewError(why)};
  return r;
}

}  // namespace

ActivatedListeners SelectListeners(std::vector<activation::PassedSocket> passed) {
  // Nothing passed is no error: the result is simply not activated.
  if (passed.empty()) return {};
  activation::PassedSocket* api = nullptr;
  activation::PassedSocket* admin = nullptr;
  std::vector<activation::PassedSocket*> others;
  for (activation::PassedSocket& s : passed) {
    // Binds to api, admin, or a fresh null slot at the end of others. A second "api" or "admin"
    // finds its slot taken. The pointers stay valid because passed is never resized.
    activation::PassedSocket*& slot = s.name == "api" ? api : s.name == "admin" ? admin : others.emplace_back();
    if (slot != nullptr) return refused("two passed sockets are named \"" + s.name + "\"");
    slot = &s;
  }
  // With one "x" and one "admin" passed, x becomes the API's. With "api" and "x", x is refused
  // below.
  if (api == nullptr && others.size() == 1) {
    api = others.front();
    others.clear();
  }
  if (!others.empty()) {
    return refused("passed socket \"" + others.front()->name +
                   "\" is neither the API's nor the admin listener's (name them \"api\" and \"admin\")");
  }
  // Reached when only "admin" was passed.
  if (api == nullptr) return refused("no passed socket is the API listener's");
  ActivatedListeners r;
  r.activated = true;
  // The files are moved out, since passed is destroyed on return.
  r.api = std::move(api->file);
  if (admin != nullptr) r.admin = std::move(admin->file);
  return r;
}

ActivatedListeners TakeActivatedListeners() {
  Result<std::vector<activation::PassedSocket>> passed = activation::TakeListenFds();
  // The hand-over's own failure is reported under LISTEN_FDS.
  if (passed.err) {
    ActivatedListeners r;
    r.failure = {"LISTEN_FDS", passed.err};
    return r;
  }
  return SelectListeners(std::move(passed.value));
}

}  // namespace tolvane
