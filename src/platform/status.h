// Whether an operation worked and, when not, why, in words for the user.
#pragma once

#include <string>
#include <string_view>

// What failed, on which file, and the system's error text.
struct [[nodiscard]] Status {
  bool ok = true;
  std::string reason;
  int error = 0;  // errno, where the system gave one
  explicit operator bool() const { return ok; }
};

// "cannot WHAT PATH: <strerror(err)>", PATH as shown_name shows it.
Status failure(std::string_view what, std::string_view path, int err);
// "cannot WHAT PATH: WHY", for a failure the system gave no error for.
Status failure(std::string_view what, std::string_view path, std::string_view why);
// A failure the system gave no error for, told by REASON alone, any name in it by shown_name.
Status failure(std::string reason);
