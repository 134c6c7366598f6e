// The table of the tags module (tavlin-tags.so), which the program loads with dlopen when a
// file's tags need TagLib: so that TagLib's start-up work is done only by a run that uses it.
// Both sides are built together; the version guards against a stray older module.
#pragma once

#include <string>

#include "Metadata.h"

namespace tavlin::host::metadata {

constexpr int kTagsModuleVersion = 2;  // 2: Metadata holds the layout, seek table, time stamps
constexpr const char* kTagsModuleFile = "tavlin-tags.so";
constexpr const char* kTagsEntry = "tavlin_tags_module";

struct TagsModule {
  int version;
  // The tags and pictures of the Ogg or MP3 file on `fd` (of libsndfile `format`) into `meta`.
  bool (*read)(int fd, int format, Metadata& meta, std::string& error);
  // `meta`'s tags and pictures into the FLAC, Ogg or MP3 file on `fd`, in place of its own.
  bool (*write)(int fd, int format, const Metadata& meta, const std::string& name,
                std::string& error);
};

}  // namespace tavlin::host::metadata
