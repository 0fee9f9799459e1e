/* Client access to the driver's special files served by the host.
 *
 * Each open file is a connection to the host; the descriptor returned is
 * that connection's socket, a real descriptor (select, close-on-exec and
 * fork behave).  The host is found under the installation root
 * (MIRVANE_ROOT, default "/"): <root>/var/run/mirvaned.sock.
 *
 * Errors return -1 with errno set, as the system calls do.  Calls on one
 * descriptor are serialised.  A signal that interrupts a call waiting in
 * the driver is passed on to the host; the call then returns what the
 * driver answers (EINTR for an interrupted wait).
 */
#ifndef MIRVANE_CLIENT_H
#define MIRVANE_CLIENT_H

#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#ifdef __cplusplus
extern "C" {
#endif

int mvn_open(const char* path, int flags);
int mvn_close(int fd);
/* A write that moved bytes before it failed returns their count; the
 * errno comes with the next read or write. */
ssize_t mvn_read(int fd, void* buf, size_t len);
ssize_t mvn_write(int fd, const void* buf, size_t len);
/* One read or write over `count` buffers, as readv(2) and writev(2): one
 * record of the tape. */
ssize_t mvn_readv(int fd, const struct iovec* iov, int count);
ssize_t mvn_writev(int fd, const struct iovec* iov, int count);
/* One argument, the caller's pointer or integer value, as ioctl(2). */
int mvn_ioctl(int fd, unsigned long request, ...);
/* Returns the events ready (POLLIN, POLLOUT, POLLHUP), 0 when the timeout
 * (milliseconds, negative: none) passed, or -1. */
int mvn_poll(int fd, short events, int timeout_ms);
int mvn_fstat(int fd, struct stat* st);
/* What fstat of an open file of the special file `path` names would give,
 * without opening it. */
int mvn_stat(const char* path, struct stat* st);
/* The open file's status flags (as F_GETFL gives them), or -1; and a
 * change of those F_SETFL changes. */
int mvn_get_flags(int fd);
int mvn_set_flags(int fd, int flags);
/* 1 when `path` names (or leads by links to) a special file under the
 * root's devices/ directory, else 0. */
int mvn_is_special(const char* path);
/* 1 when `fd` is an open special file of this library, else 0. */
int mvn_is_special_fd(int fd);
/* Makes `newfd` (already a duplicate of `oldfd`) refer to the same open
 * file; 0 or -1. */
int mvn_note_dup(int oldfd, int newfd);
/* Forgets `fd` without closing the open file (the descriptor was closed
 * or reused by someone else). */
void mvn_forget(int fd);
/* 1 when `fd` is a connection to the host that this program did not open
 * (inherited across exec, or received over a socket): it becomes an open
 * file of this library, taken over at its first use with the state the
 * host keeps.  0 otherwise. */
int mvn_adopt(int fd);
/* Another process may hold every open file from now on (a child started
 * without fork, which the fork handler does not see). */
void mvn_note_shared(void);

#ifdef __cplusplus
}
#endif

#endif
