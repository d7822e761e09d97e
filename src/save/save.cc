#include <errno.h>

#include <string>

#include "platform/output.h"
#include "platform/quoting.h"
#include "save/give_up.h"
#include "save/tries.h"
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
// wall and takes its name in one step; a save that fails leaves the wall
// exactly as it was.
void save_entry(const std::string &wall) {
  write_text(text::save_rest);
  // Nothing goes out while the wall is locked: a caller whose
  // output stalls holds up nobody but itself.
  flush_output();
  TryOutcome outcome;
  Step step;
  if (wall.empty()) {
    // No file has that name, and no try would find one.
    step = failure("cannot read", wall, ENOENT);
  } else if (wall.size() > longest_wall_path) {
    step =
        failure("wall path too long: " + shown_name(wall) + " has " + std::to_string(wall.size()) +
                " characters, at most " + std::to_string(longest_wall_path));
  } else {
    step = save_with_tries(wall, outcome);
  }
  if (outcome.whole) write_text(text::save_purging);
  if (is_cancelled(step)) return write_text(text::save_cancelled);
  if (!step) return report_failure(step);
  write_text(text::save_done);
  if (!outcome.put_back)
    write_text(std::string(text::save_not_put_back) + outcome.put_back.reason + "\n");
  if (!outcome.durable)
    write_text(std::string(text::save_not_durable) + outcome.durable.reason + "\n");
}
