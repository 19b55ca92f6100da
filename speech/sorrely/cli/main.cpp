/*
 * Passes the process arguments to main_entry() and returns its exit status.
 */
#include "sorrely/cli/cli.h"

int main(int argc, char **argv) { return sorrely::cli::main_entry(argc, argv); }
