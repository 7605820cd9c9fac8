// Decoding audio files to mono float samples at 16 kHz. FFmpeg demuxes and decodes, over
// a buffered reader of our own and only for the containers and codecs listed below; the
// mono mix and the linear resampler are ours, so the output grid is exactly the one the
// speech engines were tuned on.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <algorithm>
#include <limits>
#include <memory>
#include <new>
#include <optional>

#include <fmt/format.h>

#include "korvelith_core/log.hpp"
#include "korvelith_core/process.hpp"
#include "korvelith_core/utf8.hpp"
#include "korvelith_speech/audio.hpp"

namespace korvelith_speech::audio {

namespace {

// Demuxer names (FFmpeg's, which list aliases: "mov,mp4,m4a,3gp,3g2,mj2").
constexpr std::string_view kContainers[] = {"wav", "ogg", "mov", "mp4", "m4a", "mp3", "flac", "aac"};
// The chosen track's codec id is checked against this list before a decoder is looked up. The
// whitelist below names decoders instead of ids, so a codec added here needs its decoder's name
// there too.
constexpr AVCodecID kCodecs[] = {
    AV_CODEC_ID_PCM_S16LE, AV_CODEC_ID_PCM_S16BE, AV_CODEC_ID_PCM_U8,    AV_CODEC_ID_PCM_S8,
    AV_CODEC_ID_PCM_S24LE, AV_CODEC_ID_PCM_S24BE, AV_CODEC_ID_PCM_S32LE, AV_CODEC_ID_PCM_S32BE,
    AV_CODEC_ID_PCM_F32LE, AV_CODEC_ID_PCM_F32BE, AV_CODEC_ID_PCM_F64LE, AV_CODEC_ID_PCM_F64BE,
    AV_CODEC_ID_FLAC,      AV_CODEC_ID_MP3,       AV_CODEC_ID_AAC,       AV_CODEC_ID_VORBIS,
};
// The decoders the stream probe may open, by the same list.
constexpr const char* kCodecWhitelist =
    "pcm_s16le,pcm_s16be,pcm_u8,pcm_s8,pcm_s24le,pcm_s24be,pcm_s32le,pcm_s32be,pcm_f32le,pcm_f32be,"
    "pcm_f64le,pcm_f64be,flac,mp3float,mp3,aac,aac_fixed,vorbis";

std::string av_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

// FFmpeg gives one demuxer several comma-separated names, and one whole-name match is enough:
// "mov,mp4,m4a,3gp,3g2,mj2" passes at "mov", while "matroska,webm" fails at both. A null name
// counts as an empty list and is refused.
bool container_allowed(const char* names) {
  std::string_view list(names ? names : "");
  while (!list.empty()) {
    const auto comma = list.find(',');
    const auto name = list.substr(0, comma);
    for (auto allowed : kContainers)
      if (name == allowed) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// Where the bytes come from: a file read in place, or a buffer.
struct Input {
  virtual ~Input() = default;
  // Follows FFmpeg's read callback: a positive count, which may be less than `size`, or a negative
  // AVERROR code. The end of the data is AVERROR_EOF, not 0.
  virtual int read(std::uint8_t* buf, int size) = 0;
  // Returns the new position, or the total size when `whence` is AVSEEK_SIZE, which moves nothing.
  // Failures are negative AVERROR codes.
  virtual std::int64_t seek(std::int64_t offset, int whence) = 0;
};

struct BufferInput final : Input {
  explicit BufferInput(std::string b) : bytes(std::move(b)) {}
  int read(std::uint8_t* buf, int size) override {
    // `pos` never passes bytes.size(), because seek refuses such targets, so this unsigned
    // subtraction cannot wrap.
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(size), bytes.size() - pos);
    if (n == 0) return AVERROR_EOF;
    std::memcpy(buf, bytes.data() + pos, n);
    pos += n;
    return static_cast<int>(n);
  }
  std::int64_t seek(std::int64_t offset, int whence) override {
    std::int64_t base = 0;
    // AVSEEK_FORCE is a flag that may be combined with the real `whence`, so it is masked off
    // before the comparison.
    switch (whence & ~AVSEEK_FORCE) {
      case AVSEEK_SIZE: return static_cast<std::int64_t>(bytes.size());
      case SEEK_SET: base = 0; break;
      case SEEK_CUR: base = static_cast<std::int64_t>(pos); break;
      case SEEK_END: base = static_cast<std::int64_t>(bytes.size()); break;
      default: return AVERROR(EINVAL);
    }
    const std::int64_t to = base + offset;
    // The position just past the last byte is allowed, and the next read there reports the end.
    // With 100 bytes, SEEK_END and -20 gives 80, while SEEK_END and +1 gives 101 and is refused.
    if (to < 0 || to > static_cast<std::int64_t>(bytes.size())) return AVERROR(EINVAL);
    pos = static_cast<std::size_t>(to);
    return to;
  }
  std::string bytes;
  std::size_t pos = 0;
};

struct FileInput final : Input {
  explicit FileInput(int f) : fd(f) {}
  int read(std::uint8_t* buf, int size) override {
    for (;;) {
      const ssize_t n = ::read(fd.get(), buf, static_cast<std::size_t>(size));
      // A signal can interrupt the call before any byte is read. That is no failure of the file,
      // so the read is tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return AVERROR(errno);
      if (n == 0) return AVERROR_EOF;
      return static_cast<int>(n);
    }
  }
  std::int64_t seek(std::int64_t offset, int whence) override {
    // The size comes from fstat, which leaves the descriptor's read position where the demuxer
    // expects it.
    if ((whence & ~AVSEEK_FORCE) == AVSEEK_SIZE) {
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0) return AVERROR(errno);
      return st.st_size;
    }
    const off_t to = ::lseek(fd.get(), static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    return to < 0 ? AVERROR(errno) : static_cast<std::int64_t>(to);
  }
  korvelith_core::process::Fd fd;
};

// `opaque` is the Input pointer that open_track gives to avio_alloc_context. It must be passed
// there as an Input*, not as a pointer to a derived type, for this cast to be exact.
int read_cb(void* opaque, std::uint8_t* buf, int size) { return static_cast<Input*>(opaque)->read(buf, size); }
std::int64_t seek_cb(void* opaque, std::int64_t offset, int whence) {
  return static_cast<Input*>(opaque)->seek(offset, whence);
}

struct IoDeleter {
  void operator()(AVIOContext* io) const {
    if (!io) return;
    // The buffer is freed through the context, not through the pointer first allocated, since
    // libavformat may have replaced it by then. avio_context_free does not free it.
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
struct FormatDeleter {
  // With AVFMT_FLAG_CUSTOM_IO set, closing the input leaves its `pb` alone, so the AVIOContext is
  // freed once, by IoDeleter.
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecDeleter {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};

// Interleaved float samples of one decoded frame.
void to_float(const AVFrame& f, std::vector<float>& out) {
  const int ch = f.ch_layout.nb_channels > 0 ? f.ch_layout.nb_channels : 1;
  const int n = f.nb_samples;
  out.resize(static_cast<std::size_t>(n) * static_cast<std::size_t>(ch));
  const auto fmt = static_cast<AVSampleFormat>(f.format);
  const bool planar = av_sample_fmt_is_planar(fmt);
  // Finds sample `i` of channel `c`. Planar formats keep one plane per channel, and extended_data
  // reaches them all even beyond the eight that `data` can hold. Packed formats interleave in
  // plane 0: in 16-bit stereo, sample 3 of channel 1 is at byte (3 * 2 + 1) * 2 = 14.
  auto at = [&](int c, int i) -> const std::uint8_t* {
    const int bps = av_get_bytes_per_sample(fmt);
    if (planar) return f.extended_data[c] + static_cast<std::size_t>(i) * bps;
    return f.extended_data[0] + (static_cast<std::size_t>(i) * ch + c) * bps;
  };
  for (int i = 0; i < n; ++i) {
    for (int c = 0; c < ch; ++c) {
      const std::uint8_t* p = at(c, i);
      float v = 0.0f;
      // Planar formats are mapped to their packed twins, so one case serves both layouts; `at` has
      // already dealt with the difference in position.
      switch (av_get_packed_sample_fmt(fmt)) {
        // Unsigned 8-bit audio has its silence at 128: 0 becomes -1.0, 128 becomes 0.0 and 255
        // about 0.992.
        case AV_SAMPLE_FMT_U8: v = (static_cast<float>(*p) - 128.0f) / 128.0f; break;
        case AV_SAMPLE_FMT_S16: {
          std::int16_t s;
          // memcpy reads the value without assuming that the byte pointer is aligned for the wider
          // type.
          std::memcpy(&s, p, 2);
          v = static_cast<float>(s) / 32768.0f;
          break;
        }
        case AV_SAMPLE_FMT_S32: {
          std::int32_t s;
          std::memcpy(&s, p, 4);
          v = static_cast<float>(static_cast<double>(s) / 2147483648.0);
          break;
        }
        case AV_SAMPLE_FMT_S64: {
          std::int64_t s;
          std::memcpy(&s, p, 8);
          v = static_cast<float>(static_cast<double>(s) / 9223372036854775808.0);
          break;
        }
        // Float samples are copied as they are, with no clamping, so values beyond ±1.0 reach the
        // mix.
        case AV_SAMPLE_FMT_FLT: std::memcpy(&v, p, 4); break;
        case AV_SAMPLE_FMT_DBL: {
          double d;
          std::memcpy(&d, p, 8);
          v = static_cast<float>(d);
          break;
        }
        default: break;
      }
      out[static_cast<std::size_t>(i) * ch + c] = v;
    }
  }
}

// Mono mix and linear resampling to 16 kHz, carried across buffers.
class Resampler {
 public:
  // `step_` is the distance between two outputs, counted in source samples: 3.0 for 48000 Hz, 0.5
  // for 8000 Hz. `out` is kept by reference and must outlive the resampler.
  Resampler(std::uint32_t rate, std::vector<float>& out) : step_(static_cast<double>(rate) / kTargetRate), out_(out) {}

  // False once the output of the whole track passed the limit.
  bool push(float cur) {
    // The caller may empty `out_` between pushes, so its size is no running total. Only the growth
    // within this push is added to `produced_`.
    const std::size_t before = out_.size();
    if (first_) {
      out_.push_back(cur);
      pos_ = step_;
      first_ = false;
    } else {
      // `pos_` is where the next output lies between `prev_` (0.0) and `cur` (1.0). At 8000 Hz the
      // second sample meets pos_ 0.5, gives the midpoint and stops at 1.0. An output that falls
      // exactly on `cur` waits for the next push, where it is position 0.0 and equals `prev_`.
      while (pos_ < 1.0) {
        const float p = static_cast<float>(pos_);
        out_.push_back(cur * p + prev_ * (1.0f - p));
        pos_ += step_;
      }
      // `cur` is about to become `prev_`, so the position moves back by one source sample. At
      // 48000 Hz pos_ goes 3, 2, 1, 0 over three pushes without output, and the fourth then emits
      // the sample before it.
      pos_ -= 1.0;
    }
    prev_ = cur;
    produced_ += out_.size() - before;
    // The limit is tested after appending, so the outputs that crossed it are already in `out_`
    // when this returns false.
    return produced_ <= kMaxSamples;
  }
  std::size_t produced() const { return produced_; }

 private:
  double step_;
  double pos_ = 0.0;
  float prev_ = 0.0f;
  bool first_ = true;
  std::size_t produced_ = 0;
  std::vector<float>& out_;
};

// Decoded buffers into the resampler: whole frames of `channels` samples only.
struct Mixer {
  int channels;
  Resampler& resampler;
  std::vector<float> interleaved;
  // Set from `channels`, which is declared earlier and so is initialised first. The sum is
  // averaged, not just added: stereo 0.8 and 0.4 give 1.2 * 0.5 = 0.6. `channels` must be at least
  // 1, which track_channels ensures.
  float scale = 1.0f / static_cast<float>(channels);

  bool take(const AVFrame& frame) {
    to_float(frame, interleaved);
    const std::size_t ch = static_cast<std::size_t>(channels);
    const std::size_t frames = interleaved.size() / ch;
    for (std::size_t i = 0; i < frames; ++i) {
      float sum = 0.0f;
      for (std::size_t c = 0; c < ch; ++c) sum += interleaved[i * ch + c];
      if (!resampler.push(sum * scale)) return false;
    }
    return true;
  }
};

// A native-order layout has one mask bit per speaker, so stereo (mask 0x3) counts 2. Other orders
// use the stated count. The result is at least 1 because the mixer divides by it.
int track_channels(const AVChannelLayout& layout) {
  int n = layout.nb_channels;
  if (layout.order == AV_CHANNEL_ORDER_NATIVE) n = __builtin_popcountll(layout.u.mask);
  return n > 0 ? n : 1;
}

const char* kTooLong = "audio too long (>4 hours at 16 kHz mono)";

}  // namespace

// Members in the order they are built: each is torn down before what it reads from.
struct WindowDecoder::State {
  std::unique_ptr<Input> input;
  std::unique_ptr<AVIOContext, IoDeleter> io;
  std::unique_ptr<AVFormatContext, FormatDeleter> fmtc;
  std::unique_ptr<AVCodecContext, CodecDeleter> dec;
  std::unique_ptr<AVPacket, PacketDeleter> packet;
  std::unique_ptr<AVFrame, FrameDeleter> frame;
  int track_index = -1;
  std::uint32_t rate = 0;
  int channels = 1;
  std::size_t declared = 0;    // the samples the header claims, for the first reservation
  std::vector<float> pending;  // resampled, not yet handed out
  // Both are optional because the rate and channel count are known only once the track is open.
  // The mixer refers to this resampler and the resampler to `pending`, so the three must stay in
  // the same State.
  std::optional<Resampler> resampler;
  std::optional<Mixer> mixer;
  bool ended = false;
  std::string label;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

  // Every frame the decoder has ready. 'ok', a fatal text, or the length limit.
  std::expected<void, std::string> drain() {
    for (;;) {
      // One packet may yield no frame or several, so frames are taken until the decoder wants more
      // input (EAGAIN) or has been flushed (EOF).
      const int err = avcodec_receive_frame(dec.get(), frame.get());
      if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return {};
      // A damaged frame is skipped and the loop goes on with the next one, so a bad spot costs its
      // own audio and not the whole file.
      if (err == AVERROR_INVALIDDATA) continue;
      if (err < 0) return std::unexpected("decode: " + av_text(err));
      const bool within = mixer->take(*frame);
      // The frame is released before the result is looked at, so the length-limit return does not
      // leave its buffers referenced.
      av_frame_unref(frame.get());
      if (!within) return std::unexpected(kTooLong);
    }
  }

  // One more packet of the track through the decoder; at the stream's end the frames the
  // decoder still holds.
  std::expected<void, std::string> step() {
    const int err = av_read_frame(fmtc.get(), packet.get());
    // A demuxer may report some other error when the file stops in the middle of a packet. If the
    // reader is at its end and had no I/O error itself, that counts as the normal end, and a
    // truncated recording keeps what was decoded.
    if (err == AVERROR_EOF || (err < 0 && avio_feof(fmtc->pb) && fmtc->pb->error == 0)) {
      ended = true;
      // A null packet switches the decoder to flushing, and drain then collects the frames it held
      // back. If the decoder refuses the flush, the track ends without them and without an error.
      if (avcodec_send_packet(dec.get(), nullptr) >= 0)
        if (auto r = drain(); !r) return r;
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      const std::size_t total = resampler->produced();
      korvelith_core::log::info("speech",
                                "decode+resample: {} src={}Hz/{}ch → 16kHz mono, {} samples ({:.1f}s audio) in {}ms",
                                label, rate, channels, total, static_cast<double>(total) / kTargetRate, ms.count());
      return {};
    }
    if (err < 0) return std::unexpected("read packet: " + av_text(err));
    // Packets of other streams, such as video, are dropped. The step then succeeds with nothing
    // added, and `next` simply asks for another.
    if (packet->stream_index != track_index) {
      av_packet_unref(packet.get());
      return {};
    }
    const int sent = avcodec_send_packet(dec.get(), packet.get());
    // The decoder keeps its own reference to the data it accepted, so the packet can be released
    // whether or not the send worked.
    av_packet_unref(packet.get());
    // These codes cost one packet at most and decoding continues; any other one ends it. EAGAIN is
    // not expected, since drain empties the decoder after each send.
    if (sent < 0 && sent != AVERROR_INVALIDDATA && sent != AVERROR(EIO) && sent != AVERROR(EAGAIN))
      return std::unexpected("decode: " + av_text(sent));
    return drain();
  }
};

namespace {

// Takes over `input` and returns a State ready for `step`. `hint` is an extension without its dot,
// or empty. Problems with the file come back as text, failed allocations as std::bad_alloc; an
// early return frees whatever `st` holds by then.
std::expected<std::unique_ptr<WindowDecoder::State>, std::string> open_track(std::unique_ptr<Input> input,
                                                                             const std::string& hint,
                                                                             std::string label) {
  // This level applies to the whole process, not just this decoder. Errors are reported through
  // the returned texts instead.
  av_log_set_level(AV_LOG_QUIET);
  auto st = std::make_unique<WindowDecoder::State>();
  st->label = std::move(label);
  st->input = std::move(input);

  // The buffer must come from FFmpeg's allocator, because libavformat may free or replace it.
  // Until the context exists it belongs to this function, hence the av_free on failure.
  auto* buffer = static_cast<std::uint8_t*>(av_malloc(kIoBlock));
  if (!buffer) throw std::bad_alloc();
  st->io.reset(avio_alloc_context(buffer, static_cast<int>(kIoBlock), 0, st->input.get(), read_cb, nullptr, seek_cb));
  if (!st->io) {
    av_free(buffer);
    throw std::bad_alloc();
  }

  // 1. The container, from its bytes with the extension as a hint.
  const std::string probe_name = hint.empty() ? std::string("input") : "input." + hint;
  const AVInputFormat* format = nullptr;
  // Probing rewinds the reader, so avformat_open_input below still sees the first byte.
  if (int err = av_probe_input_buffer2(st->io.get(), &format, probe_name.c_str(), nullptr, 0, 0); err < 0)
    return std::unexpected("probe: " + av_text(err));
  // Checked before the container is opened, so the header parser of an unlisted format is not run.
  // Passing `format` on to avformat_open_input keeps it from choosing another.
  if (!container_allowed(format->name))
    return std::unexpected(fmt::format("probe: unsupported container {}", format->name));

  // Held as a plain pointer until the open succeeds: avformat_open_input frees the context itself
  // on failure, and a unique_ptr would free it twice.
  AVFormatContext* raw = avformat_alloc_context();
  if (!raw) throw std::bad_alloc();
  raw->pb = st->io.get();
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  // The context frees this string when it closes, so it needs a copy of its own. It must be set
  // before avformat_find_stream_info, which may open decoders.
  raw->codec_whitelist = av_strdup(kCodecWhitelist);
  if (int err = avformat_open_input(&raw, probe_name.c_str(), format, nullptr); err < 0)
    return std::unexpected("probe: " + av_text(err));  // raw was freed
  st->fmtc.reset(raw);
  // Some containers state the rate and channels only in their packets, so a few are read and
  // decoded here. They are queued and av_read_frame returns them again, so no audio is lost.
  if (int err = avformat_find_stream_info(st->fmtc.get(), nullptr); err < 0)
    return std::unexpected("probe: " + av_text(err));

  // 2. The default audio track.
  AVStream* track = nullptr;
  for (unsigned i = 0; i < st->fmtc->nb_streams; ++i) {
    AVStream* s = st->fmtc->streams[i];
    if (s->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    // The first audio track is kept unless a later one is marked default and it is not. With A
    // unmarked and B and C both marked, B is chosen.
    if (!track || ((s->disposition & AV_DISPOSITION_DEFAULT) && !(track->disposition & AV_DISPOSITION_DEFAULT)))
      track = s;
  }
  if (!track) return std::unexpected("no audio track in file");
  const AVCodecParameters& par = *track->codecpar;
  // Tested while still signed: a negative rate would turn into a huge one in the cast below and
  // pass the minimum.
  if (par.sample_rate <= 0) return std::unexpected("audio track has no sample rate");
  const auto rate = static_cast<std::uint32_t>(par.sample_rate);
  if (rate < kMinSourceRate)
    return std::unexpected(fmt::format("sample rate {} Hz is too low for speech (minimum 8000 Hz)", rate));

  // 3. Channels.
  const int channels = track_channels(par.ch_layout);

  // 4. The decoder.
  bool codec_ok = false;
  for (auto id : kCodecs) codec_ok = codec_ok || par.codec_id == id;
  // AAC-LC only: other profiles (HE-AAC, LD, ...) are refused when the track names them.
  if (par.codec_id == AV_CODEC_ID_AAC && par.profile != FF_PROFILE_UNKNOWN && par.profile != FF_PROFILE_AAC_LOW)
    return std::unexpected(fmt::format("unsupported codec: AAC profile {}", par.profile));
  if (!codec_ok) return std::unexpected(fmt::format("unsupported codec: {}", avcodec_get_name(par.codec_id)));
  const AVCodec* codec = avcodec_find_decoder(par.codec_id);
  if (!codec) return std::unexpected(fmt::format("unsupported codec: no decoder for {}", avcodec_get_name(par.codec_id)));
  st->dec.reset(avcodec_alloc_context3(codec));
  if (!st->dec) throw std::bad_alloc();
  if (int err = avcodec_parameters_to_context(st->dec.get(), &par); err < 0)
    return std::unexpected("unsupported codec: " + av_text(err));
  // Tells the decoder the unit of the packets' timestamps; it has to be set before avcodec_open2.
  st->dec->pkt_timebase = track->time_base;
  st->dec->thread_count = 1;
  if (int err = avcodec_open2(st->dec.get(), codec, nullptr); err < 0)
    return std::unexpected("unsupported codec: " + av_text(err));

  if (track->duration > 0 && track->duration != AV_NOPTS_VALUE) {
    // Converts the duration from the track's time base to source samples. For 10 s at 48000 Hz
    // this gives 480000, and the estimate below is 480000 * 16000 / 48000 = 160000 output samples.
    const std::int64_t frames = av_rescale_q(track->duration, track->time_base, AVRational{1, par.sample_rate});
    if (frames > 0) {
      const double want = static_cast<double>(frames) * kTargetRate / rate;
      // Limited while still a double, since converting a value too large for std::size_t would be
      // undefined.
      st->declared = static_cast<std::size_t>(std::min<double>(want, static_cast<double>(kMaxSamples)));
    }
  }
  st->track_index = track->index;
  st->rate = rate;
  st->channels = channels;
  // The references point into the State on the heap, so they stay valid when the WindowDecoder
  // that owns it is moved.
  st->resampler.emplace(rate, st->pending);
  st->mixer.emplace(Mixer{channels, *st->resampler, {}});
  st->packet.reset(av_packet_alloc());
  st->frame.reset(av_frame_alloc());
  if (!st->packet || !st->frame) throw std::bad_alloc();
  return st;
}

std::string label_of(const std::filesystem::path& path) { return korvelith_core::utf8::file_name(path).value_or(""); }

std::string hint_of(const std::filesystem::path& path) {
  // "talk.wav" gives "wav". The empty case is handled first because substr(1) on an empty string
  // throws.
  const std::string ext = path.extension().native().empty() ? "" : path.extension().native().substr(1);
  return korvelith_core::utf8::valid(ext) ? ext : "";
}

std::expected<std::vector<float>, std::string> decode_whole(std::unique_ptr<Input> input, const std::string& hint,
                                                            std::string label) {
  auto opened = open_track(std::move(input), hint, std::move(label));
  if (!opened) return std::unexpected(std::move(opened.error()));
  WindowDecoder decoder(std::move(*opened));
  // With no limit on the window, `next` runs to the end of the track and hands over everything in
  // one vector.
  return decoder.next(std::numeric_limits<std::size_t>::max());
}

}  // namespace

WindowDecoder::WindowDecoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
WindowDecoder::WindowDecoder(WindowDecoder&&) noexcept = default;
WindowDecoder& WindowDecoder::operator=(WindowDecoder&&) noexcept = default;
// Defined here, where State is complete, because destroying the unique_ptr needs its full
// definition.
WindowDecoder::~WindowDecoder() = default;

std::expected<WindowDecoder, std::string> WindowDecoder::open(int fd, std::optional<std::string> extension,
                                                              std::string label) {
  // The descriptor is handed to the FileInput before the first call that can fail, so the error
  // returns leave it with its owner.
  auto input = std::make_unique<FileInput>(fd);
  // Decoding starts at the first byte wherever the descriptor stood. `label` is still needed for
  // this text, so it is moved only afterwards.
  if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(fmt::format("read {}: {}", label, std::strerror(errno)));
  auto opened = open_track(std::move(input), extension.value_or(""), std::move(label));
  if (!opened) return std::unexpected(std::move(opened.error()));
  return WindowDecoder(std::move(*opened));
}

// Returns at most `max` samples, and fewer only at the end of the track. Once everything has been
// handed out, further calls return an empty vector. On an error, samples decoded for this window
// are not returned.
std::expected<std::vector<float>, std::string> WindowDecoder::next(std::size_t max) {
  State& st = *state_;
  // A header can claim any length: the declared one reserves 60 s of output at most.
  if (st.resampler->produced() == 0 && st.pending.capacity() == 0)
    st.pending.reserve(std::min({st.declared, kMaxReserve, max}));
  // A step adds a whole packet's worth, so `pending` may overshoot `max`; the surplus stays for
  // the next call.
  while (st.pending.size() < max && !st.ended)
    if (auto r = st.step(); !r) return std::unexpected(std::move(r.error()));
  // Tests the total ever produced, not `pending`, so a track with no audio is an error while a
  // fully read one just gives an empty window.
  if (st.ended && st.resampler->produced() == 0) return std::unexpected("file decoded to zero samples");
  std::vector<float> out;
  if (st.pending.size() <= max) {
    out.swap(st.pending);
    return out;
  }
  const auto cut = st.pending.begin() + static_cast<std::ptrdiff_t>(max);
  // With 20000 samples pending and a `max` of 16000, the first 16000 are copied out and the other
  // 4000 move to the front.
  out.assign(st.pending.begin(), cut);
  st.pending.erase(st.pending.begin(), cut);
  return out;
}

std::expected<std::vector<float>, std::string> decode_file_to_mono_16k(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor from leaking into programs the process starts meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("open {}: {}", path.string(), std::strerror(errno)));
  return decode_whole(std::make_unique<FileInput>(fd), hint_of(path), label_of(path));
}

std::expected<std::vector<float>, std::string> decode_bytes_to_mono_16k(std::string bytes,
                                                                      std::optional<std::string> extension) {
  return decode_whole(std::make_unique<BufferInput>(std::move(bytes)), extension.value_or(""), "upload");
}

}  // namespace korvelith_speech::audio
