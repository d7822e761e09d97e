#include "platform/status.h"

#include <string.h>

#include <utility>

#include "platform/names.h"

Status failure(std::string_view what, std::string_view path, int err) {
  std::string reason(what);
  reason += ' ';
  reason += shown_name(path);
  reason += ": ";
  reason += ::strerror(err);
  return {false, std::move(reason), err};
}

Status failure(std::string reason) {
  return {false, std::move(reason), 0};
}
