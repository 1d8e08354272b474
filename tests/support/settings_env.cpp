/*
 * Joins two settings tables into one list, from which CleanSettings builds a valueless entry per
 * row.
 */
#include "settings_env.h"

namespace testing_support {

std::list<const links::Setting *> all_settings() {
  // Nothing is deduplicated: a row in both tables appears twice.
  std::list<const links::Setting *> rows(cloudlink::kSettings.begin(), cloudlink::kSettings.end());
  rows.insert(rows.end(), links::kLocalSettings.begin(), links::kLocalSettings.end());
  return rows;
}

CleanSettings::CleanSettings() {
  for (const links::Setting *row : all_settings()) cleared_.emplace_back(row->name, std::nullopt);
}

}  // namespace testing_support
