// A resolver the tests control, loaded with LD_PRELOAD into the program under test: getaddrinfo
// for names under ".hang.test" never answers, under ".again.test" fails for the moment
// (EAI_AGAIN), under ".nonesuch.test" does not exist (EAI_NONAME); every other name goes to the
// system's getaddrinfo. No network is involved.
#include <dlfcn.h>
#include <netdb.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

namespace {

bool EndsWith(const char* name, std::string_view suffix) {
  const std::string_view text = name == nullptr ? std::string_view() : std::string_view(name);
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** result) {
  if (EndsWith(node, ".hang.test")) {
    for (;;) ::pause();
  }
  if (EndsWith(node, ".again.test")) return EAI_AGAIN;
  if (EndsWith(node, ".nonesuch.test")) return EAI_NONAME;
  using Real = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  return real(node, service, hints, result);
}
