// The process entry: contains unexpected failures, prints the error line and
// picks the exit code.
#pragma once

#include <string>

namespace olvy {

int main(int argc, char** argv);

// Red when NO_COLOR is unset, CLICOLOR is not "0" and standard error is a
// console; otherwise unchanged.
std::string paint_error(const std::string& text);

}  // namespace olvy
