// Percent-decoding of page commands, on bytes: "%hh" with two hexadecimal
// digits becomes that byte; anything else, "+" included, stays as it is, and
// so does a '%' among the last two bytes.
#pragma once

#include <string>
#include <string_view>

std::string UrlDecode(std::string_view text);
