// The store address over any text, as --store, TOLVEXAP_STORE or a config
// file give it. An address either parses to one that prints back to itself
// and never holds a password, or is refused in one printable line.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "store/storeaddress.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_storeaddress: %s\n", what);
  std::abort();
}

bool Same(const tolvexap::TStoreAddress& a, const tolvexap::TStoreAddress& b) {
  return a.kind == b.kind && a.directory == b.directory && a.host == b.host && a.port == b.port &&
         a.socket_path == b.socket_path && a.user == b.user && a.db == b.db && a.prefix == b.prefix &&
         a.connect_timeout == b.connect_timeout && a.command_timeout == b.command_timeout &&
         a.password == b.password;
}

void CheckMessage(const char* message) {
  for (const char* c = message; *c != '\0'; ++c) {
    const auto byte = static_cast<unsigned char>(*c);
    if (byte < 0x20 || byte == 0x7F) Fail("a refusal that is not one printable line");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  tolvexap::TStoreAddress address;
  try {
    address = tolvexap::ParseStoreAddress(text);
  } catch (const tolvexap::EStoreAddress& refused) {
    CheckMessage(refused.what());
    return 0;
  }
  if (address.password) Fail("a password taken from the address");
  const std::string printed = address.Text();
  tolvexap::TStoreAddress again;
  try {
    again = tolvexap::ParseStoreAddress(printed);
  } catch (const tolvexap::EStoreAddress&) {
    Fail("the printed address is refused");
  }
  if (!Same(address, again)) Fail("the printed address names another store");
  if (again.Text() != printed) Fail("printing is not stable");
  return 0;
}
