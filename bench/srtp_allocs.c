// A preload library for bench/srtp_allocs.sh: counts the heap allocations made inside libsrtp2's
// srtp_protect and srtp_unprotect, per call and by the code that asked for them, and writes the
// counts to $SRTP_ALLOCS_OUT.<pid> every so many calls (the program ends with _exit, which runs
// no destructors). Beside them, per thread, the allocations made outside those two calls since
// the first count was written, so that the program's own part of a call shows too.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t n, size_t size);
extern void* __libc_realloc(void* p, size_t size);
extern void __libc_free(void* p);
extern void* __libc_memalign(size_t alignment, size_t size);

// kOutside: allocations outside the two calls on the threads whose name starts with
// $SRTP_ALLOCS_TRACE (their callers are recorded too).
enum { kNone = 0, kProtect = 1, kUnprotect = 2, kOutside = 3, kKinds = 4 };
enum { kCallers = 64, kWriteEvery = 1000 };

static __thread int inside = kNone;
static atomic_int first_written;
static atomic_ulong calls[kKinds];
static atomic_ulong allocations[kKinds];
static atomic_ulong frees[kKinds];
// Where the allocations inside the calls came from: the chain of return addresses above the
// allocating call (the allocator's own wrappers first, then who asked them).
// Skipped: record, note and the allocator (and note_outside for a traced thread).
enum { kDepth = 4, kSkipped = 3, kSkippedOutside = 4 };
static struct {
  atomic_int used;
  uintptr_t chain[kDepth];
  int kind;
  atomic_ulong count;
} callers[kCallers];

// Per thread: allocations outside the two calls, and how many there were at the first count.
enum { kThreads = 128 };
static struct {
  atomic_int tid;
  atomic_ulong outside;
  unsigned long at_first;
} threads[kThreads];
static __thread int thread_slot = -1;

static __thread int traced = -1;

static int thread_traced(void) {
  const char* prefix = getenv("SRTP_ALLOCS_TRACE");
  if (prefix == NULL || *prefix == '\0') return 0;
  char comm[32] = "";
  if (pthread_getname_np(pthread_self(), comm, sizeof comm) != 0) return 0;
  return strncmp(comm, prefix, strlen(prefix)) == 0;
}

static void record(int kind, int skipped);

__attribute__((noinline)) static void note_outside(void) {
  // A thread is named just after it starts: decided on one of its later allocations.
  if (traced < 0 && atomic_load(&first_written)) traced = thread_traced();
  if (traced > 0) {
    inside = kOutside;
    record(kOutside, kSkippedOutside);
    inside = kNone;
  }
  if (thread_slot < 0) {
    const int tid = gettid();
    for (int i = 0; i < kThreads; ++i) {
      int expected = 0;
      if (atomic_compare_exchange_strong(&threads[i].tid, &expected, tid)) {
        thread_slot = i;
        break;
      }
    }
    if (thread_slot < 0) return;
  }
  atomic_fetch_add(&threads[thread_slot].outside, 1);
}

__attribute__((noinline)) static void note(void) {
  if (inside == kNone) {
    note_outside();
    return;
  }
  if (inside == kOutside) return;  // the recording's own
  atomic_fetch_add(&allocations[inside], 1);
  record(inside, kSkipped);
}

__attribute__((noinline)) static void record(int kind, int skipped) {
  // backtrace may allocate once, on its first use: not counted.
  inside = kOutside;
  void* frames[kDepth + kSkippedOutside];
  const int got = backtrace(frames, kDepth + skipped);
  inside = kind;
  uintptr_t chain[kDepth] = {0};
  for (int i = skipped; i < got; ++i) chain[i - skipped] = (uintptr_t)frames[i];
  for (int i = 0; i < kCallers; ++i) {
    if (atomic_load(&callers[i].used) == 2) {
      if (callers[i].kind == kind && memcmp(callers[i].chain, chain, sizeof chain) == 0) {
        atomic_fetch_add(&callers[i].count, 1);
        return;
      }
      continue;
    }
    int expected = 0;
    if (atomic_compare_exchange_strong(&callers[i].used, &expected, 1)) {
      memcpy(callers[i].chain, chain, sizeof chain);
      callers[i].kind = kind;
      atomic_fetch_add(&callers[i].count, 1);
      atomic_store(&callers[i].used, 2);
      return;
    }
    while (atomic_load(&callers[i].used) != 2) {
    }
    --i;  // look at the slot another thread has just filled
  }
}

void* malloc(size_t size) {
  note();
  return __libc_malloc(size);
}
void* calloc(size_t n, size_t size) {
  note();
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t size) {
  note();
  return __libc_realloc(p, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
  note();
  *out = __libc_memalign(alignment, size);
  return *out != NULL ? 0 : 12;
}
void* aligned_alloc(size_t alignment, size_t size) {
  note();
  return __libc_memalign(alignment, size);
}
void free(void* p) {
  if (inside != kNone && p != NULL) atomic_fetch_add(&frees[inside], 1);
  __libc_free(p);
}

static void write_counts(void) {
  const char* base = getenv("SRTP_ALLOCS_OUT");
  if (base == NULL) return;
  char path[512], text[8192];
  snprintf(path, sizeof path, "%s.%d", base, (int)getpid());
  static const char* names[kKinds] = {"", "srtp_protect", "srtp_unprotect", "traced thread"};
  int n = 0;
  for (int k = kProtect; k < kOutside; ++k) {
    unsigned long c = atomic_load(&calls[k]);
    unsigned long a = atomic_load(&allocations[k]);
    n += snprintf(text + n, sizeof text - n, "%-15s calls %lu allocations %lu (%.2f per call) frees %lu\n", names[k], c,
                  a, c ? (double)a / c : 0.0, atomic_load(&frees[k]));
  }
  for (int i = 0; i < kCallers && n < (int)sizeof text - 1024; ++i) {
    if (atomic_load(&callers[i].used) != 2) break;
    n += snprintf(text + n, sizeof text - n, "  %-15s %8lu", names[callers[i].kind], atomic_load(&callers[i].count));
    for (int d = 0; d < kDepth && callers[i].chain[d] != 0; ++d) {
      Dl_info info;
      memset(&info, 0, sizeof info);
      dladdr((void*)callers[i].chain[d], &info);
      const char* file = info.dli_fname ? strrchr(info.dli_fname, '/') : NULL;
      // Without a dynamic symbol: the offset in the file, for addr2line -f -C -e.
      if (info.dli_sname != NULL) {
        n += snprintf(text + n, sizeof text - n, " %s %s(%s)", d ? "<" : "in", info.dli_sname, file ? file + 1 : "?");
      } else {
        n += snprintf(text + n, sizeof text - n, " %s 0x%lx(%s)", d ? "<" : "in",
                      (unsigned long)(callers[i].chain[d] - (uintptr_t)info.dli_fbase), file ? file + 1 : "?");
      }
    }
    n += snprintf(text + n, sizeof text - n, "\n");
  }
  const int first = atomic_exchange(&first_written, 1) == 0;
  for (int i = 0; i < kThreads && n < (int)sizeof text - 256; ++i) {
    const int tid = atomic_load(&threads[i].tid);
    if (tid == 0) break;
    const unsigned long now = atomic_load(&threads[i].outside);
    if (first) {
      threads[i].at_first = now;
      continue;
    }
    char comm_path[64], comm[32] = "?";
    snprintf(comm_path, sizeof comm_path, "/proc/self/task/%d/comm", tid);
    int cfd = open(comm_path, O_RDONLY | O_CLOEXEC);
    if (cfd >= 0) {
      ssize_t got = read(cfd, comm, sizeof comm - 1);
      comm[got > 0 ? got - 1 : 0] = '\0';
      close(cfd);
    }
    if (i == 0)
      n += snprintf(text + n, sizeof text - n, "allocations outside libsrtp2 since the first count, per thread:\n");
    n += snprintf(text + n, sizeof text - n, "  %-8d %-16s %lu\n", tid, comm, now - threads[i].at_first);
  }
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (write(fd, text, n) < 0) {
  }
  close(fd);
}

typedef int (*srtp_call)(void* session, void* packet, int* length);

static int counted(int kind, const char* name, void* session, void* packet, int* length) {
  static srtp_call next[kKinds];
  if (next[kind] == NULL) next[kind] = (srtp_call)dlsym(RTLD_NEXT, name);
  inside = kind;
  const int status = next[kind](session, packet, length);
  inside = kNone;
  unsigned long total =
      atomic_fetch_add(&calls[kind], 1) + 1 + atomic_load(&calls[kind == kProtect ? kUnprotect : kProtect]);
  if (total % kWriteEvery == 0) write_counts();
  return status;
}

int srtp_protect(void* session, void* packet, int* length) {
  return counted(kProtect, "srtp_protect", session, packet, length);
}
int srtp_unprotect(void* session, void* packet, int* length) {
  return counted(kUnprotect, "srtp_unprotect", session, packet, length);
}
