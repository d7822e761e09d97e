#include "platform/files.h"
#include "platform/output.h"
#include "scrivet.h"
#include "texts.h"

namespace {

// The longest wall path a save takes.
constexpr size_t longest_wall_path = 108;

void report_failure(const Status &step) {
  write_text(text::save_failed);
  write_text(step.reason);
  write_text("\n");
}

}  // namespace

// The new wall, the entry and then the old wall's bytes, is built beside the
// wall and takes its name in one step; a step that fails leaves the wall
// exactly as it was.
void save_entry(const std::string &wall) {
  write_text(text::save_rest);
  // Nothing goes out while the wall's directory is locked: a caller whose
  // output stalls holds up nobody but itself.
  flush_output();
  bool purging = false;
  Status step, durable;
  if (wall.size() > longest_wall_path) {
    step = failure("wall path too long: " + wall + " has " + std::to_string(wall.size()) +
                   " characters, at most " + std::to_string(longest_wall_path));
  } else {
    NewWall next;
    step = open_new_wall(wall, temp_file_name, next);
    if (step) step = fill_new_wall(next);
    if (step) {
      purging = true;
      step = rename_file(next);
    }
    if (step) durable = flush_directory(next);
  }  // the lock is released here
  if (purging) write_text(text::save_purging);
  if (!step) return report_failure(step);
  write_text(text::save_done);
  if (!durable) write_text(std::string(text::save_not_durable) + durable.reason + "\n");
}
