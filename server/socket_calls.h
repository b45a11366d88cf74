#pragma once

// recv, send and sendmsg as the bare system calls. libc's wrappers are cancellation points: around
// each call they turn asynchronous cancellation on and off again, which costs more than the rest of
// the wrapper, on every read and every answer. No thread of this server is ever cancelled, so
// the loops go to the kernel directly. Results and errno are those of recv(2), send(2) and
// sendmsg(2).
//
// Under ThreadSanitizer the libc calls stay: its wrappers are what tell it that bytes sent on a
// socket by one thread happen before the other end's read of them. Any thread.

#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>

namespace server {

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SERVER_SOCKET_CALLS_THROUGH_LIBC 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define SERVER_SOCKET_CALLS_THROUGH_LIBC 1
#endif

inline ssize_t recvSome(int fd, void* buffer, size_t length, int flags) {
#ifdef SERVER_SOCKET_CALLS_THROUGH_LIBC
  return ::recv(fd, buffer, length, flags);
#else
  // recv(2) is recvfrom(2) without an address.
  return ::syscall(SYS_recvfrom, static_cast<long>(fd), buffer, length, static_cast<long>(flags),
                   nullptr, nullptr);
#endif
}

inline ssize_t sendSome(int fd, const void* bytes, size_t length, int flags) {
#ifdef SERVER_SOCKET_CALLS_THROUGH_LIBC
  return ::send(fd, bytes, length, flags);
#else
  // send(2) is sendto(2) without an address.
  return ::syscall(SYS_sendto, static_cast<long>(fd), bytes, length, static_cast<long>(flags),
                   nullptr, static_cast<long>(0));
#endif
}

inline ssize_t sendMessage(int fd, const msghdr* message, int flags) {
#ifdef SERVER_SOCKET_CALLS_THROUGH_LIBC
  return ::sendmsg(fd, message, flags);
#else
  return ::syscall(SYS_sendmsg, static_cast<long>(fd), message, static_cast<long>(flags));
#endif
}

}  // namespace server
