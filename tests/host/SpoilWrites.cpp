// Preloaded into tavlin-host by a test: every large write into an output's temporary file has
// one byte changed on its way to the disk, as a failing disk or a faulty file system might. The
// program's check of what it wrote must see it.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

bool IsTemporary(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char path[PATH_MAX];
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  path[n] = '\0';
  return std::strstr(path, ".tavlin-") != nullptr;
}

}  // namespace

extern "C" ssize_t pwrite64(int fd, const void* buffer, size_t count, off_t at) {
  using Pwrite = ssize_t (*)(int, const void*, size_t, off_t);
  static const Pwrite real = reinterpret_cast<Pwrite>(dlsym(RTLD_NEXT, "pwrite64"));
  if (count < 4096 || !IsTemporary(fd)) return real(fd, buffer, count, at);
  std::vector<char> spoiled(static_cast<const char*>(buffer),
                            static_cast<const char*>(buffer) + count);
  spoiled[count / 2] = static_cast<char>(spoiled[count / 2] ^ 0x10);
  return real(fd, spoiled.data(), count, at);
}

extern "C" ssize_t pwrite(int fd, const void* buffer, size_t count, off_t at) {
  return pwrite64(fd, buffer, count, at);
}
