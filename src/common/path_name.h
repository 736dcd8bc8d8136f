// The directory and last component of a path name, taken from its text alone.
#pragma once

#include <string>
#include <string_view>

// What precedes the last slash: "." when there is none, "/" when it is the first character.
std::string dir_of(std::string_view path);
// What follows the last slash (the whole path when there is none).
std::string base_of(std::string_view path);
