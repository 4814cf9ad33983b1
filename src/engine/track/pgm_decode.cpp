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
#include "platform/system_memory.h"
#include "core/mix/engine_rate.h"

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

enum class Take : std::uint8_t { ok, unreadable, too_long, no_memory, no_converter };

constexpr std::uint64_t kMaxTrackFrames = std::uint64_t(kMaxTrackSeconds) * engine_rate::kEngineRate;

// The decoded audio's way into the track: straight into its 16-bit store at 48 kHz, through
// the converter for other rates, so that no full-length copy in floats is ever held. The
// store's room is reserved once, from the container's count of frames, after checking that
// the machine can hold it; the three-hour limit is counted in 48 kHz frames before any of it.
struct Store {
  Track& track;
  std::uint32_t rate = 0;        // the file's
  std::uint64_t estimate = 0;    // 48 kHz frames the container announces, 0 when it does not
  std::uint64_t source_frames = 0;
  std::uint32_t channels = 0;    // fixed by the first decoded buffer
  std::optional<Resampler> resampler;

  std::uint64_t frames48(std::uint64_t source) const { return source * engine_rate::kEngineRate / rate; }

  // Room for `frames` more frames, the track growing by an eighth at least when the count was
  // short (a growth needs the old and the new store at once).
  Take room_for(std::uint64_t frames) {
    std::vector<std::int16_t>& s = track.samples;
    const std::uint64_t need = std::uint64_t(s.size()) + frames * channels;
    if (need <= s.capacity()) return Take::ok;
    const std::uint64_t grown = std::max<std::uint64_t>(need, s.capacity() + s.capacity() / 8 + std::uint64_t(engine_rate::kEngineRate) * channels);
    const std::uint64_t bytes = (grown + s.capacity()) * sizeof(std::int16_t);
    if (const auto available = memory_probe()(); available && bytes > *available) return Take::no_memory;
    s.reserve(std::size_t(grown));
    return Take::ok;
  }

  Take start(int source_channels) {
    channels = std::uint32_t(std::min(source_channels, 2));
    if (rate != engine_rate::kEngineRate) {
      auto made = Resampler::make(rate, channels);
      if (!made) return Take::no_converter;
      resampler.emplace(std::move(*made));
    }
    // The announced length, and a little over for a count that is short by a frame or two.
    return estimate ? room_for(estimate + estimate / 100 + engine_rate::kEngineRate) : Take::ok;
  }

  void append(const float* const* planes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
      for (std::uint32_t c = 0; c < channels; ++c) track.samples.push_back(to_sample(planes[c][i]));
  }

  Take take_converted() {
    const std::size_t n = resampler->ready_frames();
    if (n == 0) return Take::ok;
    if (const Take t = room_for(n); t != Take::ok) return t;
    const float* planes[2] = {resampler->ready(0), channels > 1 ? resampler->ready(1) : nullptr};
    append(planes, n);
    resampler->take_ready();
    return Take::ok;
  }

  // One buffer of planar floats, `n` channels: output channel i takes source channel min(i, n - 1).
  Take add(const float* planes, int n, std::size_t count) {
    if (!channels)
      if (const Take t = start(n); t != Take::ok) return t;
    if (frames48(source_frames + count) > kMaxTrackFrames) return Take::too_long;
    const float* mapped[2];
    for (std::uint32_t i = 0; i < channels; ++i) mapped[i] = planes + std::size_t(std::min<int>(int(i), n - 1)) * count;
    source_frames += count;
    if (!resampler) {
      if (const Take t = room_for(count); t != Take::ok) return t;
      append(mapped, count);
      return Take::ok;
    }
    resampler->push(mapped, count);
    return take_converted();
  }

  Take finish() {
    if (!resampler) return Take::ok;
    resampler->finish();
    return take_converted();
  }
};

// Appends a decoded buffer to the store.
Take take_frame(FloatConverter& converter, const AVFrame& frame, Store& store) {
  const int n = frame.ch_layout.nb_channels;
  if (n <= 0 || frame.nb_samples <= 0) return Take::ok;
  if (frame.sample_rate < int(kMinSourceRate)) return Take::unreadable;
  if (!converter.convert(frame)) return Take::unreadable;
  return store.add(converter.planes.data(), n, std::size_t(frame.nb_samples));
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

// The file opened for reading from memory: the reader and its track. Not moved: the reader
// holds the address of `source`.
struct Input {
  Input() = default;
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  MemorySource source;
  std::unique_ptr<AVIOContext, IoFree> io;
  std::unique_ptr<AVFormatContext, FormatFree> format;
  const AVStream* stream = nullptr;
};

// Opens the file and finds its first track of a known codec; false when there is none.
bool open_input(Input& in, std::span<const std::uint8_t> bytes, std::string_view name) {
  in.source = MemorySource{bytes};
  auto* buffer = static_cast<std::uint8_t*>(av_malloc(kIoBufferBytes));
  if (!buffer) throw std::bad_alloc();
  in.io.reset(avio_alloc_context(buffer, kIoBufferBytes, 0, &in.source, read_memory, nullptr, seek_memory));
  if (!in.io) {
    av_free(buffer);
    throw std::bad_alloc();
  }
  AVFormatContext* raw_format = avformat_alloc_context();
  if (!raw_format) throw std::bad_alloc();
  raw_format->pb = in.io.get();
  raw_format->flags |= AVFMT_FLAG_CUSTOM_IO;
  // The extension only weighs in the probe; the content decides.
  const std::string url = "memory." + format_hint(name).value_or("");
  if (avformat_open_input(&raw_format, url.c_str(), nullptr, nullptr) < 0) return false;  // frees raw_format
  in.format.reset(raw_format);
  (void)avformat_find_stream_info(in.format.get(), nullptr);  // what it cannot learn the decoder may
  for (unsigned i = 0; i < in.format->nb_streams; ++i) {
    const AVCodecParameters* p = in.format->streams[i]->codecpar;
    if (p->codec_type == AVMEDIA_TYPE_AUDIO && p->codec_id != AV_CODEC_ID_NONE) {
      in.stream = in.format->streams[i];
      return true;
    }
  }
  return false;
}

// The track's frames as the container counts them, from the durations of the packets it
// holds (read, not decoded; a header's own claim is not trusted); 0 when a packet does not say.
// Leaves the reader at the end.
std::uint64_t announced_frames(Input& in, AVPacket& packet) {
  std::int64_t total = 0;
  bool every = true;
  while (av_read_frame(in.format.get(), &packet) >= 0) {
    if (packet.stream_index == in.stream->index) {
      if (packet.duration > 0)
        total += packet.duration;
      else
        every = false;
    }
    av_packet_unref(&packet);
  }
  if (!every || total <= 0) return 0;
  return std::uint64_t(av_rescale_q(total, in.stream->time_base, AVRational{1, in.stream->codecpar->sample_rate}));
}

std::expected<Track, std::string> decode_in_memory(std::span<const std::uint8_t> bytes, std::string_view name) {
  const auto unreadable = [] { return std::unexpected(std::string(kUnreadable)); };
  av_log_set_level(AV_LOG_QUIET);
  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  if (!packet || !frame) throw std::bad_alloc();

  // A first reading counts the frames, so that the track's store is made once, at its size.
  std::uint32_t declared_rate = 0;
  std::uint64_t announced = 0;
  {
    Input count;
    if (!open_input(count, bytes, name) || count.stream->codecpar->sample_rate < int(kMinSourceRate)) return unreadable();
    declared_rate = std::uint32_t(count.stream->codecpar->sample_rate);
    announced = announced_frames(count, *packet);
  }

  Input in;
  if (!open_input(in, bytes, name)) return unreadable();
  const AVStream* stream = in.stream;
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (!codec) return unreadable();
  std::unique_ptr<AVCodecContext, CodecFree> decoder(avcodec_alloc_context3(codec));
  if (!decoder) throw std::bad_alloc();
  // The encoder's leading and trailing filler stays in the audio (no gapless trimming).
  decoder->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;
  if (avcodec_parameters_to_context(decoder.get(), stream->codecpar) < 0 ||
      avcodec_open2(decoder.get(), codec, nullptr) < 0)
    return unreadable();

  Track out;
  out.name = std::string(name);
  Store store{out, declared_rate};
  store.estimate = store.frames48(announced);
  if (store.estimate > kMaxTrackFrames) return std::unexpected(std::string(kTooLong));
  FloatConverter converter;

  // Drains what the decoder has ready.
  const auto drain = [&]() -> Take {
    for (;;) {
      const int got = avcodec_receive_frame(decoder.get(), frame.get());
      if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return Take::ok;
      if (got == AVERROR_INVALIDDATA) continue;
      if (got < 0) return Take::unreadable;
      const Take taken = take_frame(converter, *frame, store);
      av_frame_unref(frame.get());
      if (taken != Take::ok) return taken;
    }
  };
  const auto failed = [&](Take t) {
    switch (t) {
      case Take::too_long: return std::unexpected(std::string(kTooLong));
      case Take::no_memory: return std::unexpected(std::string(kNoMemory));
      case Take::no_converter: return std::unexpected(std::string(kConverterFailed));
      default: return std::unexpected(std::string(kUnreadable));
    }
  };
  for (;;) {
    const int read = av_read_frame(in.format.get(), packet.get());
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
  if (store.source_frames == 0) return unreadable();
  if (const Take t = store.finish(); t != Take::ok) return failed(t);
  // A few samples at a very high rate can come out as no frame at all.
  if (out.samples.empty()) return unreadable();
  out.channels = store.channels;
  return out;
}

}  // namespace

MemoryProbe& memory_probe() {
  static MemoryProbe probe = system_memory::available_bytes;
  return probe;
}

std::expected<Track, std::string> decode_file(std::span<const std::uint8_t> bytes, std::string_view name) {
  try {
    return decode_in_memory(bytes, name);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string(kNoMemory));
  }
}

}  // namespace vt::pgm
