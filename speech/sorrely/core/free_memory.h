#pragma once

// How a long-running engine process gives the memory of its syntheses back to the system.

namespace sorrely {

// A synthesis runs deep: the runtime's kernels keep tens of KiB of scratch on the stack, and a
// server that synthesises on whichever of its many request threads is free would end up with
// that much in use on every one of them. This returns the stack pages of the calling thread below
// the caller's frame (less a margin) to the system; call it from a shallow frame once the deep
// work is over. Nothing where the C library cannot tell a thread's stack.
void return_unused_stack();

// The C library keeps what a synthesis frees (the runtime's working buffers, the audio) as free
// space of the heap of the thread that asked, one heap per request thread, and gives back only
// what lies at a heap's very end: an idle server would grow by several MiB with every request
// thread that ever synthesised. This returns every whole free page of every heap to the system
// (the values held are untouched). About a millisecond; nothing where the C library has no such
// call. Not between the chunks of one synthesis: the next chunk would fault the same pages in
// again.
void return_free_memory();

} // namespace sorrely
