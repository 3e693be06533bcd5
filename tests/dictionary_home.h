// Loads the process's English dictionary for tests without touching the real
// home directory: HOME points at a scratch directory during the loading (the
// only moment it is read) and is put back afterwards.

#ifndef TARVOLEN_TESTS_DICTIONARY_HOME_H_
#define TARVOLEN_TESTS_DICTIONARY_HOME_H_

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "editor/english.h"
#include "test_util.h"

namespace tarvolen::testing {

inline Error LoadTestDictionary() {
  static TempDir home;
  static std::once_flag once;
  std::call_once(once, [] {
    const char* old = std::getenv("HOME");
    std::optional<std::string> saved;
    if (old) saved = old;
    setenv("HOME", home.path().c_str(), 1);
    (void)InitializeDictionary();
    if (saved) {
      setenv("HOME", saved->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  });
  return InitializeDictionary();
}

}  // namespace tarvolen::testing

#endif  // TARVOLEN_TESTS_DICTIONARY_HOME_H_
