#pragma once

// How a long-running engine process gives the memory of its syntheses back to the system.

namespace sorrely {

// The C library gives each thread that allocates a heap of its own, up to eight per core. What a
// synthesis frees stays behind as scattered free space in the heap of the thread that ran it,
// and a server synthesises on whichever of its request threads is free, so over many requests
// every heap keeps some (measured: +0.2 MiB per request thread, past 10 MiB after 60 requests,
// though each heap's free pages are returned). One heap for every thread keeps that in one place.
// Process-wide; call before the threads start. Nothing where the C library has no such setting.
void use_one_heap();

// A synthesis runs deep: the runtime's kernels keep tens of KiB of scratch on the stack, and a
// server that synthesises on whichever of its many request threads is free would end up with
// that much in use on every one of them. This returns the stack pages of the calling thread below
// the caller's frame (less a margin) to the system; call it from a shallow frame once the deep
// work is over. Nothing where the C library cannot tell a thread's stack.
void return_unused_stack();

// The C library keeps what a synthesis frees (the runtime's working buffers, the audio) as free
// space of its heaps and gives back only what lies at a heap's very end: an idle server would
// keep several MiB per heap. This returns every whole free page of every heap to the system (the
// values held are untouched). About a millisecond; nothing where the C library has no such
// call. Not between the chunks of one synthesis: the next chunk would fault the same pages in
// again.
void return_free_memory();

} // namespace sorrely
