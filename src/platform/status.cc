#include "platform/status.h"

#include <errno.h>
#include <string.h>

#include <utility>

Status failure(std::string_view what, std::string_view path, int err) {
  std::string reason(what);
  reason += ' ';
  reason += path;
  reason += ": ";
  reason += ::strerror(err);
  return {false, std::move(reason), err, err == ESTALE ? Retry::start_over : Retry::give_up};
}

Status failure(std::string reason) {
  return {false, std::move(reason), 0, Retry::give_up};
}

Status start_over(Status step) {
  step.ok = false;
  step.retry = Retry::start_over;
  return step;
}
