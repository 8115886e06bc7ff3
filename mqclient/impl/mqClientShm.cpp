// Shared-memory segment names, creation/attachment and release.
#include "mqClientShm.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace {

std::atomic<uint32_t> shmSeq_g{0};

}  // namespace

uint32_t _mqClient_shmNextSeqNum(void) { return ++shmSeq_g; }

void _mqClient_shmBaseName(char *buf, size_t size, uint32_t contextNum, uint32_t seqNum, char suffix) {
  if (size == 0) return;
  int pid = _mqClient_globalInfo_g.processId;
  if (suffix != 0)
    snprintf(buf, size, "%s%d_c%u_%u_%c", "Deduro", pid, contextNum, seqNum, suffix);
  else
    snprintf(buf, size, "%s%d_c%u_%u", "Deduro", pid, contextNum, seqNum);
  buf[size - 1] = '\0';
}

int _mqClient_shmSemName(char *buf, size_t size, const char *baseName) {
  int n = snprintf(buf, size, "%s_%c", baseName, 's');
  if (size > 0) buf[size - 1] = '\0';
  return n;
}

int _mqClient_shmFifoName(char *buf, size_t size, const char *baseName, uint32_t first, uint32_t second) {
  int n = snprintf(buf, size, "%s_s%u_%u_%c", baseName, first, second, 'f');
  if (size > 0) buf[size - 1] = '\0';
  return n;
}

void _mqClient_shmPlatformName(char *buf, size_t size, const char *name) {
  snprintf(buf, size, "%s%s", name[0] == '/' ? "" : "/", name);
}

int _mqClient_shmCreatorPid(const char *name) {
  const char *p = strncmp(name, "/", 1) == 0 ? name + 1 : name;
  if (strncmp(p, "Deduro", 6) != 0) return -1;
  p += 6;
  char *end = nullptr;
  long pid = strtol(p, &end, 10);
  if (end == p || *end != '_' || pid <= 0) return -1;
  return (int)pid;
}

bool _mqClient_shmIsBaseName(const char *text) {
  if (strncmp(text, "Deduro", 6) != 0) return false;
  const char *p = text + 6;
  // Three runs of digits, behind "Deduro", "_c" and "_".
  for (const char *sep : {"", "_c", "_"}) {
    size_t n = strlen(sep);
    if (strncmp(p, sep, n) != 0) return false;
    p += n;
    const char *digits = p;
    while (*p >= '0' && *p <= '9') ++p;
    if (p == digits || p - digits > 10) return false;
  }
  return *p == '\0';
}

bool _mqClient_shmProcessEnded(int pid) {
  if (pid <= 0) return false;
  if (kill(pid, 0) != 0) return errno == ESRCH;
  // An ended child that its parent has not reaped yet still answers; its
  // state in /proc tells (where there is one).
  char path[64], stat[256];
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = read(fd, stat, sizeof stat - 1);
  close(fd);
  if (n <= 0) return false;
  stat[n] = '\0';
  const char *paren = strrchr(stat, ')');  // the name may hold spaces and parentheses
  return paren != nullptr && paren[1] == ' ' && (paren[2] == 'Z' || paren[2] == 'X');
}

int _mqClient_shmCheckOwner(int fd, const char *name) {
  struct stat st;
  if (fstat(fd, &st) != 0) return errno;
  if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) return EPERM;
  int pid = _mqClient_shmCreatorPid(name);
  if (pid < 0) return EINVAL;
  if (_mqClient_shmProcessEnded(pid)) return ESRCH;
  return 0;
}

int _mqClient_initSharedMemSegment(int *fd_p, const char *name, bool creator, void **addr_pp, uint32_t *size_p) {
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "_mqClient_initSharedMemSegment(%s, %s) ", creator ? "creator" : "client", name);
  char osName[128];
  _mqClient_shmPlatformName(osName, sizeof osName, name);
  char text[256];
  *addr_pp = nullptr;
  // Only this user may map the rings: another user's process could read
  // the session's traffic or write into it.
  *fd_p = shm_open(osName, creator ? (O_RDWR | O_CREAT | O_EXCL) : O_RDWR, 0600);
  if (*fd_p < 0 && creator && errno == EEXIST) {
    // The name holds this process's id and a number it has not used yet, so
    // the object is a leftover of a dead process that had the same id. Its
    // contents are not ours: replace it, never reuse it.
    MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "Replacing stale shared memory '%s' left by a process that ended", name);
    shm_unlink(osName);
    *fd_p = shm_open(osName, O_RDWR | O_CREAT | O_EXCL, 0600);
  }
  auto fail = [&](int e, const char *fmt, const char *what) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OS_ERROR, MQCLIENT_LOG_NOTICE, fmt, what, name,
                       _mqClient_osErrorText(e, text, sizeof text));
    if (*fd_p >= 0) close(*fd_p);
    *fd_p = -1;
    *addr_pp = nullptr;
    return -1;
  };
  if (*fd_p < 0) return fail(errno, "Could not %s shared memory '%s', error = %s", creator ? "create" : "attach to");
  if (!creator) {
    // A segment is attached only while its creator lives and it is this
    // user's: a leftover of a dead process holds stale rings.
    int e = _mqClient_shmCheckOwner(*fd_p, name);
    if (e != 0) return fail(e, "Could not %s shared memory '%s', error = %s", "attach to");
  }
  if (creator) {
    if (ftruncate(*fd_p, (off_t)*size_p) != 0) {
      int e = errno;
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OS_ERROR, MQCLIENT_LOG_NOTICE,
                         "Could not set set shared memory '%s' size to %u, error = %s", name, *size_p,
                         _mqClient_osErrorText(e, text, sizeof text));
      shm_unlink(osName);
      close(*fd_p);
      *fd_p = -1;
      return -1;
    }
  } else {
    struct stat st;
    if (fstat(*fd_p, &st) != 0) {
      int e = errno;
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OS_ERROR, MQCLIENT_LOG_NOTICE,
                         "Could not determine shared memory '%s' size, error = %s", name,
                         _mqClient_osErrorText(e, text, sizeof text));
      close(*fd_p);
      *fd_p = -1;
      return -1;
    }
    *size_p = (uint32_t)st.st_size;
  }
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "%s shared memory '%s', size %u", creator ? "Created" : "Attached to", name, *size_p);
  void *a = mmap(nullptr, *size_p, PROT_READ | PROT_WRITE, MAP_SHARED, *fd_p, 0);
  if (a == MAP_FAILED) {
    int e = errno;
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OS_ERROR, MQCLIENT_LOG_NOTICE, "Could not map shared memory '%s', error = %s",
                       name, _mqClient_osErrorText(e, text, sizeof text));
    // A creator that cannot use what it made removes it: nothing else knows its name.
    if (creator) shm_unlink(osName);
    close(*fd_p);
    *fd_p = -1;
    return -1;
  }
  *addr_pp = a;
  return 0;
}

int _mqClient_destroySharedMemSegment(int fd, const char *name, bool creator, void *addr, uint32_t size) {
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "_mqClient_destroySharedMemSegment(%s, %s) ", creator ? "creator" : "client", name);
  char text[256];
  int result = 0;
  if (munmap(addr, size) != 0) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OS_ERROR, MQCLIENT_LOG_ERROR, "Could not unmap shared memory '%s', error = %s",
                       name, _mqClient_osErrorText(errno, text, sizeof text));
    result = -1;
  }
  if (creator) {
    char osName[128];
    _mqClient_shmPlatformName(osName, sizeof osName, name);
    if (shm_unlink(osName) != 0) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OS_ERROR, MQCLIENT_LOG_ERROR,
                         "Could not unlink shared memory '%s', error = %s", name,
                         _mqClient_osErrorText(errno, text, sizeof text));
      result = -1;
    }
  }
  if (fd != -1 && close(fd) != 0) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OS_ERROR, MQCLIENT_LOG_ERROR,
                       "Could not close shared memory '%s' reference %d, error = %s", name, fd,
                       _mqClient_osErrorText(errno, text, sizeof text));
    result = -1;
  }
  return result;
}
