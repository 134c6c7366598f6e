// The tags module: tags and pictures of FLAC, Ogg and MP3 files through TagLib, which
// rewrites a file's metadata in place. Loaded by the program when a file needs it (see
// MetadataTagsModule.h). TagLib is given a duplicate of the descriptor, which it closes.
#include <sndfile.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/tfilestream.h>
#include <taglib/tpropertymap.h>
#include <taglib/vorbisfile.h>
#include <taglib/xiphcomment.h>
#include <unistd.h>

#include <memory>
#include <new>

#include "HostError.h"
#include "MetadataTagsModule.h"

namespace tavlin::host::metadata {

namespace {

// A FileStream on a duplicate of `fd`; TagLib closes it.
std::unique_ptr<TagLib::FileStream> Stream(int fd, bool readOnly, const std::string& name) {
  // The duplicate shares its file offset with `fd`, so TagLib's reads and seeks move the caller's
  // position too: code that goes on using `fd` must set the offset itself.
  const int copy = dup(fd);
  if (copy < 0) throw HostError("cannot write the metadata of " + name + ": no descriptor left");
  auto stream = std::make_unique<TagLib::FileStream>(copy, readOnly);
  // A stream that failed to open has not taken the descriptor over, so the copy is closed here;
  // once open, it is the stream's to close.
  if (!stream->isOpen()) {
    close(copy);
    throw HostError("cannot open " + name + " for its metadata");
  }
  return stream;
}

TagLib::String Utf8(const std::string& s) { return TagLib::String(s, TagLib::String::UTF8); }
std::string Text(const TagLib::String& s) { return s.to8Bit(true); }
// The size is passed along because picture data is binary: a NUL byte inside it must not end the
// copy.
TagLib::ByteVector Bytes(const std::string& s) {
  return TagLib::ByteVector(s.data(), static_cast<unsigned>(s.size()));
}

// Answers a raw pointer for the caller to hand straight to an addPicture() call, which takes
// ownership; it must not be deleted afterwards.
TagLib::FLAC::Picture* FlacPicture(const Picture& p) {
  auto* out = new TagLib::FLAC::Picture;
  out->setType(static_cast<TagLib::FLAC::Picture::Type>(p.type));
  out->setMimeType(Utf8(p.mime));
  out->setDescription(Utf8(p.description));
  out->setWidth(int(p.width));
  out->setHeight(int(p.height));
  out->setColorDepth(int(p.depth));
  out->setNumColors(int(p.colors));
  out->setData(Bytes(p.data));
  return out;
}

Picture FromFlacPicture(const TagLib::FLAC::Picture& p) {
  Picture out;
  out.type = uint32_t(p.type());
  out.mime = Text(p.mimeType());
  out.description = Text(p.description());
  out.width = uint32_t(p.width());
  out.height = uint32_t(p.height());
  out.depth = uint32_t(p.colorDepth());
  out.colors = uint32_t(p.numColors());
  out.data = std::string(p.data().data(), p.data().size());
  return out;
}

void FillXiph(TagLib::Ogg::XiphComment& x, const Metadata& meta, bool pictures) {
  x.removeAllFields();
  // `false` means add, not replace: two ARTIST tags leave two ARTIST fields, where the default
  // would keep just the second.
  for (const Tag& tag : meta.tags) x.addField(Utf8(tag.key), Utf8(tag.value), false);
  // FLAC keeps its pictures in metadata blocks of their own, so Write passes false for it and adds
  // them through the file; for Ogg they go inside the comment.
  if (!pictures) return;
  x.removeAllPictures();
  for (const Picture& p : meta.pictures) x.addPicture(FlacPicture(p));
}

void ReadXiph(TagLib::Ogg::XiphComment& x, Metadata& meta) {
  // The map is sorted by name, with the values of one name in the order they came: TITLE=a,
  // ARTIST=b, ARTIST=c gives ARTIST=b, ARTIST=c, TITLE=a.
  for (const auto& [key, values] : x.fieldListMap()) {
    for (const TagLib::String& v : values) meta.tags.push_back({Text(key), Text(v)});
  }
  for (const TagLib::FLAC::Picture* p : x.pictureList())
    meta.pictures.push_back(FromFlacPicture(*p));
}

// Adds to what `meta` already holds. A file TagLib finds invalid adds nothing and raises no error,
// unlike in Write.
void Read(int fd, int format, Metadata& meta) {
  // Declared before the File objects so that it outlives them: they use the stream without owning
  // it.
  auto stream = Stream(fd, true, "the input");
  const int major = format & SF_FORMAT_TYPEMASK;
  if (major == SF_FORMAT_MPEG) {
    TagLib::MPEG::File file(stream.get(), TagLib::ID3v2::FrameFactory::instance(), false);
    if (!file.isValid()) return;
    for (const auto& [key, values] : file.properties()) {
      for (const TagLib::String& v : values) meta.tags.push_back({Text(key), Text(v)});
    }
    // `false` asks for no tag to be created, so a file without ID3v2 gives nullptr and no
    // pictures.
    if (TagLib::ID3v2::Tag* tag = file.ID3v2Tag(false)) {
      for (const TagLib::ID3v2::Frame* f : tag->frameList("APIC")) {
        // A frame with the APIC id may still be of another class when TagLib could not parse it,
        // hence the checked cast.
        const auto* apic = dynamic_cast<const TagLib::ID3v2::AttachedPictureFrame*>(f);
        if (apic == nullptr) continue;
        Picture p;
        p.type = uint32_t(apic->type());
        p.mime = Text(apic->mimeType());
        p.description = Text(apic->description());
        p.data = std::string(apic->picture().data(), apic->picture().size());
        meta.pictures.push_back(std::move(p));
      }
    }
  } else if ((format & SF_FORMAT_SUBMASK) == SF_FORMAT_OPUS) {
    TagLib::Ogg::Opus::File file(stream.get(), false);
    if (file.isValid() && file.tag() != nullptr) ReadXiph(*file.tag(), meta);
  } else if ((format & SF_FORMAT_SUBMASK) == SF_FORMAT_VORBIS) {
    TagLib::Ogg::Vorbis::File file(stream.get(), false);
    if (file.isValid() && file.tag() != nullptr) ReadXiph(*file.tag(), meta);
  }
}

void Write(int fd, int format, const Metadata& meta, const std::string& name) {
  auto stream = Stream(fd, false, name);
  const int major = format & SF_FORMAT_TYPEMASK;
  bool saved = true;
  if (major == SF_FORMAT_FLAC) {
    {
      TagLib::FLAC::File file(stream.get(), TagLib::ID3v2::FrameFactory::instance(), false);
      if (!file.isValid()) throw HostError("cannot add metadata to " + name + ": not FLAC");
      // `true` creates the comment block when the encoder wrote none, so the pointer can be
      // followed.
      FillXiph(*file.xiphComment(true), meta, false);
      // The old pictures go first; addPicture() only appends, and they would otherwise stay beside
      // the new ones.
      file.removePictures();
      for (const Picture& p : meta.pictures) file.addPicture(FlacPicture(p));
      saved = file.save();
    }
  } else if (major == SF_FORMAT_MPEG) {
    TagLib::MPEG::File file(stream.get(), TagLib::ID3v2::FrameFactory::instance(), false);
    if (!file.isValid()) throw HostError("cannot add metadata to " + name + ": not MPEG");
    TagLib::ID3v2::Tag* tag = file.ID3v2Tag(true);
    TagLib::PropertyMap map;
    // Values of a repeated key gather in one list: ARTIST=a and ARTIST=b become ARTIST with [a,
    // b]. Assigning instead of appending would keep only b.
    for (const Tag& t : meta.tags) map[Utf8(t.key)].append(Utf8(t.value));
    tag->setProperties(map);
    // Pictures are not part of the properties set above, so their frames are cleared separately
    // before the new ones are added.
    tag->removeFrames("APIC");
    for (const Picture& p : meta.pictures) {
      auto* frame = new TagLib::ID3v2::AttachedPictureFrame;
      frame->setType(static_cast<TagLib::ID3v2::AttachedPictureFrame::Type>(p.type));
      frame->setMimeType(Utf8(p.mime));
      frame->setDescription(Utf8(p.description));
      frame->setPicture(Bytes(p.data));
      // The tag owns the frame from here on and deletes it.
      tag->addFrame(frame);
    }
    // StripOthers removes ID3v1 and APE tags, so that no reader finds old values there that
    // disagree with the new ID3v2 tag.
    saved = file.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripOthers);
  } else if ((format & SF_FORMAT_SUBMASK) == SF_FORMAT_OPUS) {
    TagLib::Ogg::Opus::File file(stream.get(), false);
    if (!file.isValid()) throw HostError("cannot add metadata to " + name + ": not Ogg Opus");
    FillXiph(*file.tag(), meta, true);
    saved = file.save();
  } else if ((format & SF_FORMAT_SUBMASK) == SF_FORMAT_VORBIS) {
    TagLib::Ogg::Vorbis::File file(stream.get(), false);
    if (!file.isValid()) throw HostError("cannot add metadata to " + name + ": not Ogg Vorbis");
    FillXiph(*file.tag(), meta, true);
    saved = file.save();
  }
  if (!saved) throw HostError("cannot write the metadata of " + name);
}

// Exceptions stay on this side: the answers say what failed.
template <class Work>
bool Answer(std::string& error, Work work) {
  // `error` is written only when the answer is false. The text is copied out of the exception,
  // which ends with its handler.
  try {
    work();
    return true;
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "the tags module failed";
  }
  return false;
}

// The entries follow the member order of TagsModule. The lambdas capture nothing, which is what
// lets them convert to plain function pointers.
const TagsModule kModule{
    kTagsModuleVersion,
    [](int fd, int format, Metadata& meta, std::string& error) {
      return Answer(error, [&] { Read(fd, format, meta); });
    },
    [](int fd, int format, const Metadata& meta, const std::string& name, std::string& error) {
      return Answer(error, [&] { Write(fd, format, meta, name); });
    }};

}  // namespace

}  // namespace tavlin::host::metadata

// C linkage keeps the name unmangled, so that it matches kTagsEntry when looked up, and default
// visibility exports it even from a build that hides symbols. The table is static: the caller must
// not free it, and it is valid only while the module stays loaded.
extern "C" __attribute__((visibility("default"))) const tavlin::host::metadata::TagsModule*
tavlin_tags_module() {
  return &tavlin::host::metadata::kModule;
}
