// The media module: FFmpeg's libraries (libavformat, libavcodec, libswresample) behind the table
// of MediaModule.h.
#include "MediaModule.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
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

bool WriteAll(int fd, const void* data, size_t bytes, std::string& error) {
  const char* p = static_cast<const char*>(data);
  while (bytes > 0) {
    const ssize_t n = write(fd, p, bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error =
          std::string("cannot write the decoded samples: ") + std::strerror(n < 0 ? errno : EIO);
      return false;
    }
    p += n;
    bytes -= size_t(n);
  }
  return true;
}

// The spool written in pieces of a few megabytes: a write per decoded frame (20 ms of Opus)
// costs more in the kernel than the decoding.
class SpoolWriter {
 public:
  explicit SpoolWriter(int fd) : fd_(fd) { pending_.reserve(kPiece); }
  bool Put(const float* samples, size_t count, std::string& error) {
    if (pending_.size() + count > kPiece && !Flush(error)) return false;
    if (count >= kPiece) return WriteAll(fd_, samples, count * sizeof(float), error);
    pending_.insert(pending_.end(), samples, samples + count);
    return true;
  }
  bool Flush(std::string& error) {
    const bool ok = WriteAll(fd_, pending_.data(), pending_.size() * sizeof(float), error);
    pending_.clear();
    return ok;
  }

 private:
  static constexpr size_t kPiece = size_t(1) << 20;  // floats
  int fd_;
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

bool Decode(const char* path, int number, int spoolFd, MediaStream& stream, std::string& error) {
  Decoding d;
  SpoolWriter spool(spoolFd);
  if (!Open(path, d, error)) return false;
  stream.container = d.format->iformat->name;
  int index = -1;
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
        if (swr_alloc_set_opts2(&d.convert, &d.frame->ch_layout, AV_SAMPLE_FMT_FLT,
                                d.frame->sample_rate, &d.frame->ch_layout,
                                AVSampleFormat(d.frame->format), d.frame->sample_rate, 0,
                                nullptr) < 0 ||
            swr_init(d.convert) < 0) {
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

const MediaModule kModule{kMediaModuleVersion, Decode};

}  // namespace

}  // namespace tavlin::host

extern "C" __attribute__((visibility("default"))) const tavlin::host::MediaModule*
tavlin_media_module() {
  av_log_set_level(AV_LOG_ERROR);
  return &tavlin::host::kModule;
}
