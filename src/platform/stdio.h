// Standard input and output as byte streams, named by C runtime descriptor
// numbers (0 and 1, or a pipe's end): binary mode, reads and writes that
// retry after interruptions, the wait for input with a time limit, and the
// POSIX-only tuning (wide pipes, SIGPIPE).
// Thread-safety: calls on different descriptors may run at once; one
// descriptor is read by one thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace korvi::platform {

// Makes a stream carry bytes unchanged (Windows translates "\n" otherwise);
// nothing on POSIX.
void SetBinary(int fd);

// True when the stream is an interactive terminal (a console on Windows),
// not a pipe, a file or the null device.
bool IsTerminal(int fd);

// Asks for a wider pipe buffer on Linux (best effort: a descriptor that is
// not a pipe, or a user over the pipe quota, keeps what it has).
void WidenPipe(int fd, std::size_t bytes);

// A write to a closed pipe fails with an error instead of ending the
// process (POSIX); nothing on Windows, where that is the rule.
void IgnoreBrokenPipe();

// Raises the soft limit of open descriptors to the hard limit (POSIX), so
// that a server can hold as many connections as the system lets it;
// nothing on Windows, where sockets have no such limit.
void RaiseOpenFileLimit();

// Reads what is there, up to `n` bytes, waiting for at least one; `got` 0
// at the end of input. Returns 0 or the error.
int ReadSome(int fd, char* buf, std::size_t n, std::size_t& got);
// Writes some of `data`; `wrote` bytes went out. Returns 0 or the error.
int WriteSome(int fd, std::string_view data, std::size_t& wrote);

// Waits until `fd` has input (or its end, or an error that the next read
// reports) or `ms` milliseconds have passed; true when input is there.
// POSIX polls; on Windows a pipe is watched with PeekNamedPipe, and other
// kinds of stream count as ready.
bool WaitReadable(int fd, int ms);

}  // namespace korvi::platform
