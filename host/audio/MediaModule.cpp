// The media module: FFmpeg's libraries (libavformat, libavcodec, libswresample) behind the table
// of MediaModule.h.
#include "MediaModule.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace tavlin::host {

namespace {

std::string Text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// What is open for one decode, closed in any case.
struct Decoding {
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  SwrContext* convert = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  ~Decoding() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    swr_free(&convert);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
  }
};

bool Open(const char* path, Decoding& d, std::string& error) {
  const int opened = avformat_open_input(&d.format, path, nullptr, nullptr);
  if (opened < 0) {
    error = Text(opened);
    return false;
  }
  const int found = avformat_find_stream_info(d.format, nullptr);
  if (found < 0) {
    error = Text(found);
    return false;
  }
  return true;
}

// The spool written in pieces of a few megabytes: a write per decoded frame (20 ms of Opus)
// costs more in the kernel than the decoding. Written from `at` (bytes) on.
class SpoolWriter {
 public:
  explicit SpoolWriter(int fd, int64_t at = 0) : fd_(fd), at_(at) { pending_.reserve(kPiece); }
  bool Put(const float* samples, size_t count, std::string& error) {
    if (pending_.size() + count > kPiece && !Flush(error)) return false;
    if (count >= kPiece) return Write(samples, count, error);
    pending_.insert(pending_.end(), samples, samples + count);
    return true;
  }
  bool Flush(std::string& error) {
    const bool ok = Write(pending_.data(), pending_.size(), error);
    pending_.clear();
    return ok;
  }

 private:
  bool Write(const float* samples, size_t count, std::string& error) {
    const char* p = reinterpret_cast<const char*>(samples);
    size_t bytes = count * sizeof(float);
    while (bytes > 0) {
      const ssize_t n = pwrite(fd_, p, bytes, off_t(at_));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error =
            std::string("cannot write the decoded samples: ") + std::strerror(n < 0 ? errno : EIO);
        return false;
      }
      p += n;
      bytes -= size_t(n);
      at_ += n;
    }
    return true;
  }
  static constexpr size_t kPiece = size_t(1) << 20;  // floats
  int fd_;
  int64_t at_;
  std::vector<float> pending_;
};

// Frames of `frame` converted to interleaved floats and appended to the spool, after `skip` of
// them are dropped (a first frame that starts before the file does).
bool Put(Decoding& d, const AVFrame* frame, int64_t& skip, SpoolWriter& spool, MediaStream& stream,
         std::vector<float>& out, std::string& error) {
  const int most = swr_get_out_samples(d.convert, frame->nb_samples);
  out.resize(size_t(std::max(most, 1)) * size_t(stream.channels));
  uint8_t* planes[1] = {reinterpret_cast<uint8_t*>(out.data())};
  const int got = swr_convert(d.convert, planes, most,
                              const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
  if (got < 0) {
    error = "cannot convert the samples: " + Text(got);
    return false;
  }
  int64_t from = std::min<int64_t>(skip, got);
  skip -= from;
  const size_t n = size_t(got - from);
  if (n == 0) return true;
  stream.frames += int64_t(n);
  return spool.Put(out.data() + size_t(from) * size_t(stream.channels), n * size_t(stream.channels),
                   error);
}

// Opens audio stream `number` of `path` and its decoder; `index` is its index in the file.
bool OpenStream(const char* path, int number, Decoding& d, MediaStream& stream, int& index,
                std::string& error) {
  if (!Open(path, d, error)) return false;
  stream.container = d.format->iformat->name;
  index = -1;
  for (unsigned i = 0; i < d.format->nb_streams; ++i) {
    const AVMediaType type = d.format->streams[i]->codecpar->codec_type;
    if (type == AVMEDIA_TYPE_VIDEO &&
        (d.format->streams[i]->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0) {
      stream.hasVideo = true;
    }
    if (type != AVMEDIA_TYPE_AUDIO) continue;
    ++stream.audioStreams;
    if (index < 0 && (number == 0 || stream.audioStreams == number)) {
      index = int(i);
      stream.number = stream.audioStreams;
    }
  }
  if (index < 0) {
    error = stream.audioStreams == 0 ? "no audio stream"
                                     : "no audio stream " + std::to_string(number) + " (it has " +
                                           std::to_string(stream.audioStreams) + ")";
    return false;
  }
  for (unsigned i = 0; i < d.format->nb_streams; ++i) {
    if (int(i) != index) d.format->streams[i]->discard = AVDISCARD_ALL;
  }
  AVStream* st = d.format->streams[index];
  const AVCodec* decoder = avcodec_find_decoder(st->codecpar->codec_id);
  if (decoder == nullptr) {
    error = std::string("no decoder for ") + avcodec_get_name(st->codecpar->codec_id);
    return false;
  }
  stream.codec = decoder->name;
  d.codec = avcodec_alloc_context3(decoder);
  d.packet = av_packet_alloc();
  d.frame = av_frame_alloc();
  if (d.codec == nullptr || d.packet == nullptr || d.frame == nullptr) {
    error = "out of memory";
    return false;
  }
  int result = avcodec_parameters_to_context(d.codec, st->codecpar);
  d.codec->pkt_timebase = st->time_base;
  if (result >= 0) result = avcodec_open2(d.codec, decoder, nullptr);
  if (result < 0) {
    error = "cannot open the " + stream.codec + " decoder: " + Text(result);
    return false;
  }
  return true;
}

// The converter of the decoder's frames to interleaved floats, at their rate and layout.
bool MakeConverter(Decoding& d) {
  return swr_alloc_set_opts2(&d.convert, &d.frame->ch_layout, AV_SAMPLE_FMT_FLT,
                             d.frame->sample_rate, &d.frame->ch_layout,
                             AVSampleFormat(d.frame->format), d.frame->sample_rate, 0,
                             nullptr) >= 0 &&
         swr_init(d.convert) >= 0;
}

// The whole stream decoded from the start into `spoolFd`.
bool DecodeWhole(Decoding& d, int index, int spoolFd, MediaStream& stream, std::string& error) {
  SpoolWriter spool(spoolFd);
  AVStream* st = d.format->streams[index];
  // Frame 0 is the file's start, as ffmpeg's own tool puts it: the earliest start of its streams
  // (an MPEG-TS starts at its clock's reading), but never before 0, where a decoder's delay
  // (Opus's pre-skip, counted back from 0) would put it: the decoder removes those samples.
  const int64_t fileStart =
      d.format->start_time != AV_NOPTS_VALUE ? std::max<int64_t>(d.format->start_time, 0) : 0;
  bool first = true;
  int64_t skip = 0;  // nothing is dropped: the decoder removes what it was told to
  std::vector<float> out;
  const auto take = [&](bool flushing) -> int {
    for (;;) {
      const int r = avcodec_receive_frame(d.codec, d.frame);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return 0;
      if (r < 0) {
        error = "cannot decode: " + Text(r);
        return r;
      }
      if (first) {
        first = false;
        stream.rate = d.frame->sample_rate;
        stream.channels = d.frame->ch_layout.nb_channels;
        if (!MakeConverter(d)) {
          error = "cannot convert the samples";
          return -1;
        }
        // A stream that starts after the file does is preceded by silence. Its start is the
        // stream's own (the demuxer's, edit lists applied), not its first frame's time, which
        // Matroska rounds to milliseconds.
        const int64_t start =
            st->start_time != AV_NOPTS_VALUE ? st->start_time : d.frame->best_effort_timestamp;
        if (start != AV_NOPTS_VALUE) {
          const int64_t at = av_rescale_q(start, st->time_base, AVRational{1, stream.rate}) -
                             av_rescale_q(fileStart, AV_TIME_BASE_Q, AVRational{1, stream.rate});
          if (at > 0) {
            std::vector<float> silence(size_t(at) * size_t(stream.channels), 0.0f);
            if (!spool.Put(silence.data(), silence.size(), error)) return -1;
            stream.frames += at;
            stream.leadingFrames = at;
          }
        }
      }
      const bool ok = Put(d, d.frame, skip, spool, stream, out, error);
      av_frame_unref(d.frame);
      if (!ok) return -1;
    }
    (void)flushing;
  };
  for (;;) {
    const int r = av_read_frame(d.format, d.packet);
    if (r == AVERROR_EOF) break;
    if (r < 0) {
      error = "cannot read: " + Text(r);
      return false;
    }
    if (d.packet->stream_index == index) {
      const int sent = avcodec_send_packet(d.codec, d.packet);
      av_packet_unref(d.packet);
      if (sent < 0 && sent != AVERROR(EAGAIN)) {
        error = "cannot decode: " + Text(sent);
        return false;
      }
      if (take(false) < 0) return false;
    } else {
      av_packet_unref(d.packet);
    }
  }
  avcodec_send_packet(d.codec, nullptr);
  if (take(true) < 0) return false;
  if (first) {
    error = "the audio stream holds no samples";
    return false;
  }
  return spool.Flush(error);
}

// Decoding one Ogg Opus stream in parts, side by side: each part's decoder starts at a seek to
// its first frame less a pre-roll (Opus asks for 80 ms; its state converges within that), whose
// samples are dropped. Frame positions are the packets' times: for an Ogg Opus stream they count
// 48 kHz frames from the first after the pre-skip, which is frame 0 of the spool.
constexpr int64_t kPreRoll = 48000;            // frames decoded before a part's first
constexpr int64_t kShortestPart = 10 * 48000;  // a shorter part is not worth its opening

bool InParts(const Decoding& d, int index) {
  const AVStream* st = d.format->streams[index];
  return st->codecpar->codec_id == AV_CODEC_ID_OPUS &&
         std::strcmp(d.format->iformat->name, "ogg") == 0 && st->time_base.num == 1 &&
         st->time_base.den == 48000 && d.codec->sample_rate == 48000 &&
         st->duration != AV_NOPTS_VALUE && st->duration >= 2 * kShortestPart &&
         (d.format->start_time == AV_NOPTS_VALUE || d.format->start_time <= 0) &&
         (st->start_time == AV_NOPTS_VALUE || st->start_time <= 0);
}

struct Part {
  int64_t from = 0, to = -1;  // frames [from, to); to -1: to the stream's end
  int64_t end = 0;            // where it ended
  int rate = 0, channels = 0;
  bool ok = false;
  std::string error;
};

// Frames [part.from, part.to) of the stream into the spool at their place. Fails (for the
// decoding from the start to take over) at anything that would not place them exactly: a frame
// without a time, a gap, a pre-roll cut short, a stream that ends before the part.
void DecodePart(Decoding& d, int index, int spoolFd, Part& part) {
  std::string& error = part.error;
  if (part.from > 0) {
    const int r = av_seek_frame(d.format, index, std::max<int64_t>(part.from - kPreRoll, 0),
                                AVSEEK_FLAG_BACKWARD);
    if (r < 0) {
      error = "cannot seek: " + Text(r);
      return;
    }
  }
  int64_t next = AV_NOPTS_VALUE;  // the frame expected next
  std::unique_ptr<SpoolWriter> spool;
  std::vector<float> out;
  bool done = false;
  const auto take = [&]() -> bool {
    while (!done) {
      const int r = avcodec_receive_frame(d.codec, d.frame);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
      if (r < 0) {
        error = "cannot decode: " + Text(r);
        return false;
      }
      const int64_t at = d.frame->pts != AV_NOPTS_VALUE ? d.frame->pts : next;
      if (next == AV_NOPTS_VALUE) {
        if (at == AV_NOPTS_VALUE || (part.from == 0 ? at != 0 : at > part.from - kPreRoll)) {
          error = "no place for the first frame";
          return false;
        }
        part.rate = d.frame->sample_rate;
        part.channels = d.frame->ch_layout.nb_channels;
        if (!MakeConverter(d)) {
          error = "cannot convert the samples";
          return false;
        }
        spool = std::make_unique<SpoolWriter>(spoolFd,
                                              part.from * part.channels * int64_t(sizeof(float)));
      } else if (at != next || d.frame->sample_rate != part.rate ||
                 d.frame->ch_layout.nb_channels != part.channels) {
        error = "frames out of place";
        return false;
      }
      const int n = d.frame->nb_samples;
      out.resize(size_t(std::max(n, 1)) * size_t(part.channels));
      uint8_t* planes[1] = {reinterpret_cast<uint8_t*>(out.data())};
      const int got =
          swr_convert(d.convert, planes, n, const_cast<const uint8_t**>(d.frame->extended_data), n);
      av_frame_unref(d.frame);
      if (got != n) {
        error = "cannot convert the samples";
        return false;
      }
      next = at + n;
      const int64_t first = std::max(at, part.from);
      const int64_t last = part.to >= 0 ? std::min(next, part.to) : next;
      if (last > first && !spool->Put(out.data() + size_t(first - at) * size_t(part.channels),
                                      size_t(last - first) * size_t(part.channels), error)) {
        return false;
      }
      done = part.to >= 0 && next >= part.to;
    }
    return true;
  };
  while (!done) {
    const int r = av_read_frame(d.format, d.packet);
    if (r == AVERROR_EOF) break;
    if (r < 0) {
      error = "cannot read: " + Text(r);
      return;
    }
    if (d.packet->stream_index != index) {
      av_packet_unref(d.packet);
      continue;
    }
    const int sent = avcodec_send_packet(d.codec, d.packet);
    av_packet_unref(d.packet);
    if (sent < 0 && sent != AVERROR(EAGAIN)) {
      error = "cannot decode: " + Text(sent);
      return;
    }
    if (!take()) return;
  }
  if (!done) {
    avcodec_send_packet(d.codec, nullptr);
    if (!take()) return;
    if (next == AV_NOPTS_VALUE || next < (part.to >= 0 ? part.to : part.from)) {
      error = "the stream ends before the part";
      return;
    }
  }
  part.end = part.to >= 0 ? part.to : next;
  part.ok = spool->Flush(error);
}

// The stream in `parts` parts side by side, the first on `first` (opened), the others on
// decoders of their own; false (the spool then holding anything) when any part failed.
bool DecodeParts(const char* path, int number, Decoding& first, int index, int parts, int spoolFd,
                 MediaStream& stream) {
  const int64_t length = first.format->streams[index]->duration;
  std::vector<Part> part(static_cast<size_t>(parts));
  for (int k = 0; k < parts; ++k) {
    part[size_t(k)].from = length * k / parts;
    part[size_t(k)].to = k + 1 < parts ? length * (k + 1) / parts : -1;
  }
  std::vector<std::thread> threads;
  for (int k = 1; k < parts; ++k) {
    // A part without a thread (the process at its limit) fails, the decoding from the start
    // taking over.
    try {
      threads.emplace_back([&, k] {
        Part& p = part[size_t(k)];
        Decoding d;
        MediaStream s;
        int at = -1;
        if (!OpenStream(path, number, d, s, at, p.error)) return;
        if (at != index) {
          p.error = "another stream";
          return;
        }
        DecodePart(d, index, spoolFd, p);
      });
    } catch (const std::system_error&) {
      part[size_t(k)].error = "no thread";
    }
  }
  DecodePart(first, index, spoolFd, part[0]);
  for (std::thread& t : threads) t.join();
  for (const Part& p : part) {
    if (!p.ok || p.rate != part[0].rate || p.channels != part[0].channels) return false;
  }
  stream.rate = part[0].rate;
  stream.channels = part[0].channels;
  stream.frames = part.back().end;
  stream.parts = parts;
  return true;
}

bool Decode(const char* path, int number, int pieces, int spoolFd, MediaStream& stream,
            std::string& error) {
  {
    Decoding d;
    int index = -1;
    if (!OpenStream(path, number, d, stream, index, error)) return false;
    if (pieces > 1 && InParts(d, index)) {
      const int parts =
          int(std::min<int64_t>(pieces, d.format->streams[index]->duration / kShortestPart));
      if (DecodeParts(path, number, d, index, parts, spoolFd, stream)) return true;
      // Anything unusual in the parts: decoded from the start instead, into an empty spool.
      if (ftruncate(spoolFd, 0) != 0) {
        error = std::string("cannot empty the spool: ") + std::strerror(errno);
        return false;
      }
      stream.frames = 0;
    } else {
      return DecodeWhole(d, index, spoolFd, stream, error);
    }
  }
  Decoding d;
  int index = -1;
  MediaStream s;
  if (!OpenStream(path, number, d, s, index, error)) return false;
  stream = s;
  return DecodeWhole(d, index, spoolFd, stream, error);
}
const MediaModule kModule{kMediaModuleVersion, Decode};

}  // namespace

}  // namespace tavlin::host

extern "C" __attribute__((visibility("default"))) const tavlin::host::MediaModule*
tavlin_media_module() {
  av_log_set_level(AV_LOG_ERROR);
  return &tavlin::host::kModule;
}
