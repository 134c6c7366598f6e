/*
 * Opens a module file, looks up its two entry points and accepts it only if it reports the
 * expected interface number. The constructor either completes all of this or throws with the
 * library closed again. Info can run once getInfoEffect is set, which the constructor itself
 * relies on.
 */
#include "ModuleLoader.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "EffectInfo.h"
#include "HostError.h"

namespace tavlin::host {

namespace {

std::string LastDlError() {
  const char* text = dlerror();
  // dlerror may return null, which must not reach the std::string constructor.
  return text != nullptr ? text : "unknown error";
}

}  // namespace

Module::Module(const std::string& path) : path_(path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    throw HostError("module " + path + ": " + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) throw HostError("module " + path + ": not a regular file");

  // dlopen searches the library path for a name without a slash; a module is a file we name.
  const std::string openName = path.find('/') == std::string::npos ? "./" + path : path;
  dlerror();
  // RTLD_NOW makes unresolved functions fail here instead of at a later call; RTLD_LOCAL keeps
  // equally named symbols of several modules apart.
  library_ = dlopen(openName.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library_ == nullptr) {
    throw HostError("module " + path + ": not a loadable module (" + LastDlError() + ")");
  }
  try {
    auto find = [&](const char* symbol) {
      dlerror();
      void* address = dlsym(library_, symbol);
      if (address == nullptr) {
        throw HostError("module " + path + ": not a module of this interface (no " + symbol +
                        " function)");
      }
      return address;
    };
    getInfoEffect = reinterpret_cast<GetInfoEffectFn>(find(kGetInfoEffectSymbol));
    loadEffect = reinterpret_cast<LoadEffectFn>(find(kLoadEffectSymbol));
    const ModuleInfo info = Info();
    if (info.interfaceNumber != kInterfaceNumber) {
      throw HostError("module " + path + ": not a module of this interface (interface " +
                      std::to_string(info.interfaceNumber) + ", expected " +
                      std::to_string(kInterfaceNumber) + ")");
    }
  } catch (...) {
    // A constructor that throws never gets its destructor run, so the handle is released here.
    dlclose(library_);
    throw;
  }
}

Module::~Module() {
  if (library_ != nullptr) dlclose(library_);
}

ModuleInfo Module::Info() const {
  char name[kEffectNameBytes + 1] = {};
  ModuleInfo info{};
  // A module that leaves the number unwritten reports 0 and fails the constructor's comparison.
  info.interfaceNumber = 0;
  getInfoEffect(name, &info.interfaceNumber, info.infoWords);
  info.name.assign(name, strnlen(name, kEffectNameBytes));
  return info;
}

}  // namespace tavlin::host
