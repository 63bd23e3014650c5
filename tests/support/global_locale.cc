/*
 * Swaps the process-wide C++ locale for a named one for the object's lifetime, keeping the old one
 * so the destructor can restore it.
 */
#include "tests/support/global_locale.h"

#include <stdexcept>

namespace zek_test {

ScopedGlobalLocale::ScopedGlobalLocale(const std::string& name) : name_(name) {
  std::locale wanted;
  try {
    // An unknown name throws here and leaves ok_ false.
    wanted = std::locale(name);
  } catch (const std::runtime_error&) {
    return;
  }
  previous_ = std::locale::global(wanted);
  ok_ = true;
}

ScopedGlobalLocale::~ScopedGlobalLocale() {
  if (ok_)
    std::locale::global(previous_);
}

std::string ScopedGlobalLocale::missing() const {
  return "the system has no locale " + name_ + " (tools/setup.sh makes " + kGermanLocale + ")";
}

}  // namespace zek_test
