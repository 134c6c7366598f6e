/*
 * Chooses a module path by order of preference and reports on it. DefaultModule tries the
 * environment, then two places derived from the running program's own location, and returns a path
 * with its source even when no file was found. VersionText takes that choice, loads the module and
 * appends its answer or the reason it failed.
 */
#include "ModuleLookup.h"

#include <sndfile.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "EffectInfo.h"
#include "HostError.h"
#include "ModuleLoader.h"

#ifndef TAVLIN_VERSION
#error "TAVLIN_VERSION is set by the build (the project's version)"
#endif
#ifndef TAVLIN_MODULE_FROM_BIN
#error "TAVLIN_MODULE_FROM_BIN is set by the build (the installed module, relative to bin/)"
#endif

namespace tavlin::host {

namespace {

bool IsFile(const std::filesystem::path& path) {
  // With an error code, a path that cannot be examined counts as no file instead of throwing.
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

}  // namespace

ModuleChoice DefaultModule() {
  if (const char* variable = std::getenv("TAVLIN_MODULE"); variable != nullptr && *variable) {
    return {variable, "TAVLIN_MODULE"};
  }
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {"Tavlin.so", "the current folder (the program's own path is unknown)"};
  const std::filesystem::path folder = self.parent_path();
  // Folds the ".." away without touching the disk: /usr/bin/../lib becomes /usr/lib in messages.
  const std::filesystem::path installed = (folder / TAVLIN_MODULE_FROM_BIN).lexically_normal();
  if (IsFile(installed)) return {installed.string(), "installed beside the program"};
  const std::filesystem::path built = folder.parent_path() / "Tavlin.so";
  if (IsFile(built)) return {built.string(), "the program's build folder"};
  return {installed.string(), "installed beside the program (not found)"};
}

std::string VersionText() {
  std::string text = "tavlin-host " TAVLIN_VERSION " (module interface " +
                     std::to_string(kInterfaceNumber) + ", " + sf_version_string() + ")\n";
  const ModuleChoice choice = DefaultModule();
  text += "module " + choice.path + " (" + choice.source + ")";
  try {
    const ModuleInfo info = Module(choice.path).Info();
    text += ": " + info.name + ", interface " + std::to_string(info.interfaceNumber);
  } catch (const HostError& e) {
    // A module that fails to load becomes part of the text, so the program's own version is still
    // printed.
    text += std::string(": cannot be loaded: ") + e.what();
  }
  return text;
}

}  // namespace tavlin::host
