#pragma once

// What the machine brings to a benchmark run, printed beside its figures: the same program can be
// several times slower on another machine for reasons outside it (a JavaScript engine without its
// JIT, a display without GL, memory whose first touch costs a trip to the hypervisor).

#include <cstdio>

namespace fernwick::bench {

double load_average_now();

// The CPU, the cost of first touching memory, WebKit's version and JIT, the rendering switches
// of the environment and the display (GTK is initialised for it when it is not yet).
void print_machine_facts(FILE *out = stdout);

} // namespace fernwick::bench
