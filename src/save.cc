#include <errno.h>

#include "platform/files.h"
#include "platform/output.h"
#include "scrivet.h"
#include "texts.h"

namespace {

// The longest wall path a save takes.
constexpr size_t longest_wall_path = 108;
// A save starts over when another save replaced the wall while it waited
// (each time, that other save is done), or when a shared file system's
// server forgot a file; this bounds a run that something keeps upsetting.
constexpr int most_tries = 100;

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
  // Nothing goes out while the wall is locked: a caller whose
  // output stalls holds up nobody but itself.
  flush_output();
  bool replacing = false;  // the new wall is whole: what follows replaces the wall
  Status step, durable;
  if (wall.size() > longest_wall_path) {
    step = failure("wall path too long: " + wall + " has " + std::to_string(wall.size()) +
                   " characters, at most " + std::to_string(longest_wall_path));
  } else {
    for (int tries = 1;; ++tries) {
      NewWall next;  // each try looks the wall up afresh
      step = open_new_wall(wall, temp_file_name, next);
      if (step) step = fill_new_wall(next);
      replacing = bool(step);
      if (step) step = replace_wall(next);
      if (step) durable = flush_directory(next);
      if (!step.again || tries == most_tries) break;
    }  // the lock is let go here
  }
  if (replacing) write_text(text::save_purging);
  if (!step && step.error == ECANCELED) return write_text(text::save_cancelled);
  if (!step) return report_failure(step);
  write_text(text::save_done);
  if (!durable) write_text(std::string(text::save_not_durable) + durable.reason + "\n");
}
