/*
 * Passes the arguments to `olvy::main` and exits with its result.
 */
#include "entry.hpp"

int main(int argc, char** argv) {
    return olvy::main(argc, argv);
}
