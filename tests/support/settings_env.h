// The libraries' settings as a test sets them: built from the settings
// tables, so a setting added to a table is cleared for every test that
// asks for a clean environment.
#pragma once

#include <list>
#include <optional>
#include <string>

#include "cloudlink/settings.h"
#include "process.h"
#include "setting_table.h"

namespace testing_support {

// One setting set (or, with nullopt, unset) for the life of the object.
class ScopedSetting {
 public:
  ScopedSetting(const links::Setting &row, const std::optional<std::string> &value) : env_(row.name, value) {}

 private:
  ScopedEnv env_;
};

// Every setting of the three libraries unset for the life of the object,
// and restored after it: what the process inherited never reaches a test.
class CleanSettings {
 public:
  CleanSettings();

 private:
  std::list<ScopedEnv> cleared_;
};

// Every row of the libraries' tables: cloudlink's, then the local links'.
std::list<const links::Setting *> all_settings();

}  // namespace testing_support
