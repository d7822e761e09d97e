#include "platform/platform.h"
#include "scrivet.h"

namespace {

void report_failure(const Status &step) {
  write_text(", failed!]\n  Entry not saved: ");
  write_text(step.reason);
  write_text("\n");
}

}  // namespace

// The entry gets the wall's text behind it and then takes the wall's name in
// one step; a step that fails leaves the wall exactly as it was.
void save_entry(const std::string &wall) {
  write_text("aving ..\n  [inserting");
  Fd lock;  // saves to one wall take turns, from the append to the replace
  Status step = lock_directory(wall, lock);
  if (step) step = run_command("type " + wall + ">>" + temp_file_name);
  if (!step) return report_failure(step);
  write_text(", purging");
  step = rename_file(temp_file_name, wall);
  if (!step) return report_failure(step);
  write_text(", saved!]\n");
}
