// Decoding a whole audio file from memory with FFmpeg, then the 48 kHz conversion and the
// 16-bit store.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "engine/track/pgm.h"
#include "engine/track/pgm_resample.h"

namespace vt::pgm {
namespace {

constexpr int kIoBufferBytes = 64 * 1024;

// The file as a seekable in-memory stream for the reader.
struct MemorySource {
  std::span<const std::uint8_t> bytes;
  std::size_t at = 0;
};

int read_memory(void* opaque, std::uint8_t* out, int size) {
  auto& m = *static_cast<MemorySource*>(opaque);
  const std::size_t left = m.bytes.size() - m.at;
  if (left == 0) return AVERROR_EOF;
  const std::size_t n = std::min<std::size_t>(left, std::size_t(std::max(size, 0)));
  std::memcpy(out, m.bytes.data() + m.at, n);
  m.at += n;
  return int(n);
}

std::int64_t seek_memory(void* opaque, std::int64_t offset, int whence) {
  auto& m = *static_cast<MemorySource*>(opaque);
  const auto size = std::int64_t(m.bytes.size());
  if (whence & AVSEEK_SIZE) return size;
  std::int64_t base = 0;
  switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = std::int64_t(m.at); break;
    case SEEK_END: base = size; break;
    default: return AVERROR(EINVAL);
  }
  const std::int64_t to = base + offset;
  if (to < 0 || to > size) return AVERROR(EINVAL);
  m.at = std::size_t(to);
  return to;
}

struct IoFree {
  void operator()(AVIOContext* io) const {
    if (!io) return;
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
struct FormatFree {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct SwrFree {
  void operator()(SwrContext* s) const { swr_free(&s); }
};

// The decoder's own conversion to planar floats, rebuilt whenever a buffer's format or
// channel layout changes.
struct FloatConverter {
  std::unique_ptr<SwrContext, SwrFree> swr;
  int format = -1;
  AVChannelLayout layout{};
  int rate = 0;
  std::vector<float> planes;

  ~FloatConverter() { av_channel_layout_uninit(&layout); }

  // Planar floats of `frame`, channel after channel, nb_samples each; false on failure.
  bool convert(const AVFrame& frame) {
    if (!swr || frame.format != format || frame.sample_rate != rate ||
        av_channel_layout_compare(&frame.ch_layout, &layout) != 0) {
      SwrContext* raw = nullptr;
      // The layouts are only read (the 5.1 interface lacks the const).
      auto* layout_in = const_cast<AVChannelLayout*>(&frame.ch_layout);
      if (swr_alloc_set_opts2(&raw, layout_in, AV_SAMPLE_FMT_FLTP, frame.sample_rate, layout_in,
                              AVSampleFormat(frame.format), frame.sample_rate, 0, nullptr) < 0)
        return false;
      swr.reset(raw);
      if (swr_init(raw) < 0) return false;
      av_channel_layout_uninit(&layout);
      if (av_channel_layout_copy(&layout, &frame.ch_layout) < 0) return false;
      format = frame.format;
      rate = frame.sample_rate;
    }
    const int channels = frame.ch_layout.nb_channels;
    const std::size_t n = std::size_t(frame.nb_samples);
    planes.resize(std::size_t(channels) * n);
    std::vector<std::uint8_t*> out;
    out.resize(std::size_t(channels));
    for (int c = 0; c < channels; ++c) out[std::size_t(c)] = reinterpret_cast<std::uint8_t*>(planes.data() + c * n);
    const int got = swr_convert(swr.get(), out.data(), frame.nb_samples,
                                const_cast<const std::uint8_t**>(frame.extended_data), frame.nb_samples);
    return got == frame.nb_samples;
  }
};

enum class Take : std::uint8_t { ok, unreadable, too_long };

// Appends a decoded buffer: output channel i takes source channel min(i, n - 1).
Take take_frame(FloatConverter& converter, const AVFrame& frame, std::vector<std::vector<float>>& channels,
                std::uint64_t max_frames) {
  const int n = frame.ch_layout.nb_channels;
  if (n <= 0 || frame.nb_samples <= 0) return Take::ok;
  if (!converter.convert(frame)) return Take::unreadable;
  if (channels.empty()) channels.resize(std::size_t(std::min(n, 2)));
  const std::size_t count = std::size_t(frame.nb_samples);
  if (channels[0].size() + count > max_frames) return Take::too_long;
  for (std::size_t i = 0; i < channels.size(); ++i) {
    const std::size_t from = std::min<std::size_t>(i, std::size_t(n - 1));
    const float* plane = converter.planes.data() + from * count;
    channels[i].insert(channels[i].end(), plane, plane + count);
  }
  return Take::ok;
}

std::optional<std::string> format_hint(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string ext(name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return ext;
}

}  // namespace

std::int16_t to_sample(float x) {
  if (std::isnan(x)) return 0;
  return static_cast<std::int16_t>(std::clamp(x, -1.0f, 1.0f) * 32767.0f);  // truncates toward zero
}

namespace {

std::expected<Track, std::string> decode_in_memory(std::span<const std::uint8_t> bytes, std::string_view name) {
  const auto unreadable = [] { return std::unexpected(std::string(kUnreadable)); };
  av_log_set_level(AV_LOG_QUIET);
  MemorySource source{bytes};
  auto* buffer = static_cast<std::uint8_t*>(av_malloc(kIoBufferBytes));
  if (!buffer) throw std::bad_alloc();
  std::unique_ptr<AVIOContext, IoFree> io(
      avio_alloc_context(buffer, kIoBufferBytes, 0, &source, read_memory, nullptr, seek_memory));
  if (!io) {
    av_free(buffer);
    throw std::bad_alloc();
  }
  AVFormatContext* raw_format = avformat_alloc_context();
  if (!raw_format) throw std::bad_alloc();
  raw_format->pb = io.get();
  raw_format->flags |= AVFMT_FLAG_CUSTOM_IO;
  // The extension only weighs in the probe; the content decides.
  const std::string url = "memory." + format_hint(name).value_or("");
  if (avformat_open_input(&raw_format, url.c_str(), nullptr, nullptr) < 0) return unreadable();  // frees raw_format
  std::unique_ptr<AVFormatContext, FormatFree> format(raw_format);
  (void)avformat_find_stream_info(format.get(), nullptr);  // what it cannot learn the decoder may

  const AVStream* stream = nullptr;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVCodecParameters* p = format->streams[i]->codecpar;
    if (p->codec_type == AVMEDIA_TYPE_AUDIO && p->codec_id != AV_CODEC_ID_NONE) {
      stream = format->streams[i];
      break;
    }
  }
  if (!stream || stream->codecpar->sample_rate <= 0) return unreadable();
  const int declared_rate = stream->codecpar->sample_rate;
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (!codec) return unreadable();
  std::unique_ptr<AVCodecContext, CodecFree> decoder(avcodec_alloc_context3(codec));
  if (!decoder) throw std::bad_alloc();
  // The encoder's leading and trailing filler stays in the audio (no gapless trimming).
  decoder->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;
  if (avcodec_parameters_to_context(decoder.get(), stream->codecpar) < 0 ||
      avcodec_open2(decoder.get(), codec, nullptr) < 0)
    return unreadable();

  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  if (!packet || !frame) throw std::bad_alloc();
  FloatConverter converter;
  std::vector<std::vector<float>> channels;
  const std::uint64_t max_frames = std::uint64_t(kMaxTrackSeconds) * std::uint64_t(declared_rate);

  // Drains what the decoder has ready.
  const auto drain = [&]() -> Take {
    for (;;) {
      const int got = avcodec_receive_frame(decoder.get(), frame.get());
      if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return Take::ok;
      if (got == AVERROR_INVALIDDATA) continue;
      if (got < 0) return Take::unreadable;
      const Take taken = take_frame(converter, *frame, channels, max_frames);
      av_frame_unref(frame.get());
      if (taken != Take::ok) return taken;
    }
  };
  const auto failed = [&](Take t) {
    return std::unexpected(std::string(t == Take::too_long ? kTooLong : kUnreadable));
  };
  for (;;) {
    const int read = av_read_frame(format.get(), packet.get());
    if (read == AVERROR_EOF) break;  // the end, also of a file cut short
    if (read < 0) return unreadable();
    if (packet->stream_index != stream->index) {
      av_packet_unref(packet.get());
      continue;
    }
    const int sent = avcodec_send_packet(decoder.get(), packet.get());
    av_packet_unref(packet.get());
    if (sent < 0 && sent != AVERROR_INVALIDDATA && sent != AVERROR(EAGAIN)) return unreadable();
    if (const Take t = drain(); t != Take::ok) return failed(t);
  }
  if (avcodec_send_packet(decoder.get(), nullptr) >= 0)
    if (const Take t = drain(); t != Take::ok) return failed(t);

  if (channels.empty() || channels[0].empty()) return unreadable();
  if (declared_rate != kTrackRate) {
    auto converted = resample_to_48k(std::move(channels), std::uint32_t(declared_rate));
    if (!converted) return std::unexpected(converted.error());
    channels = std::move(*converted);
    // A few samples at a very high rate can come out as no frame at all.
    if (channels.empty() || channels[0].empty()) return unreadable();
  }
  Track out;
  out.name = std::string(name);
  out.channels = std::uint32_t(channels.size());
  const std::size_t frames = channels[0].size();
  out.samples.resize(frames * channels.size());
  for (std::size_t i = 0; i < frames; ++i)
    for (std::size_t c = 0; c < channels.size(); ++c)
      out.samples[i * channels.size() + c] = to_sample(i < channels[c].size() ? channels[c][i] : 0.0f);
  return out;
}

}  // namespace

std::expected<Track, std::string> decode_file(std::span<const std::uint8_t> bytes, std::string_view name) {
  try {
    return decode_in_memory(bytes, name);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string(kNoMemory));
  }
}

}  // namespace vt::pgm
