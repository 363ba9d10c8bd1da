// How the process's allocator hands freed memory back to the system.
#pragma once

// Has every block of 128 KiB or more mapped on its own, so that it goes back
// to the system the moment it is freed. glibc would otherwise raise that limit
// to the size of the first large block freed and keep later ones of up to that
// size in its heap, so that an agent that printed one large job would hold the
// memory for months. Called once at start-up; other allocators (macOS) return
// large blocks by themselves.
void returnLargeBlocksWhenFreed();
