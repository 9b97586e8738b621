#pragma once
// The command line a Windows program receives is one text; the C runtime of the child splits
// it back into arguments. These rules write arguments so that they come back unchanged.

#include <string>
#include <string_view>
#include <vector>

namespace cobaltine::platform::windows {

// One argument: unchanged when it is not empty and holds no blank, tab, double quote or
// backslash; "" when empty; enclosed in double quotes when it holds a blank or tab. Backslashes
// right before a double quote are doubled and the quote gets one more; inside enclosing quotes
// the backslashes that end the argument are doubled too.
std::string quoteArgument(std::string_view argument);

// The arguments, each quoted, joined by single blanks.
std::string commandLineOf(const std::vector<std::string>& arguments);

}  // namespace cobaltine::platform::windows
