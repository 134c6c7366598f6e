// Opening a module file and finding its two entry points.
#pragma once

#include <cstdint>
#include <string>

#include "TavlinModule.h"

namespace tavlin::host {

// What GetInfoEffect says about a module.
struct ModuleInfo {
  std::string name;         // the 12-byte name field, up to its first zero byte
  int32_t interfaceNumber;  // 75 for a module of this interface
  int32_t infoWords[5];     // the EffectInfo record as the module left it (words 2, 3: ours)
};

// One loaded module file. The library stays loaded as long as this object lives, so every
// effect made from it must be destroyed first (Effect holds a reference for that reason).
class Module {
 public:
  // Loads the file at `path` (dlopen, RTLD_NOW | RTLD_LOCAL; a path without a slash is taken
  // relative to the current folder, never searched for) and finds GetInfoEffect and LoadEffect.
  // Throws HostError naming the path when the file is missing, is not a loadable library,
  // lacks either function, or reports an interface number other than 75.
  explicit Module(const std::string& path);
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  const std::string& Path() const { return path_; }
  // Calls GetInfoEffect; no effect object is involved.
  ModuleInfo Info() const;

  GetInfoEffectFn getInfoEffect = nullptr;
  LoadEffectFn loadEffect = nullptr;

 private:
  std::string path_;
  void* library_ = nullptr;
};

}  // namespace tavlin::host
