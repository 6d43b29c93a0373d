#pragma once
/// The device identifier (`Buvid`).

#include <string>

#include "config/config.hpp"

namespace login {

/// "XY", the characters at positions 2, 12 and 22 of u, then u: the 32 hexadecimal digits of a
/// random version-4 UUID. 37 characters.
std::string buvid();

/// Sets `cfg`'s Buvid when it is empty and returns the new value; "" when it had one.
std::string ensureBuvid(config::Config& cfg);

}  // namespace login
