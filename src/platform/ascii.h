// The control characters that mean something here, as keys or in text.
#pragma once

inline constexpr int ctrl_c = 3;
inline constexpr unsigned char carriage_return = 13;
inline constexpr int escape = 27;
