// The English words a number in a sentence is read out with.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The words of a digit string of at most 15 digits ("2500": TWO THOUSAND AND
// FIVE HUNDRED); nothing for a longer one or one holding anything else.
std::vector<std::wstring> IntegerWords(std::wstring_view digits);

// The words of a number token of digits, ',' and '.': "3.14" is THREE POINT
// ONE FOUR, "1.2.3" is ONE DOT TWO DOT THREE; the commas are not read, and
// any other character ends the number.
std::vector<std::wstring> NumberWords(std::wstring_view token);
