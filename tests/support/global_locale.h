#ifndef TESTS_SUPPORT_GLOBAL_LOCALE_H_
#define TESTS_SUPPORT_GLOBAL_LOCALE_H_

#include <locale>
#include <string>

namespace zek_test {

// A locale whose numbers read "1.234,5": '.' groups thousands, ',' is the decimal point.
// tools/setup.sh makes it where the system lacks it.
constexpr char kGermanLocale[] = "de_DE.UTF-8";

// Sets the process's global C++ locale, and with it the C library's, to the named one
// for its lifetime, as an app may at any time; the one before comes back afterwards.
class ScopedGlobalLocale {
 public:
  explicit ScopedGlobalLocale(const std::string& name);
  ~ScopedGlobalLocale();
  ScopedGlobalLocale(const ScopedGlobalLocale&) = delete;
  ScopedGlobalLocale& operator=(const ScopedGlobalLocale&) = delete;

  // False when the system has no such locale: nothing was changed.
  bool ok() const { return ok_; }
  // Why a test that needs the locale skips when it is missing.
  std::string missing() const;

 private:
  const std::string name_;
  std::locale previous_;
  bool ok_ = false;
};

}  // namespace zek_test

#endif  // TESTS_SUPPORT_GLOBAL_LOCALE_H_
