// The baseline: a C++ hello world built with the same flags as olvy.
#include <iostream>

int main() {
    std::cout << "hello\n";
    return 0;
}
