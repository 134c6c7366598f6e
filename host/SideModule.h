// Parts of tavlin-host kept in modules of their own (TagLib's, libsoxr's, FFmpeg's), so that a
// library is loaded only by a run that needs it.
#pragma once

#include <dlfcn.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace tavlin::host {

// Loads the module `file` beside the program (a build folder), else at `fromBin`, the path from
// the program's folder to the installed modules' folder. Its function `entry` gives its table,
// whose member `version` must be `version` (a module built with another program is refused).
// nullptr when none loads; `error` then says why, naming the module as `what`.
template <typename Table>
const Table* LoadSideModule(const char* file, const char* fromBin, const char* entry, int version,
                            const std::string& what, std::string& error) {
  std::error_code failed;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", failed);
  const std::filesystem::path dir = self.parent_path();
  for (const std::filesystem::path& path : {dir / file, dir / fromBin}) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* said = dlerror();
      error = said != nullptr ? said : path.string() + " cannot be loaded";
      continue;
    }
    auto table = reinterpret_cast<const Table* (*)()>(dlsym(handle, entry));
    if (table != nullptr && table()->version == version) return table();
    error = path.string() + " is not this program's " + what;
    dlclose(handle);
  }
  return nullptr;
}

}  // namespace tavlin::host
