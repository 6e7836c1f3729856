/*
 * Hands the arguments to cli::main_entry and returns its exit status.
 */
#include "cli/entry.h"

int main(int argc, char** argv) { return cli::main_entry(argc, argv); }
