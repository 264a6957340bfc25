#pragma once
// Settings and requests that concern the whole process: termination signals, randomness.
#include <cstddef>

namespace ekr::platform {

// Fills the buffer from the OS's cryptographic random source.
[[nodiscard]] bool random_bytes(void* buf, std::size_t n);
// Process-wide settings made once at start (broken pipes become write errors, not death).
void prepare_process();
// From this call on, termination requests (Ctrl+C, SIGTERM) no longer end the process;
// they wake wait_for_termination_signal() instead.
void block_termination_signals();
// Blocks until a termination request arrives.
void wait_for_termination_signal();
// Asks this process to end, as a termination request from outside would.
void request_termination();
// For the command-line uses of a program that may have no console of its own (the windowed
// Windows program): standard output and error that were not redirected go to the console
// of the program that started this one, whose Ctrl+C then reaches this process too.
// Redirected ones stay as they are. Nothing to do where a program always has its
// starter's streams (Linux).
void use_parent_console();

}  // namespace ekr::platform
